#pragma once

// The media cache engine: one shared download session per remote file (and cache folder, chunk
// size and opener) with a heap of prioritised byte-range jobs served by a worker thread,
// reference-counted leases on those sessions, background fill tasks, position windows,
// whole-file materialisation, and the service object through which the rest of the program
// reaches all of it. This header is the engine's interface; the session
// (media_cache_session.h) and the service's core (media_cache_service_internal.h) are the
// engine's own.

#include <QByteArray>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantoli/backend/cache/http_client.h"
#include "vantoli/backend/cache/media_cache_store.h"
#include "vantoli/backend/cache/media_source.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/event.h"
#include "vantoli/core/logger.h"
#include "vantoli/core/worker_thread.h"

namespace vantoli {

inline constexpr std::int64_t DEFAULT_STARTUP_TRANSFER_BYTES = 4194304;
inline constexpr std::int64_t DEFAULT_WARMUP_TRANSFER_BYTES = 4194304;
inline constexpr std::int64_t DEFAULT_BACKGROUND_TRANSFER_BYTES = 4194304;
inline constexpr std::int64_t DEFAULT_BULK_TRANSFER_BYTES = 16777216;
inline constexpr std::int64_t DEFAULT_NETWORK_READ_BYTES = 65536;
inline constexpr double DEFAULT_METADATA_FLUSH_INTERVAL_SEC = 0.75;
inline constexpr double DEFAULT_MEDIA_CACHE_TIMEOUT_SEC = 15.0;

// Raised when an HTTP source ignores byte-range requests.
class HttpRangeNotSupportedError : public IoError {
public:
    HttpRangeNotSupportedError() : IoError("HTTP source does not support byte ranges") {}
    using IoError::IoError;
};

// Raised when a live HTTP stream is offered to the finite-media cache.
class LiveMediaStreamError : public HttpRangeNotSupportedError {
public:
    LiveMediaStreamError() : HttpRangeNotSupportedError("live HTTP streams are not cacheable") {}
    using HttpRangeNotSupportedError::HttpRangeNotSupportedError;
};

// A range reply showed that the file on the server is no longer the one cached (another total
// size, ETag or Last-Modified). The lease resets the entry and opens it again once.
class MediaSourceChangedError : public IoError {
public:
    using IoError::IoError;
};

// Urgency of a range request; a smaller value is served first.
enum class MediaCachePriority : int { FOREGROUND = 0, WARMUP = 10, BACKGROUND = 20, BULK = 30 };
// ValueError "<n> is not a valid MediaCachePriority" for any other value.
MediaCachePriority media_cache_priority_from_int(std::int64_t value);

// (bytes of the whole file now cached, file size)
using ProgressCallback = std::function<void(std::int64_t, std::int64_t)>;

// What a range download needs of an open HTTP response.
class MediaHttpResponse {
public:
    virtual ~MediaHttpResponse() = default;
    virtual int status() const = 0;  // 0 when it reports none
    virtual const HttpHeaders& headers() const = 0;
    // The next at most `max` body bytes; empty at the end of the body.
    virtual QByteArray read(std::size_t max) = 0;
    // Safe from any thread; ends a read blocked in this response.
    virtual void close() = 0;
};

// Sends a request with a time-out (seconds, on connecting and on each read) and returns the
// open response, or throws the HTTP client's error.
using OpenUrl =
    std::function<std::shared_ptr<MediaHttpResponse>(const HttpRequest&, double timeout_sec)>;
// Openers are shared objects: sessions are shared per opener object, by identity.
using OpenUrlPtr = std::shared_ptr<const OpenUrl>;
OpenUrlPtr make_opener(OpenUrl fn);

// The program's HTTP client: redirects to http(s) only, method and headers kept, statuses
// outside 200..299 raised as HttpStatusError, TLS verification on.
std::shared_ptr<MediaHttpResponse> _default_open_url(const HttpRequest& request, double timeout_sec);

inline constexpr const char* MEDIA_CACHE_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Vantoli/1.0";

class MediaCacheService;
class MediaCacheServiceCore;
class MediaCacheSession;

// Two opens share a session exactly when these four are equal.
struct MediaCacheSessionKey {
    std::string cache_base;  // absolute, home-expanded, link-resolved folder text
    std::string url;         // trimmed
    std::int64_t chunk_size = 0;
    std::uintptr_t opener_id = 0;  // 0 for the default opener
    auto operator<=>(const MediaCacheSessionKey&) const = default;
};

// A moment a wait for bytes gives up at; none waits as long as the request takes.
using MediaCacheDeadline = std::optional<std::chrono::steady_clock::time_point>;

// What one reader's waits for bytes as they come share from one wait to the next
// (MediaCacheRangeOptions::read_attempts): the count of the server's failed answers to them in a
// row, and the last failure. Each wait is a request of its own, but a server that breaks off or
// stalls every answer after a few bytes has three attempts in all, as one request for a whole
// chunk has, rather than three more at every wait; once they have failed, the failure answers
// every wait that follows. An answer that comes whole starts the count again.
struct MediaCacheReadAttempts;

struct MediaCacheRangeOptions {
    MediaCachePriority priority = MediaCachePriority::FOREGROUND;
    std::optional<std::int64_t> transfer_bytes;  // none or 0: the service's budget
    // Cancelling it ends the wait with InterruptedError and aborts a download serving only it.
    CancelToken cancel;
    ProgressCallback progress;
    // Passing it ends the wait as the cancel does: a server that trickles its bytes keeps every
    // read alive within the time-outs, so a caller with a limit of its own sets one.
    MediaCacheDeadline deadline;
    // wait_readable only: the failed attempts of the caller's earlier waits (may be empty).
    std::shared_ptr<MediaCacheReadAttempts> read_attempts;
};

// A counted handle on a shared session. Closing it (or destroying it) counts it off; the last
// one closes the session. One owner; its operations may be used from that owner's threads.
class MediaCacheLease {
public:
    ~MediaCacheLease();
    MediaCacheLease(const MediaCacheLease&) = delete;
    MediaCacheLease& operator=(const MediaCacheLease&) = delete;

