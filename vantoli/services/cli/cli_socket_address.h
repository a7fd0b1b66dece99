#pragma once

// The address of the instance channel's local socket, for bind and connect alike.

#include <sys/socket.h>
#include <sys/un.h>

#include <QByteArray>

namespace vantoli {

// A socket address holds at most 107 bytes of path, and a home folder can be longer than that
// leaves room for. Such a path is reached through its folder instead: the folder is held open and
// the address names the socket by "/proc/self/fd/<folder>/<name>", which the kernel resolves to
// the same file, so both halves of the channel meet at the one path however long it is. The
// folder stays open while the address lives; bind and connect must be done before it goes.
class UnixSocketAddress {
public:
    explicit UnixSocketAddress(const QByteArray& native_path);
    ~UnixSocketAddress();
    UnixSocketAddress(const UnixSocketAddress&) = delete;
    UnixSocketAddress& operator=(const UnixSocketAddress&) = delete;

    // False when the path is empty, or too long and its folder cannot be opened.
    bool valid() const { return _valid; }
    const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&_addr); }
    socklen_t size() const { return sizeof _addr; }

private:
    sockaddr_un _addr{};
    int _folder = -1;
    bool _valid = false;
};

}  // namespace vantoli
