#include "vantoli/backend/cache/media_cache_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QHash>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "vantoli/core/text_rules.h"

namespace vantoli {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

const char* const CANCELED_TEXT = "media cache request canceled";

std::string hex4(std::string_view text) {
    const auto h = qHash(QByteArray(text.data(), static_cast<qsizetype>(text.size())), 0);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(h & 0xffffu));
    return buf;
}

std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A file descriptor closed on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void throw_file_error(const std::string& what, const fs::path& p) {
    throw IoError(what + " " + p.string() + ": " + std::strerror(errno));
}

void write_all_at(int fd, const char* data, std::size_t n, std::int64_t offset, const fs::path& p) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            throw_file_error("cannot write", p);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
        offset += w;
    }
}

// Copies bytes [from, to) of one file to the same offsets of another, in the kernel when it can.
void copy_span(int src, int dst, std::int64_t from, std::int64_t to, const fs::path& dst_path) {
    off_t in = static_cast<off_t>(from);
    off_t out = static_cast<off_t>(from);
    while (in < to) {
        const ssize_t n = ::copy_file_range(src, &in, dst, &out, static_cast<size_t>(to - in), 0);
        if (n > 0) continue;
        if (n == 0) throw IoError("cannot copy to " + dst_path.string() + ": the source ended early");
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            throw_file_error("cannot copy to", dst_path);
        // Another file system: plain reads and writes through a fixed buffer.
        std::vector<char> buf(1 << 20);
        while (in < to) {
            const ssize_t r = ::pread(src, buf.data(), std::min<std::size_t>(buf.size(), static_cast<std::size_t>(to - in)), in);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw_file_error("cannot copy to", dst_path);
            if (r == 0) throw IoError("cannot copy to " + dst_path.string() + ": the source ended early");
            write_all_at(dst, buf.data(), static_cast<std::size_t>(r), out, dst_path);
            in += r;
            out += r;
        }
    }
}

int open_image_for_update(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw_file_error("cannot open", p);
    return fd;
}

// Adapts the program's HTTP client to what the cache needs of a response.
class ClientResponse : public MediaHttpResponse {
public:
    explicit ClientResponse(std::shared_ptr<HttpResponse> r) : _r(std::move(r)) {}
    int status() const override { return _r->status(); }
    const HttpHeaders& headers() const override { return _r->headers(); }
    QByteArray read(std::size_t max) override { return _r->read(max); }
    void close() override { _r->close(); }

private:
    std::shared_ptr<HttpResponse> _r;
};

// Reads until `want` bytes or the end of the body.
QByteArray read_up_to(MediaHttpResponse& r, std::size_t want) {
    QByteArray out;
    while (static_cast<std::size_t>(out.size()) < want) {
        QByteArray part = r.read(want - static_cast<std::size_t>(out.size()));
        if (part.isEmpty()) break;
        out.append(part);
    }
    return out;
}

// Closes a response, ignoring failures: the response is being given up either way, and an
// opener's close that fails has nothing left to tell.
void close_quietly(const std::shared_ptr<MediaHttpResponse>& r) noexcept {
    if (!r) return;
    try {
        r->close();
    } catch (...) {
        // Nothing to mend: see above.
    }
}

// Closes a response when the scope ends.
struct ResponseGuard {
    std::shared_ptr<MediaHttpResponse> r;
    ~ResponseGuard() { close_quietly(r); }
};

std::int64_t total_after_slash(const std::string& content_range) {
    const auto slash = content_range.rfind('/');
    if (slash == std::string::npos) return -1;  // no total given
    const QString t = QString::fromStdString(content_range.substr(slash + 1));
    return parse_whole_number(t).value_or(0);
}

}  // namespace

MediaCachePriority media_cache_priority_from_int(std::int64_t value) {
    switch (value) {
        case 0:
            return MediaCachePriority::FOREGROUND;
        case 10:
            return MediaCachePriority::WARMUP;
        case 20:
            return MediaCachePriority::BACKGROUND;
        case 30:
            return MediaCachePriority::BULK;
        default:
            throw ValueError(std::to_string(value) + " is not a valid MediaCachePriority");
    }
}

OpenUrlPtr make_opener(OpenUrl fn) { return std::make_shared<const OpenUrl>(std::move(fn)); }

std::shared_ptr<MediaHttpResponse> _default_open_url(const HttpRequest& request,
                                                     double timeout_sec) {
    HttpRequest req = request;
    req.set_timeout(timeout_sec);
    req.follow_redirects = true;
    req.fail_on_error_status = true;
    return std::make_shared<ClientResponse>(HttpResponse::open(req));
}

// ---------------------------------------------------------------------------------------------
// Range jobs

_RangeJob::_RangeJob(int priority_, std::int64_t sequence_, std::int64_t start_,
                     std::int64_t end_, std::int64_t transfer_bytes_, const CancelToken& caller)
    : priority(priority_), sequence(sequence_), start(start_), end(end_),
      transfer_bytes(transfer_bytes_), cancel(caller.child()) {}

namespace {
struct JobAfter {
    // std heap functions build a max-heap; this order puts the least job on top.
    bool operator()(const std::shared_ptr<_RangeJob>& a, const std::shared_ptr<_RangeJob>& b) const {
        return *b < *a;
    }
};
}  // namespace

// ---------------------------------------------------------------------------------------------
// Sessions

MediaCacheSession::MediaCacheSession(std::string url_, const MediaCacheSessionOptions& o)
    : url(std::move(url_)),
      chunk_size(std::max<std::int64_t>(65536, o.chunk_size)),
      timeout_sec(std::max(1.0, o.timeout_sec)),
      data_path(cache_paths(url, o.cache_dir).first),
      meta_path(cache_paths(url, o.cache_dir).second),
      _cache_dir(o.cache_dir),
      _opener_ptr(o.opener),
      _logger(o.logger) {
    if (o.opener && *o.opener)
        _opener = *o.opener;
    else
        _opener = _default_open_url;
}

MediaCacheSession::~MediaCacheSession() {
    _cancel.cancel();
    _cond.notify_all();
}

std::shared_ptr<MediaCacheSession> MediaCacheSession::create(std::string_view url,
                                                             const MediaCacheSessionOptions& o) {
    std::shared_ptr<MediaCacheSession> s(new MediaCacheSession(strip_text(url), o));
    std::error_code ec;
    fs::create_directories(s->data_path.parent_path(), ec);
    if (ec)
        throw IoError("cannot create " + s->data_path.parent_path().string() + ": " + ec.message());
    s->_last_accessed_at = wall_clock_now();
    s->_metadata_flush_interval_sec = std::max(0.0, o.metadata_flush_interval_sec);

    std::pair<MediaSourceHead, QByteArray> discovered;
    {
        // The session is nobody else's yet, so the opening caller's cancel may end it.
        CancelCallback link(o.cancel, [session = s.get()] { session->_cancel.cancel(); });
        try {
            discovered = s->_discover_source(o.prime_first_chunk, o.known_size);
        } catch (const LiveMediaStreamError&) {
            throw;
        } catch (const std::exception&) {
            if (s->_cancel.cancelled()) throw InterruptedError(CANCELED_TEXT);
            throw;
        }
    }
    // A cancel that came while discovery needed no request still ends the open.
    if (s->_cancel.cancelled()) throw InterruptedError(CANCELED_TEXT);
    auto& [head, initial] = discovered;
    s->size = head.size;
    if (s->size <= 0) throw IoError("HTTP source size is unknown");
    s->_etag = head.etag;
    s->_last_modified = head.last_modified;
    s->_load_or_reset_meta();
    if (!initial.isEmpty()) s->_store_initial_data(initial);
    s->_save_meta(true);

    // The worker keeps the session alive while it runs, also after a timed-out join.
    s->_worker.start("MediaCache-" + hex4(s->url), [keep = s] { keep->_worker_loop(); });
    return s;
}

