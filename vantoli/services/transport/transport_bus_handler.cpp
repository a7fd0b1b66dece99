#include "vantoli/services/transport/transport_bus_handler.h"

#include <QStringList>
#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/blocking_queue.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/core/worker_thread.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {

namespace transport_payload {

std::optional<QVariantList> as_tuple(const QVariant& v) {
    switch (v.typeId()) {
        case QMetaType::QVariantList:
            return v.toList();
        case QMetaType::QStringList: {
            QVariantList out;
            for (const QString& s : v.toStringList()) out.append(s);
            return out;
        }
        default:
            return std::nullopt;
    }
}

std::optional<std::int64_t> to_int(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return std::nullopt;
    try {
        return BusInt(v).value();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<double> to_float(const QVariant& v) {
    double d = 0.0;
    if (number_kind(v) != NumberKind::None) {
        d = v.toDouble();  // true and false read as 1 and 0
    } else if (v.typeId() == QMetaType::QString || v.typeId() == QMetaType::QByteArray) {
        bool ok = false;
        d = v.toString().trimmed().toDouble(&ok);
        if (!ok) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

QString to_text(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return QString();
    switch (v.typeId()) {
        case QMetaType::QString:
            return v.toString();
        case QMetaType::QByteArray:
            return QString::fromUtf8(v.toByteArray());
        case QMetaType::Bool:
            return v.toBool() ? QStringLiteral("True") : QString();
        default:
            break;
    }
    if (auto d = to_float(v)) {
        if (*d == 0.0) return QString();
        return v.toString();
    }
    return v.toString();
}

bool is_map(const QVariant& v) {
    return v.typeId() == QMetaType::QVariantMap || v.typeId() == QMetaType::QVariantHash;
}

}  // namespace transport_payload

namespace {

// What someone waits for, or what is saved from: a track's end or failure (the coordinator goes
// on to the next track), a change of the playing state (the user interfaces, the waveform and
// the resume point follow it), the answer to a state request and the state blob. These wait for
// room on a full bus, until the gateway stops, on the threads that post them: the command thread,
// the progress loop and the start workers, holding the transport's own locks, which no handler
// takes (the handlers only queue commands). The rest are reports that the next one replaces
// (progress, levels, cache progress) or answers a user interface asks again for.
bool must_arrive(std::int64_t opcode) {
    switch (opcode) {
        case TRE_FINISHED:
        case TRE_ERROR:
        case TRE_PLAYBACK_STATE_CHANGED:
        case TRE_STATE:
        case TR_STATE_BYTES:
        // A stored blob it could not read, which storage copies before the key is written
        // again: sent from the command thread or the effects control thread, holding no lock.
        case ST_SET_ASIDE_BLOB:
            return true;
        default:
            return false;
    }
}

}  // namespace

struct TransportBusHandler::Core {
    // Not the bus itself: a command left running by shutdown's time-out may post, or end the
    // service and so unsubscribe, after the bus is gone.
    EventBus::Handle bus;
    std::weak_ptr<TransportService> service;
    std::int64_t sender_id = T_TRANSPORT;
    LoggerPtr logger;
    std::mutex subscription_lock;
    std::optional<EventBus::HandlerId> subscription;  // under subscription_lock
    CancelToken stop;
    BlockingQueue<std::function<void()>> commands{COMMAND_QUEUE_SIZE};
    WorkerThread thread;

    Core(EventBus& b, std::weak_ptr<TransportService> s, LoggerPtr l)
        : bus(b.handle()), service(std::move(s)), logger(std::move(l)) {}

    void log(LogLevel level, const std::string& msg, const std::string& direction = "") const {
        log_line(logger, level, "[TRANSPORT-GW" + direction + "] ", msg);
    }

    void publish(std::int64_t target, std::int64_t opcode, const QVariant& payload, std::int64_t corr_id,
                 std::int64_t reply_to) {
        auto msg = make_message(target, opcode, payload, corr_id, reply_to, sender_id);
        log(LogLevel::Debug, msg->short_text(), " ->");
        try {
            if (must_arrive(opcode))
                bus.post_until_queued(msg, stop);
            else
                bus.post(msg);
        } catch (const std::exception& e) {
            log(LogLevel::Error, std::string("bus post failed: ") + e.what());
        } catch (...) {
            log(LogLevel::Error, "bus post failed: unknown error");
        }
    }

    bool enqueue(std::function<void()> call) {
        if (stop.cancelled()) return false;
        return commands.try_push(std::move(call));
    }

    // Queues `command` to run with the service, if the service still exists then.
    template <class F>
    void enqueue_for_service(F command) {
        enqueue([weak = service, command = std::move(command)] {
            if (auto svc = weak.lock()) command(*svc);
        });
    }

    void run() {
        while (!stop.cancelled()) {
            auto call = commands.pop(stop);
            if (!call || !*call || stop.cancelled()) continue;
            try {
                (*call)();
            } catch (const std::exception& e) {
                // An operation's error ends only that command.
                log(LogLevel::Warning, std::string("command failed: ") + e.what());
            } catch (...) {
                log(LogLevel::Warning, "command failed: unknown error");
            }
        }
    }

    void on_msg(const BusMessagePtr& msg);

};

TransportBusHandler::TransportBusHandler(EventBus& bus, std::weak_ptr<TransportService> service,
                                         LoggerPtr logger, bool auto_load_state,
                                         std::int64_t auto_load_corr_id)
    : _core(std::make_shared<Core>(bus, std::move(service), std::move(logger))) {
    // The thread owns the core, so it may outlive a timed-out join safely.
    _core->thread.start("TransportCommands", [core = _core] { core->run(); });
    // The bus holds the core only weakly: a delivery still running after the unsubscription
    // finds it gone or intact, never destroyed under it.
    std::weak_ptr<Core> weak = _core;
    const auto id = bus.subscribe(_core->sender_id, [weak](const BusMessagePtr& m) {
        if (auto core = weak.lock()) core->on_msg(m);
    });
    {
        std::lock_guard g(_core->subscription_lock);
        _core->subscription = id;
    }
    _core->log(LogLevel::Debug, "init sender_id '" + std::to_string(_core->sender_id) + "'");
    if (auto_load_state)
        publish(T_STORAGE, ST_LOAD_BLOB, QVariantList{STORE_KEY_TRANSPORT}, auto_load_corr_id, 0);
}

TransportBusHandler::~TransportBusHandler() { shutdown(); }

void TransportBusHandler::shutdown() {
    std::optional<EventBus::HandlerId> id;
    {
        std::lock_guard g(_core->subscription_lock);
        id.swap(_core->subscription);
    }
    if (id) {
        try {
            _core->bus.unsubscribe(_core->sender_id, *id);
        } catch (const std::exception& e) {
            _core->log(LogLevel::Warning, std::string("unsubscribe failed: ") + e.what());
        }
    }
    _core->stop.cancel();  // wakes the command thread at once
    if (!_core->thread.is_current() && !_core->thread.join_for(SHUTDOWN_JOIN_SEC))
        _core->log(LogLevel::Warning, "command thread still busy after shutdown; left to finish alone");
}

bool TransportBusHandler::enqueue(std::function<void()> call) { return _core->enqueue(std::move(call)); }

void TransportBusHandler::publish(std::int64_t target, std::int64_t opcode,
                                  const QVariant& payload, std::int64_t corr_id,
                                  std::int64_t reply_to) {
    _core->publish(target, opcode, payload, corr_id, reply_to);
}

void TransportBusHandler::on_msg(const BusMessagePtr& msg) { _core->on_msg(msg); }

// One handler per request. On the bus thread a handler only takes the payload apart and checks
// it; a payload of the wrong shape or type is dropped there. What it turns into runs on the
// command thread.
namespace transport_routes {

using namespace transport_payload;
using payload::map_copy;
using Core = TransportBusHandler::Core;
using S = TransportService;
using Handler = void (*)(Core&, const BusMessage&);

struct Route {
    std::int64_t opcode;
    Handler handler;
};

void on_next_peeked(Core& core, const BusMessage& msg) {
    // Every error of this row is dropped: no prefetch, no report.
    auto t = as_tuple(msg.payload);
    if (!t || t->size() < 5) return;
    auto spid = to_int(t->at(0)), stid = to_int(t->at(1));
    auto npid = to_int(t->at(2)), ntid = to_int(t->at(3));
    if (!spid || !stid || !npid || !ntid) return;
    const QString path = to_text(t->at(4));
    const QVariantMap meta = (t->size() >= 6 && is_map(t->at(5))) ? map_copy(t->at(5)) : QVariantMap();
    core.enqueue_for_service([a = *spid, b = *stid, c = *npid, d = *ntid, path, meta](TransportService& svc) {
        svc.handle_next_prefetch_candidate(a, b, c, d, path, meta);
    });
}

void on_play(Core& core, const BusMessage& msg) {
    auto t = as_tuple(msg.payload);
    if (!t || t->size() < 3) return;
    auto pid = to_int(t->at(0)), tid = to_int(t->at(1));
    if (!pid || !tid) return;
    const QString path = to_text(t->at(2));
    double position = 0.0;
    QVariantMap meta;
    if (t->size() >= 4) {
        if (is_map(t->at(3))) {
            meta = map_copy(t->at(3));
        } else {
            auto p = to_float(t->at(3));
            if (!p) return;
            position = *p;
        }
    }
    if (t->size() >= 5 && is_map(t->at(4))) meta = map_copy(t->at(4));
    core.enqueue_for_service([a = *pid, b = *tid, path, position, meta](TransportService& svc) {
        svc.cmd_play(a, b, path, position, meta);
    });
}

void on_set_gui_dispatcher(Core& core, const BusMessage& msg) {
    // On the bus thread, without the transport's lock: binding only hands the kept effects work
    // to the dispatcher, which queues it for the control thread.
    const auto t = as_tuple(msg.payload);
    const QVariant arg = t ? (t->isEmpty() ? QVariant() : t->at(0)) : msg.payload;
    auto svc = core.service.lock();
    if (!svc) return;
    try {
        svc->set_gui_dispatcher(arg.value<ControlDispatcher>());
    } catch (const std::exception& e) {
        core.log(LogLevel::Error, std::string("GUI dispatcher not bound: ") + e.what());
    }
}

template <void (TransportService::*Command)()>
void on_plain(Core& core, const BusMessage&) {
    core.enqueue_for_service([](TransportService& svc) { (svc.*Command)(); });
}

void on_seek(Core& core, const BusMessage& msg) {
    auto t = as_tuple(msg.payload);
    if (!t || t->size() != 1) return;
    auto p = to_float(t->at(0));
    if (!p) return;
    core.enqueue_for_service([pos = *p](TransportService& svc) { svc.cmd_seek(pos); });
}

template <void (TransportService::*Setter)(std::int64_t)>
void on_set_int(Core& core, const BusMessage& msg) {
    auto t = as_tuple(msg.payload);
    if (!t || t->size() != 1) return;
    auto v = to_int(t->at(0));
    if (!v) return;
    core.enqueue_for_service([x = *v](TransportService& svc) { (svc.*Setter)(x); });
}

void on_set_resample_enabled(Core& core, const BusMessage& msg) {
    auto t = as_tuple(msg.payload);
    if (!t || t->size() != 1) return;
    auto v = to_int(t->at(0));
    if (!v) return;
    core.enqueue_for_service([on = *v != 0](TransportService& svc) { svc.cmd_set_resample_enabled(on); });
}

void on_set_meter_settings(Core& core, const BusMessage& msg) {
    auto t = as_tuple(msg.payload);
    if (!t || t->size() != 1) return;
    const QVariantMap settings = is_map(t->at(0)) ? map_copy(t->at(0)) : QVariantMap();
    core.enqueue_for_service([settings](TransportService& svc) { svc.cmd_set_meter_settings(settings); });
}

void on_set_backend(Core& core, const BusMessage& msg) {
    auto t = as_tuple(msg.payload);
    if (!t || t->size() != 1) return;
    core.enqueue_for_service([id = to_text(t->at(0))](TransportService& svc) { svc.cmd_set_backend(id); });
}

void on_vst_add_plugin(Core& core, const BusMessage& msg) {
    auto t = as_tuple(msg.payload);
    if (!t || t->size() != 2) return;
    auto index = to_int(t->at(1));
    if (!index) return;
    core.enqueue_for_service([path = to_text(t->at(0)), i = *index](TransportService& svc) { svc.cmd_vst_add_plugin(path, i); });
}

void on_vst_move_plugin(Core& core, const BusMessage& msg) {
    auto t = as_tuple(msg.payload);
    if (!t || t->size() != 2) return;
    core.enqueue_for_service([ref = t->at(0), to = t->at(1)](TransportService& svc) { svc.cmd_vst_move_plugin(ref, to); });
}

template <void (TransportService::*Command)(const QVariant&)>
void on_vst_ref(Core& core, const BusMessage& msg) {
    auto t = as_tuple(msg.payload);
    if (!t || t->size() != 1) return;
    core.enqueue_for_service([ref = t->at(0)](TransportService& svc) { (svc.*Command)(ref); });
}

void on_vst_open_editor(Core& core, const BusMessage& msg) {
    auto t = as_tuple(msg.payload);
    if (!t || t->size() != 2) return;
    auto hwnd = to_int(t->at(1));
    if (!hwnd) return;
    core.enqueue_for_service([ref = t->at(0), h = *hwnd](TransportService& svc) { svc.cmd_vst_open_editor(ref, h); });
}

void on_vst_close_editor(Core& core, const BusMessage& msg) {
    auto t = as_tuple(msg.payload);
    if (!t || t->size() != 1) return;
    core.enqueue_for_service([ref = t->at(0), corr = msg.corr_id](TransportService& svc) { svc.cmd_vst_close_editor(ref, corr); });
}

template <void (TransportService::*Command)(const QVariant&, const QString&)>
void on_vst_preset(Core& core, const BusMessage& msg) {
    auto t = as_tuple(msg.payload);
    if (!t || t->size() != 2) return;
    core.enqueue_for_service([ref = t->at(0), name = to_text(t->at(1))](TransportService& svc) { (svc.*Command)(ref, name); });
}

void on_vst_scan_start(Core& core, const BusMessage& msg) {
    auto t = as_tuple(msg.payload);
    if (!t || t->size() != 1) return;
    std::optional<QVariantList> folders;
    if (!counts_as_empty(t->at(0))) folders = as_tuple(t->at(0)).value_or(QVariantList{t->at(0)});
    core.enqueue_for_service([folders](TransportService& svc) { svc.cmd_vst_scan_start(folders); });
}

void on_export_state_bytes(Core& core, const BusMessage& msg) {
    const std::int64_t corr = msg.corr_id;
    const std::int64_t to = msg.reply_to ? msg.reply_to : T_STORAGE;
    core.enqueue_for_service([corr, to](TransportService& svc) {
        if (svc.stored_state_withheld()) {
            // Nothing to write over the stored state, which could not be read; storage itself is
            // never handed such an answer.
            if (to != T_STORAGE)
                svc.bus_handler().publish(to, TR_STATE_BYTES, QVariantList{STORE_KEY_TRANSPORT, QVariant()}, corr);
            return;
        }
        const QByteArray blob = svc.export_state_bytes();
        svc.bus_handler().publish(to, TR_STATE_BYTES, QVariantList{STORE_KEY_TRANSPORT, blob}, corr);
    });
}

void on_import_state_bytes(Core& core, const BusMessage& msg) {
    QByteArray blob;
    QByteArray previous;
    auto t = as_tuple(msg.payload);
    const bool stored = msg.sender == T_STORAGE;
    if (stored && t && t->size() == 2) {
        // With the save before's blob to fall back on.
        const wire::StoredImport s = wire::StoredImport::decode(msg.payload);
        blob = s.blob;
        previous = s.previous;
    } else if (t && t->size() == 1) {
        const QVariant& b = t->at(0);
        if (b.typeId() == QMetaType::QByteArray) blob = b.toByteArray();
        else if (b.typeId() == QMetaType::QString) blob = b.toString().toUtf8();
    }
    core.enqueue_for_service([blob, previous, stored, logger = core.logger](TransportService& svc) {
        try {
            if (stored)
                svc.import_stored_state(wire::StoredImport{blob, previous});
            else
                svc.import_state_bytes(blob);
        } catch (...) {
            // A stored form that cannot be applied counts as nothing stored. The import keeps and
            // reports what it cannot read; what gets here is a fault.
            log_current_error(logger, LogLevel::Warning, "[TRANSPORT-GW] ", "the stored transport state could not be applied");
            try {
                svc.import_state_bytes(QByteArray());
            } catch (...) {
                // An empty blob changes nothing and cannot fail; nothing left to undo.
            }
        }
        svc.cmd_request_device_selected();
    });
}

constexpr auto make_routes() {
    std::array<Route, 38> routes{{
        {PLE_NEXT_PEEKED, &on_next_peeked},
        {TR_CMD_PLAY, &on_play},
        {TR_CMD_SET_GUI_DISPATCHER, &on_set_gui_dispatcher},
        {TR_CMD_STOP, &on_plain<&S::cmd_stop>},
        {TR_CMD_PAUSE, &on_plain<&S::cmd_pause>},
        {TR_CMD_RESUME, &on_plain<&S::cmd_resume>},
        {TR_CMD_SEEK, &on_seek},
        {TR_CMD_REQUEST_STATE, &on_plain<&S::cmd_request_state>},
        {TR_CMD_REQUEST_DEVICES, &on_plain<&S::cmd_request_devices>},
        {TR_CMD_REQUEST_DEVICE_SELECTED, &on_plain<&S::cmd_request_device_selected>},
        {TR_CMD_REQUEST_BACKENDS, &on_plain<&S::cmd_request_backends>},
        {TR_CMD_SELECT_DEVICE, &on_set_int<&S::cmd_select_device_index>},
        {TR_CMD_SET_OUTPUT_SAMPLE_RATE, &on_set_int<&S::cmd_set_output_sample_rate>},
        {TR_CMD_SET_RESAMPLE_ENABLED, &on_set_resample_enabled},
        {TR_CMD_SET_BLOCK_SIZE, &on_set_int<&S::cmd_set_block_size>},
        {TR_CMD_SET_RING_CAPACITY_FRAMES, &on_set_int<&S::cmd_set_ring_capacity_frames>},
        {TR_CMD_SET_VOLUME, &on_set_int<&S::cmd_set_volume>},
        {TR_CMD_SET_VOLUME_BACK, &on_set_int<&S::cmd_set_volume_back>},
        {TR_CMD_SET_MUTE, &on_set_int<&S::cmd_set_mute_value>},
        {TR_CMD_SET_BACK_MUTE, &on_set_int<&S::cmd_set_back_mute_value>},
        {TR_CMD_SET_METER_SETTINGS, &on_set_meter_settings},
        {TR_CMD_SET_BACKEND, &on_set_backend},
        {VST_CMD_REQUEST_STATE, &on_plain<&S::cmd_vst_request_state>},
        {VST_CMD_SCAN_REQUEST_CACHED, &on_plain<&S::cmd_vst_scan_request_cached>},
        {VST_CMD_SCAN_STOP, &on_plain<&S::cmd_vst_scan_stop>},
        {VST_CMD_ADD_PLUGIN, &on_vst_add_plugin},
        {VST_CMD_MOVE_PLUGIN, &on_vst_move_plugin},
        {VST_CMD_REMOVE_PLUGIN, &on_vst_ref<&S::cmd_vst_remove_plugin>},
        {VST_CMD_QUERY_EDITOR_RECT, &on_vst_ref<&S::cmd_vst_query_editor_rect>},
        {VST_CMD_LIST_PRESETS, &on_vst_ref<&S::cmd_vst_list_presets>},
        {VST_CMD_OPEN_EDITOR, &on_vst_open_editor},
        {VST_CMD_CLOSE_EDITOR, &on_vst_close_editor},
        {VST_CMD_SAVE_PRESET, &on_vst_preset<&S::cmd_vst_save_preset>},
        {VST_CMD_DELETE_PRESET, &on_vst_preset<&S::cmd_vst_delete_preset>},
        {VST_CMD_APPLY_PRESET, &on_vst_preset<&S::cmd_vst_apply_preset>},
        {VST_CMD_SCAN_START, &on_vst_scan_start},
        {TR_EXPORT_STATE_BYTES, &on_export_state_bytes},
        {TR_IMPORT_STATE_BYTES, &on_import_state_bytes},
    }};
    std::sort(routes.begin(), routes.end(), [](const Route& a, const Route& b) { return a.opcode < b.opcode; });
    return routes;
}

constexpr auto ROUTES = make_routes();
static_assert(std::adjacent_find(ROUTES.begin(), ROUTES.end(),
                                 [](const Route& a, const Route& b) { return a.opcode == b.opcode; }) == ROUTES.end(),
              "one handler per request");

Handler handler_of(std::int64_t opcode) {
    const auto* it = std::lower_bound(ROUTES.begin(), ROUTES.end(), opcode,
                                     [](const Route& r, std::int64_t op) { return r.opcode < op; });
    return it != ROUTES.end() && it->opcode == opcode ? it->handler : nullptr;
}

}  // namespace transport_routes

void TransportBusHandler::Core::on_msg(const BusMessagePtr& msg) {
    if (!msg) return;
    log(LogLevel::Debug, msg->short_text(), " <-");
    // An opcode without a handler (an event posted here by mistake, or a command this transport
    // does not take) is ignored.
    if (const transport_routes::Handler handler = transport_routes::handler_of(msg->opcode)) handler(*this, *msg);
}

}  // namespace vantoli
