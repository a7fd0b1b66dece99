/*
 * Turns the moves noted since the last round, together with the period, into the time of the next
 * save round.
 */
#include "vantoli/app/autosave_clock.h"

#include <algorithm>

namespace vantoli {

namespace {

AutosaveClock::Clock::duration span(double seconds) {
    return std::chrono::duration_cast<AutosaveClock::Clock::duration>(
        std::chrono::duration<double>(std::max(0.0, seconds)));
}

}  // namespace

void AutosaveClock::note_move(double settle_sec, bool listening, Clock::time_point now) {
    {
        std::lock_guard g(m);
        _moved_at = now;
        _listening = listening;
        if (!_burst_from) _burst_from = now;
        // A move that comes before the round replaces the round's time: the place it asked to
        // save has moved on.
        const Clock::time_point due = now + span(std::max(settle_sec, pacing.quiet));
        // With the default pacing, moves at 0 s and 4.8 s ask for 5.3 s, but the burst began at 0
        // s, so the round is due at 5.0 s.
        _move_due = std::min(due, *_burst_from + span(pacing.burst_limit));
    }
    cv.notify_all();
}

void AutosaveClock::round_started() {
    _move_due.reset();
    _burst_from.reset();
}

AutosaveClock::Clock::time_point AutosaveClock::next_round(Clock::time_point last, double period, double pace,
                                                           double gap) const {
    // With a period of 30 and a pace of 5, a playing move at 100 s gives paced rounds up to 130 s;
    // after that one, 135 lies past 130, so the next is at 160 s.
    Clock::time_point due = last + span(period);
    if (_move_due)
        due = std::min(due, std::max(*_move_due, last + span(gap)));
    else if (_listening && _moved_at && last + span(pace) <= *_moved_at + span(period))
        due = std::min(due, last + span(pace));
    return due;
}

}  // namespace vantoli
