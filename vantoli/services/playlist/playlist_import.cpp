#include "vantoli/services/playlist/playlist_import.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QVarLengthArray>
#include <QXmlStreamReader>
#include <taglib/audioproperties.h>
#include <taglib/fileref.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vantoli/core/atomic_file.h"
#include "vantoli/core/media_ref.h"
#include "vantoli/core/number_text.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/core/user_dirs.h"
#include "vantoli/core/utf8_text.h"

namespace vantoli {

namespace {

inline bool ascii_letter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

inline bool ascii_digit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

// "^[a-zA-Z]+://"
bool starts_with_scheme(QStringView text) {
    qsizetype i = 0;
    while (i < text.size() && ascii_letter(text[i])) ++i;
    return i > 0 && text.size() - i >= 3 && text[i] == u':' && text[i + 1] == u'/' && text[i + 2] == u'/';
}

// "^[A-Za-z]:" followed by `sep`
bool drive_prefix(QStringView text, bool any_separator) {
    if (text.size() < 3 || !ascii_letter(text[0]) || text[1] != u':') return false;
    return text[2] == u'/' || (any_separator && text[2] == u'\\');
}

bool starts_with_ci(QStringView text, QLatin1String prefix) {
    return text.size() >= prefix.size() && text.first(prefix.size()).compare(prefix, Qt::CaseInsensitive) == 0;
}

// Whether the text, upper-cased, begins with `prefix` (upper-case ASCII), compared in place: a
// reader asks it of every tag line of a long list. Two letters outside ASCII upper-case to
// ASCII ones (dotless i, long s); no other can match.
bool upper_starts_with(QStringView text, std::string_view prefix) {
    if (text.size() < static_cast<qsizetype>(prefix.size())) return false;
    const char16_t* p = text.utf16();
    // Lists write their tags in upper case as a rule: that is one comparison.
    {
        std::size_t i = 0;
        while (i < prefix.size() && p[i] == char16_t(static_cast<unsigned char>(prefix[i]))) ++i;
        if (i == prefix.size()) return true;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char16_t c = p[i];
        if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
        else if (c == 0x0131) c = u'I';
        else if (c == 0x017F) c = u'S';
        if (c != char16_t(static_cast<unsigned char>(prefix[i]))) return false;
    }
    return true;
}

// Where `c` first stands in the text at or after `from`, or -1; a plain scan, for the short
// lines of a list.
qsizetype index_of_unit(QStringView text, char16_t c, qsizetype from = 0) {
    const char16_t* p = text.utf16();
    for (qsizetype i = from; i < text.size(); ++i)
        if (p[i] == c) return i;
    return -1;
}

// Whether normalise_posix gives the path back as it is: not empty, at most two leading slashes,
// and after them only names, none of them "." or "..", with one slash between each two.
bool normal_posix(QStringView path) {
    const char16_t* p = path.utf16();
    const qsizetype n = path.size();
    if (n == 0) return false;
    qsizetype i = 0;
    while (i < n && p[i] == u'/') ++i;
    if (i > 2) return false;
    if (i == n) return true;  // the root alone
    qsizetype comp = i;       // where the name under way starts
    for (; i <= n; ++i) {
        if (i < n && p[i] != u'/') continue;
        const qsizetype len = i - comp;
        if (len == 0) return false;  // two slashes, or one at the end
        if (p[comp] == u'.' && (len == 1 || (len == 2 && p[comp + 1] == u'.'))) return false;
        comp = i + 1;
    }
    return true;
}

// The path with "." segments removed and ".." applied, as a POSIX path normaliser does it. One
// pass over the text into one result: a playlist of ten thousand entries resolves each of them.
QString normalise_posix(QStringView path) {
    if (path.isEmpty()) return QStringLiteral(".");
    qsizetype initial = 0;
    while (initial < path.size() && path[initial] == u'/') ++initial;
    // One or two leading slashes are kept as they are; more count as one.
    const qsizetype lead = initial > 2 ? 1 : initial;
    QString out(lead, u'/');
    out.reserve(path.size() + 1);
    // Where each kept component starts in `out`.
    QVarLengthArray<qsizetype, 32> starts;
    qsizetype i = initial;
    while (i <= path.size()) {
        qsizetype j = path.indexOf(u'/', i);
        if (j < 0) j = path.size();
        const QStringView comp = path.sliced(i, j - i);
        i = j + 1;
        if (comp.isEmpty() || comp == u".") continue;
        const bool up = comp == u"..";
        const bool last_is_up = !starts.empty() && QStringView(out).sliced(starts.back()) == u"..";
        if (up && !starts.empty() && !last_is_up) {
            // The separator before the dropped component goes with it.
            out.truncate(starts.size() > 1 ? starts.back() - 1 : starts.back());
            starts.pop_back();
            continue;
        }
        if (up && lead > 0 && starts.empty()) continue;  // nothing above the root
        if (!starts.empty()) out += u'/';
        starts.push_back(out.size());
        out += comp;
    }
    return out.isEmpty() ? QStringLiteral(".") : out;
}

// The conversion itself cuts toward zero, and no double lies strictly between -2^63 - 1 and -2^63:
// the range checked is that of the cut value. (std::trunc is a library call where the processor
// has no rounding instruction, and a list asks this of every entry.)
std::optional<std::int64_t> int_of_double(double d) {
    if (!std::isfinite(d)) return std::nullopt;
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

// A decimal number of seconds or milliseconds cut toward zero to a whole number of `unit`s.
std::optional<std::int64_t> truncated(QStringView text, double unit) {
    // Whole numbers, as most lists write their lengths, without the general reader: up to 15
    // digits are exact in a double, so the result is the one it would give.
    {
        qsizetype i = !text.isEmpty() && text[0] == u'-' ? 1 : 0;
        const qsizetype digits = text.size() - i;
        if (digits >= 1 && digits <= 15) {
            std::int64_t v = 0;
            for (; i < text.size(); ++i) {
                const char16_t c = text[i].unicode();
                if (c < u'0' || c > u'9') break;
                v = v * 10 + (c - u'0');
            }
            if (i == text.size()) return int_of_double(static_cast<double>(text[0] == u'-' ? -v : v) * unit);
        }
    }
    const auto v = parse_float_text(text);
    if (!v) return std::nullopt;
    return int_of_double(*v * unit);
}

// Windows code page 1251 above 0x7F; 0 marks the one byte without a character.
constexpr char16_t CP1251_HIGH[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C,
    0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0000, 0x2122, 0x0459, 0x203A,
    0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9,
    0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415,
    0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431,
    0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D,
    0x044E, 0x044F,
};

// ---------------------------------------------------------------- covers

struct DataImage {
    QStringView mime;
    QStringView payload;
};

// "^data:(image/[a-zA-Z0-9.+-]+);base64,(.*)$" in any letter case, the payload spanning lines.
std::optional<DataImage> match_data_image(QStringView ref) {
    static const QLatin1String head("data:image/");
    if (!starts_with_ci(ref, head)) return std::nullopt;
    qsizetype i = 5 + 6;
    while (i < ref.size()) {
        const QChar c = ref[i];
        if (ascii_letter(c) || ascii_digit(c) || c == u'.' || c == u'+' || c == u'-') ++i;
        else break;
    }
    if (i == 11) return std::nullopt;
    const QStringView mime = ref.sliced(5, i - 5);
    static const QLatin1String marker(";base64,");
    if (!starts_with_ci(ref.sliced(i), marker)) return std::nullopt;
    return DataImage{mime, ref.sliced(i + marker.size())};
}

// Standard base64 with correct padding, nothing else (no blanks, no line breaks).
std::optional<QByteArray> strict_base64(QStringView text) {
    if (text.size() % 4 != 0) return std::nullopt;
    qsizetype pad = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == u'=') {
            ++pad;
            continue;
        }
        if (pad > 0) return std::nullopt;  // padding only at the end
        const bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
                        c == u'+' || c == u'/';
        if (!ok) return std::nullopt;
    }
    if (pad > 2) return std::nullopt;
    const auto res = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!res) return std::nullopt;
    return *res;
}

}  // namespace

