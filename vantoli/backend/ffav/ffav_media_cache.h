#pragma once

#include <memory>

#include "vantoli/backend/ffav/engine_cache_input.h"

namespace vantoli {

class MediaCacheService;

// The playback engine's view of the process's media cache: complete cached copies, and
// cache-backed readers for network files that are still being fetched.
class FfavMediaCache : public EngineMediaCache {
public:
    explicit FfavMediaCache(std::shared_ptr<MediaCacheService> service);

    std::optional<std::string> complete_file(const std::string& url) override;
    std::shared_ptr<EngineRangeReader> open_range_reader(const std::string& url,
                                                         const CancelToken& stop,
                                                         bool prime_first_chunk) override;
    std::pair<std::int64_t, std::int64_t> byte_window_for_position(
        std::int64_t size, double position_sec, double duration_sec, double window_sec,
        double pre_window_sec, std::int64_t chunk_size) override;

private:
    std::shared_ptr<MediaCacheService> _service;
};

}  // namespace vantoli
