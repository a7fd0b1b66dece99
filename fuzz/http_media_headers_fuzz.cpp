// The header fields of a server's answer to a media request ("name: value" lines), as the media
// cache classifies the source: its size, ranges, content range and kind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "vantoli/backend/cache/media_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = vantoli::fuzz::view(data, size);
    vantoli::HttpHeaderList headers;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
        if (vantoli::_content_range_size(line.substr(colon + 1)) < 0) __builtin_trap();
        if (vantoli::_positive_int(line.substr(colon + 1)) < 0) __builtin_trap();
    }
    (void)vantoli::classify_http_media_response(headers);
    return 0;
}
