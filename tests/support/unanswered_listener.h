#pragma once

// A listening socket on 127.0.0.1 whose accept queue is full and never drained. The kernel drops
// every further handshake, so a connect to it stays unfinished, as towards an unreachable host,
// until the client gives up.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vantoli::test {

class UnansweredListener {
public:
    UnansweredListener() {
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // A backlog of 0 queues one finished handshake; the filler's blocking connect returns
        // once it is queued, so from then on the queue is full.
        if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(_listener, 0) != 0 || ::getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        _port = ntohs(addr.sin_port);
        _filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (_filler < 0 || ::connect(_filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot fill the accept queue");
    }
    ~UnansweredListener() {
        ::close(_filler);
        ::close(_listener);
    }
    UnansweredListener(const UnansweredListener&) = delete;
    UnansweredListener& operator=(const UnansweredListener&) = delete;

    int port() const { return _port; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(_port) + path;
    }

    // Connections towards this listener whose handshake is under way (SYN sent, no answer), as
    // the kernel lists them. The filler's connection is established, so it never counts.
    int handshakes_waiting() const {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        std::getline(tcp, line);  // the column titles
        char wanted[16];
        std::snprintf(wanted, sizeof wanted, "0100007F:%04X", _port);
        int n = 0;
        while (std::getline(tcp, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (remote == wanted && state == "02") ++n;  // 02: SYN_SENT
        }
        return n;
    }

private:
    int _listener = -1;
    int _filler = -1;
    int _port = 0;
};

}  // namespace vantoli::test
