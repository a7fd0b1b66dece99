// The transport service: construction, the commands, back-end preparation and the engine's start
// and stop. The generation and asynchronous starts, the progress loop and events, the media-cache
// reports and the background fill and prefetch live in the files named after them.

#include "vantoli/services/transport/transport_service.h"

#include <QtMath>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>

#include "vantoli/backend/cache/media_source.h"
#include "vantoli/backend/playback_backend.h"
#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/event.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/media_ref.h"
#include "vantoli/services/transport/transport_bus_handler.h"
#include "vantoli/services/transport/transport_cache_reports.h"
#include "vantoli/services/transport/transport_generation.h"
#include "vantoli/services/transport/transport_internal.h"
#include "vantoli/services/transport/transport_media_cache.h"
#include "vantoli/services/transport/transport_prefetch.h"
#include "vantoli/services/transport/transport_progress.h"
#include "vantoli/services/vst/vst_service.h"

namespace vantoli {

namespace st = transport_cache_state;
using namespace transport_detail;

namespace {

// Looks up a value in a metadata map; anything that is not a map has no values.
QVariant meta_value(const QVariant& meta, const char* key) {
    if (meta.typeId() == QMetaType::QVariantMap) return meta.toMap().value(QString::fromUtf8(key));
    if (meta.typeId() == QMetaType::QVariantHash)
        return meta.toHash().value(QString::fromUtf8(key));
    return QVariant();
}

// FFmpeg's reasons for bytes that came but are no audio it can read (its own texts for these
// codes). An open that fails for one of them failed on what the server sent, not on reaching it.
bool names_undecodable_bytes(const QString& text) {
    static const char* const reasons[] = {
        "Invalid data found when processing input",        // AVERROR_INVALIDDATA
        "Demuxer not found",                               // AVERROR_DEMUXER_NOT_FOUND
        "Decoder not found",                               // AVERROR_DECODER_NOT_FOUND
        "Stream not found",                                // AVERROR_STREAM_NOT_FOUND
        "Not yet implemented in FFmpeg, patches welcome",  // AVERROR_PATCHWELCOME
        // The bytes ended before the headers did: what came is all the server had (a
        // download cut off there), and a file on the disk cut off there says the same.
        "End of file",  // AVERROR_EOF
    };
    return std::any_of(std::begin(reasons), std::end(reasons),
                       [&](const char* reason) { return text.endsWith(QLatin1String(reason)); });
}

// True for a start failure that means the network source could not be reached: the source
// did not open for want of its bytes, a transfer of them failed before any audio played (the
// media cache's texts for its HTTP failures name HTTP; a decoder's never do), or a wait for the
// server ran out.
bool is_open_or_timeout_failure(const std::exception* error) {
    if (!error) return true;
    if (dynamic_cast<const TimeoutError*>(error) || dynamic_cast<const IoError*>(error))
        return true;
    const QString text = QString::fromUtf8(error->what());
    const QString lower = text.toLower();
    return (text.startsWith(QStringLiteral("fflib.open failed")) && !names_undecodable_bytes(text)) ||
           text.contains(QStringLiteral("HTTP ")) ||
           lower.contains(QStringLiteral("timed out")) ||
           lower.contains(QStringLiteral("timeout")) ||
           lower.contains(QStringLiteral("could not connect")) ||
           lower.contains(QStringLiteral("couldn't connect")) ||
           lower.contains(QStringLiteral("connection refused"));
}

}  // namespace

// ---------------------------------------------------------------- construction

std::shared_ptr<TransportService> TransportService::create(EventBus& bus, Options options) {
    auto svc = std::make_shared<TransportService>(PrivateTag{}, std::move(options));
    svc->_start_threads(bus);
    return svc;
}

TransportService::TransportService(PrivateTag, Options options) : _logger(options.logger) {
    if (!options.media_cache || !options.backend_manager || !options.media_source_tools)
        throw ValueError("transport service needs a media cache, a back-end manager and media source tools");
    _media_cache_service = std::move(options.media_cache);
    _media_cache = options.media_cache_view ? std::move(options.media_cache_view)
                                            : make_transport_media_cache(_media_cache_service);
    _backend_manager = std::move(options.backend_manager);
    _media_source_tools = std::move(options.media_source_tools);
    _workers = std::make_unique<TaskGroup>(CancelToken(), _logger);
    _cache_reports = std::make_unique<TransportCacheReports>(
        _media_cache, [this](std::int64_t target, std::int64_t opcode, const QVariant& payload) {
            _publish(target, opcode, payload);
        });
    _generation = std::make_unique<TransportGeneration>(_workers->token());
    _prefetch = std::make_unique<TransportPrefetch>(_workers->token());
    _vst_editor_rect_stop = _workers->token().child();

    _vst_control = std::make_shared<VstControlExecutor>();
    _vst = std::make_shared<VstService>(_logger, std::move(options.vst_scan));
    // The plug-in service only reaches the executor, which this service owns: work the executor
    // keeps for a later dispatcher (the quit's release once the desktop's control thread has
    // stopped) holds the plug-in service, and a strong hold back would keep both for good.
    _vst->set_control_submit([control = std::weak_ptr<VstControlExecutor>(_vst_control)](ControlTask task) {
        const auto executor = control.lock();
        if (!executor) throw ClosedError("the effects control executor has gone with the transport");
        executor->submit(std::move(task));
    });

    const std::string portaudio_dll = to_std(options.portaudio_dll);
    const auto settings = _backend_manager->update_settings({}, [&](PlaybackBackendSettings& s) {
        if (!s.options.is_object()) s.options = nlohmann::ordered_json::object();
        if (!s.options.contains("portaudio_dll")) s.options["portaudio_dll"] = portaudio_dll;
    });

    _vst_format = {settings->output_sample_rate, settings->frames_per_buffer, _settings.out_channels};
    _vst_set_processing_format(_vst_format.sample_rate, _vst_format.block_size, _vst_format.channels);
    _progress = std::make_unique<TransportProgressLoop>(std::max(0.02, options.progress_period_ms / 1000.0),
                                                        _workers->token(), _logger);
    // The ticks hand the effects clean-ups over; new ones wake a loop that sleeps.
    _vst->set_cleanup_queued(_progress->waker());
}

void TransportService::_start_threads(EventBus& bus) {
    std::weak_ptr<TransportService> weak = weak_from_this();
    _bus_handler = std::make_unique<TransportBusHandler>(bus, weak, _logger);
    // One tick at a time holds the service; between ticks the thread holds nothing of it.
    _progress->start([weak, logger = _logger](double period) {
        auto self = weak.lock();
        if (!self) return false;
        try {
            return self->_progress_tick(period);
        } catch (...) {
            // One tick's failure is that tick's only; the next one starts afresh.
            log_line(logger, LogLevel::Warning, "[TRANSPORT] ", "progress tick failed: " + current_error_text());
            return true;
        }
    });
    _start_editor_rect_watcher();
}

bool TransportService::_start_worker(const std::string& name,
                                     std::function<void(TransportService&, const CancelToken&)> body) {
    // The worker keeps the service alive while it runs; close() cancels and joins it.
    return _workers->start(name, [self = shared_from_this(), body = std::move(body)](const CancelToken& token) {
        body(*self, token);
    });
}

TransportService::~TransportService() {
    // Normally close() has run. Otherwise nothing is joined here: the destructor may run on one
    // of the service's own threads, once it let go of the service last.
    _workers->cancel_all();
    _progress->stop(0.0);
    _stop_editor_rect_watcher(0.0);
    if (!_closed) {
        try {
            _backend_manager->stop();
            _backend_manager->close();
        } catch (...) {
            log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "closing the back end failed: " + current_error_text());
        }
    }
    if (_bus_handler) _bus_handler->shutdown();
}

