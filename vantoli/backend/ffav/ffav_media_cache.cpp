#include "vantoli/backend/ffav/ffav_media_cache.h"

#include "vantoli/backend/cache/media_cache_reader.h"
#include "vantoli/backend/cache/media_cache_service.h"

namespace vantoli {

namespace {

struct ServiceHold {
    std::shared_ptr<MediaCacheService> service;
};

// Keeps the service alive for as long as the engine holds the reader: the hold is a base listed
// first, so it is built before the reader and released only after the reader is gone.
class OwningReader : private ServiceHold, public CachedHttpRangeReader {
public:
    OwningReader(const std::string& url, std::shared_ptr<MediaCacheService> svc,
                 const CachedHttpRangeReaderOptions& options)
        : ServiceHold{std::move(svc)}, CachedHttpRangeReader(url, *service, options) {}
};

}  // namespace

FfavMediaCache::FfavMediaCache(std::shared_ptr<MediaCacheService> service)
    : _service(std::move(service)) {}

std::optional<std::string> FfavMediaCache::complete_file(const std::string& url) {
    if (auto path = _service->complete_file(url)) return path->string();
    return std::nullopt;
}

std::shared_ptr<EngineRangeReader> FfavMediaCache::open_range_reader(
    const std::string& url, const CancelToken& stop, bool prime_first_chunk) {
    CachedHttpRangeReaderOptions options;
    options.cancel = stop;
    // The engine starts the prefetch itself once playback has begun.
    options.prefetch = false;
    options.prime_first_chunk = prime_first_chunk;
    // The demuxer plays the bytes as they come, not a whole chunk at a time.
    options.partial_reads = true;
    try {
        return std::make_shared<OwningReader>(url, _service, options);
    } catch (const LiveMediaStreamError& e) {
        throw EngineLiveStreamError(e.what());
    }
}

std::pair<std::int64_t, std::int64_t> FfavMediaCache::byte_window_for_position(
    std::int64_t size, double position_sec, double duration_sec, double window_sec,
    double pre_window_sec, std::int64_t chunk_size) {
    ByteWindowOptions options;
    options.window_sec = window_sec;
    options.pre_window_sec = pre_window_sec;
    options.chunk_size = chunk_size;
    return vantoli::byte_window_for_position(size, position_sec, duration_sec, options);
}

}  // namespace vantoli