// ---------------------------------------------------------------- the reading frame

namespace {

// The extension of the last path component from its last dot on; empty when there is none. A
// leading dot (or several) of the component starts no extension.
QStringView extension_view(QStringView path) {
    const QStringView text = strip_blanks_view(path);
    const QStringView name = text.sliced(text.lastIndexOf(u'/') + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0) return {};
    qsizetype lead = 0;
    while (lead < name.size() && name[lead] == u'.') ++lead;
    if (dot < lead) return {};
    return name.sliced(dot);
}

}  // namespace

QString playlist_file_extension(const QString& path) { return extension_view(path).toString().toLower(); }

bool is_playlist_like(const QString& path) {
    QStringView text(path);
    while (!text.isEmpty() && is_blank_char(text.back())) text.chop(1);
    // Every playlist extension ends in one of these letters: most media paths stop here.
    if (text.isEmpty()) return false;
    switch (text.back().toLower().unicode()) {
    case u'u':
    case u'8':
    case u's':
    case u'f':
    case u'e':
        break;
    default:
        return false;
    }
    const QStringView ext = extension_view(text);
    for (const std::string_view e : PLAYLIST_EXTS) {
        const QLatin1String known(e.data(), static_cast<qsizetype>(e.size()));
        if (ext.compare(known, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

std::optional<QString> decode_cp1251(const QByteArray& bytes) {
    QString out(bytes.size(), Qt::Uninitialized);
    char16_t* d = reinterpret_cast<char16_t*>(out.data());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            d[i] = b;
            continue;
        }
        const char16_t c = CP1251_HIGH[b - 0x80];
        if (c == 0) return std::nullopt;
        d[i] = c;
    }
    return out;
}

namespace {

// Well-formed UTF-8 decoded in one pass that also checks it; nothing at the first ill-formed
// sequence (the rules of is_valid_utf8). Qt's own decoder drops a byte-order mark at the start,
// and so does this one.
std::optional<QString> decode_utf8_checked(const char* data, std::size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    if (size >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
        p += 3;
        size -= 3;
    }
    // A UTF-8 text never has more UTF-16 units than bytes.
    QString out(static_cast<qsizetype>(size), Qt::Uninitialized);
    char16_t* const begin = reinterpret_cast<char16_t*>(out.data());
    char16_t* d = begin;
    std::size_t i = 0;
    while (i < size) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            // Runs of ASCII, the bulk of a playlist, sixteen or eight bytes at a time.
#if defined(__SSE2__)
            while (size - i >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                const int high = _mm_movemask_epi8(v);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi8(v, _mm_setzero_si128()));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8), _mm_unpackhi_epi8(v, _mm_setzero_si128()));
                if (high != 0) {
                    // The units before the first byte past ASCII are written; the rest is
                    // written again below.
                    const int plain = __builtin_ctz(static_cast<unsigned>(high));
                    d += plain;
                    i += static_cast<std::size_t>(plain);
                    break;
                }
                d += 16;
                i += 16;
            }
#endif
            while (i < size && p[i] < 0x80) *d++ = p[i++];
            continue;
        }
        // The two- and three-byte forms, all of most scripts, checked in place.
        if (b >= 0xC2 && b <= 0xDF && size - i >= 2 && (p[i + 1] & 0xC0) == 0x80) {
            // A word of such letters in one loop, four at a time while there are four.
            while (size - i >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p + i, 8);
                // Leads 110xxxxx above C1 and continuations 10xxxxxx, in turn.
                if ((w & 0xC0E0C0E0C0E0C0E0ULL) != 0x80C080C080C080C0ULL || !(w & 0x1EULL) || !(w & 0x1E0000ULL) ||
                    !(w & 0x1E00000000ULL) || !(w & 0x1E000000000000ULL))
                    break;
                for (int k = 0; k < 4; ++k) {
                    const auto lead = static_cast<char16_t>((w >> (16 * k)) & 0x1F);
                    const auto cont = static_cast<char16_t>((w >> (16 * k + 8)) & 0x3F);
                    d[k] = static_cast<char16_t>((lead << 6) | cont);
                }
                d += 4;
                i += 8;
            }
            if (size - i < 2 || p[i] < 0xC2 || p[i] > 0xDF || (p[i + 1] & 0xC0) != 0x80) continue;
            do {
                *d++ = static_cast<char16_t>((char16_t(p[i] & 0x1F) << 6) | (p[i + 1] & 0x3F));
                i += 2;
            } while (size - i >= 2 && p[i] >= 0xC2 && p[i] <= 0xDF && (p[i + 1] & 0xC0) == 0x80);
            continue;
        }
        if ((b & 0xF0) == 0xE0 && size - i >= 3) {
            const unsigned char c1 = p[i + 1];
            const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
            const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
            if (c1 >= lo && c1 <= hi && (p[i + 2] & 0xC0) == 0x80) {
                *d++ = static_cast<char16_t>((char16_t(b & 0x0F) << 12) | (char16_t(c1 & 0x3F) << 6) | (p[i + 2] & 0x3F));
                i += 3;
                continue;
            }
        }
        const int n = utf8_sequence_length(p + i, size - i);
        if (n < 0) return std::nullopt;
        char32_t cp = 0;
        if (n == 2) {
            cp = (char32_t(b & 0x1F) << 6) | (p[i + 1] & 0x3F);
        } else if (n == 3) {
            cp = (char32_t(b & 0x0F) << 12) | (char32_t(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
        } else {
            cp = (char32_t(b & 0x07) << 18) | (char32_t(p[i + 1] & 0x3F) << 12) | (char32_t(p[i + 2] & 0x3F) << 6) |
                 (p[i + 3] & 0x3F);
        }
        if (QChar::requiresSurrogates(cp)) {
            *d++ = QChar::highSurrogate(cp);
            *d++ = QChar::lowSurrogate(cp);
        } else {
            *d++ = static_cast<char16_t>(cp);
        }
        i += static_cast<std::size_t>(n);
    }
    out.truncate(d - begin);
    return out;
}

}  // namespace

