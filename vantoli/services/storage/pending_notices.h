#pragma once

// What a start told the listener of the state file itself (it was set aside, and the state of the
// save before restored, or a new state begun), kept in a file of its own beside the state file
// until a session has shown it: a start killed before then leaves a state file that reads well,
// and the next start would otherwise say nothing of where that state came from. A small "BST1"
// container without checks, one record per notice (keys 1, 2, ...), each the set-aside key in
// decimal, a line feed, and the path the notice names.

#include <QByteArray>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace vantoli {

struct PendingNotice {
    std::int64_t key = 0;  // SET_ASIDE_STATE_FILE, _RESTORED or _MISSING_RESTORED
    std::filesystem::path where;
    bool operator==(const PendingNotice&) const = default;
};

// The most notices the file holds: a start that is killed again and again before it shows any
// adds one each time, and the oldest go first.
inline constexpr std::size_t MAX_PENDING_NOTICES = 16;

QByteArray encode_pending_notices(const std::vector<PendingNotice>& notices);
// Throws binary_store::DecodeError for bytes the encoder never writes (an unknown key, a record
// out of order, an empty path, more than MAX_PENDING_NOTICES), and what binary_store::loads throws.
std::vector<PendingNotice> decode_pending_notices(const QByteArray& bytes);

}  // namespace vantoli
