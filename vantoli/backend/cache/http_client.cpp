#include "vantoli/backend/cache/http_client.h"
#include "vantoli/backend/cache/http_head.h"

#include <curl/curl.h>

#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "vantoli/core/atomic_file.h"

namespace vantoli {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes that curl hands over per write call, and how much of the answer may wait in memory for a
// reader that has not asked for it yet; past that the transfer pauses, so memory stays bounded
// however large the body.
constexpr long kCurlBufferBytes = 128 * 1024;
constexpr std::size_t kSpillLimitBytes = 256 * 1024;

void ensure_curl_global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Process-wide set-up; never torn down, as other threads may still be finishing transfers
        // at exit.
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw HttpError("HTTP client could not be initialised");
    });
}

// Idle transfer engines, each with the connections it keeps open, handed to the next request for
// the same origin: a session that fetches a file span by span then reuses one connection (and
// one TLS session) instead of opening a new one per span. An engine is used by one request at a
// time, so no connection is ever shared between threads.
class MultiPool {
  public:
    static MultiPool& instance() {
        static auto* pool =
            new MultiPool;  // never destroyed: detached workers may still return engines at exit
        return *pool;
    }

    CURLM* take(const std::string& origin) {
        std::vector<CURLM*> expired;
        CURLM* found = nullptr;
        {
            std::lock_guard lock(_lock);
            const auto now = Clock::now();
            for (auto it = _idle.begin(); it != _idle.end();) {
                if (now - it->since > kIdleLimit) {
                    expired.push_back(it->multi);
                    it = _idle.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto it = _idle.rbegin(); it != _idle.rend(); ++it) {
                if (it->origin == origin) {
                    found = it->multi;
                    _idle.erase(std::next(it).base());
                    break;
                }
            }
        }
        for (CURLM* m : expired) curl_multi_cleanup(m);
        if (found) return found;
        CURLM* m = curl_multi_init();
        if (m) curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 2L);
        return m;
    }

    void give(const std::string& origin, CURLM* multi) {
        std::vector<CURLM*> evicted;
        {
            std::lock_guard lock(_lock);
            _idle.push_back({origin, multi, Clock::now()});
            while (_idle.size() > kMaxIdle) {
                evicted.push_back(_idle.front().multi);
                _idle.erase(_idle.begin());
            }
        }
        for (CURLM* m : evicted) curl_multi_cleanup(m);
    }

  private:
    static constexpr std::size_t kMaxIdle = 8;
    static constexpr auto kIdleLimit = std::chrono::seconds(30);
    struct Idle {
        std::string origin;
        CURLM* multi;
        Clock::time_point since;
    };
    std::mutex _lock;
    std::vector<Idle> _idle;
};

// "scheme://authority" of an address, the key under which its connections are pooled.
std::string origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const auto auth_end = url.find_first_of("/?#", scheme_end + 3);
    std::string out(url.substr(0, auth_end));
    for (std::size_t i = 0; i < scheme_end; ++i)
        out[i] = (out[i] >= 'A' && out[i] <= 'Z') ? char(out[i] - 'A' + 'a') : out[i];
    return out;
}

char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool has_control_char(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
    });
}

std::string curl_failure_text(CURLcode code, const char* errbuf) {
    if (errbuf && errbuf[0]) {
        std::string text(errbuf);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    return curl_easy_strerror(code);
}

constexpr const char* kNotHttpsText = "address is not https";

std::exception_ptr error_for_result(CURLcode code, const char* errbuf, bool https_only) {
    if (https_only && code == CURLE_UNSUPPORTED_PROTOCOL)
        return std::make_exception_ptr(HttpError(kNotHttpsText));
    const std::string detail = curl_failure_text(code, errbuf);
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return std::make_exception_ptr(HttpTimeoutError("HTTP request timed out: " + detail));
        case CURLE_ABORTED_BY_CALLBACK:
            return std::make_exception_ptr(HttpCanceledError("HTTP request canceled"));
        case CURLE_PARTIAL_FILE:
            return std::make_exception_ptr(HttpEndedEarlyError("HTTP response ended early: " + detail));
        case CURLE_UNSUPPORTED_PROTOCOL:
            return std::make_exception_ptr(
                HttpError("HTTP redirect or address refused: " + detail));
        default:
            return std::make_exception_ptr(HttpError("HTTP request failed: " + detail));
    }
}