// ---------------------------------------------------------------- small shared operations

void TransportService::_publish(std::int64_t target, std::int64_t opcode, const QVariant& payload,
                                std::int64_t corr_id, std::int64_t reply_to) {
    // The gateway's publish never throws.
    if (_bus_handler) _bus_handler->publish(target, opcode, payload, corr_id, reply_to);
}

void TransportService::_log(LogLevel level, const QString& text) const {
    log_line(_logger, level, "[TRANSPORT] ", to_std(text));
}

bool TransportService::_is_stream_source(const QString& src) {
    return describe_media_source(src).is_network();
}

std::int64_t TransportService::_metadata_int(const QVariant& meta,
                                             std::initializer_list<const char*> keys) {
    if (!transport_payload::is_map(meta)) return 0;
    for (const char* key : keys) {
        auto d = transport_payload::to_float(meta_value(meta, key));
        if (!d) continue;
        const double t = std::trunc(*d);
        if (t > 0 && t < 9.2e18) return static_cast<std::int64_t>(t);
    }
    return 0;
}

double TransportService::_metadata_duration_sec(const QVariant& meta) {
    const std::int64_t ms = _metadata_int(meta, {"dur_ms", "duration_ms", "length_ms"});
    if (ms > 0) return static_cast<double>(ms) / 1000.0;
    if (!transport_payload::is_map(meta)) return 0.0;
    for (const char* key : {"duration_sec", "duration_s", "length_sec", "length_s"}) {
        auto d = transport_payload::to_float(meta_value(meta, key));
        // An endless duration ("inf") is no duration: it would turn every position into 0.
        if (d && *d > 0.0 && std::isfinite(*d)) return *d;
    }
    return 0.0;
}

