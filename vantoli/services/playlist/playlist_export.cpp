#include "vantoli/services/playlist/playlist_export.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "vantoli/backend/cache/media_source.h"
#include "vantoli/core/media_ref.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/core/utf8_text.h"

namespace vantoli {

namespace {

bool is_line_break(char16_t c) {
    return c == u'\n' || c == u'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

// A value on one line: each line break becomes a blank, so a value can neither end its line
// early nor start another entry.
QString one_line(const QString& s) {
    bool any = false;
    for (const QChar c : s)
        if (is_line_break(c.unicode())) {
            any = true;
            break;
        }
    if (!any) return s;
    QString out = s;
    for (QChar& c : out)
        if (is_line_break(c.unicode())) c = u' ';
    return out;
}

// The lines joined, each ended by a line feed, as UTF-8; a lone surrogate is written as "?".
QByteArray file_bytes(const QStringList& lines) {
    std::string out;
    qsizetype total = 0;
    for (const QString& l : lines) total += l.size() + 1;
    out.reserve(static_cast<std::size_t>(total));
    for (const QString& l : lines) {
        append_utf8(out, l, '?');
        out.push_back('\n');
    }
    // No line at all still ends with its line feed.
    if (lines.isEmpty()) out.push_back('\n');
    return QByteArray(out.data(), static_cast<qsizetype>(out.size()));
}

// The last component of the track's file: its base path without a segment suffix.
QString file_name_of(const QString& path) {
    const QString base = parse_media_ref(path).base_path;
    const qsizetype sep = std::max(base.lastIndexOf(u'/'), base.lastIndexOf(u'\\'));
    return base.mid(sep + 1);
}

QString display_title(const ExportTrack& t) { return t.title.isEmpty() ? file_name_of(t.path) : t.title; }

// Whole seconds of a duration, an exact half going to the even neighbour; -1 for none.
QString seconds_text(std::int64_t dur_ms) {
    if (dur_ms == 0) return QStringLiteral("-1");
    return QString::number(static_cast<qlonglong>(round_half_even(static_cast<double>(dur_ms) / 1000.0)));
}

bool starts_with_ci(const QString& text, QLatin1String prefix) { return text.startsWith(prefix, Qt::CaseInsensitive); }

bool has_line_break(const QString& s) {
    return std::any_of(s.begin(), s.end(), [](QChar c) { return is_line_break(c.unicode()); });
}

bool is_ascii_letter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

bool drive_path(const QString& p) {
    return p.size() >= 3 && is_ascii_letter(p[0]) && p[1] == u':' && (p[2] == u'/' || p[2] == u'\\');
}

// One leading slash (two or more name a network share), or a drive letter with a separator.
bool local_absolute(const QString& p) {
    return (p.startsWith(u'/') && !p.startsWith(QLatin1String("//"))) || drive_path(p);
}

void append_percent_encoded(QString& out, const QString& text, const char* also_kept = "/") {
    static const char hex[] = "0123456789ABCDEF";
    for (const char byte : text.toUtf8()) {
        const auto b = static_cast<unsigned char>(byte);
        const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                          b == '.' || b == '_' || b == '~' || (b != 0 && std::strchr(also_kept, b) != nullptr);
        if (keep) {
            out += QChar(b);
        } else {
            out += u'%';
            out += QChar(hex[b >> 4]);
            out += QChar(hex[b & 0xF]);
        }
    }
}

// The path on one line, for a log: line breaks (and backslashes, so that nothing else reads as
// one) written as "\\u" and four hexadecimal digits.
std::string loggable(const QString& path) {
    QString out;
    for (const QChar c : path) {
        if (is_line_break(c.unicode()) || c == u'\\')
            out += QString::asprintf("\\u%04X", static_cast<unsigned>(c.unicode()));
        else
            out += c;
    }
    return out.toStdString();
}

// The location a line-based file writes for a path: the path itself, its file address when the
// path holds what the format cannot carry, or nothing (the entry is left out, with a warning)
// when it is no local file's path. `quote` is what else the format cannot carry.
std::optional<QString> written_location(const QString& path, const char* format, const LoggerPtr& logger,
                                        QChar quote = QChar()) {
    const bool breaks = has_line_break(path);
    if (!breaks && (quote.isNull() || !path.contains(quote))) return path;
    const QString url = file_url_for_path(path);
    if (!url.isEmpty()) return url;
    log_line(logger, LogLevel::Warning, "[PLAYLISTS] ",
             std::string("left out of the ") + format + " file, as its path holds " +
                 (breaks ? "a line break" : "a double quote") + " and names no local file: " + loggable(path));
    return std::nullopt;
}

// The cover reference as one line of a line-based file: a data URI or a plain reference as it
// stands; a local image's path that holds a line break (one left a path, as it cannot be read or
// is larger than an inline cover may be) as its file address, which the readers turn back into
// the same path. Any other reference with a line break names no file once it is cut at the
// break: it is left out, with a warning.
QString written_cover(const QString& ref, const char* format, const LoggerPtr& logger) {
    if (!has_line_break(ref)) return ref;
    if (!starts_with_ci(ref, QLatin1String("data:"))) {
        const QString url = file_url_for_path(ref);
        if (!url.isEmpty()) return url;
    }
    log_line(logger, LogLevel::Warning, "[PLAYLISTS] ",
             std::string("cover left out of the ") + format +
                 " file, as its reference holds a line break and names no local file: " + loggable(ref));
    return QString();
}

}  // namespace

QString file_url_for_path(const QString& path) {
    if (!local_absolute(path)) return QString();
    QString base = path;
    QString fragment;
    const MediaRef ref = parse_media_ref(path);
    const qsizetype at = path.lastIndexOf(QLatin1String("#t="));
    if (ref.is_segment() && at > 0 && QStringView(path).first(at) == ref.base_path) {
        base = path.first(at);
        fragment = path.sliced(at);
    }
    QString out = QStringLiteral("file://");
    out.reserve(base.size() * 3 + fragment.size() + 8);
    if (drive_path(base)) {
        out += u'/';
        out += base.first(2);
        QString rest = base.sliced(2);
        rest.replace(u'\\', u'/');
        append_percent_encoded(out, rest);
    } else {
        append_percent_encoded(out, base);
    }
    // The segment's "#t=start,end" stays readable; anything else in it (a blank the reader would
    // strip from the line's end, say) is escaped, so the address reads back as the same path.
    append_percent_encoded(out, fragment, "#=,");
    return out;
}

bool _is_stream(const QString& path) { return is_network_media_source(path); }

QString _safe_name(const QString& name) {
    const QString s = strip_blanks(name);
    return s.isEmpty() ? QStringLiteral("Playlist") : s;
}

QString _image_mime(const QString& path, const QByteArray& data) {
    static const std::map<QString, QString> by_ext = {
        {"png", "image/png"},   {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},
        {"jpe", "image/jpeg"},  {"gif", "image/gif"},      {"bmp", "image/bmp"},
        {"webp", "image/webp"}, {"svg", "image/svg+xml"},  {"ico", "image/vnd.microsoft.icon"},
    };
    const QString name = path.mid(std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\')) + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot > 0) {
        const auto it = by_ext.find(name.mid(dot + 1).toLower());
        if (it != by_ext.end()) return it->second;
    }
    if (data.startsWith("\x89PNG\r\n\x1a\n")) return QStringLiteral("image/png");
    if (data.startsWith("\xff\xd8\xff")) return QStringLiteral("image/jpeg");
    if (data.startsWith("GIF87a") || data.startsWith("GIF89a")) return QStringLiteral("image/gif");
    if (data.startsWith("BM")) return QStringLiteral("image/bmp");
    if (data.size() >= 12 && data.startsWith("RIFF") && data.mid(8, 4) == "WEBP") return QStringLiteral("image/webp");
    return QString();
}

QString _portable_cover_ref(const QString& cover_ref, CoverCache& cache) {
    const QString ref = strip_blanks(cover_ref);
    if (ref.isEmpty()) return QString();
    if (const auto it = cache.find(ref); it != cache.end()) return it->second;
    QString result = ref;
    if (!starts_with_ci(ref, QLatin1String("data:image/")) && !ref.contains(QLatin1String("://"))) {
        const QFileInfo info(ref);
        if (info.isFile() && info.size() > 0 && info.size() <= EXPORT_MAX_EMBEDDED_COVER_BYTES) {
            QFile f(ref);
            if (f.open(QIODevice::ReadOnly)) {
                const QByteArray bytes = f.read(EXPORT_MAX_EMBEDDED_COVER_BYTES + 1);
                if (!bytes.isEmpty() && bytes.size() <= EXPORT_MAX_EMBEDDED_COVER_BYTES) {
                    const QString mime = _image_mime(ref, bytes);
                    if (!mime.isEmpty())
                        result = "data:" + mime + ";base64," + QString::fromLatin1(bytes.toBase64());
                }
            }
        }
    }
    cache.emplace(ref, result);
    return result;
}

QString _escape_xspf(const QString& s) {
    QString out;
    out.reserve(s.size() + 16);
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = s[i].unicode();
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1].unicode() >= 0xDC00 && s[i + 1].unicode() <= 0xDFFF) {
            out += s[i];
            out += s[i + 1];
            ++i;
            continue;
        }
        // Outside XML 1.0's characters: other control characters, lone surrogates, U+FFFE, U+FFFF.
        const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD);
        if (!allowed) continue;
        switch (c) {
            case u'&': out += QLatin1String("&amp;"); break;
            case u'<': out += QLatin1String("&lt;"); break;
            case u'>': out += QLatin1String("&gt;"); break;
            case u'"': out += QLatin1String("&quot;"); break;
            case u'\'': out += QLatin1String("&apos;"); break;
            default: out += QChar(c);
        }
    }
    return out;
}