std::string format_seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

HttpStatusError::HttpStatusError(int status, std::string reason, std::string url)
    : HttpError(reason.empty() ? "HTTP error " + std::to_string(status)
                               : "HTTP error " + std::to_string(status) + ": " + reason),
      _status(status),
      _reason(std::move(reason)),
      _url(std::move(url)) {}

std::optional<std::string> HttpHeaders::value(std::string_view name) const {
    for (const auto& [n, v] : _fields)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

std::string HttpHeaders::value_or(std::string_view name, std::string_view fallback) const {
    auto v = value(name);
    return v ? *v : std::string(fallback);
}

// ---------------------------------------------------------------------------------------------

namespace {
std::mutex g_default_ca_lock;
std::string g_default_ca_file;
}  // namespace

void set_default_http_ca_file(std::string path) {
    std::lock_guard lock(g_default_ca_lock);
    g_default_ca_file = std::move(path);
}

std::string default_http_ca_file() {
    std::lock_guard lock(g_default_ca_lock);
    return g_default_ca_file;
}

void validate_http_request(const HttpRequest& request) {
    const std::string& m = request.method;
    if (!m.empty() && m != "GET" && m != "HEAD" && m != "POST")
        throw ValueError("unsupported HTTP method: " +
                         (has_control_char(m) ? std::string("?") : m));
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
                return is_token_char(static_cast<unsigned char>(c));
            }))
            throw ValueError("invalid HTTP header name");
        if (has_control_char(value))
            throw ValueError("invalid HTTP header value for " + name +
                             ": control characters are not allowed");
    }
    const std::string_view url = request.url;
    if (request.https_only && !istarts_with(url, "https://")) throw HttpError(kNotHttpsText);
    if (!istarts_with(url, "http://") && !istarts_with(url, "https://"))
        throw HttpError("unsupported address: only http and https are allowed");
    if (has_control_char(url) || url.find(' ') != std::string_view::npos)
        throw HttpError("invalid address: control characters or spaces are not allowed");
    if (!(request.connect_timeout_sec > 0) || !(request.read_timeout_sec > 0))
        throw ValueError("HTTP time-outs must be greater than 0");
}

struct HttpResponse::Impl {
    HttpRequest request;
    std::string origin;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::atomic<bool>* closed = nullptr;
    std::string ca_file;  // the request's, or the process default when it names none

    // Body delivery: straight into the reader's buffer when one waits, otherwise into the spill.
    char* dst = nullptr;
    std::size_t dst_cap = 0;
    std::size_t dst_len = 0;
    std::string spill;
    std::size_t spill_pos = 0;
    bool paused = false;

    // Answer parsing. Several header blocks may pass (interim 1xx answers, followed redirects);
    // only the final one counts.
    bool headers_ready = false;
    HttpHead cur;

    bool connected = false;  // a connection is up, so waits count against the read time-out
    Clock::time_point last_activity = Clock::now();

    bool done = false;
    CURLcode result = CURLE_OK;
    std::exception_ptr failure;

    std::size_t spill_size() const { return spill.size() - spill_pos; }

    std::size_t take_spill(char* out, std::size_t max) {
        const std::size_t n = std::min(max, spill_size());
        if (n) {
            std::memcpy(out, spill.data() + spill_pos, n);
            spill_pos += n;
            if (spill_pos == spill.size()) {
                spill.clear();
                spill_pos = 0;
            }
        }
        return n;
    }

    void final_block_ends() { headers_ready = true; }

    // Ends the transfer with `code` as its result; reads raise it once the spill is drained.
    void end_with(CURLcode code) {
        done = true;
        result = code;
    }

    static std::size_t on_write(char* ptr, std::size_t size, std::size_t nmemb, void* ud) {
        auto* im = static_cast<Impl*>(ud);
        const std::size_t n = size * nmemb;
        if (!im->headers_ready) im->final_block_ends();  // body bytes belong to the final answer
        std::size_t to_dst = 0;
        if (im->dst && im->dst_len < im->dst_cap) to_dst = std::min(n, im->dst_cap - im->dst_len);
        const std::size_t rest = n - to_dst;
        if (rest > 0 && to_dst == 0 && im->spill_size() + rest > kSpillLimitBytes) {
            im->paused = true;
            return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and offers them again on resume
        }
        if (to_dst) {
            std::memcpy(im->dst + im->dst_len, ptr, to_dst);
            im->dst_len += to_dst;
        }
        if (rest) {
            if (im->spill_pos > 0 && im->spill_pos >= im->spill.size() / 2) {
                im->spill.erase(0, im->spill_pos);
                im->spill_pos = 0;
            }
            im->spill.append(ptr + to_dst, rest);
        }
        if (n) im->last_activity = Clock::now();
        return n;
    }