double TransportService::_sec_to_norm(double sec) const {
    const double d = _pb.duration_sec;
    if (d > 0.0) return std::clamp(sec / d, 0.0, 1.0);
    return sec;
}

double TransportService::_norm_to_sec(double value) const {
    const double d = _pb.duration_sec;
    if (d > 0.0) return std::clamp(value, 0.0, 1.0) * d;
    return value;
}

TransportService::Playback TransportService::playback() const {
    std::lock_guard lock(_lock);
    return _pb;
}

TransportService::Settings TransportService::settings() const {
    std::lock_guard lock(_lock);
    return _settings;
}

TransportService::MeterSettings TransportService::meter_settings() const {
    std::lock_guard lock(_lock);
    return _meter;
}

TransportPhase TransportService::phase() const {
    std::lock_guard lock(_lock);
    return _phase;
}

double TransportService::progress_period_sec() const { return _progress->period_sec(); }

// ---------------------------------------------------------------- the phase

void TransportService::_set_phase_locked(TransportPhase phase) {
    _phase = phase;
    switch (phase) {
        case TransportPhase::STOPPED: _pb.state = TR_STATE_STOPPED; break;
        case TransportPhase::PAUSED: _pb.state = TR_STATE_PAUSED; break;
        default: _pb.state = TR_STATE_PLAYING; break;
    }
    // A pause's meter is brought to rest by the next tick.
    if (phase == TransportPhase::PAUSED) _paused_meter_at_rest = false;
    _progress->wake();
}

void TransportService::_advance_op_epoch_locked() {
    ++_op_epoch;
    // Whatever the change, the progress loop looks at it: a parked loop has nothing to follow
    // until a command or a worker changes the state.
    _progress->wake();
}

bool TransportService::_is_playing_locked() const { return _pb.state == TR_STATE_PLAYING; }

void TransportService::_await_first_audio_locked() {
    if (_phase == TransportPhase::PLAYING) _phase = TransportPhase::STARTING;
    _progress->wake();
}

// ---------------------------------------------------------------- effects seam

void TransportService::_vst_set_processing_format(int sample_rate, int block_size, int channels) {
    // The plug-ins keep their old format; the chain still runs, and the next start tries again.
    try {
        _vst->set_processing_format(sample_rate, block_size, channels);
    } catch (const std::exception& e) {
        _log(LogLevel::Warning, QStringLiteral("effects format not set: ") + QString::fromUtf8(e.what()));
    }
}

void TransportService::_schedule_vst_cleanup() {
    // One clean-up at a time: while one waits for the control thread (always, without a desktop
    // window) further ticks add nothing.
    try {
        _vst_control->submit_once("deferred-cleanup", [vst = std::weak_ptr<VstService>(_vst)] {
            if (auto v = vst.lock()) v->run_deferred_cleanup(32);
        });
    } catch (const std::exception& e) {
        _log(LogLevel::Warning, QStringLiteral("effects clean-up not scheduled: ") + QString::fromUtf8(e.what()));
    }
}

void TransportService::set_gui_dispatcher(ControlDispatcher dispatcher) {
    _vst_control->bind(std::move(dispatcher));
    // Effects clean-ups kept while no control thread could run them are handed over by the ticks.
    _progress->wake();
}

void TransportService::finalize_vst_shutdown(double wait_sec) {
    const auto release = [](VstService& vst) {
        vst.clear_chain();
        vst.run_deferred_cleanup(2048);
    };
    if (!_vst->control_thread_is_other()) {
        try {
            release(*_vst);
            return;
        } catch (const std::exception& e) {
            // Another thread became the control thread meanwhile: the work goes there.
            if (!_vst->control_thread_is_other()) {
                _log(LogLevel::Warning, QStringLiteral("effects not released: ") + QString::fromUtf8(e.what()));
                return;
            }
        }
    }
    // The desktop window runs the plug-ins on a thread of their own; they are closed there, after
    // the work handed to it before. A thread that has already stopped refuses the release, which is
    // then reported at once: kept for a thread that never runs it, it was only waited for.
    auto done = std::make_shared<Event>();
    auto failure = std::make_shared<std::string>();
    try {
        _vst_control->hand_over_now([vst = _vst, done, failure, release] {
            try {
                release(*vst);
            } catch (const std::exception& e) {
                *failure = e.what();
            }
            done->set();
        });
    } catch (const std::exception& e) {
        _log(LogLevel::Warning, QStringLiteral("effects not released: ") + QString::fromUtf8(e.what()));
        return;
    }
    if (!done->wait_for(wait_sec)) {
        _log(LogLevel::Warning, QStringLiteral("the effects control thread did not release the plug-ins in time; "
                                               "they stay loaded until the program ends"));
        return;
    }
    if (!failure->empty())
        _log(LogLevel::Warning, QStringLiteral("effects not released: ") + QString::fromStdString(*failure));
}

