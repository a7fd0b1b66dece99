#include "vantoli/core/stderr_logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/stderr_capture.h"
#include "support/wait.h"
#include "vantoli/core/worker_thread.h"

namespace vantoli {
namespace {

TEST(StderrLogger, LevelsFromTheEnvironment) {
    const struct {
        const char* value;  // nullptr: unset
        LogLevel least;
    } cases[] = {{nullptr, LogLevel::Warning}, {"debug", LogLevel::Debug}, {"info", LogLevel::Info},
                 {"warning", LogLevel::Warning}, {"error", LogLevel::Error}, {"loud", LogLevel::Warning}};
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("VANTOLI_LOG", c.value, 1);
        else
            ::unsetenv("VANTOLI_LOG");
        EXPECT_EQ(StderrLogger::level_from_environment(), c.least) << (c.value ? c.value : "unset");
    }
    ::unsetenv("VANTOLI_LOG");
}

// Lines from a named thread carry its name; levels below the least one are not written, and a
// worker that ends by an error says so through the logger it was given.
TEST(StderrLogger, WritesLevelThreadAndTextOfOfferedLevels) {
    auto logger = std::make_shared<StderrLogger>();
    EXPECT_FALSE(logger->offers(LogLevel::Info));
    test::StderrCapture err;
    WorkerThread w;
    w.start("LogTestWorker", [logger] {
        log_line(logger, LogLevel::Debug, "[T] ", "hidden");
        log_line(logger, LogLevel::Warning, "[T] ", "careful");
        log_line(logger, LogLevel::Error, "[T] ", "broken");
        throw std::runtime_error("escaped");
    }, logger);
    ASSERT_TRUE(w.join_for(HANG_GUARD_SEC));
    EXPECT_EQ(err.text(), "W [LogTestWorker] [T] careful\n"
                          "E [LogTestWorker] [T] broken\n"
                          "E [LogTestWorker] [LogTestWorker] thread ended by an error: escaped\n");
}

}  // namespace
}  // namespace vantoli
