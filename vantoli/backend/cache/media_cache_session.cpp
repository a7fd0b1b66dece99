#include "vantoli/backend/cache/media_cache_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "vantoli/backend/cache/media_cache_io.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

namespace fs = std::filesystem;
using namespace media_cache_detail;

namespace {

std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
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

std::shared_ptr<MediaHttpResponse> _default_open_url(const HttpRequest& request,
                                                     double timeout_sec) {
    HttpRequest req = request;
    req.set_timeout(timeout_sec);
    req.follow_redirects = true;
    req.fail_on_error_status = true;
    return std::make_shared<ClientResponse>(HttpResponse::open(req));
}

RangeJob::RangeJob(int priority_, std::int64_t sequence_, std::int64_t start_,
                   std::int64_t end_, std::int64_t transfer_bytes_, const CancelToken& caller)
    : priority(priority_), sequence(sequence_), start(start_), end(end_),
      transfer_bytes(transfer_bytes_), cancel(caller.child()) {}

namespace {
struct JobAfter {
    // std heap functions build a max-heap; this order puts the least job on top.
    bool operator()(const std::shared_ptr<RangeJob>& a, const std::shared_ptr<RangeJob>& b) const {
        return *b < *a;
    }
};
}  // namespace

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
            discovered = s->_discover_source(o.prime_first_chunk, o.known_size, o.known_head);
        } catch (const LiveMediaStreamError&) {
            throw;
        } catch (const std::exception&) {
            if (s->_cancel.cancelled()) throw InterruptedError(MEDIA_CACHE_CANCELED_TEXT);
            throw;
        }
    }
    // A cancel that came while discovery needed no request still ends the open.
    if (s->_cancel.cancelled()) throw InterruptedError(MEDIA_CACHE_CANCELED_TEXT);
    auto& [head, initial] = discovered;
    s->size = head.size;
    if (s->size <= 0) throw IoError("HTTP source size is unknown");
    s->_etag = head.etag;
    s->_last_modified = head.last_modified;
    s->_load_or_reset_meta();
    if (!initial.isEmpty()) s->_store_initial_data(initial);
    s->_save_meta(MetaFlush::Always);

    // The worker keeps the session alive while it runs, also after a timed-out join.
    s->_worker.start("MediaCache-" + url_hex4(s->url), [keep = s] { keep->_worker_loop(); });
    return s;
}

