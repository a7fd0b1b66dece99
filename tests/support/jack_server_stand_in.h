#pragma once

// A socket where a JACK server would listen, and nothing behind it: a connect there succeeds (the
// kernel queues it) and nothing ever answers. `serve_until` takes the queued connections and tells
// apart a look whether a server listens (a connection closed without a byte) from a client's
// request (a connection that brings bytes), each closed once told, so a client that asked fails
// instead of waiting for an answer.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <string>

#include "vantoli/services/cli/cli_socket_address.h"

namespace vantoli::test {

class JackServerStandIn {
public:
    // Listens at `path` (one longer than a socket address holds, under a long TMPDIR, through its
    // folder); with `listening` false the socket file stays as a server that ended leaves it, and
    // nothing takes connections there.
    explicit JackServerStandIn(std::string path, bool listening = true) : _path(std::move(path)) {
        const UnixSocketAddress addr(QByteArray::fromStdString(_path));
        if (!addr.valid()) return;
        _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        _ok = _listener >= 0 && ::bind(_listener, addr.addr(), addr.size()) == 0 &&
              (!listening || ::listen(_listener, 64) == 0);
        if (!listening && _listener >= 0) {
            ::close(_listener);
            _listener = -1;
        }
    }
    ~JackServerStandIn() {
        if (_listener >= 0) ::close(_listener);
        if (_ok) ::unlink(_path.c_str());
    }
    JackServerStandIn(const JackServerStandIn&) = delete;
    JackServerStandIn& operator=(const JackServerStandIn&) = delete;

    bool ok() const { return _ok; }
    const std::string& path() const { return _path; }

    struct Served {
        int looks = 0;     // connections closed without a byte
        int requests = 0;  // connections that brought bytes
    };
    // Serves, on the calling thread, until `done_fd` is readable, and then what is still queued.
    Served serve_until(int done_fd) {
        Served served;
        if (_listener < 0) return served;
        for (bool done = false; !done;) {
            pollfd fds[2] = {{_listener, POLLIN, 0}, {done_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            done = fds[1].revents != 0;
            if (!(fds[0].revents & POLLIN) && !done) continue;
            // Everything queued by now, without waiting for more.
            for (;;) {
                const int conn =
                    ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (conn < 0) break;
                // A client writes its request as it connects, and a look closes at once: either
                // comes without an answer from here.
                pollfd in{conn, POLLIN, 0};
                ::poll(&in, 1, -1);
                char byte = 0;
                if (::recv(conn, &byte, 1, 0) > 0)
                    ++served.requests;
                else
                    ++served.looks;
                ::close(conn);
            }
        }
        return served;
    }

private:
    std::string _path;
    int _listener = -1;
    bool _ok = false;
};

}  // namespace vantoli::test
