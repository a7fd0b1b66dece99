#include "vantoli/services/waveform/waveform_bus_handler.h"

#include <QVariantList>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <utility>
#include <vector>

#include "vantoli/core/blocking_queue.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/media_ref.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/core/worker_thread.h"
#include "vantoli/services/waveform/waveform_service.h"

namespace vantoli {

namespace {

// Growth of the downloaded prefix between two partial waveforms: at least this, or a 32nd of
// the size, so a track gets about 33 partial builds at most.
constexpr std::int64_t kPartialStepBytes = 2097152;

std::optional<QVariantList> as_tuple(const QVariant& v) {
    if (v.typeId() == QMetaType::QVariantList || v.typeId() == QMetaType::QStringList) return v.toList();
    return std::nullopt;
}

// The text of a value; none and false values give the empty text.
QString to_text(const QVariant& v) {
    if (counts_as_empty(v)) return {};
    if (v.typeId() == QMetaType::QByteArray) return QString::fromUtf8(v.toByteArray());
    return v.toString();
}

// The entry of a media cache reply as a map: empty when it is empty, refused when it is no map.
QVariantMap entry_map(const QVariant& v) {
    if (counts_as_empty(v)) return {};
    if (v.typeId() != QMetaType::QVariantMap) throw TypeError("the cache entry is not a map");
    return v.toMap();
}

// The URL (or file) a logical path stands for: the reference's base, or the whole text.
QString base_of(const QString& path) {
    const QString base = strip_blanks(parse_media_ref(path).base_path);
    return base.isEmpty() ? strip_blanks(path) : base;
}

QString decode_path_for(const MediaRef& ref, const QString& data_path) {
    return ref.is_segment() ? build_segment_ref(data_path, ref.start_sec, ref.end_sec) : data_path;
}

QVariantList as_doubles(const std::vector<float>& values) {
    QVariantList out;
    out.reserve(static_cast<qsizetype>(values.size()));
    for (float v : values) out.append(static_cast<double>(v));
    return out;
}

std::string describe(const std::exception& e) {
    if (dynamic_cast<const ValueError*>(&e)) return std::string("ValueError: ") + e.what();
    if (dynamic_cast<const TypeError*>(&e)) return std::string("TypeError: ") + e.what();
    if (dynamic_cast<const ClosedError*>(&e)) return std::string("ClosedError: ") + e.what();
    if (dynamic_cast<const Error*>(&e)) return std::string("Error: ") + e.what();
    return std::string(typeid(e).name()) + ": " + e.what();
}

}  // namespace

struct WaveformBusHandler::Core : std::enable_shared_from_this<Core> {
    std::shared_ptr<EventBus> _bus;
    std::weak_ptr<WaveformService> _svc;
    const std::int64_t _sender_id = T_WAVEFORM_SERVICE;
    LoggerPtr _logger;
    BlockingQueue<BusMessagePtr> _inq{QUEUE_CAPACITY};
    // Ends the worker, and with it the forwarding of builds that outlive the quit.
    CancelToken _stop;
    WorkerThread _thr;
    std::optional<EventBus::HandlerId> _subscription;

    // The active wave. Only the worker writes it, always under the lock, so the worker reads it
    // freely while build threads (the path and the wave id) and tests read it under the lock.
    mutable std::mutex _active_lock;
    QString _active_path;
    QString _active_wave_id;
    std::int64_t _active_duration_ms = 0;
    QString _active_cache_wave_path;
    std::int64_t _active_partial_prefix_bytes = 0;

    // What was forwarded of the newest wave, in order (its start, its chunks, its end or error),
    // sent again to a user interface that starts while it is shown. Held while a build thread
    // forwards one event of it and while the record is sent again, so that a replay and a live
    // event never pass each other; `_active_lock` may be taken under it, never the other way.
    std::mutex _replay_lock;
    QString _replay_wave_id;
    std::vector<std::pair<std::int64_t, QVariantList>> _replay_events;

