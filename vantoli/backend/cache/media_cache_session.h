#pragma once

// Inside the media cache only: the live state of one remote file while the engine works on it
// (source discovery, the chunks on disk, the manifest) and its worker, which serves the range
// jobs of every lease one span at a time in order of urgency. The rest of the program reaches
// it through MediaCacheService and MediaCacheLease (media_cache_service.h).
//
// Threads: the session's worker "MediaCache-xxxx" owns the session (by shared pointer) while it
// runs, so a worker left behind by a timed-out join in close() touches nothing freed; after
// close() it asks the server nothing new and never writes the manifest.

#include <QByteArray>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/cache/media_cache_store.h"
#include "vantoli/backend/cache/media_source.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/event.h"
#include "vantoli/core/logger.h"
#include "vantoli/core/worker_thread.h"

namespace vantoli {

// Text of the interruption a cancelled range request raises.
inline constexpr const char* MEDIA_CACHE_CANCELED_TEXT = "media cache request canceled";

// Download attempts a span gets before its failure is its request's answer.
inline constexpr int MEDIA_CACHE_ATTEMPTS = 3;

// Failed download attempts in a row, and the last failure: of one job, or of every job of one
// reader's waits. Guarded by the session's mutex.
struct RangeFailures {
    int count = 0;
    std::exception_ptr last;
};

// One range request on a session. Jobs order by (priority, sequence) alone.
struct RangeJob {
    int priority = 0;
    std::int64_t sequence = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t transfer_bytes = 0;
    Event done;
    std::exception_ptr error;  // written before done is set
    // Cancelled when the job is given up: by its caller's token (its parent), by the waiter as
    // it leaves, or by the session as it closes. A download serving the job is aborted then.
    CancelToken cancel;
    // A reader's job: it wants the bytes from `start` on as they come, not whole chunks. Its
    // span begins at the first of them not yet readable, also inside a chunk, and it is done
    // once everything up to `end` is readable.
    bool exact = false;
    // Its attempts: its own, or shared with the other waits of the reader it serves.
    std::shared_ptr<RangeFailures> failures = std::make_shared<RangeFailures>();

    RangeJob(int priority, std::int64_t sequence, std::int64_t start, std::int64_t end,
             std::int64_t transfer_bytes, const CancelToken& caller);
    bool canceled() const { return cancel.cancelled(); }
    bool operator<(const RangeJob& o) const {
        return priority != o.priority ? priority < o.priority : sequence < o.sequence;
    }
    bool operator==(const RangeJob& o) const {
        return priority == o.priority && sequence == o.sequence;
    }
};

struct MediaCacheReadAttempts {
    // The session they were counted on: a session that replaced it (a file changed on the
    // server) counts afresh.
    const MediaCacheSession* session = nullptr;
    std::shared_ptr<RangeFailures> failures;
};

// The source facts discovery establishes.
struct MediaSourceHead {
    std::int64_t size = 0;
    std::string etag;
    std::string last_modified;
    // When the server last confirmed them (wall-clock seconds); only recorded.
    double validated_at = 0.0;
};

struct MediaCacheSessionOptions {
    CacheDir cache_dir;
    std::int64_t chunk_size = DEFAULT_MEDIA_CACHE_CHUNK_BYTES;
    double timeout_sec = DEFAULT_MEDIA_CACHE_TIMEOUT_SEC;
    OpenUrlPtr opener;
    double metadata_flush_interval_sec = DEFAULT_METADATA_FLUSH_INTERVAL_SEC;
    bool prime_first_chunk = false;
    std::optional<std::int64_t> known_size;
    // What an earlier session of this process discovered for the same key: used, validators
    // and all, instead of asking the server again when the manifest that session left holds
    // that answer and no chunk (unless the first chunk is to be primed).
    std::optional<MediaSourceHead> known_head;
    // Aborts the discovery requests of the opening caller.
    CancelToken cancel;
    LoggerPtr logger;
};

// The live state of one remote file while the cache works on it. Created only by the service's
// open; shared by leases; closed when the last lease goes.
class MediaCacheSession : public std::enable_shared_from_this<MediaCacheSession> {
public:
    // Discovers the source (manifest, known size or the network), reloads trusted chunks, writes
    // the manifest and starts the worker. Throws what discovery throws; no worker runs then.
    static std::shared_ptr<MediaCacheSession> create(std::string_view url,
                                                     const MediaCacheSessionOptions& options);
    ~MediaCacheSession();
    MediaCacheSession(const MediaCacheSession&) = delete;
    MediaCacheSession& operator=(const MediaCacheSession&) = delete;

