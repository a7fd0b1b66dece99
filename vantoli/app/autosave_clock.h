#pragma once

// When the periodic save runs its next round. Besides the period, a move of the listening place
// (a start, another track, a pause or a resume, a seek, a Stop) asks for a round once the place is
// known and the moves have stopped for a moment (`quiet`), so a burst of seeks or skips costs one
// round once it settles; a burst that goes on is saved `burst_limit` after its first move all the
// same. After a move to a place that goes on moving (a track plays), rounds come every `pace`
// until a period has passed since it, so a kill soon after a move costs seconds of listening, not
// a period; after one to a place that stands (a pause, a Stop, a seek while paused) the move's own
// round keeps it, and the next comes at the period: a paused program sleeps. Rounds stay at least
// `gap` apart.
//
// Shared by the playback watch's callback on the bus thread, which only notes a move and wakes
// the saver, and the saver's thread, which waits on it; both under `m`.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace vantoli {

struct AutosaveClock {
    using Clock = std::chrono::steady_clock;

    struct Pacing {
        double quiet = 0.5;
        double burst_limit = 5.0;
    };

    explicit AutosaveClock(Pacing pacing) : pacing(pacing) {}

    const Pacing pacing;
    std::mutex m;
    std::condition_variable cv;

    // A move at `now` whose place is known `settle_sec` later (0: known now), and that goes on
    // moving by listening (`listening`) or stands. The latest move decides when the round comes
    // and whether rounds follow at the pace. Takes `m` and wakes the saver.
    void note_move(double settle_sec, bool listening, Clock::time_point now = Clock::now());
    // Under `m`: a round starts; it covers every move so far.
    void round_started();
    // Under `m`: the time of the round after one that started at `last`.
    Clock::time_point next_round(Clock::time_point last, double period, double pace, double gap) const;

private:
    std::optional<Clock::time_point> _moved_at;    // the last move
    bool _listening = false;                       // whether its place goes on moving
    std::optional<Clock::time_point> _burst_from;  // the first move no round has covered yet
    std::optional<Clock::time_point> _move_due;    // the round the moves since the last round ask for
};

}  // namespace vantoli
