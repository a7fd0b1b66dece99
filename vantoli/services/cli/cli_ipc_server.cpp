#include "vantoli/services/cli/cli_ipc_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QVariantList>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/event.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/worker_thread.h"
#include "vantoli/services/cli/cli_socket_address.h"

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

// Whether the peer is of this user; a peer of another is dropped with a warning.
bool peer_is_owner(int fd, const LoggerPtr& logger) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid()) return true;
    log_cli(logger, LogLevel::Warning, "IPC connection of another user dropped");
    return false;
}

// Whether requests are still taken: closed by the quit before it takes the state, so that no
// request reaches the bus after the quit has begun to drain what came before.
struct Intake {
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    // Posts between their check and their end.
    int posting = 0;

    bool enter() {
        std::lock_guard g(m);
        if (closed) return false;
        ++posting;
        return true;
    }
    void leave() {
        std::lock_guard g(m);
        --posting;
        cv.notify_all();
    }
    bool close(double seconds) {
        std::unique_lock g(m);
        closed = true;
        return cv.wait_for(g, std::chrono::duration<double>(std::max(0.0, seconds)), [&] { return posting == 0; });
    }
};

// What a connection is answered once its frame is read.
enum class Answer { none, taken, quitting };

// One frame's body: parsed and posted as one CLI_CMD_APPLY. The sender waits for the answer, and
// on a full bus this waits for room (until `stop`) rather than lose the request; a request the
// bus no longer takes, or that comes once the intake is closed, is answered that the instance is
// quitting, so its sender tries again once this instance has ended. `intake` may be null: always
// open.
Answer post_request(const QByteArray& body, EventBus& bus, const LoggerPtr& logger, const CancelToken& stop,
                    Intake* intake) {
    if (body.isEmpty()) return Answer::none;
    const auto request = _parse_ipc_body(body);
    if (!request) {
        log_cli(logger, LogLevel::Warning, "IPC handling failed (malformed request or bus post error)");
        return Answer::none;
    }
    log_cli(logger, LogLevel::Debug,
            ("IPC received: mode=" + request->mode + " paths=[" + request->paths.join(", ") + "]").toStdString());
    if (intake && !intake->enter()) {
        log_cli(logger, LogLevel::Info, "IPC request refused: the program is quitting");
        return Answer::quitting;
    }
    QVariantList paths;
    for (const QString& p : request->paths) paths << p;
    Answer answer = Answer::quitting;
    try {
        if (bus.post_until_queued(BusMessage(T_CLI, CLI_CMD_APPLY, QVariantList{request->mode, paths}, 0, 0, 0), stop))
            answer = Answer::taken;
        else if (!stop.cancelled())
            log_cli(logger, LogLevel::Warning, "IPC request not handed on: the bus has stopped");
    } catch (...) {
        log_cli(logger, LogLevel::Warning, "IPC handling failed (malformed request or bus post error)");
        answer = Answer::none;
    }
    if (intake) intake->leave();
    return answer;
}

// The answer's byte, without waiting: the sender reads it before it closes, and one that has gone
// misses nothing it would have read.
void send_answer(int fd, Answer answer) {
    if (answer == Answer::none) return;
    const char byte = answer == Answer::taken ? IPC_REPLY_TAKEN : IPC_REPLY_QUITTING;
    [[maybe_unused]] const ssize_t n = ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

using Clock = std::chrono::steady_clock;

// A connection read beside the others, with its own deadline.
struct Connection {
    Fd fd;
    Clock::time_point deadline;
    IpcFrameReader frame;
    explicit Connection(int f)
        : fd(f), deadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(IPC_CONNECTION_DEADLINE_SEC))) {}
};

// Takes what the peer has sent so far, its close included, without waiting. A peer that sends a
// large body in one go is read at most 256 KiB at a time, one such share per turn of the loop, so
// the others are read between.
void read_some(Connection& c) {
    char buf[65536];
    for (int share = 0; share < 4 && c.frame.status() == IpcFrameReader::Status::reading; ++share) {
        const std::size_t want = std::min(sizeof buf, c.frame.wanted());
        const ssize_t got = ::recv(c.fd.fd, buf, want, MSG_DONTWAIT);
        if (got > 0) {
            c.frame.take(buf, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) c.frame.end();
        return;
    }
}

}  // namespace

// The listener is a plain socket of the system's: a thread Qt did not start has no event
// dispatcher, and Qt's socket server would want one (and says so on the terminal). The loop
// sleeps in poll() over the listener, the connections in hand and the stop token's wake
// descriptor, until one of them has something or the earliest deadline comes; nothing ticks
// meanwhile. Connections are read side by side, so one that sends nothing holds up no other.
struct CliIpcServer::Shared {
    std::shared_ptr<EventBus> bus;
    LoggerPtr logger;
    QString path;
    CancelToken stop;
    std::atomic<State> state{State::Off};
    Event settled;
    Intake intake;

