/*
 * Answers HTTP requests on a loopback port from a table of routes, with the faults a route asks
 * for: cut or stalled bodies, slow sending, odd range answers, silence. One thread accepts, and
 * each connection has a thread of its own, which reads a request, records it, copies its route and
 * answers from the copy. Routes, records, byte counts and body holds are shared under `_lock`;
 * `_cv` wakes those that wait for a request, a hold or the stop. Stopping also makes the wake
 * descriptor readable for threads in poll and shuts the sockets down to end blocked calls.
 */
#include "support/test_http_server.h"
#include "support/test_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vantoli {

namespace {

// ASCII letters only, whatever the locale, which is enough for header names and the tokens
// compared here.
std::string lower(std::string s) {
    for (auto& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return s;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string reason_for(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Digits only, so signs and blanks fail. With at most 18 digits the value stays below 10^18 and
// cannot overflow 64 bits. `out` is written only on success.
bool parse_int(const std::string& s, std::int64_t& out) {
    if (s.empty() || s.size() > 18) return false;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// Outcome of a Range header against a body of `size` bytes.
struct RangeAsk {
    // None means that the header is ignored and the whole body sent. `first` and `last`, both
    // inclusive, count only with Satisfiable.
    enum Kind { None, Satisfiable, Unsatisfiable } kind = None;
    std::int64_t first = 0;
    std::int64_t last = 0;
};

// Reads a single `bytes=` range; what it cannot read, or an end before the start, comes back as
// None. For a body of 1000 bytes, `bytes=900-2000` becomes 900 to 999, `bytes=-300` becomes 700 to
// 999, and `bytes=1000-` is Unsatisfiable.
RangeAsk parse_range(const std::string& header, std::int64_t size) {
    RangeAsk r;
    std::string h = trim(header);
    if (h.size() < 6 || lower(h.substr(0, 6)) != "bytes=") return r;
    h = trim(h.substr(6));
    if (h.find(',') != std::string::npos) return r;  // several ranges: answered in full
    const auto dash = h.find('-');
    if (dash == std::string::npos) return r;
    const std::string a = trim(h.substr(0, dash));
    const std::string b = trim(h.substr(dash + 1));
    std::int64_t first = 0, last = 0;
    if (a.empty()) {  // suffix: the last n bytes
        std::int64_t n = 0;
        if (!parse_int(b, n)) return r;
        if (n == 0 || size == 0) return {RangeAsk::Unsatisfiable, 0, 0};
        first = std::max<std::int64_t>(0, size - n);
        last = size - 1;
    } else {
        if (!parse_int(a, first)) return r;
        if (b.empty()) {
            last = size - 1;
        } else {
            if (!parse_int(b, last)) return r;
            if (last < first) return r;  // invalid: ignored
        }
        // An open range on an empty body ends here too: 0 >= 0 holds, so the `last` of -1 is not
        // used.
        if (first >= size) return {RangeAsk::Unsatisfiable, 0, 0};
        last = std::min(last, size - 1);
    }
    return {RangeAsk::Satisfiable, first, last};
}

}  // namespace

// The first header of that name wins, compared without regard to case; the record itself keeps the
// client's spelling.
std::optional<std::string> TestHttpRequestRecord::header(const std::string& name) const {
    const std::string want = lower(name);
    for (const auto& [n, v] : headers)
        if (lower(n) == want) return v;
    return std::nullopt;
}

// One accepted client. The server's list owns it while its thread uses it through a plain pointer,
// so it may be destroyed only after that thread is joined; the TLS session is freed with it.
struct TestHttpServer::Connection {
    int fd = -1;  // closed and set to -1 under the server's lock
    SSL* ssl = nullptr;  // TLS mode: the connection's session, used only by its own thread
    std::thread thread;
    std::atomic<bool> finished{false};
    ~Connection() {
        if (ssl) SSL_free(ssl);
    }
};

// Owns the TLS context. A null `_tls` is what marks a plain HTTP server.
struct TestHttpServer::Tls {
    SSL_CTX* ctx = nullptr;
    ~Tls() {
        if (ctx) SSL_CTX_free(ctx);
    }
};

// The context is complete before listening starts, as connection threads make their sessions from
// it. When this throws, the `_tls` member is already built, so its destructor frees the context.
TestHttpServer::TestHttpServer(const TestTlsCertificates& tls) : _tls(std::make_unique<Tls>()) {
    _tls->ctx = SSL_CTX_new(TLS_server_method());
    if (!_tls->ctx) throw std::runtime_error("test HTTP server: no TLS context");
    SSL_CTX_set_min_proto_version(_tls->ctx, TLS1_2_VERSION);
    BIO* cert_bio = BIO_new_mem_buf(tls.cert_pem.data(), int(tls.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(tls.key_pem.data(), int(tls.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    const bool ok = cert && key && SSL_CTX_use_certificate(_tls->ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(_tls->ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("test HTTP server: the TLS certificate or key is unusable");
    start_listening();
}

TestHttpServer::TestHttpServer() {
    start_listening();
}

// Once this returns a client can connect: the kernel queues connections from `listen` on, even
// before the acceptor first polls.
void TestHttpServer::start_listening() {
    _listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_listen_fd < 0) throw std::runtime_error("test HTTP server: socket failed");
    int one = 1;
    ::setsockopt(_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so servers running side by side do not collide;
    // getsockname below reads the choice back for `url`.
    addr.sin_port = 0;
    if (::bind(_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(_listen_fd, 64) != 0) {
        ::close(_listen_fd);
        throw std::runtime_error("test HTTP server: cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    _port = ntohs(addr.sin_port);
    _wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    _acceptor = std::thread([this] { accept_loop(); });
}

// The order matters. The acceptor is joined first, so no connection is added once the list is
// taken. A connection thread takes `_lock` at its end, so the joins happen outside the lock. The
// two descriptors close last, when no thread polls them any more.
TestHttpServer::~TestHttpServer() {
    _stopping.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w =
        ::write(_wake_fd, &one, sizeof one);  // stays readable: wakes every poll
    _cv.notify_all();
    if (_acceptor.joinable()) _acceptor.join();
    std::list<std::unique_ptr<Connection>> conns;
    {
        std::lock_guard lock(_lock);
        for (auto& c : _connections)
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);  // ends blocked sends and receives
        conns.swap(_connections);
    }
    // Needed although `_cv` was notified above: a thread could then have read `_stopping` as false
    // and not yet been waiting. The lock taken in between means that such a thread is waiting by
    // now and gets this notification.
    _cv.notify_all();
    for (auto& c : conns)
        if (c->thread.joinable()) c->thread.join();
    ::close(_listen_fd);
    ::close(_wake_fd);
}

std::string TestHttpServer::url(const std::string& path) const {
    return std::string(_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(_port) + path;
}

// Replaces the whole route. A request under way keeps the copy it took, so the change counts from
// the next request on.
void TestHttpServer::serve(const std::string& path, TestHttpRoute route) {
    std::lock_guard lock(_lock);
    _routes[path] = std::move(route);
}

// A path without a route gets a default one here, and from then on it is found instead of answered
// with 404.
TestHttpRoute& TestHttpServer::route(const std::string& path) {
    std::lock_guard lock(_lock);
    return _routes[path];
}

void TestHttpServer::serve_bytes(const std::string& path, QByteArray body, std::string etag,
                                 std::string last_modified) {
    TestHttpRoute r;
    r.body = std::move(body);
    r.etag = std::move(etag);
    r.last_modified = std::move(last_modified);
    serve(path, std::move(r));
}

// Only the name is kept: the file is opened anew for each answer, with the size it has then, and
// one that cannot be opened gives 404.
void TestHttpServer::serve_file(const std::string& path, std::string file_path) {
    TestHttpRoute r;
    r.file_path = std::move(file_path);
    serve(path, std::move(r));
}

void TestHttpServer::serve_status(const std::string& path, int status) {
    TestHttpRoute r;
    r.status = status;
    serve(path, std::move(r));
}

void TestHttpServer::redirect(const std::string& path, std::string to, int status) {
    TestHttpRoute r;
    r.redirect_to = std::move(to);
    r.redirect_status = status;
    serve(path, std::move(r));
}

// An endless stream: the answer goes on until a send fails, because the client left or the server
// stops.
void TestHttpServer::serve_icy(const std::string& path) {
    TestHttpRoute r;
    r.icy_stream = true;
    r.content_type = "audio/mpeg";
    serve(path, std::move(r));
}

std::vector<TestHttpRequestRecord> TestHttpServer::requests() const {
    std::lock_guard lock(_lock);
    return _requests;
}

std::vector<TestHttpRequestRecord> TestHttpServer::requests(const std::string& path) const {
    std::lock_guard lock(_lock);
    std::vector<TestHttpRequestRecord> out;
    for (const auto& r : _requests)
        if (r.path == path) out.push_back(r);
    return out;
}

int TestHttpServer::request_count() const {
    std::lock_guard lock(_lock);
    return int(_requests.size());
}

// Locks only inside `requests(path)`; taking `_lock` here as well would lock it twice in one
// thread.
int TestHttpServer::request_count(const std::string& path) const {
    return int(requests(path).size());
}

// Counts body bytes, piece by piece, once the socket has taken them. Heads are left out, and so
// are the title blocks of an ICY stream.
std::int64_t TestHttpServer::bytes_sent() const {
    std::lock_guard lock(_lock);
    return _bytes_total;
}

std::int64_t TestHttpServer::bytes_sent(const std::string& path) const {
    std::lock_guard lock(_lock);
    auto it = _bytes_by_path.find(path);
    return it == _bytes_by_path.end() ? 0 : it->second;
}

// A finished connection stays in the list until a later accept reaps it, so the flags are counted
// and not the list's length.
int TestHttpServer::open_connections() const {
    std::lock_guard lock(_lock);
    return int(std::count_if(_connections.begin(), _connections.end(),
                             [](const auto& c) { return !c->finished.load(); }));
}

// Compares the length of the record list, so requests from before a `reset_counters` do not count.
// False when the time runs out first.
bool TestHttpServer::wait_for_requests(int count, double timeout_sec) const {
    std::unique_lock lock(_lock);
    return _cv.wait_for(lock, std::chrono::duration<double>(timeout_sec),
                        [&] { return int(_requests.size()) >= count; });
}

// Bodies of `path` stop before byte `offset` of the content, while sending from `until` or beyond
// goes on freely. A second call replaces the first hold.
void TestHttpServer::hold_body_at(const std::string& path, std::int64_t offset, std::int64_t until) {
    {
        std::lock_guard lock(_lock);
        _holds[path] = {std::max<std::int64_t>(0, offset), until};
    }
    _cv.notify_all();
}

void TestHttpServer::release_body(const std::string& path) {
    {
        std::lock_guard lock(_lock);
        _holds.erase(path);
    }
    _cv.notify_all();
}

// Tells how many bytes may go out from `offset` on, and waits while that is none. With a hold from
// 1000 until 5000, offset 0 gets 1000, offsets 1000 to 4999 wait, and 5000 has no limit. A result
// of -1 means that the server is stopping.
std::int64_t TestHttpServer::body_allowance(const std::string& path, std::int64_t offset) {
    std::unique_lock lock(_lock);
    _cv.wait(lock, [&] {
        if (_stopping.load()) return true;
        const auto it = _holds.find(path);
        return it == _holds.end() || it->second.first > offset || offset >= it->second.second;
    });
    if (_stopping.load()) return -1;
    const auto it = _holds.find(path);
    if (it == _holds.end() || offset >= it->second.second) return std::numeric_limits<std::int64_t>::max();
    return it->second.first - offset;
}

// The request numbers per route, which decide when a route's `then` takes over, are not reset and
// go on counting.
void TestHttpServer::reset_counters() {
    std::lock_guard lock(_lock);
    _requests.clear();
    _bytes_by_path.clear();
    _bytes_total = 0;
}

// Repeatable bytes from a xorshift generator: the same length and seed give the same bytes, so a
// test can work out what it should receive.
QByteArray TestHttpServer::pattern_bytes(std::size_t length, std::uint32_t seed) {
    QByteArray out;
    out.resize(qsizetype(length));
    // Xorshift never leaves zero, so seed 0 is swapped for a start that is not zero.
    std::uint32_t x = seed ? seed : 0x9e3779b9u;
    char* p = out.data();
    std::size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        std::memcpy(p + i, &x, 4);
    }
    // The last one to three bytes take a generator step each: a length of 10 is two words and two
    // single bytes.
    for (; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = char(x & 0xff);
    }
    return out;
}

// Blocks in poll without a time-out, so the wake descriptor is what ends an idle wait. A failed
// accept only passes over that client.
void TestHttpServer::accept_loop() {
    while (!_stopping.load()) {
        pollfd fds[2] = {{_listen_fd, POLLIN, 0}, {_wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (_stopping.load() || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        _accepted.fetch_add(1);
        // Without this, small pieces could be held back to be joined with later ones, which would
        // blur the pacing of slow bodies.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::list<std::unique_ptr<Connection>> done;
        // Held to the end of the pass. The new thread needs `_lock` to finish, so nobody can see
        // it finished before its `thread` member is assigned below.
        std::lock_guard lock(_lock);
        if (_stopping.load()) {
            ::close(fd);
            return;
        }
        // Reap finished connections so a long benchmark does not pile up threads.
        for (auto it = _connections.begin(); it != _connections.end();) {
            // The flag is set under `_lock`, which is held here, so a finished thread no longer
            // needs the lock and the join cannot deadlock.
            if ((*it)->finished.load()) {
                if ((*it)->thread.joinable()) (*it)->thread.join();
                it = _connections.erase(it);
            } else {
                ++it;
            }
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        Connection* raw = c.get();
        _connections.push_back(std::move(c));
        raw->thread = std::thread([this, raw] {
            if (_tls) {
                // TLS writes with plain write(): a peer gone away must not raise SIGPIPE in the
                // test process. Blocked here, such a signal stays with this thread and ends with it.
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
                raw->ssl = SSL_new(_tls->ctx);
                if (raw->ssl) SSL_set_fd(raw->ssl, raw->fd);
                // A client that does not trust the certificate ends the handshake: no request.
                if (raw->ssl && SSL_accept(raw->ssl) == 1) handle(raw);
                ERR_clear_error();
            } else {
                handle(raw);
            }
            // The descriptor is closed and marked -1 under the lock, so the destructor cannot shut
            // down a number that the system has since given to something else. A connection
            // dropped on purpose has -1 already and is passed over.
            std::lock_guard l(_lock);
            if (raw->ssl && raw->fd >= 0) SSL_shutdown(raw->ssl);  // the orderly end of TLS
            if (raw->fd >= 0) {
                ::close(raw->fd);
                raw->fd = -1;
            }
            raw->finished.store(true);
        });
    }
}

// Zero or less means that the peer closed or the read failed, with and without TLS, and callers
// take both as the end. TLS reads are capped at 1 MiB, so the length fits an int.
long TestHttpServer::receive(Connection* c, char* buf, std::size_t len) {
    if (c->ssl) {
        const int n = SSL_read(c->ssl, buf, int(std::min<std::size_t>(len, 1 << 20)));
        // OpenSSL keeps its error queue per thread; it is emptied so that an old entry is not
        // taken for the error of a later call.
        if (n <= 0) ERR_clear_error();
        return n;
    }
    return long(::recv(c->fd, buf, len, 0));
}

// Bytes already decrypted inside the session do not make the socket readable, so poll alone would
// wait for data that has already come.
bool TestHttpServer::has_buffered(Connection* c) const {
    return c->ssl && SSL_pending(c->ssl) > 0;
}

// Goes on after partial sends until all is out. False when a send fails or the server is stopping;
// part of the data may have gone by then.
bool TestHttpServer::send_all(Connection* c, const char* data, std::size_t len) {
    while (len > 0) {
        if (_stopping.load()) return false;
        if (c->ssl) {
            const int n = SSL_write(c->ssl, data, int(std::min<std::size_t>(len, 1 << 20)));
            if (n <= 0) {
                ERR_clear_error();
                return false;
            }
            data += n;
            len -= std::size_t(n);
            continue;
        }
        // MSG_NOSIGNAL turns a vanished peer into an error return, where SIGPIPE would by default
        // end the test process.
        const ssize_t n = ::send(c->fd, data, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= std::size_t(n);
    }
    return true;
}

// True when the whole time has passed, false when the server stops first. Other notifications on
// `_cv` only check the condition again and do not shorten the wait.
bool TestHttpServer::sleep_for(double seconds) {
    std::unique_lock lock(_lock);
    return !_cv.wait_for(lock, std::chrono::duration<double>(seconds),
                         [this] { return _stopping.load(); });
}

// Whatever the client still sends is read and dropped, since it is a read that shows the
// connection has ended.
void TestHttpServer::wait_until_closed(Connection* c) {
    char buf[4096];
    while (!_stopping.load()) {
        pollfd fds[2] = {{c->fd, POLLIN, 0}, {_wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents & POLLIN) return;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const long n = receive(c, buf, sizeof buf);
            if (n <= 0) return;  // the client went away
        }
    }
}

void TestHttpServer::count_body(const std::string& path, std::int64_t n) {
    std::lock_guard lock(_lock);
    _bytes_total += n;
    _bytes_by_path[path] += n;
}

// `buf` lives as long as the connection, so the start of a next request that arrived together with
// the last one is not lost.
void TestHttpServer::handle(Connection* c) {
    std::string buf;
    for (bool first = true; serve_request(c, buf, first); first = false) {
    }
}

// Answers one request of a connection; false when the connection is to be closed.
bool TestHttpServer::serve_request(Connection* c, std::string& buf, bool first_request) {
    // Request head. An idle kept-alive connection is given up after a while.
    std::size_t head_end = buf.find("\r\n\r\n");
    // The first request has 30 seconds to arrive, a later one the keep-alive idle time. The limit
    // is for the whole head, not for each read, and the poll below returns at least once a second
    // so that it is noticed.
    const auto give_up_at =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(first_request ? 30000 : int(_keep_alive_idle_sec * 1000));
    while (head_end == std::string::npos) {
        if (_stopping.load() || std::chrono::steady_clock::now() > give_up_at ||
            buf.size() > 64 * 1024)
            return false;
        // Polled only when the TLS session holds nothing, or a head already received could sit
        // unread until the time runs out.
        if (!has_buffered(c)) {
            pollfd fds[2] = {{c->fd, POLLIN, 0}, {_wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return false;
            if (fds[1].revents & POLLIN) return false;
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        }
        char tmp[4096];
        const long n = receive(c, tmp, sizeof tmp);
        if (n <= 0) return false;
        buf.append(tmp, std::size_t(n));
        head_end = buf.find("\r\n\r\n");
        if (!buf.empty() && !(buf[0] >= 'A' && buf[0] <= 'Z')) {
            // Not HTTP at all (a TLS handshake, say): answer as a plain server would, then close.
            const std::string bad =
                "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(c, bad.data(), bad.size());
            return false;
        }
    }

    TestHttpRequestRecord rec;
    {
        std::size_t pos = buf.find("\r\n");
        const std::string request_line = buf.substr(0, pos);
        const auto sp1 = request_line.find(' ');
        const auto sp2 = request_line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
        rec.method = request_line.substr(0, sp1);
        rec.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        // Routes are found without the query: `/a.mp3?x=1` uses the route of `/a.mp3`, while
        // `target` keeps the whole text.
        rec.path = rec.target.substr(0, rec.target.find('?'));
        pos += 2;
        while (pos < head_end) {
            const auto eol = buf.find("\r\n", pos);
            const std::string line = buf.substr(pos, eol - pos);
            pos = eol + 2;
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            rec.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        rec.range = rec.header("range").value_or("");
        rec.version = request_line.substr(sp2 + 1);
        // Only the head and its blank line go; what follows stays for the next request.
        buf.erase(0, head_end + 4);
    }

    // An answer can take long and must not hold the lock, so it works on a copy.
    TestHttpRoute route;
    bool found = false;
    {
        std::lock_guard lock(_lock);
        _requests.push_back(rec);
        const int n = ++_route_requests[rec.path];
        auto it = _routes.find(rec.path);
        if (it != _routes.end()) {
            found = true;
            route = it->second;
            // Each step compares the same running number. With `switch_after_requests` at 2,
            // requests 1 and 2 get this route and the third gets `then`, whose own threshold is
            // checked against 3 in turn. The pointer is copied first because the assignment
            // overwrites the route that holds it.
            while (route.then && n > route.switch_after_requests) {
                const auto next = route.then;
                route = *next;
            }
        }
    }
    // Comes after the record is stored and before any byte of the answer, so `wait_for_requests`
    // can return while the answer is still held or stalled.
    _cv.notify_all();

    const bool head = rec.method == "HEAD";
    // Kept alive unless the client asks otherwise, the server is told not to, or the answer ends
    // the connection on purpose (faults, live streams).
    const bool keep = _keep_alive.load() && rec.version == "HTTP/1.1" &&
                      lower(rec.header("connection").value_or("")) != "close";
    auto send_head = [&](int status, const std::string& reason,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const char* version = "HTTP/1.1") {
        std::string out =
            std::string(version) + " " + std::to_string(status) + " " + reason + "\r\n";
        for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
        out += "\r\n";
        return send_all(c, out.data(), out.size());
    };
    // A complete small answer; true when the connection stays open.
    auto simple = [&](int status, const std::string& text,
                      std::vector<std::pair<std::string, std::string>> extra = {}) {
        extra.emplace_back("Content-Type", "text/plain");
        extra.emplace_back("Content-Length", std::to_string(text.size()));
        if (!keep) extra.emplace_back("Connection", "close");
        if (!send_head(status, reason_for(status), extra)) return false;
        // HEAD is told the length of the text but does not get the text.
        if (!head && !text.empty()) {
            if (!send_all(c, text.data(), text.size())) return false;
            count_body(rec.path, std::int64_t(text.size()));
        }
        return keep;
    };

    if (!found) {
        return simple(404, "not found\n");
    }
    // Looked at before redirects and statuses: the request is on record, but no byte comes back.
    if (route.silent) {
        wait_until_closed(c);
        return false;
    }
    if (!route.redirect_to.empty()) {
        std::string to = route.redirect_to;
        // A path on this server becomes a full address with scheme and port; other targets go out
        // as written.
        if (!to.empty() && to[0] == '/') to = url(to);
        // With a body, as most servers send one: a client must not take it for the target's.
        return simple(route.redirect_status, "<a href=\"" + to + "\">moved</a>\n",
                      {{"Location", to}});
    }
    if (route.status != 200) {
        const std::string text =
            route.body.isEmpty() ? reason_for(route.status) + "\n" : route.body.toStdString();
        return simple(route.status, text);
    }

    if (head && route.head_status != 0) return simple(route.head_status, "");
    // Either validator is enough. Both are compared as exact text, so a client gets 304 only by
    // sending back just what it was given.
    if (route.honor_validators) {
        const auto inm = rec.header("if-none-match");
        const auto ims = rec.header("if-modified-since");
        if ((inm && !route.etag.empty() && *inm == route.etag) ||
            (ims && !route.last_modified.empty() && *ims == route.last_modified)) {
            std::vector<std::pair<std::string, std::string>> h;
            if (!route.etag.empty()) h.emplace_back("ETag", route.etag);
            if (!route.last_modified.empty()) h.emplace_back("Last-Modified", route.last_modified);
            if (!keep) h.emplace_back("Connection", "close");
            if (!send_head(304, reason_for(304), h)) return false;
            return keep;
        }
    }

    // Body pacing shared by files and streams: small pieces with pauses when slow.
    auto send_body = [&](const char* data, std::size_t len) {
        // Without a pace the data goes in pieces of up to 256 KiB, counted one by one, so the byte
        // counts follow the progress of a large body.
        if (route.bytes_per_second <= 0) {
            std::size_t off = 0;
            while (off < len) {
                const std::size_t piece = std::min<std::size_t>(len - off, 256 * 1024);
                if (!send_all(c, data + off, piece)) return false;
                count_body(rec.path, std::int64_t(piece));
                off += piece;
            }
            return true;
        }
        // A piece is a twentieth of a second of data, one byte at the least: 20000 bytes per
        // second gives pieces of 1000 bytes with a pause of 0.05 s after each.
        const std::size_t piece_max =
            std::max<std::size_t>(1, std::size_t(route.bytes_per_second / 20));
        std::size_t off = 0;
        while (off < len) {
            const std::size_t piece = std::min(piece_max, len - off);
            if (!send_all(c, data + off, piece)) return false;
            count_body(rec.path, std::int64_t(piece));
            off += piece;
            if (!sleep_for(double(piece) / route.bytes_per_second)) return false;
        }
        return true;
    };

    if (route.icy_stream) {
        // Titles are mixed into the audio only for a client that asked for them; another would
        // take them for sound.
        const bool meta = rec.header("icy-metadata").value_or("") == "1";
        std::vector<std::pair<std::string, std::string>> h = {
            {"Content-Type", route.content_type},
            {"icy-name", route.icy_name},
            {"icy-br", std::to_string(route.icy_br)},
            {"icy-pub", "0"},
        };
        if (meta) h.emplace_back("icy-metaint", std::to_string(route.icy_metaint));
        for (const auto& e : route.extra_headers) h.push_back(e);
        h.emplace_back("Connection", "close");
        if (!send_head(200, "OK", h, "HTTP/1.0") || head) return false;
        // A title block is one length byte, counted in units of 16, and then the text filled up
        // with NULs. For the name `Radio` the text has 20 characters, is filled up to 32, and the
        // length byte is 2.
        std::string title = "StreamTitle='" + route.icy_name + "';";
        title.resize((title.size() + 15) / 16 * 16, '\0');
        std::string metablock(1, char(title.size() / 16));
        metablock += title;
        std::uint32_t seed = 7;
        // The seed goes up by one a block, from 7, so neighbouring blocks have different seeds and
        // a test can make them again. At least one byte is sent each time, as only a failed send
        // ends the loop.
        for (;;) {
            const QByteArray audio =
                pattern_bytes(std::size_t(std::max(1, route.icy_metaint)), seed++);
            if (!send_body(audio.constData(), std::size_t(audio.size()))) return false;
            if (meta && !send_all(c, metablock.data(), metablock.size())) return false;
        }
    }

    // Content answer.
    QByteArray content = route.body;
    std::int64_t size = content.size();
    int file_fd = -1;
    if (!route.file_path.empty()) {
        file_fd = ::open(route.file_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file_fd < 0) return simple(404, "not found\n");
        size = ::lseek(file_fd, 0, SEEK_END);
    }
    // Closes the file on each return below; the descriptor is -1 when the body comes from memory.
    struct FileCloser {
        int fd;
        ~FileCloser() {
            if (fd >= 0) ::close(fd);
        }
    } closer{file_fd};

    std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", route.content_type}};
    if (!route.ignore_ranges) h.emplace_back("Accept-Ranges", "bytes");
    if (!route.etag.empty()) h.emplace_back("ETag", route.etag);
    if (!route.last_modified.empty()) h.emplace_back("Last-Modified", route.last_modified);
    for (const auto& e : route.extra_headers) h.push_back(e);

    // The close of the connection is the end of this body, so the answer is HTTP/1.0, offers no
    // ranges and never keeps the connection. A Range header, body holds and the planned cuts play
    // no part in it.
    if (route.no_length) {
        h.erase(std::remove_if(h.begin(), h.end(),
                               [](const auto& f) { return f.first == "Accept-Ranges"; }),
                h.end());
        h.emplace_back("Connection", "close");
        if (!send_head(200, "OK", h, "HTTP/1.0") || head) return false;
        if (file_fd < 0) {
            send_body(content.constData(), std::size_t(size));
        } else {
            std::vector<char> chunk(256 * 1024);
            for (std::int64_t off = 0; off < size;) {
                const ssize_t got = ::pread(file_fd, chunk.data(), chunk.size(), off);
                if (got <= 0 || !send_body(chunk.data(), std::size_t(got))) break;
                off += got;
            }
        }
        return false;
    }

    int status = 200;
    std::int64_t first = 0, length = size;
    // A body sent without its length goes out whole, so a Range header is not looked at for it
    // either.
    const RangeAsk ask = (route.ignore_ranges || route.no_content_length || rec.range.empty())
                             ? RangeAsk{}
                             : parse_range(rec.range, size);
    if (ask.kind == RangeAsk::Unsatisfiable) {
        h.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return simple(416, "", h);
    }
    if (ask.kind == RangeAsk::Satisfiable) {
        // The status and the Content-Range text can be made to disagree with the request, while
        // the bytes sent still start at its real first one. An empty text from `content_range`
        // leaves the header out.
        status = route.range_status;
        first = ask.first;
        length = ask.last - ask.first + 1;
        const std::string cr = route.content_range
                                   ? route.content_range(ask.first, ask.last, size)
                                   : "bytes " + std::to_string(ask.first) + "-" +
                                         std::to_string(ask.last) + "/" + std::to_string(size);
        if (!cr.empty()) h.emplace_back("Content-Range", cr);
    }
    // The head announces `length`, but only `limit` bytes follow. The three cuts count from the
    // start of this answer, `content_ends_at` from the start of the content: for `bytes=600-` of
    // 1000 bytes, with the content ending at 700, 400 are announced and 100 sent. A negative value
    // means no cut.
    std::int64_t limit = length;
    for (std::int64_t cut : {route.short_body_at, route.drop_after, route.stall_after})
        if (cut >= 0) limit = std::min(limit, cut);
    if (route.content_ends_at >= 0)
        limit = std::min(limit, std::max<std::int64_t>(0, route.content_ends_at - first));
    // After a body that is cut short, or one that only the close ends, the client could not tell
    // where a next answer begins.
    const bool keep_after = keep && limit == length && !route.no_content_length;
    if (!route.no_content_length) h.emplace_back("Content-Length", std::to_string(length));
    if (!keep_after) h.emplace_back("Connection", "close");
    if (!send_head(status, reason_for(status), h)) return false;
    if (head) return keep_after;

    {
        std::vector<char> chunk(256 * 1024);
        std::int64_t off = 0;
        while (off < limit) {
            // Asked again for each chunk, with the offset in the whole content, so a hold works
            // alike for full and ranged answers and one set midway takes effect at the next chunk.
            const std::int64_t allowed = body_allowance(rec.path, first + off);
            if (allowed < 0) return false;
            std::size_t want = std::size_t(
                std::min({std::int64_t(chunk.size()), limit - off, allowed}));
            const char* data = content.constData() + first + off;
            if (file_fd >= 0) {
                // A read may give fewer bytes than asked, and `want` follows it. A file that has
                // shrunk since its size was taken ends the answer early.
                const ssize_t got = ::pread(file_fd, chunk.data(), want, first + off);
                if (got <= 0) return false;
                data = chunk.data();
                want = std::size_t(got);
            }
            if (!send_body(data, want)) return false;
            off += std::int64_t(want);
        }
    }

    if (limit < length) {
        // The nearest cut decides how the answer ends, and where a drop and a stall fall on the
        // same byte the drop wins.
        if (route.drop_after >= 0 && limit == route.drop_after) {
            // Abortive close: the peer sees a reset, not an orderly end.
            linger lg{1, 0};
            std::lock_guard lock(_lock);
            if (c->fd >= 0) {
                ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                ::close(c->fd);
                // Tells the end of the thread that there is nothing left to shut down or close.
                c->fd = -1;
            }
            return false;
        }
        if (route.stall_after >= 0 && limit == route.stall_after) {
            // The socket stays open with the rest of the body owed, so the client sees no end and
            // the wait lasts until it leaves or the server stops.
            wait_until_closed(c);
            return false;
        }
        // Short body: an orderly end although the announced length is not reached.
        return false;
    }
    return keep_after;
}

}  // namespace vantoli
