/*
 * Carries the transport's media cache requests over to the media cache service, translating
 * windows, fill options and priorities into the service's own types. make_transport_media_cache
 * wraps a shared service in a ServiceCache, and callers hold only the TransportMediaCache
 * interface. Every request builds its options afresh, so the adapter keeps no state besides its
 * share of the service. A started download comes back as a Fill, which shares ownership of the
 * service's task.
 */
#include "vantoli/services/transport/transport_media_cache.h"

#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/core/errors.h"

namespace vantoli {

namespace {

MediaCachePriority to_cache_priority(TransportCachePriority p) {
    switch (p) {
        case TransportCachePriority::FOREGROUND: return MediaCachePriority::FOREGROUND;
        case TransportCachePriority::WARMUP: return MediaCachePriority::WARMUP;
        case TransportCachePriority::BACKGROUND: return MediaCachePriority::BACKGROUND;
    }
    // Reached only by a value outside the three enumerators, such as one cast from an integer; it
    // counts as foreground.
    return MediaCachePriority::FOREGROUND;
}

class Fill : public TransportBackgroundFill {
public:
    explicit Fill(std::shared_ptr<MediaCacheBackgroundTask> task) : _task(std::move(task)) {}
    std::string url() const override { return _task->url; }
    bool is_done() const override { return _task->is_done(); }
    void cancel() override { _task->cancel(0.0); }

private:
    std::shared_ptr<MediaCacheBackgroundTask> _task;
};

class ServiceCache : public TransportMediaCache {
public:
    explicit ServiceCache(std::shared_ptr<MediaCacheService> s) : _s(std::move(s)) {
        // Checked once here, so the forwarding methods use the pointer without a null check.
        if (!_s) throw ValueError("transport media cache needs a media cache service");
    }
    MediaCacheStatus status(const std::string& url) override { return _s->status(url); }
    void retry_pending_deletions() override { _s->retry_pending_deletions(); }
    bool is_position_window_cached(const std::string& url, double position_sec,
                                   double duration_sec,
                                   const TransportCacheWindow& window) override {
        PositionWindowOptions o;
        o.window_sec = window.window_sec;
        o.pre_window_sec = window.pre_window_sec;
        o.minimum_bytes = window.minimum_bytes;
        return _s->is_position_window_cached(url, position_sec, duration_sec, o);
    }
    void buffer_position_window(const std::string& url, double position_sec, double duration_sec,
                                const TransportCacheWindow& window, const CancelToken& stop,
                                TransportCachePriority priority) override {
        PositionWindowOptions o;
        o.window_sec = window.window_sec;
        o.pre_window_sec = window.pre_window_sec;
        o.minimum_bytes = window.minimum_bytes;
        // Cancelling the caller's token ends the wait with an exception, so callers must expect
        // one on an ordinary stop too.
        o.cancel = stop;
        o.priority = to_cache_priority(priority);
        _s->buffer_position_window(url, position_sec, duration_sec, o);
    }
    std::shared_ptr<TransportBackgroundFill> start_background_fill(
        const std::string& url, std::int64_t start_offset, std::int64_t known_size) override {
        BackgroundFillOptions o;
        o.start_offset = start_offset;
        o.known_size = known_size;
        auto task = _s->start_background_fill(url, o);
        // Fill uses its task unchecked, so a missing task becomes a null result instead.
        // TransportPrefetch::set_fill accepts that null, and has_fill then answers false.
        return task ? std::make_shared<Fill>(std::move(task)) : nullptr;
    }

private:
    std::shared_ptr<MediaCacheService> _s;
};

}  // namespace

std::shared_ptr<TransportMediaCache> make_transport_media_cache(
    std::shared_ptr<MediaCacheService> service) {
    return std::make_shared<ServiceCache>(std::move(service));
}

}  // namespace vantoli
