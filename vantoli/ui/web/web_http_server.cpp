// The browser remote's HTTP/1.1 server: connections, their limits, and the hand-over of upgrades.

#include "vantoli/ui/web/web_http_server.h"

#include <sys/socket.h>

#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <chrono>

namespace vantoli {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes handed to a socket at a time: the rest of an answer stays in the server's own pieces,
// shared where it can be, until the client has taken what went before.
constexpr qint64 WRITE_SLICE = 256 * 1024;
// After an answer that ends its connection, what the client still sends is read and dropped for
// at most this long and this much, so the answer is not lost to a reset.
constexpr int LINGER_MS = 2000;
constexpr qint64 LINGER_BYTES = 1024 * 1024;

const char* reason_of(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 421: return "Misdirected Request";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 505: return "HTTP Version Not Supported";
        default: return "Unknown";
    }
}

qint64 ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Whether the request line has ended in what has come so far (empty lines before it are passed
// over, as the reader does).
bool has_request_line(const QByteArray& bytes) {
    qsizetype i = 0;
    while (i + 1 < bytes.size() && bytes[i] == '\r' && bytes[i + 1] == '\n') i += 2;
    return bytes.indexOf('\n', i) >= 0;
}

}  // namespace

QHostAddress WebHttpServer::peer_key(const QHostAddress& a) {
    bool v4 = false;
    const quint32 ip = a.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip) : a;
}

struct WebHttpServer::Connection {
    enum class State { head, body, closing, lingering };

    QTcpSocket* socket = nullptr;  // owned
    State state = State::head;
    WebRequestHead head;
    QByteArray body;
    QHostAddress peer;        // as peer_key gives it
    bool in_request = false;  // bytes of a request have arrived, its answer is not due yet
    bool line_done = false;   // the request under way has its whole first line
    int served = 0;           // requests answered
    QList<QByteArray> out;    // answer bytes not yet handed to the socket
    qsizetype out_offset = 0;
    qint64 queued = 0;
    bool close_after = false;
    // A route's answer to come; the requests behind it wait in the socket meanwhile.
    std::shared_ptr<WebLaterAnswer> waiting;
    bool reading = false;  // inside _read_requests
    qint64 lingered = 0;
    Clock::time_point idle_since = Clock::now(), request_since, write_since, linger_since;

    qint64 unsent() const { return queued + socket->bytesToWrite(); }
};

const QList<std::pair<QByteArray, QByteArray>>& WebHttpServer::common_headers() {
    static const QList<std::pair<QByteArray, QByteArray>> h = {
        {"X-Frame-Options", "SAMEORIGIN"},
        {"Content-Security-Policy", "frame-ancestors 'self'"},
    };
    return h;
}

WebHttpServer::WebHttpServer(WebHttpLimits limits, Handler handle, PageHandler page, QObject* parent)
    : QObject(parent), _limits(limits), _handle(std::move(handle)), _page(std::move(page)) {
    _listener = new QTcpServer(this);
    connect(_listener, &QTcpServer::newConnection, this, &WebHttpServer::_on_new_connections);
    _ws = new QWebSocketServer(QStringLiteral("Vantoli Web UI"), QWebSocketServer::NonSecureMode, this);
    // Only whole heads are handed over, so a handshake needs no more than a moment. The WebSocket
    // server does not time out sockets handed to it; the sweeper cuts one that outlasts this.
    _handshake_ms = std::max(100, _limits.request_ms);
    _ws->setHandshakeTimeout(_handshake_ms);
    _ws->setMaxPendingConnections(std::max(1, _limits.max_connections));
    connect(_ws, &QWebSocketServer::newConnection, this, &WebHttpServer::_on_pages);
    _sweeper = new QTimer(this);
    const int shortest =
        std::min({_limits.idle_ms, _limits.request_line_ms, _limits.request_ms, _limits.send_stall_ms, LINGER_MS});
    _sweeper->setInterval(std::clamp(shortest / 4, 10, 250));
    connect(_sweeper, &QTimer::timeout, this, &WebHttpServer::_sweep);
}

WebHttpServer::~WebHttpServer() {
    for (auto& c : _connections) {
        if (c->waiting) c->waiting->unbind();
        c->socket->disconnect(this);
        c->socket->abort();
        delete c->socket;
    }
    _connections.clear();
    for (const Handshake& h : _handshakes) delete h.socket.data();
    _handshakes.clear();
}

quint16 WebHttpServer::listen(const QHostAddress& address, quint16 port) {
    if (!_listener->listen(address, port)) return 0;
    return _listener->serverPort();
}