    void _log(LogLevel level, const std::string& msg, const std::string& direction = "") const {
        log_line(_logger, level, "[WAVE-GW" + direction + "] ", msg);
    }

    // Posted from the worker and the build threads, never the bus thread: the state bytes a save
    // waits for, the cache entry asked of the media cache, a wave's start, chunks and end (a
    // chunk lost would leave a hole in the drawing for good). On a full bus it waits for room,
    // until the gateway stops; a build thread waits holding `_replay_lock`, which no handler
    // takes.
    void publish(std::int64_t target, std::int64_t opcode, const QVariant& payload, std::int64_t corr_id = 0,
                 std::int64_t reply_to = 0) {
        auto msg = make_message(target, opcode, payload, corr_id, reply_to, _sender_id);
        if (_logger) _log(LogLevel::Debug, msg->short_text(), " ->");
        _bus->post_until_queued(std::move(msg), _stop);
    }

    QString active_path() const {
        std::lock_guard g(_active_lock);
        return _active_path;
    }
    QString active_wave_id() const {
        std::lock_guard g(_active_lock);
        return _active_wave_id;
    }
    void set_active_wave_id(const QString& id) {
        std::lock_guard g(_active_lock);
        _active_wave_id = id;
    }
    // The hook a start runs before its build thread exists: the new id is expected from then on.
    WaveformService::IdHook expect_id() {
        return [self = shared_from_this()](const QString& id) { self->set_active_wave_id(id); };
    }
    template <typename F>
    void write_active(F f) {
        std::lock_guard g(_active_lock);
        f();
    }
    void set_track(const QString& path, const QString& wave_id, std::int64_t duration_ms) {
        write_active([&] {
            _active_path = path;
            _active_wave_id = wave_id;
            _active_duration_ms = duration_ms;
            _active_cache_wave_path.clear();
            _active_partial_prefix_bytes = 0;
        });
    }

    // ---- bus thread

    void _on_bus_msg(const BusMessagePtr& msg) {
        if (!msg) return;
        if (!_inq.try_push(msg)) _log(LogLevel::Warning, "drop incoming msg (queue full): " + msg->short_text());
    }

    // ---- worker

    void _worker_loop() {
        while (!_stop.cancelled()) {
            auto item = _inq.pop(_stop);
            if (!item || !*item) continue;
            try {
                _handle_msg(**item);
            } catch (const std::exception& e) {
                _log(LogLevel::Error, "handler error: " + describe(e));
            } catch (...) {
                _log(LogLevel::Error, "handler error: unknown failure");
            }
        }
    }

    void _emit_state(const QString& reason, std::int64_t corr_id, WaveformService& svc) {
        publish(T_UI, WFE_STATE, QVariantList{svc.export_state_dict(), reason}, corr_id);
    }
    void _emit_error(const QString& text, std::int64_t corr_id) {
        publish(T_UI, WFE_ERROR, QVariantList{text}, corr_id);
    }

    // The settings storage read from the state file. Settings that cannot be read are kept as
    // stored until one is changed, and storage keeps a copy of them beside the state file and
    // tells the listener where; settings that could not be read for want of memory are no
    // damage: neither copied nor written over this session.
    void _import_stored(WaveformService& svc, const wire::StoredImport& stored, std::int64_t corr) {
        const StoredChoice choice =
            read_stored(STORE_KEY_WAVEFORM, stored, [&](const QByteArray& b) { return svc.import_stored_state(b); });
        if (choice.read.unavailable()) {
            _log(LogLevel::Error, "the stored waveform settings could not be read (" + choice.read.why +
                                      "); they are kept as stored and not saved this session");
            publish(T_STORAGE, ST_KEY_WITHHELD,
                    wire::KeyWithheld{STORE_KEY_WAVEFORM, QString::fromStdString(choice.read.why)}.encode(), corr);
            return;
        }
        if (choice.read.read_at_all()) {
            _emit_state("import", corr, svc);
        } else {
            _emit_error("Failed to import waveform settings", corr);
        }
        if (!choice.hand_back.empty())
            _log(LogLevel::Warning, choice.restored ? "the stored waveform settings could not be read; those of the save before "
                                                      "were taken, and storage keeps a copy of the stored ones"
                                                    : "the stored waveform settings could not be read; storage keeps a copy of them");
        for (const wire::SetAsideBlob& aside : choice.hand_back) publish(T_STORAGE, ST_SET_ASIDE_BLOB, aside.encode(), corr);
    }

