// The built program's browser interface against one host that holds requests half sent, over
// loopback (127.0.0.x are all this machine's), with a home of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "vantoli/ui/web/web_request_policy.h"

namespace vantoli {
namespace {

using test::Profile;
using test::ProgramRun;

// A TCP connection to the program's port from the loopback address `from` (127.0.0.x), or -1.
int connect_from(const char* from, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(quint16(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// Whether the other side has ended the connection, waiting at most `ms` for that (0: not at all).
bool ended_by_peer(int fd, int ms) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, ms) <= 0) return false;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// Everything the other side sends until it closes (at most 20 s).
std::string read_to_end(int fd) {
    std::string in;
    char buf[4096];
    pollfd pf{fd, POLLIN, 0};
    while (::poll(&pf, 1, 20000) > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, std::size_t(n));
    }
    return in;
}

// A ping from `from` on a connection of its own: whether it was answered.
bool ping_from(const char* from, int port) {
    const int fd = connect_from(from, port);
    if (fd < 0) return false;
    const bool sent = send_all(fd, "GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string answer = sent ? read_to_end(fd) : std::string();
    ::close(fd);
    return answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find("{\"ok\":true}") != std::string::npos;
}

// One host keeps 70 requests half sent, opening a new one for each the browser interface cuts:
// it holds no more than its own share of the connections, and a client on another address is
// answered at every ping. A request line that does not end is cut well before a request whose
// line came and whose head does not end.
TEST(ProgramRemotePeers, OneHostOfHalfSentRequestsLeavesTheRemoteToOthers) {
    Profile p;
    ProgramRun run(p, {"--ui", "web", "--host", "127.0.0.1", "--port", "0"});
    const int port = run.wait_for_remote_port();
    ASSERT_GT(port, 0) << run.out.constData() << run.err.constData();

    const std::string half = "GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";  // the head never ends
    std::vector<int> held(70, -1);
    const auto renew = [&] {
        for (int& fd : held) {
            if (fd >= 0 && !ended_by_peer(fd, 0)) continue;
            if (fd >= 0) ::close(fd);
            fd = connect_from("127.0.0.1", port);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            send_all(fd, half);  // one the server has already ended is renewed at the next round
        }
    };
    ASSERT_NO_FATAL_FAILURE(renew());
    // Until the server has turned away all it will of them (it keeps at most its cap of the
    // host's), or 20 s have passed.
    const std::size_t keeps = std::size_t(WebHttpLimits{}.max_connections_per_peer);
    std::vector<bool> ended(held.size(), false);
    for (int round = 0; round < 400 && std::size_t(std::count(ended.begin(), ended.end(), true)) + keeps < held.size();
         ++round) {
        std::vector<pollfd> fds;
        for (const int fd : held) fds.push_back({fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 50);
        for (std::size_t i = 0; i < held.size(); ++i) ended[i] = ended[i] || ended_by_peer(held[i], 0);
    }
    for (int i = 0; i < 10; ++i) {
        ASSERT_NO_FATAL_FAILURE(renew());
        EXPECT_TRUE(ping_from("127.0.0.2", port)) << "ping " << i;
    }
    int open = 0;
    for (const int fd : held) open += ended_by_peer(fd, 0) ? 0 : 1;
    EXPECT_GE(open, 1);
    EXPECT_LE(std::size_t(open), keeps);
    for (const int fd : held) ::close(fd);

    // Whole line first, then a line that never ends: the second is cut while the first is still
    // let finish its head.
    const int line_came = connect_from("127.0.0.3", port);
    ASSERT_TRUE(send_all(line_came, "GET /api/v1/ping HTTP/1.1\r\n"));
    const int line_half = connect_from("127.0.0.3", port);
    ASSERT_TRUE(send_all(line_half, "GET /api/v1/pi"));
    EXPECT_TRUE(read_to_end(line_half).empty());
    ASSERT_TRUE(send_all(line_came, "Host: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(read_to_end(line_came).rfind("HTTP/1.1 200", 0), 0u) << "the head whose line came was cut with it";
    ::close(line_half);
    ::close(line_came);

    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 0);
}

}  // namespace
}  // namespace vantoli
