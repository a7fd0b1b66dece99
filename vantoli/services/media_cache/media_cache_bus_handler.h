#pragma once

#include <QVariant>
#include <cstdint>
#include <memory>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"

namespace vantoli {

class MediaCacheService;

// Asynchronous control-plane gateway for the application media cache. The bus thread only
// queues each request; the worker "MediaCacheControl" carries them out one at a time, so the
// bus never waits for the cache's file work (scans, deletions, trims).
class MediaCacheBusHandler {
public:
    static constexpr long long QUEUE_CAPACITY = 256;

    MediaCacheBusHandler(std::shared_ptr<EventBus> bus, std::shared_ptr<MediaCacheService> service,
                         LoggerPtr logger = nullptr);
    ~MediaCacheBusHandler();
    MediaCacheBusHandler(const MediaCacheBusHandler&) = delete;
    MediaCacheBusHandler& operator=(const MediaCacheBusHandler&) = delete;

    // Unsubscribes, stops the worker and waits for it up to 1 s. Queued requests are dropped.
    void shutdown();

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

}  // namespace vantoli
