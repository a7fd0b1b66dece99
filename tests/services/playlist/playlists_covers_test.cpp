// The cover of the playing track: what is known at once, the embedded picture and the images in
// the track's folder.
#include <gtest/gtest.h>

#include <thread>

#include "playlists_fixture.h"
#include "support/audio_gen.h"
#include "support/qt_printers.h"
#include "support/recording_logger.h"

namespace vantoli {
namespace {

struct Covers : PlaylistsFixture {
    QString png, jpg;  // real pictures, copied under the names a case needs

    void SetUp() override {
        PlaylistsFixture::SetUp();
        QDir().mkpath(dir.path() + "/src");
        png = generate_image(dir.path() + "/src", ImageSpec{ImageFormat::PNG, 16, 16, "red"}, "p.png");
        jpg = generate_image(dir.path() + "/src", ImageSpec{ImageFormat::JPEG, 16, 16, "blue"}, "j.jpg");
    }
    // A folder holding the named entries (a name ending in "/" is a sub-folder), and the path
    // of a track in it.
    QString folder(const QString& name, const QStringList& entries) {
        const QString d = dir.path() + "/" + name;
        QDir().mkpath(d);
        for (const QString& e : entries) {
            if (e.endsWith(u'/')) {
                QDir().mkpath(d + "/" + e);
                continue;
            }
            const QString src = e.endsWith(QLatin1String(".png"), Qt::CaseInsensitive) ? png : jpg;
            EXPECT_TRUE(QFile::copy(src, d + "/" + e)) << e.toStdString();
        }
        return d + "/track.mp3";
    }
};

TEST_F(Covers, FolderImagesByNameRules) {
    struct Case {
        const char* name;
        QStringList entries;
        QString artist, album;
        QString want;  // entry name, or "" for none
    };
    const Case cases[] = {
        {"exact", {"folder.png", "Cover.JPG"}, "", "", "Cover.JPG"},
        {"exact-before-prefix", {"cover_back.jpg", "front.png"}, "", "", "front.png"},
        {"prefix", {"a.png", "thumbnail.jpg"}, "", "", "thumbnail.jpg"},
        {"sorted", {"b.jpg", "scan.tif", "A.png"}, "", "", "A.png"},
        {"words", {"a.jpg", "z The Artist - Great Album.png"}, "the artist", "Great  Album!", "z The Artist - Great Album.png"},
        {"cyrillic", {"a.jpg", "Пушкин.png"}, "пушкин", "", "Пушкин.png"},
        {"no-match", {"b.jpg", "c.png"}, "", "Missing", "b.jpg"},
        {"folder-named-cover", {"cover.jpg/", "x.png"}, "", "", "x.png"},
        {"no-images", {"notes.txt", "cover.tif"}, "", "", ""},
        {"hidden-ext", {".jpg"}, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString track = folder(c.name, c.entries);
        const QString want = c.want.isEmpty() ? QString() : dir.path() + "/" + c.name + "/" + c.want;
        EXPECT_EQ(PlaylistsService::_find_folder_cover_for_path(track, c.artist, c.album), want);
    }
    const QString track = folder("segments", {"cover.png"});
    EXPECT_EQ(PlaylistsService::_find_folder_cover_for_path(track + "#t=10.000,20.000"),
              dir.path() + "/segments/cover.png");
    EXPECT_EQ(PlaylistsService::_find_folder_cover_for_path(dir.path() + "/segments/../segments/x.mp3"),
              dir.path() + "/segments/cover.png");
    EXPECT_EQ(PlaylistsService::_find_folder_cover_for_path("http://127.0.0.1:9/segments/x.mp3"), "");
    EXPECT_EQ(PlaylistsService::_find_folder_cover_for_path(dir.path() + "/nowhere/x.mp3"), "");
    EXPECT_EQ(PlaylistsService::_find_folder_cover_for_path("x.mp3"), "");
    EXPECT_EQ(PlaylistsService::_find_folder_cover_for_path(""), "");
}

using CoversInMemory = PlaylistsFixture;

TEST_F(CoversInMemory, ImmediateAnswerFromMemory) {
    const QString list = file("l.m3u");
    playlist_files[list] = {{"/a.mp3", "", "", "", 0, "/covers/list.png"}};
    const auto p = svc->add_playlist("P");
    svc->add_tracks(p, {list, "/b.mp3", "/c.mp3"});
    const auto a = id_at(p, 0), b = id_at(p, 1), c = id_at(p, 2);
    pl(p).tracks[0]->cover_ref = "/covers/own.png";
    pl(p).tracks[1]->cover_ref = "/covers/b.png";

    EXPECT_EQ(svc->immediate_now_playing_cover(p, a), QString("/covers/list.png"));
    EXPECT_EQ(svc->immediate_now_playing_cover(p, b), QString("/covers/b.png"));
    EXPECT_EQ(svc->immediate_now_playing_cover(p, c), std::nullopt);
    EXPECT_EQ(svc->immediate_now_playing_cover(p, 999), std::nullopt);
    EXPECT_EQ(svc->immediate_now_playing_cover(p, 0), QString(""));
    EXPECT_EQ(svc->immediate_now_playing_cover(999, b), QString(""));
    EXPECT_EQ(svc->resolve_now_playing_cover(999, b), "");
}

TEST_F(Covers, SlowLookupTriesTheEmbeddedPictureThenTheFolderAndRemembers) {
    const QString with_folder = folder("book", {"a.png", "Zed Ann - Tales.jpg"});
    const QString bare = folder("bare", {});
    const auto p = playlist_with({with_folder, bare});
    const auto t1 = id_at(p, 0), t2 = id_at(p, 1);

    // The scanner's entry names the artist and album the folder search matches by.
    MetadataEntry e(t1, with_folder);
    e.artist = "Ann";
    e.album = "Tales";
    scanner->set_cover_entry(t1, e);
    const QString expected = dir.path() + "/book/Zed Ann - Tales.jpg";
    EXPECT_EQ(svc->resolve_now_playing_cover(p, t1, with_folder), expected);
    EXPECT_EQ(pl(p).tracks[0]->cover_ref, expected);
    EXPECT_EQ(svc->immediate_now_playing_cover(p, t1), expected);

    // An embedded picture wins and is remembered.
    MetadataEntry embedded(t2, bare);
    embedded.cover_ref = "/covers/track_2.png";
    scanner->set_cover_entry(t2, embedded);
    EXPECT_EQ(svc->resolve_now_playing_cover(p, t2, bare), "/covers/track_2.png");
    EXPECT_EQ(pl(p).tracks[1]->cover_ref, "/covers/track_2.png");

    // A failing read leaves the folder, without words to match; a track unknown to the index
    // remembers nothing. The scanner answers unreadable files itself, so a read that throws is
    // a fault, and the job's logger is told.
    scanner->set_cover_failure(true);
    auto log = std::make_shared<test::RecordingLogger>();
    NowPlayingCoverJob job = svc->now_playing_cover_job(p, 999, with_folder);
    job.logger = log;
    EXPECT_FALSE(job.track_known);
    EXPECT_EQ(PlaylistsService::resolve_cover_job(job), (FoundCover{dir.path() + "/book/a.png", false}));
    EXPECT_EQ(log->matching(LogLevel::Warning, "[PLAYLISTS] "),
              std::vector<std::string>{"[PLAYLISTS] the embedded cover of track 999 could not be read: unreadable file"});
    EXPECT_EQ(PlaylistsService::resolve_cover_job(svc->now_playing_cover_job(p, 999, bare)), FoundCover{});
}

TEST_F(Covers, TheSlowHalfWorksOnCopiesWhileTheStateChanges) {
    const QString track = folder("copies", {"cover.png"});
    const auto p = playlist_with({track, "/other.mp3"});
    const auto tid = id_at(p, 0);
    const NowPlayingCoverJob job = svc->now_playing_cover_job(p, tid);
    EXPECT_EQ(job.track_path, track);

    // The track goes while the lookup runs on its own thread.
    svc->remove_tracks(p, {tid});
    FoundCover found;
    std::thread worker([&] { found = PlaylistsService::resolve_cover_job(job); });
    worker.join();
    EXPECT_EQ(found, (FoundCover{dir.path() + "/copies/cover.png", true}));
    svc->store_found_cover(tid, found.cover);  // the track is gone: nothing to remember it on
    EXPECT_TRUE(pl(p).tracks[0]->cover_ref.isEmpty());

    const auto again = playlist_with({track});
    const auto tid2 = id_at(again, 0);
    const FoundCover second = PlaylistsService::resolve_cover_job(svc->now_playing_cover_job(again, tid2));
    svc->store_found_cover(tid2, second.cover);
    EXPECT_EQ(pl(again).tracks[0]->cover_ref, dir.path() + "/copies/cover.png");
}

}  // namespace
}  // namespace vantoli
