#include "vantoli/core/text_rules.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace vantoli {

bool is_blank_char(QChar c) {
    const char16_t u = c.unicode();
    return c.isSpace() || (u >= 0x1C && u <= 0x1F);
}

QString strip_blanks(QStringView text) {
    qsizetype b = 0;
    qsizetype e = text.size();
    while (b < e && is_blank_char(text[b])) ++b;
    while (e > b && is_blank_char(text[e - 1])) --e;
    return text.sliced(b, e - b).toString();
}

double round_half_even(double value) {
    if (!std::isfinite(value)) return value;
    const double r = std::round(value);  // halves away from zero
    if (std::fabs(value - std::trunc(value)) == 0.5) return 2.0 * std::round(value / 2.0);
    return r;
}

std::string format_fixed(double value, int decimals) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (decimals < 0) decimals = 0;
    // The largest double has 309 integer digits; leave room for sign, point and decimals.
    std::string buf(320 + static_cast<std::size_t>(decimals), '\0');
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
            if (!last_digit) return std::nullopt;
            last_digit = false;
            continue;
        }
        if (c < u'0' || c > u'9') return std::nullopt;
        const int d = c - u'0';
        if (acc < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
        acc = acc * 10 - d;
        last_digit = true;
    }
    if (!last_digit) return std::nullopt;
    if (!negative) {
        if (acc == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        return -acc;
    }
    return acc;
}

}  // namespace vantoli