std::shared_ptr<MediaHttpResponse> MediaCacheSession::_open(const HttpRequest& request) const {
    // Nothing new goes to the server once the request's token (the session's, or a span's
    // below it) is cancelled; an opener that did not watch the token has its answer closed.
    if (request.cancel.cancelled()) throw InterruptedError(CANCELED_TEXT);
    auto r = _opener(request, timeout_sec);
    if (!r) throw IoError("HTTP opener returned no response");
    if (request.cancel.cancelled()) {
        close_quietly(r);
        throw InterruptedError(CANCELED_TEXT);
    }
    return r;
}

HttpRequest MediaCacheSession::_request(std::string method, std::string range_header) const {
    HttpRequest req(url, method.empty() ? "GET" : std::move(method));
    req.cancel = _cancel;
    req.add_header("User-Agent", MEDIA_CACHE_USER_AGENT);
    req.add_header("Accept", "*/*");
    if (!range_header.empty()) req.add_header("Range", std::move(range_header));
    return req;
}

HttpMediaSourceProfile MediaCacheSession::_classify_response(const HttpHeaders& headers) {
    const HttpMediaSourceProfile p = classify_http_media_response(headers.fields());
    if (p.kind == HttpMediaSourceKind::LIVE) {
        std::error_code ec;
        fs::remove(data_path, ec);
        fs::remove(meta_path, ec);
        throw LiveMediaStreamError();
    }
    return p;
}

std::optional<MediaSourceHead> MediaCacheSession::_read_cached_head(std::int64_t known_size) {
    const auto m = read_cache_manifest(meta_path);
    if (!m) return std::nullopt;
    if (!m->source_kind.empty() && m->source_kind != "finite_http") return std::nullopt;
    if (m->url != url || m->size <= 0) return std::nullopt;
    if (known_size > 0 && m->size != known_size) return std::nullopt;
    if (m->chunk_size <= 0) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(data_path, ec) || ec) return std::nullopt;
    const auto physical = static_cast<std::int64_t>(fs::file_size(data_path, ec));
    if (ec) return std::nullopt;
    const std::int64_t total = chunk_count(m->size, m->chunk_size);
    const bool any = std::any_of(m->completed_chunks.begin(), m->completed_chunks.end(),
                                 [&](std::int64_t i) {
                                     return i < total &&
                                            chunk_bounds(m->size, m->chunk_size, i).second <= physical;
                                 });
    if (!any) return std::nullopt;
    _validated_at = m->validated_at;
    return MediaSourceHead{m->size, m->etag, m->last_modified};
}

std::pair<MediaSourceHead, QByteArray> MediaCacheSession::_discover_source(
    bool prime_first_chunk, std::optional<std::int64_t> known_size) {
    const std::int64_t known = std::max<std::int64_t>(0, known_size.value_or(0));
    if (auto head = _read_cached_head(known)) return {*head, {}};
    if (known > 0 && !prime_first_chunk) {
        _validated_at = wall_clock_now();
        return {MediaSourceHead{known, {}, {}}, {}};
    }
    if (prime_first_chunk) {
        ResponseGuard guard{_open(_request("GET", "bytes=0-" + std::to_string(chunk_size - 1)))};
        const HttpMediaSourceProfile p = _classify_response(guard.r->headers());
        if (!p.cacheable()) throw HttpRangeNotSupportedError();
        const std::int64_t expected = std::min(p.size, chunk_size);
        QByteArray data = read_up_to(*guard.r, static_cast<std::size_t>(expected));
        if (data.size() < expected) throw IoError("short HTTP initial range read");
        _validated_at = wall_clock_now();
        return {MediaSourceHead{p.size, guard.r->headers().value_or("ETag"),
                                guard.r->headers().value_or("Last-Modified")},
                data};
    }
    MediaSourceHead head;
    try {
        ResponseGuard guard{_open(_request("HEAD"))};
        const HttpMediaSourceProfile p = _classify_response(guard.r->headers());
        if (p.size <= 0) throw IoError("HTTP source size is unknown");
        head = {p.size, guard.r->headers().value_or("ETag"),
                guard.r->headers().value_or("Last-Modified")};
    } catch (const LiveMediaStreamError&) {
        throw;
    } catch (const InterruptedError&) {
        throw;
    } catch (...) {
        // Some servers refuse HEAD; a one-byte range tells the same.
        ResponseGuard guard{_open(_request("GET", "bytes=0-0"))};
        const HttpMediaSourceProfile p = _classify_response(guard.r->headers());
        head = {p.size, guard.r->headers().value_or("ETag"),
                guard.r->headers().value_or("Last-Modified")};
    }
    _validated_at = wall_clock_now();
    return {head, {}};
}