// ---------------------------------------------------------------- back-end preparation

PlaybackSnapshot TransportService::_snapshot_locked(Lock& lock) {
    Unlocked unlocked(lock);
    return _backend_manager->snapshot();
}

std::shared_ptr<const PlaybackBackendSettings> TransportService::_backend_settings_locked() const {
    return _backend_manager->settings();
}

std::tuple<double, double, bool, bool> TransportService::_effective_pair_controls_locked() const {
    const double master = _settings.gain_a;
    const double back = master * _settings.gain_b;
    const bool master_mute = _settings.mute_a;
    const bool back_mute = master_mute || _settings.mute_b;
    return {master, back, master_mute, back_mute};
}

namespace {

// Hands the effects service's chains to a back end's bridge: connected (in place of any other) or
// attached (besides them). The operations hold the back end, which the effects service keeps for
// as long as a chain it was given may still run.
void hand_effects_to(VstService& vst, const std::shared_ptr<EffectsBridge>& bridge, bool attach) {
    auto set = [bridge](std::uintptr_t handle) { bridge->set_effects_chain(handle); };
    auto in_use = [bridge] { return bridge->effects_chain_in_use(); };
    if (attach)
        vst.attach_effects_bridge(std::move(set), std::move(in_use), bridge.get());
    else
        vst.connect_effects_bridge(std::move(set), std::move(in_use), bridge.get());
}

}  // namespace

TransportService::Prepare TransportService::_backend_preparer_locked() {
    const std::weak_ptr<VstService> vst = _vst;
    const bool meter_enabled = _meter.enable;
    const int meter_window = _meter.rms_window_n;
    const auto [ga, gb, ma, mb] = _effective_pair_controls_locked();
    // Named copies: a lambda may not capture structured bindings before clang 16.
    return [=, ga = ga, gb = gb, ma = ma, mb = mb](const PlaybackBackendPtr& candidate) {
        PlaybackBackend& backend = *candidate;
        // The chain is read as it is handed over, under the effects service's lock, never earlier:
        // one replaced since this preparation was made may be freed already. The back end then
        // hears of every later chain as the connected one does, since the one playing now may be
        // started again (a switch's rollback), and each chain it was given is freed only once it
        // no longer runs it.
        if (auto bridge = as_capability<EffectsBridge>(candidate)) {
            if (auto v = vst.lock()) hand_effects_to(*v, bridge, true);
        }
        if (auto* meter = dynamic_cast<MeterProvider*>(&backend)) {
            meter->meter_set_enabled(meter_enabled);
            meter->meter_set_rms_window_packets(meter_window);
        }
        if (auto* mixer = dynamic_cast<MixerProvider*>(&backend)) {
            mixer->set_pair_gains(ga, gb);
            mixer->set_pair_mutes(ma, mb);
        }
    };
}

void TransportService::_connect_active_effects_locked(Lock& lock) {
    // Connecting hands the back end the current chain at once; with no chain that is 0. The
    // effects service keeps the back end alive while it may still ask which chain it uses.
    Unlocked unlocked(lock);
    auto bridge = as_capability<EffectsBridge>(_backend_manager->active_backend());
    if (!bridge) {
        _vst->disconnect_effects_bridge();
        return;
    }
    hand_effects_to(*_vst, bridge, false);
}

void TransportService::_apply_engine_controls_locked(Lock& lock) {
    const auto [ga, gb, ma, mb] = _effective_pair_controls_locked();
    Unlocked unlocked(lock);
    auto mixer = _backend_manager->capability<MixerProvider>({.activate = false, .prepare = {}});
    if (!mixer) return;
    try {
        mixer->set_pair_gains(ga, gb);
        mixer->set_pair_mutes(ma, mb);
    } catch (...) {
        // The next start applies them again; a refusal now changes nothing audible.
        log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "mixer controls refused: " + current_error_text());
    }
}

int TransportService::_effective_sample_rate_locked(Lock& lock) {
    const auto s = _backend_settings_locked();
    const int rate = s->output_sample_rate;
    if (s->resample_enabled) return rate;
    if (_pb.src_sample_rate > 0) return _pb.src_sample_rate;
    if (!_pb.path.isEmpty() && !_pb.is_stream) {
        const std::string path = to_std(_pb.path);
        // The probe reads the file: a slow disk must not hold up the state's readers.
        Unlocked unlocked(lock);
        try {
            const MediaProbe probe = _media_source_tools->probe(path);
            if (probe.sample_rate > 0) return probe.sample_rate;
        } catch (...) {
            log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "probe failed: " + current_error_text());
        }
    }
    return rate;
}

// ---------------------------------------------------------------- engine start and stop

