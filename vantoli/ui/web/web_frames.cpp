// The frame broadcaster: frames from any thread to every page, sent on the server's loop.

#include "vantoli/ui/web/web_frames.h"

#include <QMetaObject>
#include <QWebSocket>
#include <algorithm>
#include <cmath>

#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

namespace {

const std::string PLAYLISTS_SNAPSHOT = "playlists_snapshot";
constexpr int MAX_JSON_DEPTH = 64;

OrderedJson json_at(const QVariant& v, int depth) {
    if (depth > MAX_JSON_DEPTH) return nullptr;
    if (!v.isValid() || v.isNull()) return nullptr;
    switch (v.typeId()) {
        case QMetaType::Bool:
            return v.toBool();
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::Char:
        case QMetaType::SChar:
            return static_cast<std::int64_t>(v.toLongLong());
        case QMetaType::UInt:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
        case QMetaType::UShort:
        case QMetaType::UChar:
            return static_cast<std::uint64_t>(v.toULongLong());
        case QMetaType::Double:
        case QMetaType::Float:
            return v.toDouble();
        case QMetaType::QString:
            return v.toString().toStdString();
        case QMetaType::QByteArray:
            return v.toByteArray().toStdString();
        case QMetaType::QStringList: {
            OrderedJson a = OrderedJson::array();
            for (const QString& s : v.toStringList()) a.push_back(s.toStdString());
            return a;
        }
        case QMetaType::QVariantList: {
            OrderedJson a = OrderedJson::array();
            const QVariantList l = v.toList();
            for (const QVariant& e : l) a.push_back(json_at(e, depth + 1));
            return a;
        }
        case QMetaType::QVariantMap: {
            OrderedJson o = OrderedJson::object();
            const QVariantMap m = v.toMap();
            for (auto it = m.begin(); it != m.end(); ++it) o[it.key().toStdString()] = json_at(it.value(), depth + 1);
            return o;
        }
        case QMetaType::QVariantHash: {
            OrderedJson o = OrderedJson::object();
            const QVariantHash m = v.toHash();
            for (auto it = m.begin(); it != m.end(); ++it) o[it.key().toStdString()] = json_at(it.value(), depth + 1);
            return o;
        }
        default:
            break;
    }
    if (v.canConvert<QVariantList>() && v.typeId() != QMetaType::QString) {
        OrderedJson a = OrderedJson::array();
        const QVariantList l = v.value<QVariantList>();
        for (const QVariant& e : l) a.push_back(json_at(e, depth + 1));
        return a;
    }
    return nullptr;
}

}  // namespace

OrderedJson json_of_variant(const QVariant& v) { return json_at(v, 0); }

_Broadcaster::_Broadcaster(WebLimits limits) : _limits(limits) {}

_Broadcaster::~_Broadcaster() = default;

void _Broadcaster::set_loop(QObject* loop) {
    auto l = std::make_shared<Loop>();
    l->target = loop;
    _loop.store(std::move(l));
}

void _Broadcaster::close_loop() {
    if (auto l = _loop.load()) {
        std::lock_guard g(l->m);
        l->target = nullptr;
    }
}

void _Broadcaster::add(QWebSocket* ws) {
    if (!ws) return;
    for (const Client& c : _clients)
        if (c.ws == ws) return;
    Client c;
    c.ws = ws;
    c.last_progress = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    // Any byte the page takes counts as progress.
    std::weak_ptr<std::chrono::steady_clock::time_point> progress = c.last_progress;
    QObject::connect(ws, &QWebSocket::bytesWritten, ws, [progress](qint64) {
        if (auto p = progress.lock()) *p = std::chrono::steady_clock::now();
    });
    _clients.push_back(std::move(c));
}

void _Broadcaster::remove(QWebSocket* ws) {
    _clients.erase(std::remove_if(_clients.begin(), _clients.end(),
                                  [ws](const Client& c) { return c.ws.isNull() || c.ws.data() == ws; }),
                   _clients.end());
}

