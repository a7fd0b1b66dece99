#pragma once

// Part of the transport service (its public interface is transport_service.h): the background
// fill of a paused network file and the warm-up of the next track's opening.

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>

#include "vantoli/core/cancel_token.h"

namespace vantoli {

class MediaCacheService;
class MediaSourceTools;
class TransportBackgroundFill;
class TransportMediaCache;

// Not thread-safe: the transport uses it under its state lock.
class TransportPrefetch {
public:
    // (playlist id, track id, reference) of the track the next one was asked for.
    using Key = std::tuple<std::int64_t, std::int64_t, QString>;

    // Each warm-up's token is a child of `parent`.
    explicit TransportPrefetch(CancelToken parent) : _parent(std::move(parent)), _next_cancel(_parent.child()) {}

    // Notes that the next track is asked for while `key` plays; false when it was already.
    bool mark_next_requested(const Key& key);
    bool next_requested() const { return _next_requested.has_value(); }
    // Stops a running warm-up; `reset_request` also allows asking again.
    void cancel_next(bool reset_request = true);
    // Cancelled once the current warm-up is to stop.
    const CancelToken& next_cancel() const { return _next_cancel; }

    // Warms the cache for the first seconds of `path` (a whole file's address): the window
    // through the cache, then FFmpeg's read of the container head and first frame. Returns
    // early once `cancel` is set; never throws.
    static void warm_next(TransportMediaCache& cache, MediaSourceTools& tools, MediaCacheService& service,
                          const QString& path, double duration_sec, const CancelToken& cancel);

    // The background fill of the paused file.
    bool fill_running_for(const QString& url) const;
    bool has_fill() const { return static_cast<bool>(_fill); }
    void set_fill(std::shared_ptr<TransportBackgroundFill> fill) { _fill = std::move(fill); }
    // Takes the fill away and asks it to end; never waits for it.
    void cancel_fill();

private:
    CancelToken _parent;
    std::optional<Key> _next_requested;
    CancelToken _next_cancel;
    std::shared_ptr<TransportBackgroundFill> _fill;
};

}  // namespace vantoli
