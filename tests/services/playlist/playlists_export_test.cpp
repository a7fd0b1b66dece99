// One playlist exported as a file in the asked format, or all playlists as the portable state:
// which tracks go out, and with which titles, durations and covers.

#include <gtest/gtest.h>

#include <QFile>

#include "services/playlist/playlists_fixture.h"
#include "support/qt_printers.h"
#include "support/recording_logger.h"
#include "vantoli/services/playlist/playlist_import.h"

namespace vantoli {
namespace {

// Builds playlists through the fixture, changes their tracks in the model where a test needs a
// state that adding does not give, exports them and checks the result. A test looks either at the
// first bytes or at the items read_back gets by writing the bytes to disk and parsing them. Those
// comparisons therefore depend on the writer and the parser agreeing, not on the writer alone.
struct PlaylistExportTest : PlaylistsFixture {
    // The items a reader finds in exported bytes, written to a file of the format's extension.
    std::vector<ImportItem> read_back(const QByteArray& bytes, const QString& ext) {
        // Calls with the same extension share this path, so each one replaces the bytes of the
        // last.
        const QString path = dir.path() + "/back." + ext;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        // Closing flushes what QFile still buffers; the parser opens the file by name and could
        // otherwise find it short.
        f.close();
        return parse_playlist_file(path);
    }
    static QStringList paths_of(const std::vector<ImportItem>& items) {
        QStringList out;
        for (const auto& i : items) out << i.path;
        return out;
    }
};

TEST_F(PlaylistExportTest, TheFormatNamePicksTheWriter) {
    const std::int64_t pid = playlist_with(files({"a/1.mp3"}), "Book");
    struct Case {
        const char* fmt;
        const char* starts;
    };
    // Case and surrounding spaces do not matter, and an unknown or empty name falls back to M3U.
    const Case cases[] = {
        {"m3u", "#EXTM3U\n"},  {" M3U8 ", "#EXTM3U\n"}, {"json", "#EXTM3U\n"}, {"", "#EXTM3U\n"},
        {"PLS", "[playlist]\n"}, {"xspf", "<?xml"},      {"Cue", "FILE \""},
    };
    for (const Case& c : cases) {
        const ExportedPlaylist out = svc->export_playlist_bytes(pid, c.fmt);
        EXPECT_EQ(out.playlist_id, pid) << c.fmt;
        EXPECT_EQ(out.name, "Book") << c.fmt;
        EXPECT_TRUE(out.bytes.startsWith(c.starts)) << c.fmt << ": " << out.bytes.left(40).toStdString();
    }
    // All playlists, whatever the id: the portable state.
    for (const std::int64_t any : {pid, std::int64_t{9999}}) {
        const ExportedPlaylist all = svc->export_playlist_bytes(any, " STATE ");
        EXPECT_EQ(all.playlist_id, -1);
        EXPECT_EQ(all.name, "vantoli_state");
        EXPECT_TRUE(all.bytes.startsWith("QLX1"));
        EXPECT_TRUE(svc->export_playlist_bytes(any, "native").bytes.startsWith("QLX1"));
    }
    // The id 0 also belongs to the Default playlist, so a miss shows in the empty name and bytes.
    const ExportedPlaylist none = svc->export_playlist_bytes(9999, "pls");
    EXPECT_EQ(none.playlist_id, 0);
    EXPECT_EQ(none.name, "");
    EXPECT_TRUE(none.bytes.isEmpty());
    // A nameless playlist goes out as "Playlist", the title XSPF and CUE writers receive.
    const std::int64_t nameless = playlist_with(files({"b/1.mp3"}), "x");
    // Cleared in the model after the add, so the export itself has to supply the fallback name.
    pl(nameless).name.clear();
    EXPECT_EQ(svc->export_playlist_bytes(nameless, "cue").name, "Playlist");
    EXPECT_TRUE(svc->export_playlist_bytes(nameless, "xspf").bytes.contains("<title>Playlist</title>"));
}

TEST_F(PlaylistExportTest, OnlyTracksThatCanPlayGoOut) {
    const QString book = file("c/book.mp3");
    const QStringList f = files({"c/1.mp3", "c/2.mp3", "c/3.mp3"});
    const QString stream = "http://127.0.0.1:1/live.mp3";
    // Both segments name a time range, in seconds, of the same book file; no file exists under the
    // full string.
    const QString seg1 = book + "#t=0.000,60.000";
    const QString seg2 = book + "#t=60.000,120.000";
    const std::int64_t pid = playlist_with({f[0], f[1], f[2], stream}, "Mixed");
    // Pushed straight into the model, past add_tracks, under ids picked by hand.
    pl(pid).tracks.push_back(std::make_unique<TrackRef>(9001, pid, seg1));
    pl(pid).tracks.push_back(std::make_unique<TrackRef>(9002, pid, seg2));
    pl(pid).tracks.push_back(std::make_unique<TrackRef>(9003, pid, QString()));
    // Removed after the add, so the export must check the disk itself. Of seven tracks, this one
    // and the one with an empty path drop out, leaving five; the stream stays though it has no
    // file.
    remove(f[1]);
    EXPECT_EQ(paths_of(read_back(svc->export_playlist_bytes(pid, "m3u").bytes, "m3u")),
              (QStringList{f[0], f[2], stream, seg1, seg2}));
    // Losing the one book file takes out both segments, so three of the five remain.
    remove(book);
    EXPECT_EQ(paths_of(read_back(svc->export_playlist_bytes(pid, "pls").bytes, "pls")), (QStringList{f[0], f[2], stream}));
}

TEST_F(PlaylistExportTest, ValuesAPlaylistFileGaveWinOverScannedOnes) {
    const QStringList f = files({"d/1.mp3", "d/2.mp3", "d/3.mp3"});
    const QString list = file("d/list.m3u");
    playlist_files[list] = {
        ImportItem{f[0], "From the list", "", "", 65000, "/covers/override.jpg"},
        ImportItem{f[1], "", "", "", 0, ""},
        ImportItem{f[2], "", "", "", 0, ""},
    };
    const std::int64_t pid = playlist_with({list}, "Overrides");
    ASSERT_EQ(pl(pid).tracks.size(), 3u);
    // Set after the add, so these values sit on the tracks beside those the list file gave. The
    // first track then has 1000 ms of its own against 65000 from the list.
    for (const auto& t : pl(pid).tracks) {
        t->title = "Scanned";
        t->dur_ms = 1000;
        t->cover_ref = "/covers/scanned.jpg";
    }
    const auto items = read_back(svc->export_playlist_bytes(pid, "xspf").bytes, "xspf");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].title, "From the list");
    EXPECT_EQ(items[0].dur_ms, 65000);
    EXPECT_EQ(items[0].cover_ref, "/covers/override.jpg");
    // An empty override title and an override duration of 0 keep the track's own values.
    EXPECT_EQ(items[1].title, "Scanned");
    EXPECT_EQ(items[1].dur_ms, 1000);
    EXPECT_EQ(items[1].cover_ref, "/covers/scanned.jpg");
}

