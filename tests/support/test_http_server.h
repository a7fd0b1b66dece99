#pragma once

// A small HTTP/1.1 server for tests, running inside the test process on 127.0.0.1 with an
// ephemeral port. It serves byte buffers or files registered by path (GET with one byte range,
// HEAD, ETag, Last-Modified), redirects, plain status answers, an endless ICY live stream, and
// faults injected per path. It records every request and counts the body bytes it sent, so tests
// can check what went over the wire. Connections are kept alive between complete answers (unless
// turned off); an answer that breaks off on purpose closes its connection. The destructor stops the
// server and closes every connection, also ones stuck in a slow or silent answer.

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantoli {

struct TestHttpRoute {
    // Content: `body`, or the file at `file_path` when that is set (read at each request).
    QByteArray body;
    std::string file_path;
    std::string content_type = "application/octet-stream";
    std::string etag;           // sent as given (quotes included) when not empty
    std::string last_modified;  // sent as given when not empty
    std::vector<std::pair<std::string, std::string>> extra_headers;

    // Plain answer with this status instead of content when not 200 (404, 500, any code); the
    // body is then `body` (or a short text when empty).
    int status = 200;

    // Redirect: answer `redirect_status` with Location `redirect_to` (a path on this server or
    // any absolute address, such as "ftp://..." or "file:///...").
    std::string redirect_to;
    int redirect_status = 302;

    // Conditional requests: answer 304 without a body when If-None-Match equals `etag` or
    // If-Modified-Since equals `last_modified`.
    bool honor_validators = false;
    // Answer HEAD requests with this plain status (405, 501...) when not 0.
    int head_status = 0;

    // Faults.
    bool ignore_ranges = false;  // answer every GET with 200 and the whole body
    // Send the whole body without Content-Length, ended by closing the connection.
    bool no_content_length = false;
    // Replaces the Content-Range value of a 206 answer: called with the first byte, last byte and
    // total that would be correct; an empty result leaves the header out.
    std::function<std::string(std::int64_t first, std::int64_t last, std::int64_t total)>
        content_range;
    int range_status = 206;  // status of a range answer (say 200 with a Content-Range)
    std::int64_t short_body_at =
        -1;  // announce the full length, send this many body bytes, end cleanly
    // A file cut off at this byte of its content whose server still announces the whole length:
    // every answer, a range included, sends the bytes before it and ends cleanly there.
    std::int64_t content_ends_at = -1;
    std::int64_t drop_after = -1;   // send this many body bytes, then reset the connection
    std::int64_t stall_after = -1;  // send this many body bytes, then stay silent until closed
    double bytes_per_second = 0;    // > 0: send the body slowly, in small pieces
    bool silent = false;            // read the request, never answer, hold the connection
    // Answer every GET with 200 and the whole body, without Content-Length or Content-Range,
    // ending the body by closing the connection (as an old or streaming server does).
    bool no_length = false;
    // From the request after `switch_after_requests` requests of this path on, answer as `then`
    // (other content, size, ETag...). Requests are counted per path, HEAD included.
    std::shared_ptr<const TestHttpRoute> then;
    int switch_after_requests = 0;

    // Endless live stream ("ICY"): HTTP/1.0 200 with icy-* headers and no length, bytes until the
    // client goes away. With "Icy-MetaData: 1" in the request, a metadata block follows every
    // `icy_metaint` bytes of audio.
    bool icy_stream = false;
    int icy_metaint = 8192;
    std::string icy_name = "Vantoli Test Radio";
    int icy_br = 128;
};

struct TestHttpRequestRecord {
    std::string method;
    std::string target;   // as received, query included
    std::string path;     // without the query
    std::string version;  // "HTTP/1.1"
    std::string range;    // the Range header, empty when absent
    std::vector<std::pair<std::string, std::string>> headers;  // in order received
    std::optional<std::string> header(const std::string& name) const;
};

struct TestTlsCertificates;

class TestHttpServer {
  public:
    TestHttpServer();
    // TLS mode: every connection is https with `tls`'s certificate and key (see test_tls.h);
    // url() then gives "https://127.0.0.1:<port>...". Everything else works as over plain HTTP.
    explicit TestHttpServer(const TestTlsCertificates& tls);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t port() const { return _port; }
    bool tls() const { return _tls != nullptr; }
    // "http://127.0.0.1:<port>" (https in TLS mode) followed by `path`.
    std::string url(const std::string& path) const;

    void serve(const std::string& path, TestHttpRoute route);
    TestHttpRoute& route(const std::string& path);  // the registered route, to adjust it in place
    void serve_bytes(const std::string& path, QByteArray body, std::string etag = {},
                     std::string last_modified = {});
    void serve_file(const std::string& path, std::string file_path);
    void serve_status(const std::string& path, int status);
    void redirect(const std::string& path, std::string to, int status = 302);
    void serve_icy(const std::string& path);

    std::vector<TestHttpRequestRecord> requests() const;
    std::vector<TestHttpRequestRecord> requests(const std::string& path) const;
    int request_count() const;
    int request_count(const std::string& path) const;
    std::int64_t bytes_sent() const;                         // body bytes, all paths
    std::int64_t bytes_sent(const std::string& path) const;  // body bytes of one path
    int open_connections() const;
    int connections_accepted() const { return _accepted.load(); }
    // Keep-alive between answers (on by default); idle kept connections close after `idle_sec`.
    void set_keep_alive(bool on, double idle_sec = 5.0) {
        _keep_alive = on;
        _keep_alive_idle_sec = idle_sec;
    }
    // Holds the body of `path` back at byte `offset` of its content: every answer of it (a range
    // included) sends the bytes before the offset, then waits there, the connection open, until
    // the hold moves on or is lifted. A test grows a download step by step this way, each step
    // once it has seen what the previous one brought about. With `until`, only the bytes from
    // `offset` up to it are held: an answer that begins at or past it goes out at once.
    void hold_body_at(const std::string& path, std::int64_t offset,
                      std::int64_t until = std::numeric_limits<std::int64_t>::max());
    void release_body(const std::string& path);
    // Waits until `count` requests in total have arrived (their headers read).
    bool wait_for_requests(int count, double timeout_sec) const;
    void reset_counters();

    // Deterministic bytes for bodies: a given length and seed always give the same content.
    static QByteArray pattern_bytes(std::size_t length, std::uint32_t seed = 1);

  private:
    struct Connection;
    void accept_loop();
    void handle(Connection* c);
    bool serve_request(Connection* c, std::string& buf, bool first_request);
    bool send_all(Connection* c, const char* data, std::size_t len);
    // One receive of the connection (through TLS in TLS mode); <= 0 at its end or on failure.
    long receive(Connection* c, char* buf, std::size_t len);
    // Whether TLS already holds received bytes, so a poll of the socket would wait for nothing.
    bool has_buffered(Connection* c) const;
    void start_listening();
    bool sleep_for(double seconds);  // false when the server is stopping
    void wait_until_closed(Connection* c);
    void count_body(const std::string& path, std::int64_t n);
    // How many bytes of `path` from `offset` on may go now: waits while a hold stands at the
    // offset; -1 when the server is stopping.
    std::int64_t body_allowance(const std::string& path, std::int64_t offset);

    struct Tls;
    std::unique_ptr<Tls> _tls;
    int _listen_fd = -1;
    int _wake_fd = -1;  // eventfd that wakes the accept loop and parked connections on stop
    std::uint16_t _port = 0;
    std::atomic<bool> _stopping{false};
    std::atomic<bool> _keep_alive{true};
    std::atomic<int> _accepted{0};
    std::atomic<double> _keep_alive_idle_sec{5.0};
    std::thread _acceptor;

    mutable std::mutex _lock;
    mutable std::condition_variable _cv;
    std::map<std::string, TestHttpRoute> _routes;
    std::map<std::string, int> _route_requests;  // per path, for route switching; not reset
    std::vector<TestHttpRequestRecord> _requests;
    std::map<std::string, std::int64_t> _bytes_by_path;
    // Per path: the first byte held back and the first one past the hold.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> _holds;
    std::int64_t _bytes_total = 0;
    std::list<std::unique_ptr<Connection>> _connections;
};

}  // namespace vantoli
