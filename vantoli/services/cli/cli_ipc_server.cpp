#include "vantoli/services/cli/cli_ipc_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QEventLoop>
#include <QLocalServer>
#include <QVariantList>
#include <atomic>
#include <vector>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/event.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/worker_thread.h"

namespace vantoli {

namespace {

constexpr int ACCEPT_WAIT_MS = 250;
constexpr double STOP_WAIT_SEC = 2.0;

void log_cli(const LoggerPtr& logger, LogLevel level, const std::string& msg) {
    log_line(logger, level, "[CLI] ", msg);
}

// Takes accepted descriptors as they come instead of wrapping them in sockets of its own: the
// frame reader works on the descriptor itself.
class DescriptorServer : public QLocalServer {
public:
    std::vector<int> accepted;

protected:
    void incomingConnection(quintptr descriptor) override { accepted.push_back(static_cast<int>(descriptor)); }
};

}  // namespace

struct CliIpcServer::Shared {
    std::shared_ptr<EventBus> bus;
    LoggerPtr logger;
    QString path;
    CancelToken stop;
    std::atomic<State> state{State::Off};
    Event settled;

    void run() {
        // Qt's socket server wants an event dispatcher in its thread even though it is only
        // polled here; an event loop object gives this thread, which Qt did not start, one.
        const QEventLoop dispatcher;
        DescriptorServer server;
        server.setSocketOptions(QLocalServer::UserAccessOption);
        // A file left by an instance that ended without closing its server.
        QLocalServer::removeServer(path);
        if (!server.listen(path)) {
            log_cli(logger, LogLevel::Warning, "IPC server failed to start: " + server.errorString().toStdString());
            state = State::Failed;
            settled.set();
            return;
        }
        log_cli(logger, LogLevel::Debug, "IPC server listening at " + path.toStdString());
        state = State::Listening;
        settled.set();
        while (!stop.cancelled()) {
            bool timed_out = false;
            server.waitForNewConnection(ACCEPT_WAIT_MS, &timed_out);
            if (server.accepted.empty()) {
                if (timed_out) continue;
                log_cli(logger, LogLevel::Warning, "IPC accept failed: " + server.errorString().toStdString());
                break;
            }
            std::vector<int> fds;
            fds.swap(server.accepted);
            for (int fd : fds) {
                if (stop.cancelled()) {
                    ::close(fd);
                    continue;
                }
                log_cli(logger, LogLevel::Debug, "IPC connection accepted");
                IpcReceive limits;
                limits.cancel = stop;
                _serve_ipc_connection(fd, *bus, logger, limits);
            }
        }
        server.close();  // also removes the socket file
        state = State::Ended;
    }
};

void _serve_ipc_connection(int fd, EventBus& bus, const LoggerPtr& logger, IpcReceive limits) {
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
        log_cli(logger, LogLevel::Warning, "IPC connection of another user dropped");
        return;
    }

    const QByteArray body = _recv_framed(fd, limits);
    if (limits.timed_out) {
        log_cli(logger, LogLevel::Warning, "IPC request not received in time; connection dropped");
        return;
    }
    if (limits.cancelled || body.isEmpty()) return;
    const auto request = _parse_ipc_body(body);
    if (!request) {
        log_cli(logger, LogLevel::Warning, "IPC handling failed (malformed request or bus post error)");
        return;
    }
    log_cli(logger, LogLevel::Debug,
            ("IPC received: mode=" + request->mode + " paths=[" + request->paths.join(", ") + "]").toStdString());
    QVariantList paths;
    for (const QString& p : request->paths) paths << p;
    try {
        bus.post(BusMessage(T_CLI, CLI_CMD_APPLY, QVariantList{request->mode, paths}, 0, 0, 0));
    } catch (...) {
        log_cli(logger, LogLevel::Warning, "IPC handling failed (malformed request or bus post error)");
    }
}

CliIpcServer::CliIpcServer(std::shared_ptr<EventBus> bus, LoggerPtr logger, QString path, CancelToken parent)
    : _shared(std::make_shared<Shared>()) {
    _shared->stop = parent.child();
    _shared->bus = std::move(bus);
    _shared->logger = std::move(logger);
    _shared->path = std::move(path);
}

CliIpcServer::~CliIpcServer() { stop(); }

void CliIpcServer::start() {
    if (_thread.started()) return;
    _shared->state = State::Starting;
    auto shared = _shared;
    _thread.start("cli-ipc", [shared] { shared->run(); }, _shared->logger);
}

bool CliIpcServer::stop() {
    if (!_thread.started()) return true;
    _shared->stop.cancel();
    // One accept wait or one wait between receives, with room for a loaded machine. A thread
    // still running after that owns what it touches (the shared state) and ends on its own.
    const bool ended = _thread.join_for(STOP_WAIT_SEC);
    if (!ended) log_cli(_shared->logger, LogLevel::Warning, "IPC server thread did not end in time");
    _thread = WorkerThread();
    return ended;
}

QString CliIpcServer::address() const { return _shared->state == State::Off ? QString() : _shared->path; }

CliIpcServer::State CliIpcServer::state() const { return _shared->state; }

bool CliIpcServer::wait_settled(double seconds) const { return _shared->settled.wait_for(seconds); }

}  // namespace vantoli