    std::string url() const;
    std::int64_t size() const;
    std::int64_t chunk_size() const;
    std::filesystem::path data_path() const;
    MediaCacheStatus status() const;
    bool is_range_cached(std::int64_t start, std::int64_t end) const;
    QByteArray read_at(std::int64_t start, std::int64_t size) const;
    void ensure_range(std::int64_t start, std::int64_t end,
                      const MediaCacheRangeOptions& options = {});
    // How many bytes from `pos` on (at most `limit`) a reader may take now: whole chunks and
    // what the download in hand has brought of a chunk not yet whole.
    std::int64_t readable_bytes(std::int64_t pos, std::int64_t limit) const;
    // Waits until the byte at `pos` has arrived, asking for it at the options' priority unless a
    // download is on its way there, and returns readable_bytes(pos, limit); 0 at the end of the
    // file. Throws what ensure_range throws; the progress callback is not used. With the
    // options' read attempts, the server's failures count on from the caller's earlier waits.
    std::int64_t wait_readable(std::int64_t pos, std::int64_t limit,
                               const MediaCacheRangeOptions& options = {});
    void close();
    bool closed() const;
    // The session behind the lease (a changed file on the server replaces it); the engine's own
    // type, for the cache's readers and tests.
    std::shared_ptr<MediaCacheSession> session() const;

private:
    friend class MediaCacheServiceCore;
    MediaCacheLease(std::shared_ptr<MediaCacheServiceCore> service, MediaCacheSessionKey key,
                    std::shared_ptr<MediaCacheSession> session);
    // Runs `op` on the session; a file found changed on the server replaces the session once
    // and `op` runs again on the new one.
    template <typename Op>
    auto _on_session(const MediaCacheRangeOptions& options, Op op);
    std::int64_t _budget(const MediaCacheRangeOptions& options) const;