void _Broadcaster::schedule_broadcast(const std::string& typ, OrderedJson data) {
    auto shared = std::make_shared<const OrderedJson>(std::move(data));
    schedule_broadcast(typ, [shared] { return *shared; });
}

void _Broadcaster::schedule_broadcast(const std::string& typ, FrameData data) {
    _schedule(_WsMsg{typ, std::move(data), 0, nullptr});
}

void _Broadcaster::schedule_text(const std::string& typ, FrameWriter write) {
    _schedule(_WsMsg{typ, nullptr, 0, std::move(write)});
}

void _Broadcaster::_schedule(_WsMsg msg) {
    const std::shared_ptr<Loop> loop = _loop.load();
    if (!loop) return;  // the server has not started: the frame is dropped
    if (msg.typ == PLAYLISTS_SNAPSHOT) msg.seq = _snapshot_seq.fetch_add(1) + 1;
    std::lock_guard g(loop->m);
    if (!loop->target) throw ClosedError("the browser interface's server has stopped");
    std::weak_ptr<_Broadcaster> self = weak_from_this();
    QMetaObject::invokeMethod(
        loop->target,
        [self, msg = std::move(msg)] {
            if (auto b = self.lock()) {
                try {
                    b->broadcast(msg);
                } catch (...) {
                    // A frame whose data cannot be built is lost alone; the pages stay.
                }
            }
        },
        Qt::QueuedConnection);
}

std::string _Broadcaster::serialise(const std::string& typ, OrderedJson data) {
    OrderedJson frame = OrderedJson::object();
    frame["type"] = typ;
    frame["data"] = std::move(data);
    return frame.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string _Broadcaster::frame_text(const _WsMsg& msg) {
    if (!msg.write) return serialise(msg.typ, msg.data ? msg.data() : OrderedJson::object());
    std::string out = "{\"type\":";
    out += OrderedJson(msg.typ).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    out += ",\"data\":";
    msg.write(out);
    out += '}';
    return out;
}

void _Broadcaster::_drop(QWebSocket* ws) {
    // The page's own handler learns of it through the disconnect and ends the connection.
    if (ws) ws->abort();
}

void _Broadcaster::broadcast(const _WsMsg& msg) {
    if (_clients.empty()) return;
    // A newer complete snapshot is on its way: this one would only be overtaken.
    if (msg.seq != 0 && msg.seq != _snapshot_seq.load()) return;
    const std::string text8 = frame_text(msg);
    _serialised.fetch_add(1);
    const QString text = QString::fromUtf8(text8.data(), static_cast<qsizetype>(text8.size()));
    const std::vector<Client> copy = _clients;
    std::vector<QWebSocket*> failed;
    const auto now = std::chrono::steady_clock::now();
    for (const Client& c : copy) {
        QWebSocket* ws = c.ws.data();
        if (!ws || !ws->isValid()) {
            failed.push_back(ws);
            continue;
        }
        const qint64 pending = ws->bytesToWrite();
        if (pending > _limits.max_pending_bytes) {
            failed.push_back(ws);
            continue;
        }
        // The stall clock starts when frames begin to wait.
        if (pending == 0) *c.last_progress = now;
        const qint64 sent = ws->sendTextMessage(text);
        if (sent <= 0 && !text.isEmpty()) failed.push_back(ws);
    }
    for (QWebSocket* ws : failed) {
        remove(ws);
        _drop(ws);
    }
}

void _Broadcaster::drop_stalled() {
    const auto now = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(_limits.stall_ms);
    std::vector<QWebSocket*> stalled;
    for (const Client& c : _clients) {
        QWebSocket* ws = c.ws.data();
        if (!ws) continue;
        const qint64 pending = ws->bytesToWrite();
        if (pending == 0) {
            *c.last_progress = now;
            continue;
        }
        // Only time counts here: a page still reading a large frame is no stalled page.
        if (now - *c.last_progress > limit) stalled.push_back(ws);
    }
    for (QWebSocket* ws : stalled) {
        remove(ws);
        _drop(ws);
    }
}

}  // namespace vantoli
