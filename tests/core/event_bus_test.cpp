#include "vantoli/core/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/full_bus.h"
#include "support/line_logger.h"

#include "vantoli/core/bus_api.h"
#include "vantoli/core/event.h"

namespace vantoli {
namespace {

// Collects what a handler saw and lets a test wait for a marker message. It subscribes through
// `subscribe` and, when it goes, unsubscribes and waits for a delivery still inside its handler.
struct Recorder {
    explicit Recorder(EventBus& bus) : bus(bus) {}
    ~Recorder() {
        for (const auto& [target, id] : subs) bus.unsubscribe_and_wait(target, id);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    EventBus& bus;
    std::vector<std::pair<std::int64_t, EventBus::HandlerId>> subs;
    std::mutex m;
    std::vector<std::string> seen;
    Event done;

    EventBus::Handler handler(const std::string& tag) {
        return [this, tag](const BusMessagePtr& msg) {
            if (msg->opcode == 9999) {
                done.set();
                return;
            }
            std::lock_guard g(m);
            seen.push_back(tag + ":" + std::to_string(msg->opcode));
        };
    }
    EventBus::HandlerId subscribe(std::int64_t target, const std::string& tag) {
        return subscribe(target, handler(tag));
    }
    EventBus::HandlerId subscribe(std::int64_t target, EventBus::Handler h) {
        const auto id = bus.subscribe(target, std::move(h));
        subs.emplace_back(target, id);
        return id;
    }
    std::vector<std::string> wait(std::int64_t target) {
        bus.post(BusMessage(target, 9999));
        EXPECT_TRUE(done.wait_for(HANG_GUARD_SEC));
        done.clear();
        std::lock_guard g(m);
        return seen;
    }
};

using V = std::vector<std::string>;

TEST(EventBus, DeliversToTargetThenBroadcastInOrder) {
    EventBus bus;
    Recorder r(bus);
    r.subscribe(T_ALL, "all");
    r.subscribe(20, "a");
    r.subscribe(20, "b");
    r.subscribe(30, "other");
    bus.post(BusMessage(20, 1));
    bus.post(BusMessage(20, 2));
    bus.post(BusMessage(T_ALL, 3));
    bus.post(BusMessage(55, 4));  // nobody listens on 55 itself
    auto seen = r.wait(30);
    EXPECT_EQ(seen, (V{"a:1", "b:1", "all:1", "a:2", "b:2", "all:2", "all:3", "all:4"}));
}

TEST(EventBus, RepeatedSubscriptionsAndUnsubscribe) {
    EventBus bus;
    Recorder r(bus);
    auto h = r.handler("h");
    const auto first = r.subscribe(20, h);
    r.subscribe(20, h);
    r.subscribe(T_ALL, h);
    bus.post(BusMessage(20, 1));
    bus.post(BusMessage(T_ALL, 2));
    r.wait(20);  // lists are read at delivery: let these two arrive first
    bus.unsubscribe(20, first);
    bus.unsubscribe(20, first);       // already gone: no effect
    bus.unsubscribe(77, 12345);       // never subscribed: no effect
    bus.post(BusMessage(20, 3));
    Recorder end(bus);
    end.subscribe(1, "x");
    end.wait(1);
    std::lock_guard g(r.m);
    EXPECT_EQ(r.seen, (V{"h:1", "h:1", "h:1", "h:2", "h:3", "h:3"}));
}

TEST(EventBus, ThrowingHandlerDoesNotStopOthers) {
    auto logger = std::make_shared<test::LineLogger>();
    EventBus bus(100, "BusDispatcher", logger);
    Recorder r(bus);
    bus.subscribe(20, [](const BusMessagePtr& m) {
        if (m->opcode == 1) throw std::runtime_error("boom");
        if (m->opcode == 2) throw 7;
    });
    r.subscribe(20, "second");
    bus.post(BusMessage(20, 1));
    bus.post(BusMessage(20, 2));
    EXPECT_EQ(r.wait(20), (V{"second:1", "second:2"}));
    // Each failure is logged, with the message it failed on.
    EXPECT_EQ(logger->count(LogLevel::Warning, "handler of target 20 opcode 1 failed: boom"), 1u);
    EXPECT_EQ(logger->count(LogLevel::Warning, "handler of target 20 opcode 2 failed"), 1u);
}

// A handler that holds the bus thread past the limit is named in a warning; the bus goes on.
TEST(EventBus, SlowHandlerIsLoggedAsAWarning) {
    auto logger = std::make_shared<test::LineLogger>();
    EventBus bus(100, "BusDispatcher", logger);
    Recorder r(bus);
    Event never;
    bus.subscribe(20, [&never](const BusMessagePtr& m) {
        if (m->opcode == 5) never.wait_for(EventBus::SLOW_HANDLER_SEC * 5);  // blocks past the limit
    });
    r.subscribe(20, "after");
    bus.post(BusMessage(20, 5));
    bus.post(BusMessage(20, 6));
    EXPECT_EQ(r.wait(20), (V{"after:5", "after:6"}));
    EXPECT_EQ(logger->count(LogLevel::Warning, "handler of target 20 opcode 5 took "), 1u);
    EXPECT_EQ(logger->count(LogLevel::Warning, " ms on the bus thread"), logger->warnings());
}

// An unsubscriber that must free what the handler touches waits for the call in hand.
TEST(EventBus, UnsubscribeAndWaitReturnsOnlyOnceTheRunningCallHasEnded) {
    EventBus bus;
    Event entered, release;
    std::atomic<bool> call_ended{false};
    std::atomic<bool> unsubscriber_returned{false};
    std::atomic<bool> returned_before_the_call_ended{false};
    const auto id = bus.subscribe(20, [&](const BusMessagePtr&) {
        entered.set();
        release.wait_for(HANG_GUARD_SEC);
        returned_before_the_call_ended = unsubscriber_returned.load();
        call_ended = true;
    });
    bus.post(BusMessage(20, 1));
    ASSERT_TRUE(entered.wait_for(HANG_GUARD_SEC));
    auto unsubscriber = std::async(std::launch::async, [&] {
        const bool ok = bus.unsubscribe_and_wait(20, id);
        unsubscriber_returned = true;
        return ok && call_ended.load();
    });
    // Either the unsubscriber is still waiting (as it must) or it returned too early; the call
    // is let go in both cases and tells which.
    unsubscriber.wait_for(std::chrono::milliseconds(200));
    release.set();
    EXPECT_TRUE(unsubscriber.get());
    EXPECT_FALSE(returned_before_the_call_ended.load());
    // From the dispatcher thread itself it only removes the entry.
    Event done;
    EventBus::HandlerId self = 0;
    self = bus.subscribe(21, [&](const BusMessagePtr&) {
        EXPECT_TRUE(bus.unsubscribe_and_wait(21, self, 0.0));
        done.set();
    });
    bus.post(BusMessage(21, 1));
    ASSERT_TRUE(done.wait_for(HANG_GUARD_SEC));
    Recorder end(bus);
    end.subscribe(1, "x");
    end.wait(1);
}

TEST(EventBus, UnsubscribeDuringDeliveryTakesEffectNextMessage) {
    EventBus bus;
    Recorder r(bus);
    EventBus::HandlerId later = 0;
    const auto first = bus.subscribe(20, [&](const BusMessagePtr& m) {
        if (m->opcode == 1) bus.unsubscribe(20, later);
    });
    later = r.subscribe(20, "later");
    bus.post(BusMessage(20, 1));
    bus.post(BusMessage(20, 2));
    Recorder end(bus);
    end.subscribe(1, "x");
    end.wait(1);
    bus.unsubscribe_and_wait(20, first);
    std::lock_guard g(r.m);
    EXPECT_EQ(r.seen, (V{"later:1"}));
}

TEST(EventBus, FullQueueDropsNewestAndNullIsOnlyAWakeUp) {
    EventBus bus(200);
    Event release;
    Event entered;
    Event all_queued_delivered;
    std::vector<int> got;
    std::mutex m;
    bus.subscribe(20, [&](const BusMessagePtr& msg) {
        if (msg->opcode == 0) {
            entered.set();
            release.wait_for(HANG_GUARD_SEC);
            return;
        }
        std::lock_guard g(m);
        got.push_back(static_cast<int>(msg->opcode));
        if (got.size() == 199) all_queued_delivered.set();
    });
    bus.post(BusMessage(20, 0));
    ASSERT_TRUE(entered.wait_for(HANG_GUARD_SEC));
    bus.post(nullptr);  // a wake-up marker takes a slot but reaches nobody
    for (int i = 1; i <= 199; ++i) EXPECT_TRUE(bus.post(BusMessage(20, i)));
    EXPECT_FALSE(bus.post(BusMessage(20, 200)));  // the queue is full: this one is lost, and said so
    EXPECT_FALSE(bus.post(BusMessage(20, 201)));
    release.set();
    ASSERT_TRUE(all_queued_delivered.wait_for(HANG_GUARD_SEC));  // the queue has room again for the marker
    Recorder end(bus);
    end.subscribe(1, "x");
    end.wait(1);
    std::lock_guard g(m);
    ASSERT_EQ(got.size(), 199u);
    for (int i = 0; i < 199; ++i) EXPECT_EQ(got[i], i + 1);
}

// A message that must arrive waits for room on a full bus, off the bus thread, and comes after
// everything queued before it.
TEST(EventBus, AWaitingPostIsDeliveredOnceThereIsRoom) {
    EventBus bus(8);
    Recorder r(bus);
    r.subscribe(20, "w");
    test::FullBus full(bus);
    ASSERT_TRUE(full.fill());
    std::optional<bool> queued;
    Event returned;
    std::thread poster([&] {
        queued = bus.post_until_queued(BusMessage(20, 1), CancelToken());
        returned.set();
    });
    const bool waits = full.posts_waiting(1);
    EXPECT_FALSE(returned.is_set()) << "the post did not wait for room";
    full.release();
    const bool came_back = returned.wait_for(test::FullBus::HANG_GUARD_SEC);
    poster.join();
    ASSERT_TRUE(waits);
    ASSERT_TRUE(came_back);
    EXPECT_EQ(queued, true);
    EXPECT_EQ(bus.posts_waiting(), 0);
    ASSERT_TRUE(full.drained());
    EXPECT_EQ(r.wait(20), (V{"w:1"}));
}

// A waiting post gives up, its message dropped, when its poster stops or the bus shuts down;
// one whose poster or bus has stopped already does not wait at all.
TEST(EventBus, AWaitingPostEndsOnTheCancelOrTheShutdown) {
    struct Case {
        const char* name;
        bool shutdown;     // else the poster's token is cancelled
        bool stopped_first;  // the cancel or the shutdown comes before the post
    };
    const Case cases[] = {
        {"cancel while waiting", false, false},
        {"shutdown while waiting", true, false},
        {"cancelled before", false, true},
        {"shut down before", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventBus bus(8);
        Recorder r(bus);
        r.subscribe(20, "w");
        std::optional<test::FullBus> full;
        full.emplace(bus);
        ASSERT_TRUE(full->fill());
        CancelToken cancel;
        const auto stop = [&] {
            if (c.shutdown) {
                // The stop comes first, so no room opens before it.
                bus.shutdown(0.0);
                full->release();
            } else {
                cancel.cancel();
            }
        };
        if (c.stopped_first) stop();
        std::optional<bool> queued;
        Event returned;
        std::thread poster([&] {
            queued = bus.post_until_queued(BusMessage(20, 1), cancel);
            returned.set();
        });
        const bool waits = c.stopped_first || full->posts_waiting(1);
        if (!c.stopped_first) stop();
        const bool came_back = returned.wait_for(test::FullBus::HANG_GUARD_SEC);
        if (!came_back) cancel.cancel();  // frees a poster that slept through its wake-up
        poster.join();
        ASSERT_TRUE(waits);
        ASSERT_TRUE(came_back);
        EXPECT_EQ(queued, false);
        EXPECT_EQ(bus.posts_waiting(), 0);
        if (!c.shutdown) {
            full->release();
            ASSERT_TRUE(full->drained());
            EXPECT_EQ(r.wait(20), V{}) << "a post given up on is never delivered";
        }
        full.reset();
    }
}

// The dispatcher itself, and a thread marked never to wait (the GUI thread), do not wait for
// room: that would hang the bus, or the window. Their message goes in at once beyond the bound
// and keeps its place: plain posts after it are refused until the queue is back under its bound,
// so nothing overtakes it.
TEST(EventBus, NoPostOnTheBusThreadOrAMarkedThreadWaits) {
    for (const bool on_bus_thread : {true, false}) {
        SCOPED_TRACE(on_bus_thread ? "bus thread" : "marked thread");
        EventBus bus(8);
        Recorder r(bus);
        r.subscribe(20, "w");
        test::FullBus full(bus);
        std::optional<bool> queued;
        const auto post = [&] { queued = bus.post_until_queued(BusMessage(20, 1), CancelToken()); };
        r.subscribe(21, [&](const BusMessagePtr&) { post(); });
        if (on_bus_thread) {
            ASSERT_TRUE(full.fill(BusMessage(21, 0)));  // its handler posts with the queue full
        } else {
            ASSERT_TRUE(full.fill());
            std::thread gui([&] {
                const EventBus::NeverWaitHere never;
                post();
            });
            gui.join();
        }
        EXPECT_EQ(queued, true);
        EXPECT_EQ(bus.posts_waiting(), 0);
        EXPECT_FALSE(bus.post(BusMessage(20, 2))) << "the queue is beyond its bound";
        full.release();
        ASSERT_TRUE(full.drained());
        EXPECT_EQ(r.wait(20), (V{"w:1"}));
    }
}

TEST(EventBus, UnboundedQueueNeverDrops) {
    EventBus bus(0);
    Event release;
    Event entered;
    std::atomic<int> count{0};
    bus.subscribe(20, [&](const BusMessagePtr& msg) {
        if (msg->opcode == 0) {
            entered.set();
            release.wait_for(HANG_GUARD_SEC);
        } else {
            ++count;
        }
    });
    bus.post(BusMessage(20, 0));
    ASSERT_TRUE(entered.wait_for(HANG_GUARD_SEC));
    for (int i = 1; i <= 20000; ++i) bus.post(BusMessage(20, i));
    release.set();
    Recorder end(bus);
    end.subscribe(1, "x");
    end.wait(1);
    EXPECT_EQ(count.load(), 20000);
}

TEST(EventBus, ShutdownStopsDeliveryAndDropsQueued) {
    EventBus bus;
    std::atomic<int> count{0};
    bus.subscribe(20, [&](const BusMessagePtr&) { ++count; });
    EXPECT_TRUE(bus.shutdown(HANG_GUARD_SEC));  // idle: the cancel wakes the sleeping dispatcher at once
    bus.post(BusMessage(20, 1));
    EXPECT_TRUE(bus.shutdown(HANG_GUARD_SEC));  // a second shutdown finds the dispatcher ended
    EXPECT_EQ(count.load(), 0);
}

// Sets its event when the last owner lets go: the bus's state (and the handlers it holds) is
// freed only when the dispatcher thread has ended.
struct SetOnRelease {
    std::shared_ptr<Event> gone = std::make_shared<Event>();
    ~SetOnRelease() { gone->set(); }
};

// A shutdown that times out while a handler runs: once that call returns, the dispatcher
// delivers nothing more, neither the next message nor the rest of the current one, whether the
// bus lives on or is destroyed at once.
TEST(EventBus, TimedOutShutdownStopsDeliveryAfterTheRunningHandler) {
    for (const bool destroy_bus : {false, true}) {
        SCOPED_TRACE(destroy_bus ? "bus destroyed" : "bus kept");
        auto release = std::make_shared<Event>();
        auto entered = std::make_shared<Event>();
        auto later_calls = std::make_shared<std::atomic<int>>(0);
        auto sentinel = std::make_shared<SetOnRelease>();
        const std::shared_ptr<Event> gone = sentinel->gone;
        auto bus = std::make_unique<EventBus>();
        bus->subscribe(20, [release, entered, later_calls, sentinel](const BusMessagePtr& m) {
            if (m->opcode == 0) {
                entered->set();
                release->wait_for(HANG_GUARD_SEC);
            } else {
                ++*later_calls;
            }
        });
        sentinel.reset();
        bus->subscribe(20, [later_calls](const BusMessagePtr&) { ++*later_calls; });
        bus->subscribe(T_ALL, [later_calls](const BusMessagePtr&) { ++*later_calls; });
        bus->post(BusMessage(20, 0));
        bus->post(BusMessage(20, 1));
        ASSERT_TRUE(entered->wait_for(HANG_GUARD_SEC));
        EXPECT_FALSE(bus->shutdown(0.05));
        if (destroy_bus) bus.reset();
        release->set();
        if (!destroy_bus) {
            EXPECT_TRUE(bus->shutdown(HANG_GUARD_SEC));  // waits for the detached dispatcher
        }
        bus.reset();
        ASSERT_TRUE(gone->wait_for(HANG_GUARD_SEC));  // the dispatcher has ended and let go of its state
        EXPECT_EQ(later_calls->load(), 0);
    }
}

}  // namespace
}  // namespace vantoli