QString decode_playlist_text(const QByteArray& bytes) {
    const char* data = bytes.constData();
    std::size_t size = static_cast<std::size_t>(bytes.size());
    if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
        data += 3;
        size -= 3;
    }
    if (auto text = decode_utf8_checked(data, size)) return *std::move(text);
    if (auto text = decode_cp1251(bytes)) return *std::move(text);
    return QString::fromLatin1(bytes);
}

QString _read_text_guess(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw IoError("cannot read playlist file " + path.toStdString() + ": " + f.errorString().toStdString());
    // One byte past the limit tells a file that is too large, even one still growing. The buffer
    // starts at the file's size, not at the limit.
    const qint64 limit = MAX_PLAYLIST_FILE_BYTES + 1;
    QByteArray bytes(static_cast<qsizetype>(std::clamp<qint64>(f.size() + 1, 4096, limit)), Qt::Uninitialized);
    qint64 got = 0;
    for (;;) {
        const qint64 n = f.read(bytes.data() + got, bytes.size() - got);
        if (n <= 0) break;
        got += n;
        if (got == bytes.size()) {
            if (got >= limit) break;
            bytes.resize(static_cast<qsizetype>(std::min<qint64>(limit, 2 * got)));
        }
    }
    bytes.truncate(static_cast<qsizetype>(got));
    if (bytes.size() > MAX_PLAYLIST_FILE_BYTES)
        throw IoError("playlist file " + path.toStdString() + " is larger than " +
                      std::to_string(MAX_PLAYLIST_FILE_BYTES) + " bytes");
    if (f.error() != QFileDevice::NoError)
        throw IoError("cannot read playlist file " + path.toStdString() + ": " + f.errorString().toStdString());
    return decode_playlist_text(bytes);
}

QString playlist_base_dir(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0) return QString();
    QString head = path.left(slash + 1);
    qsizetype end = head.size();
    while (end > 0 && head[end - 1] == u'/') --end;
    return end == 0 ? head : head.left(end);
}

namespace {

int hex_digit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
}

// The text with its "%XX" escapes decoded as UTF-8. Kept as written when the bytes are no UTF-8
// text or hold a zero byte, which no path can: a guess at another encoding would name another file.
QString percent_decoded(QStringView text) {
    if (!text.contains(u'%')) return text.toString();
    QByteArray bytes;
    bytes.reserve(text.size() * 2);
    qsizetype plain = 0;  // start of the run of characters since the last escape
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'%' || i + 2 >= text.size() || hex_digit(text[i + 1]) < 0 || hex_digit(text[i + 2]) < 0)
            continue;
        bytes += text.sliced(plain, i - plain).toUtf8();
        bytes += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
        i += 2;
        plain = i + 1;
    }
    bytes += text.sliced(plain).toUtf8();
    if (bytes.contains('\0') || !is_valid_utf8(bytes.constData(), static_cast<std::size_t>(bytes.size())))
        return text.toString();
    // A name may begin with U+FEFF: it is a character of the path here, not a byte-order mark.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decoder(bytes);
}

}  // namespace