    // A setter request: exactly one value that converts to a whole number.
    template <typename Set>
    void _setting(const BusMessage& msg, WaveformService& svc, Set set, const char* reason, const char* error) {
        try {
            const auto v = as_tuple(msg.payload);
            if (!v || v->size() != 1) throw ValueError("one value expected");
            const auto n = waveform_setting_int(v->at(0));
            if (!n) throw ValueError("not a whole number");
            set(*n);
            _emit_state(reason, msg.corr_id, svc);
        } catch (const std::exception&) {
            _emit_error(error, msg.corr_id);
        }
    }

    void _handle_msg(const BusMessage& msg) {
        if (_logger) _log(LogLevel::Debug, msg.short_text(), " <-");
        const std::shared_ptr<WaveformService> svc = _svc.lock();
        if (!svc) return;
        const std::int64_t op = msg.opcode;
        const std::int64_t corr = msg.corr_id;
        if (op == TRE_MEDIA_CACHE_PROGRESS && msg.sender == T_TRANSPORT) {
            _handle_media_cache_progress(msg.payload);
            return;
        }
        if (op == MCE_ENTRY && msg.sender == T_MEDIA_CACHE) {
            _on_cache_entry(msg.payload, *svc);
            return;
        }
        if (op == TRE_PLAYBACK_STATE_CHANGED && msg.sender == T_TRANSPORT) {
            _on_playback_state(msg.payload, *svc);
            return;
        }
        if (msg.target != _sender_id) return;  // the wake-up message of shutdown
        switch (op) {
            case WF_REQUEST_STATE:
                _emit_state("request_state", corr, *svc);
                // A user interface asks as it starts: one that starts while a wave is shown
                // missed its start and the chunks so far.
                if (msg.sender == T_UI) replay_active_wave();
                return;
            case WF_SET_CACHE_MAX_MB:
                _setting(msg, *svc, [&](std::int64_t n) { svc->set_cache_max_mb(n); }, "set_cache", "Invalid cache size");
                return;
            case WF_SET_WAVE_POINTS:
                _setting(msg, *svc, [&](std::int64_t n) { svc->set_wave_points(n); }, "set_wave_points",
                         "Invalid wave points");
                return;
            case WF_SET_CHUNK_POINTS:
                _setting(msg, *svc, [&](std::int64_t n) { svc->set_chunk_points(n); }, "set_chunk_points",
                         "Invalid chunk points");
                return;
            case WF_CLEAR_CACHE:
                try {
                    svc->clear_cache();
                    _emit_state("clear_cache", corr, *svc);
                } catch (const std::exception& e) {
                    _log(LogLevel::Error, "clear failed: " + describe(e));
                    _emit_error("Failed to clear cache", corr);
                }
                return;
            case WF_EXPORT_STATE_BYTES: {
                const std::int64_t to = msg.reply_to != 0 ? msg.reply_to : T_STORAGE;
                if (svc->stored_state_withheld()) {
                    // Nothing to write over the stored settings, which could not be read;
                    // storage itself is never handed such an answer.
                    if (to != T_STORAGE)
                        publish(to, WFE_STATE_BYTES,
                                QVariantList{QVariant::fromValue<qlonglong>(STORE_KEY_WAVEFORM), QVariant()}, corr);
                    return;
                }
                const QByteArray blob = svc->export_state_bytes();
                publish(to, WFE_STATE_BYTES, QVariantList{QVariant::fromValue<qlonglong>(STORE_KEY_WAVEFORM), blob},
                        corr);
                return;
            }
            case WF_IMPORT_STATE_BYTES: {
                if (msg.sender == T_STORAGE) {
                    const wire::StoredImport stored = wire::StoredImport::decode(msg.payload);
                    if (!stored.blob.isEmpty()) {
                        _import_stored(*svc, stored, corr);
                        return;
                    }
                }
                const auto v = as_tuple(msg.payload);
                QVariant blob = v && v->size() == 1 ? v->at(0) : QVariant();
                bool ok = false;
                if (counts_as_empty(blob))
                    ok = svc->import_state_bytes(QByteArray());
                else if (blob.typeId() == QMetaType::QByteArray)
                    ok = svc->import_state_bytes(blob.toByteArray());
                else if (blob.typeId() == QMetaType::QString)
                    ok = svc->import_state_bytes(blob.toString().toUtf8());
                if (ok)
                    _emit_state("import", corr, *svc);
                else
                    _emit_error("Failed to import waveform settings", corr);
                return;
            }
            default:
                return;
        }
    }

