#include "vantoli/core/media_ref.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "vantoli/core/text_rules.h"

namespace vantoli {

namespace {

// -0.0 equals 0.0, so both must hash alike.
double hash_key(double v) {
    return v == 0.0 ? 0.0 : v;
}

// Reads "-?D+(.D+)?" where D is any decimal digit, over the whole view. The value is what a
// decimal reading of those digits gives; empty when the text has another form.
std::optional<double> read_time(QStringView s) {
    std::string ascii;
    ascii.reserve(static_cast<std::size_t>(s.size()));
    qsizetype i = 0;
    if (i < s.size() && s[i] == u'-') {
        ascii += '-';
        ++i;
    }
    auto digits = [&]() {
        qsizetype n = 0;
        while (i < s.size() && s[i].isDigit()) {
            ascii += static_cast<char>('0' + s[i].digitValue());
            ++i;
            ++n;
        }
        return n;
    };
    if (digits() == 0) return std::nullopt;
    bool fraction = false;
    if (i < s.size() && s[i] == u'.') {
        ascii += '.';
        ++i;
        if (digits() == 0) return std::nullopt;
        fraction = true;
    }
    if (i != s.size()) return std::nullopt;

    double v = 0.0;
    const char* first = ascii.data();
    const char* last = ascii.data() + ascii.size();
    const auto res = std::from_chars(first, last, v, std::chars_format::fixed);
    if (res.ec == std::errc::result_out_of_range) {
        // Without an exponent only the integer part can overflow; otherwise the value is a
        // fraction too small to hold and reads as zero.
        const bool negative = ascii[0] == '-';
        const std::size_t int_end = fraction ? ascii.find('.') : ascii.size();
        const bool integer_nonzero = ascii.find_first_not_of("-0") < int_end;
        const double mag = integer_nonzero ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -mag : mag;
    }
    if (res.ec != std::errc()) return 0.0;
    return v;
}

}  // namespace

size_t qHash(const MediaRef& r, size_t seed) noexcept {
    return qHashMulti(seed, r.base_path, hash_key(r.start_sec), hash_key(r.end_sec));
}

MediaRef parse_media_ref(const QString& path) {
    const QString text = strip_blanks(path);
    if (text.isEmpty()) return MediaRef{};
    // Only the last "#t=" can carry the suffix: everything after it must be "<start>,<end>".
    const qsizetype at = text.lastIndexOf(QLatin1String("#t="));
    if (at < 0) return MediaRef{text};
    const QStringView base = QStringView(text).first(at);
    // The path part of a reference is one line.
    if (base.contains(u'\n')) return MediaRef{text};
    const QStringView suffix = QStringView(text).sliced(at + 3);
    const qsizetype comma = suffix.indexOf(u',');
    if (comma < 0) return MediaRef{text};
    const auto start = read_time(suffix.first(comma));
    const auto end = read_time(suffix.sliced(comma + 1));
    if (!start || !end) return MediaRef{text};
    return MediaRef{base.toString(), *start < 0.0 ? 0.0 : *start, *end};
}

QString build_segment_ref(const QString& base_path, std::optional<double> start_sec,
                          std::optional<double> end_sec) {
    const QString base = strip_blanks(base_path);
    if (base.isEmpty()) return QString();
    double start = start_sec.value_or(0.0);
    const double end = end_sec.value_or(0.0);
    if (start <= 0.0 && end <= 0.0) return base;
    if (start < 0.0) start = 0.0;
    return base + QLatin1String("#t=") + format_fixed_q(start, 3) + u',' + format_fixed_q(end, 3);
}

}  // namespace vantoli
