#pragma once

// The waveform cache: one compressed array archive per wave id ("wave_<id>.npz") in a flat
// folder, three deflated members "min_values.npy", "max_values.npy" (32-bit floats, one per
// point) and "duration_ms.npy" (a 64-bit integer). Files of earlier runs, and archives written
// by other array tools in this layout, are read back; nothing in a file is trusted: a member
// that declares more than READ_LIMIT bytes, an element type other than 4- or 8-byte floats and
// integers, or a shape its data does not hold makes the entry a miss before anything is sized
// by the file's word.
//
// No lock guards the folder: lookups, saves, trims and clears may overlap on different threads,
// so every step tolerates entries that vanish or appear meanwhile; an entry is never seen half
// written, since each is replaced whole.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantoli {

struct WaveformCacheEntry {
    std::vector<float> mins;
    std::vector<float> maxs;
    std::int64_t duration_ms = 0;
};

namespace waveform_cache {

inline constexpr std::int64_t READ_LIMIT = 1024 * 1024;  // bytes of one member
inline constexpr std::int64_t FILE_READ_LIMIT = 8 * 1024 * 1024;
inline constexpr std::int64_t BYTES_PER_MB = 1024 * 1024;

// "wave_" + wave id + ".npz" in `dir`; touches nothing.
std::filesystem::path entry_path(const std::filesystem::path& dir, const QString& wave_id);
// Whether a folder entry's name is one of the cache's ("wave_*.npz").
bool is_entry_name(const std::string& file_name);

// One array in the .npy layout of the archive's members.
QByteArray encode_npy_f32(const std::vector<float>& values);
QByteArray encode_npy_i64_scalar(std::int64_t value);

// A checked .npy member: little-endian 4- or 8-byte floats ('f'), signed ('i') or unsigned
// ('u') integers, its shape, and exactly the data bytes the shape needs. None for anything this
// reader does not take (see the file comment).
struct NpyArray {
    char kind = 'f';
    int item_size = 4;
    std::vector<std::int64_t> shape;
    std::int64_t count = 0;
    QByteArray data;

    // The values as 32-bit floats (integers converted).
    std::vector<float> to_f32() const;
    // The single value as an integer (floats truncated toward zero); none when the array does
    // not hold exactly one value or the value does not fit.
    std::optional<std::int64_t> single_int() const;
};
std::optional<NpyArray> decode_npy(const QByteArray& bytes);

// The whole archive in memory; throws Error when the archive cannot be built.
QByteArray encode_npz(const std::vector<float>& mins, const std::vector<float>& maxs,
                      std::int64_t duration_ms);
// Reads an archive held in memory, or a file; none for a miss. Never throws.
std::optional<WaveformCacheEntry> decode_npz(const QByteArray& archive);
std::optional<WaveformCacheEntry> load_file(const std::filesystem::path& file);

// Writes the archive to `file` through the atomic writer, replacing a file of that name whole
// (its folder is made when missing). Throws Error with the system's text when it cannot; the
// file it was replacing then stays as it was.
void save_file(const std::filesystem::path& file, const std::vector<float>& mins,
               const std::vector<float>& maxs, std::int64_t duration_ms);

// Deletes the oldest entries (by modification time; equal times in folder order) until the
// entries total at most `max_mb` megabytes. A limit of 0 or less deletes nothing. Entries that
// cannot be deleted stay counted. Never throws.
void enforce_limit(const std::filesystem::path& dir, std::int64_t max_mb);

// Deletes every entry it can, and the temporaries the atomic writer left of entries
// (".wave_<id>.npz.<random>.tmp"); never throws.
void clear(const std::filesystem::path& dir);

}  // namespace waveform_cache

}  // namespace vantoli
