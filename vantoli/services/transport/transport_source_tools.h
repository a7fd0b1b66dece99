#pragma once

#include <memory>
#include <string>

#include "vantoli/services/transport/transport_media.h"

namespace vantoli {

// The transport's source tools over FFmpeg: the facts of the first audio stream of a local file
// or network address, opened in the safe form. Warming the next network file is the media
// cache's window fetch, which the transport makes before it calls warm_cache; nothing more is
// read here.
class FfmpegTransportSourceTools : public TransportSourceTools {
public:
    TransportMediaProbe probe(const std::string& source) override;
    void warm_cache(const std::string& url, std::shared_ptr<Event> cancel) override;
};

}  // namespace vantoli
