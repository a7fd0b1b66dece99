#include "vantoli/backend/cache/media_cache_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "vantoli/backend/cache/media_cache_session.h"
#include "vantoli/core/errors.h"

namespace vantoli {

struct CachedHttpRangeReader::State {
    std::int64_t size = 0;
    std::unique_ptr<MediaCacheLease> lease;
    // A child of the caller's token, cancelled by close: ends every wait of the reader and
    // aborts what its requests have in flight.
    CancelToken token;
    LoggerPtr logger;

    mutable std::mutex lock;  // pos and closed, and the copy out of the data image
    bool closed = false;
    std::int64_t pos = 0;

    std::atomic<bool> prefetch_enabled{false};
    std::mutex cancel_lock;
    // The prefetch's current request: a child of `token` that a long seek cancels and replaces.
    CancelToken prefetch_cancel;
    std::atomic<bool> foreground_pending{false};
    std::int64_t background_bytes = 0;
    // The server's failed answers to the partial reads' waits, counted from one wait to the next.
    std::shared_ptr<MediaCacheReadAttempts> read_attempts = std::make_shared<MediaCacheReadAttempts>();
    // Set once a read failed, or ended early, because the server kept failing the transfers.
    std::atomic<bool> server_failed{false};
    bool ended_early_logged = false;

    // The data image, kept open between reads; reopened when the session's image changes.
    int image_fd = -1;
    std::filesystem::path image_path;
    std::shared_ptr<MediaCacheSession> image_session;  // a replaced session brings a new image

    ~State() {
        if (image_fd >= 0) ::close(image_fd);
    }

    // Copies up to `n` bytes of the data image at `at` into `dst`; 0 when the image has none.
    // Called under `lock`.
    std::int64_t read_image(std::int64_t at, std::int64_t n, char* dst) {
        auto session = lease->session();
        const std::filesystem::path path = session->data_path;
        if (image_fd < 0 || path != image_path || session != image_session) {
            image_session = session;
            if (image_fd >= 0) ::close(image_fd);
            image_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            image_path = path;
            if (image_fd < 0) {
                if (errno == ENOENT) return 0;
                throw IoError("cannot open " + path.string() + ": " + std::strerror(errno));
            }
        }
        std::int64_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(image_fd, dst + got, static_cast<std::size_t>(n - got),
                                      static_cast<off_t>(at + got));
            if (r < 0) {
                if (errno == EINTR) continue;
                throw IoError("cannot read " + path.string() + ": " + std::strerror(errno));
            }
            if (r == 0) break;
            got += r;
        }
        return got;
    }

    bool stopped() const { return token.cancelled(); }
    std::int64_t tell() const {
        std::lock_guard g(lock);
        return pos;
    }
};

namespace {

void prefetch_loop(const std::shared_ptr<CachedHttpRangeReader::State>& s) {
    std::int64_t cursor = s->tell();
    const std::int64_t background = s->background_bytes;
    bool filling_gaps = false;
    double retry_delay = MediaCacheBackgroundTask::FIRST_RETRY_DELAY_SEC;
    while (!s->stopped()) {
        MediaCacheStatus status;
        try {
            status = s->lease->status();
        } catch (const std::exception& e) {
            log_line(s->logger, LogLevel::Warning, "media cache prefetch ends: ", e.what());
            return;
        }
        if (status.complete) {
            s->token.wait_for(0.5);
            continue;
        }
        const std::int64_t current = s->tell();
        // Differences, not sums: the budget is an option and may be anything.
        if (!filling_gaps && current - cursor > background) cursor = current;
        const auto missing = next_uncached_offset(status, cursor);
        if (!missing) {
            if (!filling_gaps) {
                filling_gaps = true;
                cursor = 0;
            } else {
                s->token.wait_for(0.2);
            }
            continue;
        }
        cursor = *missing;
        const std::int64_t end = cursor + std::min(s->size - cursor, background);
        CancelToken operation_cancel;
        {
            std::lock_guard g(s->cancel_lock);
            operation_cancel = s->prefetch_cancel;
        }
        try {
            MediaCacheRangeOptions o;
            o.priority = MediaCachePriority::BACKGROUND;
            o.transfer_bytes = background;
            o.cancel = operation_cancel;
            s->lease->ensure_range(cursor, end, o);
            cursor = end;
            retry_delay = MediaCacheBackgroundTask::FIRST_RETRY_DELAY_SEC;
        } catch (const InterruptedError&) {
            if (s->stopped()) return;
            // Only a long seek may cancel a prefetch request and have it go on; a cancellation
            // nothing here asked for means the cache closed the session, and asking again
            // would spin.
            if (!operation_cancel.cancelled()) return;
            s->token.wait_for(0.5);
            cursor = s->tell();
            filling_gaps = false;
        } catch (...) {
            if (s->stopped()) return;
            // A client error will not mend by asking again.
            if (is_permanent_http_failure(std::current_exception())) return;
            s->token.wait_for(retry_delay);
            retry_delay = std::min(MediaCacheBackgroundTask::MAX_RETRY_DELAY_SEC, retry_delay * 2);
        }
    }
}

}  // namespace

