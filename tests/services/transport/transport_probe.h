#pragma once

// The transport's tests look at internal state through this friend.

#include <functional>
#include <mutex>

#include "vantoli/services/transport/transport_cache_reports.h"
#include "vantoli/services/transport/transport_prefetch.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {

struct TransportServiceProbe {
    using S = TransportService;
    // The operation lock: while a test holds it, no command of another thread, no worker's
    // start and no progress tick runs.
    static std::recursive_timed_mutex& lock(S& s) { return s._op_lock; }
    template <class F>
    static auto locked(S& s, F f) {
        std::lock_guard op(s._op_lock);
        std::lock_guard g(s._lock);
        ++s._op_epoch;
        return f(s);
    }
    // For the methods that release the state lock around back-end calls.
    template <class F>
    static auto with_lock(S& s, F f) {
        std::lock_guard op(s._op_lock);
        S::Lock l(s._lock);
        ++s._op_epoch;
        return f(s, l);
    }
    static QString cache_state(S& s) { return locked(s, [](S& x) { return x._cache_reports->state(); }); }
    static bool prefetch_key_set(S& s) {
        return locked(s, [](S& x) { return x._prefetch->next_requested(); });
    }
    static void set_phase(S& s, TransportPhase phase) {
        locked(s, [&](S& x) { x._set_phase_locked(phase); return 0; });
    }
    static void set_playback(S& s, const std::function<void(S::Playback&)>& f) {
        locked(s, [&](S& x) { f(x._pb); return 0; });
    }
    static double refresh_duration(S& s) {
        return with_lock(s, [](S& x, S::Lock& l) { return x._refresh_duration_from_engine_locked(x._snapshot_locked(l)); });
    }
    static std::tuple<int, int, int> vst_format(S& s) {
        return locked(s, [](S& x) { return std::tuple<int, int, int>{x._vst_format.sample_rate, x._vst_format.block_size, x._vst_format.channels}; });
    }
};

}  // namespace vantoli
