#include "vantoli/ui/web/web_launcher.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QDesktopServices>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <mutex>
#include <optional>

#include "vantoli/core/errors.h"
#include "vantoli/core/sanitizer_handoff.h"

namespace vantoli {

namespace {

constexpr int DEFAULT_PORT = 8765;
const QString THREAD_NAME = QStringLiteral("VantoliWebUI");

std::mutex _lock;
std::optional<WebUiInstance> _instance;

// Whether an IPv4 stream socket with SO_REUSEADDR binds (host, port); the socket is closed.
bool can_bind(const QString& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &found) != 0 || !found) return false;
    sockaddr_in addr{};
    std::memcpy(&addr, found->ai_addr, sizeof(addr));
    freeaddrinfo(found);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const int one = 1;
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0;
    ok = ok && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

void stop_instance() {
    std::lock_guard g(_lock);
    if (_instance && _instance->thread) _instance->thread->stop(2000);
}

QString setting_text(QSettings& s, const char* key, const QString& fallback) {
    const QString v = s.value(key, fallback).toString().trimmed();
    return v.isEmpty() ? fallback : v;
}

// The stored port: none, blank or 0 give the default; anything that is not a port number is
// refused, also while a server runs (which would be reused whatever the port asked).
int setting_port(QSettings& s) {
    const QVariant stored = s.value("web_ui/port");
    if (!stored.isValid() || stored.toString().trimmed().isEmpty()) return DEFAULT_PORT;
    bool ok = false;
    const int port = stored.toString().trimmed().toInt(&ok);
    if (!ok || port < 0 || port > 65535)
        throw ValueError("web_ui/port is not a port number: " + stored.toString().left(64).toStdString());
    return port == 0 ? DEFAULT_PORT : port;
}

// Asks the pages open on the server to reload: a POST to its reload route, sent from the GUI
// thread's event loop without waiting for it. Whatever comes back, or nothing within 0.6 s (no
// page open, a server not listening yet or not answering), is dropped.
void post_reload(const QUrl& page) {
    auto* net = new QNetworkAccessManager(QCoreApplication::instance());
    // Our own server on the open host: never through a proxy.
    net->setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(page.resolved(QUrl(QStringLiteral("_control/reload"))));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(600);
    QNetworkReply* reply = net->post(request, QByteArrayLiteral("{}"));
    QObject::connect(reply, &QNetworkReply::finished, net, [reply, net] {
        reply->deleteLater();
        net->deleteLater();
    });
}

}  // namespace

// ---------------------------------------------------------------- server thread

struct WebUiServerThread::Shared {
    std::shared_ptr<EventBus> bus;
    LoggerPtr logger;
    QString host;
    int port = 0;
    WebOptions options;
    std::promise<int> listening;

    std::mutex lock;  // guards what follows
    QObject* anchor = nullptr;  // on the server thread, while its loop may run
    QEventLoop* loop = nullptr;
    WebApp* app = nullptr;

    void run() {
        // The loop comes first: making it gives this thread, which Qt did not start, the event
        // dispatcher the server's sockets need.
        QEventLoop event_loop;
        std::unique_ptr<WebApp> owned;
        int bound = 0;
        try {
            owned = create_web_app(bus, logger, options);
            bound = owned->listen(host, port);
        } catch (...) {
            listening.set_exception(std::current_exception());
            return;
        }
        {
            QObject here;
            {
                std::lock_guard g(lock);
                anchor = &here;
                loop = &event_loop;
                app = owned.get();
            }
            listening.set_value(bound);
            event_loop.exec();
            std::lock_guard g(lock);
            anchor = nullptr;
            loop = nullptr;
            app = nullptr;
        }
        owned.reset();
        // What the application left for deferred deletion goes now, as a Qt thread's end would.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Asks the loop to end; a quit asked before the loop runs ends it as soon as it starts.
    void quit() {
        std::lock_guard g(lock);
        if (!anchor) return;
        QObject* target = anchor;
        post_handed_over(target, [l = loop] { l->quit(); },
                         [target](auto run) { QMetaObject::invokeMethod(target, std::move(run), Qt::QueuedConnection); });
    }
};

WebUiServerThread::WebUiServerThread(std::shared_ptr<EventBus> event_bus, LoggerPtr logger, QString host, int port,
                                     WebOptions options)
    : _shared(std::make_shared<Shared>()) {
    _shared->bus = std::move(event_bus);
    _shared->logger = std::move(logger);
    _shared->host = std::move(host);
    _shared->port = port;
    _shared->options = std::move(options);
}

WebUiServerThread::~WebUiServerThread() { stop(); }

int WebUiServerThread::start_listening() {
    std::future<int> result = _shared->listening.get_future();
    _thread.start(THREAD_NAME.toStdString(), [s = _shared] { s->run(); }, _shared->logger);
    return result.get();
}

void WebUiServerThread::stop(unsigned long wait_ms) {
    if (!_thread.started()) return;
    _shared->quit();
    if (!_thread.join_for(static_cast<double>(wait_ms) / 1000.0))
        log_line(_shared->logger, LogLevel::Warning, "[WEB] ", "the web server thread did not end in time; it ends on its own");
}

bool WebUiServerThread::running() const { return _thread.running(); }

bool WebUiServerThread::run_on_server(const std::function<void(WebApp&)>& fn) {
    // Shared with the call, so a loop that ends before the call runs drops it and the wait
    // below ends with a broken promise instead of waiting for ever.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    {
        std::lock_guard g(_shared->lock);
        if (!_shared->anchor) return false;
        QObject* target = _shared->anchor;
        const bool posted = post_handed_over(
            target,
            [s = _shared, &fn, done] {
                try {
                    WebApp* app = nullptr;
                    {
                        std::lock_guard inner(s->lock);
                        app = s->app;
                    }
                    if (app) fn(*app);
                    done->set_value();
                } catch (...) {
                    done->set_exception(std::current_exception());
                }
            },
            [target](auto run) { return QMetaObject::invokeMethod(target, std::move(run), Qt::QueuedConnection); });
        if (!posted) return false;
    }
    try {
        f.get();
    } catch (const std::future_error&) {
        return false;  // the server stopped before it ran the call
    }
    return true;
}

