// The scan record and the sort keys built from it.

#include <QFile>

#include <filesystem>
#include <system_error>

#include <unicode/ustring.h>

#include "vantoli/core/errors.h"
#include "vantoli/core/media_ref.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/playlist/metadata_service.h"

namespace vantoli {

// Fills what can be known of a track before its tags are read, and turns tag texts and numbers
// into byte strings whose plain byte order is the wanted track order. The constructor takes the
// extension and a local file's size from the path alone, opening no network source. Each key
// builder passes its texts through _sort_key_text, which calls _norm first, and its disc and track
// numbers through _pack_u16. The builders differ only in the order of these parts, so a change to
// a helper alters all three orders, and keys built before it no longer compare with new ones.
MetadataEntry::MetadataEntry(std::int64_t id, QString p) : track_id(id), path(std::move(p)) {
    try {
        QString base = parse_media_ref(path).base_path;
        if (base.isEmpty()) base = path;
        const MediaSourceDescriptor d = describe_media_source(base);
        if (!d.format_hint.isEmpty()) ext = d.format_hint.toUpper();
        if (!d.is_network() && !base.isEmpty()) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(
                std::filesystem::path(QFile::encodeName(base).toStdString()), ec);
            if (!ec) file_size = static_cast<std::int64_t>(size);
        }
    } catch (const std::exception&) {
        // A path the rules cannot read leaves the file facts unknown; the entry still exists.
        ext.clear();
        file_size = 0;
    }
}

// Two spellings that differ only in case, outer blanks or a leading "The" come out equal. Throws
// ValueError when ICU reports a failure, and the key builders let it through.
QString _norm(const QString& s) {
    const QString trimmed = strip_blanks(s);
    QString lowered;
    if (!trimmed.isEmpty()) {
        const auto* src = reinterpret_cast<const UChar*>(trimmed.constData());
        const auto len = static_cast<int32_t>(trimmed.size());
        // Full lower-case mapping can grow a text (U+0130 becomes two code points).
        lowered.resize(trimmed.size() * 2 + 8);
        UErrorCode err = U_ZERO_ERROR;
        // The empty locale name selects ICU's root rules, so keys do not change with the user's
        // language settings.
        int32_t n = u_strToLower(reinterpret_cast<UChar*>(lowered.data()),
                                 static_cast<int32_t>(lowered.size()), src, len, "", &err);
        // On overflow n holds the full length needed, so the second call fits exactly. Having no
        // room for a terminator is then only a warning, which U_FAILURE lets pass.
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            lowered.resize(n);
            err = U_ZERO_ERROR;
            n = u_strToLower(reinterpret_cast<UChar*>(lowered.data()),
                             static_cast<int32_t>(lowered.size()), src, len, "", &err);
        }
        if (U_FAILURE(err)) throw ValueError("cannot lower-case text");
        lowered.resize(n);
    }
    // Runs after lower-casing, so "The Wall" gives "wall". A bare "The" stays, as its trailing
    // blank is already stripped, and only one article is removed.
    if (lowered.startsWith(QLatin1String("the "))) lowered.remove(0, 4);
    return lowered;
}

// High byte first, so that byte order equals numeric order: 300 becomes 01 2C and sorts after 255,
// 00 FF. Out-of-range numbers are clamped, not wrapped: -1 gives 0 and 70000 gives 65535.
QByteArray _pack_u16(std::int64_t n) {
    const std::int64_t v = n < 0 ? 0 : (n > 65535 ? 65535 : n);
    QByteArray out(2, '\0');
    out[0] = static_cast<char>((v >> 8) & 0xFF);
    out[1] = static_cast<char>(v & 0xFF);
    return out;
}

// Encodes by hand to UTF-8, whose byte order follows code point order; U+00E9 becomes C3 A9.
QByteArray _sort_key_text(const QString& s) {
    const QString t = _norm(s);
    QByteArray out;
    // Three bytes per UTF-16 unit is the upper bound, since a surrogate pair takes four bytes for
    // two units.
    out.reserve(t.size() * 3);
    const qsizetype n = t.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t cp = t[i].unicode();
        if (QChar::isHighSurrogate(cp)) {
            if (i + 1 < n && t[i + 1].isLowSurrogate()) {
                cp = QChar::surrogateToUcs4(t[i].unicode(), t[i + 1].unicode());
                ++i;
            } else {
                continue;  // unpaired: no UTF-8 form
            }
        } else if (QChar::isLowSurrogate(cp)) {
            continue;
        }
        if (cp < 0x80) {
            out.append(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.append(static_cast<char>(0xC0 | (cp >> 6)));
            out.append(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.append(static_cast<char>(0xE0 | (cp >> 12)));
            out.append(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.append(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.append(static_cast<char>(0xF0 | (cp >> 18)));
            out.append(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.append(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.append(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

QByteArray build_sort_key_trackno(const QString& artist, const QString& title, const QString& album,
                                  std::int64_t disc_no, std::int64_t track_no) {
    // The numbers are always four bytes together, so the artist starts at a fixed offset and needs
    // no separator.
    QByteArray k = _pack_u16(disc_no);
    k += _pack_u16(track_no);
    k += _sort_key_text(artist);
    // Zero sorts below the other byte values, so artist "ab" comes before "ab c" whatever album
    // follows.
    k += '\0';
    k += _sort_key_text(album);
    k += '\0';
    k += _sort_key_text(title);
    return k;
}

QByteArray build_sort_key_artist_title(const QString& artist, const QString& title,
                                       const QString& album, std::int64_t disc_no,
                                       std::int64_t track_no) {
    QByteArray k = _sort_key_text(artist);
    k += '\0';
    k += _sort_key_text(title);
    k += '\0';
    // Reached in a comparison only when artist and title are equal, so the numbers order tracks of
    // the same name before the album does.
    k += _pack_u16(disc_no);
    k += _pack_u16(track_no);
    k += '\0';
    k += _sort_key_text(album);
    return k;
}

QByteArray build_sort_key_title(const QString& artist, const QString& title, const QString& album,
                                std::int64_t disc_no, std::int64_t track_no) {
    QByteArray k = _sort_key_text(title);
    k += '\0';
    k += _sort_key_text(artist);
    k += '\0';
    k += _pack_u16(disc_no);
    k += _pack_u16(track_no);
    k += '\0';
    k += _sort_key_text(album);
    return k;
}

// Takes the part before the first slash, so "3/12" gives 3. Text that parse_whole_number rejects
// gives 0, the same result as a written zero.
std::int64_t parse_tag_number(const QString& text) {
    const qsizetype slash = text.indexOf(u'/');
    const QStringView head = slash < 0 ? QStringView(text) : QStringView(text).first(slash);
    return parse_whole_number(head).value_or(0);
}

}  // namespace vantoli
