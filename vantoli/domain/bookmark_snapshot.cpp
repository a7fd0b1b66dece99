/*
 * Builds the maps that describe a track and a place in it, holding no state between calls. A track
 * row becomes display metadata with its length as text, and a snapshot joins such a map with its
 * identifiers, position and the current time.
 */
#include "vantoli/domain/bookmark_snapshot.h"

#include <algorithm>
#include <cmath>

#include "vantoli/domain/bookmark_models.h"

namespace vantoli {

// Part seconds are cut off, and a length of zero or less gives an empty text. 3725000 ms is 3725
// s, or 62 min, and gives "1:02:05"; 500 ms gives "0:00".
QString format_dur_ms(std::int64_t ms) {
    if (ms <= 0) return QString();
    std::int64_t seconds = ms / 1000;
    std::int64_t minutes = seconds / 60;
    // Hours must be taken before minutes are reduced below 60.
    const std::int64_t hours = minutes / 60;
    seconds %= 60;
    minutes %= 60;
    if (hours > 0) return QString::asprintf("%lld:%02lld:%02lld", static_cast<long long>(hours),
                                            static_cast<long long>(minutes), static_cast<long long>(seconds));
    return QString::asprintf("%lld:%02lld", static_cast<long long>(minutes), static_cast<long long>(seconds));
}

QVariantMap bookmark_track_metadata(const BookmarkTrackRow& row) {
    const auto whole = [](std::int64_t v) { return QVariant::fromValue<qlonglong>(v); };
    return {{QStringLiteral("title"), row.title},
            {QStringLiteral("artist"), row.artist},
            {QStringLiteral("album"), row.album},
            {QStringLiteral("duration"), format_dur_ms(row.dur_ms)},
            {QStringLiteral("path"), row.path},
            {QStringLiteral("ext"), row.ext},
            {QStringLiteral("bitrate"), whole(row.bitrate)},
            {QStringLiteral("sample_rate"), whole(row.sample_rate)},
            {QStringLiteral("channels"), whole(row.channels)},
            {QStringLiteral("file_size"), whole(row.file_size)}};
}

QVariantMap bookmark_snapshot(std::int64_t playlist_id, std::int64_t track_id, double position,
                              const QVariantMap& track_metadata) {
    // NaN and infinities give 0.0 here, whereas _clamp_0_1 turns NaN into 1.0. std::clamp alone
    // would let NaN through.
    const double fraction = std::isfinite(position) ? std::clamp(position, 0.0, 1.0) : 0.0;
    return {{QStringLiteral("playlist_id"), QVariant::fromValue<qlonglong>(playlist_id)},
            {QStringLiteral("track_id"), QVariant::fromValue<qlonglong>(track_id)},
            {QStringLiteral("position"), fraction},
            {QStringLiteral("track_metadata"), track_metadata},
            {QStringLiteral("created_at"), QVariant::fromValue<qlonglong>(_now_ms())}};
}

}  // namespace vantoli
