// The engine's PortAudio control thread: every operation in queue order on one thread, errors
// raised again in the caller, every wait bounded, and nothing waits for ever once the thread has
// ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/wait.h"
#include "vantoli/backend/ffav/engine.h"
#include "vantoli/backend/ffav/pa_stream.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

TEST(PortAudioThreadTest, ResultsAndErrorsReachTheCallerAsTheyAre) {
    PortAudioThread t("");
    ASSERT_TRUE(t.wait_ready(HANG_GUARD_SEC));
    EXPECT_FALSE(t.call("is_open", [](PaStreamOut& pa) { return pa.is_open(); }, HANG_GUARD_SEC));
    EXPECT_EQ(t.call("answer", [](PaStreamOut&) { return std::string("forty-two"); }, HANG_GUARD_SEC), "forty-two");
    EXPECT_THROW(t.call("bad", [](PaStreamOut&) -> int { throw ValueError("bad value"); }, HANG_GUARD_SEC), ValueError);
    // The stream's own failure, raised on the thread, reaches the caller; the thread goes on.
    EXPECT_THROW(t.call("start", [](PaStreamOut& pa) { pa.start(); }, HANG_GUARD_SEC), ClosedError);
    EXPECT_TRUE(t.call("after", [](PaStreamOut&) { return true; }, HANG_GUARD_SEC));
}

TEST(PortAudioThreadTest, AWaitThatTimesOutFailsClearlyAndTheCallStillRunsInItsTurn) {
    PortAudioThread t("");
    std::atomic<int> done{0};
    Event release;
    try {
        t.call("hang", [&](PaStreamOut&) {
            release.wait();
            ++done;
        }, 0.05);
        FAIL() << "no time-out";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "the audio output did not answer in time: hang");
    }
    // A call queued behind the hung one times out on its own clock as well.
    EXPECT_THROW(t.call("behind", [](PaStreamOut&) { return 0; }, 0.05), TimeoutError);
    release.set();
    // The next call is served after the one that timed out.
    EXPECT_EQ(t.call("after", [&](PaStreamOut&) { return done.load(); }, HANG_GUARD_SEC), 1);
}

TEST(PortAudioThreadTest, ACallMadeOnTheThreadItselfRunsAtOnce) {
    PortAudioThread t("");
    const int r = t.call("outer", [&](PaStreamOut&) {
        return t.call("inner", [](PaStreamOut&) { return 42; }, HANG_GUARD_SEC);
    }, HANG_GUARD_SEC);
    EXPECT_EQ(r, 42);
}

TEST(PortAudioThreadTest, AfterShutdownCallsFailAtOnceAndQueuedOnesAreAnswered) {
    PortAudioThread t("");
    ASSERT_TRUE(t.wait_ready(HANG_GUARD_SEC));
    Event entered, release;
    // One hung call keeps the thread busy; a second waits behind it.
    auto busy = std::async(std::launch::async, [&] {
        t.call("busy", [&](PaStreamOut&) {
            entered.set();
            release.wait();
        }, HANG_GUARD_SEC);
    });
    ASSERT_TRUE(entered.wait_for(HANG_GUARD_SEC));
    std::future<int> queued = t.submit([](PaStreamOut&) { return 1; });
    t.shutdown(0.05);  // returns after its time-out: the thread is still busy
    EXPECT_THROW(t.call("late", [](PaStreamOut&) { return 0; }, HANG_GUARD_SEC), ClosedError);
    t.shutdown(2.0);   // a second shutdown returns at once
    release.set();
    busy.get();
    // The call that was queued behind the busy one is dropped, and its caller hears so.
    EXPECT_THROW(queued.get(), std::future_error);
    EXPECT_TRUE(wait_until([&] { return t.ended(); }));
}

}  // namespace
}  // namespace vantoli
