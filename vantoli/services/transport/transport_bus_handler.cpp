#include "vantoli/services/transport/transport_bus_handler.h"

#include <QStringList>
#include <cmath>
#include <exception>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/text_rules.h"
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

QVariantMap map_copy(const QVariant& v) {
    if (v.typeId() == QMetaType::QVariantHash) {
        QVariantMap out;
        const QVariantHash h = v.toHash();
        for (auto it = h.begin(); it != h.end(); ++it) out.insert(it.key(), it.value());
        return out;
    }
    return v.toMap();
}

}  // namespace

TransportBusHandler::TransportBusHandler(EventBus& bus, TransportService& service,
                                         LoggerPtr logger, bool auto_load_state,
                                         std::int64_t auto_load_corr_id)
    : _bus(bus), _svc(service), _sender_id(T_TRANSPORT), _logger(std::move(logger)) {
    _command_thr.start("TransportCommands", [this] { _command_loop(); });
    _subscription = _bus.subscribe(_sender_id, [this](const BusMessagePtr& m) { on_msg(m); });
    _attached = true;
    _log(LogLevel::Debug, "init sender_id '" + std::to_string(_sender_id) + "'");
    if (auto_load_state) {
        try {
            publish(T_STORAGE, ST_LOAD_BLOB, QVariantList{STORE_KEY_TRANSPORT}, auto_load_corr_id, 0);
        } catch (...) {
        }
    }
}

TransportBusHandler::~TransportBusHandler() { shutdown(); }

void TransportBusHandler::shutdown() {
    if (_attached.exchange(false)) {
        try {
            _bus.unsubscribe(_sender_id, _subscription);
        } catch (...) {
        }
    }
    _stopping = true;
    _commands.try_push(nullptr);  // wakes the command thread at once
    _command_thr.join_for(2.0);
}

bool TransportBusHandler::enqueue(std::function<void()> call) {
    if (_stopping) return false;
    return _commands.try_push(std::move(call));
}

void TransportBusHandler::_command_loop() {
    while (!_stopping) {
        auto call = _commands.pop_for(0.25);
        if (!call || !*call || _stopping) continue;
        try {
            (*call)();
        } catch (...) {
            // An operation's error ends only that command.
        }
    }
}

void TransportBusHandler::publish(std::int64_t target, std::int64_t opcode,
                                  const QVariant& payload, std::int64_t corr_id,
                                  std::int64_t reply_to) {
    auto msg = make_message(target, opcode, payload, corr_id, reply_to, _sender_id);
    _log(LogLevel::Debug, msg->short_text(), " ->");
    try {
        _bus.post(msg);
    } catch (const std::exception& e) {
        _log(LogLevel::Error, std::string("bus post failed: ") + e.what());
    } catch (...) {
        _log(LogLevel::Error, "bus post failed: unknown error");
    }
}

void TransportBusHandler::_log(LogLevel level, const std::string& msg,
                               const std::string& direction) const {
    log_line(_logger, level, "[TRANSPORT-GW" + direction + "] ", msg);
}

void TransportBusHandler::on_msg(const BusMessagePtr& msg) {
    using namespace transport_payload;
    if (!msg) return;
    const std::int64_t op = msg->opcode;
    const QVariant& pl = msg->payload;
    _log(LogLevel::Debug, msg->short_text(), " <-");
    TransportService* svc = &_svc;

    switch (op) {
        case PLE_NEXT_PEEKED: {
            // Every error of this row is dropped: no prefetch, no report.
            auto t = as_tuple(pl);
            if (!t || t->size() < 5) return;
            auto spid = to_int(t->at(0)), stid = to_int(t->at(1));
            auto npid = to_int(t->at(2)), ntid = to_int(t->at(3));
            if (!spid || !stid || !npid || !ntid) return;
            const QString path = to_text(t->at(4));
            const QVariantMap meta =
                (t->size() >= 6 && is_map(t->at(5))) ? map_copy(t->at(5)) : QVariantMap();
            enqueue([svc, a = *spid, b = *stid, c = *npid, d = *ntid, path, meta] {
                try {
                    svc->handle_next_prefetch_candidate(a, b, c, d, path, meta);
                } catch (...) {
                }
            });
            return;
        }
        case TR_CMD_PLAY: {
            auto t = as_tuple(pl);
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
            enqueue([svc, a = *pid, b = *tid, path, position, meta] {
                svc->cmd_play(a, b, path, position, meta);
            });
            return;
        }
        case TR_CMD_STOP:
            enqueue([svc] { svc->cmd_stop(); });
            return;
        case TR_CMD_PAUSE:
            enqueue([svc] { svc->cmd_pause(); });
            return;
        case TR_CMD_SEEK: {
            auto t = as_tuple(pl);
            if (!t || t->size() != 1) return;
            auto p = to_float(t->at(0));
            if (!p) return;
            enqueue([svc, pos = *p] { svc->cmd_seek(pos); });
            return;
        }
        default:
            // Not a transport command (an event posted here by mistake, or a command this
            // transport does not take): ignored.
            return;
    }
}

}  // namespace vantoli