namespace {

// The local path a "file:" address names, or none when it names a file on another host. The
// scheme is compared without case. "file:/path" (one slash) and "file:///path" (an empty host)
// are local, and so is the host "localhost"; "file://C:/x" (a drive where the host would be) is
// the drive's path, as some writers put it. "file://server/share/x" and "file:////server/share/x"
// name a share on another machine, which no local path reaches.
std::optional<QString> local_path_of_file_address(QStringView address) {
    QStringView rest = address.sliced(5);  // after "file:"
    if (rest.startsWith(QLatin1String("//"))) {
        rest = rest.sliced(2);
        const qsizetype slash = rest.indexOf(u'/');
        const QStringView host = slash < 0 ? rest : rest.first(slash);
        const bool drive = host.size() == 2 && ascii_letter(host[0]) && (host[1] == u':' || host[1] == u'|');
        if (drive) {
            // The drive is the path's first component.
        } else if (host.isEmpty() || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
            rest = slash < 0 ? QStringView() : rest.sliced(slash);
            if (rest.startsWith(QLatin1String("//"))) return std::nullopt;  // "file:////server/share"
        } else {
            return std::nullopt;
        }
    }
    while (!rest.isEmpty() && rest.front() == u'/') rest = rest.sliced(1);
    // A drive is written as it stands ("C:/", or "C|/" in old addresses); an escaped colon is a
    // character of a name ("/C%3A/x" is the folder "C:" under the root).
    const bool drive = rest.size() >= 3 && ascii_letter(rest[0]) && (rest[1] == u':' || rest[1] == u'|') &&
                       rest[2] == u'/';
    // A file address is a URI: what other players escape in it (blanks, letters outside ASCII,
    // "%" itself) names the file only once decoded.
    QString path = percent_decoded(rest);
    if (!drive) return u'/' + path;
    path[1] = u':';
    return path;
}

// A playlist's folder, looked at once for all its entries.
struct BaseDir {
    const QString& path;
    // Whether the folder joined with a plain relative name is normal as it stands.
    bool joins_plainly;
    explicit BaseDir(const QString& p) : path(p), joins_plainly(!p.isEmpty() && p.back() != u'/' && normal_posix(p)) {}
};

// Makes the backslashes of a relative location slashes (a list written on Windows separates its
// folders with them), in place, and answers whether it is then names alone, none of them "." or
// "..", with one slash between each two. One pass: a list of ten thousand entries asks it of each.
bool slashed_plain_relative(char16_t* p, qsizetype n) {
#if defined(__SSE2__)
    // Eight units at a time: the backslashes made slashes, the location is plain unless a name
    // is empty or starts with '.', which only a slash at either end, two slashes together or a
    // slash before a '.' can show. Such a location (or a '.' at its start) takes the exact check.
    const auto slash = [](char16_t c) { return c == u'/' || c == u'\\'; };
    if (n > 0 && p[0] != u'.' && !slash(p[0]) && !slash(p[n - 1])) {
        const __m128i back = _mm_set1_epi16(u'\\');
        const __m128i fore = _mm_set1_epi16(u'/');
        const __m128i dot = _mm_set1_epi16(u'.');
        const __m128i step = _mm_set1_epi16(u'\\' - u'/');
        unsigned after_slash = 0;  // the unit before the block is a slash: its two mask bits
        bool suspect = false;
        qsizetype i = 0;
        for (; n - i >= 8; i += 8) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i backs = _mm_cmpeq_epi16(v, back);
            if (_mm_movemask_epi8(backs) != 0) {
                v = _mm_sub_epi16(v, _mm_and_si128(backs, step));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
            }
            const auto s = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, fore)));
            const auto d = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, dot)));
            if (((s << 2) | after_slash) & (s | d) & 0xFFFFu) suspect = true;
            after_slash = (s >> 14) & 3u;
        }
        for (; i < n; ++i) {
            if (p[i] == u'\\') p[i] = u'/';
            const bool s = p[i] == u'/';
            if (after_slash && (s || p[i] == u'.')) suspect = true;
            after_slash = s ? 3u : 0u;
        }
        if (!suspect) return true;
    }
#endif
    bool plain = true;
    qsizetype comp = 0;
    for (qsizetype i = 0; i <= n; ++i) {
        if (i < n) {
            if (p[i] == u'\\') p[i] = u'/';
            else if (p[i] != u'/') continue;
        }
        const qsizetype len = i - comp;
        if (len == 0 || (p[comp] == u'.' && (len == 1 || (len == 2 && p[comp + 1] == u'.')))) plain = false;
        comp = i + 1;
    }
    return plain;
}

// _resolve_location of a location without surrounding blanks.
QString resolve_stripped_location(const BaseDir& base, QStringView s) {
    const QString& base_dir = base.path;
    if (s.isEmpty()) return QString();
    if (s.size() > 5 && (s.front() == u'f' || s.front() == u'F') && s[5] == u'/' &&
        starts_with_ci(s, QLatin1String("file:"))) {
        // A file on another host stays the address it is, as any other address does: no local
        // path names it, and a guess would name another file.
        if (const std::optional<QString> path = local_path_of_file_address(s)) return *path;
        return s.toString();
    }
    if (starts_with_scheme(s)) return s.toString();
    const bool absolute = s.front() == u'/' || drive_prefix(s, true) || (s.size() >= 2 && s[0] == u'\\' && s[1] == u'\\');
    if (!base_dir.isEmpty() && !absolute) {
        // One text of its final size: the folder, a slash and the location, whose backslashes (a
        // list written on Windows separates its folders with them) become slashes.
        const qsizetype rel_at = base_dir.size() + 1;
        QString joined(rel_at + s.size(), Qt::Uninitialized);
        char16_t* out = reinterpret_cast<char16_t*>(joined.data());
        std::memcpy(out, base_dir.utf16(), static_cast<std::size_t>(base_dir.size()) * sizeof(char16_t));
        out[base_dir.size()] = u'/';
        std::memcpy(out + rel_at, s.utf16(), static_cast<std::size_t>(s.size()) * sizeof(char16_t));
        const bool plain = slashed_plain_relative(out + rel_at, s.size());
        const QStringView whole = QStringView(joined).sliced(out[rel_at] == u'/' ? rel_at : 0);
        // As a rule the joined path is normal already, and is the answer itself.
        if (whole.size() == joined.size() && (base.joins_plainly ? plain : normal_posix(whole))) return joined;
        return normalise_posix(whole);
    }
    return s.toString();
}

QString resolve_stripped_location(const QString& base_dir, QStringView s) {
    return resolve_stripped_location(BaseDir(base_dir), s);
}

}  // namespace

QString _resolve_location(const QString& base_dir, QStringView loc) {
    return resolve_stripped_location(base_dir, strip_blanks_view(loc));
}

