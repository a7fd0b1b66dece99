/*
 * Two socket servers that play the receiving end of the program's local IPC. Both bind through one
 * helper on the caller's thread and then serve on a thread of their own. One takes a single frame
 * and hands it back through a future. The other loops over connections, choosing each answer by
 * the connection's number, until its destructor wakes it through a pipe and joins it.
 */
#include "support/ipc_listener.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vantoli/services/cli/cli_launch_service.h"
#include "vantoli/services/cli/cli_socket_address.h"

namespace vantoli {

namespace {

// A listening Unix socket at `path`, in place of whatever was there; a path longer than a socket
// address holds is reached as the program reaches it.
int listen_at(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const QByteArray native = QFile::encodeName(path);
    const UnixSocketAddress addr(native);
    EXPECT_TRUE(addr.valid()) << native.constData();
    ::unlink(native.constData());
    EXPECT_EQ(::bind(fd, addr.addr(), addr.size()), 0) << native.constData() << ": " << std::strerror(errno);
    EXPECT_EQ(::listen(fd, 5), 0);
    return fd;
}

}  // namespace

std::future<QByteArray> serve_one_ipc_frame(const QString& path, double wait_sec) {
    // Listening starts before the task does, so a client may connect as soon as this function
    // returns. Keep the returned future: one from std::async waits for its task when destroyed.
    const int fd = listen_at(path);
    const int wait_ms = static_cast<int>(wait_sec * 1000);
    return std::async(std::launch::async, [fd, wait_ms] {
        QByteArray body;
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, wait_ms) == 1) {
            const int conn = ::accept(fd, nullptr, nullptr);
            // Each receive gives up after one second, so a client that connects and then stalls
            // cannot block the task for good.
            timeval tv{1, 0};
            ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            body = _recv_framed(conn);
            // As the running instance answers a request it has taken.
            if (!body.isEmpty()) {
                // Without MSG_NOSIGNAL, a client that has already gone would end the test process
                // by SIGPIPE.
                [[maybe_unused]] const ssize_t w = ::send(conn, &IPC_REPLY_TAKEN, 1, MSG_NOSIGNAL);
            }
            ::close(conn);
        }
        ::close(fd);
        return body;
    });
}

AnsweringIpcListener::AnsweringIpcListener(const QString& path, std::vector<Answer> answers)
    : _answers(std::move(answers)) {
    _listener = listen_at(path);
    EXPECT_EQ(::pipe2(_wake, O_CLOEXEC), 0);
    EXPECT_FALSE(_answers.empty());
    _thread = std::thread([this] {
        for (;;) {
            pollfd pf[2] = {{_listener, POLLIN, 0}, {_wake[0], POLLIN, 0}};
            // There is no timeout, so the pipe is what ends an idle wait. It is checked before
            // accepting, so a stop wins over connections still queued.
            if (::poll(pf, 2, -1) < 0 || (pf[1].revents & POLLIN)) return;
            const int conn = ::accept(_listener, nullptr, nullptr);
            if (conn < 0) continue;
            const std::size_t n = static_cast<std::size_t>(_connections++);
            // With answers {Taken, Quitting}, connections 0, 1 and 2 get Taken, Quitting and
            // Quitting.
            const Answer answer = _answers[std::min(n, _answers.size() - 1)];
            if (answer == Answer::Held) {
                _held.push_back(conn);
                continue;
            }
            if (answer != Answer::Unread) {
                // Read up to the sender's close of its side, as the program reads a frame.
                IpcReceive limits;
                _recv_framed(conn, limits);
                if (answer != Answer::Silent) {
                    const char byte = answer == Answer::Taken ? IPC_REPLY_TAKEN : IPC_REPLY_QUITTING;
                    [[maybe_unused]] const ssize_t w = ::send(conn, &byte, 1, MSG_NOSIGNAL);
                }
            }
            ::close(conn);
        }
    });
}

AnsweringIpcListener::~AnsweringIpcListener() {
    // The order matters: the byte wakes the poll, and only after the join are the descriptors
    // closed, since the thread uses the listener and appends to `_held` without a lock.
    [[maybe_unused]] const ssize_t w = ::write(_wake[1], "x", 1);
    _thread.join();
    for (int fd : _held) ::close(fd);
    ::close(_listener);
    ::close(_wake[0]);
    ::close(_wake[1]);
}

}  // namespace vantoli
