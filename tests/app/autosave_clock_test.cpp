// When the periodic save's next round comes after the listening place moved: once the moves have
// settled, one round for a whole burst, never later than the burst limit after its first move,
// never closer than the gap to the round before, and at the pace until a period has passed.

#include <gtest/gtest.h>

#include <vector>

#include "vantoli/app/autosave_clock.h"

namespace vantoli {
namespace {

using Clock = AutosaveClock::Clock;

constexpr double PERIOD = 30.0, PACE = 5.0, GAP = 1.0;

Clock::time_point at(Clock::time_point t0, double seconds) {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double seconds_from(Clock::time_point t0, Clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); }

TEST(AutosaveClock, ABurstOfMovesCostsOneRoundOnceItSettles) {
    struct Move {
        double when;
        double settle;
    };
    const struct {
        const char* what;
        double last_round;  // when the round before started
        std::vector<Move> moves;
        double due;  // when the next round comes
    } cases[] = {
        {"one seek", 0.0, {{10.0, 0.0}}, 10.5},
        {"a start whose progress comes at once", 0.0, {{10.0, 1.0}, {10.05, 0.0}}, 10.55},
        {"a start whose progress never comes", 0.0, {{10.0, 1.0}}, 11.0},
        {"seeks a third of a second apart", 0.0, {{10.0, 0.0}, {10.3, 0.0}, {10.6, 0.0}, {10.9, 0.0}}, 11.4},
        {"skips that go on past the limit", 0.0,
         {{10.0, 0.0}, {10.4, 0.0}, {10.8, 0.0}, {11.2, 0.0}, {11.6, 0.0}, {12.0, 0.0}, {12.4, 0.0}, {12.8, 0.0},
          {13.2, 0.0}, {13.6, 0.0}, {14.0, 0.0}, {14.4, 0.0}, {14.8, 0.0}},
         15.0},
        {"a seek just after a round", 10.0, {{10.1, 0.0}}, 11.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AutosaveClock clock({0.5, PACE});
        const Clock::time_point t0 = Clock::now();
        for (const Move& m : c.moves) clock.note_move(m.settle, true, at(t0, m.when));
        std::lock_guard g(clock.m);
        EXPECT_NEAR(seconds_from(t0, clock.next_round(at(t0, c.last_round), PERIOD, PACE, GAP)), c.due, 1e-6);
    }
}

TEST(AutosaveClock, AfterTheRoundOfAMoveRoundsComeAtThePaceUntilAPeriodHasPassed) {
    AutosaveClock clock({0.5, PACE});
    const Clock::time_point t0 = Clock::now();
    clock.note_move(0.0, true, at(t0, 2.0));
    std::lock_guard g(clock.m);
    EXPECT_NEAR(seconds_from(t0, clock.next_round(t0, PERIOD, PACE, GAP)), 2.5, 1e-6);
    clock.round_started();
    EXPECT_NEAR(seconds_from(t0, clock.next_round(at(t0, 2.5), PERIOD, PACE, GAP)), 7.5, 1e-6);
    EXPECT_NEAR(seconds_from(t0, clock.next_round(at(t0, 22.5), PERIOD, PACE, GAP)), 27.5, 1e-6);
    // A round at the pace would come a period after the move: the period's pace again.
    EXPECT_NEAR(seconds_from(t0, clock.next_round(at(t0, 27.5), PERIOD, PACE, GAP)), 57.5, 1e-6);
}

// A place that stands (a pause, a Stop, a seek while paused) is kept by its move's round; rounds
// at the pace would write it again and again, and wake a paused program for nothing.
TEST(AutosaveClock, AfterTheRoundOfAMoveToAPlaceThatStandsTheNextRoundComesAtThePeriod) {
    const struct {
        const char* what;
        std::vector<bool> listening;  // the moves, 2 s apart from 2 s on
        double round;                 // when the round that covers them starts
        double next;                  // when the round after it comes
    } cases[] = {
        {"a pause", {false}, 2.5, 32.5},
        {"a pause, then a seek while paused", {false, false}, 4.5, 34.5},
        {"playing, then a pause", {true, false}, 4.5, 34.5},
        {"paused, then a resume", {false, true}, 4.5, 9.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AutosaveClock clock({0.5, PACE});
        const Clock::time_point t0 = Clock::now();
        for (std::size_t i = 0; i < c.listening.size(); ++i)
            clock.note_move(0.0, c.listening[i], at(t0, 2.0 + 2.0 * static_cast<double>(i)));
        std::lock_guard g(clock.m);
        EXPECT_NEAR(seconds_from(t0, clock.next_round(t0, PERIOD, PACE, GAP)), c.round, 1e-6);
        clock.round_started();
        EXPECT_NEAR(seconds_from(t0, clock.next_round(at(t0, c.round), PERIOD, PACE, GAP)), c.next, 1e-6);
    }
}

}  // namespace
}  // namespace vantoli