PlaybackRequest TransportService::_playback_request_locked(double start_pos_sec,
                                                           const std::optional<QString>& backend_id) {
    _settings.decode_channels = (_pb.src_channels == 4) ? 4 : 2;
    auto settings = backend_id ? _backend_manager->settings(to_std(*backend_id))
                               : _backend_manager->settings();
    const int src_rate = std::max(0, _pb.src_sample_rate);
    int out_rate = settings->output_sample_rate;
    if (!settings->resample_enabled && src_rate > 0) out_rate = src_rate;
    bool resample = settings->resample_enabled;
    if (!resample && _pb.is_stream && src_rate <= 0) resample = true;
    // The effects service hears of the format before the start, without the state lock.
    _vst_format = {out_rate, settings->frames_per_buffer, _settings.out_channels};
    PlaybackRequest req;
    req.source = to_std(_pb.path);
    req.decode_channels = _settings.decode_channels;
    req.output_channels = _settings.out_channels;
    req.start_position_sec = start_pos_sec;
    req.frames_per_buffer = settings->frames_per_buffer;
    req.buffer_capacity_frames = clamp_to_int<int>(
        static_cast<double>(settings->buffer_capacity_seconds) * out_rate, 1, std::numeric_limits<int>::max());
    req.output_sample_rate = out_rate;
    req.resample_enabled = resample;
    req.source_sample_rate = src_rate > 0 ? std::optional<int>(src_rate) : std::nullopt;
    req.source_duration_sec = _cache_duration_for_current_locked();
    return req;
}

void TransportService::_engine_start_locked(Lock& lock, double start_pos_sec, bool resume) {
    const PlaybackRequest request = _playback_request_locked(start_pos_sec);
    const Prepare prepare = _backend_preparer_locked();
    const VstFormat format = _vst_format;
    {
        Unlocked unlocked(lock);
        _vst_set_processing_format(format.sample_rate, format.block_size, format.channels);
        const double t0 = perf_counter();
        if (resume)
            _backend_manager->resume(request, prepare);
        else
            _backend_manager->start(request, prepare);
        if (_logger) {
            log_line(_logger, LogLevel::Debug, "[PLAYBACK-START][Transport] ",
                     QString::asprintf("backend.%s returned in %.1f ms backend=%s", resume ? "resume" : "start",
                                       (perf_counter() - t0) * 1000.0,
                                       _backend_manager->selected_backend_id().c_str())
                         .toStdString());
        }
    }
    _connect_active_effects_locked(lock);
    _apply_engine_controls_locked(lock);
}

void TransportService::_backend_stop_unlocked() {
    try {
        _backend_manager->stop();
    } catch (...) {
        // A back end that cannot stop is replaced at the next start; nothing else can be done.
        log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "back-end stop failed: " + current_error_text());
    }
}

void TransportService::_retry_cache_deletions_unlocked() {
    try {
        _media_cache->retry_pending_deletions();
    } catch (...) {
        log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "cache deletions failed: " + current_error_text());
    }
}

void TransportService::_engine_stop_locked(Lock& lock) {
    Unlocked unlocked(lock);
    _backend_stop_unlocked();
    _retry_cache_deletions_unlocked();
}

std::optional<double> TransportService::_engine_pause_locked(Lock& lock) {
    std::optional<double> held;
    {
        Unlocked unlocked(lock);
        try {
            held = _backend_manager->pause();
        } catch (...) {
            log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "back-end pause failed: " + current_error_text());
            _backend_stop_unlocked();
        }
        _retry_cache_deletions_unlocked();
    }
    return held;
}

void TransportService::_emit_silent_meter_locked() {
    TransportLevelFrame f;
    f.ch = 2;
    f.rms_dbfs = f.peak_dbfs = f.rms_hold_dbfs = f.peak_hold_dbfs = QVariantList{-144.0, -144.0};
    f.fi = 0;
    _emit_progress(_pb.position_sec, f);
}

QString TransportService::_playback_start_error_message_locked(const std::exception* error) const {
    // An unreachable server gets the fixed text; a source that opened but could not be played
    // (no audio stream, a decoder failure) says what went wrong.
    if (describe_media_source(_pb.path).is_network() && is_open_or_timeout_failure(error))
        return QString::fromUtf8(TRANSPORT_NETWORK_START_ERROR_TEXT);
    if (!error) return QString::fromUtf8(TRANSPORT_FILE_START_ERROR_TEXT);
    return QString::fromUtf8(error->what());
}

// ---------------------------------------------------------------- commands

