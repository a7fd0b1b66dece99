// The frame broadcaster: frames from any thread to every page, sent on the server's loop.

#include "vantoli/ui/web/web_frames.h"

#include <QMetaObject>
#include <QString>
#include <QTcpSocket>
#include <QWebSocket>
#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>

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

void WebFrameText::_write_text(std::string& out) const {
    if (!_write) {
        out += WebBroadcaster::serialise(_typ, _data ? _data() : OrderedJson::object());
        return;
    }
    out += "{\"type\":";
    out += OrderedJson(_typ).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    out += ",\"data\":";
    _write(out);
    out += '}';
}

std::string WebFrameText::utf8() const {
    std::string out;
    _write_text(out);
    return out;
}

namespace {

// The longest header of a server's frame: two bytes and a 64-bit length.
constexpr std::size_t MAX_FRAME_HEADER = 10;

}  // namespace

const QByteArray& WebFrameText::wire() {
    if (_built.load(std::memory_order_acquire)) return *_wire;
    std::lock_guard g(_lock);
    if (_wire) return *_wire;
    // The text is written after room for the header, which goes in front once its length is known.
    std::string out(MAX_FRAME_HEADER, '\0');
    try {
        _write_text(out);
    } catch (...) {
        // A frame whose data cannot be built is lost alone; the pages stay.
        try {
            _failure = current_error_text();
        } catch (...) {
            // No memory for the reason: the frame is lost all the same, untold.
        }
        _wire = QByteArray();
        _data = nullptr;
        _write = nullptr;
        _built.store(true, std::memory_order_release);
        return *_wire;
    }
    std::size_t length = out.size() - MAX_FRAME_HEADER;
    if (!QByteArrayView(out.data() + MAX_FRAME_HEADER, static_cast<qsizetype>(length)).isValidUtf8()) {
        // A page closes its connection on a text frame that is no UTF-8: broken sequences become
        // replacement characters, as the WebSocket's own text conversion would make them.
        const QByteArray fixed =
            QString::fromUtf8(out.data() + MAX_FRAME_HEADER, static_cast<qsizetype>(length)).toUtf8();
        out.resize(MAX_FRAME_HEADER);
        out.append(fixed.constData(), static_cast<std::size_t>(fixed.size()));
        length = static_cast<std::size_t>(fixed.size());
    }
    // FIN and the text opcode, then the length in the shortest form; a server's frames are not
    // masked.
    unsigned char header[MAX_FRAME_HEADER];
    std::size_t n = 0;
    header[n++] = 0x81;
    if (length < 126) {
        header[n++] = static_cast<unsigned char>(length);
    } else if (length <= 0xffff) {
        header[n++] = 126;
        header[n++] = static_cast<unsigned char>(length >> 8);
        header[n++] = static_cast<unsigned char>(length);
    } else {
        header[n++] = 127;
        for (int shift = 56; shift >= 0; shift -= 8) header[n++] = static_cast<unsigned char>(std::uint64_t(length) >> shift);
    }
    const std::size_t at = MAX_FRAME_HEADER - n;
    std::copy(header, header + n, out.begin() + static_cast<std::ptrdiff_t>(at));
    _wire = QByteArray(out.data() + at, static_cast<qsizetype>(out.size() - at));
    _header = static_cast<qsizetype>(n);
    // What built it is no longer needed; a large record may go as soon as nothing else holds it.
    _data = nullptr;
    _write = nullptr;
    _built.store(true, std::memory_order_release);
    return *_wire;
}

QByteArray WebFrameText::payload() {
    const QByteArray& w = wire();
    return w.isEmpty() ? QByteArray() : w.sliced(_header);
}

bool WebFrameText::built() const { return _built.load(std::memory_order_acquire); }

