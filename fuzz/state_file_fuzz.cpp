// The state file as the program reads it at start: a "BST1" container, maybe compressed, maybe
// with a check of every record.
#include <cstddef>
#include <cstdint>

#include "vantoli/services/storage/binary_store.h"

namespace bs = vantoli::binary_store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray blob(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    bs::Store store;
    try {
        store = bs::loads(blob);
    } catch (const std::exception& e) {
        // Only damage: whatever the bytes, the program never takes them for a want of memory,
        // which would leave a damaged file in place instead of setting it aside.
        if (!bs::is_damage(e)) throw;
        return 0;
    }
    // What was read writes back and reads again as the same store, both as the program writes
    // it (a body not compressed again) and as earlier versions did.
    for (const bool compress : {false, true}) {
        if (bs::loads(bs::dumps(store, compress)) != store) __builtin_trap();
    }
    // With the checks: the same records, the checks' own left out; only damage refused, and only
    // records the file holds named as damaged.
    try {
        const bs::CheckedStore checked = bs::loads_checked(blob);
        bs::Store expected = store;
        expected.erase(bs::CHECKS_KEY);
        if (checked.store != expected) __builtin_trap();
        for (const auto& [key, why] : checked.damaged)
            if (!checked.store.count(key)) __builtin_trap();
    } catch (const std::exception& e) {
        if (!bs::is_damage(e)) throw;
    }
    return 0;
}
