#pragma once

// A finite remote media file read like a local one: every byte comes from the media cache's
// data image, and whatever is missing is asked of the shared cache one whole chunk at a time
// while the caller waits. On request a background thread fills the cache ahead of the read
// position and then goes back over the gaps. The reader itself sends no HTTP request.

#include <QByteArray>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vantoli/backend/ffav/engine_cache_input.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/core/event.h"
#include "vantoli/core/worker_thread.h"

namespace vantoli {

struct CachedHttpRangeReaderOptions {
    CacheDir cache_dir;
    std::int64_t chunk_size = DEFAULT_MEDIA_CACHE_CHUNK_BYTES;
    double timeout_sec = DEFAULT_MEDIA_CACHE_TIMEOUT_SEC;
    OpenUrlPtr opener;
    // The caller's token: once cancelled, waits end, reads return what they have and the
    // prefetch's download is aborted. Closing the reader cancels only the reader's own child.
    CancelToken cancel;
    // Whether the first read that gets its bytes starts the background prefetch.
    bool prefetch = true;
    // Wait in the constructor until the first chunk is cached.
    bool prime_first_chunk = false;
    // Whether read_some takes the bytes of a chunk still downloading (a demuxer that plays as
    // the bytes come); otherwise it reads whole chunks as read does, so that what it read is
    // cached (a warm-up).
    bool partial_reads = false;
    std::optional<std::int64_t> known_size;
    // How urgently a read asks for what is missing, and the span it asks for (none: the
    // service's startup budget). A reader that must not hold up playback of the same file (a
    // tag scan) reads at BACKGROUND: its span then ends with the chunk it needs, and a playback
    // read interrupts it.
    MediaCachePriority read_priority = MediaCachePriority::FOREGROUND;
    std::optional<std::int64_t> read_transfer_bytes;
    // Reads stop waiting at it, as after a stop.
    MediaCacheDeadline deadline;
};

// Seekable file-like reader over one lease of the shared media cache. Reads may block while the
// cache downloads; seek, tell and close never wait for the network. One thread reads at a time;
// any thread may seek, tell or close.
class CachedHttpRangeReader : public EngineRangeReader {
public:
    // Opens a lease on the URL (the only step that may use the network). Throws what the
    // cache's open throws: ValueError for an empty URL, LiveMediaStreamError,
    // HttpRangeNotSupportedError, HTTP and network failures. `service` must outlive the reader.
    CachedHttpRangeReader(std::string_view url, MediaCacheService& service,
                          const CachedHttpRangeReaderOptions& options = {});
    ~CachedHttpRangeReader() override;
    CachedHttpRangeReader(const CachedHttpRangeReader&) = delete;
    CachedHttpRangeReader& operator=(const CachedHttpRangeReader&) = delete;

    const std::string url;

    // Up to `size` bytes from the position (negative: up to the end). Empty at the end of the
    // file, after a stop and after close. Download errors are thrown.
    QByteArray read(std::int64_t size = -1);
    // The same into a buffer; returns the count, 0 for the end (as above).
    std::int64_t read(std::uint8_t* buf, std::int64_t size) override;
    // Up to `size` bytes of what has arrived: waits only while not even the first byte has,
    // and takes the bytes of a chunk the cache is still downloading. The same as read unless
    // the options ask for partial reads. With partial reads, a place where the server's
    // answers end in order however often the cache asks (a cut-off download) is the end of the
    // file: 0 there.
    std::int64_t read_some(std::uint8_t* buf, std::int64_t size) override;
    // whence 0, 1 or 2; ValueError "invalid whence" otherwise. The result is clamped to the file.
    std::int64_t seek(std::int64_t offset, int whence = 0) override;
    std::int64_t tell() const;
    bool readable() const { return true; }
    bool seekable() const override { return true; }
    bool writable() const { return false; }

    std::int64_t size() const override { return _size; }
    std::int64_t chunk_size() const override { return _chunk_size; }

    // Blocks until the range is cached; ends with InterruptedError once the reader is stopped
    // (closed, or the caller's token cancelled).
    void ensure_range(std::int64_t start, std::int64_t end,
                      MediaCachePriority priority = MediaCachePriority::FOREGROUND,
                      std::optional<std::int64_t> transfer_bytes = std::nullopt,
                      ProgressCallback progress = {});
    bool is_range_cached(std::int64_t start, std::int64_t end) override;
    MediaCacheStatus cache_status() const;
    bool has_pending_foreground_read() override;
    bool server_failed() const override;
    std::filesystem::path data_path() const;
    std::string cache_status_text() override;

    void start_prefetch() override;
    // Stops waits and the prefetch (joined for at most 1 s) and releases the lease. Repeatable.
    void close() override;
    bool closed() const;

    // Whether a prefetch thread was ever created, and whether it still runs.
    bool prefetch_started() const;
    bool prefetch_running() const;

    // Internals shared with the prefetch thread, which may outlive a close that timed out.
    struct State;

private:
    template <typename Sink>
    std::int64_t _read_into(std::int64_t requested, bool some, Sink&& sink);
    void _ensure_prefetch_started();

    MediaCacheService* _service;
    CacheDir _cache_dir;
    std::int64_t _size = 0;
    std::int64_t _chunk_size = 0;
    bool _partial_reads = false;
    MediaCachePriority _read_priority = MediaCachePriority::FOREGROUND;
    std::int64_t _read_transfer_bytes = 0;
    MediaCacheDeadline _deadline;
    std::shared_ptr<State> _s;
    mutable std::mutex _prefetch_start_lock;
    WorkerThread _prefetch_thread;
};

// A forward-only view of a reader, for inputs that must be demuxed strictly forwards. It starts
// the reader at `start_offset` (clamped into the file) and neither owns nor closes it.
class CachedHttpRangeStream : public EngineRangeStreamView {
public:
    CachedHttpRangeStream(std::shared_ptr<CachedHttpRangeReader> reader, std::int64_t start_offset)
        : EngineRangeStreamView(reader, start_offset), _reader(std::move(reader)) {}
    using EngineRangeStreamView::read;
    QByteArray read(std::int64_t size = -1) { return _reader->read(size); }
    bool readable() const { return true; }
    bool writable() const { return false; }

private:
    std::shared_ptr<CachedHttpRangeReader> _reader;
};

}  // namespace vantoli
