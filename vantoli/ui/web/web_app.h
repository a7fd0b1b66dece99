#pragma once

// The browser remote: an HTTP and WebSocket server on the local network that mirrors the
// playlists, transport, bookmarks and waveform to every open page and turns the pages' commands
// into bus requests through the same domain routers the desktop window uses.
//
// Threads. The server, its routes, its WebSockets and every frame sent run on one Qt event loop
// (the thread that created the application); nothing long runs there (a large record's text is
// built on a worker). The browser views are driven by their routers on the remote's own threads
// and hand their frames to the broadcaster, which queues them to the server's loop (see
// web_controller.h, web_frames.h and web_views.h).
//
// The start. The playlists and bookmarks services hold the remote's requests until their stored
// state is in, and until their first answers the views hold empty records: a page that connects
// then, or a state read, waits for those answers (at most WebLimits::state_wait_ms), so nobody is
// shown an empty library where the listener has playlists.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <map>
#include <vector>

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

    // Answers one plain HTTP request (not an upgrade). A state read before the stored state is in,
    // or of a large record whose text is not built yet, is answered later (WebAnswer::later).
    WebAnswer handle_request(const WebRequest& request);
    // Handles one text message of a page; false when the page's connection is to end.
    bool handle_ws_text(const QString& text);

    WebUiController& controller() { return *_controller; }
    std::size_t page_count() const { return _pages.size(); }
    // Connections held for plain HTTP and WebSocket handshakes under way.
    std::size_t http_connection_count() const;
    // Whether a timer of the loop runs: the connection sweeper, the pages' stall check, or the
    // watch over pages and reads waiting for the stored state. With no client none does, and an
    // idle remote never wakes.
    bool timers_running() const;
    // Pages greeted and state reads answered only once the stored state is in.
    std::size_t waiting_for_state() const { return _ungreeted.size() + _reads.size(); }

    static constexpr const char* TITLE = "Vantoli Web UI";

private:
    using Clock = std::chrono::steady_clock;
    struct Ungreeted {
        QWebSocket* ws;
        QPointer<QTcpSocket> socket;
        Clock::time_point until;  // greeted with what the views hold from then on
    };
    struct StateRead {
        std::shared_ptr<WebLaterAnswer> answer;
        std::uint64_t version;    // of the playlists record when it came: answered with it or a newer one
        Clock::time_point until;  // answered with what the views hold from then on
        bool due = false;         // the stored state is in, or `until` passed: only a text is awaited
    };

    void _accept(QWebSocket* ws, QTcpSocket* socket);
    void _greet(QWebSocket* ws, QTcpSocket* socket);
    void _end(QWebSocket* ws, int close_code, const QString& reason = QString());
    // Whether the stored state is in (or nothing waits for it).
    bool _state_in() const;
    WebAnswer _state_read();
    WebAnswer _state_answer(const WebPlaylistsRecord& playlists) const;
    WebAnswer _state_answer_or_failure(const WebPlaylistsRecord& playlists) const;
    // Greets the pages and answers the reads that may be, now the state is in or their wait ended.
    void _serve_waiting();
    void _serve_reads();
    void _built(const std::shared_ptr<const WebPlaylistsRecord>& record);
    void _watch_load();
    QString _logo_path() const;

    std::shared_ptr<EventBus> _bus;
    LoggerPtr _logger;
    WebOptions _options;
    QString _local_host_name;
    std::unique_ptr<WebUiController> _controller;
    WebHttpServer* _server = nullptr;
    QTimer* _stall_timer = nullptr;
    // Runs while pages or reads wait for the stored state: asks again for what has not come, and
    // ends the waits that have lasted long enough.
    QTimer* _load_timer = nullptr;
    bool _load_overdue_told = false;
    // The open pages, each with the address it counts under (WebHttpServer::peer_key).
    std::map<QWebSocket*, QHostAddress> _pages;
    // Open pages not greeted yet, and state reads not answered yet, oldest first.
    std::vector<Ungreeted> _ungreeted;
    std::vector<StateRead> _reads;
    // The record whose text a worker builds for the reads.
    std::shared_ptr<const WebPlaylistsRecord> _building;
};

// Creates the application on the calling thread, which then runs its event loop. The controller
// follows the bus at once; frames flow once `listen` has succeeded.
std::unique_ptr<WebApp> create_web_app(std::shared_ptr<EventBus> event_bus, LoggerPtr logger = nullptr,
                                       WebOptions options = {});

}  // namespace vantoli