namespace {

// Calls fn(QStringView line) for each line of the text, split as split_playlist_lines splits it.
// Where the next character at or after `i` stands that may break a line: one below U+001F,
// U+0085, U+2028 or U+2029; `n` when there is none. Eight characters at a time where the
// processor can.
qsizetype next_break_candidate(const char16_t* p, qsizetype i, qsizetype n) {
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi16(0x1E);
    const __m128i nel = _mm_set1_epi16(0x85);
    const __m128i one = _mm_set1_epi16(1);
    const __m128i para = _mm_set1_epi16(0x2029);
    const __m128i zero = _mm_setzero_si128();
    while (n - i >= 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(_mm_subs_epu16(v, low), zero),
                                                      _mm_cmpeq_epi16(v, nel)),
                                         _mm_cmpeq_epi16(_mm_or_si128(v, one), para));
        if (const int mask = _mm_movemask_epi8(hit); mask != 0) return i + __builtin_ctz(static_cast<unsigned>(mask)) / 2;
        i += 8;
    }
#endif
    for (; i < n; ++i) {
        const char16_t c = p[i];
        if (c <= 0x1E || c == 0x85 || (c | 1) == 0x2029) return i;
    }
    return n;
}

// Calls fn(QStringView line) for each line of the text, split as split_playlist_lines splits it.
template <typename Fn>
void for_each_playlist_line(QStringView text, Fn&& fn) {
    const char16_t* p = text.utf16();
    const qsizetype n = text.size();
    qsizetype start = 0;
    for (qsizetype i = next_break_candidate(p, 0, n); i < n; i = next_break_candidate(p, i, n)) {
        const char16_t c = p[i];
        const bool brk = c == u'\n' || c == u'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
                         c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!brk) {
            ++i;
            continue;
        }
        fn(text.sliced(start, i - start));
        if (c == u'\r' && i + 1 < n && p[i + 1] == u'\n') ++i;
        start = ++i;
    }
    if (start < n) fn(text.sliced(start));
}

// Where " - " first stands in the text, or -1.
qsizetype find_spaced_dash(QStringView text) {
    const char16_t* p = text.utf16();
    for (qsizetype j = 1; j + 1 < text.size(); ++j)
        if (p[j] == u'-' && p[j - 1] == u' ' && p[j + 1] == u' ') return j - 1;
    return -1;
}


}  // namespace

QStringList split_playlist_lines(const QString& text) {
    QStringList lines;
    for_each_playlist_line(text, [&lines](QStringView line) { lines << line.toString(); });
    return lines;
}

// ---------------------------------------------------------------- covers

QString imported_covers_dir() {
    return QString::fromStdString((USER_CACHE_DIR() / "images" / "imported_covers").string());
}

QString image_ext_for_mime(const QString& mime) {
    static const std::map<QString, QString> exts = {
        {"image/png", ".png"}, {"image/jpeg", ".jpg"}, {"image/jpg", ".jpg"},     {"image/gif", ".gif"},
        {"image/bmp", ".bmp"}, {"image/webp", ".webp"}, {"image/svg+xml", ".svg"},
    };
    const auto it = exts.find(mime.toLower());
    return it == exts.end() ? QString() : it->second;
}

QString _materialize_cover_ref(const QString& base_dir, const QString& cover_ref) {
    const QStringView ref = strip_blanks_view(cover_ref);
    if (ref.isEmpty()) return QString();
    const auto image = match_data_image(ref);
    if (!image) return _resolve_location(base_dir, ref.toString());
    if (image->payload.size() > MAX_EMBEDDED_COVER_BYTES * 4 / 3 + 16) return QString();
    const auto bytes = strict_base64(image->payload);
    if (!bytes || bytes->isEmpty() || bytes->size() > MAX_EMBEDDED_COVER_BYTES) return QString();
    const QString ext = image_ext_for_mime(image->mime.toString());
    if (ext.isEmpty()) return QString();
    try {
        const std::filesystem::path dir = ensure_dir(USER_CACHE_DIR() / "images" / "imported_covers");
        const QString digest = QString::fromLatin1(QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256).toHex());
        const QString target = QString::fromStdString(dir.string()) + u'/' + digest + ext;
        const QFileInfo existing(target);
        if (!existing.exists() || existing.size() != bytes->size()) {
            write_file_atomic(dir / (digest + ext).toStdString(), *bytes);
        }
        return QFileInfo(target).canonicalFilePath();
    } catch (const std::exception&) {
        return QString();  // no folder or file for covers: the track has no cover
    }
}

// ---------------------------------------------------------------- M3U

// Room for the entries of a list before the first is read: one for every second line, as a
// list with a tag line before each entry has, so such a list never moves its entries and a bare
// one moves them once. Not room for all a long text might name by its size: a block that large
// would be new memory, page by page, on every read.
std::size_t room_for_entries(QStringView text) {
    const char16_t* p = text.utf16();
    const qsizetype n = text.size();
    std::size_t lines = 1;
    qsizetype i = 0;
#if defined(__SSE2__)
    // Eight counters of line feeds, each emptied before it could overflow.
    const __m128i nl = _mm_set1_epi16(u'\n');
    while (n - i >= 8) {
        __m128i counts = _mm_setzero_si128();
        for (int k = 0; k < 0x7FFF && n - i >= 8; ++k, i += 8)
            counts = _mm_sub_epi16(counts, _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), nl));
        alignas(16) std::uint16_t lanes[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), counts);
        for (const std::uint16_t c : lanes) lines += c;
    }
#endif
    for (; i < n; ++i) lines += p[i] == u'\n' ? 1 : 0;
    return n > 0 ? (lines + 1) / 2 : 0;
}

