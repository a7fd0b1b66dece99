#pragma once

// The one HTTP client of the program: every outgoing request goes through here, so time-outs,
// redirect rules and certificate checks are decided in one place.
//
// Requests are blocking and pull-style, meant for worker threads: open a request (which returns
// once the final response's status and headers are in), then pull body bytes with read() until it
// returns 0 at the clean end of the body. Every failure is an exception. Any thread may close() a
// response (or cancel the request's token) at any time, which ends an open or a read that is
// blocked in it at once.
// A connection left idle by a complete answer serves the next request to the same origin; one
// left in the middle of an answer is closed.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantoli/core/cancel_token.h"
#include "vantoli/core/errors.h"

namespace vantoli {

// Any failure to get a complete answer: bad address, name resolution, connection, TLS, protocol,
// a body that ends early or breaks off.
class HttpError : public IoError {
  public:
    using IoError::IoError;
};

// Connecting, or waiting for the next bytes of the answer, took longer than the request allows.
class HttpTimeoutError : public HttpError {
  public:
    using HttpError::HttpError;
};

// The answer's body ended in an orderly way before the length the answer announced: the server
// sent all it was going to, short of the whole (a cut-off file, a server that ends its answers
// early), rather than breaking the connection off or falling silent.
class HttpEndedEarlyError : public HttpError {
  public:
    using HttpError::HttpError;
};

// The request was closed or canceled from another thread (or before it started).
class HttpCanceledError : public HttpError {
  public:
    using HttpError::HttpError;
};

// The final answer (after redirects) has a status outside 200 to 299 and the request asked for
// that to be an error. Text: "HTTP error <status>: <reason>".
class HttpStatusError : public HttpError {
  public:
    HttpStatusError(int status, std::string reason, std::string url);
    int status() const { return _status; }
    const std::string& reason() const { return _reason; }
    const std::string& url() const { return _url; }

  private:
    int _status;
    std::string _reason;
    std::string _url;
};

// Header fields in the order received (or added). Names compare without regard to letter case;
// a name may occur more than once.
class HttpHeaders {
  public:
    using Field = std::pair<std::string, std::string>;

    void add(std::string name, std::string value) {
        _fields.emplace_back(std::move(name), std::move(value));
    }
    // Continues the value of the last field (an obsolete folded header line).
    void continue_last(std::string_view more) {
        if (!_fields.empty()) (_fields.back().second += ' ') += more;
    }
    // First value of the field, if present.
    std::optional<std::string> value(std::string_view name) const;
    // The first value, or `fallback` when the field is absent.
    std::string value_or(std::string_view name, std::string_view fallback = {}) const;
    const std::vector<Field>& fields() const { return _fields; }
    bool empty() const { return _fields.empty(); }
    std::size_t size() const { return _fields.size(); }
    void clear() { _fields.clear(); }

  private:
    std::vector<Field> _fields;
};

struct HttpRequest {
    std::string url;             // http:// or https:// only
    std::string method = "GET";  // "GET", "HEAD" or "POST" (an empty method counts as "GET")
    std::string body;            // sent as the body of a POST
    // Sent in this order after the Host line. Names must be HTTP tokens; values must hold no
    // control characters (CR and LF would let a value inject further header lines). Nothing is
    // added beyond these: no Accept, no Accept-Encoding, no User-Agent of the library's own.
    std::vector<std::pair<std::string, std::string>> headers;
    double connect_timeout_sec = 15.0;  // name resolution, TCP and TLS set-up of each connection
    double read_timeout_sec = 15.0;     // the longest wait for the next bytes of the answer
    // Only ever to http and https, method and headers kept (except Authorization and Cookie,
    // which are not passed on to another host or port).
    bool follow_redirects = true;
    int max_redirects = 10;
    // Only https, for the address and every redirect: anything else fails with HttpError
    // "address is not https". For downloads whose content the program may run.
    bool https_only = false;
    // PEM file of the certificate authorities that may vouch for a server; empty takes the process
    // default (see set_default_http_ca_file), and with none set the system's store.
    std::string ca_file;
    // A final status outside 200 to 299 raises HttpStatusError from open instead of returning.
    bool fail_on_error_status = true;
    // Cancelling it aborts the request wherever it is: before it starts, while it connects or
    // waits for the answer, and in a read of the body (which then raises HttpCanceledError).
    CancelToken cancel;

