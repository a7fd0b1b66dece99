// The progress loop and the events it posts: once audio flows it announces the playing state,
// then reports progress with the level frame every period, and it turns the back end's end of
// track and decoder errors into the stopped state.

#include "vantoli/services/transport/transport_progress.h"

#include <QCoreApplication>
#include <QString>
#include <algorithm>
#include <cmath>
#include <limits>

#include "vantoli/backend/playback_backend.h"
#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/transport/transport_cache_reports.h"
#include "vantoli/services/transport/transport_internal.h"
#include "vantoli/services/transport/transport_prefetch.h"
#include "vantoli/services/transport/transport_service.h"
#include "vantoli/services/vst/vst_service.h"

namespace vantoli {

namespace st = transport_cache_state;
using namespace transport_detail;

// ---------------------------------------------------------------- the loop

void TransportProgressLoop::start(Tick tick) {
    auto stop = _stop;
    auto wake = _wake;
    auto parked = _parked;
    const double period = _period_sec;
    _thread.start("TransportProgress", [stop, wake, parked, period, logger = _logger, tick = std::move(tick)] {
        // A tick that fails fails again at the next period, mostly: one line per run of them.
        bool failing = false;
        while (!stop.cancelled()) {
            // Cleared before the tick looks: a wake from here on finds the loop ticking again.
            wake->clear();
            bool again = true;
            try {
                again = tick(period);
                failing = false;
            } catch (...) {
                // One tick's failure is that tick's only; the next one starts afresh.
                if (!failing) log_current_error(logger, LogLevel::Warning, "[TRANSPORT] ", "a progress tick failed");
                failing = true;
            }
            if (again) {
                if (stop.wait_for(period)) break;
                continue;
            }
            parked->set();
            const bool woken = wake->wait(stop);
            parked->clear();
            if (!woken) break;
        }
    });
}

bool TransportProgressLoop::stop(double join_sec) {
    _stop.cancel();
    if (_thread.is_current()) return false;
    return _thread.join_for(join_sec);
}

// ---------------------------------------------------------------- the tick

std::optional<TransportLevelFrame> TransportService::_meter_frame(std::optional<double> tick_sec) {
    MeterFrame f;
    try {
        auto meter = _backend_manager->capability<MeterProvider>({.activate = false, .prepare = {}});
        if (!meter) return std::nullopt;
        if (tick_sec) meter->meter_tick(*tick_sec);
        f = meter->meter_get_frame();
    } catch (...) {
        log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "meter failed: " + current_error_text());
        return std::nullopt;
    }
    TransportLevelFrame frame;
    frame.ch = f.channels;
    frame.rms_dbfs = to_tuple(f.rms);
    frame.peak_dbfs = to_tuple(f.peak);
    frame.rms_hold_dbfs = to_tuple(f.rms_hold);
    frame.peak_hold_dbfs = to_tuple(f.peak_hold);
    frame.fi = f.frame_index;
    return frame;
}