void MediaCacheSession::_load_or_reset_meta() {
    // A manifest that fails its checks is no record of anything: the entry starts afresh.
    const MediaCacheManifest m = read_cache_manifest(meta_path).value_or(MediaCacheManifest{});
    bool same = m.url == url && m.size == size && (_etag.empty() || m.etag == _etag) &&
                (_last_modified.empty() || m.last_modified == _last_modified);
    std::error_code ec;
    if (same && !m.completed_chunks.empty() && !fs::exists(data_path, ec)) same = false;
    if (!same) {
        _completed.clear();
        ec.clear();
        fs::remove(data_path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw IoError("cannot delete " + data_path.string() + ": " + ec.message());
        return;
    }
    const std::int64_t old_chunk = m.chunk_size;
    const std::int64_t total = chunk_count(size, old_chunk > 0 ? old_chunk : chunk_size);
    std::set<std::int64_t> old;
    for (const std::int64_t i : m.completed_chunks)
        if (i < total) old.insert(i);
    if (old_chunk > 0 && fs::exists(data_path, ec)) {
        const auto length = fs::file_size(data_path, ec);
        if (ec)
            old.clear();
        else
            std::erase_if(old, [&](std::int64_t i) {
                return chunk_bounds(size, old_chunk, i).second > static_cast<std::int64_t>(length);
            });
    }
    if (old_chunk > 0 && old_chunk != chunk_size) {
        // A chunk of this grid counts when it lies wholly inside one complete range of the old
        // grid. Only the chunks inside the ranges are visited, so the work follows what the
        // data image holds, never the size the manifest claims.
        _completed.clear();
        const std::int64_t own_total = chunk_count(size, chunk_size);
        for (const auto& [r0, r1] : ranges_from_completed(size, old_chunk, old)) {
            for (std::int64_t i = (r0 + chunk_size - 1) / chunk_size; i < own_total; ++i) {
                const auto [a, b] = chunk_bounds(size, chunk_size, i);
                if (b > r1) break;
                _completed.insert(i);
            }
        }
    } else {
        _completed = std::move(old);
    }
    _last_accessed_at = std::max(m.last_accessed_at, wall_clock_now());
}

void MediaCacheSession::_store_initial_data(const QByteArray& data) {
    if (data.isEmpty()) return;
    Fd f{open_image_for_update(data_path)};
    write_all_at(f.fd, data.constData(), static_cast<std::size_t>(data.size()), 0, data_path);
    if (data.size() >= std::min(size, chunk_size)) {
        std::lock_guard g(_mutex);
        _completed.insert(0);
        _meta_dirty = true;
    }
}

void MediaCacheSession::_save_meta(bool force) {
    const double now = wall_clock_now();
    MediaCacheManifest snap;
    std::int64_t seq = 0;
    {
        std::lock_guard g(_mutex);
        if (!force) {
            if (!_meta_dirty) return;
            if (now - _last_meta_flush < _metadata_flush_interval_sec) return;
        }
        snap.url = url;
        snap.source_kind = text_value(HttpMediaSourceKind::FINITE).toStdString();
        snap.size = size;
        snap.chunk_size = chunk_size;
        snap.etag = _etag;
        snap.last_modified = _last_modified;
        snap.completed_chunks.assign(_completed.begin(), _completed.end());
        snap.updated_at = now;
        snap.last_accessed_at = _last_accessed_at;
        snap.validated_at = _validated_at;
        seq = ++_meta_snapshot_seq;
        _meta_dirty = false;
        _last_meta_flush = now;
    }
    // A session retired because its file changed must not bring its manifest back.
    if (_source_changed) return;
    std::lock_guard w(_meta_write_lock);
    // Nor may a released one: its entry may have been deleted since.
    if (_meta_closed) return;
    if (seq < _meta_written_seq) return;  // a newer snapshot is already on disk
    try {
        write_manifest_file(meta_path, serialize_manifest(snap.to_json()));
        _meta_written_seq = seq;
    } catch (const std::exception& e) {
        log_line(_logger, LogLevel::Warning, "media cache: ", e.what());
        std::lock_guard g(_mutex);
        _meta_dirty = true;
    }
}

bool MediaCacheSession::_meta_dirty_now() const {
    std::lock_guard g(_mutex);
    return _meta_dirty;
}

double MediaCacheSession::_last_accessed_at_now() const {
    std::lock_guard g(_mutex);
    return _last_accessed_at;
}

void MediaCacheSession::_mark_completed(std::int64_t index) {
    {
        std::lock_guard g(_mutex);
        _completed.insert(index);
        _last_accessed_at = wall_clock_now();
        _meta_dirty = true;
    }
    _cond.notify_all();
    _save_meta(false);
}

MediaCacheStatus MediaCacheSession::status() const {
    std::lock_guard g(_mutex);
    MediaCacheStatus st = make_cache_status(url, size, chunk_size, _completed);
    st.data_path = data_path;
    return st;
}

bool MediaCacheSession::is_range_cached(std::int64_t start, std::int64_t end) const {
    start = std::max<std::int64_t>(0, start);
    end = std::min(size, std::max(start, end));
    if (end <= start) return true;
    std::lock_guard g(_mutex);
    return _is_range_cached_locked(start, end);
}

bool MediaCacheSession::_is_range_cached_locked(std::int64_t start, std::int64_t end) const {
    const std::int64_t first = start / chunk_size;
    const std::int64_t last = (end - 1) / chunk_size;
    for (std::int64_t i = first; i <= last; ++i)
        if (!_completed.count(i)) return false;
    return true;
}

QByteArray MediaCacheSession::read_at(std::int64_t start, std::int64_t n) const {
    if (n <= 0) return {};
    std::error_code ec;
    if (!fs::exists(data_path, ec)) return {};
    Fd f{::open(data_path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) throw_file_error("cannot open", data_path);
    QByteArray out(static_cast<qsizetype>(n), Qt::Uninitialized);
    std::int64_t got = 0;
    std::int64_t offset = std::max<std::int64_t>(0, start);
    while (got < n) {
        const ssize_t r = ::pread(f.fd, out.data() + got, static_cast<std::size_t>(n - got),
                                  static_cast<off_t>(offset));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_file_error("cannot read", data_path);
        }
        if (r == 0) break;
        got += r;
        offset += r;
    }
    out.truncate(static_cast<qsizetype>(got));
    return out;
}

void MediaCacheSession::ensure_range(std::int64_t start, std::int64_t end,
                                     MediaCachePriority priority, std::int64_t transfer_bytes,
                                     const CancelToken& cancel, ProgressCallback progress) {
    start = std::max<std::int64_t>(0, start);
    end = std::min(size, std::max(start, end));
    if (end <= start || is_range_cached(start, end)) {
        if (progress) progress(status().cached_bytes, size);
        return;
    }
    std::shared_ptr<_RangeJob> job;
    {
        std::lock_guard g(_mutex);
        ++_sequence;
        job = std::make_shared<_RangeJob>(static_cast<int>(priority), _sequence, start, end,
                                          std::max(chunk_size, transfer_bytes), cancel);
        _jobs.push_back(job);
        std::push_heap(_jobs.begin(), _jobs.end(), JobAfter{});
    }
    _cond.notify_all();
    // A close of the session gives the job up, and a job given up wakes its waiter at once.
    // Both callbacks are removed before the job can go (the waiter holds it until then).
    _RangeJob* const j = job.get();
    const CancelCallback on_close(_cancel, [j] { j->cancel.cancel(); });
    const CancelCallback on_cancel(job->cancel, [j] { j->done.set(); });

    std::int64_t last_reported = -1;
    auto report = [&] {
        if (!progress) return;
        try {
            const std::int64_t cached = status().cached_bytes;
            if (cached != last_reported) {
                progress(cached, size);
                last_reported = cached;
            }
        } catch (const std::exception& e) {
            // The same value is offered again at the next pass; the wait goes on.
            log_line(_logger, LogLevel::Warning, "media cache progress report failed: ", e.what());
        } catch (...) {
            log_line(_logger, LogLevel::Warning, "media cache progress report failed", "");
        }
    };
    try {
        while (!is_range_cached(start, end)) {
            report();
            if (job->canceled()) throw InterruptedError(CANCELED_TEXT);
            if (job->done.wait_for(0.1)) {
                if (is_range_cached(start, end)) break;
                if (job->error) std::rethrow_exception(job->error);
                // Finished without its range: given up (by the session or the caller).
                throw InterruptedError(CANCELED_TEXT);
            }
        }
    } catch (...) {
        // A waiter that leaves without its range gives the job up, so the worker drops it. One
        // that got its range leaves the job alone: its read-ahead may still be downloading.
        job->cancel.cancel();
        throw;
    }
    report();
}

std::optional<std::pair<std::int64_t, std::int64_t>> MediaCacheSession::_next_missing_span(
    const _RangeJob& job) const {
    const std::int64_t first = job.start / chunk_size;
    const std::int64_t requested_last = std::max(job.start, job.end - 1) / chunk_size;
    std::int64_t span_first = 0;
    std::int64_t span_last = 0;
    {
        std::lock_guard g(_mutex);
        std::optional<std::int64_t> missing;
        for (std::int64_t i = first; i <= requested_last; ++i)
            if (!_completed.count(i)) {
                missing = i;
                break;
            }
        if (!missing) return std::nullopt;
        span_first = span_last = *missing;
        const std::int64_t max_chunks = std::max<std::int64_t>(1, job.transfer_bytes / chunk_size);
        const std::int64_t available_last =
            job.priority <= static_cast<int>(MediaCachePriority::WARMUP)
                ? chunk_count(size, chunk_size) - 1
                : requested_last;
        while (span_last + 1 <= available_last && !_completed.count(span_last + 1) &&
               span_last - span_first + 1 < max_chunks)
            ++span_last;
    }
    return std::make_pair(chunk_bounds(size, chunk_size, span_first).first,
                          chunk_bounds(size, chunk_size, span_last).second);
}

bool MediaCacheSession::_has_preempting_job(const _RangeJob& job) const {
    std::lock_guard g(_mutex);
    for (const auto& w : _jobs) {
        if (w->canceled() || _is_range_cached_locked(w->start, w->end)) continue;
        if (w->priority < job.priority ||
            (job.priority == static_cast<int>(MediaCachePriority::FOREGROUND) &&
             w->priority == static_cast<int>(MediaCachePriority::FOREGROUND)))
            return true;
    }
    return false;
}

bool MediaCacheSession::_process_one_span(const std::shared_ptr<_RangeJob>& job) {
    if (job->canceled()) return true;
    std::exception_ptr last_error;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A closed session asks the server nothing more; a job given up needs nothing more.
        if (_cancel.cancelled()) return false;
        if (job->canceled()) return true;
        try {
            const auto span = _next_missing_span(*job);
            if (!span) return true;
            _download_span(span->first, span->second, *job);
            return is_range_cached(job->start, job->end);
        } catch (const HttpRangeNotSupportedError&) {
            throw;
        } catch (const MediaSourceChangedError&) {
            // Asking again cannot help: the lease resets the entry.
            throw;
        } catch (const InterruptedError&) {
            // The span's request was refused or closed because the session or the job was
            // cancelled: no failure, and nothing to try again.
            return !_cancel.cancelled();
        } catch (const IoError&) {
            // A request aborted by a cancel fails like a broken one; it is no failure either.
            if (_cancel.cancelled()) return false;
            if (job->canceled()) return true;
            last_error = std::current_exception();
            if (attempt < 2) _cancel.wait_for(0.2 * (attempt + 1));
        }
    }
    if (_cancel.cancelled()) return false;
    std::rethrow_exception(last_error);
}

