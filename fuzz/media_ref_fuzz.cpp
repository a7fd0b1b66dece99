// Media references as they come from playlists, bookmarks and the command line.
#include <QString>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "vantoli/core/media_ref.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const vantoli::MediaRef ref = vantoli::parse_media_ref(text);
    if (ref.start_sec < 0.0 || std::isnan(ref.start_sec)) __builtin_trap();
    (void)qHash(ref);
    // Building a reference from what was read never fails.
    (void)vantoli::build_segment_ref(ref.base_path, ref.start_sec, ref.end_sec);
    return 0;
}
