// The reads of playlist files: an import's file and the playlist files an add names, read off the
// bus thread and added a chunk at a time.

#include "services/playlist/playlists_workflows_fixture.h"

namespace vantoli {
namespace {

TEST_F(PlaylistsWorkflows, APlaylistFileBecomesANewPlaylistWithItsItems) {
    const QString m3u = file("books/book.m3u8");
    playlist_files[m3u] = {item("/b/01.mp3", "One"), item("/b/02.mp3", "Two"), item("/b/03.mp3")};
    const auto from = mark();
    post(PL_IMPORT_PLAYLIST_FILE, L({"Book", m3u, dir.path() + "/books"}));
    settle();
    const auto added = out_op(PLE_PLAYLIST_ADDED, from);
    ASSERT_EQ(added.size(), 1u);
    const auto pid = added[0]->payload.toList().at(0).toLongLong();
    EXPECT_EQ(added[0]->payload.toList().at(1), "Book");
    EXPECT_EQ(workflow(pid, 2, from),
              (std::vector<Ev>{{"add", 0, 1}, {"added", 3, 0}, {"add", 1, 1}, {"scan", 0, 3}}));
    EXPECT_EQ(ask(PL_GET_LAST_ADD_DIR, L({test::I(pid)})).at(0)->payload.toList().at(1), dir.path() + "/books");

    // Without a path only the playlist is made; an unreadable payload makes "New Playlist".
    auto a = ask(PL_IMPORT_PLAYLIST_FILE, L({"Only"}));
    EXPECT_EQ(a.size(), 2u);
    a = ask(PL_IMPORT_PLAYLIST_FILE, QVariant(3));
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0]->payload.toList().at(1), "New Playlist");
}

// A playlist file among an add's entries is read off the bus thread, and its items go in a chunk
// at a time like any other entries, each with the values the file gave it; the file still counts
// as one entry of the add's progress.
TEST_F(PlaylistsWorkflows, APlaylistFileInAnAddIsReadAsideAndItsItemsGoInByChunks) {
    const QString m3u = file("books/long.m3u8");
    constexpr int N = 2 * PlaylistsRuntime::ADD_CHUNK + 7;
    std::vector<ImportItem> items;
    for (int i = 0; i < N; ++i) items.push_back(item(QString("/long/%1.mp3").arg(i), QString("Chapter %1").arg(i)));
    playlist_files[m3u] = items;
    std::thread::id bus_thread;
    std::thread::id read_thread;
    on_bus([&] { bus_thread = std::this_thread::get_id(); });
    on_read = [&](const QString&) { read_thread = std::this_thread::get_id(); };
    const auto pid = new_playlist("Long");
    const auto started = gw().imports_started();
    const auto from = mark();
    post(PL_ADD_TRACKS, L({test::I(pid), L({"/before.mp3", m3u, "/after.mp3"})}), 50);
    settle();
    EXPECT_EQ(gw().imports_started(), started + 1);
    EXPECT_NE(read_thread, std::thread::id());
    EXPECT_NE(read_thread, bus_thread);
    EXPECT_EQ(workflow(pid, 50, from), (std::vector<Ev>{{"add", 0, 3},
                                                        {"added", 512, 0},
                                                        {"added", 512, 0},
                                                        {"added", N + 2 - 1024, 0},
                                                        {"add", 3, 3},
                                                        {"scan", 0, N + 2}}));
    const std::vector<std::int64_t> added = ids(pid);
    ASSERT_EQ(added.size(), static_cast<std::size_t>(N + 2));
    QStringList paths;
    std::vector<QString> titles;
    on_bus([&] {
        for (const std::int64_t id : added) {
            const TrackRef* t = model->state()._track_index.find(id);
            paths << (t ? t->path : QString());
            const auto ov = model->meta_overrides().find(id);
            titles.push_back(ov == model->meta_overrides().end() ? QString() : ov->second.title);
        }
    });
    EXPECT_EQ(paths.front(), "/before.mp3");
    EXPECT_EQ(paths.back(), "/after.mp3");
    for (int i : {0, PlaylistsRuntime::ADD_CHUNK, N - 1}) {
        EXPECT_EQ(paths[i + 1], QString("/long/%1.mp3").arg(i));
        EXPECT_EQ(titles[static_cast<std::size_t>(i + 1)], QString("Chapter %1").arg(i)) << i;
    }
    EXPECT_TRUE(titles.front().isEmpty());
    EXPECT_TRUE(titles.back().isEmpty());
}

// A playlist file named after the Default playlist fills that playlist, announced under its id and
// the request's correlation, instead of making a second one or waiting for a playlist never made.
TEST_F(PlaylistsWorkflows, APlaylistFileNamedDefaultFillsTheDefaultPlaylist) {
    const QString m3u = file("lists/Default.m3u8");
    playlist_files[m3u] = {item("/d/01.mp3", "One"), item("/d/02.mp3")};
    const auto from = mark();
    post(PL_IMPORT_PLAYLIST_FILE, L({"Default", m3u}), 77);
    settle();
    const auto announced = out_op(PLE_PLAYLIST_ADDED, from);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0]->payload.toList(), (QVariantList{0, "Default"}));
    EXPECT_EQ(announced[0]->corr_id, 77);
    const auto added = out_op(PLE_TRACKS_ADDED, from);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]->payload.toList().at(0).toLongLong(), 0);
    EXPECT_EQ(added[0]->payload.toList().at(1).toList().size(), 2);
    EXPECT_EQ(svc->playlists_page(0, 100).rows.size(), 1u) << "no second playlist";
}

// The import's playlist file is read off the bus thread: while the read is held, the playlist is
// announced and the bus answers; the tracks follow once the file is back.
TEST_F(PlaylistsWorkflows, AnImportReadsItsFileOffTheBusThread) {
    const QString m3u = file("slow/book.m3u");
    playlist_files[m3u] = {item("/s/01.mp3", "One"), item("/s/02.mp3")};
    auto entered = std::make_shared<Event>();
    auto gate = std::make_shared<Event>();
    on_read = [entered, gate](const QString&) {
        entered->set();
        gate->wait_for(HANG_GUARD_SEC);
    };
    const auto from = mark();
    post(PL_IMPORT_PLAYLIST_FILE, L({"Slow", m3u}));
    ASSERT_TRUE(entered->wait_for(HANG_GUARD_SEC));
    ASSERT_TRUE(tap.settle());  // delivered while the file is being read
    ASSERT_EQ(out_op(PLE_PLAYLIST_ADDED, from).size(), 1u);
    EXPECT_TRUE(out_op(PLE_TRACKS_ADDED, from).empty());
    gate->set();
    settle();
    const auto added = out_op(PLE_TRACKS_ADDED, from);
    ASSERT_EQ(added.size(), 1u);
    const QVariantList items = added[0]->payload.toList().at(1).toList();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].toList().at(1), "/s/01.mp3");
    EXPECT_EQ(items[1].toList().at(1), "/s/02.mp3");
    // What the file said about its entries is kept, as for a file read on the spot.
    const std::int64_t pid = out_op(PLE_PLAYLIST_ADDED, from)[0]->payload.toList().at(0).toLongLong();
    const std::int64_t tid = ids(pid).at(0);
    QString title;
    on_bus([&] {
        const auto it = model->meta_overrides().find(tid);
        if (it != model->meta_overrides().end()) title = it->second.title;
    });
    EXPECT_EQ(title, "One");
}

}  // namespace
}  // namespace vantoli