std::vector<ImportItem> parse_m3u(const QString& path) {
    const QString text = _read_text_guess(path);
    const QString base_path = playlist_base_dir(path);
    const BaseDir base(base_path);
    std::vector<ImportItem> items;
    items.reserve(room_for_entries(text));
    // A view into the text: it becomes a text of its own only with the entry it names.
    QStringView pending_title;
    std::int64_t pending_dur = 0;
    QString pending_cover;
    // The chapters of a book name one author: each entry shares the text of the one before.
    QString last_artist;
    constexpr std::string_view cover_tag = "#VANTOLI_COVER:";
    constexpr std::string_view extinf = "#EXTINF:";
    // Most lines begin and end with a printable ASCII letter, which is never blank.
    const auto stripped = [](QStringView v) {
        const auto plain = [](char16_t c) { return c > 0x20 && c < 0x7F; };
        if (!v.isEmpty() && plain(v.front().unicode()) && plain(v.back().unicode())) return v;
        return strip_blanks_view(v);
    };
    for_each_playlist_line(text, [&](QStringView raw) {
        const QStringView line = stripped(raw);
        if (line.isEmpty()) return;
        if (line.front() == u'#') {
            // The letter after '#' tells the two tags apart before any longer comparison.
            const char16_t tag = line.size() > 1 ? (line[1].unicode() | 0x20) : 0;
            if (tag == u'v' && upper_starts_with(line, cover_tag)) {
                const qsizetype colon = line.indexOf(u':');
                pending_cover = _materialize_cover_ref(base_path, line.sliced(colon + 1).toString());
            } else if (tag == u'e' && upper_starts_with(line, extinf)) {
                const QStringView rest = line.sliced(static_cast<qsizetype>(extinf.size()));
                const qsizetype comma = index_of_unit(rest, u',');
                std::optional<std::int64_t> dur;
                if (comma >= 0) dur = truncated(rest.first(comma), 1000.0);
                if (dur) {
                    pending_dur = *dur;
                    pending_title = stripped(rest.sliced(comma + 1));
                } else {
                    pending_dur = 0;
                    pending_title = {};
                }
            }
            return;
        }
        QString location = resolve_stripped_location(base, line);
        if (location.isEmpty()) return;
        ImportItem& item = items.emplace_back();
        item.path = std::move(location);
        item.dur_ms = pending_dur;
        if (!pending_cover.isNull()) item.cover_ref = pending_cover;
        const qsizetype sep = find_spaced_dash(pending_title);
        if (sep >= 0) {
            const QStringView artist = stripped(pending_title.first(sep));
            if (artist != last_artist) last_artist = artist.toString();
            item.artist = last_artist;
            const QStringView part = stripped(pending_title.sliced(sep + 3));
            item.title = (part.isEmpty() ? pending_title : part).toString();
        } else {
            item.title = pending_title.toString();
        }
        pending_title = {};
        pending_dur = 0;
    });
    return items;
}

// ---------------------------------------------------------------- PLS

namespace {

// INI text read the way the common configuration-file reader reads it: sections in brackets,
// "key = value" or "key: value" lines with keys in any letter case, "#" and ";" comment lines,
// deeper-indented lines continuing a value, and a "DEFAULT" section lending its keys. Values are
// taken literally.
class IniText {
public:
    struct Section {
        QString name;
        std::map<QString, QStringList> values;  // keys lower-cased
    };

    explicit IniText(const QString& text) { _parse(text); }

    const std::vector<Section>& sections() const { return _sections; }
    // The value of a key in a section, else in DEFAULT.
    std::optional<QString> get(const Section& s, const QString& key) const {
        auto it = s.values.find(key);
        if (it == s.values.end()) {
            it = _defaults.values.find(key);
            if (it == _defaults.values.end()) return std::nullopt;
        }
        return joined(it->second);
    }
    // Every key of a section, DEFAULT's included.
    std::vector<QString> keys(const Section& s) const {
        std::vector<QString> out;
        for (const auto& [k, v] : s.values) out.push_back(k);
        for (const auto& [k, v] : _defaults.values)
            if (!s.values.count(k)) out.push_back(k);
        return out;
    }

private:
    static QString joined(const QStringList& lines) {
        QString v = lines.join(u'\n');
        qsizetype e = v.size();
        while (e > 0 && is_blank_char(v[e - 1])) --e;
        v.truncate(e);
        return v;
    }

    void _parse(const QString& text) {
        Section* cur = nullptr;
        QString cur_name;
        QStringList* opt = nullptr;
        qsizetype indent_level = 0;
        std::set<QString> seen_sections;
        std::set<std::pair<QString, QString>> seen_options;
        QStringList errors;
        int lineno = 0;
        for (const QString& line : text.split(u'\n')) {
            ++lineno;
            const QStringView stripped = strip_blanks_view(line);
            const bool comment = !stripped.isEmpty() && (stripped.front() == u'#' || stripped.front() == u';');
            if (stripped.isEmpty() || comment) {
                // A blank line may belong to a value that continues below it.
                if (!comment && cur && opt) opt->append(QString());
                continue;
            }
            qsizetype indent = 0;
            while (indent < line.size() && is_blank_char(line[indent])) ++indent;
            if (cur && opt && indent > indent_level) {
                opt->append(stripped.toString());
                continue;
            }
            indent_level = indent;
            // "[name]": everything up to the last closing bracket.
            if (stripped.front() == u'[') {
                const qsizetype close = stripped.lastIndexOf(u']');
                if (close >= 2) {
                    const QString name = stripped.sliced(1, close - 1).toString();
                    if (name == QLatin1String("DEFAULT")) {
                        cur = &_defaults;
                    } else {
                        if (!seen_sections.insert(name).second)
                            throw PlaylistParseError("section '" + name.toStdString() + "' already exists");
                        _sections.push_back(Section{name, {}});
                        cur = &_sections.back();
                    }
                    cur_name = name;
                    opt = nullptr;
                    continue;
                }
            }
            if (!cur) throw PlaylistParseError("File contains no section headers (line " + std::to_string(lineno) + ")");
            qsizetype delim = -1;
            for (qsizetype i = 0; i < stripped.size(); ++i)
                if (stripped[i] == u'=' || stripped[i] == u':') {
                    delim = i;
                    break;
                }
            const QString key = delim < 0 ? QString() : strip_blanks(stripped.first(delim)).toLower();
            if (key.isEmpty()) {
                errors << QString::number(lineno);
                opt = nullptr;
                continue;
            }
            if (!seen_options.insert({cur_name, key}).second)
                throw PlaylistParseError("option '" + key.toStdString() + "' in section '" + cur_name.toStdString() +
                                         "' already exists");
            cur->values[key] = QStringList{strip_blanks(stripped.sliced(delim + 1))};
            opt = &cur->values[key];
        }
        if (!errors.isEmpty())
            throw PlaylistParseError("Source contains parsing errors at lines " + errors.join(", ").toStdString());
    }