    std::shared_ptr<MediaCacheServiceCore> _service;
    MediaCacheSessionKey _key;
    mutable std::mutex _lock;
    std::shared_ptr<MediaCacheSession> _session;
    bool _closed = false;  // under _lock
};

// The first byte at or after `start` (clamped into the file) that no range of the status
// covers; none when everything from there to the end is cached or the file is empty.
std::optional<std::int64_t> next_uncached_offset(const MediaCacheStatus& status, std::int64_t start);

struct ByteWindowOptions {
    double window_sec = 8.0;
    double pre_window_sec = 0.0;
    std::int64_t chunk_size = DEFAULT_MEDIA_CACHE_CHUNK_BYTES;
    std::int64_t minimum_bytes = 0;
};
// The byte window a player needs around a position, by the proportion of size to duration.
ByteRange byte_window_for_position(std::int64_t size, double position_sec, double duration_sec,
                                   const ByteWindowOptions& options = {});

struct MediaCacheOpenOptions {
    CacheDir cache_dir;
    std::int64_t chunk_size = DEFAULT_MEDIA_CACHE_CHUNK_BYTES;
    double timeout_sec = DEFAULT_MEDIA_CACHE_TIMEOUT_SEC;
    OpenUrlPtr opener;
    bool prime_first_chunk = false;
    std::optional<std::int64_t> known_size;
    // Aborts the opening caller's discovery and its wait for a primed first chunk.
    CancelToken cancel;
};

struct PositionWindowOptions {
    double window_sec = 8.0;
    double pre_window_sec = 0.0;
    std::int64_t minimum_bytes = 0;
    CacheDir cache_dir;
    // buffer_position_window only:
    CancelToken cancel;
    MediaCachePriority priority = MediaCachePriority::FOREGROUND;
};

struct MaterializeOptions {
    CancelToken cancel;
    CacheDir cache_dir;
    std::int64_t chunk_size = DEFAULT_MEDIA_CACHE_CHUNK_BYTES;
    double timeout_sec = DEFAULT_MEDIA_CACHE_TIMEOUT_SEC;
    OpenUrlPtr opener;
    ProgressCallback progress;
    std::optional<std::int64_t> known_size;
};

struct BackgroundFillOptions {
    std::int64_t start_offset = 0;
    CacheDir cache_dir;
    std::int64_t chunk_size = DEFAULT_MEDIA_CACHE_CHUNK_BYTES;
    double timeout_sec = DEFAULT_MEDIA_CACHE_TIMEOUT_SEC;
    OpenUrlPtr opener;
    std::optional<std::int64_t> known_size;
};

struct MediaCacheTrimRequest {
    CacheDir cache_dir;
    std::optional<std::int64_t> max_bytes;
    std::optional<std::int64_t> max_age_days;
    std::vector<std::string> keep_urls;
};

// Owns a cache lease while filling a finite source independently of playback.
class MediaCacheBackgroundTask : public std::enable_shared_from_this<MediaCacheBackgroundTask> {
public:
    ~MediaCacheBackgroundTask();
    const std::string url;
    bool is_done() const { return _done.is_set(); }
    // The latest unsolved failure (running) or the final one (finished).
    std::exception_ptr error() const;
    void cancel(double join_timeout_sec = 0.0);
    // Waits until the task ended; a negative time-out waits without limit.
    bool wait(double timeout_sec = -1.0) const;
    std::string thread_name() const { return _thread.name(); }

    // Back-off between failed stretches: 0.5 s doubling up to 60 s.
    static constexpr double FIRST_RETRY_DELAY_SEC = 0.5;
    static constexpr double MAX_RETRY_DELAY_SEC = 60.0;

private:
    friend class MediaCacheServiceCore;
    MediaCacheBackgroundTask(std::shared_ptr<MediaCacheServiceCore> service, std::string url,
                             const BackgroundFillOptions& options);
    void _start();
    void _run();

