#include "vantoli/services/cli/cli_ipc_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QVariantList>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/event.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/worker_thread.h"

namespace vantoli {

namespace {

constexpr double STOP_WAIT_SEC = 2.0;

void log_cli(const LoggerPtr& logger, LogLevel level, const std::string& msg) {
    log_line(logger, level, "[CLI] ", msg);
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A descriptor closed when it leaves scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// The listener is a plain socket of the system's: a thread Qt did not start has no event
// dispatcher, and Qt's socket server would want one (and says so on the terminal). The loop
// sleeps in poll() until a peer connects or the stop token wakes it; nothing ticks meanwhile.
struct CliIpcServer::Shared {
    std::shared_ptr<EventBus> bus;
    LoggerPtr logger;
    QString path;
    CancelToken stop;
    std::atomic<State> state{State::Off};
    Event settled;

    void fail(const std::string& why) {
        log_cli(logger, LogLevel::Warning, "IPC server failed to start: " + why);
        state = State::Failed;
        settled.set();
    }

    void run() {
        const QByteArray native = QFile::encodeName(path);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (native.isEmpty() || native.size() >= static_cast<qsizetype>(sizeof addr.sun_path))
            return fail("the socket path is empty or too long");
        std::memcpy(addr.sun_path, native.constData(), static_cast<std::size_t>(native.size()));

        const Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (wake.fd < 0) return fail(errno_text("eventfd"));
        const CancelCallback wake_on_stop(stop, [fd = wake.fd] {
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t w = ::write(fd, &one, sizeof one);
        });

        const Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (listener.fd < 0) return fail(errno_text("socket"));
        // A socket left by an instance that ended without removing it; nothing but a socket is
        // ever removed here.
        struct stat st {};
        if (::lstat(native.constData(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(native.constData());
        if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            return fail(errno_text("bind"));
        // Only the owner may connect. Until listen() nobody can, so the mode is set first.
        if (::chmod(native.constData(), S_IRUSR | S_IWUSR) != 0 || ::listen(listener.fd, 16) != 0) {
            const std::string why = errno_text("listen");
            ::unlink(native.constData());
            return fail(why);
        }
        log_cli(logger, LogLevel::Debug, "IPC server listening at " + path.toStdString());
        state = State::Listening;
        settled.set();

        while (!stop.cancelled()) {
            pollfd fds[2] = {{listener.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                log_cli(logger, LogLevel::Warning, errno_text("IPC accept failed: poll"));
                break;
            }
            if (stop.cancelled()) break;
            if (!(fds[0].revents & POLLIN)) continue;
            const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // The peer may have gone between poll and accept; anything else is worth a line.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR)
                    log_cli(logger, LogLevel::Warning, errno_text("IPC accept failed"));
                continue;
            }
            log_cli(logger, LogLevel::Debug, "IPC connection accepted");
            IpcReceive limits;
            limits.cancel = stop;
            _serve_ipc_connection(fd, *bus, logger, limits);
        }
        // The socket file goes with the listener.
        struct stat now {};
        if (::lstat(native.constData(), &now) == 0 && S_ISSOCK(now.st_mode)) ::unlink(native.constData());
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
