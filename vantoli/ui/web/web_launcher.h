#pragma once

// Starting the browser remote from inside the running program: on a thread of its own named
// "VantoliWebUI", at most once per process from the tray and the main menu, on the first port
// from the asked one that can be bound.

#include <QString>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"
#include "vantoli/core/worker_thread.h"
#include "vantoli/ui/web/web_app.h"

namespace vantoli {

// A browser remote server on a thread of its own ("VantoliWebUI", a WorkerThread) with its own
// event loop. The application is created, served and destroyed on that thread. What the thread
// touches lives in state it shares, so a thread that outlives the wait of a stop touches nothing
// freed.
class WebUiServerThread {
public:
    WebUiServerThread(std::shared_ptr<EventBus> event_bus, LoggerPtr logger, QString host, int port,
                      WebOptions options = {});
    // Stops the loop and waits for the thread (see stop()).
    ~WebUiServerThread();
    WebUiServerThread(const WebUiServerThread&) = delete;
    WebUiServerThread& operator=(const WebUiServerThread&) = delete;

    // Starts the thread and waits until its server listens: returns the port. When the server
    // cannot bind, the thread ends and Error "Failed to listen on <host>:<port>" is raised here.
    int start_listening();
    // Stops the server's loop and waits for the thread to end (at most `wait_ms`); a thread that
    // takes longer ends on its own.
    void stop(unsigned long wait_ms = 5000);
    // Whether the server's thread runs.
    bool running() const;

    // Runs `fn` with the application on the server thread and waits for it; false when the
    // server is not running, or stops before it gets to `fn`.
    bool run_on_server(const std::function<void(WebApp&)>& fn);

    struct Shared;

private:
    std::shared_ptr<Shared> _shared;
    WorkerThread _thread;
};

// The running server the launcher started.
struct WebUiInstance {
    WebUiServerThread* thread = nullptr;
    QString host;
    int port = 0;
    // Started here and never destroyed; otherwise adopted, and its starter owns it.
    bool owned = true;
};

// Starts the browser remote once per process and returns its bind host and port; while that
// server runs, a further call returns the same pair whatever it asks. An empty host means
// "127.0.0.1", port 0 means 8765. Waits until the server listens: Error "Failed to listen on
// <host>:<port>" when it cannot; ValueError when the port search runs outside 0 to 65535.
std::pair<QString, int> start_web_ui(std::shared_ptr<EventBus> event_bus, LoggerPtr logger = nullptr,
                                     const QString& host = QStringLiteral("0.0.0.0"), int port = 8765);

// Makes a server the program's command line started (`--ui both`) the process's one, so the
// tray's and the main menu's start find it running instead of starting a second beside it; a
// server already registered and running is kept. `forget_web_ui` undoes it and must come before
// the server is destroyed.
void adopt_web_ui(WebUiServerThread* thread, const QString& host, int port);
void forget_web_ui(const WebUiServerThread* thread);

// The first port from `start_port` that an IPv4 socket can bind on `host` (up to `max_tries`
// ports); `start_port` itself when none can. ValueError for a port outside 0 to 65535.
int _pick_free_port(const QString& host, int start_port, int max_tries = 25);

// What the tray and the main menu do to open the browser remote: read the web settings, start
// the server, store where it runs, tell open pages to reload, and open the address in the
// user's browser (through `open_url`; none: Qt's desktop services). Returns the address opened.
// The reload request is sent without waiting for it (it lasts 0.6 s at most, and its failures
// are dropped), so the GUI thread never waits on the network. Errors of the settings (a stored
// port that is no number: ValueError) and of the start are raised to the caller.
QUrl open_web_ui(std::shared_ptr<EventBus> event_bus, LoggerPtr logger = nullptr,
                 const std::function<void(const QUrl&)>& open_url = {});

}  // namespace vantoli