std::size_t WebHttpServer::connection_count() const {
    std::size_t handshakes = 0;
    for (const Handshake& h : _handshakes)
        if (!h.socket.isNull()) ++handshakes;
    return _connections.size() + handshakes;
}

bool WebHttpServer::sweeping() const { return _sweeper->isActive(); }

void WebHttpServer::_prune_handshakes() {
    // A failed handshake deletes its socket.
    _handshakes.erase(
        std::remove_if(_handshakes.begin(), _handshakes.end(), [](const Handshake& h) { return h.socket.isNull(); }),
        _handshakes.end());
}

void WebHttpServer::_on_pages() {
    while (_ws->hasPendingConnections()) {
        QWebSocket* ws = _ws->nextPendingConnection();
        if (!ws) break;
        // Its handshake has ended: from here on the page counts against the pages' own cap.
        const QHostAddress peer = ws->peerAddress();
        const quint16 peer_port = ws->peerPort(), local_port = ws->localPort();
        QTcpSocket* socket = nullptr;
        _prune_handshakes();
        const auto it = std::find_if(_handshakes.begin(), _handshakes.end(), [&](const Handshake& h) {
            return h.peer_port == peer_port && h.local_port == local_port && h.peer == peer;
        });
        if (it != _handshakes.end()) {
            socket = it->socket.data();
            _handshakes.erase(it);
        }
        ws->setParent(nullptr);
        _page(ws, socket);
    }
}

bool WebHttpServer::_make_room(const QHostAddress& peer) {
    _prune_handshakes();
    // One peer first: at its own cap it makes room among its own connections or gets none, and
    // what it holds never keeps another peer out.
    std::size_t of_peer = 0;
    for (const auto& c : _connections)
        if (c->peer == peer) ++of_peer;
    for (const Handshake& h : _handshakes)
        if (!h.socket.isNull() && peer_key(h.peer) == peer) ++of_peer;
    if (of_peer >= static_cast<std::size_t>(std::max(1, _limits.max_connections_per_peer))) return _close_idlest(&peer);
    if (connection_count() < static_cast<std::size_t>(std::max(1, _limits.max_connections))) return true;
    return _close_idlest(nullptr);
}

bool WebHttpServer::_close_idlest(const QHostAddress* of_peer) {
    // A connection that is idle gives way: a client that only holds connections open cannot
    // keep others out. First the one idle longest of those that never sent a request, then the
    // one idle longest of the kept-alive ones; one with a request under way or an answer unsent
    // stays.
    Connection* oldest = nullptr;
    for (const auto& c : _connections) {
        if (of_peer && c->peer != *of_peer) continue;
        if (c->state != Connection::State::head || c->in_request || c->waiting || c->unsent() > 0) continue;
        if (!oldest || (c->served == 0) > (oldest->served == 0) ||
            ((c->served == 0) == (oldest->served == 0) && c->idle_since < oldest->idle_since))
            oldest = c.get();
    }
    if (!oldest) return false;
    _close(oldest, false);
    return true;
}

void WebHttpServer::_on_new_connections() {
    while (_listener->hasPendingConnections()) {
        QTcpSocket* s = _listener->nextPendingConnection();
        if (!s) break;
        s->setParent(nullptr);
        const QHostAddress peer = peer_key(s->peerAddress());
        if (!_make_room(peer)) {
            s->abort();
            delete s;
            continue;
        }
        // The socket takes no more than one head from the network ahead of the reader.
        s->setReadBufferSize(_limits.max_head_bytes + 4);
        auto c = std::make_unique<Connection>();
        c->socket = s;
        c->peer = peer;
        Connection* raw = c.get();
        _connections.push_back(std::move(c));
        // The sweeper runs while there are connections to watch; with none the loop sleeps.
        if (!_sweeper->isActive()) _sweeper->start();
        connect(s, &QTcpSocket::readyRead, this, [this, raw] { _on_ready(raw); });
        connect(s, &QTcpSocket::bytesWritten, this, [this, raw](qint64) { _on_written(raw); });
        connect(s, &QTcpSocket::disconnected, this, [this, raw] { _forget(raw); });
        _on_ready(raw);  // bytes may have come with the connection
    }
}

void WebHttpServer::_on_ready(Connection* c) {
    if (c->state == Connection::State::lingering) {
        c->lingered += c->socket->skip(c->socket->bytesAvailable());
        if (c->lingered > LINGER_BYTES) _close(c, false);
        return;
    }
    _read_requests(c);
}

void WebHttpServer::_on_written(Connection* c) {
    c->write_since = Clock::now();
    _pump(c);
}