    std::shared_ptr<MediaCacheServiceCore> _service;
    std::int64_t _start_offset;
    CacheDir _cache_dir;
    std::int64_t _chunk_size;
    double _timeout_sec;
    OpenUrlPtr _opener;
    std::optional<std::int64_t> _known_size;
    CancelToken _cancel;
    Event _done;
    mutable std::mutex _error_lock;
    std::exception_ptr _error;
    WorkerThread _thread;
};

// True for a failure that retrying cannot mend: an HTTP status of 4xx other than 408 and 429.
bool is_permanent_http_failure(const std::exception_ptr& error);

struct MediaCacheServiceOptions {
    std::int64_t startup_transfer_bytes = DEFAULT_STARTUP_TRANSFER_BYTES;
    std::int64_t warmup_transfer_bytes = DEFAULT_WARMUP_TRANSFER_BYTES;
    std::int64_t background_transfer_bytes = DEFAULT_BACKGROUND_TRANSFER_BYTES;
    std::int64_t bulk_transfer_bytes = DEFAULT_BULK_TRANSFER_BYTES;
    double metadata_flush_interval_sec = DEFAULT_METADATA_FLUSH_INTERVAL_SEC;
    std::shared_ptr<MediaCacheStore> store;
    // Warnings of the sessions, fills and readers (failed manifest writes, failures that end
    // a worker); none logs nothing.
    LoggerPtr logger;
};

// Coordinates all cache traffic and persistent state for each media URL. One per process; any
// thread may call it. Leases and fill tasks keep its state alive while they run.
class MediaCacheService {
public:
    explicit MediaCacheService(const MediaCacheServiceOptions& options = {});
    ~MediaCacheService();
    MediaCacheService(const MediaCacheService&) = delete;
    MediaCacheService& operator=(const MediaCacheService&) = delete;

    std::int64_t startup_transfer_bytes() const;
    std::int64_t warmup_transfer_bytes() const;
    std::int64_t background_transfer_bytes() const;
    std::int64_t bulk_transfer_bytes() const;
    double metadata_flush_interval_sec() const;
    MediaCacheStore& store() const;
    const LoggerPtr& logger() const;

    std::int64_t transfer_bytes_for(MediaCachePriority priority) const;
    std::int64_t transfer_bytes_for(std::int64_t priority) const;

    std::unique_ptr<MediaCacheLease> open(std::string_view url,
                                          const MediaCacheOpenOptions& options = {});
    std::optional<MediaCacheStatus> active_status(std::string_view url,
                                                  const CacheDir& cache_dir = {}) const;
    std::vector<std::string> active_urls(const CacheDir& cache_dir = {}) const;
    MediaCacheStatus status(std::string_view url, const CacheDir& cache_dir = {}) const;
    std::optional<std::filesystem::path> complete_file(std::string_view url,
                                                       const CacheDir& cache_dir = {});
    MediaCacheStatus prefix_info(std::string_view url, const CacheDir& cache_dir = {}) const;
    MediaCachePolicy configure_policy(std::optional<std::int64_t> max_bytes,
                                      std::optional<std::int64_t> retention_days);
    MediaCachePolicy policy() const;
    std::int64_t size_bytes(const CacheDir& cache_dir = {}) const;
    MediaCacheClearResult clear(std::optional<std::vector<std::string>> urls = std::nullopt,
                                const CacheDir& cache_dir = {},
                                const std::vector<std::string>& keep_urls = {});
    std::int64_t trim(const MediaCacheTrimRequest& request = {});
    int retry_pending_deletions();
    void maybe_trim(const CacheDir& cache_dir = {});

    bool is_position_window_cached(std::string_view url, double position_sec, double duration_sec,
                                   const PositionWindowOptions& options = {}) const;
    MediaCacheStatus buffer_position_window(std::string_view url, double position_sec,
                                            double duration_sec,
                                            const PositionWindowOptions& options = {});
    std::filesystem::path materialize(std::string_view url,
                                      const std::filesystem::path& destination,
                                      const MaterializeOptions& options = {});
    std::shared_ptr<MediaCacheBackgroundTask> start_background_fill(
        std::string_view url, const BackgroundFillOptions& options = {});
    std::size_t background_task_count() const;

    void close();

private:
    std::shared_ptr<MediaCacheServiceCore> _core;
};

}  // namespace vantoli