    static std::size_t on_header(char* buf, std::size_t size, std::size_t nitems, void* ud) {
        auto* im = static_cast<Impl*>(ud);
        const std::size_t n = size * nitems;
        im->last_activity = Clock::now();
        if (im->headers_ready) return n;  // trailers after the body
        if (!read_http_head_line(std::string_view(buf, n), im->cur)) return n;
        const int s = im->cur.status;
        const bool interim = s >= 100 && s < 200;
        // curl follows any 3xx that names a Location when redirects are on.
        const bool followed = im->request.follow_redirects && s >= 300 && s < 400 &&
                              !im->cur.headers.value_or("location").empty();
        if (interim || followed) {
            if (followed) im->connected = false;  // the next hop may connect anew
        } else {
            im->final_block_ends();
        }
        return n;
    }

    static int on_prereq(void* ud, char*, char*, int, int) {
        auto* im = static_cast<Impl*>(ud);
        im->connected = true;
        im->last_activity = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    static int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* im = static_cast<Impl*>(ud);
        return (im->closed && im->closed->load()) ? 1 : 0;
    }
};

HttpResponse::HttpResponse(const HttpRequest& request) : _impl(std::make_unique<Impl>()) {
    _impl->request = request;
    if (_impl->request.method.empty()) _impl->request.method = "GET";
    _impl->closed = &_closed;
    _impl->ca_file = request.ca_file.empty() ? default_http_ca_file() : request.ca_file;
    // Taken before anyone else can see the response, so close() on another thread always finds it.
    _impl->origin = origin_of(_impl->request.url);
    _impl->multi = MultiPool::instance().take(_impl->origin);
}

HttpResponse::~HttpResponse() {
    // Waits for a cancel callback that is closing this response right now.
    _on_cancel.reset();
    release_handles();
    // Nobody else can reach this response any more, so its engine may serve the next request.
    if (_impl->multi) MultiPool::instance().give(_impl->origin, _impl->multi);
}

std::shared_ptr<HttpResponse> HttpResponse::open(const HttpRequest& request) {
    validate_http_request(request);
    ensure_curl_global_init();
    if (request.cancel.cancelled()) throw HttpCanceledError("HTTP request canceled");
    std::shared_ptr<HttpResponse> r(new HttpResponse(request));
    // Registered before the transfer starts, so a cancel while connecting or waiting for the
    // answer closes it too (a token cancelled in between closes it at once).
    r->_on_cancel.emplace(request.cancel, [weak = std::weak_ptr<HttpResponse>(r)] {
        if (auto live = weak.lock()) live->close();
    });
    r->start();
    return r;
}

void HttpResponse::release_handles() {
    Impl& im = *_impl;
    if (im.easy) {
        if (im.multi) curl_multi_remove_handle(im.multi, im.easy);
        curl_easy_cleanup(im.easy);
        im.easy = nullptr;
    }
    if (im.header_list) {
        curl_slist_free_all(im.header_list);
        im.header_list = nullptr;
    }
    im.spill.clear();
    im.spill.shrink_to_fit();
    im.spill_pos = 0;
}

void HttpResponse::fail(std::exception_ptr error) {
    _impl->failure = error;
    release_handles();
    std::rethrow_exception(error);
}

