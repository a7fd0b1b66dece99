// The transport's progress thread on its own: when its tick runs, what a failing tick ends, how
// it sleeps while its tick has nothing to follow and wakes again, and how it stops from another
// thread and from inside the tick.
//
// Every wait here ends on the event it waits for. Its bound only keeps a broken loop from hanging
// the suite; it is far beyond any scheduling delay.

#include "vantoli/services/transport/transport_progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/recording_logger.h"
#include "support/wait.h"
#include "vantoli/core/event.h"

namespace vantoli {
namespace {

// A period no test waits out: a second tick before the stop would be a fault.
constexpr double PROGRESS_NEVER_SEC = 3600.0;

// Counts ticks, and lets the test wait until a given number has run.
class TickCount {
public:
    void add() {
        std::lock_guard g(_m);
        ++_n;
        _cv.notify_all();
    }
    bool wait_for_at_least(int n) {
        std::unique_lock g(_m);
        return _cv.wait_for(g, std::chrono::duration<double>(HANG_GUARD_SEC), [&] { return _n >= n; });
    }
    int value() const {
        std::lock_guard g(_m);
        return _n;
    }

private:
    mutable std::mutex _m;
    std::condition_variable _cv;
    int _n = 0;
};

TEST(TransportProgressLoop, FirstTickRunsAtOnceWithThePeriod) {
    TransportProgressLoop loop(PROGRESS_NEVER_SEC);
    TickCount ticks;
    std::atomic<double> given{0.0};
    loop.start([&](double period) {
        given = period;
        ticks.add();
        return true;
    });
    ASSERT_TRUE(ticks.wait_for_at_least(1)) << "the first tick waited for a period";
    EXPECT_EQ(given.load(), PROGRESS_NEVER_SEC);
    EXPECT_TRUE(loop.stop(HANG_GUARD_SEC)) << "a stop wakes the loop from its wait";
    EXPECT_EQ(ticks.value(), 1) << "the loop waits a period between ticks";
}

TEST(TransportProgressLoop, TicksRepeatOncePerPeriod) {
    TransportProgressLoop loop(0.001);
    TickCount ticks;
    loop.start([&](double) {
        ticks.add();
        return true;
    });
    EXPECT_TRUE(ticks.wait_for_at_least(5));
    EXPECT_TRUE(loop.stop(HANG_GUARD_SEC));
}

TEST(TransportProgressLoop, AThrowingTickEndsOnlyThatTickAndEachRunOfFailuresIsLoggedOnce) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* logged;
    };
    const Case cases[] = {
        {"standard exception", [] { throw std::runtime_error("snapshot failed"); },
         "[TRANSPORT] a progress tick failed: snapshot failed"},
        {"anything else", [] { throw 42; }, "[TRANSPORT] a progress tick failed: unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<test::RecordingLogger>();
        TransportProgressLoop loop(0.001, CancelToken(), log);
        TickCount ticks;
        // Ticks 1-3 fail, 4 succeeds, 5 and on fail again: two runs of failures.
        loop.start([&](double) -> bool {
            ticks.add();
            if (ticks.value() != 4) c.fail();
            return true;
        });
        EXPECT_TRUE(ticks.wait_for_at_least(7)) << "the loop ended with the first failing tick";
        EXPECT_TRUE(loop.stop(HANG_GUARD_SEC));
        const auto lines = log->matching(LogLevel::Warning, "[TRANSPORT] ");
        ASSERT_EQ(lines.size(), 2u) << "one line per run of failing ticks";
        EXPECT_EQ(lines[0], c.logged);
        EXPECT_EQ(lines[1], c.logged);
    }
}

TEST(TransportProgressLoop, StopFromAnotherThreadWaitsForTheRunningTick) {
    TransportProgressLoop loop(0.001);
    Event entered, gate;
    std::atomic<bool> in_tick{false};
    std::atomic<int> ticks{0};
    loop.start([&](double) {
        in_tick = true;
        entered.set();
        gate.wait();
        ticks += 1;
        in_tick = false;
        return true;
    });
    ASSERT_TRUE(entered.wait_for(HANG_GUARD_SEC));
    bool stopped = false, tick_was_over = false;
    int ticks_at_stop = -1;
    std::thread stopper([&] {
        stopped = loop.stop(HANG_GUARD_SEC);
        tick_was_over = !in_tick;
        ticks_at_stop = ticks.load();
    });
    gate.set();
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(tick_was_over) << "stop returned while a tick still ran";
    EXPECT_GE(ticks_at_stop, 1);
    EXPECT_EQ(ticks.load(), ticks_at_stop) << "a tick ran after the loop was joined";
    EXPECT_TRUE(loop.stop(HANG_GUARD_SEC)) << "a second stop finds the loop ended";
}

TEST(TransportProgressLoop, StopFromInsideTheTickOnlyAsks) {
    TransportProgressLoop loop(0.001);
    TickCount ticks;
    std::atomic<bool> inside_current{false}, inside_stop{true};
    // The loop learns its thread's id as start() returns; the first tick may run before that.
    Event started;
    loop.start([&](double) {
        started.wait();
        inside_current = loop.is_current();
        // Joining its own thread would never return; the stop must only ask.
        inside_stop = loop.stop(HANG_GUARD_SEC);
        ticks.add();
        return true;
    });
    started.set();
    ASSERT_TRUE(ticks.wait_for_at_least(1));
    EXPECT_TRUE(loop.stop(HANG_GUARD_SEC));
    EXPECT_TRUE(inside_current);
    EXPECT_FALSE(inside_stop) << "the loop cannot have ended while its own tick runs";
    EXPECT_EQ(ticks.value(), 1) << "the request from inside ended the loop after that tick";
    EXPECT_FALSE(loop.is_current()) << "the test's thread is not the loop's";
}

// A tick with nothing to follow parks the loop: with a period far below any scheduling delay, a
// loop that went on ticking would run many ticks between two wakes, where a parked one runs
// exactly one per wake.
TEST(TransportProgressLoop, AParkedLoopTicksOncePerWakeAndNeverOnItsOwn) {
    TransportProgressLoop loop(1e-6);
    TickCount ticks;
    loop.start([&](double) {
        ticks.add();
        return false;
    });
    ASSERT_TRUE(ticks.wait_for_at_least(1));
    ASSERT_TRUE(loop.wait_parked(HANG_GUARD_SEC));
    for (int n = 2; n <= 4; ++n) {
        loop.wake();
        ASSERT_TRUE(ticks.wait_for_at_least(n)) << "a wake did not reach the parked loop";
        ASSERT_TRUE(loop.wait_parked(HANG_GUARD_SEC));
    }
    EXPECT_TRUE(loop.stop(HANG_GUARD_SEC)) << "a stop wakes the parked loop";
    EXPECT_EQ(ticks.value(), 4) << "the loop ticked without a wake";
}

// The tick decides from the state as it finds it; a change made while it runs wakes the loop
// again, so it is looked at by one more tick instead of being slept through.
TEST(TransportProgressLoop, AWakeDuringATickBringsOneMoreTick) {
    TransportProgressLoop loop(PROGRESS_NEVER_SEC);
    TickCount ticks;
    Event entered, gate;
    loop.start([&](double) {
        if (!entered.is_set()) {
            entered.set();
            gate.wait();
        }
        ticks.add();
        return false;
    });
    ASSERT_TRUE(entered.wait_for(HANG_GUARD_SEC));
    loop.wake();
    gate.set();
    EXPECT_TRUE(ticks.wait_for_at_least(2)) << "the wake during the tick was lost";
    ASSERT_TRUE(loop.wait_parked(HANG_GUARD_SEC));
    EXPECT_TRUE(loop.stop(HANG_GUARD_SEC));
    EXPECT_EQ(ticks.value(), 2);
}

// A busy tick is followed by the next after the period, a parked loop ticks again only when
// woken, and the stop ends the loop in either state. Which one comes next is the tick's answer.
TEST(TransportProgressLoop, TheTicksAnswerChoosesBetweenThePeriodAndTheWake) {
    TransportProgressLoop loop(0.001);
    TickCount ticks;
    std::atomic<bool> busy{true};
    loop.start([&](double) {
        ticks.add();
        return busy.load();
    });
    ASSERT_TRUE(ticks.wait_for_at_least(3)) << "busy ticks follow each other";
    busy = false;
    ASSERT_TRUE(loop.wait_parked(HANG_GUARD_SEC));
    const int parked_at = ticks.value();
    busy = true;
    loop.wake();
    EXPECT_TRUE(ticks.wait_for_at_least(parked_at + 3)) << "after the wake the period rules again";
    EXPECT_FALSE(loop.parked());
    EXPECT_TRUE(loop.stop(HANG_GUARD_SEC));
    EXPECT_FALSE(loop.running());
}

TEST(TransportProgressLoop, ALoopNeverStartedStopsAtOnce) {
    TransportProgressLoop loop(0.001);
    EXPECT_FALSE(loop.is_current());
    EXPECT_TRUE(loop.stop(0.0));
}

}  // namespace
}  // namespace vantoli
