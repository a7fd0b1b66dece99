// The worker thread: its body may ask about its own thread from its very first line.
#include <gtest/gtest.h>

#include <atomic>

#include "vantoli/core/worker_thread.h"

namespace vantoli {
namespace {

TEST(WorkerThread, ItsBodyKnowsItsOwnThreadFromTheFirstLine) {
    // A new thread may run before the call that made it has returned; what the body asks of its
    // worker must be true all the same, or a stop from inside the body would try to join itself.
    for (int round = 0; round < 2000; ++round) {
        WorkerThread w;
        std::atomic<bool> current{false};
        std::atomic<bool> running{false};
        std::atomic<bool> own_join{true};
        w.start("worker-test", [&] {
            current = w.is_current();
            running = w.running();
            own_join = w.join_for(0.0);
        });
        ASSERT_TRUE(w.join_for(30.0));
        ASSERT_TRUE(current) << "round " << round;
        ASSERT_TRUE(running) << "round " << round;
        ASSERT_FALSE(own_join) << "a join from the worker's own thread never waits for itself";
        EXPECT_FALSE(w.is_current());
        EXPECT_FALSE(w.running());
    }
}

}  // namespace
}  // namespace vantoli
