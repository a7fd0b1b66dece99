// The task group: a join that times out leaves its workers running, its destructor cancels them
// and returns at once however long they take, and a worker's exception is logged by its name.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

#include "support/recording_logger.h"
#include "support/wait.h"
#include "vantoli/core/event.h"
#include "vantoli/core/task_group.h"

namespace vantoli {
namespace {

TEST(TaskGroup, TimeOutsTheDestructorAndExceptions) {
    struct Case {
        const char* what;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"a join that times out leaves the worker running and counted",
         [] {
             TaskGroup group;
             auto release = std::make_shared<Event>();
             // The worker does not look at its token: only the release ends it.
             ASSERT_TRUE(group.start("tg-timeout", [release](const CancelToken&) { release->wait(); }));
             EXPECT_FALSE(group.join_for(0.05));
             EXPECT_EQ(group.running(), 1);
             group.cancel_all();
             EXPECT_FALSE(group.join_for(0.05)) << "a cancel the worker ignores ends nothing";
             release->set();
             EXPECT_TRUE(group.join_for(HANG_GUARD_SEC));
             EXPECT_EQ(group.running(), 0);
         }},
        {"the destructor cancels and returns while a worker still runs; the worker keeps what it owns",
         [] {
             auto release = std::make_shared<Event>();
             auto cancelled = std::make_shared<Event>();
             auto finished = std::make_shared<Event>();
             auto owned = std::make_shared<int>(5);
             std::weak_ptr<int> watch = owned;
             {
                 TaskGroup group;
                 ASSERT_TRUE(group.start("tg-outlives", [release, cancelled, finished, owned = std::move(owned)](
                                                            const CancelToken& token) {
                     token.wait_for(600);  // far past the waits below: only the cancel ends it
                     if (token.cancelled()) cancelled->set();
                     release->wait();
                     *owned += 1;
                     finished->set();
                 }));
             }  // returns although the worker cannot end before the release below
             EXPECT_TRUE(cancelled->wait_for(HANG_GUARD_SEC)) << "the destructor cancels its workers";
             EXPECT_FALSE(finished->is_set());
             EXPECT_FALSE(watch.expired());
             release->set();
             EXPECT_TRUE(finished->wait_for(HANG_GUARD_SEC));
             EXPECT_TRUE(wait_until([&] { return watch.expired(); })) << "its captures go with it";
         }},
        {"an exception ends that worker only, logged with its name",
         [] {
             auto logger = std::make_shared<test::RecordingLogger>();
             TaskGroup group(CancelToken(), logger);
             ASSERT_TRUE(group.start("tg-boom", [](const CancelToken&) { throw std::runtime_error("boom"); }));
             ASSERT_TRUE(group.start("tg-seven", [](const CancelToken&) { throw 7; }));
             EXPECT_TRUE(group.join_for(HANG_GUARD_SEC));
             std::atomic<bool> ran{false};
             ASSERT_TRUE(group.start("tg-after", [&ran](const CancelToken&) { ran = true; }));
             EXPECT_TRUE(group.join_for(HANG_GUARD_SEC));
             EXPECT_TRUE(ran.load());
             EXPECT_EQ(logger->matching(LogLevel::Error, "[tg-boom] worker failed: boom").size(), 1u);
             EXPECT_EQ(logger->matching(LogLevel::Error, "[tg-seven] worker failed").size(), 1u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.run();
    }
}

}  // namespace
}  // namespace vantoli