void HttpResponse::start() {
    std::lock_guard use(_use);
    Impl& im = *_impl;
    const HttpRequest& req = im.request;

    im.easy = curl_easy_init();
    if (!im.multi || !im.easy)
        fail(std::make_exception_ptr(HttpError("HTTP client could not create a transfer")));
    CURL* e = im.easy;

    for (const auto& [name, value] : req.headers) {
        // curl drops a header written as "Name:" with nothing after it; "Name;" sends it empty.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        im.header_list = curl_slist_append(im.header_list, line.c_str());
    }
    bool has_accept = std::any_of(req.headers.begin(), req.headers.end(),
                                  [](const auto& h) { return iequals(h.first, "accept"); });
    if (!has_accept)
        im.header_list = curl_slist_append(im.header_list, "Accept:");  // no header of curl's own

    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    const char* protocols = req.https_only ? "https" : "http,https";
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    if (!im.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, im.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, long(std::max(0, req.max_redirects)));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Clamped in double: a time-out may be any positive number, even an infinite one.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     long(std::clamp(req.connect_timeout_sec * 1000.0, 1.0, 1e9)));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, im.header_list);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (req.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    if (req.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
        // Sent whole at once: no interim "100 Continue" round trip, whatever its size.
        im.header_list = curl_slist_append(im.header_list, "Expect:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, im.header_list);
    }
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kCurlBufferBytes);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, im.errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &im);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &im);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &im);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &im);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

    if (curl_multi_add_handle(im.multi, e) != CURLM_OK)
        fail(std::make_exception_ptr(HttpError("HTTP client could not start a transfer")));

    pump(false);
    if (!im.headers_ready) {
        if (im.done && im.result != CURLE_OK) fail(error_for_result(im.result, im.errbuf, im.request.https_only));
        im.headers_ready = true;  // ended cleanly without a final header block: take what came
    }
    _status = im.cur.status;
    _reason = im.cur.reason;
    _headers = im.cur.headers;
    char* eff = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
        _final_url = eff;
    else
        _final_url = req.url;
    if (req.fail_on_error_status && (_status < 200 || _status > 299))
        fail(std::make_exception_ptr(HttpStatusError(_status, _reason, _final_url)));
}

// Drives the transfer on the calling thread until the headers are in (or, for the body, until the
// reader's buffer got bytes), the transfer ends, or something fails.
// One non-blocking step of the transfer; notes when it has ended.
void HttpResponse::perform_once() {
    Impl& im = *_impl;
    int running = 0;
    const CURLMcode mc = curl_multi_perform(im.multi, &running);
    if (mc != CURLM_OK)
        fail(std::make_exception_ptr(
            HttpError(std::string("HTTP client failure: ") + curl_multi_strerror(mc))));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(im.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == im.easy) {
            im.done = true;
            im.result = msg->data.result;
        }
    }
}

void HttpResponse::pump(bool for_body) {
    Impl& im = *_impl;
    const double read_timeout = im.request.read_timeout_sec;
    const auto entered = Clock::now();
    for (;;) {
        if (_closed.load())
            fail(std::make_exception_ptr(HttpCanceledError("HTTP request canceled")));
        perform_once();
        if (_closed.load())
            fail(std::make_exception_ptr(HttpCanceledError("HTTP request canceled")));
        if (for_body ? (im.dst_len > 0 || im.spill_size() > 0) : im.headers_ready) return;
        if (im.done) return;

        int wait_ms = 1000;
        if (im.connected) {
            const auto since = std::max(im.last_activity, entered);
            const double idle = std::chrono::duration<double>(Clock::now() - since).count();
            if (idle >= read_timeout)
                fail(std::make_exception_ptr(HttpTimeoutError(
                    "HTTP read timed out after " + format_seconds(read_timeout) + " s")));
            wait_ms = int(std::clamp((read_timeout - idle) * 1000.0 + 1.0, 1.0, 1000.0));
        }
        // Returns early for socket activity, curl's own timers, or a wake-up from close().
        curl_multi_poll(im.multi, nullptr, 0, wait_ms, nullptr);
    }
}

