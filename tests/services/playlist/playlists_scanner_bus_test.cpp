// The playlists gateway with the real metadata scanner on a real bus: tagged chapters generated
// with ffmpeg are read by the scanner's workers, merged by the flushes the pump asks for, name
// the playlist after their album and sort by their track numbers.

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <map>

#include "support/audio_gen.h"
#include "support/bus_tap.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/playlist/playlists_bus_handler.h"
#include "vantoli/services/playlist/playlists_service.h"
#include "support/test_values.h"

namespace vantoli {
namespace {


TEST(PlaylistsWithTheScanner, TaggedChaptersAreMergedNamedAndSortedByTrackNumber) {
    QTemporaryDir dir(QDir::homePath() + "/scanned-XXXXXX");
    ASSERT_TRUE(dir.isValid());
    // File names in another order than the track numbers.
    const std::vector<std::pair<QString, int>> chapters = {{"a", 3}, {"b", 1}, {"c", 4}, {"d", 2}};
    QVariantList paths;
    for (const auto& [name, number] : chapters) {
        AudioParams wanted;
        wanted.codec = AudioCodec::MP3;
        wanted.seconds = 0.5;
        wanted.file_name = name + ".mp3";
        wanted.tags.title = QString("Part %1").arg(number);
        wanted.tags.artist = "The Author";
        wanted.tags.album = "The Book";
        wanted.tags.track = number;
        paths << generate_audio(dir.path(), wanted);
    }

    auto bus = std::make_shared<EventBus>();
    test::BusTap tap(*bus);
    {
        PlaylistsService svc(bus, nullptr);  // the application's scanner
        auto post = [&](std::int64_t op, const QVariant& payload, std::int64_t corr = 0) {
            bus->post(BusMessage(T_PLAYLISTS_SERVICE, op, payload, corr, 0, T_UI));
        };
        post(PL_ADD_PLAYLIST, QVariantList{""});
        ASSERT_TRUE(tap.wait_opcode(PLE_PLAYLIST_ADDED, 1));
        const std::int64_t pid = tap.with_opcode(PLE_PLAYLIST_ADDED)[0]->payload.toList().at(0).toLongLong();
        post(PL_ADD_TRACKS, QVariantList{test::I(pid), paths});

        // Every chapter's row comes back with its tags; the playlist is named after its album.
        ASSERT_TRUE(tap.wait_count(
            [pid](const BusMessage& m) {
                return m.opcode == PLE_PLAYLIST_RENAMED && m.payload.toList() == QVariantList{test::I(pid), "The Author - The Book"};
            },
            1));
        std::map<QString, TrackListItem> rows;
        for (const auto& m : tap.with_opcode(PLE_TRACKS_META_UPDATED))
            for (const TrackListItem& row : m->payload.toList().at(1).value<QList<TrackListItem>>()) rows[row.path] = row;
        ASSERT_EQ(rows.size(), 4u);
        for (std::size_t i = 0; i < chapters.size(); ++i) {
            const TrackListItem& row = rows[paths[static_cast<qsizetype>(i)].toString()];
            EXPECT_EQ(row.title, QString("Part %1").arg(chapters[i].second));
            EXPECT_EQ(row.artist, "The Author");
            EXPECT_GT(row.meta_ver, 0);
            EXPECT_GT(row.dur_ms, 400);
        }

        // Every key is known: the sort runs at once and orders by track number.
        post(PL_SORT, QVariantList{test::I(pid), PL_SORT_MODE_TRACKNO}, 61);
        ASSERT_TRUE(tap.wait_opcode(PLE_SORT_DONE, 1));
        const auto chunks = tap.with_opcode(PLE_SORT_ORDER_CHUNK);
        ASSERT_EQ(chunks.size(), 1u);
        QStringList sorted;
        for (const QVariant& id : chunks[0]->payload.toList().at(3).toList())
            for (const auto& [path, row] : rows)
                if (row.track_id == id.toLongLong()) sorted << row.title;
        EXPECT_EQ(sorted, (QStringList{"Part 1", "Part 2", "Part 3", "Part 4"}));

        // A resolved chapter carries the stream facts the scanner read.
        post(PL_RESOLVE_TRACK, QVariantList{test::I(pid), test::I(rows[paths[1].toString()].track_id)}, 62);
        ASSERT_TRUE(tap.wait_opcode(PLE_TRACK_RESOLVED, 1));
        const QVariantList resolved = tap.with_opcode(PLE_TRACK_RESOLVED)[0]->payload.toList();
        ASSERT_EQ(resolved.size(), 4);
        EXPECT_EQ(resolved.at(2), paths[1]);
        EXPECT_GT(resolved.at(3).toMap().value("sample_rate").toLongLong(), 0);
        EXPECT_GT(resolved.at(3).toMap().value("dur_ms").toLongLong(), 400);
        svc.shutdown_gateway(5.0);
    }
    bus->shutdown(1.0);
}

}  // namespace
}  // namespace vantoli