QString _sec_to_cue_time(double sec) {
    if (!(sec > 0.0)) sec = 0.0;
    // Far beyond any recording; keeps the minute count within range.
    if (sec > 1e15) sec = 1e15;
    auto mm = static_cast<std::int64_t>(std::floor(sec / 60.0));
    const double rest = sec - static_cast<double>(mm) * 60.0;
    auto ss = static_cast<std::int64_t>(std::floor(rest));
    auto ff = static_cast<std::int64_t>(round_half_even((rest - static_cast<double>(ss)) * 75.0));
    if (ff >= 75) {
        ff = 0;
        ++ss;
        if (ss >= 60) {
            ss = 0;
            ++mm;
        }
    }
    return QString::asprintf("%02lld:%02lld:%02lld", static_cast<long long>(mm), static_cast<long long>(ss),
                             static_cast<long long>(ff));
}

// ---------------------------------------------------------------- M3U

QByteArray export_m3u(const std::vector<ExportTrack>& tracks, bool /*utf8: always UTF-8*/, const LoggerPtr& logger) {
    QStringList lines{QStringLiteral("#EXTM3U")};
    CoverCache cache;
    QString last_cover;
    for (const ExportTrack& t : tracks) {
        const std::optional<QString> location = written_location(t.path, "M3U", logger);
        if (!location) continue;
        const QString cover = written_cover(_portable_cover_ref(t.cover_ref, cache), "M3U", logger);
        if (cover != last_cover) {
            lines << "#VANTOLI_COVER:" + cover;
            last_cover = cover;
        }
        const QString title = one_line(display_title(t));
        if (!title.isEmpty()) lines << "#EXTINF:" + seconds_text(t.dur_ms) + u',' + title;
        lines << *location;
    }
    return file_bytes(lines);
}

