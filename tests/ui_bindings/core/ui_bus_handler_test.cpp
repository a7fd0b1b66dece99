// The user interface's gateway on a real bus: deliveries with and without a dispatcher, posting,
// failures in the callback and the dispatcher, logging and lifetime.

#include "vantoli/ui_bindings/core/ui_bus_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>

#include "support/bus_tap.h"
#include "support/recording_logger.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/event.h"
#include "vantoli/ui_bindings/core/transport_router.h"
#include "vantoli/ui_bindings/core/ui_bus_router.h"

namespace vantoli {
namespace {

using test::BusTap;
using test::RecordingLogger;

// What a callback saw, from whatever thread.
struct Seen {
    // Guards both vectors, because the callback may append on the bus thread while the test thread
    // reads.
    std::mutex m;
    std::vector<std::int64_t> opcodes;
    // Tests read this directly, without the lock, so they may do so only once no delivery can
    // still be appending.
    std::vector<std::thread::id> threads;

    // The returned function captures this, so no delivery may run through it after the Seen is
    // destroyed. Each call makes a new function, but all of them record into the same two vectors.
    UiBusHandler::Callback callback() {
        return [this](const BusMessage& msg) {
            std::lock_guard g(m);
            opcodes.push_back(msg.opcode);
            threads.push_back(std::this_thread::get_id());
        };
    }
    // Returns a copy made under the lock, so a test compares a fixed snapshot.
    std::vector<std::int64_t> ops() {
        std::lock_guard g(m);
        return opcodes;
    }
};

// A dispatcher that keeps the tasks for the test thread to run.
struct HeldDispatcher {
    std::mutex m;
    std::deque<GuiTask> tasks;

    // Tasks go in at the back in the order they are handed over. The function captures this, so
    // the HeldDispatcher has to outlive its use by a gateway.
    GuiDispatcher fn() {
        return [this](GuiTask t) {
            std::lock_guard g(m);
            tasks.push_back(std::move(t));
        };
    }
    std::size_t size() {
        std::lock_guard g(m);
        return tasks.size();
    }
    // Runs the tasks on the calling thread, oldest first. The queue is swapped out under the lock
    // and run without it, so a task that hands over another one does not deadlock on m; the new
    // task waits for the next run_all().
    void run_all() {
        std::deque<GuiTask> now;
        {
            std::lock_guard g(m);
            now.swap(tasks);
        }
        for (auto& t : now) t();
    }
};

// The bus is declared before the tap because the tap is built on it. Gateways are locals of the
// test bodies, so they are destroyed before the fixture shuts the bus down.
struct UiBusHandlerTest : ::testing::Test {
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(10000);
    BusTap tap{*bus};
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();

    ~UiBusHandlerTest() override { bus->shutdown(2.0); }

