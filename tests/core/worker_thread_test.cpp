// The worker thread: its body may ask about its own thread from its very first line; a join that
// times out detaches it, and what it owns stays with it; an exception ends it with a log line;
// one worker object runs one body after another.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "support/recording_logger.h"
#include "support/wait.h"
#include "vantoli/core/event.h"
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
        ASSERT_TRUE(w.join_for(HANG_GUARD_SEC));
        ASSERT_TRUE(current) << "round " << round;
        ASSERT_TRUE(running) << "round " << round;
        ASSERT_FALSE(own_join) << "a join from the worker's own thread never waits for itself";
        EXPECT_FALSE(w.is_current());
        EXPECT_FALSE(w.running());
    }
}

// The ways a worker ends, each with what its owner may rely on afterwards.
TEST(WorkerThread, TimeOutsExceptionsAndRestarts) {
    struct Case {
        const char* what;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"a join that times out detaches the thread, which ends on its own later",
         [] {
             WorkerThread w;
             auto release = std::make_shared<Event>();
             w.start("worker-timeout", [release] { release->wait(); });
             EXPECT_FALSE(w.join_for(0.05));
             EXPECT_TRUE(w.running());
             EXPECT_FALSE(w.wait_ended(0.0));
             release->set();
             EXPECT_TRUE(w.wait_ended(HANG_GUARD_SEC));
             EXPECT_FALSE(w.running());
             EXPECT_TRUE(w.join_for(0.0)) << "nothing is left to join";
         }},
        {"a thread that outlives its join and its owner keeps what it owns",
         [] {
             auto release = std::make_shared<Event>();
             auto seen = std::make_shared<std::atomic<std::size_t>>(0);
             std::weak_ptr<std::vector<int>> watch;
             {
                 auto owned = std::make_shared<std::vector<int>>();
                 watch = owned;
                 WorkerThread w;
                 w.start("worker-owns", [owned = std::move(owned), release, seen] {
                     release->wait();
                     owned->push_back(42);
                     *seen = owned->size();
                 });
                 EXPECT_FALSE(w.join_for(0.01));
             }  // the owner is gone; its destructor did not wait
             EXPECT_FALSE(watch.expired()) << "the detached body still holds its data";
             release->set();
             EXPECT_TRUE(wait_until([&] { return watch.expired(); }));
             EXPECT_EQ(seen->load(), 1u);
         }},
        {"an exception ends the thread and is logged with the thread's name",
         [] {
             auto logger = std::make_shared<test::RecordingLogger>();
             WorkerThread w;
             w.start("worker-throws", [] { throw std::runtime_error("boom"); }, logger);
             EXPECT_TRUE(w.join_for(HANG_GUARD_SEC));
             w.start("worker-throws-2", [] { throw 7; }, logger);
             EXPECT_TRUE(w.join_for(HANG_GUARD_SEC));
             const auto errors = logger->matching(LogLevel::Error, "[worker-throws");
             ASSERT_EQ(errors.size(), 2u);
             EXPECT_EQ(errors[0], "[worker-throws] thread ended by an error: boom");
             EXPECT_EQ(errors[1], "[worker-throws-2] thread ended by an error");
         }},
        {"a worker starts again after its join, and over a body still running",
         [] {
             WorkerThread w;
             std::atomic<int> runs{0};
             w.start("worker-first", [&] { ++runs; });
             EXPECT_TRUE(w.join_for(HANG_GUARD_SEC));
             w.start("worker-second", [&] { ++runs; });
             EXPECT_TRUE(w.join_for(HANG_GUARD_SEC));
             EXPECT_EQ(runs.load(), 2);
             EXPECT_EQ(w.name(), "worker-second");
             // A start over a running body detaches it; the join then waits for the new one only.
             auto release = std::make_shared<Event>();
             auto old_done = std::make_shared<Event>();
             w.start("worker-old", [release, old_done] {
                 release->wait();
                 old_done->set();
             });
             w.start("worker-new", [] {});
             EXPECT_TRUE(w.join_for(HANG_GUARD_SEC));
             EXPECT_FALSE(old_done->is_set());
             release->set();
             EXPECT_TRUE(old_done->wait_for(HANG_GUARD_SEC));
         }},
        {"a join without limit waits for the body, and never for itself",
         [] {
             WorkerThread w;
             auto own = std::make_shared<std::atomic<int>>(-1);
             std::atomic<bool> done{false};
             w.start("worker-join", [&w, own, &done] {
                 *own = w.join() ? 1 : 0;
                 done = true;
             });
             EXPECT_TRUE(w.join());
             EXPECT_TRUE(done.load());
             EXPECT_EQ(own->load(), 0) << "a join from the worker's own thread returns at once";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.run();
    }
}

}  // namespace
}  // namespace vantoli
