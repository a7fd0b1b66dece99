#pragma once

#include <functional>

namespace vantoli {

// The bound of a wait for an event a test checks: it only ends a broken test with a clear failure
// before the test's own limit (300 s) ends it without one. A passing test goes on as soon as its
// event comes, and a loaded two-core machine, or the sanitizers, may take many seconds for it.
inline constexpr double HANG_GUARD_SEC = 120.0;
inline constexpr int HANG_GUARD_MS = 120000;

// Polls `done` every millisecond until it holds or `timeout_sec` has passed; returns its
// last answer. For state that other threads (servers, players, caches) change a moment later.
bool wait_until(const std::function<bool()>& done, double timeout_sec = HANG_GUARD_SEC);

// One turn of a loop that runs the calling thread's events until a condition holds: handles the
// events that are pending or, when none is, sleeps until the next one comes, at most `tick_ms`
// (for a condition that no event of this thread announces, such as another thread's state).
// processEvents alone returns at once when nothing is pending, and a loop of it keeps a core busy
// for the whole wait, a core the program, the X server and the other tests beside it then lack.
void handle_events_or_sleep(int tick_ms = 5);

}  // namespace vantoli
