#pragma once

// The transport's tests look at internal state through this friend.

#include <functional>
#include <mutex>

#include "vantoli/services/transport/transport_service.h"

namespace vantoli {

struct TransportServiceProbe {
    using S = TransportService;
    static std::recursive_mutex& lock(S& s) { return s._lock; }
    template <class F>
    static auto locked(S& s, F f) {
        std::lock_guard g(s._lock);
        return f(s);
    }
    static bool start_pending(S& s) { return locked(s, [](S& x) { return x._engine_start_pending; }); }
    static bool announced(S& s) { return locked(s, [](S& x) { return x._playback_started_announced; }); }
    static bool seek_output_pending(S& s) {
        return locked(s, [](S& x) { return x._seek_output_pending; });
    }
    static bool seek_buffer_active(S& s) { return locked(s, [](S& x) { return x._seek_buffer_active; }); }
    static std::int64_t seq(S& s) { return locked(s, [](S& x) { return x._cache_seek_seq; }); }
    static QString cache_state(S& s) { return locked(s, [](S& x) { return x._cache_status_state; }); }
    static bool sparse(S& s) { return locked(s, [](S& x) { return x._cache_show_sparse_ranges; }); }
    static bool has_fill(S& s) {
        return locked(s, [](S& x) { return static_cast<bool>(x._media_cache_background_fill); });
    }
    static std::shared_ptr<Event> prefetch_cancel(S& s) {
        return locked(s, [](S& x) { return x._next_prefetch_cancel; });
    }
    static bool prefetch_key_set(S& s) {
        return locked(s, [](S& x) { return x._next_prefetch_requested_key.has_value(); });
    }
    static void set_clock(S& s, std::function<std::int64_t()> clock) {
        locked(s, [&](S& x) { x._clock_ms = std::move(clock); return 0; });
    }
    static void emit_cache(S& s, bool force, const QString& state = QString(),
                           const QString& message = QString()) {
        locked(s, [&](S& x) { x._emit_media_cache_progress_locked(force, state, message); return 0; });
    }
    static void set_playback(S& s, const std::function<void(S::Playback&)>& f) {
        locked(s, [&](S& x) { f(x._pb); return 0; });
    }
    static void set_settings(S& s, const std::function<void(S::Settings&)>& f) {
        locked(s, [&](S& x) { f(x._settings); return 0; });
    }
    static void set_cache_state(S& s, const QString& st, const QString& msg = QString()) {
        locked(s, [&](S& x) { x._cache_status_state = st; x._cache_status_message = msg; return 0; });
    }
    static PlaybackRequest request(S& s, double start, const std::optional<QString>& id = {}) {
        return locked(s, [&](S& x) { return x._playback_request_locked(start, id); });
    }
    static int effective_rate(S& s) { return locked(s, [](S& x) { return x._effective_sample_rate_locked(); }); }
    static bool resample(S& s) { return locked(s, [](S& x) { return x._engine_resample_enabled_locked(); }); }
    static QString start_error_text(S& s, const std::exception* e) {
        return locked(s, [&](S& x) { return x._playback_start_error_message_locked(e); });
    }
    static void restart(S& s) { locked(s, [](S& x) { x._restart_if_playing_locked(); return 0; }); }
    static void apply_controls(S& s) { locked(s, [](S& x) { x._apply_engine_controls_locked(); return 0; }); }
    static std::tuple<double, double, bool, bool> pair_controls(S& s) {
        return locked(s, [](S& x) { return x._effective_pair_controls_locked(); });
    }
    static double refresh_duration(S& s) {
        return locked(s, [](S& x) { return x._refresh_duration_from_engine_locked(); });
    }
    static void set_pos_file(S& s, double v) { locked(s, [&](S& x) { x._pos_file = v; return 0; }); }
};

}  // namespace vantoli