    void fail(const std::string& why) {
        log_cli(logger, LogLevel::Warning, "IPC server failed to start: " + why);
        state = State::Failed;
        settled.set();
    }

    void run() {
        const QByteArray native = QFile::encodeName(path);
        const UnixSocketAddress addr(native);
        if (!addr.valid()) return fail("the socket path is empty, or too long and its folder cannot be opened");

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
        if (::bind(listener.fd, addr.addr(), addr.size()) != 0)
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

        serve(listener.fd, wake.fd);
        // The socket file goes with the listener; the connections still in hand were closed.
        struct stat now {};
        if (::lstat(native.constData(), &now) == 0 && S_ISSOCK(now.st_mode)) ::unlink(native.constData());
        state = State::Ended;
    }

    void serve(int listener, int wake) {
        std::vector<std::unique_ptr<Connection>> conns;
        std::vector<pollfd> fds;
        while (!stop.cancelled()) {
            // The listener is left alone while the connections in hand are as many as are read
            // at once: the next peer waits in the queue until one of them ends.
            const bool room = conns.size() < IPC_MAX_CONNECTIONS;
            fds.clear();
            fds.push_back({wake, POLLIN, 0});
            fds.push_back({room ? listener : -1, POLLIN, 0});
            int wait_ms = -1;
            const auto now = Clock::now();
            for (const auto& c : conns) {
                fds.push_back({c->fd.fd, POLLIN, 0});
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(c->deadline - now).count();
                const int ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
                wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
            }
            if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
                if (errno == EINTR) continue;
                log_cli(logger, LogLevel::Warning, errno_text("IPC accept failed: poll"));
                break;
            }
            if (stop.cancelled()) break;
            // Each connection that has bytes, or has closed, is read; a whole frame is posted,
            // in the order the connections were accepted.
            for (std::size_t i = 0; i < conns.size(); ++i) {
                Connection& c = *conns[i];
                if (fds[i + 2].revents != 0) read_some(c);
                if (c.frame.status() == IpcFrameReader::Status::done)
                    send_answer(c.fd.fd, post_request(c.frame.take_body(), *bus, logger, stop, &intake));
            }
            const auto after = Clock::now();
            std::erase_if(conns, [&](const std::unique_ptr<Connection>& c) {
                if (c->frame.status() != IpcFrameReader::Status::reading) return true;
                if (after < c->deadline) return false;
                log_cli(logger, LogLevel::Warning, "IPC request not received in time; connection dropped");
                return true;
            });
            if (room && (fds[1].revents & POLLIN)) accept_waiting(listener, conns);
        }
        // Nothing in hand was posted: their senders may try again, and find the next instance.
        for (const auto& c : conns) send_answer(c->fd.fd, Answer::quitting);
    }

    // Takes the peers waiting in the queue, as many as there is room for.
    void accept_waiting(int listener, std::vector<std::unique_ptr<Connection>>& conns) {
        while (conns.size() < IPC_MAX_CONNECTIONS) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // The queue is empty, or the peer went between poll and accept; anything else is
                // worth a line.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR)
                    log_cli(logger, LogLevel::Warning, errno_text("IPC accept failed"));
                return;
            }
            log_cli(logger, LogLevel::Debug, "IPC connection accepted");
            auto c = std::make_unique<Connection>(fd);
            if (peer_is_owner(fd, logger)) conns.push_back(std::move(c));
        }
    }
};

void _serve_ipc_connection(int fd, EventBus& bus, const LoggerPtr& logger, IpcReceive limits) {
    const Fd closer(fd);
    if (!peer_is_owner(fd, logger)) return;
    const QByteArray body = _recv_framed(fd, limits);
    if (limits.timed_out) {
        log_cli(logger, LogLevel::Warning, "IPC request not received in time; connection dropped");
        return;
    }
    if (limits.cancelled) return;
    send_answer(fd, post_request(body, bus, logger, limits.cancel, nullptr));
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
    // The cancel wakes the loop's poll at once; the wait leaves room for a loaded machine. A thread
    // still running after that owns what it touches (the shared state) and ends on its own.
    const bool ended = _thread.join_for(STOP_WAIT_SEC);
    if (!ended) log_cli(_shared->logger, LogLevel::Warning, "IPC server thread did not end in time");
    _thread = WorkerThread();
    return ended;
}

bool CliIpcServer::close_intake(double seconds) { return _shared->intake.close(seconds); }

QString CliIpcServer::address() const { return _shared->state == State::Off ? QString() : _shared->path; }

CliIpcServer::State CliIpcServer::state() const { return _shared->state; }

bool CliIpcServer::wait_settled(double seconds) const { return _shared->settled.wait_for(seconds); }

}  // namespace vantoli