    // Posts one message to the user interface's target and waits for the tap to settle, so callers
    // can check results right after it. The ASSERT leaves only this helper on failure; the calling
    // test carries on.
    void deliver(std::int64_t opcode) {
        bus->post(BusMessage(T_UI, opcode, QVariantList{}));
        ASSERT_TRUE(tap.settle());
    }
};

TEST_F(UiBusHandlerTest, DeliversOnTheBusThreadOnlyWhileACallbackIsSet) {
    UiBusHandler gw(bus, T_UI, log);
    Seen seen;
    deliver(1);  // no callback yet: dropped
    gw.set_callback(seen.callback());
    deliver(2);
    deliver(3);
    // A null callback switches delivery off again, so 4 is dropped just as 1 was.
    gw.set_callback(nullptr);
    deliver(4);
    EXPECT_EQ(seen.ops(), (std::vector<std::int64_t>{2, 3}));
    for (auto id : seen.threads) EXPECT_NE(id, std::this_thread::get_id());
    // Every delivery is logged, also the dropped ones.
    EXPECT_EQ(log->matching(LogLevel::Debug, "[UI-GW <-] target=10 opcode=").size(), 4u);
}

TEST_F(UiBusHandlerTest, AThrowingCallbackIsLoggedAndTheNextMessageStillArrives) {
    UiBusHandler gw(bus, T_UI, log);
    Seen seen;
    // Opcode 7 throws before anything is recorded, so only 8 can show up in seen.
    gw.set_callback([&](const BusMessage& msg) {
        if (msg.opcode == 7) throw ValueError("bad payload");
        seen.callback()(msg);
    });
    deliver(7);
    deliver(8);
    EXPECT_EQ(seen.ops(), (std::vector<std::int64_t>{8}));
    const auto errors = log->matching(LogLevel::Error, "UiBusGateway callback failed");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("ValueError"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("bad payload"), std::string::npos) << errors[0];
}

TEST_F(UiBusHandlerTest, PostStampsTheUiTargetAsSenderAndReplyTarget) {
    UiBusHandler gw(bus, T_UI, log);
    gw.post(T_PLAYBACK, PB_CMD_STOP, QVariantList{});
    // The opcode is given as text and has to arrive as the number 1013, which is
    // TR_CMD_SET_VOLUME. The correlation id 42 is passed here, while the post above omits it and
    // must get 0.
    gw.post(T_TRANSPORT, "1013", QVariantList{55}, 42);
    ASSERT_TRUE(tap.settle());
    const auto stop = tap.with_opcode(PB_CMD_STOP);
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0]->target, T_PLAYBACK);
    EXPECT_EQ(stop[0]->corr_id, 0);
    EXPECT_EQ(stop[0]->sender, T_UI);
    EXPECT_EQ(stop[0]->reply_to, T_UI);
    const auto vol = tap.with_opcode(TR_CMD_SET_VOLUME);
    ASSERT_EQ(vol.size(), 1u);
    EXPECT_EQ(vol[0]->target, T_TRANSPORT);
    EXPECT_EQ(vol[0]->corr_id, 42);
    EXPECT_EQ(vol[0]->sender, T_UI);
    EXPECT_EQ(vol[0]->payload.toList(), QVariantList{55});
    EXPECT_EQ(log->matching(LogLevel::Debug, "[UI-GW ->] target=50 opcode=1013 sender=10 cid=42 reply_to=10").size(),
              1u);
    EXPECT_EQ(log->matching(LogLevel::Debug, "[UI-GW] init sender_id '10'").size(), 1u);
}

TEST_F(UiBusHandlerTest, PostWithAFieldThatDoesNotConvertRaisesAndPostsNothing) {
    UiBusHandler gw(bus, T_UI);
    // Each of the three calls spoils one field: a target that is no number, a correlation id that
    // is NaN, and an opcode of 1e300, far above the 64-bit integer limit of about 9.2e18.
    EXPECT_THROW(gw.post("fifty", PB_CMD_STOP, QVariantList{}), ValueError);
    EXPECT_THROW(gw.post(T_PLAYBACK, PB_CMD_STOP, QVariantList{}, std::nan("")), ValueError);
    EXPECT_THROW(gw.post(T_PLAYBACK, 1e300, QVariantList{}), ValueError);
    // Settling first matters: a message still on its way would otherwise escape the check for
    // emptiness.
    ASSERT_TRUE(tap.settle());
    EXPECT_TRUE(tap.matching([](const BusMessage& m) { return m.sender == T_UI; }).empty());
}

// A logger that offers no debug level: those lines are skipped, the rest still works.
struct NoDebugLogger : RecordingLogger {
    bool offers(LogLevel level) const override { return level != LogLevel::Debug; }
};

TEST_F(UiBusHandlerTest, ALoggerWithoutDebugGetsNoDebugLines) {
    auto quiet = std::make_shared<NoDebugLogger>();
    UiBusHandler gw(bus, T_UI, quiet);
    Seen seen;
    gw.set_callback(seen.callback());
    gw.post(T_PLAYBACK, PB_CMD_STOP, QVariantList{});
    deliver(5);
    EXPECT_EQ(seen.ops(), std::vector<std::int64_t>{5});
    // Construction, the post and the delivery each write a debug line when the logger offers that
    // level, so an empty log covers all three.
    EXPECT_TRUE(quiet->lines().empty());
}