void MediaCacheSession::_download_span(std::int64_t start, std::int64_t end, const _RangeJob& job) {
    HttpRequest req =
        _request("GET", "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1));
    // The span's request ends when the session closes (its parent) or the job is given up,
    // wherever it is: connecting, waiting for the answer or reading the body.
    req.cancel = _cancel.child();
    const CancelCallback abort_with_job(job.cancel, [span = req.cancel] { span.cancel(); });
    ResponseGuard guard{_open(req)};
    const auto& response = guard.r;
    const HttpHeaders& headers = response->headers();
    const int status_code = response->status();
    const std::string content_range = headers.value_or("Content-Range");

    if (!content_range.empty() &&
        lower_ascii(content_range).rfind("bytes " + std::to_string(start) + "-", 0) != 0)
        throw IoError("unexpected HTTP content-range: " + content_range);
    if (content_range.empty() && status_code != 206) throw HttpRangeNotSupportedError();
    if (content_range.find('/') != std::string::npos) {
        const std::int64_t total = total_after_slash(content_range);
        if (total > 0 && total != size)
            throw MediaSourceChangedError("HTTP source size changed: expected " +
                                          std::to_string(size) + ", got " + std::to_string(total));
    }
    // The validators of a range reply must be those of the cached file.
    const std::string reply_etag = headers.value_or("ETag");
    if (!_etag.empty() && !reply_etag.empty() && reply_etag != _etag)
        throw MediaSourceChangedError("HTTP source changed: expected ETag " + _etag + ", got " +
                                      reply_etag);
    const std::string reply_lm = headers.value_or("Last-Modified");
    if (!_last_modified.empty() && !reply_lm.empty() && reply_lm != _last_modified)
        throw MediaSourceChangedError("HTTP source changed: expected Last-Modified " +
                                      _last_modified + ", got " + reply_lm);

    {
        std::lock_guard g(_mutex);
        _active_response = response;
    }
    struct Unpublish {
        MediaCacheSession& s;
        const std::shared_ptr<MediaHttpResponse>& r;
        ~Unpublish() {
            std::lock_guard g(s._mutex);
            if (s._active_response == r) s._active_response.reset();
        }
    } unpublish{*this, response};

    // Checked again here so a session closed while the answer was checked creates no image.
    if (req.cancel.cancelled()) return;
    Fd f{open_image_for_update(data_path)};
    std::int64_t received = 0;
    std::int64_t next_chunk = start / chunk_size;
    const std::int64_t total_chunks = chunk_count(size, chunk_size);
    const std::int64_t want = end - start;
    while (received < want) {
        if (req.cancel.cancelled()) return;
        const QByteArray data = response->read(static_cast<std::size_t>(
            std::min<std::int64_t>(DEFAULT_NETWORK_READ_BYTES, want - received)));
        if (data.isEmpty()) break;
        write_all_at(f.fd, data.constData(), static_cast<std::size_t>(data.size()),
                     start + received, data_path);
        received += data.size();
        const std::int64_t absolute_end = start + received;
        while (next_chunk < total_chunks) {
            const auto [cs, ce] = chunk_bounds(size, chunk_size, next_chunk);
            if (cs < start || ce > absolute_end) break;
            _mark_completed(next_chunk);
            ++next_chunk;
            if (_has_preempting_job(job)) return;
        }
    }
    if (received != want)
        throw IoError("short HTTP range read: got " + std::to_string(received) + " of " +
                      std::to_string(want));
}

void MediaCacheSession::_worker_loop() {
    while (!_cancel.cancelled()) {
        std::shared_ptr<_RangeJob> job;
        {
            std::unique_lock g(_mutex);
            while (_jobs.empty() && !_cancel.cancelled())
                _cond.wait_for(g, std::chrono::milliseconds(500));
            if (_cancel.cancelled()) break;
            std::pop_heap(_jobs.begin(), _jobs.end(), JobAfter{});
            job = std::move(_jobs.back());
            _jobs.pop_back();
        }
        try {
            if (_process_one_span(job)) {
                job->done.set();
            } else {
                {
                    std::lock_guard g(_mutex);
                    ++_sequence;
                    job->sequence = _sequence;
                    _jobs.push_back(job);
                    std::push_heap(_jobs.begin(), _jobs.end(), JobAfter{});
                }
                _cond.notify_all();
            }
        } catch (...) {
            job->error = std::current_exception();
            job->done.set();
        }
        _save_meta(false);
    }
    std::vector<std::shared_ptr<_RangeJob>> left;
    {
        std::lock_guard g(_mutex);
        left.swap(_jobs);
    }
    for (auto& j : left) {
        j->cancel.cancel();
        j->done.set();
    }
    _cond.notify_all();
    _save_meta(true);
}

void MediaCacheSession::close() {
    // Aborts the span's request wherever it is and wakes every waiter; nothing new is asked.
    _cancel.cancel();
    std::shared_ptr<MediaHttpResponse> active;
    {
        std::lock_guard g(_mutex);
        active = _active_response;
    }
    _cond.notify_all();
    // For an opener whose response does not watch the request's token.
    close_quietly(active);
    if (!_worker.is_current() && !_worker.join_for(1.0))
        log_line(_logger, LogLevel::Warning, "media cache: ",
                 _worker.name() + " still runs after its session closed");
    _save_meta(true);
    // From here on the entry may be deleted (a deferred clear, a trim): the last word on the
    // manifest has been written.
    std::lock_guard w(_meta_write_lock);
    _meta_closed = true;
}

void MediaCacheSession::_retire_changed() { _source_changed = true; }

// ---------------------------------------------------------------------------------------------
// Offsets and windows

std::optional<std::int64_t> next_uncached_offset(const MediaCacheStatus& status,
                                                 std::int64_t start) {
    const std::int64_t size = std::max<std::int64_t>(0, status.size);
    std::int64_t cursor = std::max<std::int64_t>(0, std::min(start, size));
    std::vector<ByteRange> ranges = status.ranges;
    std::sort(ranges.begin(), ranges.end());
    for (const auto& [a, b] : ranges) {
        if (b <= cursor) continue;
        if (a > cursor) return cursor;
        cursor = std::max(cursor, b);
        if (cursor >= size) return std::nullopt;
    }
    if (cursor < size) return cursor;
    return std::nullopt;
}

namespace {

// A byte count from a product of times and sizes, which may be anything (a duration from a
// playlist, a window from settings): clamped in double before it becomes an integer, so a NaN
// or an infinite or huge value never reaches the conversion.
std::int64_t bytes_from_double(double value, std::int64_t most) {
    if (!(value > 0.0)) return 0;
    if (value >= static_cast<double>(most)) return most;
    return static_cast<std::int64_t>(value);
}

}  // namespace

ByteRange byte_window_for_position(std::int64_t size, double position_sec, double duration_sec,
                                   const ByteWindowOptions& o) {
    size = std::max<std::int64_t>(0, size);
    if (size <= 0) return {0, 0};
    const double duration = std::isfinite(duration_sec) ? duration_sec : 0.0;
    if (duration <= 0.0) return {0, std::min(size, std::max<std::int64_t>(0, o.chunk_size))};
    double position = std::isfinite(position_sec) ? position_sec : 0.0;
    position = std::clamp(position, 0.0, duration);
    const double sz = static_cast<double>(size);
    const std::int64_t position_byte = bytes_from_double(position / duration * sz, size - 1);
    const std::int64_t pre_bytes =
        bytes_from_double(std::max(0.0, o.pre_window_sec) / duration * sz, size);
    const std::int64_t start = position_byte - std::min(position_byte, pre_bytes);
    const std::int64_t window_bytes =
        bytes_from_double(std::max(1.0, o.window_sec) / duration * sz, size);
    // Sums kept within the file, so they cannot overflow whatever the options are.
    std::int64_t end =
        position_byte + std::min(size - position_byte, std::max(o.chunk_size, window_bytes));
    end = std::max(end, start + std::min(size - start, std::max<std::int64_t>(0, o.minimum_bytes)));
    return {start, std::max(start, end)};
}

// ---------------------------------------------------------------------------------------------
// The service core: registries, leases and fills share it, so it lives as long as any of them.

class MediaCacheServiceCore : public std::enable_shared_from_this<MediaCacheServiceCore> {
public:
    std::int64_t startup_transfer_bytes = 0;
    std::int64_t warmup_transfer_bytes = 0;
    std::int64_t background_transfer_bytes = 0;
    std::int64_t bulk_transfer_bytes = 0;
    double metadata_flush_interval_sec = 0.0;
    std::shared_ptr<MediaCacheStore> store;
    LoggerPtr logger;
    // Parent of every fill task's token: closing the service cancels them all.
    CancelToken token;

    struct Entry {
        MediaCacheSessionKey key;
        std::shared_ptr<MediaCacheSession> session;
        int count = 0;
    };
    mutable std::recursive_mutex _lock;
    std::vector<Entry> _sessions;  // insertion order
    std::map<MediaCacheSessionKey, std::shared_ptr<Event>> _opening;
    std::set<std::shared_ptr<MediaCacheBackgroundTask>> _background_tasks;

    static std::string cache_base(const CacheDir& cache_dir) {
        return normalized_path_text(cache_dir ? *cache_dir : default_media_cache_dir());
    }

    std::int64_t transfer_bytes_for(MediaCachePriority p) const {
        switch (p) {
            case MediaCachePriority::FOREGROUND:
                return startup_transfer_bytes;
            case MediaCachePriority::WARMUP:
                return warmup_transfer_bytes;
            case MediaCachePriority::BACKGROUND:
                return background_transfer_bytes;
            default:
                return bulk_transfer_bytes;
        }
    }

    Entry* find_entry(const MediaCacheSessionKey& key) {
        for (auto& e : _sessions)
            if (e.key == key) return &e;
        return nullptr;
    }

    // Finds or creates the key's session and counts one user of it.
    std::shared_ptr<MediaCacheSession> acquire(const MediaCacheSessionKey& key,
                                               const std::string& url,
                                               const MediaCacheOpenOptions& o) {
        while (true) {
            std::shared_ptr<Event> wait_on;
            {
                std::lock_guard g(_lock);
                if (Entry* e = find_entry(key)) {
                    ++e->count;
                    return e->session;
                }
                auto it = _opening.find(key);
                if (it == _opening.end()) {
                    _opening.emplace(key, std::make_shared<Event>());
                } else {
                    wait_on = it->second;
                }
            }
            if (wait_on) {
                wait_on->wait();
                continue;
            }
            std::shared_ptr<MediaCacheSession> session;
            try {
                MediaCacheSessionOptions so;
                so.cache_dir = o.cache_dir;
                so.chunk_size = key.chunk_size;
                so.timeout_sec = o.timeout_sec;
                so.opener = o.opener;
                so.metadata_flush_interval_sec = metadata_flush_interval_sec;
                so.prime_first_chunk = o.prime_first_chunk;
                so.known_size = o.known_size;
                so.cancel = o.cancel;
                so.logger = logger;
                session = MediaCacheSession::create(url, so);
            } catch (...) {
                finish_opening(key, nullptr);
                throw;
            }
            finish_opening(key, session);
            return session;
        }
    }

    void finish_opening(const MediaCacheSessionKey& key,
                        const std::shared_ptr<MediaCacheSession>& session) {
        std::shared_ptr<Event> ev;
        {
            std::lock_guard g(_lock);
            if (session) _sessions.push_back(Entry{key, session, 1});
            auto it = _opening.find(key);
            if (it != _opening.end()) {
                ev = it->second;
                _opening.erase(it);
            }
        }
        if (ev) ev->set();
    }

    std::unique_ptr<MediaCacheLease> open(std::string_view url_in, const MediaCacheOpenOptions& o) {
        const std::string url = strip_text(url_in);
        if (url.empty()) throw ValueError("url is required");
        MediaCacheSessionKey key{cache_base(o.cache_dir), url,
                                 std::max<std::int64_t>(65536, o.chunk_size),
                                 reinterpret_cast<std::uintptr_t>(o.opener.get())};
        auto session = acquire(key, url, o);
        std::unique_ptr<MediaCacheLease> lease(
            new MediaCacheLease(shared_from_this(), key, session));
        if (o.prime_first_chunk) {
            const std::int64_t first_end = std::min(lease->size(), lease->chunk_size());
            if (!lease->is_range_cached(0, first_end)) {
                try {
                    MediaCacheRangeOptions ro;
                    ro.cancel = o.cancel;
                    lease->ensure_range(0, first_end, ro);
                } catch (...) {
                    lease->close();
                    throw;
                }
            }
        }
        return lease;
    }

    // Counts one lease of `session` off. A lease whose session was replaced in the meantime
    // leaves the new session's count alone.
    void release(const MediaCacheSessionKey& key, const std::shared_ptr<MediaCacheSession>& session) {
        std::shared_ptr<MediaCacheSession> to_close;
        {
            std::lock_guard g(_lock);
            for (auto it = _sessions.begin(); it != _sessions.end(); ++it) {
                if (!(it->key == key) || it->session != session) continue;
                if (it->count > 1) {
                    --it->count;
                } else {
                    to_close = it->session;
                    _sessions.erase(it);
                }
                break;
            }
        }
        if (to_close) {
            to_close->close();
            retry_pending_deletions();
        }
    }

    // The session's file changed on the server: retire it (once, whoever sees it first), drop
    // its entry files when asked, and hand the lease a fresh session of the same key.
    std::shared_ptr<MediaCacheSession> replace_changed(const MediaCacheSessionKey& key,
                                                       const std::shared_ptr<MediaCacheSession>& old,
                                                       bool reset_entry) {
        bool retired = false;
        {
            std::lock_guard g(_lock);
            for (auto it = _sessions.begin(); it != _sessions.end(); ++it) {
                if (it->key == key && it->session == old) {
                    _sessions.erase(it);
                    retired = true;
                    break;
                }
            }
            if (retired) old->_retire_changed();
        }
        if (!retired && !old->source_changed()) return nullptr;
        if (retired) {
            old->close();
            if (reset_entry) {
                std::error_code ec;
                fs::remove(old->data_path, ec);
                fs::remove(old->meta_path, ec);
            }
        }
        MediaCacheOpenOptions o;
        o.cache_dir = old->cache_dir();
        o.chunk_size = old->chunk_size;
        o.timeout_sec = old->timeout_sec;
        o.opener = old->opener();
        return acquire(key, old->url, o);
    }

    std::vector<fs::path> live_data_paths() const {
        std::lock_guard g(_lock);
        std::vector<fs::path> out;
        for (const auto& e : _sessions) out.push_back(e.session->data_path);
        return out;
    }

    std::vector<std::string> active_urls(const CacheDir& cache_dir) const {
        const std::string base = cache_base(cache_dir);
        std::set<std::string> urls;
        {
            std::lock_guard g(_lock);
            for (const auto& e : _sessions)
                if (e.key.cache_base == base) urls.insert(e.key.url);
        }
        return {urls.begin(), urls.end()};
    }

    std::optional<MediaCacheStatus> active_status(std::string_view url,
                                                  const CacheDir& cache_dir) const {
        const std::string base = cache_base(cache_dir);
        const std::string u = strip_text(url);
        std::lock_guard g(_lock);
        for (const auto& e : _sessions)
            if (e.key.cache_base == base && e.key.url == u) return e.session->status();
        return std::nullopt;
    }

    int retry_pending_deletions() { return store->retry_pending_deletions(live_data_paths()); }

    void task_finished(const MediaCacheBackgroundTask* task) {
        std::lock_guard g(_lock);
        for (auto it = _background_tasks.begin(); it != _background_tasks.end(); ++it)
            if (it->get() == task) {
                _background_tasks.erase(it);
                break;
            }
    }

    std::shared_ptr<MediaCacheBackgroundTask> start_fill(std::string_view url,
                                                         const BackgroundFillOptions& o) {
        std::shared_ptr<MediaCacheBackgroundTask> task(
            new MediaCacheBackgroundTask(shared_from_this(), strip_text(url), o));
        {
            std::lock_guard g(_lock);
            _background_tasks.insert(task);
        }
        task->_start();
        return task;
    }

    void close() {
        token.cancel();
        std::vector<std::shared_ptr<MediaCacheBackgroundTask>> tasks;
        std::vector<std::shared_ptr<MediaCacheSession>> sessions;
        {
            std::lock_guard g(_lock);
            tasks.assign(_background_tasks.begin(), _background_tasks.end());
            _background_tasks.clear();
            for (auto& e : _sessions) sessions.push_back(e.session);
            _sessions.clear();
        }
        for (auto& t : tasks) t->cancel();
        for (auto& t : tasks) t->wait(1.0);
        for (auto& s : sessions) s->close();
        store->retry_pending_deletions({});
    }
};

// ---------------------------------------------------------------------------------------------
// Leases

MediaCacheLease::MediaCacheLease(std::shared_ptr<MediaCacheServiceCore> service,
                                 MediaCacheSessionKey key,
                                 std::shared_ptr<MediaCacheSession> session)
    : _service(std::move(service)), _key(std::move(key)), _session(std::move(session)) {}

MediaCacheLease::~MediaCacheLease() {
    try {
        close();
    } catch (const std::exception& e) {
        log_line(_service->logger, LogLevel::Warning, "media cache lease: ", e.what());
    }
}

std::shared_ptr<MediaCacheSession> MediaCacheLease::session() const {
    std::lock_guard g(_lock);
    return _session;
}

std::string MediaCacheLease::url() const { return session()->url; }
std::int64_t MediaCacheLease::size() const { return session()->size; }
std::int64_t MediaCacheLease::chunk_size() const { return session()->chunk_size; }
fs::path MediaCacheLease::data_path() const { return session()->data_path; }
MediaCacheStatus MediaCacheLease::status() const { return session()->status(); }
bool MediaCacheLease::is_range_cached(std::int64_t start, std::int64_t end) const {
    return session()->is_range_cached(start, end);
}
QByteArray MediaCacheLease::read_at(std::int64_t start, std::int64_t n) const {
    return session()->read_at(start, n);
}

void MediaCacheLease::ensure_range(std::int64_t start, std::int64_t end,
                                   const MediaCacheRangeOptions& o) {
    const std::int64_t budget = (o.transfer_bytes && *o.transfer_bytes != 0)
                                    ? *o.transfer_bytes
                                    : _service->transfer_bytes_for(o.priority);
    bool reopened = false;
    while (true) {
        const auto s = session();
        bool reset = false;
        std::exception_ptr failure;
        try {
            s->ensure_range(start, end, o.priority, budget, o.cancel, o.progress);
            return;
        } catch (const MediaSourceChangedError&) {
            if (reopened || _closed) throw;
            reset = true;
            failure = std::current_exception();
        } catch (const InterruptedError&) {
            // Another lease found the file changed and retired this session.
            if (reopened || _closed || !s->source_changed() || o.cancel.cancelled())
                throw;
            failure = std::current_exception();
        }
        reopened = true;
        auto fresh = _service->replace_changed(_key, s, reset);
        if (!fresh) std::rethrow_exception(failure);
        std::lock_guard g(_lock);
        _session = std::move(fresh);
    }
}

void MediaCacheLease::close() {
    std::shared_ptr<MediaCacheSession> s;
    {
        std::lock_guard g(_lock);
        if (_closed) return;
        _closed = true;
        s = _session;
    }
    _service->release(_key, s);
}

// ---------------------------------------------------------------------------------------------
// Background fill

bool is_permanent_http_failure(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const HttpStatusError& e) {
        return e.status() >= 400 && e.status() < 500 && e.status() != 408 && e.status() != 429;
    } catch (...) {
        return false;  // any other failure may mend
    }
}