void TransportService::cmd_play(std::int64_t playlist_id, std::int64_t track_id,
                                const QString& path, double position_norm,
                                const QVariant& metadata) {
    const QString reference = path.trimmed();
    if (reference.isEmpty()) return;
    const MediaRef ref = parse_media_ref(reference);
    const QString base = ref.base_path.trimmed();
    if (base.isEmpty()) return;
    const QVariantMap meta = transport_payload::is_map(metadata) ? metadata.toMap() : QVariantMap();
    const MediaSourceDescriptor desc = describe_media_source(base);
    const bool async_start = desc.cache_candidate;

    // A start of the previous track that still waits on the back end gives way to this one.
    _interrupt_backend_start();
    // A local file is probed before any lock is taken: a slow disk holds up this command alone.
    MediaProbe probe;
    if (!desc.is_http()) {
        try {
            probe = _media_source_tools->probe(to_std(base));
        } catch (...) {
            // The metadata stands in for what the probe cannot tell.
            probe = MediaProbe();
        }
    }
    OpLock op(_op_lock);
    Lock lock(_lock);
    _advance_op_epoch_locked();
    if (_closed) return;
    _playback_trace_started_at = perf_counter();
    _playback_trace_source = base;
    if (_logger)
        log_line(_logger, LogLevel::Info, "[PLAYBACK-START][Transport] ",
                 QString::asprintf("play command backend=%s cache_candidate=%s source='%s'",
                                   _backend_manager->selected_backend_id().c_str(),
                                   async_start ? "True" : "False", base.toUtf8().constData())
                     .toStdString());

    _cancel_media_cache_background_fill_locked();
    _cancel_next_prefetch_locked();
    // The old track's work gives up before its back end stops.
    _advance_seek_seq_locked();
    if (_pb.state != TR_STATE_STOPPED) {
        _engine_stop_locked(lock);
        _emit_silent_meter_locked();
    }
    _pb.playlist_id = playlist_id;
    _pb.track_id = track_id;
    _pb.path = base;
    _pb.display_path = reference;
    _pb.seg_start_sec = ref.start_sec;
    _pb.seg_end_sec = ref.end_sec;
    _pb.is_stream = desc.is_network();
    _pb.is_live = false;
    _pb.media_cache_enabled = desc.cache_candidate;

    _cache_reports->clear_status();
    _cache_reports->set_sparse(false);
    _cache_reports->reset_throttle();
    _await_first_audio_locked();

    const double meta_duration = _metadata_duration_sec(meta);
    const std::int64_t meta_channels = _metadata_int(meta, {"channels"});
    const std::int64_t meta_rate = _metadata_int(meta, {"sample_rate", "sampleRate"});
    std::int64_t channels = 0, rate = 0;
    double full_duration = 0.0;
    if (desc.is_http()) {
        channels = meta_channels > 0 ? meta_channels : (is_dunvik_archive_audio(base) ? 4 : 2);
        full_duration = meta_duration > 0.0 ? meta_duration : 0.0;
        rate = meta_rate;
    } else {
        channels = probe.channels > 0 ? probe.channels : meta_channels;
        full_duration = probe.duration_sec > 0.0 ? probe.duration_sec : meta_duration;
        rate = probe.sample_rate > 0 ? probe.sample_rate : meta_rate;
    }
    // A count beyond what an int holds is nonsense metadata: unknown.
    const auto as_count = [](std::int64_t v) { return v <= std::numeric_limits<int>::max() ? static_cast<int>(v) : 0; };
    channels = as_count(channels);
    rate = as_count(rate);
    _pb.src_channels = static_cast<int>(channels);
    _pb.src_sample_rate = static_cast<int>(rate);
    _settings.decode_channels = channels == 4 ? 4 : 2;

    double effective = full_duration;
    if (_pb.seg_end_sec > 0.0)
        effective = std::max(0.0, _pb.seg_end_sec - _pb.seg_start_sec);
    else if (_pb.seg_start_sec > 0.0 && full_duration > 0.0)
        effective = std::max(0.0, full_duration - _pb.seg_start_sec);
    _pb.duration_sec = effective;
    _pb.seekable = effective > 0.0 && (!desc.is_network() || desc.is_http());
    _pb.last_error.clear();
    _pb.position_sec = _pb.seekable && std::isfinite(position_norm) ? _norm_to_sec(position_norm) : 0.0;

    double start_pos = _pb.seg_start_sec + _pb.position_sec;
    if (full_duration > 0.0) start_pos = std::min(start_pos, std::max(0.0, full_duration - 0.05));
    if (_pb.seg_end_sec > 0.0)
        start_pos = std::min(start_pos, std::max(_pb.seg_start_sec, _pb.seg_end_sec - 0.05));
    _cache_reports->set_sparse(_pb.media_cache_enabled && start_pos > 0.5);

    if (_pb.media_cache_enabled)
        _report_cache_status_locked(st::BUFFERING_START, QString::fromUtf8(TRANSPORT_BUFFERING_TEXT));

    std::optional<QString> start_error;
    try {
        _set_phase_locked(async_start ? TransportPhase::BUFFERING : TransportPhase::STARTING);
        if (async_start)
            _start_engine_for_play_async_locked(start_pos, _generation->seq());
        else
            _engine_start_locked(lock, start_pos);
    } catch (const std::exception& e) {
        start_error = _playback_start_error_message_locked(&e);
    } catch (...) {
        start_error = _playback_start_error_message_locked(nullptr);
    }
    if (start_error) {
        _pb.last_error = *start_error;
        _set_phase_locked(TransportPhase::STOPPED);
        if (_pb.media_cache_enabled) _cache_reports->set_status(st::BUFFERING_ERROR, _pb.last_error);
    }

    if (_pb.state == TR_STATE_STOPPED) {
        // A failed start leaves no back end running for a track the listener never heard.
        _engine_stop_locked(lock);
        _emit_playback_state();
        _emit_media_cache_progress_locked(true);
        if (!_pb.last_error.isEmpty()) {
            _publish(T_PLAYBACK, TRE_ERROR, QVariantList{_pb.last_error});
            _publish(T_UI, TRE_ERROR, QVariantList{_pb.last_error});
            _report_track_failure_locked(_pb.last_error);
        }
    } else {
        _emit_media_cache_progress_locked(true);
        _announce_playback_started_if_ready_locked(lock);
    }
    _emit_state_snapshot();
}

