#pragma once

// The browser remote: an HTTP and WebSocket server on the local network that mirrors the
// playlists, transport, bookmarks and waveform to every open page and turns the pages' commands
// into bus requests through the same domain routers the desktop window uses.
//
// Threads. The server, its routes, its WebSockets and every frame sent run on one Qt event loop
// (the thread that created the application). The browser views are driven by their routers on
// the bus thread and hand their frames to the broadcaster, which queues them to the server's
// loop (see web_frames.h and web_views.h).

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <cstddef>
#include <memory>
#include <map>

#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"
#include "vantoli/ui/web/web_controller.h"
#include "vantoli/ui/web/web_frames.h"
#include "vantoli/ui/web/web_request_policy.h"
#include "vantoli/ui/web/web_views.h"

class QTcpSocket;
class QWebSocket;
class QTimer;

namespace vantoli {

struct WebOptions {
    WebLimits limits;
    WebHttpLimits http;
    // The logo file; empty: "ui/resources/images/web_vantoli_logo.png" beside the program.
    QString logo_path;
};

class WebHttpServer;

class WebApp : public QObject {
    Q_OBJECT
public:
    WebApp(std::shared_ptr<EventBus> event_bus, LoggerPtr logger, WebOptions options);
    ~WebApp() override;

    // Binds the server, then (only then) lets frames flow and posts UI_EV_WEB_READY. Returns the
    // port listened on; Error "Failed to listen on <host>:<port>" when it cannot bind.
    int listen(const QString& host, int port);

    // Answers one plain HTTP request (not an upgrade).
    WebAnswer handle_request(const WebRequest& request);
    // Handles one text message of a page; false when the page's connection is to end.
    bool handle_ws_text(const QString& text);

    WebUiController& controller() { return *_controller; }
    std::size_t page_count() const { return _pages.size(); }
    // Connections held for plain HTTP and WebSocket handshakes under way.
    std::size_t http_connection_count() const;
    // Whether a timer of the loop runs: the connection sweeper or the pages' stall check. With
    // no client neither does, and an idle remote never wakes.
    bool timers_running() const;

    static constexpr const char* TITLE = "Vantoli Web UI";

private:
    void _accept(QWebSocket* ws, QTcpSocket* socket);
    void _end(QWebSocket* ws, int close_code, const QString& reason = QString());
    WebAnswer _state_answer() const;
    QString _logo_path() const;

    std::shared_ptr<EventBus> _bus;
    LoggerPtr _logger;
    WebOptions _options;
    QString _local_host_name;
    std::unique_ptr<WebUiController> _controller;
    WebHttpServer* _server = nullptr;
    QTimer* _stall_timer = nullptr;
    // The open pages, each with the address it counts under (WebHttpServer::peer_key).
    std::map<QWebSocket*, QHostAddress> _pages;
};

// Creates the application on the calling thread, which then runs its event loop. The controller
// follows the bus at once; frames flow once `listen` has succeeded.
std::unique_ptr<WebApp> create_web_app(std::shared_ptr<EventBus> event_bus, LoggerPtr logger = nullptr,
                                       WebOptions options = {});

}  // namespace vantoli