std::string WebFrameText::take_failure() {
    if (!built() || _failure.empty() || _failure_taken.exchange(true)) return {};
    return _failure;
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
// A page socket's send buffer (the system doubles it). Left to grow, each socket takes megabytes
// at a time: with 64 pages greeted at once, one turn of the loop over their sockets took over
// 100 ms, and a ping waited that long; at this size the turn stays within a few milliseconds,
// and a page on a local network still takes a 20,000-track snapshot in well under a second.
constexpr int PAGE_SEND_BUFFER = 128 * 1024;
// How long one turn of the loop queues frames handed over to the pages before the loop's other
// events have their turn: an import hands over tens of thousands of row changes.
constexpr auto HANDED_OVER_TURN = std::chrono::milliseconds(5);

}  // namespace

struct WebBroadcaster::Page {
    QPointer<QWebSocket> ws;
    QPointer<QTcpSocket> socket;  // the WebSocket's own, which the frames are written to
    std::deque<Queued> queue;
    std::int64_t queued_bytes = 0;    // everything waiting in the queue
    std::int64_t replaceable = 0;     // of which a snapshot that the next one replaces
    std::int64_t in_flight = 0;       // the last frame handed to the socket
    // The playlists record the page holds once everything queued has been sent.
    std::uint64_t playlists_version = 0;
    std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
    QMetaObject::Connection written;
};

WebBroadcaster::WebBroadcaster(WebLimits limits, LoggerPtr logger) : _limits(limits), _logger(std::move(logger)) {}

void WebBroadcaster::_log_lost(WebFrameText& text) const {
    const std::string why = text.take_failure();
    if (!why.empty())
        log_line(_logger, LogLevel::Warning, "[WEB] ",
                 "a \"" + text.typ() + "\" frame could not be built and went to no page: " + why);
}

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

bool WebBroadcaster::join_builders(double seconds) { return _builders.join_for(seconds); }

void WebBroadcaster::cancel_builders() { _builders.cancel_all(); }

void WebBroadcaster::run_on_loop(std::function<void()> task) {
    const std::shared_ptr<Loop> loop = _current_loop();
    if (!loop) return;
    std::lock_guard g(loop->m);
    QObject* target = loop->target;
    if (!target) return;
    post_handed_over(target, std::move(task),
                     [target](auto run) { QMetaObject::invokeMethod(target, std::move(run), Qt::QueuedConnection); });
}

bool WebBroadcaster::build_apart(std::function<void()> build, std::function<void()> then) {
    const std::shared_ptr<Loop> loop = _current_loop();
    if (!loop) return false;
    // The worker owns what it touches: what it was given and the loop's record, both shared.
    return _builders.start("VantoliWebText", [build = std::move(build), then = std::move(then), loop](const CancelToken&) {
        try {
            build();
        } catch (...) {
            // What the build could not make, `then` finds not made.
        }
        std::lock_guard g(loop->m);
        QObject* target = loop->target;
        if (!target) return;  // the server has stopped: nobody waits for it
        post_handed_over(target, then,
                         [target](auto run) { QMetaObject::invokeMethod(target, std::move(run), Qt::QueuedConnection); });
    });
}

void WebBroadcaster::set_playlists_source(std::function<WsMessage()> source) { _playlists_source = std::move(source); }

WebBroadcaster::Page* WebBroadcaster::_page(QWebSocket* ws) {
    for (const auto& p : _pages)
        if (p->ws == ws) return p.get();
    return nullptr;
}

void WebBroadcaster::add(QWebSocket* ws, QTcpSocket* socket) {
    if (!ws || !socket || _page(ws)) return;
    auto p = std::make_unique<Page>();
    p->ws = ws;
    p->socket = socket;
    // The system takes at most this much of a page's frames at a time, so one turn of the loop
    // that feeds many pages moves little for each, and a request between turns waits little.
    socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, PAGE_SEND_BUFFER);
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

void WebBroadcaster::greet(QWebSocket* ws, QTcpSocket* socket, const std::vector<WsMessage>& frames) {
    add(ws, socket);
    Page* p = _page(ws);
    if (!p) return;
    // A greeting goes in its own order: the playlists first, as the page shows them first.
    for (const WsMessage& m : frames) _queue(*p, m, false);
    if (!_pump(*p)) {
        remove(ws);
        _drop(ws);
    }
}