    void _on_playback_state(const QVariant& payload, WaveformService& svc) {
        const auto v = as_tuple(payload);
        if (!v || v->size() != 6) return;
        const QString path = strip_blanks(to_text(v->at(2)));
        const std::int64_t state = whole_number_of(v->at(3));
        if (path.isEmpty() || state == TR_STATE_STOPPED) {
            set_track({}, {}, 0);
            svc.cancel();
            return;
        }
        // Paused and unknown states leave the running build and the active wave alone.
        if (state != TR_STATE_PLAYING) return;
        const bool stream = WaveformService::_is_stream_source(path);
        const bool same_path = path == active_path();
        // A repeated playing event (after a pause, a seek, a restart) starts nothing for a file;
        // for a network track only a changed duration does.
        if (same_path && !stream) return;
        const std::int64_t duration = whole_number_of(v->at(5));
        if (same_path && duration == _active_duration_ms) return;
        if (stream) {
            svc.cancel();
            set_track(path, {}, duration);
            _request_cache_entry(path);
            return;
        }
        // The old wave id stays expected until the new build's is known.
        write_active([&] {
            _active_path = path;
            _active_duration_ms = duration;
            _active_cache_wave_path.clear();
            _active_partial_prefix_bytes = 0;
        });
        // Supersedes the running build; the new id is expected before its thread starts.
        set_active_wave_id(svc.start_for_path(path, 0, expect_id()));
    }

    void _on_cache_entry(const QVariant& payload, WaveformService& svc) {
        const auto v = as_tuple(payload);
        if (!v || v->size() != 2) return;
        const QString active = active_path();
        if (strip_blanks(to_text(v->at(0))) != base_of(active)) return;
        const QVariantMap entry = entry_map(v->at(1));
        if (!_start_cached_stream_wave(active, entry, svc)) _start_partial_stream_wave(active, entry, svc);
    }

    // ---- network tracks

    void _request_cache_entry(const QString& path) {
        const QString url = base_of(strip_blanks(path));
        if (url.isEmpty()) return;
        publish(T_MEDIA_CACHE, MC_CMD_REQUEST_ENTRY, QVariantList{url}, 0, T_WAVEFORM_SERVICE);
    }

    // Builds the real waveform once the network source is fully cached.
    bool _start_cached_stream_wave(const QString& path, const QVariantMap& entry, WaveformService& svc) {
        const QString p = strip_blanks(path);
        if (p.isEmpty()) return false;
        const MediaRef ref = parse_media_ref(p);
        const QString data_path = to_text(entry.value("data_path"));
        if (counts_as_empty(entry.value("complete")) || data_path.isEmpty()) return false;
        const QString decode = decode_path_for(ref, data_path);
        if (decode == _active_cache_wave_path) return !active_wave_id().isEmpty();
        svc.cancel();
        write_active([&] { _active_cache_wave_path = decode; });
        try {
            set_active_wave_id(svc.start_for_path(decode, 0, expect_id()));
        } catch (const std::exception& e) {
            _log(LogLevel::Error, "full waveform not started: " + describe(e));
            write_active([&] {
                _active_cache_wave_path.clear();
                _active_wave_id.clear();
            });
            return false;
        }
        return !active_wave_id().isEmpty();
    }