void WebHttpServer::_read_requests(Connection* c) {
    QTcpSocket* s = c->socket;
    c->reading = true;
    struct Done {
        Connection* c;
        ~Done() { c->reading = false; }
    } done{c};
    while ((c->state == Connection::State::head || c->state == Connection::State::body) && !c->waiting) {
        const qint64 available = s->bytesAvailable();
        if (available <= 0) return;
        if (!c->in_request) {
            c->in_request = true;
            c->line_done = false;
            c->request_since = Clock::now();
        }
        if (c->state == Connection::State::head) {
            const QByteArray bytes = s->peek(std::min<qint64>(available, _limits.max_head_bytes + 4));
            const WebHeadRead r =
                read_request_head(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), _limits);
            if (r.kind == WebHeadRead::incomplete) {
                c->line_done = c->line_done || has_request_line(bytes);
                return;
            }
            c->line_done = true;
            if (r.kind == WebHeadRead::refused) return _refuse(c, r.status);
            if (r.head.websocket_upgrade) return _hand_over(c);
            s->skip(static_cast<qint64>(r.head_bytes));
            c->head = r.head;
            c->body.clear();
            if (c->head.content_length > 0) {
                c->state = Connection::State::body;
                c->body.reserve(static_cast<qsizetype>(c->head.content_length));
                if (c->head.expect_continue) {
                    c->out.append(QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
                    c->queued += c->out.back().size();
                    _pump(c);
                }
                continue;
            }
        } else {
            const qint64 want = c->head.content_length - c->body.size();
            c->body += s->read(std::min(want, available));
            if (c->body.size() < c->head.content_length) return;
        }
        // A whole request: answered in order, on the connection it came on.
        WebRequest request = c->head.request;
        request.body = std::move(c->body);
        c->body = QByteArray();
        c->state = Connection::State::head;
        c->in_request = false;
        ++c->served;
        WebAnswer a;
        try {
            a = _handle(request);
        } catch (...) {
            a = WebAnswer{500, "application/json", QByteArray("{\"detail\":\"Internal Server Error\"}"), {}, {}};
        }
        const bool head_only = request.method == "HEAD", close = !c->head.keep_alive;
        if (a.later) {
            // Nothing more is read here until the route has answered.
            c->waiting = a.later;
            a.later->bind([this, c, head_only, close](const WebAnswer& given) { _answer_later(c, given, head_only, close); });
            continue;
        }
        _answer(c, a, head_only, close);
    }
}

void WebHttpServer::_answer_later(Connection* c, const WebAnswer& a, bool head_only, bool close) {
    c->waiting.reset();
    c->idle_since = Clock::now();
    _answer(c, a, head_only, close);
    // The requests that came behind it, unless this runs inside the reading already.
    if (!c->reading && c->state == Connection::State::head) _read_requests(c);
}

void WebHttpServer::_answer(Connection* c, const WebAnswer& a, bool head_only, bool close) {
    // Answers pile up only for a client that sends requests and takes nothing back.
    if (c->unsent() > _limits.max_unsent_bytes) return _close(c, false);
    QByteArray h = "HTTP/1.1 " + QByteArray::number(a.status) + ' ' + reason_of(a.status) + "\r\n";
    h += "Content-Type: " + a.content_type + "\r\n";
    h += "Content-Length: " + QByteArray::number(a.body_size()) + "\r\n";
    if (!a.allow.isEmpty()) h += "Allow: " + a.allow + "\r\n";
    for (const auto& [name, value] : common_headers()) h += name + ": " + value + "\r\n";
    if (close) h += "Connection: close\r\n";
    h += "\r\n";
    const bool was_empty = c->unsent() == 0;
    c->out.append(h);
    c->queued += h.size();
    if (!head_only) {
        for (const QByteArray* piece : {&a.body}) {
            if (piece->isEmpty()) continue;
            c->out.append(*piece);
            c->queued += piece->size();
        }
        for (const QByteArray& piece : a.more_body) {
            if (piece.isEmpty()) continue;
            c->out.append(piece);
            c->queued += piece.size();
        }
    }
    if (was_empty) c->write_since = Clock::now();
    if (close) {
        c->state = Connection::State::closing;
        c->close_after = true;
    }
    _pump(c);
}

void WebHttpServer::_refuse(Connection* c, int status) {
    const QByteArray body = QByteArray("{\"detail\":\"") + reason_of(status) + "\"}";
    _answer(c, WebAnswer{status, "application/json", body, {}, {}}, false, true);
}

