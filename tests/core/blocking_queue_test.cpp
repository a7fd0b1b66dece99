// The queue's consumers sleep without a time-out: an item or the stop's cancel wakes them, and a
// wait leaves nothing behind on the token. Waits here end on the event they wait for; their bound
// only keeps a broken wake-up from hanging the suite.

#include "vantoli/core/blocking_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <thread>

#include "support/wait.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/event.h"

namespace vantoli {
namespace {

// What one consumer's call gave: an item, or none.
struct Taken {
    Event done;
    std::optional<int> item;
};

// Runs one pop (or pop_batch) on a thread of its own; the caller joins it.
std::thread consume_once(BlockingQueue<int>& q, const CancelToken& stop, bool batch, Taken& out) {
    return std::thread([&q, stop, batch, &out] {
        if (batch) {
            std::deque<int> got;
            if (q.pop_batch(stop, got) > 0) {
                out.item = got.front();
                q.release(static_cast<long long>(got.size()));
            }
        } else {
            out.item = q.pop(stop);
        }
        out.done.set();
    });
}

// Waits until the consumer sleeps on the empty queue.
bool consumer_asleep(const BlockingQueue<int>& q) {
    return wait_until([&] { return q.waiting() == 1; }, HANG_GUARD_SEC);
}

TEST(BlockingQueue, ASleepingConsumerIsWokenByAnItemOrTheCancel) {
    struct Case {
        const char* name;
        bool batch;
        bool cancel;  // else an item wakes it
    };
    const Case cases[] = {
        {"pop, item", false, false},
        {"pop, cancel", false, true},
        {"pop_batch, item", true, false},
        {"pop_batch, cancel", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockingQueue<int> q;
        CancelToken stop;
        Taken taken;
        std::thread consumer = consume_once(q, stop, c.batch, taken);
        const bool asleep = consumer_asleep(q);
        if (c.cancel)
            stop.cancel();
        else
            q.try_push(7);
        const bool woken = taken.done.wait_for(HANG_GUARD_SEC);
        if (!woken) {
            // Frees a consumer that slept through its wake-up, so the failure is reported, not hung.
            stop.cancel();
            q.try_push(0);
        }
        consumer.join();
        EXPECT_TRUE(asleep);
        EXPECT_TRUE(woken) << "the sleeping consumer was not woken";
        EXPECT_EQ(taken.item, c.cancel ? std::nullopt : std::optional<int>(7));
        EXPECT_EQ(q.waiting(), 0);
    }
}

TEST(BlockingQueue, QueuedItemsComeOutBeforeTheCancelSays) {
    BlockingQueue<int> q;
    CancelToken stop;
    stop.cancel();
    EXPECT_EQ(q.pop(stop), std::nullopt) << "an empty queue with the stop given returns at once";
    ASSERT_TRUE(q.try_push(1));
    ASSERT_TRUE(q.try_push(2));
    EXPECT_EQ(q.pop(stop), 1);
    std::deque<int> rest;
    EXPECT_EQ(q.pop_batch(stop, rest), 1u);
    EXPECT_EQ(rest, std::deque<int>{2});
}

// Each wait adds a cancel callback that reaches into the queue; it must be gone when the wait
// ends, or the token's later cancel would touch a queue that no longer exists (the sanitizer
// build sees that use).
TEST(BlockingQueue, AWaitLeavesNoCallbackOnTheToken) {
    CancelToken stop;
    {
        BlockingQueue<int> q;
        for (int i = 0; i < 50; ++i) {
            Taken taken;
            std::thread consumer = consume_once(q, stop, i % 2 == 1, taken);
            const bool asleep = consumer_asleep(q);
            q.try_push(i);
            consumer.join();
            ASSERT_TRUE(asleep);
            ASSERT_EQ(taken.item, i);
        }
    }
    stop.cancel();
}

// A producer that must not lose its item sleeps on a full queue until room opens, whichever way
// the consumer makes it (an item taken, or the batch in hand released), or until its stop.
TEST(BlockingQueue, AWaitingProducerIsWokenByRoomOrItsStop) {
    enum class Wake { Pop, TryPop, Release, Cancel };
    struct Case {
        const char* name;
        Wake wake;
    };
    const Case cases[] = {
        {"pop", Wake::Pop},
        {"try_pop", Wake::TryPop},
        {"release of a batch", Wake::Release},
        {"cancel", Wake::Cancel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockingQueue<int> q(2);
        CancelToken stop;
        ASSERT_TRUE(q.try_push(1));
        ASSERT_TRUE(q.try_push(2));
        std::deque<int> in_hand;
        if (c.wake == Wake::Release) {
            ASSERT_EQ(q.pop_batch(stop, in_hand), 2u);  // taken, still counted against the bound
        }
        ASSERT_FALSE(q.try_push(9));
        Event done;
        std::optional<bool> pushed;
        std::thread producer([&] {
            pushed = q.push_wait(3, stop);
            done.set();
        });
        const bool asleep = wait_until([&] { return q.producers_waiting() == 1; }, HANG_GUARD_SEC);
        switch (c.wake) {
            case Wake::Pop: EXPECT_EQ(q.pop(CancelToken()), 1); break;
            case Wake::TryPop: EXPECT_EQ(q.try_pop(), 1); break;
            case Wake::Release: q.release_one(); break;
            case Wake::Cancel: stop.cancel(); break;
        }
        const bool woken = done.wait_for(HANG_GUARD_SEC);
        if (!woken) stop.cancel();  // frees a producer that slept through its wake-up
        producer.join();
        ASSERT_TRUE(asleep);
        ASSERT_TRUE(woken) << "the waiting producer was not woken";
        EXPECT_EQ(pushed, c.wake != Wake::Cancel);
        EXPECT_EQ(q.producers_waiting(), 0);
        std::deque<int> rest;
        q.pop_batch(CancelToken(), rest);
        const std::deque<int> expected = c.wake == Wake::Cancel    ? std::deque<int>{1, 2}
                                         : c.wake == Wake::Release ? std::deque<int>{3}
                                                                   : std::deque<int>{2, 3};
        EXPECT_EQ(rest, expected) << "a producer that gave up queues nothing";
    }
}

// An item queued beyond the bound keeps its place behind the others, and the queue takes no
// more until it is back under its bound.
TEST(BlockingQueue, AnItemBeyondTheBoundKeepsItsPlace) {
    BlockingQueue<int> q(2);
    ASSERT_TRUE(q.try_push(1));
    ASSERT_TRUE(q.try_push(2));
    q.push_beyond_bound(3);
    EXPECT_FALSE(q.try_push(4));
    EXPECT_EQ(q.try_pop(), 1);
    EXPECT_FALSE(q.try_push(4)) << "still at its bound";
    EXPECT_EQ(q.try_pop(), 2);
    EXPECT_TRUE(q.try_push(4));
    std::deque<int> rest;
    q.pop_batch(CancelToken(), rest);
    EXPECT_EQ(rest, (std::deque<int>{3, 4}));
}

TEST(EventWait, ASleepingWaiterEndsWhenTheFlagIsSetOrTheStopComes) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "set");
        Event flag, done;
        CancelToken stop;
        std::optional<bool> result;
        std::thread waiter([&] {
            result = flag.wait(stop);
            done.set();
        });
        if (cancel)
            stop.cancel();
        else
            flag.set();
        const bool woken = done.wait_for(HANG_GUARD_SEC);
        if (!woken) flag.set();  // frees a waiter that slept through its wake-up
        waiter.join();
        ASSERT_TRUE(woken);
        EXPECT_EQ(result, !cancel) << "the answer says whether the flag is set";
    }
}

}  // namespace
}  // namespace vantoli
