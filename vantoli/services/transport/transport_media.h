#pragma once

// What the transport asks of the media cache and of the source tools, as two small interfaces.
// The application hands the transport adapters over the one media cache service and the FFmpeg
// source tools; tests hand it stand-ins that fail or wait on cue.

#include <cstdint>
#include <memory>
#include <string>

#include "vantoli/backend/media_cache_store.h"
#include "vantoli/core/event.h"

namespace vantoli {

// Facts of a source's audio; 0 means not known.
struct TransportMediaProbe {
    int channels = 0;
    double duration_sec = 0.0;
    int sample_rate = 0;

    bool operator==(const TransportMediaProbe&) const = default;
};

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
    // when `stop` is set first.
    virtual void buffer_position_window(const std::string& url, double position_sec,
                                        double duration_sec, const TransportCacheWindow& window,
                                        std::shared_ptr<Event> stop,
                                        TransportCachePriority priority) = 0;
    // Downloads what is missing from `start_offset` to the end, then from the start.
    virtual std::shared_ptr<TransportBackgroundFill> start_background_fill(
        const std::string& url, std::int64_t start_offset, std::int64_t known_size) = 0;
};

class TransportSourceTools {
public:
    virtual ~TransportSourceTools() = default;
    // Facts of a local file or network address; all 0 when it cannot be opened.
    virtual TransportMediaProbe probe(const std::string& source) = 0;
    // Opens a network file through the media cache and decodes its start, so the next play
    // finds it cached; returns soon after `cancel` is set. May throw.
    virtual void warm_cache(const std::string& url, std::shared_ptr<Event> cancel) = 0;
};

}  // namespace vantoli
