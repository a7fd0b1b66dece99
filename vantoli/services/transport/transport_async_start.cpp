// The transport's generations and the starts that do not run on the command thread: a network
// file that plays through the media cache starts on its own worker, and a seek into a part of it
// that is not cached yet waits for the cache on another before playback resumes there.

#include <algorithm>
#include <chrono>

#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/transport/transport_cache_reports.h"
#include "vantoli/services/transport/transport_generation.h"
#include "vantoli/services/transport/transport_internal.h"
#include "vantoli/services/transport/transport_media.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {

namespace st = transport_cache_state;
using namespace transport_detail;

// A new generation: every older network start and seek buffer gives up when it next looks. The
// work that will now never finish no longer holds the phase, so the playing state is still
// announced and the end of the track still reported.
void TransportService::_advance_seek_seq_locked() {
    _generation->advance();
    if (_phase == TransportPhase::BUFFERING) _phase = TransportPhase::STARTING;
}

void TransportService::_interrupt_backend_start() {
    {
        Lock lock(_lock);
        if (_closed) return;
        _advance_op_epoch_locked();
        _advance_seek_seq_locked();
    }
    // Never waits: the manager passes it on outside its switch lock.
    _backend_manager->interrupt_start();
}

void TransportService::_start_engine_for_play_async_locked(double start_pos_sec, std::int64_t seq) {
    const std::int64_t pid = _pb.playlist_id;
    const std::int64_t tid = _pb.track_id;
    const QString path = _pb.path;
    _start_worker("OnlineMediaStart-" + std::to_string(pid) + "-" + std::to_string(tid),
                  [start_pos_sec, seq, pid, tid, path](TransportService& self, const CancelToken&) {
                      self._online_start_worker(start_pos_sec, seq, pid, tid, path);
                  });
}

std::optional<std::unique_lock<std::recursive_timed_mutex>> TransportService::_op_lock_for(
    const CancelToken& cancel) {
    std::unique_lock<std::recursive_timed_mutex> op(_op_lock, std::defer_lock);
    while (!op.try_lock_for(std::chrono::milliseconds(50)))
        if (cancel.cancelled()) return std::nullopt;
    return op;
}

void TransportService::_online_start_worker(double start_pos_sec, std::int64_t seq,
                                            std::int64_t pid, std::int64_t tid,
                                            const QString& path) {
    CancelToken cancel;
    {
        Lock lock(_lock);
        if (!_generation->is_current(seq)) return;
        cancel = _generation->token();
    }
    // A command that arrives meanwhile waits for this start; a newer one that came first wins.
    auto op = _op_lock_for(cancel);
    if (!op) return;
    Lock lock(_lock);
    _advance_op_epoch_locked();
    if (!_generation->is_current(seq) || _pb.playlist_id != pid || _pb.track_id != tid ||
        _pb.path != path || _pb.state != TR_STATE_PLAYING)
        return;
    QString message;
    try {
        _engine_start_locked(lock, start_pos_sec);
        if (_phase == TransportPhase::BUFFERING && _generation->is_current(seq))
            _set_phase_locked(TransportPhase::STARTING);
        return;
    } catch (const std::exception& e) {
        message = _playback_start_error_message_locked(&e);
    } catch (...) {
        message = _playback_start_error_message_locked(nullptr);
    }
    _engine_stop_locked(lock);
    if (!_generation->is_current(seq) || _pb.path != path) return;
    _pb.last_error = message;
    _set_phase_locked(TransportPhase::STOPPED);
    _emit_silent_meter_locked();
    _emit_playback_state();
    if (_pb.media_cache_enabled) _report_cache_status_locked(st::BUFFERING_ERROR, _pb.last_error);
    const QString text = _pb.last_error.isEmpty()
                             ? QString::fromUtf8(TRANSPORT_FALLBACK_ERROR_TEXT)
                             : _pb.last_error;
    _publish(T_PLAYBACK, TRE_ERROR, QVariantList{text});
    _publish(T_UI, TRE_ERROR, QVariantList{text});
    _report_track_failure_locked(text);
}

// Every start of a network file that plays through the media cache runs on its own worker, so
// the command thread never waits for a server; other sources start at once.
void TransportService::_start_engine_for_current_locked(Lock& lock, double start_pos_sec, bool resume) {
    if (_pb.media_cache_enabled) {
        _advance_seek_seq_locked();
        _set_phase_locked(TransportPhase::BUFFERING);
        _start_engine_for_play_async_locked(start_pos_sec, _generation->seq());
        return;
    }
    _engine_start_locked(lock, start_pos_sec, resume);
}

void TransportService::_start_engine_or_report_locked(Lock& lock, double start_pos_file, bool resume) {
    try {
        _start_engine_for_current_locked(lock, start_pos_file, resume);
    } catch (const std::exception& e) {
        _report_start_failure_locked(QString::fromUtf8(e.what()));
        return;
    } catch (...) {
        _report_start_failure_locked(QString());
        return;
    }
    _announce_playback_started_if_ready_locked(lock);
}

