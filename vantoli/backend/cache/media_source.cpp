/*
 * Sorts media addresses by location, format hint and cache eligibility, and HTTP responses into
 * live or finite sources. For an address, describe_media_source trims the text, split_source
 * breaks it into scheme, host and path, and extension_of reduces the path to an extension that is
 * looked up in vocabularies; the yes/no functions build on the same steps. For a response,
 * classify_http_media_response turns the headers into a lower-case table, then tests for stream
 * markers, a byte range and a length, in that order. No state is kept between calls, and
 * unreadable input yields default or empty results rather than an error.
 */
#include "vantoli/backend/cache/media_source.h"

#include <QStringList>
#include <algorithm>

#include "vantoli/core/text_rules.h"

namespace vantoli {

QString text_value(MediaSourceLocation location) {
    switch (location) {
        case MediaSourceLocation::LOCAL:
            return QStringLiteral("local");
        case MediaSourceLocation::HTTP:
            return QStringLiteral("http");
        case MediaSourceLocation::NETWORK:
            return QStringLiteral("network");
    }
    // Reached only when no case matched; the null QString compares equal to an empty text.
    return {};
}

QString text_value(HttpMediaSourceKind kind) {
    switch (kind) {
        case HttpMediaSourceKind::FINITE:
            return QStringLiteral("finite_http");
        case HttpMediaSourceKind::LIVE:
            return QStringLiteral("live_http");
        case HttpMediaSourceKind::UNKNOWN:
            return QStringLiteral("unknown_http");
    }
    return {};
}

// Inverts text_value by trying each location, so the spellings live in one place. The comparison
// is case-sensitive: "HTTP" gives none.
std::optional<MediaSourceLocation> media_source_location_from_text(QStringView text) {
    for (auto l :
         {MediaSourceLocation::LOCAL, MediaSourceLocation::HTTP, MediaSourceLocation::NETWORK})
        if (text == text_value(l)) return l;
    return std::nullopt;
}

std::optional<HttpMediaSourceKind> http_media_source_kind_from_text(QStringView text) {
    for (auto k :
         {HttpMediaSourceKind::FINITE, HttpMediaSourceKind::LIVE, HttpMediaSourceKind::UNKNOWN})
        if (text == text_value(k)) return k;
    return std::nullopt;
}

// Equal descriptors must hash equally, so a field that equality ignores must not be mixed in here.
size_t qHash(const MediaSourceDescriptor& d, size_t seed) noexcept {
    return qHashMulti(seed, d.uri, static_cast<int>(d.location), d.format_hint, d.cache_candidate);
}

namespace {

// The parts of a source text that the rules look at.
struct SourceParts {
    QString scheme;  // lower case, empty when the text has none
    QString host;    // lower case, empty without an authority
    QString path;    // without query, fragment and path parameters
};

// Tests ASCII ranges instead of QChar::isLetter, which would also accept accented and non-Latin
// letters.
bool is_ascii_letter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

bool is_ascii_digit(QChar c) {
    return c.unicode() >= u'0' && c.unicode() <= u'9';
}

bool is_hex_digit(QChar c) {
    const char16_t u = c.unicode();
    return is_ascii_digit(c) || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

// Covers the characters allowed after the first one; split_source separately requires the first to
// be a letter.
bool is_scheme_char(QChar c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == u'+' || c == u'-' || c == u'.';
}

// Dotted-quad with decimal octets 0..255 and no leading zeros.
bool is_ipv4(QStringView s) {
    // The split keeps empty pieces, so "1..2.3" has four parts and fails on the empty one below.
    const auto octets = s.split(u'.');
    if (octets.size() != 4) return false;
    for (const auto& o : octets) {
        if (o.isEmpty() || o.size() > 3) return false;
        for (QChar c : o)
            if (!is_ascii_digit(c)) return false;
        // A lone "0" passes, while "01" does not.
        if (o.size() > 1 && o[0] == u'0') return false;
        if (o.toInt() > 255) return false;
    }
    return true;
}

bool is_hextet(QStringView s) {
    if (s.isEmpty() || s.size() > 4) return false;
    for (QChar c : s)
        if (!is_hex_digit(c)) return false;
    return true;
}

// An IPv6 address in text form, with an optional "%zone" and an optional dotted-quad tail.
bool is_ipv6(QStringView s) {
    // "fe80::1%eth0" is checked as "fe80::1"; the zone itself need only be non-empty and free of a
    // further "%".
    const qsizetype pct = s.indexOf(u'%');
    if (pct >= 0) {
        const QStringView zone = s.sliced(pct + 1);
        if (zone.isEmpty() || zone.contains(u'%')) return false;
        s = s.first(pct);
    }
    if (s.isEmpty()) return false;
    QList<QStringView> parts = s.split(u':');
    // The shortest form, "::", already splits into three empty parts.
    if (parts.size() < 3) return false;
    int hextet_count = static_cast<int>(parts.size());
    bool v4_tail = false;
    if (parts.last().contains(u'.')) {
        if (!is_ipv4(parts.last())) return false;
        v4_tail = true;
        ++hextet_count;  // the dotted quad stands for two hextets
    }
    // Eight groups give eight parts, but a "::" at either end adds an empty one: "1:2:3:4:5:6:7::"
    // splits into nine.
    if (hextet_count > 9) return false;
    // Hextets as written (the tail, if any, replaced by two placeholders).
    QList<QStringView> h = parts;
    if (v4_tail) {
        h.removeLast();
        h.append(u"0");
        h.append(u"0");
    }
    const qsizetype n = h.size();
    // Index of the empty inner part that marks "::". A second one would make the length of the gap
    // ambiguous, so it is refused.
    qsizetype skip = -1;
    for (qsizetype i = 1; i + 1 < n; ++i) {
        if (h[i].isEmpty()) {
            if (skip >= 0) return false;
            skip = i;
        }
    }
    qsizetype hi = 0;
    qsizetype lo = 0;
    if (skip >= 0) {
        // hi and lo count the groups before and after the gap. For "::1" the parts are "", "",
        // "1", so skip is 1 and both start at 1; the empty first part then takes hi down to 0,
        // leaving one group to check.
        hi = skip;
        lo = n - skip - 1;
        if (h[0].isEmpty()) {
            // An empty first part is valid only as half of a leading "::". In ":1::2" hi drops
            // from 2 to 1, not 0, and the text is refused. The last part is treated the same way.
            if (--hi != 0) return false;
        }
        if (h[n - 1].isEmpty()) {
            if (--lo != 0) return false;
        }
        // The gap must stand for at least one group: "1:2:3:4::5:6:7:8" has hi and lo of 4 and
        // leaves none.
        if (8 - (hi + lo) < 1) return false;
    } else {
        // Without a gap, exactly eight groups are needed. lo stays 0, so the first loop below
        // checks them all, and a stray leading or trailing colon fails there as an empty group.
        if (n != 8) return false;
        hi = n;
    }
    for (qsizetype i = 0; i < hi; ++i)
        if (!is_hextet(h[i])) return false;
    for (qsizetype i = n - lo; i < n; ++i)
        if (!is_hextet(h[i])) return false;
    return true;
}

// "v" followed by hex digits, a dot and at least one more character.
bool is_ipvfuture(QStringView s) {
    if (s.isEmpty() || s[0] != u'v') return false;
    qsizetype i = 1;
    while (i < s.size() && is_hex_digit(s[i])) ++i;
    // i still at 1 means no hex digit followed the "v". "v1.a" stops at i = 2 on the dot and has
    // one character left, so it passes.
    if (i == 1 || i >= s.size() || s[i] != u'.') return false;
    return i + 1 < s.size();
}

bool is_bracketed_host(QStringView host) {
    // No IPv6 text can begin with "v", which is no hex digit, so the first character alone picks
    // the grammar.
    if (host.startsWith(u'v')) return is_ipvfuture(host);
    return is_ipv6(host);
}

// Brackets in an authority must enclose an IP literal that stands right after the user
// information and before the port.
bool brackets_well_formed(QStringView netloc) {
    const bool open = netloc.contains(u'[');
    const bool close = netloc.contains(u']');
    // Only the presence of each bracket is compared here; the steps below check where they stand.
    if (open != close) return false;
    if (!open) return true;
    // Without an "@" lastIndexOf gives -1, so the slice starts at 0 and keeps the whole text.
    const QStringView hostport = netloc.sliced(netloc.lastIndexOf(u'@') + 1);
    const qsizetype ob = hostport.indexOf(u'[');
    QStringView hostname;
    if (ob >= 0) {
        // Text before the bracket, as in "a[::1]", is refused.
        if (ob > 0) return false;
        const QStringView bracketed = hostport.sliced(ob + 1);
        const qsizetype cb = bracketed.indexOf(u']');
        if (cb < 0) {
            hostname = bracketed;
        } else {
            hostname = bracketed.first(cb);
            const QStringView port = bracketed.sliced(cb + 1);
            // After the "]" either the authority ends or a port begins with ":".
            if (!port.isEmpty() && port[0] != u':') return false;
        }
    } else {
        // The brackets stand in the user information; what precedes a "]" of the host part
        // must still be an address.
        const qsizetype cb = hostport.indexOf(u']');
        hostname = cb < 0 ? hostport : hostport.first(cb);
    }
    return is_bracketed_host(hostname);
}

// Expects an authority that brackets_well_formed has accepted. Brackets are looked for first,
// because the colons of an IPv6 address would otherwise be taken for the port separator.
// "user@[2001:DB8::1]:80" gives "2001:db8::1", and "Example.com:8080" gives "example.com".
QString host_of(QStringView netloc) {
    const QStringView hostinfo = netloc.sliced(netloc.lastIndexOf(u'@') + 1);
    const qsizetype ob = hostinfo.indexOf(u'[');
    QStringView hostname;
    if (ob >= 0) {
        const QStringView bracketed = hostinfo.sliced(ob + 1);
        const qsizetype cb = bracketed.indexOf(u']');
        hostname = cb < 0 ? bracketed : bracketed.first(cb);
    } else {
        const qsizetype colon = hostinfo.indexOf(u':');
        hostname = colon < 0 ? hostinfo : hostinfo.first(colon);
    }
    return hostname.toString().toLower();
}

bool scheme_uses_params(const QString& scheme) {
    // The empty entry makes texts without a scheme lose their path parameters too.
    static constexpr std::array<std::string_view, 16> schemes = {
        "",     "ftp",   "hdl",   "prospero", "http", "imap", "https", "shttp",
        "rtsp", "rtsps", "rtspu", "sip",      "sips", "mms",  "sftp",  "tel"};
    return vocabulary_contains(schemes, scheme);
}

// Reads a trimmed source text as a URL; empty when it cannot be read as one.
std::optional<SourceParts> split_source(const QString& trimmed) {
    QString text = trimmed;
    text.remove(u'\t');
    text.remove(u'\r');
    text.remove(u'\n');

    SourceParts parts;
    QString rest = text;
    const qsizetype colon = text.indexOf(u':');
    // A colon ends a scheme only if a letter starts the text and scheme characters fill the rest.
    // "/a:b" therefore has no scheme, while "C:\a.mp3" gets the scheme "c" and the path "\a.mp3".
    if (colon > 0 && is_ascii_letter(text[0])) {
        bool all = true;
        for (qsizetype i = 0; i < colon && all; ++i) all = is_scheme_char(text[i]);
        if (all) {
            parts.scheme = text.first(colon).toLower();
            rest = text.sliced(colon + 1);
        }
    }

    if (rest.startsWith(QLatin1String("//"))) {
        qsizetype end = rest.size();
        for (char16_t d : {u'/', u'?', u'#'}) {
            const qsizetype at = rest.indexOf(d, 2);
            if (at >= 0 && at < end) end = at;
        }
        const QString netloc = rest.sliced(2, end - 2);
        if (!brackets_well_formed(netloc)) return std::nullopt;
        parts.host = host_of(netloc);
        rest = rest.sliced(end);
    }

    // Both cuts together leave the text before whichever of "#" and "?" comes first.
    const qsizetype hash = rest.indexOf(u'#');
    if (hash >= 0) rest.truncate(hash);
    const qsizetype query = rest.indexOf(u'?');
    if (query >= 0) rest.truncate(query);

    if (scheme_uses_params(parts.scheme) && rest.contains(u';')) {
        // Only the last segment loses its parameters: "/a;x/b.ogg;y" becomes "/a;x/b.ogg". The
        // query is already gone, so a ";" inside it has no effect.
        const qsizetype slash = rest.lastIndexOf(u'/');
        const qsizetype semi = slash >= 0 ? rest.indexOf(u';', slash) : rest.indexOf(u';');
        if (semi >= 0) rest.truncate(semi);
    }
    parts.path = rest;
    return parts;
}

// The file name of a path read as a Windows path; empty for a share root or no name at all.
QString file_name_of(const QString& path) {
    QString p = path;
    // With one kind of separator, URL paths and Windows paths go through the same steps below.
    p.replace(u'/', u'\\');
    QStringView tail = p;
    // Exactly two leading separators open a share path; with three or more the text is treated as
    // an ordinary path.
    if (p.startsWith(QLatin1String("\\\\")) && (p.size() < 3 || p[2] != u'\\')) {
        const qsizetype index = p.indexOf(u'\\', 2);
        if (index >= 0) {
            qsizetype index2 = p.indexOf(u'\\', index + 1);
            // An empty share name, as in "\\server\\x", makes this no share path, and the tail
            // stays the whole text.
            if (index2 != index + 1) {
                // \\server\share is the drive; only what follows it can name a file.
                if (index2 < 0) index2 = p.size();
                // "//server/share/a.ogg" leaves "a.ogg". When nothing follows the share, index2 +
                // 1 would pass the end, so it is capped and the tail is empty.
                tail = QStringView(p).sliced(std::min(index2 + 1, p.size()));
            }
        }
    } else if (p.size() >= 2 && p[1] == u':' && is_ascii_letter(p[0])) {
        tail = QStringView(p).sliced(2);
    }
    QString name;
    // Keeps the last piece that is neither empty nor ".", so "a/b.ogg/./" gives "b.ogg".
    for (const auto& piece : tail.split(u'\\'))
        if (!piece.isEmpty() && piece != u".") name = piece.toString();
    return name;
}

// The lower-case extension with its dot ("." for a name ending in a dot), or empty.
QString extension_of(const QString& path) {
    const QString name = file_name_of(path);
    // Leading dots belong to the stem: ".mp3" has first = 1 and dot = 0 and so no extension, while
    // "..a.ogg" gives ".ogg".
    qsizetype first = 0;
    while (first < name.size() && name[first] == u'.') ++first;
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= first) return {};
    return name.sliced(dot).toLower();
}

}  // namespace

MediaSourceDescriptor describe_media_source(const QString& uri) {
    MediaSourceDescriptor d;
    d.uri = strip_blanks(uri);
    const auto parts = split_source(d.uri);
    // An address that cannot be read still returns its trimmed uri, with the other fields at their
    // defaults.
    if (!parts) return d;
    const QString ext = extension_of(parts->path);
    if (vocabulary_contains(HTTP_SCHEMES, parts->scheme))
        d.location = MediaSourceLocation::HTTP;
    else if (vocabulary_contains(NETWORK_SCHEMES, parts->scheme))
        d.location = MediaSourceLocation::NETWORK;
    // The hint drops the dot that ext keeps. A name ending in a dot has the extension "." and so
    // an empty hint.
    d.format_hint = ext.isEmpty() ? QString() : ext.sliced(1);
    // Needs the location set just above, and looks up the extension with its dot, unlike the hint
    // comparisons further down.
    d.cache_candidate =
        d.location == MediaSourceLocation::HTTP && vocabulary_contains(CACHEABLE_MEDIA_EXTS, ext);
    return d;
}

// Parses the whole text on each call, as do the functions below; code that needs several answers
// can take one descriptor instead.
QString media_format_hint(const QString& uri) {
    return describe_media_source(uri).format_hint;
}

bool is_network_media_source(const QString& uri) {
    return describe_media_source(uri).is_network();
}

bool is_http_media_cache_candidate_url(const QString& uri) {
    return describe_media_source(uri).cache_candidate;
}

bool is_mp3_like_url(const QString& uri) {
    return media_format_hint(uri) == u"mp3";
}

bool is_ogg_like_url(const QString& uri) {
    return vocabulary_contains(OGG_LIKE_FORMAT_HINTS, media_format_hint(uri));
}

bool is_pubarchive_ogg_like_url(const QString& uri) {
    const auto parts = split_source(strip_blanks(uri));
    if (!parts) return false;
    if (!vocabulary_contains(PUBARCHIVE_HOSTS, parts->host)) return false;
    // Built with an explicit length because a string_view need not end in a null character. The
    // marker is matched case-sensitively, anywhere in the path.
    const QLatin1String marker(PUBARCHIVE_DOWNLOAD_MARKER.data(),
                               static_cast<qsizetype>(PUBARCHIVE_DOWNLOAD_MARKER.size()));
    if (!parts->path.contains(marker)) return false;
    // The host and path rules say nothing of the format, so the text is parsed once more for its
    // extension.
    return is_ogg_like_url(uri);
}

bool is_dunvik_archive_audio(const QString& uri) {
    const auto parts = split_source(strip_blanks(uri));
    if (!parts) return false;
    if (!vocabulary_contains(PUBARCHIVE_HOSTS, parts->host)) return false;
    const QStringList pieces = parts->path.split(u'/', Qt::SkipEmptyParts);
    if (pieces.size() < 3) return false;
    if (pieces[0].toLower() != u"download") return false;
    const QLatin1String prefix(DUNVIK_ITEM_PREFIX.data(),
                               static_cast<qsizetype>(DUNVIK_ITEM_PREFIX.size()));
    if (!pieces[1].toLower().startsWith(prefix)) return false;
    return is_ogg_like_url(uri);
}

// ---------------------------------------------------------------------------------------------
// HTTP response classification

namespace {

std::string trimmed_header_text(std::string_view text) {
    return strip_blanks(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())))
        .toStdString();
}