std::int64_t WebBroadcaster::largest_pending() const {
    std::int64_t most = 0;
    for (const auto& p : _pages)
        most = std::max<std::int64_t>(most, p->queued_bytes + (p->socket ? p->socket->bytesToWrite() : 0));
    return most;
}

std::size_t WebBroadcaster::frames_waiting() const {
    std::size_t n = 0;
    for (const auto& p : _pages) n += p->queue.size();
    return n;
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
    (msg.version != 0 ? loop->playlists : loop->others).push_back(std::move(msg));
    if (!loop->turn_posted) _post_turn(loop);
}

void WebBroadcaster::_post_turn(const std::shared_ptr<Loop>& loop) {
    loop->turn_posted = true;
    std::weak_ptr<WebBroadcaster> self = weak_from_this();
    QObject* target = loop->target;
    post_handed_over(
        target,
        [self, loop] {
            if (auto b = self.lock()) b->_take_handed_over(loop);
        },
        [target](auto run) { QMetaObject::invokeMethod(target, std::move(run), Qt::QueuedConnection); });
}

void WebBroadcaster::_take_handed_over(const std::shared_ptr<Loop>& loop) {
    const auto until = std::chrono::steady_clock::now() + HANDED_OVER_TURN;
    for (bool first = true;; first = false) {
        WsMessage msg;
        {
            std::lock_guard g(loop->m);
            const bool empty = loop->others.empty() && loop->playlists.empty();
            if (empty || !loop->target) {
                loop->turn_posted = false;
                return;
            }
            if (!first && std::chrono::steady_clock::now() >= until) {
                // The loop's other events (requests, pages' sockets) go first; the frames still
                // handed over, on the next turn.
                _post_turn(loop);
                return;
            }
            std::deque<WsMessage>& from = loop->others.empty() ? loop->playlists : loop->others;
            msg = std::move(from.front());
            from.pop_front();
        }
        _broadcast_logged(msg);
    }
}

void WebBroadcaster::_broadcast_logged(const WsMessage& msg) {
    try {
        broadcast(msg);
    } catch (...) {
        // A frame that cannot be queued is lost alone; the pages stay. Nothing may leave this
        // call, which the server's loop runs.
        try {
            log_current_error(_logger, LogLevel::Warning, "[WEB] ", "a \"" + msg.typ() + "\" frame could not be sent");
        } catch (...) {
            log_current_error(_logger, LogLevel::Warning, "[WEB] ", "a frame could not be sent");
        }
    }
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
    p.queue.push_back(Queued{msg.text, true, true, 0});
    p.playlists_version = msg.version;
}