CachedHttpRangeReader::CachedHttpRangeReader(std::string_view url_text, MediaCacheService& service,
                                             const CachedHttpRangeReaderOptions& options)
    : url(strip_text(url_text)), _service(&service), _cache_dir(options.cache_dir),
      _partial_reads(options.partial_reads), _read_priority(options.read_priority),
      _read_transfer_bytes(options.read_transfer_bytes.value_or(service.startup_transfer_bytes())),
      _deadline(options.deadline),
      _s(std::make_shared<State>()) {
    _s->token = options.cancel.child();
    _s->prefetch_cancel = _s->token.child();
    _s->logger = service.logger();
    _s->prefetch_enabled = options.prefetch;
    MediaCacheOpenOptions o;
    o.cache_dir = options.cache_dir;
    o.chunk_size = options.chunk_size;
    o.timeout_sec = options.timeout_sec;
    o.opener = options.opener;
    o.prime_first_chunk = options.prime_first_chunk;
    o.known_size = options.known_size;
    o.cancel = _s->token;
    _s->lease = service.open(url, o);
    _size = _s->lease->size();
    _chunk_size = _s->lease->chunk_size();
    _s->size = _size;
}

CachedHttpRangeReader::~CachedHttpRangeReader() {
    try {
        close();
    } catch (const std::exception& e) {
        log_line(_s->logger, LogLevel::Warning, "media cache reader: ", e.what());
    }
}

template <typename Sink>
std::int64_t CachedHttpRangeReader::_read_into(std::int64_t requested, bool some, Sink&& sink) {
    State& s = *_s;
    std::int64_t remaining = requested;
    std::int64_t total = 0;
    while (!s.stopped()) {
        std::int64_t wanted = 0, read_position = 0;
        {
            std::lock_guard g(s.lock);
            if (s.closed || s.pos >= _size || (requested >= 0 && remaining <= 0)) break;
            const std::int64_t available = _size - s.pos;
            wanted = requested < 0 ? available : std::min(remaining, available);
            read_position = s.pos;
        }
        // A whole read takes a chunk at a time, as it is complete; a partial one takes whatever
        // bytes have arrived.
        std::int64_t take = 0;
        if (some) {
            take = s.lease->readable_bytes(read_position, wanted);
        } else {
            const auto [chunk_start, chunk_end] = chunk_bounds(_size, _chunk_size, read_position / _chunk_size);
            if (s.lease->is_range_cached(chunk_start, chunk_end)) take = std::min(wanted, chunk_end - read_position);
        }
        if (take <= 0) {
            if (some && total > 0) break;
            s.foreground_pending = true;
            try {
                MediaCacheRangeOptions o;
                o.priority = _read_priority;
                o.transfer_bytes = _read_transfer_bytes;
                o.cancel = s.token;
                o.deadline = _deadline;
                if (some) {
                    o.read_attempts = s.read_attempts;
                    take = s.lease->wait_readable(read_position, wanted, o);
                } else {
                    const auto [chunk_start, chunk_end] =
                        chunk_bounds(_size, _chunk_size, read_position / _chunk_size);
                    s.lease->ensure_range(chunk_start, chunk_end, o);
                    take = std::min(wanted, chunk_end - read_position);
                }
            } catch (const InterruptedError&) {
                s.foreground_pending = false;
                break;
            } catch (const HttpEndedEarlyError& e) {
                s.foreground_pending = false;
                s.server_failed = true;
                if (!some) throw;
                // The server's answers end here, in order, however often it is asked: a cut-off
                // download. A demuxer reading the bytes as they come takes it as the end of
                // the file, as it takes a file on the disk that was cut off there.
                if (!s.ended_early_logged) {
                    s.ended_early_logged = true;
                    log_line(s.logger, LogLevel::Warning, "media cache reader: ",
                             url + ": the server's answers end at byte " + std::to_string(read_position) +
                                 " of " + std::to_string(_size) + ", read as the end of the file: " + e.what());
                }
                break;
            } catch (const HttpError&) {
                s.foreground_pending = false;
                s.server_failed = true;
                throw;
            } catch (...) {
                s.foreground_pending = false;
                throw;
            }
            s.foreground_pending = false;
            if (take <= 0) break;
        }
        _ensure_prefetch_started();
        {
            std::lock_guard g(s.lock);
            if (s.closed || s.pos != read_position) continue;
            const std::int64_t n = sink(read_position, take);
            if (n <= 0) break;
            s.pos += n;
            total += n;
            if (requested >= 0) remaining -= n;
        }
    }
    return total;
}

QByteArray CachedHttpRangeReader::read(std::int64_t size) {
    QByteArray out;
    State& s = *_s;
    _read_into(size, false, [&out, &s](std::int64_t at, std::int64_t take) {
        const qsizetype old = out.size();
        out.resize(old + static_cast<qsizetype>(take));
        const std::int64_t n = s.read_image(at, take, out.data() + old);
        out.resize(old + static_cast<qsizetype>(n));
        return n;
    });
    return out;
}

