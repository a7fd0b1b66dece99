#pragma once

// The on-disk side of the media cache: file naming, the chunk grid, the per-URL manifest, the
// status of an entry, the size and age policy, and maintenance (size accounting, clearing,
// trimming, deferred deletion). Nothing here talks to the network.

#include <QVariantMap>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantoli/core/logger.h"

namespace vantoli {

inline constexpr std::int64_t DEFAULT_MEDIA_CACHE_MAX_BYTES = 2147483648LL;
inline constexpr std::int64_t DEFAULT_MEDIA_CACHE_RETENTION_DAYS = 7;
inline constexpr std::int64_t DEFAULT_MEDIA_CACHE_CHUNK_BYTES = 131072;

// Limits a manifest read from disk must keep to (it is outside input: any file in the folder).
// No media file comes near the size limit, and below it no sum or product of the chunk grid
// overflows. A manifest the session writes is a few bytes per cached chunk, far below the byte
// limit, and two levels deep.
inline constexpr std::int64_t MAX_MEDIA_CACHE_SOURCE_BYTES = std::int64_t(1) << 50;
inline constexpr std::size_t MAX_CACHE_MANIFEST_BYTES = 4 * 1024 * 1024;
inline constexpr int MAX_CACHE_MANIFEST_DEPTH = 16;

// A cache directory argument; none means the per-user media cache folder.
using CacheDir = std::optional<std::filesystem::path>;
// A byte range [first, second), end exclusive.
using ByteRange = std::pair<std::int64_t, std::int64_t>;

// The per-user media cache folder. The application sets it from its per-user paths at
// start-up; until then it is "media/streams" under the XDG cache folder of "vantoli".
std::filesystem::path default_media_cache_dir();
void set_default_media_cache_dir(const std::filesystem::path& dir);

// Seconds since 1970 on the wall clock, with a fraction.
double wall_clock_now();

// Removes leading and trailing white space, as URLs are before they serve as keys.
std::string strip_text(std::string_view text);

// (data image path, manifest path) of the URL in the given folder. Builds paths only.
std::pair<std::filesystem::path, std::filesystem::path> cache_paths(std::string_view url,
                                                                  const CacheDir& cache_dir = {});
std::int64_t chunk_count(std::int64_t size, std::int64_t chunk_size);
ByteRange chunk_bounds(std::int64_t size, std::int64_t chunk_size, std::int64_t index);
std::vector<ByteRange> ranges_from_completed(std::int64_t size, std::int64_t chunk_size,
                                             std::vector<std::int64_t> completed);
std::vector<ByteRange> ranges_from_completed(std::int64_t size, std::int64_t chunk_size,
                                             const std::set<std::int64_t>& completed);

// The manifest as the download session writes it: ten keys in a fixed order. As read back by
// parse_cache_manifest, a key that was missing, null, false, 0 or "" holds its empty value.
struct MediaCacheManifest {
    std::string url;
    std::string source_kind = "finite_http";
    std::int64_t size = 0;
    std::int64_t chunk_size = 0;
    std::string etag;
    std::string last_modified;
    std::vector<std::int64_t> completed_chunks;  // written ascending
    double updated_at = 0.0;
    double last_accessed_at = 0.0;
    double validated_at = 0.0;

    nlohmann::ordered_json to_json() const;
};

// Compact JSON text (no spaces, non-ASCII kept as UTF-8) of a manifest object.
std::string serialize_manifest(const nlohmann::ordered_json& manifest);

// Writes `text` to "<meta_path>.tmp" and renames it over the manifest. Writers of one path are
// serialised inside the process, so two writers never interleave on the temporary file and the
// manifest on disk is always one whole record. Throws IoError on failure; the old manifest then
// stays in place.
void write_manifest_file(const std::filesystem::path& meta_path, const std::string& text);

// Checks the bytes of a manifest field by field; none when they are no usable record: not a JSON
// object, longer than MAX_CACHE_MANIFEST_BYTES or nested deeper than MAX_CACHE_MANIFEST_DEPTH,
// a text field that is no text, a size or chunk size that is negative, no integer or beyond
// MAX_MEDIA_CACHE_SOURCE_BYTES, a time that is no finite number, or a chunk list that is not a
// list of integers. Keys the session does not write are skipped. Negative chunk indexes are
// dropped and the rest sorted without repeats; whether an index lies on the grid is left to each
// reader, as an absent chunk size means a different grid to each. Never throws.
std::optional<MediaCacheManifest> parse_cache_manifest(std::string_view bytes);

// Reads and checks a manifest file; none when it is missing, unreadable or fails the checks.
std::optional<MediaCacheManifest> read_cache_manifest(const std::filesystem::path& meta_path);

// The status of one URL. An empty status (valid == false) means nothing usable is cached.
struct MediaCacheStatus {
    bool valid = false;
    std::string url;
    std::int64_t size = 0;
    std::int64_t chunk_size = 0;
    std::int64_t total_chunks = 0;
    std::int64_t completed_chunks = 0;
    std::int64_t cached_bytes = 0;
    std::vector<ByteRange> ranges;
    bool complete = false;
    std::optional<std::filesystem::path> data_path;  // live sessions and the prefix form
    std::optional<std::int64_t> prefix_bytes;       // the prefix form only

