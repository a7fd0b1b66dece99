#pragma once

// What the transport needs of whatever decodes audio: the basic facts of a source, and a way to
// get the first bytes of a remote source into the media cache before playback asks for them.

#include <string>

#include "vantoli/backend/cache/media_cache_service.h"

namespace vantoli {

// Facts of a source's audio; 0 where they cannot be told.
struct MediaProbe {
    int channels = 0;
    double duration_sec = 0.0;
    int sample_rate = 0;

    bool operator==(const MediaProbe&) const = default;
};

class MediaSourceTools {
public:
    virtual ~MediaSourceTools() = default;
    virtual MediaProbe probe(const std::string& source) = 0;
    // Blocks until the warm-up ends; cancelling `cancel` ends it early. Throws what its steps
    // throw.
    virtual void warm_cache(const std::string& source, MediaCacheService& media_cache,
                            const CancelToken& cancel) = 0;
};

}  // namespace vantoli