void WebBroadcaster::_queue(Page& p, const WsMessage& msg, bool ahead_of_playlists) {
    if (msg.version == 0) {
        if (!ahead_of_playlists) {
            p.queue.push_back(Queued{msg.text, false, false, 0});
            return;
        }
        // Behind the other areas' frames waiting, ahead of the playlists' behind them: a page that
        // takes in a growing library has many of those waiting, and a Pause's new state must not
        // wait for them all. Each area's own frames keep their order.
        auto at = p.queue.end();
        while (at != p.queue.begin() && std::prev(at)->playlists) --at;
        p.queue.insert(at, Queued{msg.text, false, false, 0});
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
    p.queue.push_back(Queued{msg.text, true, false, 0});
    p.playlists_version = msg.version;
}

bool WebBroadcaster::_pump(Page& p) {
    QWebSocket* ws = p.ws.data();
    QTcpSocket* socket = p.socket.data();
    if (!ws || !socket || !ws->isValid()) return false;
    while (!p.queue.empty() && socket->bytesToWrite() < SOCKET_LOW_WATER) {
        // The first frame that may go: the playlists' frames keep their order behind one whose
        // text a worker still builds, but the other areas' frames go past them, so a Pause's new
        // state never waits for a whole library's text (a second and more for 200,000 tracks).
        auto next = p.queue.begin();
        bool playlists_wait = false;
        for (; next != p.queue.end(); ++next) {
            if (playlists_wait && next->playlists) continue;
            const std::shared_ptr<WebFrameText>& text = next->text;
            if (text->built()) break;
            if (!text->apart()) {
                _serialised.fetch_add(1);
                break;
            }
            if (_build_apart(text)) break;
            playlists_wait = true;
        }
        if (next == p.queue.end()) break;
        Queued q = std::move(*next);
        p.queue.erase(next);
        const QByteArray& frame = q.text->wire();
        if (frame.isEmpty()) {
            _log_lost(*q.text);
            continue;
        }
        // The stall clock starts when frames begin to wait.
        if (socket->bytesToWrite() == 0) p.last_progress = std::chrono::steady_clock::now();
        // Written whole, the frame's bytes are shared with the socket's buffer, not copied. The
        // WebSocket writes only whole frames of its own too, so the two never interleave.
        const qint64 sent = socket->write(frame);
        if (sent != frame.size()) return false;
        p.in_flight = frame.size();
    }
    // What waits is counted once its text exists; a text not built yet is counted when it is.
    std::int64_t queued = 0, replaceable = 0;
    for (Queued& q : p.queue) {
        if (q.bytes == 0 && q.text->built()) q.bytes = q.text->wire().size();
        queued += q.bytes;
        if (q.snapshot) replaceable += q.bytes;
    }
    p.queued_bytes = queued;
    p.replaceable = replaceable;
    // What piles up: the socket's bytes ahead of the frame it is taking now, and what waits that
    // nothing replaces.
    const std::int64_t in_socket = socket->bytesToWrite();
    if ((queued > 0 || in_socket > 0 || !p.queue.empty()) && !_watching) {
        // No check was due, so no page had anything waiting at the last one: every stall clock
        // starts from here.
        _watching = true;
        const auto now = std::chrono::steady_clock::now();
        for (const auto& other : _pages) other->last_progress = now;
        if (_on_waiting) _on_waiting();
    }
    const std::int64_t ahead = std::max<std::int64_t>(0, in_socket - p.in_flight);
    return ahead + queued - replaceable <= _limits.max_pending_bytes;
}

void WebBroadcaster::_pump_all() {
    std::vector<QWebSocket*> failed;
    for (const auto& p : _pages)
        if (!_pump(*p)) failed.push_back(p->ws.data());
    for (QWebSocket* ws : failed) {
        remove(ws);
        _drop(ws);
    }
}

bool WebBroadcaster::_build_apart(const std::shared_ptr<WebFrameText>& text) {
    if (!text->claim_build()) return text->built();  // under way already, or done
    _serialised.fetch_add(1);
    std::weak_ptr<WebBroadcaster> self = weak_from_this();
    if (build_apart([text] { text->wire(); },
                    [self] {
                        if (auto b = self.lock()) b->_pump_all();
                    }))
        return false;
    // No worker to be had: built here, so the pages still get it.
    text->wire();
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
        _queue(*p, msg, true);
        if (!_pump(*p)) failed.push_back(p->ws.data());
    }
    for (QWebSocket* ws : failed) {
        remove(ws);
        _drop(ws);
    }
}

bool WebBroadcaster::drop_stalled() {
    const auto now = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(_limits.stall_ms);
    std::vector<QWebSocket*> stalled;
    bool waiting = false;
    for (const auto& p : _pages) {
        QWebSocket* ws = p->ws.data();
        if (!ws) continue;
        // A frame whose text a worker still builds waits too: its page is looked at again.
        if (!p->queue.empty()) waiting = true;
        if (p->queued_bytes + (p->socket ? p->socket->bytesToWrite() : 0) == 0) {
            p->last_progress = now;
            continue;
        }
        // Only time counts here: a page still reading a large frame is no stalled page.
        if (now - p->last_progress > limit)
            stalled.push_back(ws);
        else
            waiting = true;
    }
    for (QWebSocket* ws : stalled) {
        remove(ws);
        _drop(ws);
    }
    _watching = waiting;
    return waiting;
}

}  // namespace vantoli
