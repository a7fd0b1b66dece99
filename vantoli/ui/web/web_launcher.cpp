#include "vantoli/ui/web/web_launcher.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMetaObject>
#include <QSettings>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "vantoli/backend/cache/http_client.h"
#include "vantoli/core/errors.h"

namespace vantoli {

namespace {

constexpr int DEFAULT_PORT = 8765;
const QString THREAD_NAME = QStringLiteral("VantoliWebUI");

std::mutex _lock;
std::optional<_WebUiInstance> _instance;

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

}  // namespace

// ---------------------------------------------------------------- server thread

WebUiServerThread::WebUiServerThread(std::shared_ptr<EventBus> event_bus, LoggerPtr logger, QString host, int port,
                                     WebOptions options)
    : _bus(std::move(event_bus)),
      _logger(std::move(logger)),
      _host(std::move(host)),
      _port(port),
      _options(std::move(options)) {
    setObjectName(THREAD_NAME);
}

WebUiServerThread::~WebUiServerThread() { stop(); }

int WebUiServerThread::start_listening() {
    std::future<int> result = _listening.get_future();
    start();
    return result.get();
}

void WebUiServerThread::stop(unsigned long wait_ms) {
    if (!isRunning()) return;
    quit();
    wait(wait_ms);
}

bool WebUiServerThread::run_on_server(const std::function<void(WebApp&)>& fn) {
    QObject* anchor = _anchor.load();
    if (!isRunning() || !anchor) return false;
    std::promise<void> done;
    std::future<void> f = done.get_future();
    const bool posted = QMetaObject::invokeMethod(
        anchor,
        [this, &fn, &done] {
            try {
                if (_app) fn(*_app);
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        },
        Qt::QueuedConnection);
    if (!posted) return false;
    f.get();
    return true;
}

void WebUiServerThread::run() {
    std::unique_ptr<WebApp> app;
    int port = 0;
    try {
        app = create_web_app(_bus, _logger, _options);
        port = app->listen(_host, _port);
    } catch (...) {
        _listening.set_exception(std::current_exception());
        return;
    }
    QObject anchor;
    _app = app.get();
    _anchor = &anchor;
    _listening.set_value(port);
    exec();
    _anchor = nullptr;
    _app = nullptr;
    app.reset();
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
    if (_instance && _instance->thread && _instance->thread->isRunning()) return {_instance->host, _instance->port};

    const int real_port = _pick_free_port(host, port);
    // Never destroyed: it serves until the process ends, as a daemon would.
    auto* thread = new WebUiServerThread(std::move(event_bus), std::move(logger), host, real_port);
    try {
        thread->start_listening();
    } catch (...) {
        thread->wait();
        delete thread;
        throw;
    }
    static bool cleanup_added = false;
    if (!cleanup_added && QCoreApplication::instance()) {
        // The loop ends with the application object, so no thread is torn down while it runs.
        qAddPostRoutine(&stop_instance);
        cleanup_added = true;
    }
    _instance = _WebUiInstance{thread, host, real_port};
    return {host, real_port};
}

QUrl open_web_ui(std::shared_ptr<EventBus> event_bus, LoggerPtr logger, const std::function<void(const QUrl&)>& open_url) {
    QSettings settings;
    QString bind_host = setting_text(settings, "web_ui/bind_host", QStringLiteral("0.0.0.0"));
    const QString open_host = setting_text(settings, "web_ui/open_host", QStringLiteral("127.0.0.1"));
    int port = settings.value("web_ui/port", DEFAULT_PORT).toInt();
    if (port == 0) port = DEFAULT_PORT;

    std::tie(bind_host, port) = start_web_ui(std::move(event_bus), std::move(logger), bind_host, port);

    settings.setValue("web_ui/bind_host", bind_host);
    settings.setValue("web_ui/open_host", open_host);
    settings.setValue("web_ui/port", port);
    settings.sync();

    const QUrl url(QStringLiteral("http://%1:%2/").arg(open_host).arg(port));
    try {
        HttpRequest reload(url.toString().toStdString() + "_control/reload", "POST");
        reload.body = "{}";
        reload.add_header("Content-Type", "application/json");
        reload.set_timeout(0.6);
        reload.fail_on_error_status = false;
        (void)http_fetch(reload, 64 * 1024);
    } catch (...) {
        // No page open yet, or the server not answering in time: nothing to reload.
    }
    if (open_url)
        open_url(url);
    else
        QDesktopServices::openUrl(url);
    return url;
}

}  // namespace vantoli