namespace {

// Where a read into a caller's buffer puts what it takes: each piece after the one before.
auto into_buffer(CachedHttpRangeReader::State& s, std::uint8_t* buf) {
    return [&s, out = reinterpret_cast<char*>(buf)](std::int64_t at, std::int64_t take) mutable {
        const std::int64_t n = s.read_image(at, take, out);
        out += n;
        return n;
    };
}

}  // namespace

std::int64_t CachedHttpRangeReader::read(std::uint8_t* buf, std::int64_t size) {
    if (!buf || size <= 0) return 0;
    return _read_into(size, false, into_buffer(*_s, buf));
}

std::int64_t CachedHttpRangeReader::read_some(std::uint8_t* buf, std::int64_t size) {
    if (!buf || size <= 0) return 0;
    return _read_into(size, _partial_reads, into_buffer(*_s, buf));
}

std::int64_t CachedHttpRangeReader::seek(std::int64_t offset, int whence) {
    std::int64_t previous = 0, current = 0;
    {
        std::lock_guard g(_s->lock);
        previous = _s->pos;
        // The offset comes from the demuxer, that is from the file: a sum past the 64-bit range
        // lies past the end all the same (the base is never negative, so only upwards).
        std::int64_t base = 0;
        if (whence == 1)
            base = _s->pos;
        else if (whence == 2)
            base = _size;
        else if (whence != 0)
            throw ValueError("invalid whence");
        std::int64_t target = 0;
        if (__builtin_add_overflow(base, offset, &target)) target = _size;
        _s->pos = std::max<std::int64_t>(0, std::min(_size, target));
        current = _s->pos;
    }
    const std::int64_t moved = current > previous ? current - previous : previous - current;
    if (moved >= _chunk_size) {
        std::lock_guard g(_s->cancel_lock);
        _s->prefetch_cancel.cancel();
        _s->prefetch_cancel = _s->token.child();
    }
    return current;
}

std::int64_t CachedHttpRangeReader::tell() const { return _s->tell(); }

void CachedHttpRangeReader::ensure_range(std::int64_t start, std::int64_t end,
                                         MediaCachePriority priority,
                                         std::optional<std::int64_t> transfer_bytes,
                                         ProgressCallback progress) {
    MediaCacheRangeOptions o;
    o.priority = priority;
    o.transfer_bytes = transfer_bytes;
    o.cancel = _s->token;
    o.progress = std::move(progress);
    _s->lease->ensure_range(start, end, o);
}

bool CachedHttpRangeReader::is_range_cached(std::int64_t start, std::int64_t end) {
    return _s->lease->is_range_cached(start, end);
}

MediaCacheStatus CachedHttpRangeReader::cache_status() const { return _s->lease->status(); }

bool CachedHttpRangeReader::has_pending_foreground_read() { return _s->foreground_pending.load(); }

bool CachedHttpRangeReader::server_failed() const { return _s->server_failed.load(); }

std::filesystem::path CachedHttpRangeReader::data_path() const { return _s->lease->data_path(); }

std::string CachedHttpRangeReader::cache_status_text() {
    try {
        const MediaCacheStatus st = cache_status();
        return std::to_string(st.completed_chunks) + "/" + std::to_string(st.total_chunks) +
               " chunks, " + std::to_string(st.cached_bytes) + " of " + std::to_string(st.size) +
               " bytes cached";
    } catch (const std::exception& e) {
        return e.what();
    }
}

void CachedHttpRangeReader::start_prefetch() {
    _s->prefetch_enabled = true;
    _ensure_prefetch_started();
}

void CachedHttpRangeReader::_ensure_prefetch_started() {
    if (!_s->prefetch_enabled || _s->stopped()) return;
    std::lock_guard g(_prefetch_start_lock);
    if (_prefetch_thread.started()) return;
    _s->background_bytes = _service->background_transfer_bytes();
    auto state = _s;
    _prefetch_thread.start("MediaCacheBackground", [state] { prefetch_loop(state); });
}

void CachedHttpRangeReader::close() {
    {
        std::lock_guard g(_s->lock);
        if (_s->closed) return;
        _s->closed = true;
    }
    _s->token.cancel();
    {
        std::lock_guard g(_prefetch_start_lock);
        if (_prefetch_thread.started() && !_prefetch_thread.is_current())
            _prefetch_thread.join_for(1.0);
    }
    _s->lease->close();
    _service->retry_pending_deletions();
    _service->maybe_trim(_cache_dir);
}

bool CachedHttpRangeReader::closed() const {
    std::lock_guard g(_s->lock);
    return _s->closed;
}

bool CachedHttpRangeReader::prefetch_started() const {
    std::lock_guard g(_prefetch_start_lock);
    return _prefetch_thread.started();
}

bool CachedHttpRangeReader::prefetch_running() const {
    std::lock_guard g(_prefetch_start_lock);
    return _prefetch_thread.running();
}

}  // namespace vantoli