    // Fixed after construction.
    const std::string url;
    const std::int64_t chunk_size;
    const double timeout_sec;
    const std::filesystem::path data_path;
    const std::filesystem::path meta_path;
    std::int64_t size = 0;
    const CacheDir& cache_dir() const { return _cache_dir; }
    const OpenUrlPtr& opener() const { return _opener_ptr; }
    const std::string& etag() const { return _etag; }
    const std::string& last_modified() const { return _last_modified; }
    // What discovery established; fixed after construction.
    MediaSourceHead head() const { return {size, _etag, _last_modified, _validated_at}; }
    std::string worker_name() const { return _worker.name(); }
    bool worker_running() const { return _worker.running(); }

    MediaCacheStatus status() const;
    // Waits with no time-out until the first `at_least` bytes of the file (all of it, for more)
    // are cached, the session closes or `stop` is cancelled; returns the cached prefix then.
    // `known` is a prefix this session reported before, where the count goes on from.
    std::int64_t wait_prefix(std::int64_t known, std::int64_t at_least, const CancelToken& stop) const;
    bool is_range_cached(std::int64_t start, std::int64_t end) const;
    // How many bytes from `pos` on a reader may take now, counting at most `limit`: whole chunks
    // on disk and, past them, what the download in hand has written so far. 0 when the byte at
    // `pos` has not arrived.
    std::int64_t readable_bytes(std::int64_t pos, std::int64_t limit) const;
    // Waits until the byte at `pos` is readable and returns readable_bytes(pos, limit); 0 at or
    // past the end of the file. Unless the download in hand is on its way to `pos`, it asks the
    // worker for the bytes from `pos` on at `priority` (a span of up to `transfer_bytes`), and
    // leaves that request running once its first bytes are in. Throws what ensure_range throws.
    // With `read_attempts` (may be null) the request's attempts are counted with those of the
    // reader's earlier waits; once three in a row have failed, the wait fails with the last.
    std::int64_t wait_readable(std::int64_t pos, std::int64_t limit, MediaCachePriority priority,
                               std::int64_t transfer_bytes, const CancelToken& cancel = CancelToken(),
                               const MediaCacheDeadline& deadline = std::nullopt,
                               MediaCacheReadAttempts* read_attempts = nullptr);
    QByteArray read_at(std::int64_t start, std::int64_t size) const;
    void ensure_range(std::int64_t start, std::int64_t end, MediaCachePriority priority,
                      std::int64_t transfer_bytes, const CancelToken& cancel = CancelToken(),
                      ProgressCallback progress = {}, const MediaCacheDeadline& deadline = std::nullopt);
    // Stops the worker (aborting its request), joins it for at most 1 s and writes the manifest
    // a last time; nothing of the session writes it afterwards. Repeatable.
    void close();
    bool is_shut_down() const { return _cancel.cancelled(); }

    // Whether changes wait for a manifest write, and the access time the next one records.
    bool meta_dirty() const;
    double last_accessed_at() const;

