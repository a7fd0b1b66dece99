/*
 * Works out a download's share, average speed and remaining time from its raw counters, and turns
 * them into display text and an event map. to_payload asks percent, speed_bytes_per_second and
 * eta_seconds once each and uses the results for both the two text lines and the map. The format
 * functions go through truncate_to_int, so infinite or huge figures still yield printable numbers.
 * An unknown figure travels as an empty optional until it becomes a question mark in the text or
 * an invalid QVariant in the map.
 */
#include "vantoli/domain/book_download_progress.h"

#include <algorithm>
#include <cmath>

#include "vantoli/core/text_rules.h"

namespace vantoli {

namespace {

// Folds -0.0 into 0.0: the two compare equal, so snapshots that differ only in that sign must hash
// alike.
double hash_key(double v) {
    return v == 0.0 ? 0.0 : v;
}

// Truncates toward zero, keeping non-finite and huge values inside the 64-bit range so that
// a broken clock or counter can never turn into undefined behaviour.
std::int64_t truncate_to_int(double v) {
    // NaN fails both range tests below and would reach the cast, which is undefined for it, so it
    // is caught first.
    if (std::isnan(v)) return 0;
    constexpr double limit = 9.2233720368547748e18;  // largest double below 2^63
    if (v >= limit) return static_cast<std::int64_t>(limit);
    if (v <= -limit) return -static_cast<std::int64_t>(limit);
    return static_cast<std::int64_t>(std::trunc(v));
}

QString two_digits(std::int64_t v) {
    return QString::number(v).rightJustified(2, u'0');
}

}  // namespace

std::optional<double> BookDownloadProgress::percent() const {
    // A total of zero counts as unknown too, which also keeps the division below from dividing by
    // zero.
    if (!total_bytes_known || total_bytes <= 0) return std::nullopt;
    const double p =
        static_cast<double>(downloaded_bytes) * 100.0 / static_cast<double>(total_bytes);
    // The counter may pass the announced total: 150 bytes of 100 give 150.0, reported as 100.0.
    return std::clamp(p, 0.0, 100.0);
}

double BookDownloadProgress::speed_bytes_per_second() const {
    // Negated instead of written as <= 0 so that a NaN time also ends here.
    if (!(elapsed_seconds > 0.0)) return 0.0;
    const double s = static_cast<double>(downloaded_bytes) / elapsed_seconds;
    return s > 0.0 ? s : 0.0;
}

std::optional<double> BookDownloadProgress::eta_seconds() const {
    // For 1000 of 4000 bytes after 2 seconds the speed is 500, 3000 bytes remain, and the answer
    // is 6 seconds.
    const double speed = speed_bytes_per_second();
    if (!total_bytes_known || total_bytes <= 0 || !(speed > 0.0)) return std::nullopt;
    // Compare before subtracting so that extreme counters cannot overflow.
    const double remaining =
        downloaded_bytes >= total_bytes
            ? 0.0
            : static_cast<double>(total_bytes) - static_cast<double>(downloaded_bytes);
    return remaining / speed;
}

QString _format_bytes(double value) {
    const std::int64_t n = std::max<std::int64_t>(0, truncate_to_int(value));
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double f = static_cast<double>(n);
    int u = 0;
    // Stops at index 4, the last unit, so larger counts stay in TB. The unit is chosen before the
    // text is rounded: 1048575 bytes are still just below 1024 KB and stay in KB.
    while (u < 4 && !(f < 1024.0)) {
        f /= 1024.0;
        ++u;
    }
    if (u == 0) return QString::number(n) + QLatin1String(" B");
    return format_fixed_q(f, 1) + u' ' + QLatin1String(units[u]);
}

QString _format_duration(std::optional<double> seconds) {
    if (!seconds) return QStringLiteral("?");
    if (std::isnan(*seconds)) return QStringLiteral("?");
    // Rounding comes before the split into fields, so 59.6 becomes 60 and shows as "1:00", not
    // "0:60".
    const std::int64_t total =
        std::max<std::int64_t>(0, truncate_to_int(round_half_even(*seconds)));
    const std::int64_t hours = total / 3600;
    const std::int64_t minutes = (total % 3600) / 60;
    const std::int64_t secs = total % 60;
    if (hours > 0)
        return QString::number(hours) + u':' + two_digits(minutes) + u':' + two_digits(secs);
    return QString::number(minutes) + u':' + two_digits(secs);
}

QVariantMap BookDownloadProgress::to_payload() const {
    const std::optional<double> pct = percent();
    const double speed = speed_bytes_per_second();
    const std::optional<double> eta = eta_seconds();

    const QString pct_text = pct ? format_fixed_q(*pct, 0) + u'%' : QStringLiteral("?%");
    const QString total_text =
        total_bytes_known ? _format_bytes(static_cast<double>(total_bytes)) : QStringLiteral("?");
    const QString sep = QStringLiteral(" - ");
    // With chapter 3 of 12 and 1024 of 4096 bytes after 2 seconds, line1 is "3/12 - 1.0 KB/4.0 KB
    // - 512 B/s" and line2 is "25% - 0:02/0:06".
    const QString line1 = QString::number(std::max<std::int64_t>(0, chapter_index)) + u'/' +
                          QString::number(std::max<std::int64_t>(0, total_chapters)) + sep +
                          _format_bytes(static_cast<double>(downloaded_bytes)) + u'/' + total_text +
                          sep + _format_bytes(static_cast<double>(truncate_to_int(speed))) +
                          QLatin1String("/s");
    const QString line2 =
        pct_text + sep + _format_duration(elapsed_seconds) + u'/' + _format_duration(eta);

    QVariantMap m;
    // The counters go out as they are; only the text above shows negative ones as 0.
    m.insert("chapter_index", QVariant::fromValue<qlonglong>(chapter_index));
    m.insert("total_chapters", QVariant::fromValue<qlonglong>(total_chapters));
    m.insert("downloaded_bytes", QVariant::fromValue<qlonglong>(downloaded_bytes));
    m.insert("total_bytes", QVariant::fromValue<qlonglong>(total_bytes));
    m.insert("total_bytes_known", total_bytes_known);
    m.insert("elapsed_seconds", elapsed_seconds);
    m.insert("eta_seconds", eta ? QVariant(*eta) : QVariant());
    m.insert("percent", pct ? QVariant(*pct) : QVariant());
    m.insert("speed_bytes_per_second", speed);
    m.insert("current_chapter_title",
             current_chapter_title.isNull() ? QString("") : current_chapter_title);
    m.insert("line1", line1);
    m.insert("line2", line2);
    return m;
}

// Takes in the same seven fields that the defaulted operator== compares. The derived figures
// follow from them and need no place here.
size_t qHash(const BookDownloadProgress& p, size_t seed) noexcept {
    return qHashMulti(seed, p.chapter_index, p.total_chapters, p.downloaded_bytes, p.total_bytes,
                      p.total_bytes_known, hash_key(p.elapsed_seconds), p.current_chapter_title);
}

}  // namespace vantoli
