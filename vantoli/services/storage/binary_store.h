#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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
inline constexpr int ZLIB_LEVEL = 3;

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

// A missing or empty file is an empty store; everything else that goes wrong is thrown.
Store load_store(const std::filesystem::path& path);
void save_store(const std::filesystem::path& path, const Store& store, bool compress = true);

// The whole state file of `store` with a body that is not compressed again (the bytes of
// `dumps(store, false)`), handed to `out` a piece at a time: each blob goes to the file as it is,
// without a body built first. The blobs that are large compress themselves, so compressing
// them once more would cost a save far more than it saves on the disk.
void write_store(AtomicFileWriter& out, const Store& store);

// Whether an error of `loads` says the bytes are damaged (bad magic, truncation, bad varints,
// a body that does not inflate) rather than that the machine could not decode them (memory,
// zlib's set-up): only damage sets a state file aside.
bool is_damage(const std::exception& e);

}  // namespace vantoli::binary_store
