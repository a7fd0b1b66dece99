#pragma once

// The bookmark snapshot: what a user interface (or the quit, for the resume point) hands the
// bookmarks service to make a bookmark from. Keys: "playlist_id", "track_id", "position" (a
// fraction 0..1), "track_metadata" (the ten display fields of the track's row, or an empty map
// when the row is unknown) and "created_at".

#include <QString>
#include <QVariantMap>
#include <cstdint>

namespace vantoli {

// The display facts of one track as its playlist row holds them.
struct BookmarkTrackRow {
    QString title;
    QString artist;
    QString album;
    std::int64_t dur_ms = 0;
    QString path;
    QString ext;
    std::int64_t bitrate = 0;
    std::int64_t sample_rate = 0;
    std::int64_t channels = 0;
    std::int64_t file_size = 0;
};

// A duration as the bookmarks list shows it: "m:ss", or "h:mm:ss" from one hour on; "" for none
// (0 or less).
QString format_dur_ms(std::int64_t ms);

// The ten display fields: texts, the duration as formatted text, and whole numbers.
QVariantMap bookmark_track_metadata(const BookmarkTrackRow& row);

// A snapshot created now; the position is limited to 0..1 (anything that is no number gives 0).
QVariantMap bookmark_snapshot(std::int64_t playlist_id, std::int64_t track_id, double position,
                              const QVariantMap& track_metadata);

}  // namespace vantoli