MediaCacheBackgroundTask::MediaCacheBackgroundTask(std::shared_ptr<MediaCacheServiceCore> service,
                                                   std::string url_,
                                                   const BackgroundFillOptions& o)
    : url(std::move(url_)),
      _service(std::move(service)),
      _start_offset(std::max<std::int64_t>(0, o.start_offset)),
      _cache_dir(o.cache_dir),
      _chunk_size(std::max<std::int64_t>(65536, o.chunk_size)),
      _timeout_sec(std::max(1.0, o.timeout_sec)),
      _opener(o.opener),
      _known_size(o.known_size),
      _cancel(_service->token.child()) {}

MediaCacheBackgroundTask::~MediaCacheBackgroundTask() { _cancel.cancel(); }

std::exception_ptr MediaCacheBackgroundTask::error() const {
    std::lock_guard g(_error_lock);
    return _error;
}

void MediaCacheBackgroundTask::cancel(double join_timeout_sec) {
    _cancel.cancel();
    if (join_timeout_sec > 0.0 && !_thread.is_current()) _done.wait_for(join_timeout_sec);
}

bool MediaCacheBackgroundTask::wait(double timeout_sec) const {
    if (timeout_sec < 0) {
        _done.wait();
        return true;
    }
    return _done.wait_for(timeout_sec);
}