std::shared_ptr<MediaHttpResponse> MediaCacheSession::_open(const HttpRequest& request) const {
    // Nothing new goes to the server once the request's token (the session's, or a span's
    // below it) is cancelled; an opener that did not watch the token has its answer closed.
    if (request.cancel.cancelled()) throw InterruptedError(MEDIA_CACHE_CANCELED_TEXT);
    auto r = _opener(request, timeout_sec);
    if (!r) throw IoError("HTTP opener returned no response");
    if (request.cancel.cancelled()) {
        close_quietly(r);
        throw InterruptedError(MEDIA_CACHE_CANCELED_TEXT);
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

std::optional<MediaSourceHead> MediaCacheSession::_read_cached_head(
    const std::optional<MediaCacheManifest>& m, std::int64_t known_size) {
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
    bool prime_first_chunk, std::optional<std::int64_t> known_size,
    const std::optional<MediaSourceHead>& known_head) {
    const std::int64_t known = std::max<std::int64_t>(0, known_size.value_or(0));
    const auto m = read_cache_manifest(meta_path);
    if (auto head = _read_cached_head(m, known)) return {*head, {}};
    // A session of this key in this process asked the server already and closed before a whole
    // chunk came (a seek that restarts playback early): the manifest it left holds that answer
    // and nothing else, and the answer stands. A manifest that lists chunks it cannot back, or
    // another source, is no such record.
    if (known_head && known_head->size > 0 && (known == 0 || known == known_head->size) &&
        !prime_first_chunk) {
        if (m && m->url == url && m->size == known_head->size && m->etag == known_head->etag &&
            m->last_modified == known_head->last_modified && m->completed_chunks.empty()) {
            _validated_at = known_head->validated_at;
            return {*known_head, {}};
        }
    }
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

void MediaCacheSession::_save_meta(MetaFlush when) {
    const double now = wall_clock_now();
    MediaCacheManifest snap;
    std::int64_t seq = 0;
    {
        std::lock_guard g(_mutex);
        if (when != MetaFlush::Always && !_meta_dirty) return;
        if (when == MetaFlush::IfDue && now - _last_meta_flush < _metadata_flush_interval_sec) return;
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

bool MediaCacheSession::meta_dirty() const {
    std::lock_guard g(_mutex);
    return _meta_dirty;
}

double MediaCacheSession::last_accessed_at() const {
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
    _save_meta(MetaFlush::IfDue);
}

MediaCacheStatus MediaCacheSession::status() const {
    std::lock_guard g(_mutex);
    MediaCacheStatus st = make_cache_status(url, size, chunk_size, _completed);
    st.data_path = data_path;
    return st;
}

std::int64_t MediaCacheSession::wait_prefix(std::int64_t known, std::int64_t at_least, const CancelToken& stop) const {
    at_least = std::min(size, at_least);
    std::unique_lock g(_mutex);
    // Chunks are only ever added, so the count goes on from the prefix already known.
    std::int64_t chunks = std::max<std::int64_t>(0, known) / chunk_size;
    const auto prefix = [&] {
        while (_completed.count(chunks)) ++chunks;
        return std::min(size, chunks * chunk_size);
    };
    stop.wait(g, _cond, [&] { return prefix() >= at_least || _cancel.cancelled(); });
    return prefix();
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

std::int64_t MediaCacheSession::_readable_end_locked(std::int64_t pos, std::int64_t stop) const {
    std::int64_t at = pos;
    stop = std::min(size, stop);
    while (at < stop) {
        const std::int64_t i = at / chunk_size;
        if (_completed.count(i)) {
            at = chunk_bounds(size, chunk_size, i).second;
        } else if (_stream_first <= at && at < _stream_next) {
            at = _stream_next;
        } else if (const auto p = std::find_if(_partials.begin(), _partials.end(),
                                               [at](const auto& e) { return e.first <= at && at < e.second; });
                   p != _partials.end()) {
            at = p->second;
        } else {
            break;
        }
    }
    return at;
}

std::int64_t MediaCacheSession::_next_readable_locked(std::int64_t pos, std::int64_t stop) const {
    std::int64_t at = std::min(size, stop);
    if (const auto c = _completed.upper_bound(pos / chunk_size); c != _completed.end())
        at = std::min(at, chunk_bounds(size, chunk_size, *c).first);
    if (_stream_next > _stream_first && _stream_first > pos) at = std::min(at, _stream_first);
    for (const auto& [first, last] : _partials)
        if (last > first && first > pos) at = std::min(at, first);
    return at;
}

std::int64_t MediaCacheSession::readable_bytes(std::int64_t pos, std::int64_t limit) const {
    pos = std::max<std::int64_t>(0, pos);
    if (pos >= size || limit <= 0) return 0;
    std::lock_guard g(_mutex);
    const std::int64_t stop = pos + std::min(limit, size - pos);
    return std::min(stop, _readable_end_locked(pos, stop)) - pos;
}

std::int64_t MediaCacheSession::wait_readable(std::int64_t pos, std::int64_t limit,
                                              MediaCachePriority priority,
                                              std::int64_t transfer_bytes,
                                              const CancelToken& cancel,
                                              const MediaCacheDeadline& deadline,
                                              MediaCacheReadAttempts* read_attempts) {
    pos = std::max<std::int64_t>(0, pos);
    if (pos >= size || limit <= 0) return 0;
    const std::int64_t stop = pos + std::min(limit, size - pos);
    // A close wakes the wait (the caller's cancel is the wait's own).
    const CancelCallback on_close(_cancel, [this] { _wake_waiters(); });
    const auto past_deadline = [&] { return deadline && std::chrono::steady_clock::now() >= *deadline; };
    std::shared_ptr<RangeJob> job;
    std::shared_ptr<RangeFailures> failures;
    if (read_attempts) {
        if (read_attempts->session != this || !read_attempts->failures)
            *read_attempts = MediaCacheReadAttempts{this, std::make_shared<RangeFailures>()};
        failures = read_attempts->failures;
    }
    std::unique_lock g(_mutex);
    const auto on_its_way = [&] { return _stream_live && _stream_first <= pos && pos < _stream_end; };
    for (;;) {
        const std::int64_t end = std::min(stop, _readable_end_locked(pos, stop));
        // A job that brought the first bytes is left running: its span reads on ahead.
        if (end > pos) return end - pos;
        // The server has failed the reader's waits three times in a row: the answer is that.
        if (!job && failures && failures->count >= MEDIA_CACHE_ATTEMPTS) std::rethrow_exception(failures->last);
        if (_cancel.cancelled() || cancel.cancelled() || past_deadline() || (job && job->done.is_set())) {
            if (job && job->error) std::rethrow_exception(job->error);
            // Given up by the caller or the session, or finished without the byte.
            if (job) job->cancel.cancel();
            throw InterruptedError(MEDIA_CACHE_CANCELED_TEXT);
        }
        if (!job && !on_its_way()) {
            ++_sequence;
            const std::int64_t chunk_end = chunk_bounds(size, chunk_size, pos / chunk_size).second;
            job = std::make_shared<RangeJob>(static_cast<int>(priority), _sequence, pos, chunk_end,
                                             std::max(chunk_size, transfer_bytes), cancel);
            job->exact = true;
            if (failures) job->failures = failures;
            _jobs.push_back(job);
            std::push_heap(_jobs.begin(), _jobs.end(), JobAfter{});
            _cond.notify_all();
        }
        // Every write of the download, its end, a job's end and the session's close notify.
        const auto woken = [&] {
            return _readable_end_locked(pos, stop) > pos || _cancel.cancelled() ||
                   (job ? job->done.is_set() : !on_its_way());
        };
        if (deadline)
            cancel.wait_until(g, _cond, *deadline, woken);
        else
            cancel.wait(g, _cond, woken);
    }
}

void MediaCacheSession::_wake_waiters() const {
    // Through the mutex: a waiter is either still to look at what changed or already asleep.
    { std::lock_guard g(_mutex); }
    _cond.notify_all();
}

bool MediaCacheSession::_job_satisfied_locked(const RangeJob& job) const {
    if (job.exact) return _readable_end_locked(job.start, job.end) >= std::min(size, job.end);
    return _is_range_cached_locked(job.start, job.end);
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
                                     const CancelToken& cancel, ProgressCallback progress,
                                     const MediaCacheDeadline& deadline) {
    start = std::max<std::int64_t>(0, start);
    end = std::min(size, std::max(start, end));
    if (end <= start || is_range_cached(start, end)) {
        if (progress) progress(status().cached_bytes, size);
        return;
    }
    std::shared_ptr<RangeJob> job;
    {
        std::lock_guard g(_mutex);
        ++_sequence;
        job = std::make_shared<RangeJob>(static_cast<int>(priority), _sequence, start, end,
                                         std::max(chunk_size, transfer_bytes), cancel);
        _jobs.push_back(job);
        std::push_heap(_jobs.begin(), _jobs.end(), JobAfter{});
    }
    _cond.notify_all();
    // A close of the session gives the job up, and a job given up wakes its waiter at once.
    // Both callbacks are removed before the job can go (the waiter holds it until then).
    RangeJob* const j = job.get();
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
            if (job->canceled()) throw InterruptedError(MEDIA_CACHE_CANCELED_TEXT);
            if (deadline && std::chrono::steady_clock::now() >= *deadline)
                throw InterruptedError(MEDIA_CACHE_CANCELED_TEXT);
            if (job->done.wait_for(0.1)) {
                if (is_range_cached(start, end)) break;
                if (job->error) std::rethrow_exception(job->error);
                // Finished without its range: given up (by the session or the caller).
                throw InterruptedError(MEDIA_CACHE_CANCELED_TEXT);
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
    const RangeJob& job) const {
    const std::int64_t first = job.start / chunk_size;
    const std::int64_t requested_last = std::max(job.start, job.end - 1) / chunk_size;
    std::lock_guard g(_mutex);
    std::optional<std::int64_t> missing;
    std::optional<std::int64_t> from_byte;
    if (job.exact) {
        // The bytes already readable are not asked again, also inside a chunk.
        const std::int64_t from = _readable_end_locked(job.start, job.end);
        if (from >= job.end) return std::nullopt;
        from_byte = from;
        missing = from / chunk_size;
    } else {
        for (std::int64_t i = first; i <= requested_last; ++i)
            if (!_completed.count(i)) {
                missing = i;
                break;
            }
        // A chunk the last download broke off inside (a reader that left, a more urgent
        // request) goes on where it stopped: its first bytes are not asked again.
        if (missing) {
            const auto [cs, ce] = chunk_bounds(size, chunk_size, *missing);
            const std::int64_t from = _readable_end_locked(cs, ce);
            if (from > cs && from < ce) from_byte = from;
        }
    }
    if (!missing) return std::nullopt;
    const std::int64_t span_first = *missing;
    std::int64_t span_last = span_first;
    const std::int64_t max_chunks = std::max<std::int64_t>(1, job.transfer_bytes / chunk_size);
    const std::int64_t available_last = job.priority <= static_cast<int>(MediaCachePriority::WARMUP)
                                            ? chunk_count(size, chunk_size) - 1
                                            : requested_last;
    while (span_last + 1 <= available_last && !_completed.count(span_last + 1) &&
           span_last - span_first + 1 < max_chunks)
        ++span_last;
    const std::int64_t span_start = from_byte.value_or(chunk_bounds(size, chunk_size, span_first).first);
    // Bytes an earlier download brought inside the span (a seek's, which began inside a chunk)
    // are not asked again: the span ends where they begin.
    const std::int64_t span_end =
        _next_readable_locked(span_start, chunk_bounds(size, chunk_size, span_last).second);
    return std::make_pair(span_start, span_end);
}

bool MediaCacheSession::_served_by_download_locked(const RangeJob& job) const {
    if (!_stream_live) return false;
    // Within a chunk of where the download stands: a request further on does not wait for the
    // download to get there.
    const std::int64_t from = _readable_end_locked(job.start, job.end);
    return _stream_next <= from && from < _stream_end && from - _stream_next < chunk_size;
}

bool MediaCacheSession::_has_preempting_job(const RangeJob& job) const {
    std::lock_guard g(_mutex);
    for (const auto& w : _jobs) {
        if (w->canceled() || _job_satisfied_locked(*w) || _served_by_download_locked(*w)) continue;
        if (w->priority < job.priority ||
            (job.priority == static_cast<int>(MediaCachePriority::FOREGROUND) &&
             w->priority == static_cast<int>(MediaCachePriority::FOREGROUND)))
            return true;
    }
    return false;
}

bool MediaCacheSession::_has_more_urgent_job(const RangeJob& job) const {
    std::lock_guard g(_mutex);
    for (const auto& w : _jobs)
        if (w->priority < job.priority && !w->canceled() && !_job_satisfied_locked(*w) &&
            !_served_by_download_locked(*w))
            return true;
    return false;
}

bool MediaCacheSession::_process_one_span(const std::shared_ptr<RangeJob>& job) {
    if (job->canceled()) return true;
    RangeFailures& failures = *job->failures;
    for (;;) {
        // A closed session asks the server nothing more; a job given up needs nothing more.
        if (_cancel.cancelled()) return false;
        if (job->canceled()) return true;
        {
            // The attempts of a reader's earlier waits count for this one.
            std::lock_guard g(_mutex);
            if (failures.count >= MEDIA_CACHE_ATTEMPTS) std::rethrow_exception(failures.last);
        }
        int failed = 0;
        std::exception_ptr failure;
        try {
            const auto span = _next_missing_span(*job);
            if (span) _download_span(span->first, span->second, *job);
            std::lock_guard g(_mutex);
            // The server answered in full (or was left for something more urgent): the
            // failures in a row are over.
            failures.count = 0;
            return !span || _job_satisfied_locked(*job);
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
            failure = std::current_exception();
            std::lock_guard g(_mutex);
            failures.last = failure;
            failed = ++failures.count;
        }
        if (failed >= MEDIA_CACHE_ATTEMPTS) std::rethrow_exception(failure);
        _cancel.wait_for(0.2 * failed);
    }
}

void MediaCacheSession::_download_span(std::int64_t start, std::int64_t end, const RangeJob& job) {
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
    std::int64_t covered_from = start;
    {
        std::lock_guard g(_mutex);
        // A span that goes on where the last one stopped extends what that one wrote.
        if (!(start == _stream_next && _stream_first <= start)) {
            // The last download's bytes stay readable, and this one may go on where an earlier
            // one stopped.
            if (_stream_next > _stream_first) {
                _partials.emplace_back(_stream_first, _stream_next);
                if (_partials.size() > PARTIALS_KEPT) _partials.erase(_partials.begin());
            }
            _stream_first = start;
            const auto p = std::find_if(_partials.begin(), _partials.end(),
                                        [start](const auto& e) { return e.first <= start && start <= e.second; });
            if (p != _partials.end()) {
                _stream_first = p->first;
                _partials.erase(p);
            }
        }
        covered_from = _stream_first;
        _stream_next = start;
        _stream_end = end;
        _stream_live = true;
    }
    struct StreamEnd {
        MediaCacheSession& s;
        ~StreamEnd() {
            {
                std::lock_guard g(s._mutex);
                s._stream_live = false;
            }
            s._cond.notify_all();
        }
    } stream_end{*this};
    // A chunk counts once all of it is written; one the span begins inside of counts only when
    // the bytes before the span's start were written just before.
    std::int64_t next_chunk = start / chunk_size;
    if (chunk_bounds(size, chunk_size, next_chunk).first < covered_from) ++next_chunk;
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
        // Whole chunks are on record before a reader can take their bytes.
        bool preempted = false;
        while (next_chunk < total_chunks && !preempted) {
            const auto [cs, ce] = chunk_bounds(size, chunk_size, next_chunk);
            if (ce > absolute_end) {
                // Whole too when the rest of it came before, in a download that began inside it.
                std::lock_guard g(_mutex);
                if (_readable_end_locked(absolute_end, ce) < ce) break;
            }
            _mark_completed(next_chunk);
            ++next_chunk;
            preempted = _has_preempting_job(job);
        }
        {
            std::lock_guard g(_mutex);
            _stream_next = absolute_end;
        }
        _cond.notify_all();
        if (preempted) return;
        // A more urgent request (a reader waiting elsewhere) does not wait for the chunk's end.
        if (received < want && _has_more_urgent_job(job)) return;
    }
    // The body ended before the span did, in order: the server sent what it was going to.
    if (received != want)
        throw HttpEndedEarlyError("short HTTP range read: got " + std::to_string(received) + " of " +
                                  std::to_string(want));
}

void MediaCacheSession::_worker_loop() {
    while (!_cancel.cancelled()) {
        std::shared_ptr<RangeJob> job;
        {
            std::unique_lock g(_mutex);
            // Asleep until a job comes or the close's cancel wakes it.
            _cancel.wait(g, _cond, [this] { return !_jobs.empty(); });
            if (_cancel.cancelled()) break;
            std::pop_heap(_jobs.begin(), _jobs.end(), JobAfter{});
            job = std::move(_jobs.back());
            _jobs.pop_back();
        }
        try {
            if (_process_one_span(job)) {
                // The last job for now: what the worker fetched is on record before its caller goes
                // on. A write skipped as too soon is otherwise not made until the next download or
                // the close, and a file read whole and kept open counted short in the cache's size
                // (and its trim) for as long as it stayed open.
                bool idle = false;
                {
                    std::lock_guard g(_mutex);
                    idle = _jobs.empty();
                }
                if (idle) _save_meta(MetaFlush::IfDirty);
                job->done.set();
                _wake_waiters();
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
            _wake_waiters();
        }
        _save_meta(MetaFlush::IfDue);
    }
    std::vector<std::shared_ptr<RangeJob>> left;
    {
        std::lock_guard g(_mutex);
        left.swap(_jobs);
    }
    for (auto& j : left) {
        j->cancel.cancel();
        j->done.set();
    }
    _wake_waiters();
    _save_meta(MetaFlush::IfDirty);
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
    // What the worker wrote as it ended stands unless something changed since (or that write
    // failed, which leaves the manifest dirty).
    _save_meta(MetaFlush::IfDirty);
    // From here on the entry may be deleted (a deferred clear, a trim): the last word on the
    // manifest has been written.
    std::lock_guard w(_meta_write_lock);
    _meta_closed = true;
}

void MediaCacheSession::_retire_changed() { _source_changed = true; }

}  // namespace vantoli
