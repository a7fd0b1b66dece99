// A launch request as the instance server reads it from a connection: the frame reader on a
// socket pair (and the same bytes taken piece by piece, as the server takes them), then the body
// parser, then the merge of the paths into an earlier request.
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "vantoli/services/cli/cli_launch_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return 0;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    // The whole input fits the pair's buffer only when small; write what fits, then close, as a
    // sender that stops early would.
    std::size_t off = 0;
    while (off < size) {
        const ssize_t n = ::send(sv[0], data + off, size - off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::close(sv[0]);
    // The sender has closed: the reader ends on what arrived, never at its deadline.
    vantoli::IpcReceive limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    const QByteArray body = vantoli::_recv_framed(sv[1], limits);
    ::close(sv[1]);
    if (limits.timed_out || limits.cancelled) __builtin_trap();
    if (static_cast<std::size_t>(body.size()) > vantoli::IPC_MAX_BODY) __builtin_trap();
    // The server's reading: the same bytes taken in pieces as they come (of sizes the input
    // itself picks), then the peer's close, give the same body.
    vantoli::IpcFrameReader frame;
    for (std::size_t at = 0; at < off && frame.status() == vantoli::IpcFrameReader::Status::reading;) {
        const std::size_t piece = std::min({frame.wanted(), off - at, std::size_t(data[at] % 7) + 1});
        frame.take(reinterpret_cast<const char*>(data) + at, piece);
        at += piece;
    }
    frame.end();
    const bool done = frame.status() == vantoli::IpcFrameReader::Status::done;
    if ((done ? frame.take_body() : QByteArray()) != body) __builtin_trap();
    const auto request = vantoli::_parse_ipc_body(body);
    if (!request) return 0;
    const QStringList merged = vantoli::_merge_paths({"/earlier.mp3"}, request->paths);
    for (const QString& p : merged)
        if (p.isEmpty() || p != p.trimmed()) __builtin_trap();
    if (merged.value(0) != "/earlier.mp3") __builtin_trap();
    return 0;
}
