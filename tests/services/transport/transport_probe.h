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
    static bool start_after_seek(S& s) { return locked(s, [](S& x) { return x._start_after_seek; }); }
    static QString cache_state(S& s) { return locked(s, [](S& x) { return x._cache_reports->state(); }); }
    static bool has_fill(S& s) { return locked(s, [](S& x) { return x._prefetch->has_fill(); }); }
    static bool prefetch_key_set(S& s) {
        return locked(s, [](S& x) { return x._prefetch->next_requested(); });
    }
    static void set_phase(S& s, TransportPhase phase) {
        locked(s, [&](S& x) { x._set_phase_locked(phase); return 0; });
    }
    static void set_playback(S& s, const std::function<void(S::Playback&)>& f) {
        locked(s, [&](S& x) { f(x._pb); return 0; });
    }
    static void set_settings(S& s, const std::function<void(S::Settings&)>& f) {
        locked(s, [&](S& x) { f(x._settings); return 0; });
    }
    static PlaybackRequest request(S& s, double start, const std::optional<QString>& id = {}) {
        return locked(s, [&](S& x) { return x._playback_request_locked(start, id); });
    }
    static int effective_rate(S& s) {
        return with_lock(s, [](S& x, S::Lock& l) { return x._effective_sample_rate_locked(l); });
    }
    static bool resample(S& s) { return locked(s, [](S& x) { return x._engine_resample_enabled_locked(); }); }
    static QString start_error_text(S& s, const std::exception* e) {
        return locked(s, [&](S& x) { return x._playback_start_error_message_locked(e); });
    }
    static void restart(S& s) {
        with_lock(s, [](S& x, S::Lock& l) { x._restart_if_playing_locked(l); return 0; });
    }
    static void apply_controls(S& s) {
        with_lock(s, [](S& x, S::Lock& l) { x._apply_engine_controls_locked(l); return 0; });
    }
    static std::tuple<double, double, bool, bool> pair_controls(S& s) {
        return locked(s, [](S& x) { return x._effective_pair_controls_locked(); });
    }
    static double refresh_duration(S& s) {
        return with_lock(s, [](S& x, S::Lock& l) { return x._refresh_duration_from_engine_locked(x._snapshot_locked(l)); });
    }
    static std::tuple<int, int, int> vst_format(S& s) {
        return locked(s, [](S& x) { return std::tuple<int, int, int>{x._vst_format.sample_rate, x._vst_format.block_size, x._vst_format.channels}; });
    }
    static void set_pos_file(S& s, double v) { locked(s, [&](S& x) { x._pos_file = v; return 0; }); }
};

}  // namespace vantoli