void TransportService::cmd_stop() {
    // A stop never waits for a start that waits on the back end (a network start on its worker).
    _interrupt_backend_start();
    OpLock op(_op_lock);
    Lock lock(_lock);
    _advance_op_epoch_locked();
    if (_closed) return;
    _cancel_media_cache_background_fill_locked();
    _cancel_next_prefetch_locked();
    if (_pb.state == TR_STATE_STOPPED) return;
    _advance_seek_seq_locked();
    _cache_reports->clear_status();
    _cache_reports->set_sparse(false);
    _engine_stop_locked(lock);
    _emit_silent_meter_locked();
    _set_phase_locked(TransportPhase::STOPPED);
    _pb.position_sec = 0.0;
    _emit_media_cache_progress_locked(true, st::DISABLED, QString());
    _emit_playback_state();
}

void TransportService::cmd_pause() {
    OpLock op(_op_lock);
    Lock lock(_lock);
    _advance_op_epoch_locked();
    if (_closed) return;
    if (_pb.state == TR_STATE_PLAYING) {
        // A pause before the back end has played anything since its start or seek comes after
        // progress reports of the place that start or seek left: nothing else would tell the
        // views where the track now stands, so the pause does, once.
        const bool views_behind = _phase == TransportPhase::STARTING || _phase == TransportPhase::BUFFERING;
        // While a network start or a seek buffer is still on its way the back end is not at
        // the target yet: the target stays the position, and that work is called off.
        if (_phase == TransportPhase::BUFFERING) {
            _advance_seek_seq_locked();
            if (_cache_reports->buffering()) _cache_reports->set_status(st::CACHING);
            _engine_stop_locked(lock);
        } else {
            const PlaybackSnapshot snap = _snapshot_locked(lock);
            _pb.position_sec = std::max(0.0, snap.position_sec - _pb.seg_start_sec);
            // A back end that holds its playback answers the very position it stopped on, which
            // the resume then asks for.
            if (const auto held = _engine_pause_locked(lock))
                _pb.position_sec = std::max(0.0, *held - _pb.seg_start_sec);
        }
        try {
            _start_media_cache_background_fill_locked();
        } catch (...) {
            // Pausing goes on without the fill; playing reads what it needs anyway.
            log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "background fill failed: " + current_error_text());
        }
        _set_phase_locked(TransportPhase::PAUSED);
        if (views_behind) _emit_paused_position_locked(lock);
        _emit_playback_state();
        return;
    }
    if (_pb.state != TR_STATE_PAUSED) return;
    _resume_locked(lock);
}

void TransportService::_emit_paused_position_locked(Lock& lock) {
    std::optional<TransportLevelFrame> frame;
    {
        Unlocked unlocked(lock);
        frame = _meter_frame(std::nullopt);
    }
    if (_closed) return;
    if (!frame) {
        frame.emplace();
        frame->ch = 2;
        frame->rms_dbfs = frame->peak_dbfs = frame->rms_hold_dbfs = frame->peak_hold_dbfs = QVariantList{-144.0, -144.0};
    }
    _emit_progress(_pb.position_sec, *frame);
}

void TransportService::cmd_resume() {
    OpLock op(_op_lock);
    Lock lock(_lock);
    _advance_op_epoch_locked();
    if (_closed) return;
    if (_pb.state != TR_STATE_PAUSED) return;
    _resume_locked(lock);
}

void TransportService::_resume_locked(Lock& lock) {
    const double start_pos_file = _pb.seg_start_sec + _pb.position_sec;
    if (_pb.media_cache_enabled)
        _report_cache_status_locked(st::BUFFERING_START, QString::fromUtf8(TRANSPORT_BUFFERING_TEXT));
    _set_phase_locked(TransportPhase::STARTING);
    _start_engine_or_report_locked(lock, start_pos_file, true);
}