    bool empty() const { return !valid; }
    // Bytes cached from the start of the file without a gap.
    std::int64_t leading_bytes() const {
        return !ranges.empty() && ranges.front().first == 0 ? ranges.front().second : 0;
    }
    // The dictionary form for bus payloads; "data_path" as text, "ranges" as pairs.
    QVariantMap to_variant_map() const;
};

// The prefix form of a status whose data image is `data_path`: the image and the leading bytes
// it holds; empty when nothing is cached from the start or the image is not a regular file.
MediaCacheStatus with_cached_prefix(MediaCacheStatus status,
                                    const std::filesystem::path& data_path);

// Whether the data image at `data_path` is a regular file of at least `size` bytes.
bool data_image_is_complete(const std::filesystem::path& data_path, std::int64_t size);

// Builds the eight status keys from a chunk set (indexes outside the grid are dropped).
MediaCacheStatus make_cache_status(const std::string& url, std::int64_t size,
                                   std::int64_t chunk_size,
                                   const std::set<std::int64_t>& completed);

struct MediaCachePolicy {
    std::int64_t max_bytes = DEFAULT_MEDIA_CACHE_MAX_BYTES;
    std::int64_t retention_days = DEFAULT_MEDIA_CACHE_RETENTION_DAYS;
    bool operator==(const MediaCachePolicy&) const = default;
    QVariantMap to_variant_map() const;
};

struct MediaCacheClearResult {
    std::int64_t removed_entries = 0;
    std::int64_t removed_bytes = 0;
    bool operator==(const MediaCacheClearResult&) const = default;
    QVariantMap to_variant_map() const;
};

// What clear acts on. `urls` none means the whole cache; a list (even empty) only those URLs.
struct MediaCacheClearOptions {
    std::optional<std::vector<std::string>> urls;
    CacheDir cache_dir;
    std::vector<std::string> keep_urls;
    // URLs of live sessions: their entries are deferred, never deleted now.
    std::vector<std::string> active_urls;
    // Data images held by live sessions: never deleted now, whatever manifest names them.
    std::vector<std::filesystem::path> active_data_paths;
};

struct MediaCacheTrimOptions {
    CacheDir cache_dir;
    std::optional<std::int64_t> max_bytes;     // none: the policy's
    std::optional<std::int64_t> max_age_days;  // none: the policy's
    std::vector<std::string> keep_urls;
    std::vector<std::string> active_urls;
    std::vector<std::filesystem::path> active_data_paths;
};

class MediaCacheStore {
public:
    explicit MediaCacheStore(std::int64_t max_bytes = DEFAULT_MEDIA_CACHE_MAX_BYTES,
                             std::int64_t retention_days = DEFAULT_MEDIA_CACHE_RETENTION_DAYS,
                             LoggerPtr logger = {});

    MediaCachePolicy configure(std::optional<std::int64_t> max_bytes,
                               std::optional<std::int64_t> retention_days);
    MediaCachePolicy policy() const;

    MediaCacheStatus status(std::string_view url, const CacheDir& cache_dir = {}) const;
    // The data image of a complete entry, after its access time was recorded; none otherwise.
    std::optional<std::filesystem::path> complete_file(std::string_view url,
                                                       const CacheDir& cache_dir = {});
    MediaCacheStatus prefix_info(std::string_view url, const CacheDir& cache_dir = {}) const;

    std::int64_t size_bytes(const CacheDir& cache_dir = {}) const;
    // Deletes the data image, then the manifest; true when both are gone.
    static bool _delete_entry(const std::filesystem::path& meta_path,
                              const std::filesystem::path& data_path);
    MediaCacheClearResult clear(const MediaCacheClearOptions& options = {});
    int retry_pending_deletions(const std::vector<std::filesystem::path>& active_data_paths = {});
    std::int64_t trim(const MediaCacheTrimOptions& options = {});
    // Trims by the policy at most once per 30 s, sparing the given live URLs and data images.
    void maybe_trim(const CacheDir& cache_dir = {}, const std::vector<std::string>& active_urls = {},
                    const std::vector<std::filesystem::path>& active_data_paths = {});

    std::set<std::pair<std::string, std::string>> pending_deletions() const;
    // Replaces the wall clock (tests).
    void set_clock(std::function<double()> clock);

private:
    double now() const;
    // Cached bytes of the entry whose manifest (at `meta_path`) a scan has just read.
    std::int64_t _cached_bytes(const MediaCacheManifest& manifest,
                               const std::filesystem::path& meta_path, std::string_view url,
                               const CacheDir& cache_dir) const;

    mutable std::recursive_mutex _lock;
    mutable std::recursive_mutex _trim_lock;
    std::set<std::pair<std::string, std::string>> _pending_delete;
    double _last_trim_at = 0.0;
    std::int64_t _max_bytes;
    std::int64_t _retention_days;
    std::function<double()> _clock;
    LoggerPtr _logger;
};

// Absolute, home-expanded, link-resolved text of a path (the directory need not exist).
std::string normalized_path_text(const std::filesystem::path& path);

}  // namespace vantoli