void WebHttpServer::_pump(Connection* c) {
    QTcpSocket* s = c->socket;
    while (!c->out.isEmpty() && s->bytesToWrite() < WRITE_SLICE) {
        const QByteArray& piece = c->out.front();
        const qint64 n = std::min<qint64>(piece.size() - c->out_offset, WRITE_SLICE);
        const qint64 written = s->write(piece.constData() + c->out_offset, n);
        if (written < 0) return _close(c, false);
        c->out_offset += written;
        c->queued -= written;
        if (c->out_offset == piece.size()) {
            c->out.removeFirst();
            c->out_offset = 0;
        }
    }
    if (!c->out.isEmpty() || s->bytesToWrite() > 0) return;
    if (c->close_after) return _close(c, true);
    if (!c->in_request) c->idle_since = Clock::now();
}

void WebHttpServer::_hand_over(Connection* c) {
    QTcpSocket* s = c->socket;
    s->disconnect(this);
    const auto it = std::find_if(_connections.begin(), _connections.end(), [c](const auto& p) { return p.get() == c; });
    if (it == _connections.end()) return;
    (*it)->state = Connection::State::closing;
    _bury(std::move(*it));  // the record ends; the socket goes on
    _connections.erase(it);
    // The WebSocket server reads the head itself and owns the socket from here on, deleting it
    // when the handshake fails or the page ends.
    _handshakes.push_back(Handshake{QPointer<QTcpSocket>(s), Clock::now(), s->peerAddress(), s->peerPort(), s->localPort()});
    if (!_sweeper->isActive()) _sweeper->start();
    _ws->handleConnection(s);
}

void WebHttpServer::_close(Connection* c, bool linger) {
    if (linger && c->socket->state() == QAbstractSocket::ConnectedState) {
        // The answer is out: the client learns the end from an orderly close of our side, and
        // what it still sends is dropped until it closes too.
        ::shutdown(static_cast<int>(c->socket->socketDescriptor()), SHUT_WR);
        c->state = Connection::State::lingering;
        c->linger_since = Clock::now();
        c->lingered += c->socket->skip(c->socket->bytesAvailable());
        return;
    }
    c->state = Connection::State::closing;
    c->socket->abort();  // emits disconnected when connected, which forgets the connection
    _forget(c);
}

void WebHttpServer::_forget(Connection* c) {
    const auto it = std::find_if(_connections.begin(), _connections.end(), [c](const auto& p) { return p.get() == c; });
    if (it == _connections.end()) return;
    std::unique_ptr<Connection> gone = std::move(*it);
    _connections.erase(it);
    if (gone->waiting) {
        gone->waiting->unbind();
        gone->waiting.reset();
    }
    gone->state = Connection::State::closing;
    gone->socket->disconnect(this);
    gone->socket->deleteLater();
    _bury(std::move(gone));
}

void WebHttpServer::_bury(std::unique_ptr<Connection> c) {
    // Callers up the stack may still hold the record: it ends once the loop has them all return.
    if (_dead.empty()) QMetaObject::invokeMethod(this, [this] { _dead.clear(); }, Qt::QueuedConnection);
    _dead.push_back(std::move(c));
}

void WebHttpServer::_sweep() {
    std::vector<std::pair<Connection*, bool>> ending;  // (connection, gracefully)
    for (const auto& p : _connections) {
        Connection* c = p.get();
        if (c->state == Connection::State::lingering) {
            if (ms_since(c->linger_since) > LINGER_MS) ending.emplace_back(c, false);
        } else if (c->waiting) {
            // The route that answers later keeps its own time.
        } else if (c->unsent() > 0) {
            if (ms_since(c->write_since) > _limits.send_stall_ms) ending.emplace_back(c, false);
        } else if (c->in_request) {
            // A request line is a few hundred bytes that come in one piece: one that has not ended
            // soon is a client holding the connection, and gets less time than a whole request.
            const qint64 since = ms_since(c->request_since);
            if (since > _limits.request_ms || (!c->line_done && since > _limits.request_line_ms))
                ending.emplace_back(c, false);
        } else if (ms_since(c->idle_since) > _limits.idle_ms) {
            ending.emplace_back(c, false);
        }
    }
    for (const auto& [c, graceful] : ending) _close(c, graceful);
    // A handshake the WebSocket server has neither finished nor refused in its time is cut.
    _prune_handshakes();
    const auto late = std::stable_partition(_handshakes.begin(), _handshakes.end(),
                                            [this](const Handshake& h) { return ms_since(h.since) <= _handshake_ms; });
    std::vector<QPointer<QTcpSocket>> cut;
    for (auto it = late; it != _handshakes.end(); ++it) cut.push_back(it->socket);
    _handshakes.erase(late, _handshakes.end());
    for (const QPointer<QTcpSocket>& s : cut) {
        if (!s) continue;
        s->abort();
        s->deleteLater();
    }
    if (_connections.empty() && _handshakes.empty()) _sweeper->stop();
}

}  // namespace vantoli