bool TransportService::_progress_tick(double period) {
    _schedule_vst_cleanup();
    // Clean-ups queued for the effects control thread go over one batch per tick, so the ticks go
    // on while some are left (with no control thread bound they wait for the bind, which wakes
    // the loop).
    const bool cleanups_left = _vst_control->bound() && _vst->cleanup_queue_size() > 0;
    if (_backend_manager->switching()) return true;

    // What this tick does is decided from the state, then the back end is asked without any
    // lock held, and what it answered is acted on only if no command or worker changed the state
    // meanwhile (else the next tick looks again). So a back end that hangs holds up this thread
    // alone: commands, readers and close go on.
    enum class Step { NOTHING, PAUSED_REST, WAIT_METER, SNAPSHOT };
    Step step = Step::NOTHING;
    std::uint64_t epoch = 0;
    // Whether a paused track's cache still fills, so its reports go on.
    bool cache_filling = false;
    {
        // Only a state that no command or worker is in the middle of changing is looked at.
        OpLock op(_op_lock, std::try_to_lock);
        if (!op.owns_lock()) return true;
        Lock lock(_lock);
        if (_closed) return false;
        try {
            _emit_media_cache_progress_locked();
        } catch (...) {
            log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "media cache report failed: " + current_error_text());
        }
        if (_pb.state == TR_STATE_STOPPED) _cancel_media_cache_background_fill_locked();
        const bool has_track = !_pb.path.isEmpty() || !_pb.display_path.isEmpty();
        if (_pb.state == TR_STATE_PAUSED && has_track)
            step = Step::PAUSED_REST;
        else if (_pb.state != TR_STATE_PLAYING || !has_track)
            step = Step::NOTHING;
        else if (_phase == TransportPhase::BUFFERING)
            // The back end is not started for this target yet: what a snapshot says belongs to
            // the previous start (its error text stays until the next start).
            step = Step::WAIT_METER;
        else
            step = Step::SNAPSHOT;
        cache_filling = _pb.state == TR_STATE_PAUSED && _pb.media_cache_enabled &&
                        !_cache_reports->complete(_pb.path);
        epoch = _op_epoch;
    }

    // Stopped, or paused with the meter at rest: nothing changes until a command or a worker
    // does (which wakes the loop), unless a clean-up or a cache report is still due.
    const bool more = cleanups_left || cache_filling;
    switch (step) {
        case Step::NOTHING:
            return more;
        case Step::WAIT_METER:
            _meter_frame(period);
            return true;
        case Step::PAUSED_REST: {
            Lock lock(_lock);
            if (_closed || _op_epoch != epoch) return true;
            // A paused meter rests at once: nothing plays, and a fall through its release times
            // to silence took a dozen seconds of ticks, each waking the views, in which the
            // program could sleep. The views get the meter at rest once.
            if (!_paused_meter_at_rest) {
                _paused_meter_at_rest = true;
                _emit_silent_meter_locked();
            }
            return more;
        }
        case Step::SNAPSHOT:
            break;
    }

    // From here on the track plays: every tick is followed by the next (a finish or failure
    // stops it, and the tick after that finds it stopped).
    const PlaybackSnapshot snap = _backend_manager->snapshot();
    OpLock op(_op_lock, std::try_to_lock);
    if (!op.owns_lock()) return true;
    Lock lock(_lock);
    if (_closed) return false;
    if (_op_epoch != epoch) return true;
    if (_phase == TransportPhase::STARTING) {
        if (!snap.error.empty()) {
            const std::runtime_error err(snap.error);
            _fail_locked(lock, _playback_start_error_message_locked(&err));
            return true;
        }
        if (!_announce_playback_started_if_ready_locked(snap)) {
            // A back end done before any audio came out had nothing to play: not from the start,
            // nor from the place a seek asked for (the audio ends before it). A back end that
            // reads through the media cache waits in its reads for what is not cached yet, so
            // its done is that answer too, whatever the cache is still fetching. Every seek has
            // moved or started the back end at its target before its command lets go of the
            // state, and a snapshot taken before that is dropped by the epoch.
            if (snap.running && snap.done) {
                _finish_locked(lock);
                return true;
            }
            lock.unlock();
            _meter_frame(period);
            return true;
        }
    }

    const double seg_to = _pb.seg_end_sec;
    const bool segment_ended = seg_to > 0.0 && snap.position_sec >= seg_to - 0.01;
    // A back end that failed after it played out what it had decoded fails there; an error of
    // what lies past the end of the segment is none of the segment's.
    if (!snap.error.empty() && !segment_ended) {
        _fail_locked(lock, to_q(snap.error));
        return true;
    }
    if (snap.done || segment_ended) {
        _finish_locked(lock, segment_ended ? 0.0 : snap.undecodable_tail_sec);
        return true;
    }
    _pos_file = snap.position_sec;
    double pos_rel = std::max(0.0, _pos_file - _pb.seg_start_sec);
    if (_pb.duration_sec > 0.0) pos_rel = std::min(_pb.duration_sec, pos_rel);
    _pb.position_sec = pos_rel;
    _maybe_request_next_prefetch_locked(snap);
    lock.unlock();
    const auto frame = _meter_frame(std::nullopt);
    lock.lock();
    if (_closed || _op_epoch != epoch) return true;
    _emit_progress(pos_rel, frame.value_or(TransportLevelFrame()));
    return true;
}