std::size_t HttpResponse::read(char* dst, std::size_t max) {
    std::lock_guard use(_use);
    Impl& im = *_impl;
    if (im.failure) std::rethrow_exception(im.failure);
    if (_closed.load()) fail(std::make_exception_ptr(HttpCanceledError("HTTP request canceled")));
    if (max == 0) return 0;
    if (!im.easy) return 0;

    std::size_t n = im.take_spill(dst, max);
    if (n == 0 && !im.done) {
        im.dst = dst;
        im.dst_cap = max;
        im.dst_len = 0;
        try {
            if (im.paused) {
                im.paused = false;
                // May deliver the held bytes right here. A transfer that cannot resume would
                // only time out later; it ends now with curl's reason instead.
                const CURLcode rc = curl_easy_pause(im.easy, CURLPAUSE_CONT);
                if (rc != CURLE_OK) im.end_with(rc);
            }
            if (im.dst_len == 0 && !im.done) pump(true);
        } catch (...) {
            im.dst = nullptr;
            throw;
        }
        im.dst = nullptr;
        n = im.dst_len;
        if (n == 0) n = im.take_spill(dst, max);
    }
    if (n > 0) {
        _bytes_read += std::int64_t(n);
        if (im.paused && im.spill_size() < kSpillLimitBytes / 2) {
            im.paused = false;
            // Held bytes go to the spill, still bounded. These bytes are good either way: a
            // transfer that cannot resume ends, and a later read raises that once the spill is
            // drained.
            const CURLcode rc = curl_easy_pause(im.easy, CURLPAUSE_CONT);
            if (rc != CURLE_OK) im.end_with(rc);
            // Lets the transfer note its end now, so a reader that stops at the last byte it
            // wants still leaves a reusable connection behind. A failure here is kept by
            // perform_once and raised by the next read.
            if (!im.done) {
                try {
                    perform_once();
                } catch (const HttpError&) {
                    // Kept in the response's failure, which the next read raises.
                }
            }
        }
        return n;
    }
    if (im.done) {
        if (im.result != CURLE_OK) fail(error_for_result(im.result, im.errbuf, im.request.https_only));
        release_handles();
    }
    return 0;
}

QByteArray HttpResponse::read(std::size_t max) {
    QByteArray out;
    out.resize(qsizetype(max));
    const std::size_t n = read(out.data(), max);
    out.resize(qsizetype(n));
    return out;
}

QByteArray HttpResponse::read_all(std::int64_t max_bytes) {
    const auto too_large = [max_bytes] {
        return HttpError("HTTP response body exceeds " + std::to_string(max_bytes) + " bytes");
    };
    if (auto len = content_length(); len && *len > max_bytes && _impl->request.method != "HEAD") {
        close();
        throw too_large();
    }
    QByteArray out;
    char buf[65536];
    for (;;) {
        const std::size_t n = read(buf, sizeof buf);
        if (n == 0) break;
        if (std::int64_t(out.size()) + std::int64_t(n) > max_bytes) {
            close();
            throw too_large();
        }
        out.append(buf, qsizetype(n));
    }
    return out;
}

std::optional<std::int64_t> HttpResponse::content_length() const {
    auto v = _headers.value("content-length");
    if (!v) return std::nullopt;
    return parse_content_length(*v);
}

void HttpResponse::close() {
    _closed.store(true);
    // The engine lives as long as the response, so the wake-up is safe from any thread.
    if (_impl->multi) curl_multi_wakeup(_impl->multi);
    if (_use.try_lock()) {
        release_handles();
        _use.unlock();
    }
    // Otherwise an open or a read runs on another thread: the wake-up makes it see the flag and
    // leave, and the transfer is freed when that thread calls close() or drops the response.
}

// ---------------------------------------------------------------------------------------------

HttpFetchResult http_fetch(const HttpRequest& request, std::int64_t max_bytes) {
    auto r = HttpResponse::open(request);
    HttpFetchResult out;
    out.status = r->status();
    out.url = r->url();
    out.headers = r->headers();
    out.body = r->read_all(max_bytes);
    out.bytes = out.body.size();
    r->close();
    return out;
}

HttpFetchResult http_fetch_to_file(const HttpRequest& request, const QString& path,
                                   std::int64_t max_bytes) {
    auto r = HttpResponse::open(request);
    HttpFetchResult out;
    out.status = r->status();
    out.url = r->url();
    out.headers = r->headers();
    const auto too_large = [max_bytes] {
        return HttpError("HTTP response body exceeds " + std::to_string(max_bytes) + " bytes");
    };
    if (auto len = r->content_length(); len && *len > max_bytes && request.method != "HEAD") {
        r->close();
        throw too_large();
    }
    // The body reaches `path` whole or not at all: a failure drops the writer, and with it the
    // temporary.
    AtomicFileWriter file(std::filesystem::path(QFile::encodeName(path).toStdString()));
    std::vector<char> buf(65536);
    std::int64_t total = 0;
    for (;;) {
        const std::size_t n = r->read(buf.data(), buf.size());
        if (n == 0) break;
        total += std::int64_t(n);
        if (total > max_bytes) {
            r->close();
            throw too_large();
        }
        file.write(buf.data(), n);
    }
    r->close();
    file.commit();
    out.bytes = total;
    return out;
}

}  // namespace vantoli
