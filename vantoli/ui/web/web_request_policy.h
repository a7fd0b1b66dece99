#pragma once

// What the browser remote's server accepts from the network: a request as the routes read it, the
// answer they give, and the checks that keep pages of other sites from using the server. The
// remote has no password: anyone who reaches the port can control playback. What it does refuse:
// requests whose Host is a name other than this machine's (a hostile name resolving to this
// address), WebSocket upgrades and POSTs whose Origin is another site, any path outside the route
// table, and any command outside the fixed table of the controller.

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantoli {

// One HTTP request as the routes read it.
struct WebRequest {
    std::string method;  // "GET", "POST", ...
    QString path;        // decoded
    QString view;        // the "view" query parameter
    QByteArray host, origin, user_agent;  // headers, empty when absent
    bool has_host = false;
    QByteArray body;
};

class WebLaterAnswer;

struct WebAnswer {
    WebAnswer(int status_ = 200, QByteArray content_type_ = {}, QByteArray body_ = {}, QByteArray allow_ = {},
              QList<QByteArray> more_body_ = {})
        : status(status_),
          content_type(std::move(content_type_)),
          body(std::move(body_)),
          allow(std::move(allow_)),
          more_body(std::move(more_body_)) {}

    int status = 200;
    QByteArray content_type;
    QByteArray body;
    QByteArray allow;  // for 405
    // Sent after `body`, each as it stands: large texts the server keeps anyway (the playlists'
    // record) go out without a copy per answer.
    QList<QByteArray> more_body;
    // When set, the rest is not read: the route answers through it later.
    std::shared_ptr<WebLaterAnswer> later;
    std::int64_t body_size() const;

    static WebAnswer given_later(std::shared_ptr<WebLaterAnswer> later) {
        WebAnswer a;
        a.later = std::move(later);
        return a;
    }
};

// An answer a route gives later, on the server's loop: what it waits for (the player's stored
// state, a large text built on a worker) must not hold up the loop. The connection reads none of
// the requests behind it meanwhile, and the server's time limits leave it alone (the route keeps
// its own). Loop thread only.
class WebLaterAnswer {
public:
    // Sends the answer on the connection it was asked on, once: later calls, and a call once that
    // connection has ended, do nothing. An answer given before the server has taken the route's
    // answer goes out as soon as it does.
    void give(WebAnswer answer) {
        if (_given) return;
        _given = true;
        if (_send) {
            auto send = std::move(_send);
            _send = nullptr;
            send(answer);
        } else {
            _early = std::move(answer);
        }
    }
    bool given() const { return _given; }

private:
    friend class WebHttpServer;
    // The server's side: `send` writes the answer on its connection; cleared when that ends.
    void bind(std::function<void(const WebAnswer&)> send) {
        if (_early) {
            WebAnswer a = std::move(*_early);
            _early.reset();
            send(a);
            return;
        }
        if (!_given) _send = std::move(send);
    }
    void unbind() { _send = nullptr; }

    bool _given = false;
    std::optional<WebAnswer> _early;
    std::function<void(const WebAnswer&)> _send;
};

// What the server takes from one HTTP client before it gives up on it. Browsers stay far below
// each; a client that does not is closed, and the server goes on serving the others.
struct WebHttpLimits {
    // Connections open at once for plain HTTP, a WebSocket handshake included (pages, once open,
    // count against WebLimits::max_pages instead). A further connection is closed at once.
    int max_connections = 64;
    // Of those, connections from one peer address: a browser opens six at most, so one host
    // cannot hold the slots the others need.
    int max_connections_per_peer = 8;
    // A kept-alive connection with no request under way is closed after this long.
    int idle_ms = 5000;
    // A request's first line must have arrived within this long of its first byte.
    int request_line_ms = 3000;
    // A request's head and body must have arrived within this long of its first byte.
    int request_ms = 10000;
    // A request whose head (request line and header fields) is longer is refused with 431.
    std::int64_t max_head_bytes = 64 * 1024;
    // A request whose body is longer is refused with 413 before any of it is read.
    std::int64_t max_body_bytes = 256 * 1024;
    // A connection whose answers wait unsent beyond this, once another answer is due, is closed.
    std::int64_t max_unsent_bytes = 16LL * 1024 * 1024;
    // A connection whose answers wait while the client takes nothing for this long is closed.
    int send_stall_ms = 10000;
};

// The head of one request as read off a connection.
struct WebRequestHead {
    WebRequest request;               // everything but the body
    std::int64_t content_length = 0;  // the body's length
    bool keep_alive = true;           // the connection stays open after the answer
    bool expect_continue = false;     // the client waits for "100 Continue" before its body
    bool websocket_upgrade = false;   // a GET asking to become a WebSocket
};

// What the bytes at the start of a connection's input hold.
struct WebHeadRead {
    enum Kind {
        incomplete,  // no whole head yet (and what is there is within the limit)
        complete,    // a head of `head_bytes` bytes, read into `head`
        refused,     // answer `status` and close the connection
    } kind = incomplete;
    std::size_t head_bytes = 0;
    WebRequestHead head;
    int status = 0;
};

// Reads an HTTP/1.0 or 1.1 request head from the start of `bytes`, taking nothing on trust: the
// head must end within `limits.max_head_bytes` (431 otherwise), the request line and every field
// must be well-formed (400), the version one of those two (505), a body is taken only with a
// Content-Length (411 for a body of another framing) and within `limits.max_body_bytes` (413).
// The body is never looked at here.
WebHeadRead read_request_head(std::string_view bytes, const WebHttpLimits& limits);

// Whether a Host header (with or without a port) names this machine in a way no outside name can
// take: an IP literal, "localhost", or the machine's own name with or without ".local".
bool web_host_allowed(const QByteArray& host_header, const QString& local_host_name);
// Whether an Origin header is absent or names exactly the host and port the request was sent to.
bool web_origin_allowed(const QByteArray& origin, const QByteArray& host_header);

}  // namespace vantoli
