#include "vantoli/ui/widgets/internet_cache_settings_dialog.h"

#include <QSettings>
#include <QString>
#include <algorithm>
#include <limits>
#include <optional>

namespace vantoli {

namespace {

constexpr std::int64_t INT64_TOP = std::numeric_limits<std::int64_t>::max();

// A whole number written in decimal, with an optional sign; one too long for 64 bits saturates.
// Anything else (empty, a fraction, an exponent, letters) is no value.
std::optional<std::int64_t> whole_number(const QSettings& settings, const char* key) {
    const QVariant v = settings.value(QString::fromLatin1(key));
    if (!v.isValid()) return std::nullopt;
    const QString text = v.toString().trimmed();
    int i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9') return std::nullopt;
        const int digit = text[i].unicode() - u'0';
        value = value > (INT64_TOP - digit) / 10 ? INT64_TOP : value * 10 + digit;
    }
    return negative ? -value : value;
}

std::int64_t at_least_one(std::optional<std::int64_t> value, std::int64_t fallback) {
    if (!value || *value == 0) return fallback;
    return std::max<std::int64_t>(1, *value);
}

}  // namespace

MediaCachePolicy saved_media_cache_policy(const QSettings& settings) {
    MediaCachePolicy policy;
    const std::optional<std::int64_t> gb = whole_number(settings, "internet_cache/max_size_gb");
    if (!gb || *gb == 0) {
        policy.max_bytes = DEFAULT_MEDIA_CACHE_MAX_BYTES;
    } else {
        const std::int64_t whole_gb = std::max<std::int64_t>(1, *gb);
        policy.max_bytes = whole_gb > INT64_TOP / BYTES_PER_GB ? INT64_TOP : whole_gb * BYTES_PER_GB;
    }
    policy.retention_days =
        at_least_one(whole_number(settings, "internet_cache/retention_days"), DEFAULT_MEDIA_CACHE_RETENTION_DAYS);
    return policy;
}

}  // namespace vantoli
