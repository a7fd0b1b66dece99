/*
 * Trims text, and converts between numbers, text and QVariant values, without regard to the
 * locale. The UTF-16 and UTF-8 strippers share one test for a blank, so both remove the same
 * characters. Converting a variant runs in stages: empty values become 0, number types go by their
 * kind, and text ends in the whole-number parser. That parser answers bad input with an empty
 * optional, while the variant conversions throw.
 */
#include "vantoli/core/text_rules.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "vantoli/core/errors.h"

namespace vantoli {

bool is_blank_char(QChar c) {
    const char16_t u = c.unicode();
    // Printable ASCII, the usual case, is never blank.
    if (u > 0x20 && u < 0x7F) return false;
    // Nor is any letter from U+00A1 up to the first space past Latin-1 (U+1680): Latin, Greek,
    // Cyrillic, Hebrew, Arabic, Indic scripts and more, asked of every line of a playlist.
    if (u > 0xA0 && u < 0x1680) return false;
    // Qt does not count the separators U+001C to U+001F as space, so they are added by hand.
    return c.isSpace() || (u >= 0x1C && u <= 0x1F);
}

// The result points into the caller's text and must not outlive it. Text of blanks alone gives an
// empty view, as the first loop runs up to the end.
QStringView strip_blanks_view(QStringView text) {
    qsizetype b = 0;
    qsizetype e = text.size();
    while (b < e && is_blank_char(text[b])) ++b;
    while (e > b && is_blank_char(text[e - 1])) --e;
    return text.sliced(b, e - b);
}

QString strip_blanks(QStringView text) {
    return strip_blanks_view(text).toString();
}

std::string trim_ascii_space(std::string_view text) {
    // Narrower than the blank test above: a no-break space or U+001C stays.
    constexpr std::string_view SPACE = " \t\n\v\f\r";
    const auto b = text.find_first_not_of(SPACE);
    if (b == std::string_view::npos) return {};
    const auto e = text.find_last_not_of(SPACE);
    return std::string(text.substr(b, e - b + 1));
}

namespace {

// The code point of the well-formed UTF-8 sequence of at most three bytes (every white space
// character is in the first plane) at `text[i]`, and its length; length 0 when there is none.
std::pair<char32_t, std::size_t> bmp_char_at(std::string_view text, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return {c, 1};
    const auto cont = [&](std::size_t k) { return k < text.size() && (b(k) & 0xC0) == 0x80; };
    // Leads C0 and C1 could only spell ASCII in two bytes, so they are refused. C2 A0 gives 2 << 6
    // | 0x20 = U+00A0, a no-break space.
    if ((c & 0xE0) == 0xC0 && c >= 0xC2 && cont(i + 1)) return {char32_t((c & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2};
    if ((c & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
        const char32_t cp = char32_t((c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F));
        // Below 0x800 the sequence is longer than it need be, and D800 to DFFF are surrogates;
        // neither is well-formed. E3 80 80 gives U+3000, an ideographic space.
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
    }
    return {0, 0};
}

// On a malformed or four-byte sequence `len` is 0 and the answer false, so a caller's loop stops
// instead of standing still. The cast loses nothing, since the decoder gives at most U+FFFF.
bool blank_at(std::string_view text, std::size_t i, std::size_t& len) {
    const auto [cp, n] = bmp_char_at(text, i);
    len = n;
    return n > 0 && is_blank_char(QChar(static_cast<char16_t>(cp)));
}

}  // namespace

std::string strip_blanks_utf8(std::string_view text) {
    std::size_t b = 0;
    std::size_t len = 0;
    while (b < text.size() && blank_at(text, b, len)) b += len;
    std::size_t e = text.size();
    while (e > b) {
        // Step back to the start of the last character.
        std::size_t s = e - 1;
        while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80 && e - s < 3) --s;
        // The decoded character must end exactly at `e`. In "a", space, stray byte 80, the step
        // back lands on the space, whose length 1 falls short of the end; without the test the
        // stray byte would be cut off with it.
        if (!blank_at(text, s, len) || s + len != e) break;
        e = s;
    }
    return std::string(text.substr(b, e - b));
}

double round_half_even(double value) {
    if (!std::isfinite(value)) return value;
    const double r = std::round(value);  // halves away from zero
    // The fraction of a double is exact, so comparing with 0.5 finds true halves only. Halving
    // first gives an even result: 2.5 becomes 2 * round(1.25) = 2, and 3.5 becomes 2 * round(1.75)
    // = 4.
    if (std::fabs(value - std::trunc(value)) == 0.5) return 2.0 * std::round(value / 2.0);
    return r;
}

std::string format_fixed(double value, int decimals) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (decimals < 0) decimals = 0;
    // The largest double has 309 integer digits; leave room for sign, point and decimals.
    std::string buf(320 + static_cast<std::size_t>(decimals), '\0');
    // Rounds the stored binary value, not its decimal spelling: 2.675 with two decimals gives
    // "2.67", as the nearest double lies just below. The buffer fits every finite value, so the
    // error code needs no look.
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                   std::chars_format::fixed, decimals);
    buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
    return buf;
}

QString format_fixed_q(double value, int decimals) {
    return QString::fromStdString(format_fixed(value, decimals));
}

std::optional<std::int64_t> parse_whole_number(QStringView text) {
    const QString s = strip_blanks(text);
    qsizetype i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
        negative = s[i] == u'-';
        ++i;
    }
    if (i >= s.size()) return std::nullopt;
    // Accumulate as a negative number so that the smallest 64-bit value still fits.
    std::int64_t acc = 0;
    bool last_digit = false;
    for (; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        if (c == u'_') {
            // A '_' needs a digit right before it, which refuses "_1" and "1__0"; the check after
            // the loop refuses "1_".
            if (!last_digit) return std::nullopt;
            last_digit = false;
            continue;
        }
        if (c < u'0' || c > u'9') return std::nullopt;
        const int d = c - u'0';
        // Tests for overflow before it can happen. With acc at -922337203685477580, digit 8 is let
        // through and gives exactly the smallest value; for digit 9 the bound becomes
        // -922337203685477579 and the text is refused.
        if (acc < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
        acc = acc * 10 - d;
        last_digit = true;
    }
    if (!last_digit) return std::nullopt;
    if (!negative) {
        // 9223372036854775808 without a minus has no positive 64-bit form, and negating it would
        // overflow.
        if (acc == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        return -acc;
    }
    return acc;
}

}  // namespace vantoli

namespace vantoli {

std::string format_float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision this gives the fewest digits that read back as the same double.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);
    // Split "-d.ddde+XX" into sign, digits and exponent.
    const std::size_t e = sci.find('e');
    std::string mant = sci.substr(0, e);
    const int exp10 = std::stoi(sci.substr(e + 1));
    const bool negative = !mant.empty() && mant[0] == '-';
    if (negative) mant.erase(0, 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    const int decpt = exp10 + 1;  // position of the point relative to the digits
    std::string out = negative ? "-" : "";
    // Plain notation serves from 0.0001 up to below 1e16. For 1234.5 the digits are "12345" and
    // decpt is 4, giving "1234.5"; 0.0001 has decpt -3, so three zeros go before the 1; 0.00001
    // has -4 and becomes "1e-05".
    if (decpt > -4 && decpt <= 16) {
        const int n = static_cast<int>(digits.size());
        if (decpt <= 0) {
            out += "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
        } else if (decpt >= n) {
            // The ".0" keeps a whole value recognizable as a real number: 100 has the digit "1"
            // and decpt 3, giving "100.0".
            out += digits + std::string(static_cast<std::size_t>(decpt - n), '0') + ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(decpt)) + "." +
                   digits.substr(static_cast<std::size_t>(decpt));
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
        out += ebuf;
    }
    return out;
}

// Goes by the stored type, not the content: a string "12" is None.
NumberKind number_kind(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Bool:
            return NumberKind::Boolean;
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::Char:
        case QMetaType::SChar:
            return NumberKind::Signed;
        case QMetaType::UInt:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
        case QMetaType::UShort:
        case QMetaType::UChar:
            return NumberKind::Unsigned;
        case QMetaType::Double:
        case QMetaType::Float:
            return NumberKind::Real;
        default:
            return NumberKind::None;
    }
}