void MediaCacheBackgroundTask::_start() {
    auto self = shared_from_this();
    _thread.start("MediaCacheFill-" + hex4(url), [self] { self->_run(); });
}

void MediaCacheBackgroundTask::_run() {
    auto set_error = [this](std::exception_ptr e) {
        std::lock_guard g(_error_lock);
        _error = std::move(e);
    };
    std::unique_ptr<MediaCacheLease> lease;
    try {
        MediaCacheOpenOptions o;
        o.cache_dir = _cache_dir;
        o.chunk_size = _chunk_size;
        o.timeout_sec = _timeout_sec;
        o.opener = _opener;
        o.known_size = _known_size;
        o.cancel = _cancel;
        lease = _service->open(url, o);
        std::int64_t cursor = std::min(_start_offset, lease->size());
        bool wrapped = cursor <= 0;
        double delay = FIRST_RETRY_DELAY_SEC;
        while (!_cancel.cancelled()) {
            const MediaCacheStatus st = lease->status();
            if (st.complete) break;
            const auto missing = next_uncached_offset(st, cursor);
            if (!missing) {
                if (wrapped) break;
                cursor = 0;
                wrapped = true;
                continue;
            }
            const std::int64_t end =
                std::min(lease->size(), *missing + _service->background_transfer_bytes);
            try {
                MediaCacheRangeOptions ro;
                ro.priority = MediaCachePriority::BACKGROUND;
                ro.transfer_bytes = _service->background_transfer_bytes;
                ro.cancel = _cancel;
                lease->ensure_range(*missing, end, ro);
            } catch (const InterruptedError&) {
                break;
            } catch (...) {
                const auto e = std::current_exception();
                set_error(e);
                // An address that answers "gone" or "forbidden" will not mend by asking again.
                if (is_permanent_http_failure(e)) break;
                _cancel.wait_for(delay);
                delay = std::min(MAX_RETRY_DELAY_SEC, delay * 2);
                continue;
            }
            set_error(nullptr);
            delay = FIRST_RETRY_DELAY_SEC;
            cursor = end;
        }
    } catch (const InterruptedError&) {
        // Cancelled: the task ends without an error of its own.
    } catch (...) {
        set_error(std::current_exception());
    }
    if (lease) {
        try {
            lease->close();
        } catch (const std::exception& e) {
            log_line(_service->logger, LogLevel::Warning, "media cache fill: ", e.what());
        }
    }
    _done.set();
    _service->task_finished(this);
}

