// A waveform cache entry on disk (an archive of arrays) and one array of it.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "vantoli/services/waveform/waveform_cache.h"

namespace wc = vantoli::waveform_cache;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray blob = vantoli::fuzz::bytes(data, size);
    if (const auto npy = wc::decode_npy(blob)) {
        std::int64_t count = 1;
        for (const std::int64_t d : npy->shape) {
            if (d < 0) __builtin_trap();
            count *= d;
        }
        if (count != npy->count || npy->data.size() != npy->count * npy->item_size) __builtin_trap();
        if (static_cast<std::int64_t>(npy->to_f32().size()) != npy->count) __builtin_trap();
        (void)npy->single_int();
    }
    if (const auto entry = wc::decode_npz(blob)) {
        // What was read writes back and reads again as the same entry.
        const auto again = wc::decode_npz(wc::encode_npz(entry->mins, entry->maxs, entry->duration_ms));
        if (!again || again->mins.size() != entry->mins.size() || again->maxs.size() != entry->maxs.size() ||
            again->duration_ms != entry->duration_ms)
            __builtin_trap();
    }
    return 0;
}