std::int64_t unsigned_as_int64(const QVariant& value) {
    const qulonglong u = value.toULongLong();
    // A value past the signed maximum throws here; the cast would turn it negative.
    if (u > static_cast<qulonglong>(std::numeric_limits<std::int64_t>::max()))
        throw ValueError("integer out of range");
    return static_cast<std::int64_t>(u);
}

bool counts_as_empty(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return true;
    switch (number_kind(value)) {
        case NumberKind::Boolean:
            return !value.toBool();
        case NumberKind::Signed:
            return value.toLongLong() == 0;
        case NumberKind::Unsigned:
            return value.toULongLong() == 0;
        case NumberKind::Real:
            // NaN equals nothing, so it does not count as empty, while -0.0 does.
            return value.toDouble() == 0.0;
        case NumberKind::None:
            break;
    }
    switch (value.typeId()) {
        case QMetaType::QString:
            return value.toString().isEmpty();
        case QMetaType::QByteArray:
            return value.toByteArray().isEmpty();
        case QMetaType::QVariantList:
        case QMetaType::QStringList:
            return value.toList().isEmpty();
        case QMetaType::QVariantMap:
            return value.toMap().isEmpty();
        case QMetaType::QVariantHash:
            return value.toHash().isEmpty();
        default:
            return false;
    }
}