void TransportService::cmd_seek(double position_norm) {
    OpLock op(_op_lock);
    Lock lock(_lock);
    _advance_op_epoch_locked();
    if (_closed) return;
    if (!_pb.seekable || _pb.path.isEmpty()) return;
    const double pos = std::isfinite(position_norm) ? std::clamp(position_norm, 0.0, 1.0) : 0.0;
    _pb.position_sec = _norm_to_sec(pos);
    double start_pos_file = _pb.seg_start_sec + _pb.position_sec;
    if (_pb.duration_sec > 0.0) {
        const double limit = std::max(0.0, _pb.duration_sec - 0.05);
        if (_pb.position_sec > limit) {
            _pb.position_sec = limit;
            start_pos_file = _pb.seg_start_sec + _pb.position_sec;
        }
    }
    if (_pb.seg_end_sec > 0.0) {
        const double limit = std::max(_pb.seg_start_sec, _pb.seg_end_sec - 0.05);
        if (start_pos_file > limit) start_pos_file = limit;
    }
    const bool was_playing = _pb.state == TR_STATE_PLAYING;
    // Every seek is a new generation: an older seek buffer or a pending network start would
    // otherwise start the back end at its own, older target afterwards.
    _advance_seek_seq_locked();

    const bool window_missing =
        _pb.media_cache_enabled && _pb.is_stream &&
        !_media_cache->is_position_window_cached(to_std(_pb.path), start_pos_file,
                                                 _cache_duration_for_current_locked(),
                                                 {.window_sec = MEDIA_CACHE_SEEK_WINDOW_SEC,
                                                  .pre_window_sec = MEDIA_CACHE_SEEK_PRE_WINDOW_SEC,
                                                  .minimum_bytes = MEDIA_CACHE_SEEK_READY_BYTES});
    // Paused, the window is fetched for the resume to come. Playing, the back end starts at the
    // target at once and plays it as it arrives: waiting for the whole window first took a slow
    // server seconds the listener only heard silence in.
    if (window_missing && !was_playing) {
        _start_priority_seek_buffer_locked(lock, start_pos_file, was_playing);
        return;
    }
    // Playing, the back end moves in place wherever it can, a local file as a network one: its
    // source and its output stay open, where a restart closes both and opens them again.
    if (was_playing && !window_missing) {
        bool moved = false;
        {
            Unlocked unlocked(lock);
            try {
                moved = _backend_manager->seek(start_pos_file);
            } catch (...) {
                // The seek is carried out by a restart instead.
                log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "in-place seek failed: " + current_error_text());
                moved = false;
            }
        }
        if (moved) {
            _await_first_audio_locked();
            return;
        }
    }
    _await_first_audio_locked();
    _engine_stop_locked(lock);
    if (!was_playing) return;
    if (window_missing) {
        _cache_reports->set_sparse(true);
        _report_cache_status_locked(st::BUFFERING_SEEK, QString::fromUtf8(TRANSPORT_BUFFERING_TEXT));
    }
    _start_engine_or_report_locked(lock, start_pos_file);
}

// ---------------------------------------------------------------- close

bool TransportService::closed() const {
    std::lock_guard lock(_lock);
    return _closed;
}

bool TransportService::wait_workers(double seconds) { return _workers->join_for(seconds); }

void TransportService::close() {
    {
        // First what needs no wait: no command or worker starts anything from here on, and
        // whatever waits for the network is told to stop.
        Lock lock(_lock);
        _closed = true;
        _advance_seek_seq_locked();
        _cancel_media_cache_background_fill_locked();
        _cancel_next_prefetch_locked();
    }
    _workers->cancel_all();
    _stop_editor_rect_watcher(EDITOR_WATCHER_JOIN_SEC);
    if (!_progress->stop(PROGRESS_JOIN_SEC) && !_progress->is_current())
        log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "progress thread still busy after close");
    if (!_workers->join_for(WORKERS_JOIN_SEC))
        log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "workers still busy after close");
    // Then the back end, once whatever drives it now has let go of it.
    OpLock op(_op_lock);
    if (_backend_closed) return;
    _backend_closed = true;
    _backend_stop_unlocked();
    _retry_cache_deletions_unlocked();
    try {
        _backend_manager->close();
    } catch (...) {
        log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "back-end close failed: " + current_error_text());
    }
    // Only now, with the back end stopped: once disconnected, a chain the effects service replaces
    // (the final clear) is released at once, unless a back end that had it may still run it (an
    // output whose close hung keeps it, to the end of the process if need be).
    try {
        _vst->disconnect_effects_bridge();
    } catch (...) {
        log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "effects disconnect failed: " + current_error_text());
    }
}

}  // namespace vantoli
