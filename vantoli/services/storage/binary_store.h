#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <map>
#include <utility>

#include "vantoli/core/errors.h"
#include "vantoli/core/zlib_inflate.h"

namespace vantoli {
class AtomicFileWriter;
}

// The state file: a "BST1" container of opaque blobs under integer keys, and the file functions
// that read it and replace it atomically. Nothing here interprets a blob.
namespace vantoli::binary_store {

using Store = std::map<std::int64_t, QByteArray>;

inline constexpr char MAGIC[4] = {'B', 'S', 'T', '1'};
inline constexpr unsigned char FLAG_ZLIB = 0x01;
// Bit 1 of the flags byte, which every reader of the container has always passed over: the file
// holds a check of every record (`CHECKS_KEY`), written by a writer that knows of checks. A file
// without it (an earlier version's, or one such a version wrote over a checked file, carrying the
// check record along unread) has no checks that hold, and its check record, if any, is left out.
inline constexpr unsigned char FLAG_CHECKED = 0x02;
inline constexpr int ZLIB_LEVEL = 3;

// The key of the record that holds the checks of all the others: the lowest a varint holds, which
// no service uses, so a reader that knows nothing of checks (every earlier version) takes it for
// one more blob it keeps without reading.
inline constexpr std::int64_t CHECKS_KEY = -std::numeric_limits<std::int64_t>::max();

// Malformed state data; the text is one of a few short fixed messages ("bad magic", ...).
class DecodeError : public Error {
public:
    using Error::Error;
};

// A compressed body that does not inflate, or inflates past MAX_RECORD_SECTION_BYTES.
// Deliberately not a DecodeError.
using DecompressError = InflateError;

// The most a compressed body may inflate to. The state holds a handful of service blobs, far
// below this; a body that claims more is damaged or hostile and is refused before it fills
// memory.
inline constexpr std::size_t MAX_RECORD_SECTION_BYTES = std::size_t{1} << 30;

QByteArray _enc_varint(std::int64_t n);
// Returns the value and the position after it.
std::pair<std::int64_t, std::size_t> _dec_varint(const char* buf, std::size_t size, std::size_t pos);

QByteArray dumps(const Store& records, bool compress = true);
// `max_section` is the most a compressed body may inflate to; only tests lower it.
Store loads(const QByteArray& blob, std::size_t max_section = MAX_RECORD_SECTION_BYTES);

// Throws IoError for every failure, a missing file included.
QByteArray read_file(const std::filesystem::path& path);
// The path holds either its old or its new complete content at every moment (the program's
// atomic writer); throws IoError, the old file kept.
void write_file_atomic(const std::filesystem::path& path, const QByteArray& data);

// A missing or empty file is an empty store; everything else that goes wrong is thrown, a record
// that fails its check too. The checks' own record is not part of the store.
Store load_store(const std::filesystem::path& path);
void save_store(const std::filesystem::path& path, const Store& store, bool compress = true);

// A record's check: its length and the CRC-32 of its bytes, which any one changed byte fails.
struct BlobCheck {
    std::uint32_t crc = 0;
    std::int64_t size = 0;
    bool operator==(const BlobCheck&) const = default;
};
BlobCheck check_of(const QByteArray& blob);
using Checks = std::map<std::int64_t, BlobCheck>;

// A state file read with its checks.
struct CheckedStore {
    Store store;    // every record but the checks' own
    Checks checks;  // each record's check as the file holds it; empty for a file without checks
    // The records whose bytes fail their check, and how: damage of that blob alone.
    std::map<std::int64_t, std::string> damaged;
};
// As `loads`, and then each record against its check. A checked file whose check record is
// missing, damaged or names other records than the file holds fails as a whole (DecodeError).
CheckedStore loads_checked(const QByteArray& file, std::size_t max_section = MAX_RECORD_SECTION_BYTES);

// The whole state file of `store` with a body that is not compressed again, and a check of every
// record, handed to `out` a piece at a time: each blob goes to the file as it is, without a body
// built first. The blobs that are large compress themselves, so compressing them once more would
// cost a save far more than it saves on the disk. `known` holds the checks already known (a blob
// that failed its check keeps the check it failed, so it stays damaged and is never taken for
// good); the others are computed. Returns the check of every record written.
Checks write_store(AtomicFileWriter& out, const Store& store, const Checks& known);

// Whether an error of `loads` says the bytes are damaged (bad magic, truncation, bad varints,
// a body that does not inflate) rather than that the machine could not decode them (memory,
// zlib's set-up): only damage sets a state file aside.
bool is_damage(const std::exception& e);

}  // namespace vantoli::binary_store