std::int64_t whole_number_of(const QVariant& value) {
    // Settles null, false, zero and empty text or containers at once, which is why a Boolean below
    // can only be 1. Text of blanks alone is not empty and throws further down.
    if (counts_as_empty(value)) return 0;
    switch (number_kind(value)) {
        case NumberKind::Boolean:
            return 1;
        case NumberKind::Signed:
            return value.toLongLong();
        case NumberKind::Unsigned:
            return unsigned_as_int64(value);
        case NumberKind::Real: {
            const double d = value.toDouble();
            if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
            if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
            const double t = std::trunc(d);
            // The constant is 2^63 as a double. -2^63 fits and 2^63 does not, hence the unequal
            // comparisons; casting a value outside them would be undefined.
            if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18)
                throw ValueError("integer out of range");
            return static_cast<std::int64_t>(t);
        }
        case NumberKind::None:
            break;
    }
    switch (value.typeId()) {
        case QMetaType::QString:
        case QMetaType::QByteArray: {
            const QString text = value.toString();
            // Text is held to whole numbers: "1.5" throws, though the double 1.5 is cut to 1.
            if (auto n = parse_whole_number(text)) return *n;
            throw ValueError("invalid literal for int() with base 10: '" + text.toStdString() +
                             "'");
        }
        default:
            throw TypeError(std::string("int() argument must be a string or a number, not '") +
                            value.typeName() + "'");
    }
}

QString count_text(std::int64_t count, const std::function<QString(int n)>& translate) {
    if (count >= 0 && count <= std::numeric_limits<int>::max()) return translate(static_cast<int>(count));
    constexpr std::uint64_t kNine = 1000000000;
    // Subtracting in unsigned arithmetic gives the magnitude even of the smallest value, whose
    // negation would overflow.
    const std::uint64_t magnitude =
        count < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    // At most 1999999999, so it fits an int, and it keeps the count's last nine digits for plural
    // rules that go by them. 5000000021 is translated as 1000000021.
    const int stand_in = static_cast<int>(kNine + magnitude % kNine);
    return translate(stand_in).replace(QString::number(stand_in), QString::number(count));
}

}  // namespace vantoli