// Changes A to Z only, independent of the locale; the bytes of multi-byte UTF-8 characters pass
// unchanged.
std::string ascii_lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Expects a lower-case key, as the tables hold them. A null result means absent, which callers
// tell apart from an empty value. The pointer refers into the table and is valid only while that
// is alive and unchanged.
const std::string* header_value(const std::vector<std::pair<std::string, std::string>>& table,
                                std::string_view key) {
    for (const auto& kv : table)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Decimal digits only, fitting 64 bits.
std::optional<std::int64_t> digits_value(std::string_view s) {
    // Eighteen digits stay below 2^63, so the loop cannot overflow. Longer texts pass only if
    // dropping their leading zeros brings them down to 18 characters.
    if (s.empty() || s.size() > 18) {
        if (s.empty()) return std::nullopt;
        // Leading zeros may make a long text of a small number.
        const auto nz = s.find_first_not_of('0');
        if (nz == std::string_view::npos) return 0;
        if (s.size() - nz > 18) return std::nullopt;
        s = s.substr(nz);
    }
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

// Builds a table with unique, trimmed, lower-case names. A repeated header overwrites the earlier
// value but keeps its position: "X-A: 1" followed by "x-a: 2" leaves one pair, "x-a" with "2".
std::vector<std::pair<std::string, std::string>> _normalized_headers(const HttpHeaderList& headers) {
    std::vector<std::pair<std::string, std::string>> table;
    for (const auto& [name, value] : headers) {
        std::string key = ascii_lower(trimmed_header_text(name));
        std::string val = trimmed_header_text(value);
        bool replaced = false;
        for (auto& kv : table)
            if (kv.first == key) {
                kv.second = val;
                replaced = true;
            }
        if (!replaced) table.emplace_back(std::move(key), std::move(val));
    }
    return table;
}

// Zero stands for "unknown": text that does not parse, zero and negative numbers all give it.
std::int64_t _positive_int(std::string_view value) {
    const QString text = QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
    const auto v = parse_whole_number(text);
    return v && *v > 0 ? *v : 0;
}

std::int64_t _content_range_size(std::string_view value) {
    const std::string v = trimmed_header_text(value);
    std::string_view s = v;
    if (s.size() < 5 || ascii_lower(std::string(s.substr(0, 5))) != "bytes") return 0;
    s.remove_prefix(5);
    std::size_t ws = 0;
    while (ws < s.size() && (s[ws] == ' ' || s[ws] == '\t' || s[ws] == '\n' || s[ws] == '\r' ||
                             s[ws] == '\f' || s[ws] == '\v'))
        ++ws;
    // White space must follow the unit, so "bytes=0-99/1234" is refused.
    if (ws == 0) return 0;
    s.remove_prefix(ws);
    const auto dash = s.find('-');
    const auto slash = s.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return 0;
    const auto first = digits_value(s.substr(0, dash));
    const auto last = digits_value(s.substr(dash + 1, slash - dash - 1));
    const auto total = digits_value(s.substr(slash + 1));
    if (!first || !last || !total) return 0;
    // The last position is inclusive, so a valid total is at least one greater.
    if (*last < *first || *total <= *last) return 0;
    return *total;
}

HttpMediaSourceProfile classify_http_media_response(const HttpHeaderList& headers) {
    const auto table = _normalized_headers(headers);
    const std::string* server = header_value(table, "server");
    const std::string server_text = server ? ascii_lower(*server) : std::string();
    // One marker is enough, either in the server name or in a header name. It outranks any length
    // or range, so a live source returns before those are read.
    bool live = server_text.find("icecast") != std::string::npos ||
                server_text.find("shoutcast") != std::string::npos;
    for (const auto& kv : table)
        live = live || starts_with(kv.first, "icy-") || starts_with(kv.first, "ice-") ||
               starts_with(kv.first, "x-audiocast-");

    HttpMediaSourceProfile p;
    if (live) {
        std::vector<std::pair<std::string, std::string>> info;
        if (const std::string* audio_info = header_value(table, "ice-audio-info")) {
            std::string_view rest = *audio_info;
            while (true) {
                const auto semi = rest.find(';');
                // Reads "samplerate=44100;channels=2" piece by piece. On the last piece semi is
                // npos and substr takes all that remains; pieces without "=" are skipped.
                const std::string_view piece = rest.substr(0, semi);
                const auto eq = piece.find('=');
                if (eq != std::string_view::npos) {
                    std::string key = ascii_lower(trimmed_header_text(piece.substr(0, eq)));
                    std::string val = trimmed_header_text(piece.substr(eq + 1));
                    bool replaced = false;
                    for (auto& kv : info)
                        if (kv.first == key) {
                            kv.second = val;
                            replaced = true;
                        }
                    if (!replaced) info.emplace_back(std::move(key), std::move(val));
                }
                // Must come before the advance: npos + 1 wraps to 0, which would read the same
                // piece forever.
                if (semi == std::string_view::npos) break;
                rest.remove_prefix(semi + 1);
            }
        }
        const std::string* info_rate = header_value(info, "samplerate");
        const std::string* icy_sr = header_value(table, "icy-sr");
        // A non-empty samplerate entry wins even if it does not parse, which gives 0; icy-sr is
        // used only when the entry is absent or empty.
        if (info_rate && !info_rate->empty())
            p.sample_rate = _positive_int(*info_rate);
        else
            p.sample_rate = icy_sr ? _positive_int(*icy_sr) : 0;
        const std::string* info_channels = header_value(info, "channels");
        p.channels = info_channels ? _positive_int(*info_channels) : 0;
        const std::string* icy_br = header_value(table, "icy-br");
        const std::string* info_br = header_value(info, "bitrate");
        std::int64_t br = 0;
        // The order is the reverse of the sample rate: the separate header comes before the info
        // entry.
        if (icy_br && !icy_br->empty())
            br = _positive_int(*icy_br);
        else if (info_br)
            br = _positive_int(*info_br);
        // Values from 1 to 9999 are taken as thousands: "128" becomes 128000, while "128000" stays
        // as it is and 0 remains unknown.
        p.bitrate = (br >= 1 && br <= 9999) ? br * 1000 : br;
        p.kind = HttpMediaSourceKind::LIVE;
        return p;
    }
    // Tested before the length because a partial response's Content-Length covers only the part
    // sent: "bytes 0-99/1234" with a length of 100 must give 1234. An unusable range falls through
    // to the length.
    if (const std::string* cr = header_value(table, "content-range")) {
        if (const std::int64_t total = _content_range_size(*cr); total > 0) {
            p.kind = HttpMediaSourceKind::FINITE;
            p.size = total;
            p.range_supported = true;
            return p;
        }
    }
    if (const std::string* cl = header_value(table, "content-length")) {
        if (const std::int64_t n = _positive_int(*cl); n > 0) {
            p.kind = HttpMediaSourceKind::FINITE;
            p.size = n;
            return p;
        }
    }
    // No marker and no usable size: the profile goes back with its default values.
    return p;
}

}  // namespace vantoli
