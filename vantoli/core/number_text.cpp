/*
 * Reads number text in two stages: the trimmed text is first copied to lower-case ASCII without
 * its underscores, then a leading sign is set aside, the words are matched and the rest goes to
 * from_chars. The sign is applied once at the end, for words and digits alike.
 */
#include "vantoli/core/number_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "vantoli/core/text_rules.h"

namespace vantoli {

std::optional<double> parse_float_text(QStringView text) {
    const QString s = strip_blanks(text);
    std::string ascii;
    ascii.reserve(static_cast<std::size_t>(s.size()));
    const auto ascii_digit = [&s](qsizetype i) { return s[i].unicode() >= u'0' && s[i].unicode() <= u'9'; };
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        if (c >= 0x80) return std::nullopt;
        if (c == u'_') {
            // The index checks come first because the digit tests read both neighbours. 1_000
            // passes as 1000, while _1, 1_ and 1__0 are refused.
            if (i == 0 || i + 1 >= s.size() || !ascii_digit(i - 1) || !ascii_digit(i + 1)) return std::nullopt;
            continue;
        }
        ascii.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    std::string_view v(ascii);
    bool negative = false;
    // from_chars accepts no leading plus, so the sign is taken off before it runs.
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    if (v.empty()) return std::nullopt;
    double d = 0.0;
    if (v == "inf" || v == "infinity") {
        d = std::numeric_limits<double>::infinity();
    } else if (v == "nan") {
        d = std::numeric_limits<double>::quiet_NaN();
    } else {
        // Digits, one point and an exponent only: the library would also take "nan(...)" and
        // hexadecimal forms.
        bool digits = false;
        for (char c : v) {
            if (std::isdigit(static_cast<unsigned char>(c))) digits = true;
            else if (c != '.' && c != 'e' && c != '+' && c != '-') return std::nullopt;
        }
        if (!digits) return std::nullopt;
        const std::string body(v);
        const auto res = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
        // from_chars stops at the first character it cannot use: 1.2.3 leaves .3 unread and is
        // refused.
        if (res.ptr != body.data() + body.size()) return std::nullopt;
        if (res.ec == std::errc::result_out_of_range) {
            // from_chars leaves d untouched when out of range and does not say which way; strtod
            // does, giving infinity for 1e999 and zero for 1e-999.
            d = std::strtod(body.c_str(), nullptr);
        } else if (res.ec != std::errc()) {
            return std::nullopt;
        }
    }
    return negative ? -d : d;
}

}  // namespace vantoli
