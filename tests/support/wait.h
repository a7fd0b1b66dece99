#pragma once

#include <functional>

namespace vantoli {

// Polls `done` every millisecond until it holds or `timeout_sec` has passed; returns its
// last answer. For state that other threads (servers, players, caches) change a moment later.
bool wait_until(const std::function<bool()>& done, double timeout_sec = 10.0);

}  // namespace vantoli
