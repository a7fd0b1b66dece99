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
#include <cstring>

#include "vantoli/services/cli/cli_launch_service.h"

namespace vantoli {

namespace {

// A listening Unix socket at `path`, in place of whatever was there.
int listen_at(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    EXPECT_LT(static_cast<std::size_t>(native.size()), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, native.constData(),
                std::min(sizeof addr.sun_path - 1, static_cast<std::size_t>(native.size())));
    ::unlink(native.constData());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 5), 0);
    return fd;
}

}  // namespace

std::future<QByteArray> serve_one_ipc_frame(const QString& path, double wait_sec) {
    const int fd = listen_at(path);
    const int wait_ms = static_cast<int>(wait_sec * 1000);
    return std::async(std::launch::async, [fd, wait_ms] {
        QByteArray body;
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, wait_ms) == 1) {
            const int conn = ::accept(fd, nullptr, nullptr);
            timeval tv{1, 0};
            ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            body = _recv_framed(conn);
            ::close(conn);
        }
        ::close(fd);
        return body;
    });
}

SilentIpcListener::SilentIpcListener(const QString& path) {
    _listener = listen_at(path);
    EXPECT_EQ(::pipe2(_wake, O_CLOEXEC), 0);
    _thread = std::thread([this] {
        for (;;) {
            pollfd pf[2] = {{_listener, POLLIN, 0}, {_wake[0], POLLIN, 0}};
            if (::poll(pf, 2, -1) < 0 || (pf[1].revents & POLLIN)) return;
            const int conn = ::accept(_listener, nullptr, nullptr);
            if (conn < 0) continue;
            _held.push_back(conn);
            ++_accepted;
        }
    });
}

SilentIpcListener::~SilentIpcListener() {
    [[maybe_unused]] const ssize_t w = ::write(_wake[1], "x", 1);
    _thread.join();
    for (int fd : _held) ::close(fd);
    ::close(_listener);
    ::close(_wake[0]);
    ::close(_wake[1]);
}

}  // namespace vantoli