TEST_F(UiBusHandlerTest, TwoGatewaysOnOneTargetEachReceiveEveryMessageOnce) {
    // Each gateway has its own subscription, so messages are not shared out between the two: both
    // see 11 and 12.
    UiBusHandler a(bus, T_UI), b(bus, T_UI);
    Seen sa, sb;
    a.set_callback(sa.callback());
    b.set_callback(sb.callback());
    deliver(11);
    deliver(12);
    EXPECT_EQ(sa.ops(), (std::vector<std::int64_t>{11, 12}));
    EXPECT_EQ(sb.ops(), (std::vector<std::int64_t>{11, 12}));
}

TEST_F(UiBusHandlerTest, WithADispatcherTheCallbackRunsWhereTheDispatcherRunsItsTasksInBusOrder) {
    HeldDispatcher held;
    UiBusHandler gw(bus, T_UI, log, held.fn());
    Seen seen;
    gw.set_callback(seen.callback());
    // All five are posted before the single settle, so the order is checked over a batch and not
    // one delivery at a time.
    for (int op = 1; op <= 5; ++op) bus->post(BusMessage(T_UI, op));
    ASSERT_TRUE(tap.settle());
    EXPECT_TRUE(seen.ops().empty());  // nothing ran on the bus thread
    ASSERT_EQ(held.size(), 5u);
    held.run_all();
    EXPECT_EQ(seen.ops(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    for (auto id : seen.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

// A long delivery on the window's thread is named in the log as the bus names its own slow
// handlers; without a dispatcher the call is the bus's, which times it itself.
TEST_F(UiBusHandlerTest, ALongDeliveryOnTheGuiThreadIsLoggedWithItsMessageAndDuration) {
    HeldDispatcher held;
    UiBusHandler gw(bus, T_UI, log, held.fn());
    const auto slow = [](const BusMessage& msg) {
        if (msg.opcode == 31) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    };
    gw.set_callback(slow);
    deliver(31);
    held.run_all();
    // Searches the log anew on each call, because both gateways below write to the same logger and
    // the count is checked twice.
    const auto gui_lines = [&] { return log->matching(LogLevel::Warning, "[UI-GW] handler of target"); };
    const auto lines = gui_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" ms on the GUI thread")) << lines[0];
    const std::string expected = "handler of target " + std::to_string(T_UI) + " opcode 31 took ";
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
    // Parsing starts right after "took " and stoll stops at the first non-digit, so "took 63 ms"
    // gives 63. Only the lower bound is checked, since a sleep may last longer than asked.
    const auto ms = std::stoll(lines[0].substr(lines[0].find(expected) + expected.size()));
    EXPECT_GE(ms, 60) << lines[0];

    // This gateway has no dispatcher, so the same slow callback runs on the bus thread and must
    // add no second line about the GUI thread.
    UiBusHandler direct(bus, T_UI, log);
    direct.set_callback(slow);
    gw.set_callback(nullptr);
    deliver(31);
    EXPECT_EQ(gui_lines().size(), 1u);
}

TEST_F(UiBusHandlerTest, AFailingDispatcherDropsThatMessageAndNeverRunsTheCallbackOnTheBusThread) {
    HeldDispatcher held;
    bool fail_next = true;
    std::mutex fm;
    // Fails on the first hand-over only: 21 is lost and 22 is queued. The inner scope releases fm
    // before the task is passed on, and the throw releases it too.
    GuiDispatcher flaky = [&](GuiTask t) {
        {
            std::lock_guard g(fm);
            if (fail_next) {
                fail_next = false;
                throw ClosedError("GUI context is gone");
            }
        }
        held.fn()(std::move(t));
    };
    UiBusHandler gw(bus, T_UI, log, flaky);
    Seen seen;
    gw.set_callback(seen.callback());
    deliver(21);
    deliver(22);
    // Still empty after both deliveries: neither the failed hand-over nor the queued one fell back
    // to calling the callback on the bus thread.
    EXPECT_TRUE(seen.ops().empty());
    held.run_all();
    EXPECT_EQ(seen.ops(), std::vector<std::int64_t>{22});
    EXPECT_EQ(seen.threads, std::vector<std::thread::id>{std::this_thread::get_id()});
    const auto errors = log->matching(LogLevel::Error, "UiBusGateway callback failed");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("GUI context is gone"), std::string::npos) << errors[0];
}

TEST_F(UiBusHandlerTest, AQueuedTaskKeepsTheCallbackOfItsHandOverAndDoesNothingOnceTheGatewayIsGone) {
    HeldDispatcher held;
    Seen first, second;
    {
        UiBusHandler gw(bus, T_UI, log, held.fn());
        gw.set_callback(first.callback());
        deliver(31);
        // The callback is replaced between two hand-overs while the task for 31 is still waiting,
        // so that task must call first and the one for 32 must call second.
        gw.set_callback(second.callback());
        deliver(32);
        held.run_all();
        EXPECT_EQ(first.ops(), std::vector<std::int64_t>{31});
        EXPECT_EQ(second.ops(), std::vector<std::int64_t>{32});
        deliver(33);
        // The first two tasks were taken out by run_all(), so the one left is for 33, and it
        // outlives the gateway at the end of this scope.
        ASSERT_EQ(held.size(), 1u);
    }
    held.run_all();  // the gateway is gone: the task does nothing
    EXPECT_EQ(second.ops(), std::vector<std::int64_t>{32});
    deliver(34);  // and it no longer listens
    EXPECT_EQ(held.size(), 0u);
}

// A sender that must not lose a message learns when the full bus dropped it: the gateway, the
// main router's publish function and the volume requests all answer false then.
TEST(UiBusHandlerFullBus, PostsAndVolumeRequestsSayWhetherTheMessageWasQueued) {
    auto small = std::make_shared<EventBus>(4);
    Event entered, release;
    // Blocks the bus inside this handler on the state request, so later posts pile up in the queue
    // of 4. Other opcodes return at once, and the wait has a limit so that a missing release
    // cannot hang the test.
    const auto sub = small->subscribe(T_TRANSPORT, [&](const BusMessagePtr& msg) {
        if (msg->opcode != TR_CMD_REQUEST_STATE) return;
        entered.set();
        release.wait_for(HANG_GUARD_SEC);
    });
    auto gw = std::make_shared<UiBusHandler>(small, T_UI);
    UiBusRouter main_router(gw);
    auto router = std::make_shared<TransportUIRouter>(nullptr);
    main_router.attach_routers({router});

    ASSERT_TRUE(gw->post(T_TRANSPORT, TR_CMD_REQUEST_STATE, QVariantList{}));
    ASSERT_TRUE(entered.wait_for(HANG_GUARD_SEC));  // the dispatcher is held: the queue fills up
    EXPECT_TRUE(router->request_set_volume(10));
    // Starts at 1 for the volume request just queued. The limit of 10 ends the loop if the bus
    // never refuses a post, and the assertion below then fails.
    int queued = 1;
    while (main_router.publish(T_TRANSPORT, TR_CMD_SET_VOLUME, QVariantList{11}) && queued < 10) ++queued;
    ASSERT_LT(queued, 10);
    // The handler is still held, so the queue stays full and all three ways of sending have to
    // report false.
    EXPECT_FALSE(router->request_set_volume(12));
    EXPECT_FALSE(router->request_set_volume_back(130));
    EXPECT_FALSE(gw->post(T_TRANSPORT, TR_CMD_SET_VOLUME, QVariantList{13}));
    // The release has to come before unsubscribe_and_wait, which would otherwise wait for a
    // handler that is itself still waiting. The handler also refers to the local events, so it
    // must be finished before they go.
    release.set();
    small->unsubscribe_and_wait(T_TRANSPORT, sub);
    small->shutdown(2.0);
}

TEST(UiBusHandlerFullBus, ARouterWithoutPublishFunctionQueuesNothing) {
    TransportUIRouter router(nullptr);
    EXPECT_FALSE(router.request_set_volume(10));
    // The function returns void, where the main router's publish gives a result that can be
    // tested.
    router.set_publish([](std::int64_t, std::int64_t, const QVariant&, std::int64_t) {});
    EXPECT_TRUE(router.request_set_volume(10));  // a function that answers nothing counts as queued
}

}  // namespace
}  // namespace vantoli
