// The now-playing cover of a selection: known covers at once, the others looked for off the bus
// thread, and only the newest selection's cover shown.

#include "services/playlist/playlists_gateway_fixture.h"
#include "support/wait.h"

namespace vantoli {
namespace {

using CoverPump = PlaylistsGateway;

TEST_F(CoverPump, AKnownCoverIsSentWithTheSelection) {
    const QString track = file("known/01.mp3");
    const QString m3u = file("known/list.m3u");
    playlist_files[m3u] = {ImportItem{track, "One", "", "", 0, "/covers/front.png"}};
    post(PL_IMPORT_PLAYLIST_FILE, L({"Known", m3u}));
    settle();
    const auto pid = out_op(PLE_PLAYLIST_ADDED).back()->payload.toList().at(0).toLongLong();
    const auto tid = ids(pid).at(0);
    const auto got = ask(PL_SELECT_TRACK, L({test::I(pid), test::I(tid)}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->opcode, PLE_TRACK_SELECTED);
    EXPECT_EQ(got[1]->opcode, PLE_NOW_PLAYING_COVER);
    EXPECT_EQ(got[1]->payload.toList(), L({test::I(pid), test::I(tid), "/covers/front.png"}));
    EXPECT_EQ(got[1]->target, T_UI);
    EXPECT_EQ(scanner->cover_reads(), 0);

    // A selected track that cannot play resolves as no track: its cover is the empty one, at once.
    const QString gone = file("gone/01.mp3");
    add(pid, {gone});
    QFile::remove(gone);
    const auto got2 = ask(PL_SELECT_TRACK, L({test::I(pid), test::I(ids(pid).at(1))}));
    ASSERT_EQ(got2.size(), 2u);
    EXPECT_EQ(got2[0]->payload.toList(), L({0, 0, ""}));
    EXPECT_EQ(got2[1]->payload.toList(), L({0, 0, ""}));
}

TEST_F(CoverPump, OnlyTheNewestSelectionGetsItsCover) {
    const auto pid = new_playlist();
    QStringList tracks;
    for (const char* folder : {"a", "b", "c", "d"}) tracks << file(QString("%1/01.mp3").arg(folder));
    const QString cover_d = file("d/cover.jpg");
    file("a/cover.jpg");
    add(pid, tracks);
    const auto t = ids(pid);
    auto open = std::make_shared<Event>();
    scanner->set_cover_gate([open] { open->wait_for(HANG_GUARD_SEC); });

    const auto from = mark();
    post(PL_SELECT_TRACK, L({test::I(pid), test::I(t[0])}));
    ASSERT_TRUE(wait_until([&] { return scanner->cover_reads() == 1; }));
    for (int i = 1; i <= 3; ++i) post(PL_SELECT_TRACK, L({test::I(pid), test::I(t[static_cast<std::size_t>(i)])}));
    settle();
    EXPECT_TRUE(out_op(PLE_NOW_PLAYING_COVER, from).empty());
    open->set();
    ASSERT_TRUE(wait_op(PLE_NOW_PLAYING_COVER));
    ASSERT_TRUE(wait_until([&] { return scanner->cover_reads() == 2; }));
    settle();
    // The first track's cover was found but came too late; the second and third were replaced
    // before the pump got to them.
    const auto covers = out_op(PLE_NOW_PLAYING_COVER, from);
    ASSERT_EQ(covers.size(), 1u);
    EXPECT_EQ(covers[0]->payload.toList(), L({test::I(pid), test::I(t[3]), cover_d}));
    EXPECT_EQ(scanner->cover_reads(), 2);
    QString stored_a;
    QString stored_d;
    on_bus([&] {
        stored_a = model->state()._track_index.find(t[0])->cover_ref;
        stored_d = model->state()._track_index.find(t[3])->cover_ref;
    });
    EXPECT_TRUE(stored_a.isEmpty());
    EXPECT_EQ(stored_d, cover_d);

    // A remembered cover is known at once the next time.
    scanner->set_cover_gate({});
    const auto again = ask(PL_SELECT_TRACK, L({test::I(pid), test::I(t[3])}));
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1]->payload.toList(), L({test::I(pid), test::I(t[3]), cover_d}));
}

TEST_F(CoverPump, AFailedLookupAnswersTheEmptyCoverAndThePumpGoesOn) {
    const auto pid = new_playlist();
    add(pid, {file("x/01.mp3"), file("y/01.mp3")});
    const QString cover_y = file("y/folder.png");
    const auto t = ids(pid);
    scanner->set_cover_failure(true);
    post(PL_SELECT_TRACK, L({test::I(pid), test::I(t[0])}));
    ASSERT_TRUE(wait_op(PLE_NOW_PLAYING_COVER));
    EXPECT_EQ(out_op(PLE_NOW_PLAYING_COVER).back()->payload.toList(), L({test::I(pid), test::I(t[0]), ""}));
    // An unreadable file still has its folder's picture.
    post(PL_SELECT_TRACK, L({test::I(pid), test::I(t[1])}));
    ASSERT_TRUE(wait_op(PLE_NOW_PLAYING_COVER, 2));
    EXPECT_EQ(out_op(PLE_NOW_PLAYING_COVER).back()->payload.toList(), L({test::I(pid), test::I(t[1]), cover_y}));
}

// A user interface that starts while a track plays asks for the snapshot and is told the cover
// announced with the track's start; one looked for off the bus thread once it is found. Other
// askers of the snapshot (the launch, the periodic save) get none, and a new selection takes the
// old cover's place.
TEST_F(CoverPump, AUserInterfaceAskingForTheSnapshotIsToldTheNowPlayingCover) {
    const auto pid = new_playlist();
    add(pid, {file("p/01.mp3"), file("q/01.mp3")});
    const QString cover_p = file("p/cover.png");
    const auto t = ids(pid);
    const auto covers_with_snapshot = [&](std::int64_t reply_to) {
        std::vector<QVariantList> out;
        for (const auto& m : ask(PL_GET_SNAPSHOT, QVariant(), 0, reply_to))
            if (m->opcode == PLE_NOW_PLAYING_COVER) {
                EXPECT_EQ(m->target, T_UI);
                out.push_back(m->payload.toList());
            }
        return out;
    };
    EXPECT_TRUE(covers_with_snapshot(0).empty());  // nothing selected yet

    auto open = std::make_shared<Event>();
    scanner->set_cover_gate([open] { open->wait_for(HANG_GUARD_SEC); });
    post(PL_SELECT_TRACK, L({test::I(pid), test::I(t[0])}));
    ASSERT_TRUE(wait_until([&] { return scanner->cover_reads() == 1; }));
    // Still being looked for: it comes to every interface when found, not with the snapshot.
    EXPECT_TRUE(covers_with_snapshot(0).empty());
    open->set();
    ASSERT_TRUE(wait_op(PLE_NOW_PLAYING_COVER));
    settle();
    EXPECT_EQ(covers_with_snapshot(0), (std::vector<QVariantList>{L({test::I(pid), test::I(t[0]), cover_p})}));
    EXPECT_EQ(covers_with_snapshot(T_UI), (std::vector<QVariantList>{L({test::I(pid), test::I(t[0]), cover_p})}));
    EXPECT_TRUE(covers_with_snapshot(T_CLI).empty());

    // The next track has no picture: its empty cover replaces the first's.
    scanner->set_cover_gate({});
    const std::size_t announced = out_op(PLE_NOW_PLAYING_COVER).size();
    post(PL_SELECT_TRACK, L({test::I(pid), test::I(t[1])}));
    ASSERT_TRUE(wait_op(PLE_NOW_PLAYING_COVER, announced + 1));
    settle();
    EXPECT_EQ(covers_with_snapshot(0), (std::vector<QVariantList>{L({test::I(pid), test::I(t[1]), ""})}));
}

TEST_F(CoverPump, ShutdownDuringALookupSendsNothing) {
    const auto pid = new_playlist();
    add(pid, {file("z/01.mp3")});
    file("z/cover.png");
    auto open = std::make_shared<Event>();
    scanner->set_cover_gate([open] { open->wait_for(HANG_GUARD_SEC); });
    post(PL_SELECT_TRACK, L({test::I(pid), test::I(ids(pid).at(0))}));
    ASSERT_TRUE(wait_until([&] { return scanner->cover_reads() == 1; }));
    gw().shutdown(0);
    open->set();
    ASSERT_TRUE(wait_until([&] { return !gw().cover_pump_running(); }));
    settle();
    EXPECT_TRUE(out_op(PLE_NOW_PLAYING_COVER).empty());
}

}  // namespace
}  // namespace vantoli