// ---------------------------------------------------------------------------------------------
// The service facade

MediaCacheService::MediaCacheService(const MediaCacheServiceOptions& o)
    : _core(std::make_shared<MediaCacheServiceCore>()) {
    _core->startup_transfer_bytes = std::max<std::int64_t>(65536, o.startup_transfer_bytes);
    _core->warmup_transfer_bytes = std::max(_core->startup_transfer_bytes, o.warmup_transfer_bytes);
    _core->background_transfer_bytes =
        std::max(_core->warmup_transfer_bytes, o.background_transfer_bytes);
    _core->bulk_transfer_bytes = std::max(_core->background_transfer_bytes, o.bulk_transfer_bytes);
    _core->metadata_flush_interval_sec = std::max(0.0, o.metadata_flush_interval_sec);
    _core->store = o.store ? o.store : std::make_shared<MediaCacheStore>();
    _core->logger = o.logger;
}

MediaCacheService::~MediaCacheService() = default;

std::int64_t MediaCacheService::startup_transfer_bytes() const {
    return _core->startup_transfer_bytes;
}
std::int64_t MediaCacheService::warmup_transfer_bytes() const {
    return _core->warmup_transfer_bytes;
}
std::int64_t MediaCacheService::background_transfer_bytes() const {
    return _core->background_transfer_bytes;
}
std::int64_t MediaCacheService::bulk_transfer_bytes() const { return _core->bulk_transfer_bytes; }
double MediaCacheService::metadata_flush_interval_sec() const {
    return _core->metadata_flush_interval_sec;
}
MediaCacheStore& MediaCacheService::store() const { return *_core->store; }
const LoggerPtr& MediaCacheService::logger() const { return _core->logger; }

std::int64_t MediaCacheService::transfer_bytes_for(MediaCachePriority priority) const {
    return _core->transfer_bytes_for(priority);
}
std::int64_t MediaCacheService::transfer_bytes_for(std::int64_t priority) const {
    return _core->transfer_bytes_for(media_cache_priority_from_int(priority));
}

std::unique_ptr<MediaCacheLease> MediaCacheService::open(std::string_view url,
                                                         const MediaCacheOpenOptions& options) {
    return _core->open(url, options);
}

std::optional<MediaCacheStatus> MediaCacheService::active_status(std::string_view url,
                                                                 const CacheDir& cache_dir) const {
    return _core->active_status(url, cache_dir);
}

std::vector<std::string> MediaCacheService::active_urls(const CacheDir& cache_dir) const {
    return _core->active_urls(cache_dir);
}

MediaCacheStatus MediaCacheService::status(std::string_view url, const CacheDir& cache_dir) const {
    if (auto a = _core->active_status(url, cache_dir)) return *a;
    return _core->store->status(url, cache_dir);
}

std::optional<fs::path> MediaCacheService::complete_file(std::string_view url,
                                                         const CacheDir& cache_dir) {
    const auto active = _core->active_status(url, cache_dir);
    if (!active) return _core->store->complete_file(url, cache_dir);
    if (!active->complete) return std::nullopt;
    fs::path p = active->data_path && !active->data_path->empty()
                     ? *active->data_path
                     : cache_paths(url, cache_dir).first;
    if (!data_image_is_complete(p, active->size)) return std::nullopt;
    return p;
}

MediaCacheStatus MediaCacheService::prefix_info(std::string_view url,
                                                const CacheDir& cache_dir) const {
    MediaCacheStatus st = status(url, cache_dir);
    const fs::path p = st.data_path && !st.data_path->empty() ? *st.data_path
                                                              : cache_paths(url, cache_dir).first;
    return with_cached_prefix(std::move(st), p);
}

MediaCachePolicy MediaCacheService::configure_policy(std::optional<std::int64_t> max_bytes,
                                                     std::optional<std::int64_t> retention_days) {
    return _core->store->configure(max_bytes, retention_days);
}

MediaCachePolicy MediaCacheService::policy() const { return _core->store->policy(); }

std::int64_t MediaCacheService::size_bytes(const CacheDir& cache_dir) const {
    return _core->store->size_bytes(cache_dir);
}

