/*
 * Turns a track's path and loosely typed numbers into display text: a source label, or a summary
 * line of six fields. The path is described first, and that description supplies both the label
 * and the format hint. Numbers pass through whole_number_of, which throws on a value it cannot
 * take; since they are all converted before the fields are joined, a bad one leaves no partial
 * line.
 */
#include "vantoli/domain/media_technical_info.h"

#include <cmath>

#include "vantoli/backend/cache/media_source.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

namespace {

// n / 1000 with the unit: the integer digits when that is whole, else `decimals` places.
QString thousands(std::int64_t n, int decimals, const char* unit) {
    const double k = static_cast<double>(n) / 1000.0;
    // A whole quotient drops its decimals: 48000 Hz gives "48kHz", while 44100 gives 44.1 and
    // keeps one place, "44.1kHz".
    const QString digits = k == std::trunc(k) ? format_fixed_q(k, 0) : format_fixed_q(k, decimals);
    return digits + QLatin1String(unit);
}

QString label_of(const MediaSourceDescriptor& d) {
    if (!d.is_network()) return QStringLiteral("LOCAL");
    return d.is_http() ? QStringLiteral("URL") : QStringLiteral("STREAM");
}

}  // namespace

QString media_source_label(const QString& path, const QVariant& duration_ms,
                           const QVariant& file_size) {
    // The label depends on the path alone; the numbers are only checked.
    whole_number_of(duration_ms);
    whole_number_of(file_size);
    return label_of(describe_media_source(path));
}

QString _format_sample_rate(const QVariant& sample_rate) {
    const std::int64_t n = whole_number_of(sample_rate);
    if (n <= 0) return QStringLiteral("-");
    return thousands(n, 1, "kHz");
}

QString _format_bitrate(const QVariant& bitrate) {
    const std::int64_t n = whole_number_of(bitrate);
    if (n <= 0) return QStringLiteral("-");
    return thousands(n, 0, "kbps");
}

QString _format_size(const QVariant& size_bytes) {
    const std::int64_t n = whole_number_of(size_bytes);
    if (n <= 0) return QStringLiteral("-");
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double s = static_cast<double>(n);
    int u = 0;
    // The bound on u keeps it inside the five units, so sizes past 1024 TB go on growing in TB.
    // Exactly 1024 bytes already counts as 1 KB.
    while (u < 4 && !(s < 1024.0)) {
        s /= 1024.0;
        ++u;
    }
    // Below 1024 nothing was divided, so the integer is printed as it came.
    if (u == 0) return QString::number(n) + u'B';
    // Fewer decimals as the number grows: 1536 bytes become 1.5 and print as "1.50KB", 102400
    // become 100.0 and print as "100KB".
    const int decimals = s < 10.0 ? 2 : (s < 100.0 ? 1 : 0);
    return format_fixed_q(s, decimals) + QLatin1String(units[u]);
}

QString format_media_technical_info(const QString& path, const QVariant& media_format,
                                    const QVariant& sample_rate, const QVariant& bitrate,
                                    const QVariant& channels, const QVariant& file_size,
                                    const QVariant& duration_ms) {
    return format_media_technical_info(describe_media_source(path), media_format, sample_rate, bitrate, channels,
                                       file_size, duration_ms);
}

QString format_media_technical_info(const MediaSourceDescriptor& d, const QVariant& media_format,
                                    const QVariant& sample_rate, const QVariant& bitrate,
                                    const QVariant& channels, const QVariant& file_size,
                                    const QVariant& duration_ms) {
    // As media_source_label: the numbers are only checked.
    whole_number_of(duration_ms);
    whole_number_of(file_size);
    const QString source = label_of(d);

    const QString& hint = d.format_hint;
    // A blank format name says as little as a missing one.
    const QString given =
        counts_as_empty(media_format) ? QString() : strip_blanks(media_format.toString());
    // The hint from the path wins; the stored format name counts only when there is no hint.
    QString format =
        !hint.isEmpty() ? hint : (!given.isEmpty() ? given : QStringLiteral("UNKNOWN"));
    // Upper case has to come before the comparison below, so that a stored "url" is caught like
    // "URL".
    format = strip_blanks(format).toUpper();
    // A source label stored as a format (tracks of addresses without an extension) is no format.
    if (format == u"LOCAL" || format == u"URL" || format == u"STREAM")
        format = hint.isEmpty() ? QStringLiteral("UNKNOWN") : hint.toUpper();

    const QString rate = _format_sample_rate(sample_rate);
    const QString bits = _format_bitrate(bitrate);
    const std::int64_t ch = whole_number_of(channels);
    const QString chans = ch > 0 ? QString::number(ch) + QLatin1String("ch") : QStringLiteral("-");
    const QString size = _format_size(file_size);

    const QString sep = QStringLiteral(" :: ");
    return source + sep + format + sep + rate + sep + bits + sep + chans + sep + size;
}

}  // namespace vantoli