    HttpRequest() = default;
    explicit HttpRequest(std::string url_, std::string method_ = "GET")
        : url(std::move(url_)), method(std::move(method_)) {}
    HttpRequest& add_header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    // Sets both time-outs at once (the usual "time-out on connecting and on each read").
    HttpRequest& set_timeout(double seconds) {
        connect_timeout_sec = read_timeout_sec = seconds;
        return *this;
    }
};

// The authorities file of every request that names none. The program never sets it: tests point
// it at the authority of their local TLS server. Empty goes back to the system's store.
void set_default_http_ca_file(std::string path);
std::string default_http_ca_file();

// Checks a request without sending it; throws ValueError for a bad method, header name or header
// value and HttpError for an address that is not http(s) or holds control characters or spaces.
void validate_http_request(const HttpRequest& request);

class HttpResponse {
  public:
    // Opens `request`: blocks until the final answer's status and headers are in (after following
    // redirects), then returns with the body ready to read. Throws ValueError for a malformed
    // request, HttpStatusError (when asked), HttpTimeoutError, HttpCanceledError or HttpError.
    static std::shared_ptr<HttpResponse> open(const HttpRequest& request);

    ~HttpResponse();
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    int status() const { return _status; }
    const std::string& reason() const { return _reason; }
    // The address of the final answer, after redirects.
    const std::string& url() const { return _final_url; }
    const HttpHeaders& headers() const { return _headers; }
    std::optional<std::string> header(std::string_view name) const { return _headers.value(name); }
    // Content-Length of the answer when it gives a valid one.
    std::optional<std::int64_t> content_length() const;

    // Copies up to `max` next body bytes to `dst`. Blocks until at least one byte is there, the
    // body ends (returns 0, also for a HEAD answer and for every later call) or something fails:
    // HttpTimeoutError when no byte came within the read time-out, HttpCanceledError after
    // close() or a canceled token, HttpError when the body breaks off or is shorter than
    // announced. A failed response stays failed: later reads raise the same kind again.
    std::size_t read(char* dst, std::size_t max);
    // Same, returning the bytes (empty at the end of the body).
    QByteArray read(std::size_t max);
    // Reads the rest of the body; HttpError "HTTP response body exceeds <n> bytes" when it holds
    // more than `max_bytes`.
    QByteArray read_all(std::int64_t max_bytes);

    // Ends the transfer. Safe from any thread and at any time, also while another thread is
    // blocked in read(), which then raises HttpCanceledError at once; closing twice is harmless.
    void close();
    bool is_closed() const { return _closed.load(); }
    // Bytes of body handed out by read() so far.
    std::int64_t bytes_read() const { return _bytes_read.load(); }

  private:
    struct Impl;
    explicit HttpResponse(const HttpRequest& request);
    void start();
    void pump(bool for_body);
    void perform_once();
    void fail(std::exception_ptr error);
    void release_handles();

    std::unique_ptr<Impl> _impl;
    std::mutex _use;  // held by the owner's start() and read(); close() only tries it
    std::atomic<bool> _closed{false};
    std::optional<CancelCallback> _on_cancel;  // closes the response when the request's token is cancelled

    int _status = 0;
    std::string _reason;
    std::string _final_url;
    HttpHeaders _headers;
    std::atomic<std::int64_t> _bytes_read{0};
};

struct HttpFetchResult {
    int status = 0;
    std::string url;  // final address after redirects
    HttpHeaders headers;
    QByteArray body;         // for http_fetch only
    std::int64_t bytes = 0;  // body length
};

// Fetches a whole body into memory. HttpError "HTTP response body exceeds <n> bytes" as soon as the
// body passes `max_bytes` (which also refuses a larger Content-Length before reading).
HttpFetchResult http_fetch(const HttpRequest& request, std::int64_t max_bytes);

// Fetches a whole body into the file `path` through a temporary sibling that replaces `path` in one
// step only when the body is complete: a failure never leaves a partial file at `path` (nor the
// temporary). Same size cap as http_fetch; file failures are IoError.
HttpFetchResult http_fetch_to_file(const HttpRequest& request, const QString& path,
                                   std::int64_t max_bytes);

}  // namespace vantoli