    // Set when the session was replaced because its file changed on the server; from then on
    // it never writes its manifest.
    bool source_changed() const { return _source_changed.load(); }
    void _retire_changed();

private:
    MediaCacheSession(std::string url, const MediaCacheSessionOptions& options);
    HttpRequest _request(std::string method = "GET", std::string range_header = {}) const;
    bool _is_range_cached_locked(std::int64_t start, std::int64_t end) const;
    // The end of the readable run of bytes from `pos`, looked at up to `stop` at most.
    std::int64_t _readable_end_locked(std::int64_t pos, std::int64_t stop) const;
    // Where the next readable bytes after `pos` (not readable itself) begin; `stop` when none
    // do before it. Under _mutex.
    std::int64_t _next_readable_locked(std::int64_t pos, std::int64_t stop) const;
    bool _has_more_urgent_job(const RangeJob& job) const;
    bool _job_satisfied_locked(const RangeJob& job) const;
    // Whether the download in hand brings the first byte `job` still lacks within its next
    // chunk: giving way to it would only ask again for what this download brings next.
    bool _served_by_download_locked(const RangeJob& job) const;
    void _wake_waiters() const;
    std::optional<std::pair<std::int64_t, std::int64_t>> _next_missing_span(const RangeJob& job) const;
    bool _has_preempting_job(const RangeJob& job) const;
    bool _process_one_span(const std::shared_ptr<RangeJob>& job);
    void _download_span(std::int64_t start, std::int64_t end, const RangeJob& job);
    void _mark_completed(std::int64_t index);
    // When a manifest write is due: changes that waited the flush interval, any changes, or
    // whatever there is.
    enum class MetaFlush { IfDue, IfDirty, Always };
    void _save_meta(MetaFlush when);
    std::pair<MediaSourceHead, QByteArray> _discover_source(
        bool prime_first_chunk, std::optional<std::int64_t> known_size,
        const std::optional<MediaSourceHead>& known_head = std::nullopt);
    std::optional<MediaSourceHead> _read_cached_head(const std::optional<MediaCacheManifest>& m,
                                                     std::int64_t known_size);
    HttpMediaSourceProfile _classify_response(const HttpHeaders& headers);
    void _load_or_reset_meta();
    void _store_initial_data(const QByteArray& data);
    void _worker_loop();
    std::shared_ptr<MediaHttpResponse> _open(const HttpRequest& request) const;

    CacheDir _cache_dir;
    OpenUrlPtr _opener_ptr;
    OpenUrl _opener;
    mutable std::recursive_mutex _mutex;
    mutable std::condition_variable_any _cond;
    std::vector<std::shared_ptr<RangeJob>> _jobs;  // min-heap on (priority, sequence)
    std::int64_t _sequence = 0;
    // Cancelled by close: ends the worker, the jobs' waits and every request of the session.
    CancelToken _cancel;
    LoggerPtr _logger;
    std::set<std::int64_t> _completed;
    std::string _etag;
    std::string _last_modified;
    double _validated_at = 0.0;
    double _last_accessed_at = 0.0;
    double _last_meta_flush = 0.0;
    bool _meta_dirty = false;
    double _metadata_flush_interval_sec = 0.0;
    std::shared_ptr<MediaHttpResponse> _active_response;
    // What the download in hand (or the last one) has written: the bytes from _stream_first to
    // _stream_next, of a span that asks for bytes up to _stream_end; _stream_live while it runs.
    // Readers take these bytes before their chunk is whole.
    std::int64_t _stream_first = 0;
    std::int64_t _stream_next = 0;
    std::int64_t _stream_end = 0;
    bool _stream_live = false;
    // What earlier downloads wrote before they broke off inside a chunk (a reader that left, a
    // more urgent request), as [first, next) extents: readable, and where a later download of
    // those chunks goes on rather than asking for their bytes again. At most PARTIALS_KEPT, the
    // oldest going first.
    std::vector<std::pair<std::int64_t, std::int64_t>> _partials;
    static constexpr std::size_t PARTIALS_KEPT = 16;
    // Manifest snapshots are numbered; a write never replaces a newer snapshot on disk.
    std::int64_t _meta_snapshot_seq = 0;
    std::mutex _meta_write_lock;
    std::int64_t _meta_written_seq = 0;
    // Set by close after its last write: the entry may be deleted from then on, so nothing of
    // this session writes the manifest again.
    bool _meta_closed = false;
    std::atomic<bool> _source_changed{false};
    WorkerThread _worker;
};

}  // namespace vantoli
