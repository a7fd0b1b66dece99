// The state file as the program reads it at start: a "BST1" container, maybe compressed.
#include <cstddef>
#include <cstdint>

#include "vantoli/services/storage/binary_store.h"

namespace bs = vantoli::binary_store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray blob(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    bs::Store store;
    try {
        store = bs::loads(blob);
    } catch (const bs::DecodeError&) {
        return 0;
    } catch (const bs::DecompressError&) {
        return 0;
    }
    // What was read writes back and reads again as the same store.
    for (const bool compress : {false, true}) {
        if (bs::loads(bs::dumps(store, compress)) != store) __builtin_trap();
    }
    return 0;
}