    bool _start_partial_stream_wave(const QString& path, const QVariantMap& entry, WaveformService& svc) {
        const QString p = strip_blanks(path);
        if (p.isEmpty() || _active_duration_ms <= 0) return false;  // a partial waveform needs the duration
        const MediaRef ref = parse_media_ref(p);
        std::int64_t prefix = 0, total = 0;
        try {
            prefix = whole_number_of(entry.value("prefix_bytes"));
            total = whole_number_of(entry.value("size"));
        } catch (const std::exception&) {
            return false;  // an entry that cannot be read starts nothing
        }
        const QString data_path = to_text(entry.value("data_path"));
        if (data_path.isEmpty() || prefix <= 0 || !counts_as_empty(entry.value("complete"))) return false;
        const std::int64_t previous = _active_partial_prefix_bytes;
        const std::int64_t step = total > 0 ? std::max(kPartialStepBytes, total / 32) : kPartialStepBytes;
        if (previous > 0 && prefix < previous + step) return false;
        QString id;
        try {
            id = svc.start_for_cached_prefix(decode_path_for(ref, data_path), p, prefix, _active_duration_ms, 0,
                                             expect_id());
        } catch (const std::exception& e) {
            _log(LogLevel::Error, "partial waveform not started: " + describe(e));
            return false;
        }
        if (id.isEmpty()) return false;
        write_active([&] {
            _active_partial_prefix_bytes = prefix;
            _active_wave_id = id;
        });
        return true;
    }

    void _handle_media_cache_progress(const QVariant& payload) {
        const auto v = as_tuple(payload);
        if (!v || v->size() != 6) return;
        const QString path = strip_blanks(to_text(v->at(0)));
        const QString active = strip_blanks(active_path());
        if (path.isEmpty() || active.isEmpty()) return;
        const QString path_base = base_of(path);
        const QString active_base = base_of(active);
        // Equal bases suffice: an event about the URL concerns a playing range of it and back.
        if (path_base != active_base && path != active) return;
        if (!WaveformService::_is_stream_source(active_base)) return;
        const QString status = to_text(v->at(1));
        if (status == QLatin1String("complete")) {
            write_active([&] { _active_partial_prefix_bytes = 0; });
            _request_cache_entry(active);
        } else if (status == QLatin1String("caching") || status == QLatin1String("buffering_start") ||
                   status == QLatin1String("buffering_seek")) {
            _request_cache_entry(active);
        }
    }

    // ---- listener side, on build threads

    // Forwards one event of the build `wave_id` to the user interfaces when it is the active one,
    // and records it for a replay; a start begins the record anew.
    void forward(const QString& wave_id, std::int64_t opcode, const QVariantList& payload, bool starts) {
        std::lock_guard g(_replay_lock);
        if (!forwarded(wave_id)) return;
        if (starts) {
            _replay_wave_id = wave_id;
            _replay_events.clear();
        }
        if (wave_id == _replay_wave_id) _replay_events.emplace_back(opcode, payload);
        publish(T_UI, opcode, payload);
    }

    // Sends the active wave's record again, from its start on.
    void replay_active_wave() {
        std::lock_guard g(_replay_lock);
        if (_replay_wave_id.isEmpty() || !forwarded(_replay_wave_id)) return;
        for (const auto& [opcode, payload] : _replay_events) publish(T_UI, opcode, payload);
    }

