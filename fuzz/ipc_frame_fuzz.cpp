// A launch request frame as a later start of the program writes it to the running instance's
// socket (any local process can write there).
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "vantoli/services/cli/cli_launch_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 60000) return 0;  // stays within the socket buffer, so one thread can write it all
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int buf = 1 << 18;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fds[0], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[0], SHUT_WR);
    vantoli::IpcReceive limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    const QByteArray body = vantoli::_recv_framed(fds[1], limits);
    if (limits.timed_out || limits.cancelled) __builtin_trap();
    ::close(fds[0]);
    ::close(fds[1]);
    if (static_cast<std::size_t>(body.size()) > vantoli::IPC_MAX_BODY) __builtin_trap();
    if (!body.isEmpty() && static_cast<std::size_t>(body.size()) + 4 > sent) __builtin_trap();
    return 0;
}