namespace {

// Seconds as the listener reads a length: m:ss, or h:mm:ss; whole seconds, at least one.
QString length_text(double sec) {
    const auto s = std::max<std::int64_t>(1, std::llround(sec));
    const std::int64_t h = s / 3600, m = (s % 3600) / 60, rest = s % 60;
    if (h > 0) return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(rest, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(rest, 2, 10, QLatin1Char('0'));
}

}  // namespace

void TransportService::_finish_locked(Lock& lock, double undecodable_tail_sec) {
    const std::int64_t pid = _pb.playlist_id;
    const std::int64_t tid = _pb.track_id;
    const QString path = _display_path_locked();
    _engine_stop_locked(lock);
    _set_phase_locked(TransportPhase::STOPPED);
    // Where it ended, as a stop reports it.
    _emit_silent_meter_locked();
    _pb.position_sec = 0.0;
    _publish(T_PLAYBACK, TRE_FINISHED,
             QVariantList{QVariant::fromValue<qlonglong>(pid), QVariant::fromValue<qlonglong>(tid),
                          path});
    _emit_playback_state();
    // A chapter whose end could not be decoded ends where its audio does, as any chapter ends,
    // and the book goes on; the listener is told, on its row, what they did not hear.
    if (undecodable_tail_sec > 0.0) {
        const QString why = QCoreApplication::translate("TransportService", "the last %1 could not be decoded")
                                .arg(length_text(undecodable_tail_sec));
        if (_logger)
            log_line(_logger, LogLevel::Warning, "[TRANSPORT] ",
                     QStringLiteral("chapter played in part: '%1': %2").arg(path, why).toStdString());
        _publish(T_UI, TRE_PLAYBACK_FAILED,
                 QVariantList{QVariant::fromValue<qlonglong>(pid), QVariant::fromValue<qlonglong>(tid), path, why});
    }
    _pb.path.clear();
    _pb.display_path.clear();
    _pb.seg_start_sec = 0.0;
    _pb.seg_end_sec = 0.0;
}

void TransportService::_fail_locked(Lock& lock, const QString& msg) {
    _pb.last_error = msg;
    _engine_stop_locked(lock);
    _set_phase_locked(TransportPhase::STOPPED);
    _emit_silent_meter_locked();
    _pb.position_sec = 0.0;
    _emit_playback_state();
    const QString text = msg.isEmpty() ? QString::fromUtf8(TRANSPORT_DECODER_ERROR_TEXT) : msg;
    _publish(T_PLAYBACK, TRE_ERROR, QVariantList{text});
    _publish(T_UI, TRE_ERROR, QVariantList{text});
    _report_track_failure_locked(text);
    _pb.path.clear();
    _pb.display_path.clear();
    _pb.seg_start_sec = 0.0;
    _pb.seg_end_sec = 0.0;
}

// ---------------------------------------------------------------- events

QString TransportService::_display_path_locked() const {
    if (!_pb.display_path.isEmpty()) return _pb.display_path;
    return _pb.path;
}

std::int64_t TransportService::_duration_ms_locked() const {
    if (_pb.duration_sec > 0.0)
        return clamp_to_int<std::int64_t>(std::nearbyint(_pb.duration_sec * 1000.0), 0,
                                          std::numeric_limits<std::int64_t>::max());
    return 0;
}

void TransportService::_emit_playback_state(bool to_ui, bool to_waveform) {
    if (_phase == TransportPhase::STARTING || _phase == TransportPhase::BUFFERING) return;
    const QVariantList payload{QVariant::fromValue<qlonglong>(_pb.playlist_id),
                               QVariant::fromValue<qlonglong>(_pb.track_id),
                               _display_path_locked(),
                               _pb.state,
                               _sec_to_norm(_pb.position_sec),
                               QVariant::fromValue<qlonglong>(_duration_ms_locked())};
    if (to_ui) _publish(T_UI, TRE_PLAYBACK_STATE_CHANGED, payload);
    if (to_waveform) _publish(T_WAVEFORM_SERVICE, TRE_PLAYBACK_STATE_CHANGED, payload);
}

bool TransportService::_announce_playback_started_if_ready_locked(Lock& lock) {
    if (_phase == TransportPhase::PLAYING) return true;
    if (_phase != TransportPhase::STARTING) return false;
    const PlaybackSnapshot snap = _snapshot_locked(lock);
    if (_closed) return false;
    return _announce_playback_started_if_ready_locked(snap);
}

bool TransportService::_announce_playback_started_if_ready_locked(const PlaybackSnapshot& snap) {
    if (_phase == TransportPhase::PLAYING) return true;
    if (_phase != TransportPhase::STARTING) return false;
    if (!snap.running || !snap.output_started) return false;
    _refresh_duration_from_engine_locked(snap);
    if (snap.live_stream) {
        _pb.is_live = true;
        _pb.duration_sec = 0.0;
        _pb.seekable = false;
    }
    if (snap.media_cache_active.has_value() && !*snap.media_cache_active &&
        _pb.media_cache_enabled) {
        _pb.media_cache_enabled = false;
        _cache_reports->clear_status();
        _cache_reports->set_sparse(false);
        _emit_media_cache_progress_locked(true, st::DISABLED, QString());
    }
    _set_phase_locked(TransportPhase::PLAYING);
    if (_logger && _playback_trace_started_at > 0.0) {
        log_line(_logger, LogLevel::Info, "[PLAYBACK-START][Transport] ",
                 QString::asprintf("first PCM announced after %.1f ms backend=%s source='%s'",
                                   (perf_counter() - _playback_trace_started_at) * 1000.0,
                                   _backend_manager->selected_backend_id().c_str(),
                                   _playback_trace_source.toUtf8().constData())
                     .toStdString());
    }
    _emit_playback_state(false, true);
    if (_pb.media_cache_enabled) {
        _cache_reports->set_status(st::CACHING);
        _emit_media_cache_progress_locked(true);
    }
    _emit_playback_state(true, false);
    return true;
}

void TransportService::_emit_progress(double position_sec, const TransportLevelFrame& frame) {
    const QVariantList payload{_sec_to_norm(position_sec),
                               QVariant::fromValue<qlonglong>(_duration_ms_locked()),
                               frame.ch,
                               frame.rms_dbfs,
                               frame.peak_dbfs,
                               frame.rms_hold_dbfs,
                               frame.peak_hold_dbfs,
                               QVariant::fromValue<qlonglong>(frame.fi)};
    _publish(T_UI, TRE_PROGRESS, payload);
}

TransportCacheSubject TransportService::_cache_subject_locked() const {
    return TransportCacheSubject{_pb.path, _pb.display_path, _pb.state == TR_STATE_STOPPED,
                                 _pb.media_cache_enabled};
}

void TransportService::_emit_media_cache_progress_locked(bool force, const QString& state,
                                                         const QString& message) {
    _cache_reports->publish(_cache_subject_locked(), force, state, message);
}

void TransportService::_report_cache_status_locked(const QString& state, const QString& message) {
    _cache_reports->report(_cache_subject_locked(), state, message);
}

void TransportService::_emit_state_snapshot() {
    const auto s = _backend_settings_locked();
    const QVariantList payload{s->device_index,
                               to_q(s->device_name),
                               to_q(s->device_api_name),
                               s->output_sample_rate,
                               s->resample_enabled ? 1 : 0,
                               s->frames_per_buffer,
                               s->buffer_capacity_seconds,
                               _settings.gain_a,
                               _settings.gain_b,
                               _settings.mute_a ? 1 : 0,
                               _settings.mute_b ? 1 : 0,
                               _settings.decode_channels,
                               _settings.out_channels};
    _publish(T_UI, TRE_STATE, payload);
}

}  // namespace vantoli
