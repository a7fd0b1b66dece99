// The engine's PortAudio control thread: every operation in queue order on one thread, errors
// raised again in the caller, and nothing waits for ever once the thread has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "vantoli/backend/ffav/engine.h"
#include "vantoli/backend/ffav/pa_stream.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

using namespace std::chrono_literals;

std::any sleep_then(std::chrono::milliseconds d, std::atomic<int>* counter) {
    std::this_thread::sleep_for(d);
    if (counter) ++*counter;
    return std::any(7);
}

TEST(PortAudioThreadTest, UnknownFunctionsAndKindsFailAndTheThreadGoesOn) {
    PortAudioThread t("");
    ASSERT_TRUE(t.wait_ready(2.0));
    try {
        t.call_func("format_disk", {});
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Unknown PortAudio function: format_disk");
    }
    try {
        t._submit("weird", "x", nullptr, {}, {}, 2.0);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Unknown command kind: weird");
    }
    const auto open = t.call_pa("is_open", [](PaStreamOut& pa) { return std::any(pa.is_open()); });
    EXPECT_FALSE(std::any_cast<bool>(open));
}

TEST(PortAudioThreadTest, ErrorsAreRaisedAgainAsTheSameError) {
    PortAudioThread t("");
    EXPECT_THROW(t.call_pa("x", [](PaStreamOut&) -> std::any { throw ValueError("bad value"); }), ValueError);
    try {
        t.call_pa("start", [](PaStreamOut& pa) {
            pa.start();
            return std::any();
        });
        FAIL() << "a stream that is not open started";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()), "");
    }
}

TEST(PortAudioThreadTest, CommandsRunInOrderAndAWaitThatTimesOutStillRuns) {
    PortAudioThread t("");
    std::atomic<int> done{0};
    try {
        t.call_pa("slow", [&](PaStreamOut&) { return sleep_then(300ms, &done); }, 0.05);
        FAIL() << "no time-out";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "");
    }
    // The next command is served after the one that timed out.
    const auto seen = t.call_pa("after", [&](PaStreamOut&) { return std::any(done.load()); });
    EXPECT_EQ(std::any_cast<int>(seen), 1);
}

TEST(PortAudioThreadTest, ACommandMadeOnTheThreadItselfRunsAtOnce) {
    PortAudioThread t("");
    const auto r = t.call_pa("outer", [&](PaStreamOut&) {
        return t.call_pa("inner", [](PaStreamOut&) { return std::any(42); });
    }, 2.0);
    EXPECT_EQ(std::any_cast<int>(r), 42);
}

TEST(PortAudioThreadTest, AfterShutdownCommandsFailAtOnceAndQueuedOnesAreAnswered) {
    PortAudioThread t("");
    ASSERT_TRUE(t.wait_ready(2.0));
    // One long command keeps the thread busy; a second waits behind it without a time-out.
    auto busy = std::async(std::launch::async, [&] {
        return t.call_pa("busy", [](PaStreamOut&) { return sleep_then(300ms, nullptr); });
    });
    std::this_thread::sleep_for(50ms);
    auto queued = std::async(std::launch::async, [&]() -> std::string {
        try {
            t.call_pa("queued", [](PaStreamOut&) { return std::any(1); });
            return "served";
        } catch (const ClosedError& e) {
            return e.what();
        }
    });
    std::this_thread::sleep_for(50ms);
    const auto t0 = std::chrono::steady_clock::now();
    t.shutdown(0.05);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "shutdown waits only its time-out";
    ASSERT_EQ(queued.wait_for(3s), std::future_status::ready) << "a queued command waited for ever";
    const std::string answer = queued.get();
    EXPECT_TRUE(answer == "served" || answer == PortAudioThread::kEndedText) << answer;
    EXPECT_EQ(busy.wait_for(3s), std::future_status::ready);

    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_THROW(t.call_pa("late", [](PaStreamOut&) { return std::any(); }), ClosedError);
    EXPECT_THROW(t.call_func("list_output_devices", {}), ClosedError);
    t.shutdown(2.0);  // a second shutdown returns at once
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 100ms);
    EXPECT_TRUE([&] {
        for (int i = 0; i < 200 && !t.ended(); ++i) std::this_thread::sleep_for(10ms);
        return t.ended();
    }());
}

}  // namespace
}  // namespace vantoli
