// The frame broadcaster: frames from any thread to every page, sent on the server's loop.

#include "vantoli/ui/web/web_frames.h"

#include <QMetaObject>
#include <QString>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <cmath>
#include <deque>

#include "vantoli/core/errors.h"
#include "vantoli/core/sanitizer_handoff.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

namespace {

constexpr int MAX_JSON_DEPTH = 64;

OrderedJson json_at(const QVariant& v, int depth) {
    if (depth > MAX_JSON_DEPTH) return nullptr;
    if (!v.isValid() || v.isNull()) return nullptr;
    switch (number_kind(v)) {
        case NumberKind::Boolean:
            return v.toBool();
        case NumberKind::Signed:
            return static_cast<std::int64_t>(v.toLongLong());
        case NumberKind::Unsigned:
            return static_cast<std::uint64_t>(v.toULongLong());
        case NumberKind::Real:
            return v.toDouble();
        case NumberKind::None:
            break;
    }
    switch (v.typeId()) {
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

// ---------------------------------------------------------------- frame texts

WebFrameText::WebFrameText(std::string typ, FrameData data) : _typ(std::move(typ)), _data(std::move(data)) {}

WebFrameText::WebFrameText(std::string typ, FrameWriter write) : _typ(std::move(typ)), _write(std::move(write)) {}

std::string WebFrameText::utf8() const {
    if (!_write) return WebBroadcaster::serialise(_typ, _data ? _data() : OrderedJson::object());
    std::string out = "{\"type\":";
    out += OrderedJson(_typ).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    out += ",\"data\":";
    _write(out);
    out += '}';
    return out;
}

const QString& WebFrameText::text() {
    std::lock_guard g(_lock);
    if (!_text) {
        const std::string t = utf8();
        _text = QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
        // What built it is no longer needed; a large record may go as soon as nothing else holds it.
        _data = nullptr;
        _write = nullptr;
    }
    return *_text;
}

bool WebFrameText::built() const {
    std::lock_guard g(_lock);
    return _text.has_value();
}

WsMessage WsMessage::of(const std::string& typ, FrameData data) {
    return WsMessage{std::make_shared<WebFrameText>(typ, std::move(data)), 0, 0};
}

WsMessage WsMessage::of(const std::string& typ, OrderedJson data) {
    auto shared = std::make_shared<const OrderedJson>(std::move(data));
    return of(typ, FrameData([shared] { return *shared; }));
}

WsMessage WsMessage::written(const std::string& typ, FrameWriter write) {
    return WsMessage{std::make_shared<WebFrameText>(typ, std::move(write)), 0, 0};
}

// ---------------------------------------------------------------- broadcaster

namespace {

// A page's socket is given the next frame once what it holds has fallen below this: frames wait
// in the page's queue, where a newer snapshot can still replace an older one.
constexpr qint64 SOCKET_LOW_WATER = 256 * 1024;
// Text handed to the pages' sockets in one turn of the loop, after its first frame: a greeting of
// many pages at once, each with a large snapshot, is spread over turns, so requests and other
// pages are served between them.
constexpr std::int64_t TURN_BUDGET = 1024 * 1024;

}  // namespace

struct WebBroadcaster::Page {
    QPointer<QWebSocket> ws;
    std::deque<Queued> queue;
    std::int64_t queued_bytes = 0;
    // The playlists record the page holds once everything queued has been sent.
    std::uint64_t playlists_version = 0;
    std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
    QMetaObject::Connection written;
};

WebBroadcaster::WebBroadcaster(WebLimits limits) : _limits(limits) {}

WebBroadcaster::~WebBroadcaster() {
    for (const auto& p : _pages) QObject::disconnect(p->written);
}

std::shared_ptr<WebBroadcaster::Loop> WebBroadcaster::_current_loop() const {
    std::lock_guard g(_loop_lock);
    return _loop;
}

void WebBroadcaster::set_loop(QObject* loop) {
    auto l = std::make_shared<Loop>();
    l->target = loop;
    std::lock_guard g(_loop_lock);
    _loop = std::move(l);
}

void WebBroadcaster::close_loop() {
    if (auto l = _current_loop()) {
        std::lock_guard g(l->m);
        l->target = nullptr;
    }
}

void WebBroadcaster::set_playlists_source(std::function<WsMessage()> source) { _playlists_source = std::move(source); }

WebBroadcaster::Page* WebBroadcaster::_page(QWebSocket* ws) {
    for (const auto& p : _pages)
        if (p->ws == ws) return p.get();
    return nullptr;
}

void WebBroadcaster::add(QWebSocket* ws) {
    if (!ws || _page(ws)) return;
    auto p = std::make_unique<Page>();
    p->ws = ws;
    Page* raw = p.get();
    // Any byte the page takes counts as progress, and makes room for what waits.
    std::weak_ptr<WebBroadcaster> self = weak_from_this();
    p->written = QObject::connect(ws, &QWebSocket::bytesWritten, ws, [self, ws](qint64) {
        auto b = self.lock();
        if (!b) return;
        Page* page = b->_page(ws);
        if (!page) return;
        page->last_progress = std::chrono::steady_clock::now();
        if (!b->_pump(*page)) {
            b->remove(ws);
            b->_drop(ws);
        }
    });
    (void)raw;
    _pages.push_back(std::move(p));
}

void WebBroadcaster::remove(QWebSocket* ws) {
    for (auto it = _pages.begin(); it != _pages.end();) {
        if ((*it)->ws.isNull() || (*it)->ws.data() == ws) {
            QObject::disconnect((*it)->written);
            it = _pages.erase(it);
        } else {
            ++it;
        }
    }
}

void WebBroadcaster::greet(QWebSocket* ws, const std::vector<WsMessage>& frames) {
    add(ws);
    Page* p = _page(ws);
    if (!p) return;
    for (const WsMessage& m : frames) _queue(*p, m);
    if (!_pump(*p)) {
        remove(ws);
        _drop(ws);
    }
}

std::int64_t WebBroadcaster::largest_pending() const {
    std::int64_t most = 0;
    for (const auto& p : _pages) most = std::max<std::int64_t>(most, p->queued_bytes + (p->ws ? p->ws->bytesToWrite() : 0));
    return most;
}

void WebBroadcaster::schedule_broadcast(const std::string& typ, OrderedJson data) { schedule(WsMessage::of(typ, std::move(data))); }

void WebBroadcaster::schedule_broadcast(const std::string& typ, FrameData data) { schedule(WsMessage::of(typ, std::move(data))); }

void WebBroadcaster::schedule_text(const std::string& typ, FrameWriter write) { schedule(WsMessage::written(typ, std::move(write))); }

void WebBroadcaster::schedule(WsMessage msg) {
    const std::shared_ptr<Loop> loop = _current_loop();
    if (!loop) return;  // the server has not started: the frame is dropped
    if (msg.is_snapshot()) {
        std::uint64_t seen = _latest_snapshot.load();
        while (seen < msg.version && !_latest_snapshot.compare_exchange_weak(seen, msg.version)) {
        }
    }
    std::lock_guard g(loop->m);
    if (!loop->target) throw ClosedError("the browser interface's server has stopped");
    std::weak_ptr<WebBroadcaster> self = weak_from_this();
    QObject* target = loop->target;
    post_handed_over(
        target,
        [self, msg = std::move(msg)] {
            if (auto b = self.lock()) {
                try {
                    b->broadcast(msg);
                } catch (...) {
                    // A frame whose data cannot be built is lost alone; the pages stay.
                }
            }
        },
        [target](auto run) { QMetaObject::invokeMethod(target, std::move(run), Qt::QueuedConnection); });
}

std::string WebBroadcaster::serialise(const std::string& typ, OrderedJson data) {
    OrderedJson frame = OrderedJson::object();
    frame["type"] = typ;
    frame["data"] = std::move(data);
    return frame.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string WebBroadcaster::frame_text(const WsMessage& msg) { return msg.text->utf8(); }

void WebBroadcaster::_drop(QWebSocket* ws) {
    // The page's own handler learns of it through the disconnect and ends the connection.
    if (ws) ws->abort();
}

void WebBroadcaster::_queue_snapshot(Page& p, const WsMessage& msg) {
    // A complete record: whatever of the playlists still waits for this page is overtaken.
    for (auto it = p.queue.begin(); it != p.queue.end();) {
        if (it->playlists) {
            p.queued_bytes -= it->bytes;
            it = p.queue.erase(it);
        } else {
            ++it;
        }
    }
    p.queue.push_back(Queued{msg.text, true, 0});
    p.playlists_version = msg.version;
}

void WebBroadcaster::_queue(Page& p, const WsMessage& msg) {
    if (msg.version == 0) {
        p.queue.push_back(Queued{msg.text, false, 0});
        return;
    }
    if (p.playlists_version >= msg.version) return;  // the page has it already
    if (msg.is_snapshot()) return _queue_snapshot(p, msg);
    if (p.playlists_version != msg.base) {
        // The page missed what this change applies to (a snapshot overtaken on its way): it gets
        // the record as it is now, which holds this change too.
        if (!_playlists_source) return;
        const WsMessage now = _playlists_source();
        if (now.version > p.playlists_version) _queue_snapshot(p, now);
        return;
    }
    p.queue.push_back(Queued{msg.text, true, 0});
    p.playlists_version = msg.version;
}

bool WebBroadcaster::_pump(Page& p) {
    QWebSocket* ws = p.ws.data();
    if (!ws || !ws->isValid()) return false;
    while (!p.queue.empty() && ws->bytesToWrite() < SOCKET_LOW_WATER) {
        if (_turn_bytes >= TURN_BUDGET && _next_turn(ws)) break;
        Queued q = std::move(p.queue.front());
        p.queue.pop_front();
        p.queued_bytes -= q.bytes;
        if (!q.text->built()) _serialised.fetch_add(1);
        const QString& text = q.text->text();
        // The stall clock starts when frames begin to wait.
        if (ws->bytesToWrite() == 0) p.last_progress = std::chrono::steady_clock::now();
        const qint64 sent = ws->sendTextMessage(text);
        _turn_bytes += text.size();
        if (sent <= 0 && !text.isEmpty()) return false;
    }
    // What waits is counted once its text exists; a text not built yet is counted when it is.
    std::int64_t queued = 0;
    for (Queued& q : p.queue) {
        if (q.bytes == 0 && q.text->built()) q.bytes = q.text->text().size();
        queued += q.bytes;
    }
    p.queued_bytes = queued;
    return p.queued_bytes + ws->bytesToWrite() <= _limits.max_pending_bytes;
}

bool WebBroadcaster::_next_turn(QWebSocket* ws) {
    const std::shared_ptr<Loop> loop = _current_loop();
    QObject* target = nullptr;
    if (loop) {
        std::lock_guard g(loop->m);
        target = loop->target;
    }
    if (!target) return false;  // no loop to come back on: everything goes now
    if (std::find(_waiting.begin(), _waiting.end(), ws) == _waiting.end()) _waiting.emplace_back(ws);
    if (_turn_scheduled) return true;
    _turn_scheduled = true;
    // A timer, not a posted call: the loop looks at its sockets before it fires.
    std::weak_ptr<WebBroadcaster> self = weak_from_this();
    QTimer::singleShot(0, target, [self] {
        auto b = self.lock();
        if (!b) return;
        b->_turn_scheduled = false;
        b->_turn_bytes = 0;
        std::vector<QPointer<QWebSocket>> waiting = std::move(b->_waiting);
        b->_waiting.clear();
        for (const QPointer<QWebSocket>& w : waiting) {
            Page* page = w ? b->_page(w.data()) : nullptr;
            if (page && !b->_pump(*page)) {
                b->remove(w.data());
                b->_drop(w.data());
            }
        }
    });
    return true;
}

void WebBroadcaster::broadcast(const WsMessage& msg) {
    if (_pages.empty()) return;
    // A newer complete snapshot is on its way: this one would only be overtaken.
    if (msg.is_snapshot() && msg.version < _latest_snapshot.load()) return;
    std::vector<QWebSocket*> failed;
    for (const auto& p : _pages) {
        if (!p->ws || !p->ws->isValid()) {
            failed.push_back(p->ws.data());
            continue;
        }
        _queue(*p, msg);
        if (!_pump(*p)) failed.push_back(p->ws.data());
    }
    for (QWebSocket* ws : failed) {
        remove(ws);
        _drop(ws);
    }
}

void WebBroadcaster::drop_stalled() {
    const auto now = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(_limits.stall_ms);
    std::vector<QWebSocket*> stalled;
    for (const auto& p : _pages) {
        QWebSocket* ws = p->ws.data();
        if (!ws) continue;
        if (p->queued_bytes + ws->bytesToWrite() == 0) {
            p->last_progress = now;
            continue;
        }
        // Only time counts here: a page still reading a large frame is no stalled page.
        if (now - p->last_progress > limit) stalled.push_back(ws);
    }
    for (QWebSocket* ws : stalled) {
        remove(ws);
        _drop(ws);
    }
}

}  // namespace vantoli