MediaCacheClearResult MediaCacheService::clear(std::optional<std::vector<std::string>> urls,
                                               const CacheDir& cache_dir,
                                               const std::vector<std::string>& keep_urls) {
    MediaCacheClearOptions o;
    o.urls = std::move(urls);
    o.cache_dir = cache_dir;
    o.keep_urls = keep_urls;
    o.active_urls = _core->active_urls(cache_dir);
    o.active_data_paths = _core->live_data_paths();
    return _core->store->clear(o);
}

std::int64_t MediaCacheService::trim(const MediaCacheTrimRequest& request) {
    MediaCacheTrimOptions o;
    o.cache_dir = request.cache_dir;
    o.max_bytes = request.max_bytes;
    o.max_age_days = request.max_age_days;
    o.keep_urls = request.keep_urls;
    o.active_urls = _core->active_urls(request.cache_dir);
    o.active_data_paths = _core->live_data_paths();
    return _core->store->trim(o);
}

int MediaCacheService::retry_pending_deletions() { return _core->retry_pending_deletions(); }

void MediaCacheService::maybe_trim(const CacheDir& cache_dir) {
    // Linux would let the periodic trim delete a file a session is filling; spare live entries.
    _core->store->maybe_trim(cache_dir, _core->active_urls(cache_dir), _core->live_data_paths());
}

bool MediaCacheService::is_position_window_cached(std::string_view url, double position_sec,
                                                  double duration_sec,
                                                  const PositionWindowOptions& o) const {
    const MediaCacheStatus st = status(url, o.cache_dir);
    if (st.empty()) return false;
    ByteWindowOptions w;
    w.window_sec = o.window_sec;
    w.pre_window_sec = o.pre_window_sec;
    w.minimum_bytes = o.minimum_bytes;
    w.chunk_size = st.chunk_size > 0 ? st.chunk_size : DEFAULT_MEDIA_CACHE_CHUNK_BYTES;
    const auto [start, end] = byte_window_for_position(st.size, position_sec, duration_sec, w);
    for (const auto& [r0, r1] : st.ranges)
        if (r0 <= start && r1 >= end) return true;
    return false;
}

MediaCacheStatus MediaCacheService::buffer_position_window(std::string_view url,
                                                           double position_sec,
                                                           double duration_sec,
                                                           const PositionWindowOptions& o) {
    MediaCacheOpenOptions oo;
    oo.cache_dir = o.cache_dir;
    oo.prime_first_chunk = !(position_sec > 0.0);
    auto lease = open(url, oo);
    ByteWindowOptions w;
    w.window_sec = o.window_sec;
    w.pre_window_sec = o.pre_window_sec;
    w.minimum_bytes = o.minimum_bytes;
    w.chunk_size = lease->chunk_size();
    const auto [start, end] = byte_window_for_position(lease->size(), position_sec, duration_sec, w);
    MediaCacheRangeOptions ro;
    ro.priority = o.priority;
    ro.cancel = o.cancel;
    lease->ensure_range(start, end, ro);
    MediaCacheStatus st = lease->status();
    lease->close();
    return st;
}

fs::path MediaCacheService::materialize(std::string_view url, const fs::path& destination,
                                        const MaterializeOptions& o) {
    fs::path partial = destination;
    partial += ".part";
    std::error_code ec;
    if (destination.has_parent_path()) {
        fs::create_directories(destination.parent_path(), ec);
        if (ec)
            throw IoError("cannot create " + destination.parent_path().string() + ": " +
                          ec.message());
    }
    try {
        MediaCacheOpenOptions oo;
        oo.cache_dir = o.cache_dir;
        oo.chunk_size = o.chunk_size;
        oo.timeout_sec = o.timeout_sec;
        oo.opener = o.opener;
        oo.known_size = o.known_size;
        auto lease = open(url, oo);
        if (o.progress) o.progress(lease->status().cached_bytes, lease->size());
        MediaCacheRangeOptions ro;
        ro.priority = MediaCachePriority::BULK;
        ro.transfer_bytes = bulk_transfer_bytes();
        ro.cancel = o.cancel;
        ro.progress = o.progress;
        // The partial file follows the cached prefix while the download runs, so the copy
        // overlaps the transfer instead of following it; what is left is copied at the end.
        const auto first_session = lease->session();
        Fd dst{::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        if (dst.fd < 0) throw_file_error("cannot create", partial);
        const CancelToken stop_copy;
        std::atomic<std::int64_t> copied{0};
        std::exception_ptr copy_error;
        std::thread copier([&] {
            try {
                Fd src{::open(first_session->data_path.c_str(), O_RDONLY | O_CLOEXEC)};
                while (!stop_copy.cancelled()) {
                    if (src.fd < 0) src.fd = ::open(first_session->data_path.c_str(), O_RDONLY | O_CLOEXEC);
                    const std::int64_t prefix = first_session->status().leading_bytes();
                    if (src.fd >= 0 && prefix > copied) {
                        copy_span(src.fd, dst.fd, copied, prefix, partial);
                        copied = prefix;
                    } else {
                        stop_copy.wait_for(0.02);
                    }
                }
            } catch (...) {
                copy_error = std::current_exception();
            }
        });
        struct JoinCopier {
            std::thread& t;
            const CancelToken& stop;
            ~JoinCopier() {
                stop.cancel();
                if (t.joinable()) t.join();
            }
        } join_copier{copier, stop_copy};
        const std::int64_t asked = lease->size();
        lease->ensure_range(0, asked, ro);
        // The file was replaced on the server meanwhile: the lease now holds the new one.
        if (lease->size() != asked) lease->ensure_range(0, lease->size(), ro);
        stop_copy.cancel();
        copier.join();
        if (!lease->status().complete) throw InterruptedError("download canceled");
        // A file replaced on the server during the download starts the copy afresh.
        std::int64_t from = copied;
        if (copy_error || lease->session() != first_session) {
            from = 0;
            if (::ftruncate(dst.fd, 0) != 0) throw_file_error("cannot truncate", partial);
        }
        {
            const fs::path image = lease->data_path();
            Fd src{::open(image.c_str(), O_RDONLY | O_CLOEXEC)};
            if (src.fd < 0) throw_file_error("cannot open", image);
            struct stat sb {};
            if (::fstat(src.fd, &sb) != 0) throw_file_error("cannot read", image);
            copy_span(src.fd, dst.fd, from, static_cast<std::int64_t>(sb.st_size), partial);
        }
        if (::close(dst.fd) != 0) {
            dst.fd = -1;
            throw_file_error("cannot write", partial);
        }
        dst.fd = -1;
        lease->close();
        fs::rename(partial, destination, ec);
        if (ec) throw IoError("cannot replace " + destination.string() + ": " + ec.message());
    } catch (...) {
        std::error_code rm;
        fs::remove(partial, rm);
        if (rm && rm != std::errc::no_such_file_or_directory)
            throw IoError("cannot delete " + partial.string() + ": " + rm.message());
        throw;
    }
    return destination;
}

std::shared_ptr<MediaCacheBackgroundTask> MediaCacheService::start_background_fill(
    std::string_view url, const BackgroundFillOptions& options) {
    return _core->start_fill(url, options);
}

std::size_t MediaCacheService::background_task_count() const {
    std::lock_guard g(_core->_lock);
    return _core->_background_tasks.size();
}

void MediaCacheService::close() { _core->close(); }

}  // namespace vantoli
