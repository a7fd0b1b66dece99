/*
 * Checks the pieces a bookmark is saved from: the duration text, the display fields of a track
 * row, and the snapshot that joins them with ids and a position.
 */
#include "vantoli/domain/bookmark_snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/qt_printers.h"

namespace vantoli {
namespace {

// Milliseconds are cut, not rounded: 999 gives 0:00 and 3599999 gives 59:59. Zero and negative
// lengths give empty text, so an unknown length does not look like a very short track.
TEST(BookmarkSnapshot, DurationTexts) {
    const struct {
        std::int64_t ms;
        const char* text;
    } cases[] = {{0, ""}, {-5, ""}, {999, "0:00"}, {61000, "1:01"}, {3599999, "59:59"}, {3600000, "1:00:00"},
                 {90061000, "25:01:01"}};
    for (const auto& c : cases) EXPECT_EQ(format_dur_ms(c.ms), c.text) << c.ms;
}

TEST(BookmarkSnapshot, TheTenDisplayFieldsAndAPositionWithinTheTrack) {
    BookmarkTrackRow row;
    row.title = "Глава 1";
    row.dur_ms = 61000;
    row.path = "/books/one.mp3";
    row.ext = "mp3";
    row.sample_rate = 44100;
    const QVariantMap meta = bookmark_track_metadata(row);
    // Fields the row leaves unset still appear, as empty text or 0.
    EXPECT_EQ(meta, (QVariantMap{{"title", "Глава 1"}, {"artist", ""}, {"album", ""}, {"duration", "1:01"},
                                 {"path", "/books/one.mp3"}, {"ext", "mp3"}, {"bitrate", 0LL}, {"sample_rate", 44100LL},
                                 {"channels", 0LL}, {"file_size", 0LL}}));

    const struct {
        double in, out;
    } positions[] = {{0.25, 0.25}, {-0.5, 0.0}, {1.7, 1.0}, {std::nan(""), 0.0},
                     {std::numeric_limits<double>::infinity(), 0.0}};
    // Finite positions are clamped to 0..1, but infinity goes to 0, as NaN does, not to 1.
    for (const auto& p : positions) {
        const QVariantMap snap = bookmark_snapshot(3, 7, p.in, meta);
        EXPECT_EQ(snap.value("position").toDouble(), p.out) << p.in;
        EXPECT_EQ(snap.value("playlist_id").toLongLong(), 3);
        EXPECT_EQ(snap.value("track_id").toLongLong(), 7);
        EXPECT_EQ(snap.value("track_metadata").toMap(), meta);
        EXPECT_GT(snap.value("created_at").toLongLong(), 0);
    }
}

}  // namespace
}  // namespace vantoli