// ---------------------------------------------------------------- PLS

QByteArray export_pls(const std::vector<ExportTrack>& all, const LoggerPtr& logger) {
    // Entries are numbered without gaps, so those left out go first.
    std::vector<ExportTrack> tracks;
    QStringList locations;
    tracks.reserve(all.size());
    for (const ExportTrack& t : all)
        if (const auto location = written_location(t.path, "PLS", logger)) {
            tracks.push_back(t);
            locations << *location;
        }
    CoverCache cache;
    QStringList covers;
    covers.reserve(static_cast<qsizetype>(tracks.size()));
    for (const ExportTrack& t : tracks) covers << written_cover(_portable_cover_ref(t.cover_ref, cache), "PLS", logger);
    QString shared;
    if (!covers.isEmpty() && !covers.front().isEmpty() &&
        std::all_of(covers.begin(), covers.end(), [&](const QString& c) { return c == covers.front(); }))
        shared = covers.front();
    QStringList lines{QStringLiteral("[playlist]")};
    if (!shared.isEmpty()) lines << "VantoliCover=" + shared;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const ExportTrack& t = tracks[i];
        const QString n = QString::number(static_cast<qulonglong>(i + 1));
        lines << "File" + n + u'=' + locations[static_cast<qsizetype>(i)];
        const QString title = one_line(display_title(t));
        if (!title.isEmpty()) lines << "Title" + n + u'=' + title;
        lines << "Length" + n + u'=' + seconds_text(t.dur_ms);
        const QString& cover = covers[static_cast<qsizetype>(i)];
        if (!cover.isEmpty() && cover != shared) lines << "VantoliCover" + n + u'=' + cover;
    }
    lines << "NumberOfEntries=" + QString::number(static_cast<qulonglong>(tracks.size()));
    lines << QStringLiteral("Version=2");
    return file_bytes(lines);
}

