#pragma once

// The transport's operation lock, for the tests that must hold a worker back at the one point
// where it waits for that lock: nothing outside the service can make it wait there. And its
// progress loop, for the tests that wait until it sleeps.

#include <mutex>

#include "vantoli/services/transport/transport_progress.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {

struct TransportServiceProbe {
    // While a test holds it, no command of another thread, no worker's start and no progress
    // tick runs.
    static std::recursive_timed_mutex& lock(TransportService& s) { return s._op_lock; }
    static TransportProgressLoop& progress(TransportService& s) { return *s._progress; }
};

}  // namespace vantoli
