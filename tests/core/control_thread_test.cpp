// The control task thread: tasks run on it, one at a time, in hand-over order, and a task that
// fails does not end it; once stopped it refuses further tasks through every dispatcher made of it,
// also one that outlives it, and a stop that meets a task in hand leaves it to end on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/recording_logger.h"
#include "support/wait.h"
#include "vantoli/core/control_thread.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/event.h"

namespace vantoli {
namespace {

TEST(ControlTaskThread, TasksRunOnItInHandOverOrderAndAFailingOneLogsAndLetsTheNextRun) {
    auto logger = std::make_shared<test::RecordingLogger>();
    ControlTaskThread t("ctl-test", logger);
    const ControlDispatcher dispatch = t.dispatcher();
    std::vector<int> order;  // only the control thread writes it
    std::atomic<int> off_thread{0};
    Event done;
    for (int i = 0; i < 50; ++i) {
        dispatch([&, i] {
            if (!t.is_current()) ++off_thread;
            order.push_back(i);
            if (i == 20) throw std::runtime_error("task 20 fails");
        });
    }
    t.post([&] { done.set(); });
    ASSERT_TRUE(done.wait_for(HANG_GUARD_SEC));
    EXPECT_EQ(off_thread.load(), 0);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    const auto warnings =
        logger->matching(LogLevel::Warning, "[ctl-test] a task failed: task 20 fails");
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_FALSE(t.is_current());
    EXPECT_THROW(t.post(ControlTask()), TypeError);
}

TEST(ControlTaskThread, AStopDropsWhatWaitsAndItsDispatchersRefuseWorkAfterIt) {
    Event entered, go_on;
    std::atomic<bool> later_ran{false};
    auto held_by_later = std::make_shared<int>(0);
    const std::weak_ptr<int> later_alive = held_by_later;
    ControlDispatcher kept;
    {
        auto t = std::make_unique<ControlTaskThread>("ctl-test");
        kept = t->dispatcher();
        t->post([&] {
            entered.set();
            go_on.wait();
        });
        t->post([&, held = std::move(held_by_later)] { later_ran = true; });
        ASSERT_TRUE(entered.wait_for(HANG_GUARD_SEC));
        // The task in hand keeps the thread past the stop's wait; it ends on its own after.
        EXPECT_FALSE(t->stop(0.05));
        EXPECT_THROW(t->post([] {}), ClosedError);
        t.reset();
    }
    EXPECT_THROW(kept([] {}), ClosedError);
    go_on.set();
    // The task that waited is let go by the thread as it ends, unrun.
    ASSERT_TRUE(wait_until([&] { return later_alive.expired(); }));
    EXPECT_FALSE(later_ran);
}

// A task handed over just as the thread stops: it runs, or it is refused, or the thread lets it
// go as it ends; none stays queued behind the thread's last sweep, where the dispatcher that
// outlives the thread would keep it, and what it holds, for good.
TEST(ControlTaskThread, ATaskHandedOverAsTheThreadStopsRunsIsRefusedOrIsLetGo) {
    for (int round = 0; round < 200; ++round) {
        const auto token = std::make_shared<int>(0);
        ControlDispatcher kept;
        {
            ControlTaskThread t("ctl-test");
            kept = t.dispatcher();
            Event posting;
            std::thread poster([&, dispatch = kept] {
                posting.set();
                try {
                    for (;;) dispatch([held = token] {});
                } catch (const ClosedError&) {
                    // The stop came: from here every task is refused.
                }
            });
            posting.wait();
            EXPECT_TRUE(t.stop(HANG_GUARD_SEC));
            poster.join();
        }
        ASSERT_EQ(token.use_count(), 1) << "a task outlived its thread's end, round " << round;
    }
}

}  // namespace
}  // namespace vantoli
