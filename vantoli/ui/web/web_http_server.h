#pragma once

// The browser remote's HTTP/1.1 server: a listening socket of its own and a small request reader
// over each connection, so every limit holds before anything is taken from a client. A request
// is read only within the head and body limits (a body past its limit is refused before any of it
// is read), a connection idle or slow in sending its request (or its request line) is closed, one
// whose answers pile up unsent is closed, and connections past the cap, or past one peer's cap,
// are not kept. WebSocket upgrades are handed,
// unread, to a WebSocket server of its own. A route may answer later (WebLaterAnswer): its
// connection then waits, reading nothing more, outside the server's time limits. Everything runs on
// the thread that created it.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "vantoli/ui/web/web_request_policy.h"

class QTcpServer;
class QTcpSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;

namespace vantoli {

class WebHttpServer : public QObject {
public:
    using Handler = std::function<WebAnswer(const WebRequest&)>;
    using PageHandler = std::function<void(QWebSocket*, QTcpSocket*)>;

    // `handle` answers each plain request; `page` takes each WebSocket once its handshake is done
    // (the server no longer owns it), with the socket under it, which the WebSocket owns (null
    // when it cannot be told).
    WebHttpServer(WebHttpLimits limits, Handler handle, PageHandler page, QObject* parent = nullptr);
    ~WebHttpServer() override;

    // The port listened on, 0 when the address cannot be bound.
    quint16 listen(const QHostAddress& address, quint16 port);

    // Connections held for plain HTTP and WebSocket handshakes under way; an open page is not
    // one of them.
    std::size_t connection_count() const;
    // Whether the sweeper that enforces the connection limits runs (only while there are any).
    bool sweeping() const;

    // The address a peer is counted under, for connections and pages alike: an IPv4 peer reached
    // over a dual-stack socket is the same peer as over IPv4.
    static QHostAddress peer_key(const QHostAddress& address);

    // Answer headers every answer carries: no site may show the pages inside a frame of its own.
    static const QList<std::pair<QByteArray, QByteArray>>& common_headers();

private:
    struct Connection;
    // A socket handed to the WebSocket server whose handshake has not ended yet. The WebSocket
    // server keeps using the socket once the page is open, so the page is told by its addresses.
    struct Handshake {
        QPointer<QTcpSocket> socket;
        std::chrono::steady_clock::time_point since;
        QHostAddress peer;
        quint16 peer_port = 0, local_port = 0;
    };
    void _on_new_connections();
    void _on_ready(Connection* c);
    void _on_written(Connection* c);
    void _read_requests(Connection* c);
    void _answer(Connection* c, const WebAnswer& a, bool head_only, bool close);
    void _answer_later(Connection* c, const WebAnswer& a, bool head_only, bool close);
    void _refuse(Connection* c, int status);
    void _hand_over(Connection* c);
    void _on_pages();
    void _prune_handshakes();
    void _pump(Connection* c);
    void _close(Connection* c, bool linger);
    void _forget(Connection* c);
    void _sweep();
    void _bury(std::unique_ptr<Connection> c);
    // Whether a new connection from `peer` may be kept, once the connection idle longest has
    // been closed to make room when a cap is reached: the peer's own cap first, then the total.
    bool _make_room(const QHostAddress& peer);
    bool _close_idlest(const QHostAddress* of_peer);

    WebHttpLimits _limits;
    Handler _handle;
    PageHandler _page;
    QTcpServer* _listener = nullptr;
    QWebSocketServer* _ws = nullptr;
    QTimer* _sweeper = nullptr;
    std::vector<std::unique_ptr<Connection>> _connections;
    std::vector<std::unique_ptr<Connection>> _dead;  // ended, kept until the loop is back
    std::vector<Handshake> _handshakes;
    int _handshake_ms = 0;
};

}  // namespace vantoli
