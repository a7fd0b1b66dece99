#pragma once

#include <memory>

#include "vantoli/services/transport/transport_media.h"

namespace vantoli {

class MediaCacheService;

// The transport's view of the process's one media cache service.
std::shared_ptr<TransportMediaCache> make_transport_media_cache(
    std::shared_ptr<MediaCacheService> service);

}  // namespace vantoli
