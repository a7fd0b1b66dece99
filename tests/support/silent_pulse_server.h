#pragma once

// A PulseAudio server that takes every connection and never answers: a client pointed at it
// (`PULSE_SERVER=unix:<path()>`, ALSA's "pulse" device among them) waits in its connect for
// PulseAudio's own time-out (30 s), so a PortAudio start that reaches that device stays inside the
// sound libraries until `stop`, which closes every connection and the socket: the connect under
// way fails at once, and any later one is refused.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vantoli/core/event.h"

namespace vantoli::test {

class SilentPulseServer {
public:
    SilentPulseServer() {
        _path = _dir.path().toStdString() + "/native";
        _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, _path.c_str(), sizeof(addr.sun_path) - 1);
        _ok = _listener >= 0 && ::pipe2(_wake, O_CLOEXEC) == 0 &&
              ::bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
              ::listen(_listener, 16) == 0;
        if (_ok) _thread = std::thread([this] { serve(); });
    }
    ~SilentPulseServer() { stop(); }
    SilentPulseServer(const SilentPulseServer&) = delete;
    SilentPulseServer& operator=(const SilentPulseServer&) = delete;

    bool ok() const { return _ok; }
    std::string server() const { return "unix:" + _path; }
    // Set once a client has connected (and so waits for an answer).
    const Event& connected() const { return _connected; }

    void stop() {
        if (_thread.joinable()) {
            [[maybe_unused]] const auto n = ::write(_wake[1], "x", 1);
            _thread.join();
        }
        for (int fd : {_listener, _wake[0], _wake[1]})
            if (fd >= 0) ::close(fd);
        _listener = _wake[0] = _wake[1] = -1;
    }

    // For a process that ends without its destructors: the connections made stay, and the
    // folder goes before the end.
    void remove_folder() { _dir.remove(); }

private:
    void serve() {
        std::vector<int> clients;
        for (;;) {
            pollfd fds[2] = {{_listener, POLLIN, 0}, {_wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents) break;
            if (fds[0].revents & POLLIN) {
                const int c = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    clients.push_back(c);
                    _connected.set();
                }
            }
        }
        // The listener goes before the connections, so a client that tries again is refused.
        ::close(_listener);
        _listener = -1;
        for (int c : clients) ::close(c);
    }

    QTemporaryDir _dir;
    std::string _path;
    int _listener = -1;
    int _wake[2] = {-1, -1};
    bool _ok = false;
    Event _connected;
    std::thread _thread;
};

}  // namespace vantoli::test
