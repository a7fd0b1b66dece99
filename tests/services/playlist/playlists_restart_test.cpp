// The playlists across a restart: written to the state file at quit, read back by a new service
// at start-up; after a stored blob this version cannot read (storage keeps a copy of it), the
// playlists are saved and read back as usual.

#include <gtest/gtest.h>

#include <QFile>

#include "services/playlist/playlists_fixture.h"
#include "support/qt_printers.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/playlist/playlists_persistence.h"
#include "vantoli/services/playlist/playlists_state_codec.h"
#include "vantoli/services/storage/storage_service.h"

namespace vantoli {
namespace {

struct PlaylistsRestartTest : PlaylistsFixture {
    QString state_file() const { return dir.path() + "/state.bin"; }

    // A quit: the playlists' blob written to the state file.
    void quit() { ASSERT_TRUE(StorageService(state_file()).write_blob(STORE_KEY_PLAYLISTS, svc->export_state_bytes())); }
    // A start: a new service given what the state file holds; answers the import's result.
    bool start() {
        const QByteArray stored = StorageService(state_file()).read_blob(STORE_KEY_PLAYLISTS);
        scanner = std::make_shared<ScriptedScanner>();
        PlaylistsFixture::SetUp();
        return svc->import_state_bytes(stored);
    }
};

// 10 playlists of 10,000 tracks each, every field set, covers shared by the tracks of a book.
PlaylistsState big_library() {
    PlaylistsState st;
    std::int64_t tid = 5;
    for (int p = 0; p < 10; ++p) {
        const std::int64_t pid = p == 0 ? 0 : p * 3;
        auto pl = std::make_unique<Playlist>(pid, p == 0 ? QString("Default") : QString::fromUtf8("Полка %1").arg(p));
        pl->current_index = p * 999;
        pl->last_add_dir = QString("/home/l/Books/%1").arg(p);
        for (int i = 0; i < 10000; ++i) {
            const QString book = QString("/home/l/Books/%1/Book %2").arg(p).arg(i / 20);
            auto t = std::make_unique<TrackRef>(tid, pid, QString("%1/%2.mp3").arg(book).arg(i % 20));
            tid += 2;
            t->meta_ver = 2;
            t->title = QString::fromUtf8("Глава %1").arg(i);
            t->artist = QString("Author %1").arg(i % 37);
            t->album = QString("Book %1").arg(i / 20);
            t->dur_ms = 1000 + i;
            t->sample_rate = 44100;
            t->bitrate = 64000;
            t->channels = 1 + i % 2;
            t->file_size = 100000 + i;
            t->ext = "mp3";
            t->cover_ref = book + "/cover.jpg";
            t->sk_trackno = QByteArray::number(i);
            t->sk_artist_title = QByteArray("a\0t", 3) + QByteArray::number(i);
            t->sk_title = QByteArray::number(i * 7);
            t->ver = 2;
            pl->tracks.push_back(std::move(t));
        }
        st._playlists.push_back(std::move(pl));
    }
    st._active_pid = 9;
    st._repeat_mode = 3;
    st._order_mode = 1;
    return st;
}

TEST_F(PlaylistsRestartTest, AHundredThousandTracksSurviveARestart) {
    core().replace_state(big_library());
    const QByteArray before = encode_playlists_state(st());
    quit();
    ASSERT_TRUE(start());
    // The writer stores every field it reads back, so equal blobs mean equal playlists.
    EXPECT_EQ(encode_playlists_state(st()), before);
    ASSERT_EQ(st()._playlists.size(), 10u);
    EXPECT_EQ(svc->get_active_id(), 9);
    EXPECT_EQ(st()._repeat_mode, 3);
    EXPECT_EQ(st()._order_mode, 1);
    const Playlist& shelf = pl(27);
    EXPECT_EQ(shelf.name, QString::fromUtf8("Полка 9"));
    EXPECT_EQ(shelf.current_index, 9 * 999);
    ASSERT_EQ(shelf.tracks.size(), 10000u);
    EXPECT_EQ(shelf.tracks.back()->track_id, 5 + 2 * 99999);
    EXPECT_EQ(shelf.tracks.back()->cover_ref, "/home/l/Books/9/Book 499/cover.jpg");
    EXPECT_EQ(shelf.tracks.back()->sk_artist_title, QByteArray("a\0t9999", 7));
    expect_index_consistent();
    // New ids never repeat a restored one.
    const std::int64_t added = svc->add_playlist("After");
    EXPECT_GT(added, 27);
}

TEST_F(PlaylistsRestartTest, AfterAStoredBlobThatCannotBeReadThePlaylistsAreSavedAsUsual) {
    QByteArray damaged = [&] {
        playlist_with(files({"a/1.mp3", "a/2.mp3"}), "Lost");
        return svc->export_state_bytes();
    }();
    damaged[damaged.size() - 3] = static_cast<char>(damaged[damaged.size() - 3] ^ 0x5A);
    for (const QByteArray& stored : {damaged, QByteArray("PLS4\x01\x78\x9c", 7), QByteArray("\xff\xfe garbage")}) {
        ASSERT_TRUE(StorageService(state_file()).write_blob(STORE_KEY_PLAYLISTS, stored));
        EXPECT_FALSE(start());
        svc->add_playlist("Fresh");
        quit();
        ASSERT_TRUE(start());
        EXPECT_EQ(st()._playlists.back()->name, "Fresh");
    }
}

}  // namespace
}  // namespace vantoli
