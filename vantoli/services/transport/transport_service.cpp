#include "vantoli/services/transport/transport_service.h"

#include <QtMath>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "vantoli/backend/cache/media_source.h"
#include "vantoli/backend/playback_backend.h"
#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/media_ref.h"
#include "vantoli/services/transport/transport_bus_handler.h"
#include "vantoli/services/transport/transport_media_cache.h"

namespace vantoli {

namespace {

const QString ST_BUFFERING_START = QStringLiteral("buffering_start");
const QString ST_BUFFERING_SEEK = QStringLiteral("buffering_seek");
const QString ST_BUFFERING_ERROR = QStringLiteral("buffering_error");
const QString ST_CACHING = QStringLiteral("caching");
const QString ST_COMPLETE = QStringLiteral("complete");
const QString ST_DISABLED = QStringLiteral("disabled");

double perf_counter() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string to_std(const QString& s) { return s.toStdString(); }
QString to_q(const std::string& s) { return QString::fromStdString(s); }

QVariantList to_tuple(const std::vector<double>& v) {
    QVariantList out;
    out.reserve(static_cast<qsizetype>(v.size()));
    for (double x : v) out.append(x);
    return out;
}

QVariantList silent_pair() { return QVariantList{-144.0, -144.0}; }

// Start a detached worker thread named `name`. The body owns what it touches.
void start_detached(const std::string& name, std::function<void()> body) {
    WorkerThread().start(name, std::move(body));  // the temporary detaches it
}

// Looks up a value in a metadata map; anything that is not a map has no values.
QVariant meta_value(const QVariant& meta, const char* key) {
    if (meta.typeId() == QMetaType::QVariantMap) return meta.toMap().value(QString::fromUtf8(key));
    if (meta.typeId() == QMetaType::QVariantHash)
        return meta.toHash().value(QString::fromUtf8(key));
    return QVariant();
}

// True for a start failure that means the network source could not be reached: the source
// did not open, or a wait for the server ran out.
bool is_open_or_timeout_failure(const std::exception* error) {
    if (!error) return true;
    if (dynamic_cast<const TimeoutError*>(error) || dynamic_cast<const IoError*>(error))
        return true;
    const QString text = QString::fromUtf8(error->what());
    const QString lower = text.toLower();
    return text.startsWith(QStringLiteral("fflib.open failed")) ||
           lower.contains(QStringLiteral("timed out")) ||
           lower.contains(QStringLiteral("timeout")) ||
           lower.contains(QStringLiteral("could not connect")) ||
           lower.contains(QStringLiteral("couldn't connect")) ||
           lower.contains(QStringLiteral("connection refused"));
}

}  // namespace

// ---------------------------------------------------------------- construction

std::shared_ptr<TransportService> TransportService::create(EventBus& bus, Options options) {
    auto svc = std::make_shared<TransportService>(PrivateTag{}, bus, std::move(options));
    svc->_start_threads();
    return svc;
}

TransportService::TransportService(PrivateTag, EventBus& bus, Options options)
    : _logger(options.logger) {
    if (!options.media_cache || !options.backend_manager || !options.media_source_tools)
        throw ValueError("transport service needs a media cache, a back-end manager and media source tools");
    _bus_handler = std::make_unique<TransportBusHandler>(bus, *this, _logger);
    _media_cache_service = std::move(options.media_cache);
    _media_cache = options.media_cache_view ? std::move(options.media_cache_view)
                                            : make_transport_media_cache(_media_cache_service);
    _backend_manager = std::move(options.backend_manager);
    _media_source_tools = std::move(options.media_source_tools);

    auto settings = _backend_manager->settings();
    if (!settings->options.is_object()) settings->options = nlohmann::ordered_json::object();
    if (!settings->options.contains("portaudio_dll"))
        settings->options["portaudio_dll"] = to_std(options.portaudio_dll);

    _vst_set_processing_format(settings->output_sample_rate, settings->frames_per_buffer,
                               _settings.out_channels);
    _progress_period_sec = std::max(0.02, options.progress_period_ms / 1000.0);
    _next_prefetch_cancel = std::make_shared<Event>();
    _cache_seek_cancel = std::make_shared<Event>();
}

void TransportService::_start_threads() {
    _progress_thr.start("TransportProgress", [this] { _progress_loop(); });
}

TransportService::~TransportService() {
    try {
        close();
    } catch (...) {
    }
    if (_bus_handler) _bus_handler->shutdown();
}

// ---------------------------------------------------------------- small shared operations

void TransportService::_publish(std::int64_t target, std::int64_t opcode, const QVariant& payload,
                                std::int64_t corr_id, std::int64_t reply_to) {
    if (!_bus_handler) return;
    try {
        _bus_handler->publish(target, opcode, payload, corr_id, reply_to);
    } catch (...) {
    }
}

void TransportService::_log(LogLevel level, const QString& text) const {
    log_line(_logger, level, "[TRANSPORT] ", to_std(text));
}

// The throttle of the media-cache reports measures intervals, so it reads a monotonic clock:
// a wall clock set back would silence the reports until it caught up again.
std::int64_t TransportService::_now_ms() const {
    if (_clock_ms) return _clock_ms();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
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
        if (d && *d > 0.0) return *d;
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

// ---------------------------------------------------------------- effects seam

void TransportService::_vst_set_processing_format(int sample_rate, int block_size, int channels) {
    _vst_sample_rate = sample_rate;
    _vst_block_size = block_size;
    _vst_channels = channels;
}

void TransportService::_schedule_vst_cleanup() {
    // Without a control thread the clean-up task stays pending, once.
    _vst_cleanup_pending = true;
}

// ---------------------------------------------------------------- back-end preparation

PlaybackBackendSettings& TransportService::_backend_settings_locked() {
    return *_backend_manager->settings();
}

std::tuple<double, double, bool, bool> TransportService::_effective_pair_controls_locked() const {
    const double master = _settings.gain_a;
    const double back = master * _settings.gain_b;
    const bool master_mute = _settings.mute_a;
    const bool back_mute = master_mute || _settings.mute_b;
    return {master, back, master_mute, back_mute};
}

TransportService::Prepare TransportService::_backend_preparer_locked() {
    const std::uintptr_t chain = _vst_chain_ptr();
    const bool meter_enabled = _meter.enable;
    const int meter_window = _meter.rms_window_n;
    const auto [ga, gb, ma, mb] = _effective_pair_controls_locked();
    return [=](PlaybackBackend& backend) {
        if (auto* bridge = dynamic_cast<EffectsBridge*>(&backend)) bridge->set_effects_chain(chain);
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

void TransportService::_connect_active_effects_locked() {
    // Connecting hands the back end the current chain at once; with no chain that is 0.
    auto bridge = as_capability<EffectsBridge>(_backend_manager->active_backend());
    if (bridge) bridge->set_effects_chain(_vst_chain_ptr());
}

void TransportService::_apply_engine_controls_locked() {
    auto mixer = _backend_manager->capability<MixerProvider>({.activate = false, .prepare = {}});
    if (!mixer) return;
    const auto [ga, gb, ma, mb] = _effective_pair_controls_locked();
    try {
        mixer->set_pair_gains(ga, gb);
        mixer->set_pair_mutes(ma, mb);
    } catch (...) {
    }
}

int TransportService::_effective_sample_rate_locked() {
    const auto& s = _backend_settings_locked();
    const int rate = s.output_sample_rate;
    if (s.resample_enabled) return rate;
    if (_pb.src_sample_rate > 0) return _pb.src_sample_rate;
    if (!_pb.path.isEmpty() && !_pb.is_stream) {
        try {
            const MediaProbe probe = _media_source_tools->probe(to_std(_pb.path));
            if (probe.sample_rate > 0) return probe.sample_rate;
        } catch (...) {
        }
    }
    return rate;
}

bool TransportService::_engine_resample_enabled_locked() {
    if (_backend_settings_locked().resample_enabled) return true;
    return _pb.is_stream && _pb.src_sample_rate <= 0;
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
    try {
        _vst_set_processing_format(out_rate, settings->frames_per_buffer, _settings.out_channels);
    } catch (...) {
    }
    PlaybackRequest req;
    req.source = to_std(_pb.path);
    req.decode_channels = _settings.decode_channels;
    req.output_channels = _settings.out_channels;
    req.start_position_sec = start_pos_sec;
    req.frames_per_buffer = settings->frames_per_buffer;
    req.buffer_capacity_frames = static_cast<int>(
        static_cast<std::int64_t>(settings->buffer_capacity_seconds) * out_rate);
    req.output_sample_rate = out_rate;
    req.resample_enabled = resample;
    req.source_sample_rate = src_rate > 0 ? std::optional<int>(src_rate) : std::nullopt;
    req.source_duration_sec = _cache_duration_for_current_locked();
    return req;
}

void TransportService::_engine_start_locked(double start_pos_sec) {
    const PlaybackRequest request = _playback_request_locked(start_pos_sec);
    const double t0 = perf_counter();
    _backend_manager->start(request, _backend_preparer_locked());
    if (_logger) {
        log_line(_logger, LogLevel::Debug, "[PLAYBACK-START][Transport] ",
                 QString::asprintf("backend.start returned in %.1f ms backend=%s",
                                   (perf_counter() - t0) * 1000.0,
                                   _backend_manager->selected_backend_id().c_str())
                     .toStdString());
    }
    _connect_active_effects_locked();
    _apply_engine_controls_locked();
}

void TransportService::_engine_stop_locked() {
    try {
        _backend_manager->stop();
    } catch (...) {
    }
    try {
        _media_cache->retry_pending_deletions();
    } catch (...) {
    }
}

void TransportService::_emit_silent_meter_locked() {
    TransportLevelFrame f;
    f.ch = 2;
    f.rms_dbfs = f.peak_dbfs = f.rms_hold_dbfs = f.peak_hold_dbfs = silent_pair();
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

void TransportService::_start_engine_for_play_async_locked(double start_pos_sec, std::int64_t seq) {
    const std::int64_t pid = _pb.playlist_id;
    const std::int64_t tid = _pb.track_id;
    const QString path = _pb.path;
    auto self = shared_from_this();
    start_detached("OnlineMediaStart-" + std::to_string(pid) + "-" + std::to_string(tid),
                   [self, start_pos_sec, seq, pid, tid, path] {
                       self->_online_start_worker(start_pos_sec, seq, pid, tid, path);
                   });
}

void TransportService::_online_start_worker(double start_pos_sec, std::int64_t seq,
                                            std::int64_t pid, std::int64_t tid,
                                            const QString& path) {
    Lock lock(_lock);
    if (_cache_seek_seq != seq || _pb.playlist_id != pid || _pb.track_id != tid ||
        _pb.path != path || _pb.state != TR_STATE_PLAYING)
        return;
    QString message;
    try {
        _engine_start_locked(start_pos_sec);
        _engine_start_pending = false;
        return;
    } catch (const std::exception& e) {
        message = _playback_start_error_message_locked(&e);
    } catch (...) {
        message = _playback_start_error_message_locked(nullptr);
    }
    try {
        _engine_stop_locked();
        if (_cache_seek_seq != seq || _pb.path != path) return;
        _pb.last_error = message;
        _pb.state = TR_STATE_STOPPED;
        _playback_started_announced = false;
        _seek_output_pending = false;
        _engine_start_pending = false;
        _emit_playback_state();
        if (_pb.media_cache_enabled) {
            _cache_status_state = ST_BUFFERING_ERROR;
            _cache_status_message = _pb.last_error;
            _emit_media_cache_progress_locked(true, ST_BUFFERING_ERROR, _pb.last_error);
        }
        const QString text = _pb.last_error.isEmpty()
                                 ? QString::fromUtf8(TRANSPORT_FALLBACK_ERROR_TEXT)
                                 : _pb.last_error;
        _publish(T_PLAYBACK, TRE_ERROR, QVariantList{text});
        _publish(T_UI, TRE_ERROR, QVariantList{text});
    } catch (...) {
    }
}

// Every start of a network file that plays through the media cache runs on its own worker, so
// the command thread never waits for a server; other sources start at once.
void TransportService::_start_engine_for_current_locked(double start_pos_sec) {
    if (_pb.media_cache_enabled) {
        _advance_seek_seq_locked();
        _engine_start_pending = true;
        _start_engine_for_play_async_locked(start_pos_sec, _cache_seek_seq);
        return;
    }
    _engine_start_locked(start_pos_sec);
}

// A new generation: every older network start and seek buffer gives up when it next looks. The
// flags of work that will now never finish are cleared with it, so the playing state is still
// announced and the end of the track still reported.
void TransportService::_advance_seek_seq_locked() {
    _cache_seek_seq += 1;
    try {
        _cache_seek_cancel->set();
    } catch (...) {
    }
    _cache_seek_cancel = std::make_shared<Event>();
    _engine_start_pending = false;
    _seek_buffer_active = false;
}

void TransportService::_start_engine_or_report_locked(double start_pos_file) {
    try {
        _start_engine_for_current_locked(start_pos_file);
    } catch (const std::exception& e) {
        _report_start_failure_locked(QString::fromUtf8(e.what()));
        return;
    } catch (...) {
        _report_start_failure_locked(QString());
        return;
    }
    _announce_playback_started_if_ready_locked();
}

void TransportService::_report_start_failure_locked(const QString& text) {
    _pb.last_error = text;
    _pb.state = TR_STATE_STOPPED;
    _playback_started_announced = false;
    _seek_output_pending = false;
    _engine_start_pending = false;
    const QString msg = text.isEmpty() ? QString::fromUtf8(TRANSPORT_FALLBACK_ERROR_TEXT) : text;
    _publish(T_PLAYBACK, TRE_ERROR, QVariantList{msg});
    _publish(T_UI, TRE_ERROR, QVariantList{msg});
    _emit_playback_state();
}

void TransportService::_restart_if_playing_locked() {
    if (_pb.state != TR_STATE_PLAYING) return;
    try {
        _pb.position_sec =
            std::max(0.0, _backend_manager->snapshot().position_sec - _pb.seg_start_sec);
    } catch (...) {
    }
    _engine_stop_locked();
    _playback_started_announced = false;
    if (_pb.media_cache_enabled) {
        _cache_status_state = ST_BUFFERING_START;
        _cache_status_message = QString::fromUtf8(TRANSPORT_BUFFERING_TEXT);
        _emit_media_cache_progress_locked(true, _cache_status_state, _cache_status_message);
    }
    _start_engine_or_report_locked(_pos_file);
}

// ---------------------------------------------------------------- media-cache reports

void TransportService::_emit_media_cache_progress_locked(bool force, const QString& state,
                                                         const QString& message) {
    const QString path = _pb.path;
    const QString display = _display_path_locked();
    if (!force && _pb.state == TR_STATE_STOPPED) return;
    const QVariantList disabled{display, ST_DISABLED, 0, 0, QVariantList(), QString()};
    if (state == ST_DISABLED || path.isEmpty() || !_pb.media_cache_enabled) {
        if (force) _publish(T_UI, TRE_MEDIA_CACHE_PROGRESS, disabled);
        return;
    }
    const std::int64_t now = _now_ms();
    if (!force && now - _last_cache_emit_ms < 450) return;
    _last_cache_emit_ms = now;

    const MediaCacheStatus status = _media_cache->status(to_std(path));
    const std::int64_t total = status.size;
    const std::int64_t cached = status.cached_bytes;
    const bool complete = status.complete;

    QString st = !state.isEmpty() ? state : _cache_status_state;
    QString msg = !message.isEmpty() ? message : _cache_status_message;

    const QVariantList ranges =
        complete ? QVariantList() : media_cache_display_ranges(status.ranges, total,
                                                               _cache_show_sparse_ranges);

    if (complete && st != ST_BUFFERING_START && st != ST_BUFFERING_SEEK) {
        st = ST_COMPLETE;
        msg.clear();
    } else if (st.isEmpty() || st == QLatin1String("buffering")) {
        st = ST_CACHING;
    }
    if (st == ST_BUFFERING_START || st == ST_BUFFERING_SEEK) {
        if (msg.isEmpty()) msg = QString::fromUtf8(TRANSPORT_BUFFERING_TEXT);
    } else if (st != ST_BUFFERING_ERROR) {
        msg.clear();
    }
    const QVariantList payload{display, st, QVariant::fromValue<qlonglong>(cached),
                               QVariant::fromValue<qlonglong>(total), ranges, msg};
    _publish(T_UI, TRE_MEDIA_CACHE_PROGRESS, payload);
    if (st == ST_CACHING || st == ST_BUFFERING_START || st == ST_BUFFERING_SEEK ||
        st == ST_COMPLETE)
        _publish(T_WAVEFORM_SERVICE, TRE_MEDIA_CACHE_PROGRESS, payload);
}

QVariantList media_cache_display_ranges(const std::vector<ByteRange>& ranges, std::int64_t total,
                                        bool show_sparse) {
    QVariantList out;
    if (total <= 0) return out;
    std::vector<ByteRange> chosen;
    if (!show_sparse) {
        std::vector<ByteRange> sorted = ranges;
        std::sort(sorted.begin(), sorted.end());
        std::int64_t cursor = 0;
        for (const auto& [a, b] : sorted) {
            const std::int64_t s = std::clamp<std::int64_t>(a, 0, total);
            const std::int64_t e = std::max(s, std::min(total, b));
            if (e <= s) continue;
            if (s > cursor) break;
            if (e > cursor) {
                chosen.emplace_back(s, e);
                cursor = e;
            }
        }
    } else {
        chosen = ranges;
    }
    const double t = static_cast<double>(total);
    for (const auto& [a, b] : chosen) {
        const double s = std::clamp(static_cast<double>(a) / t, 0.0, 1.0);
        const double e = std::max(s, std::min(1.0, static_cast<double>(b) / t));
        if (e > s) out.append(QVariant(QVariantList{s, e}));
    }
    return out;
}

// ---------------------------------------------------------------- state and progress events

QString TransportService::_display_path_locked() const {
    if (!_pb.display_path.isEmpty()) return _pb.display_path;
    return _pb.path;
}

std::int64_t TransportService::_duration_ms_locked() const {
    if (_pb.duration_sec > 0.0)
        return static_cast<std::int64_t>(std::nearbyint(_pb.duration_sec * 1000.0));
    return 0;
}

void TransportService::_emit_playback_state(bool to_ui, bool to_waveform) {
    if (_pb.state == TR_STATE_PLAYING && !_playback_started_announced) return;
    const QVariantList payload{QVariant::fromValue<qlonglong>(_pb.playlist_id),
                               QVariant::fromValue<qlonglong>(_pb.track_id),
                               _display_path_locked(),
                               _pb.state,
                               _sec_to_norm(_pb.position_sec),
                               QVariant::fromValue<qlonglong>(_duration_ms_locked())};
    if (to_ui) _publish(T_UI, TRE_PLAYBACK_STATE_CHANGED, payload);
    if (to_waveform) _publish(T_WAVEFORM_SERVICE, TRE_PLAYBACK_STATE_CHANGED, payload);
}

bool TransportService::_announce_playback_started_if_ready_locked() {
    if (_playback_started_announced) return true;
    if (_pb.state != TR_STATE_PLAYING) return false;
    if (_engine_start_pending) return false;
    const PlaybackSnapshot snap = _backend_manager->snapshot();
    if (!snap.running || !snap.output_started) return false;
    _refresh_duration_from_engine_locked();
    if (snap.live_stream) {
        _pb.is_live = true;
        _pb.duration_sec = 0.0;
        _pb.seekable = false;
    }
    if (snap.media_cache_active.has_value() && !*snap.media_cache_active &&
        _pb.media_cache_enabled) {
        _pb.media_cache_enabled = false;
        _cache_status_state.clear();
        _cache_status_message.clear();
        _cache_show_sparse_ranges = false;
        _emit_media_cache_progress_locked(true, ST_DISABLED, QString());
    }
    _seek_output_pending = false;
    _playback_started_announced = true;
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
        _cache_status_state = ST_CACHING;
        _cache_status_message.clear();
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

void TransportService::_emit_state_snapshot() {
    const auto& s = _backend_settings_locked();
    const QVariantList payload{s.device_index,
                               to_q(s.device_name),
                               to_q(s.device_api_name),
                               s.output_sample_rate,
                               s.resample_enabled ? 1 : 0,
                               s.frames_per_buffer,
                               s.buffer_capacity_seconds,
                               _settings.gain_a,
                               _settings.gain_b,
                               _settings.mute_a ? 1 : 0,
                               _settings.mute_b ? 1 : 0,
                               _settings.decode_channels,
                               _settings.out_channels};
    _publish(T_UI, TRE_STATE, payload);
}

// ---------------------------------------------------------------- progress loop

void TransportService::_progress_loop() {
    const double period = _progress_period_sec;
    while (!_progress_stop.is_set()) {
        try {
            _progress_tick(period);
        } catch (...) {
        }
        if (_progress_stop.wait_for(period)) break;
    }
}

bool TransportService::_meter_frame_locked(TransportLevelFrame& frame, std::optional<double> tick_sec) {
    auto meter = _backend_manager->capability<MeterProvider>({.activate = false, .prepare = {}});
    if (!meter) return false;
    if (tick_sec) meter->meter_tick(*tick_sec);
    const MeterFrame f = meter->meter_get_frame();
    frame.ch = f.channels;
    frame.rms_dbfs = to_tuple(f.rms);
    frame.peak_dbfs = to_tuple(f.peak);
    frame.rms_hold_dbfs = to_tuple(f.rms_hold);
    frame.peak_hold_dbfs = to_tuple(f.peak_hold);
    frame.fi = f.frame_index;
    return true;
}

void TransportService::_progress_tick(double period) {
    _schedule_vst_cleanup();
    Lock lock(_lock);
    if (_backend_manager->switching()) return;
    try {
        _emit_media_cache_progress_locked();
    } catch (...) {
    }
    if (_pb.state == TR_STATE_STOPPED) _cancel_media_cache_background_fill_locked();

    if (_pb.state != TR_STATE_PLAYING || (_pb.path.isEmpty() && _pb.display_path.isEmpty())) {
        if ((!_pb.path.isEmpty() || !_pb.display_path.isEmpty()) && _pb.state == TR_STATE_PAUSED) {
            TransportLevelFrame lf;
            if (_meter_frame_locked(lf, period) && !lf.rms_hold_dbfs.isEmpty() &&
                static_cast<long long>(std::trunc(lf.rms_hold_dbfs.front().toDouble())) > -144)
                _emit_progress(_pb.position_sec, lf);
        }
        return;
    }

    const PlaybackSnapshot snap = _backend_manager->snapshot();
    if (!_playback_started_announced) {
        // A start still on its way to the back end: what the snapshot says belongs to the
        // previous start (its error text stays until the next start).
        if (_engine_start_pending) {
            TransportLevelFrame ignored;
            _meter_frame_locked(ignored, period);
            return;
        }
        if (!snap.error.empty()) {
            const std::runtime_error err(snap.error);
            _fail_locked(_playback_start_error_message_locked(&err));
            return;
        }
        if (!_announce_playback_started_if_ready_locked()) {
            const bool buffering =
                _cache_status_state == ST_BUFFERING_START || _cache_status_state == ST_BUFFERING_SEEK;
            if (!buffering && _engine_done_before_playback_start_locked()) {
                _finish_locked();
                return;
            }
            TransportLevelFrame ignored;
            _meter_frame_locked(ignored, period);
            return;
        }
    }

    bool done = snap.done;
    const double seg_to = _pb.seg_end_sec;
    if (!done && seg_to > 0.0 && snap.position_sec >= seg_to - 0.01) done = true;
    if (done) {
        _finish_locked();
        return;
    }
    if (!snap.error.empty()) {
        _fail_locked(to_q(snap.error));
        return;
    }
    _pos_file = snap.position_sec;
    double pos_rel = std::max(0.0, _pos_file - _pb.seg_start_sec);
    if (_pb.duration_sec > 0.0) pos_rel = std::min(_pb.duration_sec, pos_rel);
    _pb.position_sec = pos_rel;
    _maybe_request_next_prefetch_locked();
    TransportLevelFrame frame;
    _meter_frame_locked(frame, std::nullopt);
    _emit_progress(pos_rel, frame);
}

void TransportService::_finish_locked() {
    const std::int64_t pid = _pb.playlist_id;
    const std::int64_t tid = _pb.track_id;
    const QString path = _display_path_locked();
    _engine_stop_locked();
    _pb.state = TR_STATE_STOPPED;
    _pb.position_sec = 0.0;
    _playback_started_announced = false;
    _publish(T_PLAYBACK, TRE_FINISHED,
             QVariantList{QVariant::fromValue<qlonglong>(pid), QVariant::fromValue<qlonglong>(tid),
                          path});
    _emit_playback_state();
    _pb.path.clear();
    _pb.display_path.clear();
    _pb.seg_start_sec = 0.0;
    _pb.seg_end_sec = 0.0;
}

void TransportService::_fail_locked(const QString& msg) {
    _pb.last_error = msg;
    _engine_stop_locked();
    _pb.state = TR_STATE_STOPPED;
    _pb.position_sec = 0.0;
    _playback_started_announced = false;
    _emit_playback_state();
    const QString text = msg.isEmpty() ? QString::fromUtf8(TRANSPORT_DECODER_ERROR_TEXT) : msg;
    _publish(T_PLAYBACK, TRE_ERROR, QVariantList{text});
    _publish(T_UI, TRE_ERROR, QVariantList{text});
    _pb.path.clear();
    _pb.display_path.clear();
    _pb.seg_start_sec = 0.0;
    _pb.seg_end_sec = 0.0;
}

bool TransportService::_engine_done_before_playback_start_locked() {
    if (_seek_output_pending || _engine_start_pending) return false;
    const PlaybackSnapshot snap = _backend_manager->snapshot();
    return snap.running && snap.done;
}

// ---------------------------------------------------------------- background fill, prefetch

double TransportService::_cache_duration_for_current_locked() const {
    const double d = _pb.duration_sec, s = _pb.seg_start_sec, e = _pb.seg_end_sec;
    if (e > 0.0) return std::max(e, s + d);
    return std::max(d, s + d);
}

void TransportService::_cancel_next_prefetch_locked(bool reset_request) {
    try {
        _next_prefetch_cancel->set();
    } catch (...) {
    }
    _next_prefetch_cancel = std::make_shared<Event>();
    if (reset_request) _next_prefetch_requested_key.reset();
}

void TransportService::_cancel_media_cache_background_fill_locked() {
    auto task = std::move(_media_cache_background_fill);
    _media_cache_background_fill.reset();
    if (task) task->cancel();
}

void TransportService::_start_media_cache_background_fill_locked() {
    if (!_pb.media_cache_enabled || _pb.is_live) return;
    const QString url = _pb.path.trimmed();
    if (url.isEmpty()) return;
    if (_media_cache_background_fill &&
        to_q(_media_cache_background_fill->url()).trimmed() == url &&
        !_media_cache_background_fill->is_done())
        return;
    _cancel_media_cache_background_fill_locked();
    const MediaCacheStatus status = _media_cache->status(to_std(url));
    const std::int64_t total = status.size;
    if (total <= 0 || status.complete) return;
    const double duration = _cache_duration_for_current_locked();
    const double position = _pb.seg_start_sec + _pb.position_sec;
    std::int64_t start_offset = 0;
    if (duration > 0.0)
        start_offset = std::min<std::int64_t>(
            total, std::max<std::int64_t>(0, static_cast<std::int64_t>((position / duration) * total)));
    _media_cache_background_fill =
        _media_cache->start_background_fill(to_std(url), start_offset, total);
}

double TransportService::_refresh_duration_from_engine_locked() {
    if (_pb.duration_sec > 0.0) return _pb.duration_sec;
    double detected = 0.0;
    try {
        detected = _backend_manager->snapshot().source_duration_sec;
    } catch (...) {
        detected = 0.0;
    }
    if (detected <= 0.0) return 0.0;
    const double start = _pb.seg_start_sec, end = _pb.seg_end_sec;
    double effective = detected;
    if (end > start)
        effective = std::max(0.0, end - start);
    else if (start > 0.0)
        effective = std::max(0.0, detected - start);
    if (effective <= 0.0) return 0.0;
    _pb.duration_sec = effective;
    const auto d = describe_media_source(_pb.path);
    _pb.seekable = !d.is_network() || d.is_http();
    return effective;
}

void TransportService::_maybe_request_next_prefetch_locked() {
    if (_pb.state != TR_STATE_PLAYING || !_pb.media_cache_enabled) return;
    double duration = _pb.duration_sec;
    if (duration <= 0.0) duration = _refresh_duration_from_engine_locked();
    if (duration <= 0.0) return;
    const double remaining = duration - _pb.position_sec;
    if (remaining > NEXT_TRACK_PREFETCH_THRESHOLD_SEC) return;
    auto key = std::make_tuple(_pb.playlist_id, _pb.track_id, _display_path_locked());
    if (_next_prefetch_requested_key && *_next_prefetch_requested_key == key) return;
    _next_prefetch_requested_key = key;
    _publish(T_PLAYLISTS_SERVICE, PL_PEEK_NEXT_AUTO,
             QVariantList{QVariant::fromValue<qlonglong>(_pb.playlist_id),
                          QVariant::fromValue<qlonglong>(_pb.track_id)},
             0, T_TRANSPORT);
}

void TransportService::handle_next_prefetch_candidate(std::int64_t source_pid,
                                                      std::int64_t source_tid,
                                                      std::int64_t next_pid, std::int64_t next_tid,
                                                      const QString& path,
                                                      const QVariant& metadata) {
    QString base;
    try {
        base = parse_media_ref(path).base_path.trimmed();
    } catch (...) {
        base = path.trimmed();
    }
    if (!is_http_media_cache_candidate_url(base)) return;
    Lock lock(_lock);
    if (_pb.state != TR_STATE_PLAYING) return;
    if (_pb.playlist_id != source_pid || _pb.track_id != source_tid) return;
    if (base == _pb.path.trimmed()) return;
    _cancel_next_prefetch_locked(false);
    auto cancel = _next_prefetch_cancel;
    const double duration = std::max(0.0, _metadata_duration_sec(metadata));
    auto self = shared_from_this();
    start_detached("NextTrackPrefetch-" + std::to_string(next_pid) + "-" + std::to_string(next_tid),
                   [self, base, duration, cancel] {
                       self->_next_prefetch_worker(base, duration, cancel);
                   });
}

void TransportService::_next_prefetch_worker(const QString& path, double duration_sec,
                                             std::shared_ptr<Event> cancel) {
    try {
        _media_cache->buffer_position_window(
            to_std(path), 0.0, duration_sec,
            {.window_sec = NEXT_TRACK_PREFETCH_WINDOW_SEC, .pre_window_sec = 0.0, .minimum_bytes = 0},
            cancel, TransportCachePriority::WARMUP);
        if (cancel->is_set()) return;
        // FFmpeg opens the file through the cache and decodes its first frame, which caches the
        // container header and the first packets beyond the window.
        _media_source_tools->warm_cache(to_std(path), *_media_cache_service,
                                        stop_flag(std::shared_ptr<const Event>(cancel)));
    } catch (...) {
    }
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

    Lock lock(_lock);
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
    if (_pb.state != TR_STATE_STOPPED) {
        _engine_stop_locked();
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

    _advance_seek_seq_locked();
    _cache_status_state.clear();
    _cache_status_message.clear();
    _cache_show_sparse_ranges = false;
    _last_cache_emit_ms = 0;
    _playback_started_announced = false;
    _seek_output_pending = false;
    _engine_start_pending = async_start;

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
        MediaProbe probe;
        try {
            probe = _media_source_tools->probe(to_std(base));
        } catch (...) {
            probe = MediaProbe();
        }
        channels = probe.channels > 0 ? probe.channels : meta_channels;
        full_duration = probe.duration_sec > 0.0 ? probe.duration_sec : meta_duration;
        rate = probe.sample_rate > 0 ? probe.sample_rate : meta_rate;
    }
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
    _pb.position_sec = _pb.seekable ? _norm_to_sec(position_norm) : 0.0;

    double start_pos = _pb.seg_start_sec + _pb.position_sec;
    if (full_duration > 0.0) start_pos = std::min(start_pos, std::max(0.0, full_duration - 0.05));
    if (_pb.seg_end_sec > 0.0)
        start_pos = std::min(start_pos, std::max(_pb.seg_start_sec, _pb.seg_end_sec - 0.05));
    _cache_show_sparse_ranges = _pb.media_cache_enabled && start_pos > 0.5;

    if (_pb.media_cache_enabled) {
        _cache_status_state = ST_BUFFERING_START;
        _cache_status_message = QString::fromUtf8(TRANSPORT_BUFFERING_TEXT);
        _emit_media_cache_progress_locked(true, _cache_status_state, _cache_status_message);
    }

    std::optional<QString> start_error;
    try {
        _pb.state = TR_STATE_PLAYING;
        if (async_start)
            _start_engine_for_play_async_locked(start_pos, _cache_seek_seq);
        else
            _engine_start_locked(start_pos);
    } catch (const std::exception& e) {
        start_error = _playback_start_error_message_locked(&e);
    } catch (...) {
        start_error = _playback_start_error_message_locked(nullptr);
    }
    if (start_error) {
        _pb.last_error = *start_error;
        _pb.state = TR_STATE_STOPPED;
        _playback_started_announced = false;
        _engine_start_pending = false;
        if (_pb.media_cache_enabled) {
            _cache_status_state = ST_BUFFERING_ERROR;
            _cache_status_message = _pb.last_error;
        }
    }

    if (_pb.state == TR_STATE_STOPPED) {
        // A failed start leaves no back end running for a track the listener never heard.
        _engine_stop_locked();
        _emit_playback_state();
        _emit_media_cache_progress_locked(true);
        if (!_pb.last_error.isEmpty()) {
            _publish(T_PLAYBACK, TRE_ERROR, QVariantList{_pb.last_error});
            _publish(T_UI, TRE_ERROR, QVariantList{_pb.last_error});
        }
    } else {
        _emit_media_cache_progress_locked(true);
        _announce_playback_started_if_ready_locked();
    }
    _emit_state_snapshot();
}

void TransportService::cmd_stop() {
    Lock lock(_lock);
    _cancel_media_cache_background_fill_locked();
    _cancel_next_prefetch_locked();
    if (_pb.state == TR_STATE_STOPPED) return;
    _advance_seek_seq_locked();
    _cache_status_state.clear();
    _cache_status_message.clear();
    _cache_show_sparse_ranges = false;
    _engine_stop_locked();
    _emit_silent_meter_locked();
    _pb.state = TR_STATE_STOPPED;
    _pb.position_sec = 0.0;
    _playback_started_announced = false;
    _seek_output_pending = false;
    _engine_start_pending = false;
    _emit_media_cache_progress_locked(true, ST_DISABLED, QString());
    _emit_playback_state();
}

void TransportService::cmd_pause() {
    Lock lock(_lock);
    if (_pb.state == TR_STATE_PLAYING) {
        // While a network start or a seek buffer is still on its way the back end is not at
        // the target yet: the target stays the position, and that work is called off.
        const bool target_pending = _engine_start_pending || _seek_buffer_active;
        if (target_pending) {
            _advance_seek_seq_locked();
            if (_cache_status_state == ST_BUFFERING_SEEK || _cache_status_state == ST_BUFFERING_START) {
                _cache_status_state = ST_CACHING;
                _cache_status_message.clear();
            }
        } else {
            try {
                _pb.position_sec =
                    std::max(0.0, _backend_manager->snapshot().position_sec - _pb.seg_start_sec);
            } catch (...) {
            }
        }
        _engine_stop_locked();
        try {
            _start_media_cache_background_fill_locked();
        } catch (...) {
        }
        _pb.state = TR_STATE_PAUSED;
        _playback_started_announced = false;
        _seek_output_pending = false;
        _engine_start_pending = false;
        _emit_playback_state();
        return;
    }
    if (_pb.state != TR_STATE_PAUSED) return;

    const double start_pos_file = _pb.seg_start_sec + _pb.position_sec;
    if (_pb.media_cache_enabled) {
        _cache_status_state = ST_BUFFERING_START;
        _cache_status_message = QString::fromUtf8(TRANSPORT_BUFFERING_TEXT);
        _emit_media_cache_progress_locked(true, _cache_status_state, _cache_status_message);
    }
    _pb.state = TR_STATE_PLAYING;
    _playback_started_announced = false;
    _seek_output_pending = false;
    _engine_start_pending = false;
    _start_engine_or_report_locked(start_pos_file);
}

void TransportService::cmd_seek(double position_norm) {
    Lock lock(_lock);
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
    _seek_output_pending = was_playing;

    if (_pb.media_cache_enabled && _pb.is_stream &&
        !_media_cache->is_position_window_cached(to_std(_pb.path), start_pos_file,
                                                 _cache_duration_for_current_locked(),
                                                 {.window_sec = MEDIA_CACHE_SEEK_WINDOW_SEC,
                                                  .pre_window_sec = MEDIA_CACHE_SEEK_PRE_WINDOW_SEC,
                                                  .minimum_bytes = MEDIA_CACHE_SEEK_READY_BYTES})) {
        _start_priority_seek_buffer_locked(pos, start_pos_file, was_playing);
        return;
    }
    if (was_playing && _pb.is_stream) {
        bool moved = false;
        try {
            moved = _backend_manager->seek(start_pos_file);
        } catch (...) {
            moved = false;
        }
        if (moved) {
            _playback_started_announced = false;
            return;
        }
    }
    _playback_started_announced = false;
    _engine_stop_locked();
    if (!was_playing) return;
    _start_engine_or_report_locked(start_pos_file);
}

void TransportService::_start_priority_seek_buffer_locked(double /*position_norm*/,
                                                          double start_pos_file, bool was_playing,
                                                          double window_sec, double pre_window_sec,
                                                          std::int64_t minimum_bytes) {
    const QString path = _pb.path;
    if (path.isEmpty()) return;
    _advance_seek_seq_locked();
    const std::int64_t seq = _cache_seek_seq;
    auto cancel = _cache_seek_cancel;
    if (was_playing) _engine_stop_locked();
    _playback_started_announced = false;
    _seek_output_pending = was_playing;
    _cache_show_sparse_ranges = true;
    _seek_buffer_active = true;
    _cache_status_state = ST_BUFFERING_SEEK;
    _cache_status_message = QString::fromUtf8(TRANSPORT_BUFFERING_TEXT);
    _emit_media_cache_progress_locked(true, _cache_status_state, _cache_status_message);
    const std::int64_t pid = _pb.playlist_id, tid = _pb.track_id;
    const double duration = _cache_duration_for_current_locked();
    const double window = std::max(1.0, window_sec);
    const double pre = std::max(0.0, pre_window_sec);
    const std::int64_t min_bytes = std::max<std::int64_t>(0, minimum_bytes);
    auto self = shared_from_this();
    start_detached("MediaCacheSeekBuffer", [=] {
        self->_seek_buffer_worker(path, start_pos_file, duration, window, pre, min_bytes, cancel,
                                  seq, pid, tid, was_playing);
    });
}

void TransportService::_seek_buffer_worker(const QString& path, double start_pos_file,
                                           double duration, double window, double pre_window,
                                           std::int64_t minimum_bytes,
                                           std::shared_ptr<Event> cancel, std::int64_t seq,
                                           std::int64_t pid, std::int64_t tid, bool was_playing) {
    bool failed = false;
    try {
        _media_cache->buffer_position_window(
            to_std(path), start_pos_file, duration,
            {.window_sec = window, .pre_window_sec = pre_window, .minimum_bytes = minimum_bytes},
            cancel, TransportCachePriority::FOREGROUND);
    } catch (...) {
        failed = true;
    }
    Lock lock(_lock);
    if (cancel->is_set() || _cache_seek_seq != seq || _pb.path != path || _pb.playlist_id != pid ||
        _pb.track_id != tid)
        return;
    _seek_buffer_active = false;
    if (failed) {
        _cache_status_state = ST_BUFFERING_ERROR;
        _cache_status_message = QString::fromUtf8(TRANSPORT_SEEK_BUFFER_ERROR_TEXT);
        _emit_media_cache_progress_locked(true, _cache_status_state, _cache_status_message);
        if (!(was_playing && _pb.state == TR_STATE_PLAYING)) {
            _seek_output_pending = false;
            return;
        }
        // The cache could not fetch the target, but the back end can still read the address
        // directly: start there rather than stay "playing" in silence.
    }
    if (was_playing && _pb.state == TR_STATE_PLAYING) {
        try {
            _engine_start_locked(start_pos_file);
            _playback_started_announced = false;
        } catch (const std::exception& e) {
            _engine_stop_locked();
            _report_start_failure_locked(
                failed ? _playback_start_error_message_locked(&e) : QString::fromUtf8(e.what()));
            return;
        } catch (...) {
            _engine_stop_locked();
            _report_start_failure_locked(_playback_start_error_message_locked(nullptr));
            return;
        }
    }
    if (was_playing) {
        if (_pb.state == TR_STATE_STOPPED)
            _emit_playback_state();
        else
            _announce_playback_started_if_ready_locked();
        return;
    }
    _cache_status_state = ST_CACHING;
    _cache_status_message.clear();
    _emit_media_cache_progress_locked(true);
}

// ---------------------------------------------------------------- close

void TransportService::close() {
    try {
        Lock lock(_lock);
        _cache_seek_seq += 1;
        _engine_start_pending = false;
        _seek_buffer_active = false;
        _cancel_media_cache_background_fill_locked();
        _cancel_next_prefetch_locked();
    } catch (...) {
    }
    _progress_stop.set();
    if (!_progress_thr.is_current()) _progress_thr.join_for(0.5);
    if (_closed) return;
    _closed = true;
    try {
        _engine_stop_locked();
    } catch (...) {
    }
    try {
        _backend_manager->close();
    } catch (...) {
    }
}

}  // namespace vantoli