    // The logical path to report when `wave_id` is the active one.
    std::optional<QString> forwarded(const QString& wave_id, const QString& fallback_path = {}) const {
        if (_stop.cancelled()) return std::nullopt;
        std::lock_guard g(_active_lock);
        if (wave_id != _active_wave_id) return std::nullopt;
        return _active_path.isEmpty() ? fallback_path : _active_path;
    }
};

WaveformBusHandler::WaveformBusHandler(std::shared_ptr<EventBus> bus, std::weak_ptr<WaveformService> service,
                                       LoggerPtr logger)
    : _core(std::make_shared<Core>()) {
    _core->_bus = std::move(bus);
    _core->_svc = std::move(service);
    _core->_logger = std::move(logger);
    // The worker owns the core, so it may outlive a timed-out join safely.
    _core->_thr.start("WaveformWorker", [core = _core] { core->_worker_loop(); });
    std::weak_ptr<Core> weak = _core;
    _core->_subscription = _core->_bus->subscribe(T_WAVEFORM_SERVICE, [weak](const BusMessagePtr& msg) {
        if (auto core = weak.lock()) core->_on_bus_msg(msg);
    });
    _core->_log(LogLevel::Debug, "init sender_id '" + std::to_string(_core->_sender_id) + "'");
}

WaveformBusHandler::~WaveformBusHandler() {
    try {
        if (_core->_subscription) _core->_bus->unsubscribe(T_WAVEFORM_SERVICE, *_core->_subscription);
        _core->_stop.cancel();  // wakes the worker if it waits for a message
        _core->_thr.join_for(0.5);
    } catch (...) {
        // Destruction goes on: the worker owns what it still touches.
    }
}

void WaveformBusHandler::publish(std::int64_t target, std::int64_t opcode, const QVariant& payload,
                                 std::int64_t corr_id, std::int64_t reply_to) {
    _core->publish(target, opcode, payload, corr_id, reply_to);
}

void WaveformBusHandler::shutdown(double drain_timeout_sec) {
    auto& c = *_core;
    // Builds that outlive the quit forward nothing from now on.
    c._stop.cancel();  // wakes the worker if it waits for a message
    c._thr.join_for(drain_timeout_sec);
    if (auto svc = c._svc.lock()) {
        try {
            svc->shutdown();
        } catch (const std::exception& e) {
            c._log(LogLevel::Error, "service shutdown failed: " + describe(e));
        }
    }
}

void WaveformBusHandler::on_started(const WaveformResult& result) {
    const auto path = _core->forwarded(result.wave_id, result.path);
    if (!path) return;
    _core->forward(result.wave_id, WFE_WAVE_STARTED,
                   QVariantList{result.wave_id, *path, QVariant::fromValue<qlonglong>(result.points),
                                QVariant::fromValue<qlonglong>(result.duration_ms)},
                   true);
}

void WaveformBusHandler::on_chunk(const QString& wave_id, std::int64_t start, const std::vector<float>& mins,
                                  const std::vector<float>& maxs) {
    if (!_core->forwarded(wave_id)) return;
    _core->forward(wave_id, WFE_WAVE_CHUNK,
                   QVariantList{wave_id, QVariant::fromValue<qlonglong>(start), as_doubles(mins), as_doubles(maxs)},
                   false);
}

void WaveformBusHandler::on_done(const QString& wave_id) {
    _core->forward(wave_id, WFE_WAVE_DONE, QVariantList{wave_id}, false);
}

void WaveformBusHandler::on_error(const QString& wave_id, const QString& message) {
    _core->forward(wave_id, WFE_WAVE_ERROR, QVariantList{wave_id, message}, false);
}

WaveformBusHandler::ActiveWave WaveformBusHandler::active() const {
    std::lock_guard g(_core->_active_lock);
    return ActiveWave{_core->_active_path, _core->_active_wave_id, _core->_active_duration_ms,
                      _core->_active_cache_wave_path, _core->_active_partial_prefix_bytes};
}

}  // namespace vantoli