void TransportService::_report_start_failure_locked(const QString& text) {
    _pb.last_error = text;
    _set_phase_locked(TransportPhase::STOPPED);
    const QString msg = text.isEmpty() ? QString::fromUtf8(TRANSPORT_FALLBACK_ERROR_TEXT) : text;
    _publish(T_PLAYBACK, TRE_ERROR, QVariantList{msg});
    _publish(T_UI, TRE_ERROR, QVariantList{msg});
    _emit_silent_meter_locked();
    _emit_playback_state();
    // After the stopped state, whose reset of the views would take it away again.
    _report_track_failure_locked(msg);
}

void TransportService::_report_track_failure_locked(const QString& text) {
    _publish(T_UI, TRE_PLAYBACK_FAILED,
             QVariantList{QVariant::fromValue<qlonglong>(_pb.playlist_id), QVariant::fromValue<qlonglong>(_pb.track_id),
                          _display_path_locked(), text});
}

void TransportService::_restart_if_playing_locked(Lock& lock) {
    if (_pb.state != TR_STATE_PLAYING) return;
    const PlaybackSnapshot snap = _snapshot_locked(lock);
    _pb.position_sec = std::max(0.0, snap.position_sec - _pb.seg_start_sec);
    _engine_stop_locked(lock);
    _await_first_audio_locked();
    if (_pb.media_cache_enabled)
        _report_cache_status_locked(st::BUFFERING_START, QString::fromUtf8(TRANSPORT_BUFFERING_TEXT));
    _start_engine_or_report_locked(lock, _pos_file);
}

// ---------------------------------------------------------------- seek buffering

void TransportService::_start_priority_seek_buffer_locked(Lock& lock, double start_pos_file, bool was_playing) {
    const QString path = _pb.path;
    if (path.isEmpty()) return;
    _advance_seek_seq_locked();
    const std::int64_t seq = _generation->seq();
    const CancelToken cancel = _generation->token();
    if (was_playing) _engine_stop_locked(lock);
    if (_is_playing_locked()) _set_phase_locked(TransportPhase::BUFFERING);
    _cache_reports->set_sparse(true);
    _report_cache_status_locked(st::BUFFERING_SEEK, QString::fromUtf8(TRANSPORT_BUFFERING_TEXT));
    const std::int64_t pid = _pb.playlist_id, tid = _pb.track_id;
    const double duration = _cache_duration_for_current_locked();
    _start_worker("MediaCacheSeekBuffer", [=](TransportService& self, const CancelToken&) {
        self._seek_buffer_worker(path, start_pos_file, duration, cancel, seq, pid, tid, was_playing);
    });
}

void TransportService::_seek_buffer_worker(const QString& path, double start_pos_file,
                                           double duration, const CancelToken& cancel,
                                           std::int64_t seq, std::int64_t pid, std::int64_t tid,
                                           bool was_playing) {
    bool failed = false;
    try {
        _media_cache->buffer_position_window(
            to_std(path), start_pos_file, duration,
            {.window_sec = MEDIA_CACHE_SEEK_WINDOW_SEC,
             .pre_window_sec = MEDIA_CACHE_SEEK_PRE_WINDOW_SEC,
             .minimum_bytes = MEDIA_CACHE_SEEK_READY_BYTES},
            cancel, TransportCachePriority::FOREGROUND);
    } catch (...) {
        failed = true;
    }
    auto op = _op_lock_for(cancel);
    if (!op) return;
    Lock lock(_lock);
    _advance_op_epoch_locked();
    if (cancel.cancelled() || !_generation->is_current(seq) || _pb.path != path ||
        _pb.playlist_id != pid || _pb.track_id != tid)
        return;
    const bool resume = was_playing && _is_playing_locked();
    // The back end starts at the target next, and its first audio is awaited there.
    if (_phase == TransportPhase::BUFFERING) _set_phase_locked(TransportPhase::STARTING);
    if (failed) {
        _report_cache_status_locked(st::BUFFERING_ERROR, QString::fromUtf8(TRANSPORT_SEEK_BUFFER_ERROR_TEXT));
        if (!resume) return;
        // The cache could not fetch the target, but the back end can still read the address
        // directly: start there rather than stay "playing" in silence.
    }
    if (resume) {
        try {
            _engine_start_locked(lock, start_pos_file);
            _await_first_audio_locked();
        } catch (const std::exception& e) {
            _engine_stop_locked(lock);
            _report_start_failure_locked(
                failed ? _playback_start_error_message_locked(&e) : QString::fromUtf8(e.what()));
            return;
        } catch (...) {
            _engine_stop_locked(lock);
            _report_start_failure_locked(_playback_start_error_message_locked(nullptr));
            return;
        }
    }
    if (was_playing) {
        if (_pb.state == TR_STATE_STOPPED)
            _emit_playback_state();
        else
            _announce_playback_started_if_ready_locked(lock);
        return;
    }
    _cache_reports->set_status(st::CACHING);
    _emit_media_cache_progress_locked(true);
}

}  // namespace vantoli
