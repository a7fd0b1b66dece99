// The notices a start keeps beside the state file until a session has shown them, as the program
// reads them at its next start.
#include <cstddef>
#include <cstdint>

#include "vantoli/services/storage/binary_store.h"
#include "vantoli/services/storage/pending_notices.h"

namespace bs = vantoli::binary_store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    std::vector<vantoli::PendingNotice> notices;
    try {
        notices = vantoli::decode_pending_notices(bytes);
    } catch (const std::exception& e) {
        // Damage only, never taken for a want of memory.
        if (!bs::is_damage(e)) throw;
        return 0;
    }
    // What was read is what the writer would write for it, and reads back the same.
    if (notices.size() > vantoli::MAX_PENDING_NOTICES) __builtin_trap();
    for (const auto& n : notices)
        if (n.where.empty()) __builtin_trap();
    if (vantoli::decode_pending_notices(vantoli::encode_pending_notices(notices)) != notices) __builtin_trap();
    return 0;
}