// ---------------------------------------------------------------- XSPF

QByteArray export_xspf(const QString& name, const std::vector<ExportTrack>& tracks) {
    CoverCache cache;
    QStringList lines{QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>)"),
                      QStringLiteral(R"(<playlist version="1" xmlns="http://xspf.org/ns/0/">)"),
                      "  <title>" + _escape_xspf(_safe_name(name)) + "</title>", QStringLiteral("  <trackList>")};
    for (const ExportTrack& t : tracks) {
        lines << QStringLiteral("    <track>");
        // A location is an address: a local file's path goes as its file address, so the names
        // other players escape (blanks, letters outside ASCII, a literal "%41") come back whole.
        const QString url = file_url_for_path(t.path);
        lines << "      <location>" + _escape_xspf(url.isEmpty() ? t.path : url) + "</location>";
        if (!t.title.isEmpty()) lines << "      <title>" + _escape_xspf(t.title) + "</title>";
        if (!t.artist.isEmpty()) lines << "      <creator>" + _escape_xspf(t.artist) + "</creator>";
        if (!t.album.isEmpty()) lines << "      <album>" + _escape_xspf(t.album) + "</album>";
        if (t.dur_ms != 0) lines << "      <duration>" + QString::number(static_cast<qlonglong>(t.dur_ms)) + "</duration>";
        const QString cover = _portable_cover_ref(t.cover_ref, cache);
        if (!cover.isEmpty()) lines << "      <image>" + _escape_xspf(cover) + "</image>";
        lines << QStringLiteral("    </track>");
    }
    lines << QStringLiteral("  </trackList>") << QStringLiteral("</playlist>");
    return file_bytes(lines);
}

// ---------------------------------------------------------------- CUE

namespace {

QString q(const QString& s) {
    QString out = one_line(s);
    out.replace(u'"', QLatin1String("\"\""));
    return out;
}

}  // namespace

QByteArray export_cue(const QString& name, const std::vector<ExportTrack>& all, const LoggerPtr& logger) {
    CoverCache cache;
    struct Ref {
        QString base;
        QString written;  // what the FILE line names
        double start = 0.0;
    };
    std::vector<ExportTrack> tracks;
    std::vector<Ref> refs;
    tracks.reserve(all.size());
    refs.reserve(all.size());
    for (const ExportTrack& t : all) {
        const MediaRef r = parse_media_ref(t.path);
        const QString base = r.base_path.isEmpty() ? t.path : r.base_path;
        const auto written = written_location(base, "CUE", logger, u'"');
        if (!written) continue;
        tracks.push_back(t);
        refs.push_back({base, *written, r.start_sec});
    }
    const bool single = !refs.empty() &&
                        std::all_of(refs.begin(), refs.end(), [&](const Ref& r) { return r.base == refs.front().base; }) &&
                        !_is_stream(refs.front().base);
    QStringList lines;
    if (single) lines << "FILE \"" + refs.front().written + "\" WAVE";
    if (!name.isEmpty()) lines << "TITLE \"" + q(name) + u'"';
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const ExportTrack& t = tracks[i];
        const Ref& r = refs[i];
        if (!single) lines << "FILE \"" + r.written + "\" WAVE";
        lines << "  TRACK " + QString::asprintf("%02llu", static_cast<unsigned long long>(i + 1)) + " AUDIO";
        const QString title = t.title.isEmpty() ? file_name_of(r.base) : t.title;
        if (!title.isEmpty()) lines << "    TITLE \"" + q(title) + u'"';
        const QString cover = written_cover(_portable_cover_ref(t.cover_ref, cache), "CUE", logger);
        if (!cover.isEmpty()) lines << "    REM VANTOLI_COVER \"" + q(cover) + u'"';
        // A segment starts where it starts in its file, in either layout.
        lines << "    INDEX 01 " + _sec_to_cue_time(r.start);
    }
    return file_bytes(lines);
}

}  // namespace vantoli
