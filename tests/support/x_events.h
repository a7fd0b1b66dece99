#pragma once

// Real input from another program (xdotool) on the private X server, and waiting for the events
// it made to reach this process's widgets: a marker sent through the X server after the input
// comes back behind that input's events.

#include <QStringList>

#include <functional>
#include <vector>

#include "support/wait.h"

namespace vantoli::test {

// Sends this process a marker through the X server and handles events until it has arrived; by
// then every event the server made for this process before the call has reached its widgets, and
// what they posted in turn has been delivered. False when no marker could be sent, or it did not
// arrive within `bound_ms` (which only limits a failing test).
bool x_events_handled(int bound_ms = HANG_GUARD_MS);

// The screen shows what this process's windows have drawn so far, for a picture of the screen:
// the X server has carried out every request Qt sent it (moves, raises, pictures), the exposures
// those made have been handled here, and the pictures drawn for them have reached the server.
bool x_screen_settled(int bound_ms = HANG_GUARD_MS);

// One run of xdotool with `args`; when `ready` is given, the run waits until it holds.
struct XInputStep {
    QStringList args;
    std::function<bool()> ready;
};

// Runs the steps one after another, each once the input of the one before has reached this
// process (its marker has come back; xdotool ends only once the X server has taken all its
// input), and returns once the last one's has: false when a step could not run or failed, or the
// steps did not end within `bound_ms`. The steps are driven by the event loop, so they go on
// inside whatever loop runs meanwhile: a drag that a press starts in this process runs a loop of
// its own, and the next steps carry it.
bool xdotool_steps(const std::vector<XInputStep>& steps, int bound_ms = HANG_GUARD_MS);

}  // namespace vantoli::test
