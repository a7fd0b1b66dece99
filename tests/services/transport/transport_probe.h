#pragma once

// The transport's operation lock, for the tests that must hold a worker back at the one point
// where it waits for that lock: nothing outside the service can make it wait there. And its
// progress loop and the editor-size watcher, for the tests that wait until they sleep.

#include <mutex>

#include "vantoli/core/event.h"
#include "vantoli/services/transport/transport_progress.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {

struct TransportServiceProbe {
    // While a test holds it, no command of another thread, no worker's start and no progress
    // tick runs.
    static std::recursive_timed_mutex& lock(TransportService& s) { return s._op_lock; }
    static TransportProgressLoop& progress(TransportService& s) { return *s._progress; }
    // Set while the editor-size watcher sleeps with no editor open.
    static Event& editor_watcher_parked(TransportService& s) { return *s._vst_editor_rect_parked; }
};

}  // namespace vantoli
