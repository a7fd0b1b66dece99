#include "vantoli/core/cancel_token.h"
#include "vantoli/core/task_group.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <gtest/gtest.h>
#include <thread>

#include "support/wait.h"
#include "vantoli/core/event.h"

using namespace vantoli;

TEST(CancelToken, ParentReachesChildrenButNotTheOtherWay) {
    CancelToken root;
    CancelToken a = root.child();
    CancelToken b = a.child();
    b.cancel();
    EXPECT_TRUE(b.cancelled());
    EXPECT_FALSE(a.cancelled());
    EXPECT_FALSE(root.cancelled());
    CancelToken c = a.child();
    root.cancel();
    EXPECT_TRUE(a.cancelled());
    EXPECT_TRUE(c.cancelled());
    // A child made after the parent was cancelled starts cancelled.
    EXPECT_TRUE(root.child().cancelled());
}

TEST(CancelToken, CallbacksRunOnceAndRemovedOnesNever) {
    CancelToken t;
    int ran = 0, removed = 0;
    t.on_cancel([&] { ++ran; });
    const auto id = t.on_cancel([&] { ++removed; });
    t.remove_callback(id);
    t.cancel();
    t.cancel();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(removed, 0);
    int late = 0;
    t.on_cancel([&] { ++late; });  // runs at once on an already cancelled token
    EXPECT_EQ(late, 1);
}

TEST(CancelToken, WaitEndsOnCancelFromAnotherThread) {
    CancelToken t;
    std::thread th([t] { t.cancel(); });
    EXPECT_TRUE(t.wait_for(HANG_GUARD_SEC));
    th.join();
    EXPECT_TRUE(t.as_predicate()());
}

TEST(CancelToken, RemovalWaitsForARunningCallback) {
    // The owner of a callback may free what it touches once removal returns.
    for (int round = 0; round < 200; ++round) {
        CancelToken t;
        auto alive = std::make_shared<std::atomic<bool>>(true);
        Event entered;
        std::atomic<bool> seen_dead{false};
        {
            CancelCallback cb(t, [&, alive] {
                entered.set();
                std::this_thread::yield();
                if (!alive->load()) seen_dead = true;
            });
            std::thread th([t] { t.cancel(); });
            if (round % 2 == 0) entered.wait_for(HANG_GUARD_SEC);
            // Leaving scope removes the callback; it must not be running afterwards.
            th.detach();
            (void)0;
        }
        alive->store(false);
        t.wait_for(HANG_GUARD_SEC);
        EXPECT_FALSE(seen_dead.load());
    }
}

// A wait with no time-out on a condition of the waiter's own ends on the cancel. The waiter is
// known to sleep before the cancel comes: its predicate, asked once more just before the sleep,
// says so, and the waiter's mutex is free again only once it sleeps in the condition variable.
// Run with a plain mutex and with a recursive one (the media cache session's worker waits so).
template <class Mutex, class CondVar>
void sleeping_condition_wait_ends_on_cancel_or_condition() {
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "condition");
        CancelToken t;
        Mutex m;
        CondVar cv;
        bool ready = false;
        int asked = 0;
        Event about_to_sleep, done;
        std::optional<bool> result;
        std::thread waiter([&] {
            std::unique_lock lock(m);
            result = t.wait(lock, cv, [&] {
                if (++asked == 2) about_to_sleep.set();  // the check the sleep follows
                return ready;
            });
            EXPECT_TRUE(lock.owns_lock());
            done.set();
        });
        ASSERT_TRUE(about_to_sleep.wait_for(HANG_GUARD_SEC));
        {
            std::lock_guard asleep(m);  // free only once the waiter sleeps
            if (!cancel) ready = true;
        }
        if (cancel)
            t.cancel();
        else
            cv.notify_all();
        const bool woken = done.wait_for(HANG_GUARD_SEC);
        if (!woken) {
            // Frees a waiter that slept through its wake-up, so the failure is reported, not hung.
            std::lock_guard g(m);
            ready = true;
            cv.notify_all();
        }
        waiter.join();
        EXPECT_TRUE(woken) << "the sleeping waiter was not woken";
        EXPECT_EQ(result, !cancel) << "the answer is the condition";
    }
}

TEST(CancelToken, ASleepingConditionWaitEndsOnTheCancelOrItsCondition) {
    {
        SCOPED_TRACE("mutex");
        sleeping_condition_wait_ends_on_cancel_or_condition<std::mutex, std::condition_variable>();
    }
    {
        SCOPED_TRACE("recursive mutex");
        sleeping_condition_wait_ends_on_cancel_or_condition<std::recursive_mutex, std::condition_variable_any>();
    }
}

TEST(TaskGroup, CancelAllReachesWorkersAndJoinTellsWhenTheyAreGone) {
    CancelToken root;
    TaskGroup group(root);
    std::atomic<int> ended{0};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(group.start("tg-worker", [&](const CancelToken& t) {
            t.wait_for(600);  // far past the join's bound: only the cancel ends it
            ++ended;
        }));
    }
    root.cancel();
    EXPECT_TRUE(group.join_for(HANG_GUARD_SEC));
    EXPECT_EQ(ended.load(), 4);
    EXPECT_EQ(group.running(), 0);
    EXPECT_FALSE(group.start("late", [](const CancelToken&) {}));
}

TEST(TaskGroup, AThrowingWorkerIsCountedOut) {
    TaskGroup group;
    ASSERT_TRUE(group.start("tg-throw", [](const CancelToken&) { throw std::runtime_error("x"); }));
    EXPECT_TRUE(group.join_for(HANG_GUARD_SEC));
}

// A timed wait ends on whichever comes first: the cancel, its condition or its deadline. In the
// cancel and condition cases the deadline is far off, so only the wake-up can end the sleep; in
// the deadline case nothing wakes the waiter.
TEST(CancelToken, ATimedConditionWaitEndsOnTheCancelItsConditionOrItsDeadline) {
    enum class End { Cancel, Condition, Deadline };
    const struct {
        const char* name;
        End end;
    } cases[] = {
        {"cancel", End::Cancel}, {"condition", End::Condition}, {"deadline", End::Deadline}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CancelToken t;
        std::recursive_mutex m;
        std::condition_variable_any cv;
        bool ready = false;
        int asked = 0;
        Event about_to_sleep, done;
        std::optional<bool> result;
        const auto deadline = std::chrono::steady_clock::now() +
                              (c.end == End::Deadline ? std::chrono::milliseconds(20)
                                                      : std::chrono::milliseconds(600000));
        std::thread waiter([&] {
            std::unique_lock lock(m);
            result = t.wait_until(lock, cv, deadline, [&] {
                if (++asked == 2) about_to_sleep.set();  // the check the sleep follows
                return ready;
            });
            EXPECT_TRUE(lock.owns_lock());
            done.set();
        });
        ASSERT_TRUE(about_to_sleep.wait_for(HANG_GUARD_SEC));
        if (c.end != End::Deadline) {
            {
                std::lock_guard asleep(m);  // free only once the waiter sleeps
                if (c.end == End::Condition) ready = true;
            }
            if (c.end == End::Cancel)
                t.cancel();
            else
                cv.notify_all();
        }
        const bool woken = done.wait_for(HANG_GUARD_SEC);
        if (!woken) {
            std::lock_guard g(m);
            ready = true;
            cv.notify_all();
        }
        waiter.join();
        EXPECT_TRUE(woken) << "the sleeping waiter was not woken";
        EXPECT_EQ(result, c.end == End::Condition) << "the answer is the condition";
        EXPECT_EQ(t.cancelled(), c.end == End::Cancel);
    }
}
