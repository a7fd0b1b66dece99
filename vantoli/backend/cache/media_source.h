#pragma once

#include <QHashFunctions>
#include <QString>
#include <QStringView>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantoli {

// Where a source lives. Each member has a fixed text value for storage and comparison.
enum class MediaSourceLocation { LOCAL, HTTP, NETWORK };

// What an HTTP source turned out to be. The text values are stored in cache manifests, so they
// never change.
enum class HttpMediaSourceKind { FINITE, LIVE, UNKNOWN };

QString text_value(MediaSourceLocation location);  // "local", "http", "network"
QString text_value(HttpMediaSourceKind kind);      // "finite_http", "live_http", "unknown_http"
std::optional<MediaSourceLocation> media_source_location_from_text(QStringView text);
std::optional<HttpMediaSourceKind> http_media_source_kind_from_text(QStringView text);

// Backend-neutral facts that can be known without opening the media.
struct MediaSourceDescriptor {
    QString uri;  // the source text without surrounding white space, otherwise as given
    MediaSourceLocation location = MediaSourceLocation::LOCAL;
    QString format_hint;           // lower-case extension without its dot, or empty
    bool cache_candidate = false;  // whether the media cache may hold the source

    bool is_network() const { return location != MediaSourceLocation::LOCAL; }
    bool is_http() const { return location == MediaSourceLocation::HTTP; }

    bool operator==(const MediaSourceDescriptor&) const = default;
};

size_t qHash(const MediaSourceDescriptor& d, size_t seed = 0) noexcept;

inline constexpr std::array<std::string_view, 2> HTTP_SCHEMES = {"http", "https"};
inline constexpr std::array<std::string_view, 9> NETWORK_SCHEMES = {
    "http", "https", "udp", "tcp", "rtsp", "rtsps", "ftp", "mms", "icy"};
inline constexpr std::array<std::string_view, 20> CACHEABLE_MEDIA_EXTS = {
    ".mp3", ".mp2", ".ogg", ".oga", ".opus", ".flac", ".wav",  ".aif", ".aiff", ".m4a",
    ".m4b", ".mp4", ".aac", ".ac3", ".dts",  ".wma",  ".webm", ".mka", ".ape",  ".wv"};
inline constexpr std::array<std::string_view, 8> LIVE_OR_PLAYLIST_EXTS = {
    ".m3u", ".m3u8", ".pls", ".xspf", ".asx", ".ram", ".smil", ".sdp"};
inline constexpr std::array<std::string_view, 3> OGG_LIKE_FORMAT_HINTS = {"ogg", "oga", "opus"};

// The public audio archive: its bare host name and the "www." form.
inline constexpr std::array<std::string_view, 2> PUBARCHIVE_HOSTS = {"pubarchive.org",
                                                                     "www.pubarchive.org"};
inline constexpr std::string_view PUBARCHIVE_DOWNLOAD_MARKER = "/download/";
// Items that the audiobook site uploaded to the archive start with this identifier prefix.
inline constexpr std::string_view DUNVIK_ITEM_PREFIX = "kestrine-";

// True when `text` equals one of `set`'s members exactly.
template <std::size_t N>
bool vocabulary_contains(const std::array<std::string_view, N>& set, QStringView text) {
    for (const auto& m : set)
        if (text == QLatin1String(m.data(), static_cast<qsizetype>(m.size()))) return true;
    return false;
}

// All rules below are pure: they never open, resolve or fetch the source, and never fail.
// A null text counts as the empty text.
MediaSourceDescriptor describe_media_source(const QString& uri);
QString media_format_hint(const QString& uri);
bool is_network_media_source(const QString& uri);
bool is_http_media_cache_candidate_url(const QString& uri);
bool is_mp3_like_url(const QString& uri);
bool is_ogg_like_url(const QString& uri);
// An Ogg-like download from the public audio archive.
bool is_pubarchive_ogg_like_url(const QString& uri);
// An Ogg-like download of an archive item that the audiobook site uploaded.
bool is_dunvik_archive_audio(const QString& uri);

// Classifying an HTTP audio response by protocol facts, not its URL suffix.

// The header fields of a response as (name, value) pairs, in the order received; a name may
// occur more than once.
using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpMediaSourceProfile {
    HttpMediaSourceKind kind = HttpMediaSourceKind::UNKNOWN;
    std::int64_t size = 0;          // total length in bytes; 0 when not known
    bool range_supported = false;   // the response carried a valid Content-Range
    std::int64_t sample_rate = 0;   // Hz, announced by live stream servers
    std::int64_t bitrate = 0;       // bits per second
    std::int64_t channels = 0;

    // A file the byte-range cache can take.
    bool cacheable() const {
        return kind == HttpMediaSourceKind::FINITE && range_supported && size > 0;
    }
    bool operator==(const HttpMediaSourceProfile&) const = default;
};

// Reads only the headers: live markers win over Content-Range, which wins over Content-Length.
// Never fails on header content.
HttpMediaSourceProfile classify_http_media_response(const HttpHeaderList& headers);

// Supporting rules, exposed for tests and for callers that read single headers.
// Names trimmed and lower-cased, values trimmed; a later name replaces an earlier one.
std::vector<std::pair<std::string, std::string>> _normalized_headers(const HttpHeaderList& headers);
// A base-10 integer above 0 read from a header text, else 0.
std::int64_t _positive_int(std::string_view value);
// The total of a valid "bytes first-last/total" value, else 0.
std::int64_t _content_range_size(std::string_view value);

}  // namespace vantoli

template <>
struct std::hash<vantoli::MediaSourceDescriptor> {
    std::size_t operator()(const vantoli::MediaSourceDescriptor& d) const noexcept {
        return vantoli::qHash(d);
    }
};