// ---------------------------------------------------------------- launcher

int _pick_free_port(const QString& host, int start_port, int max_tries) {
    int port = start_port;
    for (int i = 0; i < max_tries; ++i, ++port) {
        if (port < 0 || port > 65535) throw ValueError("port must be 0-65535, got " + std::to_string(port));
        if (can_bind(host, port)) return port;
    }
    return start_port;
}

std::pair<QString, int> start_web_ui(std::shared_ptr<EventBus> event_bus, LoggerPtr logger, const QString& host_in,
                                     int port_in) {
    const QString host = host_in.trimmed().isEmpty() ? QStringLiteral("127.0.0.1") : host_in.trimmed();
    const int port = port_in == 0 ? DEFAULT_PORT : port_in;

    std::lock_guard g(_lock);
    if (_instance && _instance->thread && _instance->thread->running()) return {_instance->host, _instance->port};

    const int real_port = _pick_free_port(host, port);
    // Never destroyed: it serves until the process ends, as a daemon would.
    auto* thread = new WebUiServerThread(std::move(event_bus), std::move(logger), host, real_port);
    try {
        thread->start_listening();
    } catch (...) {
        delete thread;  // its thread has ended, or ends at once
        throw;
    }
    static bool cleanup_added = false;
    if (!cleanup_added && QCoreApplication::instance()) {
        // The loop ends with the application object, so no thread is torn down while it runs.
        qAddPostRoutine(&stop_instance);
        cleanup_added = true;
    }
    _instance = WebUiInstance{thread, host, real_port, /*owned=*/true};
    return {host, real_port};
}

void adopt_web_ui(WebUiServerThread* thread, const QString& host, int port) {
    if (!thread) return;
    std::lock_guard g(_lock);
    if (_instance && _instance->thread && _instance->thread->running()) return;
    _instance = WebUiInstance{thread, host, port, /*owned=*/false};
}

void forget_web_ui(const WebUiServerThread* thread) {
    std::lock_guard g(_lock);
    if (_instance && _instance->thread == thread && !_instance->owned) _instance.reset();
}

QUrl open_web_ui(std::shared_ptr<EventBus> event_bus, LoggerPtr logger, const std::function<void(const QUrl&)>& open_url) {
    QSettings settings;
    QString bind_host = setting_text(settings, "web_ui/bind_host", QStringLiteral("0.0.0.0"));
    const QString open_host = setting_text(settings, "web_ui/open_host", QStringLiteral("127.0.0.1"));
    int port = setting_port(settings);

    std::tie(bind_host, port) = start_web_ui(std::move(event_bus), std::move(logger), bind_host, port);

    settings.setValue("web_ui/bind_host", bind_host);
    settings.setValue("web_ui/open_host", open_host);
    settings.setValue("web_ui/port", port);
    settings.sync();

    const QUrl url(QStringLiteral("http://%1:%2/").arg(open_host).arg(port));
    post_reload(url);
    if (open_url)
        open_url(url);
    else
        QDesktopServices::openUrl(url);
    return url;
}

}  // namespace vantoli