TEST_F(PlaylistExportTest, APathWithALineBreakGoesOutAsItsFileAddressOrIsLeftOutWithAWarning) {
    const auto logger = std::make_shared<test::RecordingLogger>();
    PlaylistsService::Options options;
    options.metadata = scanner;
    // Replaces the service from SetUp, which has no logger. The options carry no core, so pl() and
    // st() still reach the earlier model; from here on the test goes through svc only.
    svc = std::make_unique<PlaylistsService>(logger, options);
    const QString broken = file("e/Part\n2.mp3");
    // A stream has no file on disk to give an address for, so this is the entry left out.
    const QString stream = "http://127.0.0.1:1/live\n.mp3";
    const std::int64_t pid = playlist_with({broken, stream}, "Breaks");
    for (const char* fmt : {"m3u", "pls", "cue"}) {
        SCOPED_TRACE(fmt);
        // The parser must turn the address back into the real path, line break included.
        EXPECT_EQ(paths_of(read_back(svc->export_playlist_bytes(pid, fmt).bytes, fmt)), QStringList{broken});
    }
    // One warning for each of the three exports, as each leaves out the stream.
    EXPECT_EQ(logger->matching(LogLevel::Warning, "[PLAYLISTS] left out of the").size(), 3u);
}

}  // namespace
}  // namespace vantoli