    std::vector<Section> _sections;
    Section _defaults;
};

// "file" followed by decimal digits, the whole key; the number, when it fits.
std::optional<std::uint64_t> file_key_number(const QString& key) {
    if (key.size() <= 4 || !key.startsWith(QLatin1String("file"))) return std::nullopt;
    std::uint64_t n = 0;
    for (qsizetype i = 4; i < key.size(); ++i) {
        if (!ascii_digit(key[i])) return std::nullopt;
        const std::uint64_t d = key[i].unicode() - u'0';
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace

std::vector<ImportItem> parse_pls(const QString& path) {
    const QString base = playlist_base_dir(path);
    const QString text = _read_text_guess(path);
    const IniText ini(text);
    const auto& sections = ini.sections();
    if (sections.empty()) return {};
    const IniText::Section* sec = &sections.front();
    for (const auto& s : sections)
        if (s.name.toLower() == QLatin1String("playlist")) {
            sec = &s;
            break;
        }

    std::int64_t declared = 0;
    if (const auto v = ini.get(*sec, "numberofentries"))
        declared = parse_whole_number(*v).value_or(0);
    const QString shared_cover = _materialize_cover_ref(base, strip_blanks(ini.get(*sec, "vantolicover").value_or(QString())));

    // Entry numbers come from the File keys present: a declared count of billions costs nothing.
    std::vector<std::uint64_t> numbers;
    for (const QString& key : ini.keys(*sec))
        if (const auto n = file_key_number(key)) numbers.push_back(*n);
    std::sort(numbers.begin(), numbers.end());
    if (declared > 0) {
        std::erase_if(numbers, [declared](std::uint64_t n) { return n < 1 || n > static_cast<std::uint64_t>(declared); });
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    }

    std::vector<ImportItem> items;
    for (const std::uint64_t n : numbers) {
        const QString num = QString::number(n);
        const QString f = strip_blanks(ini.get(*sec, "file" + num).value_or(QString()));
        if (f.isEmpty()) continue;
        ImportItem item;
        item.path = _resolve_location(base, f);
        item.title = strip_blanks(ini.get(*sec, "title" + num).value_or(QString()));
        const auto secs = truncated(strip_blanks(ini.get(*sec, "length" + num).value_or(QStringLiteral("0"))), 1.0);
        item.dur_ms = secs && *secs > 0 && *secs < 9223372036854775LL ? *secs * 1000 : 0;
        const QString own = _materialize_cover_ref(base, strip_blanks(ini.get(*sec, "vantolicover" + num).value_or(QString())));
        item.cover_ref = own.isEmpty() ? shared_cover : own;
        items.push_back(std::move(item));
    }
    return items;
}

// ---------------------------------------------------------------- XSPF

std::vector<ImportItem> parse_xspf(const QString& path) {
    const QString base = playlist_base_dir(path);
    const QString text = _read_text_guess(path);

    struct Open {
        QString name;
        int track = -1;          // index of the track this element is, or -1
        int parent_track = -1;   // index of the track whose direct child this is, or -1
        QString text;            // the text before the first child element
        bool had_child = false;
    };
    struct Fields {
        QString location, title, creator, album, image;
        std::int64_t duration = 0;
    };
    std::vector<Fields> tracks;
    std::vector<Open> stack;

    QXmlStreamReader xml(text);
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            Open o;
            o.name = xml.name().toString();
            if (!stack.empty()) {
                stack.back().had_child = true;
                o.parent_track = stack.back().track;
            }
            if (o.name == u"track") {
                o.track = static_cast<int>(tracks.size());
                tracks.emplace_back();
            }
            stack.push_back(std::move(o));
        } else if (token == QXmlStreamReader::Characters) {
            if (!stack.empty() && !stack.back().had_child) stack.back().text += xml.text();
        } else if (token == QXmlStreamReader::EndElement) {
            if (stack.empty()) break;
            Open o = std::move(stack.back());
            stack.pop_back();
            if (o.parent_track < 0) continue;
            Fields& f = tracks[static_cast<std::size_t>(o.parent_track)];
            if (o.name == u"location") f.location = strip_blanks(o.text);
            else if (o.name == u"title") f.title = strip_blanks(o.text);
            else if (o.name == u"creator") f.creator = strip_blanks(o.text);
            else if (o.name == u"album") f.album = strip_blanks(o.text);
            else if (o.name == u"duration") f.duration = truncated(strip_blanks(o.text.isEmpty() ? QStringLiteral("0") : o.text), 1.0).value_or(0);
            else if (o.name == u"image") f.image = strip_blanks(o.text);
        }
    }
    // A document that is not well formed gives nothing at all.
    if (xml.hasError()) return {};

    std::vector<ImportItem> items;
    for (const Fields& f : tracks) {
        QString resolved = _resolve_location(base, f.location);
        if (resolved.isEmpty()) continue;
        items.push_back(ImportItem{std::move(resolved), f.title, f.creator, f.album, f.duration,
                                   f.image.isEmpty() ? QString() : _materialize_cover_ref(base, f.image)});
    }
    return items;
}

// ---------------------------------------------------------------- CUE

QString _strip_q(const QString& v) {
    QString s = strip_blanks(v);
    if (s.size() >= 2 && (s.front() == u'"' || s.front() == u'\'') && s.back() == s.front())
        s = strip_blanks(QStringView(s).sliced(1, s.size() - 2));
    return s;
}

double _cue_frames_to_sec(std::int64_t mm, std::int64_t ss, std::int64_t ff) {
    return static_cast<double>(mm) * 60.0 + static_cast<double>(ss) + static_cast<double>(ff) / 75.0;
}

double _probe_duration_sec(const QString& path) {
    if (path.isEmpty()) return 0.0;
    try {
        const QByteArray native = QFile::encodeName(path);
        if (native.contains('\0')) return 0.0;
        TagLib::FileRef f(native.constData(), true, TagLib::AudioProperties::Average);
        if (f.isNull() || !f.audioProperties()) return 0.0;
        const int ms = f.audioProperties()->lengthInMilliseconds();
        return ms > 0 ? ms / 1000.0 : 0.0;
    } catch (const std::exception&) {
        return 0.0;  // a file the tag reader cannot take has no known length
    }
}

std::vector<ImportItem> parse_cue(const QString& path) {
    const QString text = _read_text_guess(path);
    const QString base = playlist_base_dir(path);
    using RE = QRegularExpression;
    static const RE rem_cover(R"re(^\s*REM\s+VANTOLI_COVER\s+(?<v>.+?)\s*$)re", RE::CaseInsensitiveOption);
    static const RE file_re(R"re(^\s*FILE\s+(?:"(?<fq>[^"]+)"|(?<fu>\S+))(?:\s+\w+)?\s*$)re", RE::CaseInsensitiveOption);
    static const RE track_re(R"re(^\s*TRACK\s+(?<n>\d+)\s+\w+\s*$)re", RE::CaseInsensitiveOption);
    static const RE performer_re(R"re(^\s*PERFORMER\s+(?<v>.+?)\s*$)re", RE::CaseInsensitiveOption);
    static const RE title_re(R"re(^\s*TITLE\s+(?<v>.+?)\s*$)re", RE::CaseInsensitiveOption);
    static const RE index_re(R"re(^\s*INDEX\s+(?<ix>\d+)\s+(?<t>.+?)\s*$)re", RE::CaseInsensitiveOption);
    static const RE time_re(R"re(^(?<mm>\d+):(?<ss>\d+):(?<ff>\d+)$)re");

    struct Track {
        std::int64_t n = 0;
        QString file, title, performer, cover_ref;
        std::optional<double> index00, index01;
        double ss = 0.0, to = 0.0;
    };
    std::vector<Track> tracks;
    std::optional<Track> cur;
    QString current_file, sheet_performer, sheet_title, sheet_cover;

    const auto number = [](const QString& digits) -> std::optional<std::int64_t> {
        bool ok = false;
        const qlonglong v = digits.toLongLong(&ok);
        return ok ? std::optional<std::int64_t>(v) : std::nullopt;
    };

    for (const QString& raw : split_playlist_lines(text)) {
        const QString line = strip_blanks(raw);
        if (line.isEmpty()) continue;
        if (const auto m = rem_cover.match(line); m.hasMatch()) {
            const QString cover = _materialize_cover_ref(base, _strip_q(m.captured("v")));
            (cur ? cur->cover_ref : sheet_cover) = cover;
            continue;
        }
        if (starts_with_ci(line, QLatin1String("REM "))) continue;
        if (const auto m = file_re.match(line); m.hasMatch()) {
            const QString name = _strip_q(m.hasCaptured("fq") ? m.captured("fq") : m.captured("fu"));
            if (!name.isEmpty()) current_file = _resolve_location(base, name);
            continue;
        }
        if (const auto m = track_re.match(line); m.hasMatch()) {
            const auto n = number(m.captured("n"));
            if (!n) continue;  // a track number past 64 bits is no track
            if (cur) tracks.push_back(std::move(*cur));
            cur = Track{};
            cur->n = *n;
            cur->file = current_file;
            continue;
        }
        if (const auto m = performer_re.match(line); m.hasMatch()) {
            (cur ? cur->performer : sheet_performer) = _strip_q(m.captured("v"));
            continue;
        }
        if (const auto m = title_re.match(line); m.hasMatch()) {
            (cur ? cur->title : sheet_title) = _strip_q(m.captured("v"));
            continue;
        }
        if (const auto m = index_re.match(line); m.hasMatch()) {
            if (!cur) continue;
            const auto t = time_re.match(strip_blanks(m.captured("t")));
            if (!t.hasMatch()) continue;
            const auto ix = number(m.captured("ix"));
            const auto mm = number(t.captured("mm"));
            const auto ss = number(t.captured("ss"));
            const auto ff = number(t.captured("ff"));
            if (!ix || !mm || !ss || !ff) continue;
            const double sec = _cue_frames_to_sec(*mm, *ss, *ff);
            if (*ix == 1) cur->index01 = sec;
            else if (*ix == 0) cur->index00 = sec;
            continue;
        }
    }
    if (cur) tracks.push_back(std::move(*cur));
    if (tracks.empty()) return {};

    for (Track& t : tracks) t.ss = t.index01 ? *t.index01 : t.index00 ? *t.index00 : 0.0;
    std::stable_sort(tracks.begin(), tracks.end(), [](const Track& a, const Track& b) {
        if (const int c = QString::compare(a.file, b.file, Qt::CaseSensitive); c != 0) return c < 0;
        if (a.ss != b.ss) return a.ss < b.ss;
        return a.n < b.n;
    });
    for (std::size_t i = 0; i < tracks.size(); ++i)
        tracks[i].to = i + 1 < tracks.size() && tracks[i + 1].file == tracks[i].file ? tracks[i + 1].ss : 0.0;

    std::vector<ImportItem> items;
    for (const Track& t : tracks) {
        if (t.file.isEmpty()) continue;
        ImportItem item;
        item.path = build_segment_ref(t.file, t.ss, t.to);
        item.title = strip_blanks(t.title);
        const QString performer = strip_blanks(t.performer);
        item.artist = performer.isEmpty() ? sheet_performer : performer;
        item.album = sheet_title;
        if (t.to > 0 && t.to > t.ss) {
            item.dur_ms = int_of_double((t.to - t.ss) * 1000.0).value_or(0);
        } else if (t.ss > 0) {
            const double full = _probe_duration_sec(t.file);
            item.dur_ms = full > t.ss ? int_of_double((full - t.ss) * 1000.0).value_or(0) : 0;
        }
        item.cover_ref = !t.cover_ref.isEmpty() ? t.cover_ref : sheet_cover;
        items.push_back(std::move(item));
    }
    return items;
}

// ---------------------------------------------------------------- dispatch

std::vector<ImportItem> parse_playlist_file(const QString& path) {
    const QString ext = playlist_file_extension(path);
    if (ext == u".m3u" || ext == u".m3u8") return parse_m3u(path);
    if (ext == u".pls") return parse_pls(path);
    if (ext == u".xspf") return parse_xspf(path);
    if (ext == u".cue") return parse_cue(path);
    return {};
}

}  // namespace vantoli
