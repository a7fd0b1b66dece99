#pragma once

// FFmpeg's side of media sources: the open options and browser-like request headers of network
// sources, probing a source's audio facts, and warming the cache with the start of a remote file.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantoli/backend/cache/media_source_tools.h"

namespace vantoli {

// FFmpeg open options in the order they were set.
using FfmpegOptionList = std::vector<std::pair<std::string, std::string>>;

// Stateless; any thread may use an instance, several at once.
class FfavSourceTools : public MediaSourceTools {
public:
    // HTTP header lines (each ended by CR LF) that make a request look like a desktop
    // browser's, with Origin and Referer from the address's scheme and host when it has both.
    // A host with control characters gives no Origin or Referer line, so no address can add
    // header lines of its own.
    static std::string _browser_headers(const std::string& url);

    // No options for an empty or local source; time-outs, reconnect rules, probing limits and
    // headers for a network source.
    std::optional<FfmpegOptionList> options_for_source(const std::string& source) const;

    // Channels, duration and sample rate of the first audio stream; all 0 when the source
    // cannot be opened or read. Never throws.
    MediaProbe probe(const std::string& source) override;

    // Reads the start of a remote file through the media cache until its first audio frame
    // decodes. Throws what a step throws, after closing what it opened.
    void warm_cache(const std::string& source, MediaCacheService& media_cache,
                    const CancelToken& cancel) override;
};

}  // namespace vantoli
