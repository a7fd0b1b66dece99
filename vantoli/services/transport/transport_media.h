#pragma once

// What the transport asks of the media cache, as one small interface. The transport reaches the
// process's one media cache service through it; tests put a stand-in in its place that fails or
// waits on cue.

#include <cstdint>
#include <memory>
#include <string>

#include "vantoli/backend/cache/media_cache_store.h"
#include "vantoli/core/cancel_token.h"

namespace vantoli {

// Priorities of the cache's range jobs; a lower value is served first.
enum class TransportCachePriority { FOREGROUND = 0, WARMUP = 10, BACKGROUND = 20 };

// A byte window around a playback position: seconds after and before it, and the least number
// of bytes it spans from its start.
struct TransportCacheWindow {
    double window_sec = 8.0;
    double pre_window_sec = 0.0;
    std::int64_t minimum_bytes = 0;
};

// A running background download of one file.
class TransportBackgroundFill {
public:
    virtual ~TransportBackgroundFill() = default;
    virtual std::string url() const = 0;
    virtual bool is_done() const = 0;
    // Asks the download to end; never waits for it.
    virtual void cancel() = 0;
};

class TransportMediaCache {
public:
    virtual ~TransportMediaCache() = default;
    // The cached state of a file; an empty status when nothing is known. May throw.
    virtual MediaCacheStatus status(const std::string& url) = 0;
    // Deletes cache files whose deletion waited for a reader; never throws on its own account.
    virtual void retry_pending_deletions() = 0;
    virtual bool is_position_window_cached(const std::string& url, double position_sec,
                                           double duration_sec,
                                           const TransportCacheWindow& window) = 0;
    // Waits until the window around the position is cached. Throws when the download fails and
    // when `stop` is cancelled first.
    virtual void buffer_position_window(const std::string& url, double position_sec,
                                        double duration_sec, const TransportCacheWindow& window,
                                        const CancelToken& stop, TransportCachePriority priority) = 0;
    // Downloads what is missing from `start_offset` to the end, then from the start.
    virtual std::shared_ptr<TransportBackgroundFill> start_background_fill(
        const std::string& url, std::int64_t start_offset, std::int64_t known_size) = 0;
};

}  // namespace vantoli
