// The snapshot answer: a long one made a step at a time while the other requests wait.

#include "services/playlist/playlists_gateway_fixture.h"

namespace vantoli {
namespace {

// A snapshot of many tracks is made over several deliveries, so the bus goes on meanwhile; it is
// still that of one moment: a change asked for right behind it is not in it, and its event comes
// after it.
TEST_F(PlaylistsGateway, ALongSnapshotIsMadeInStepsAndIsThatOfTheMomentItWasAskedFor) {
    const auto pid = new_playlist("Long");
    const auto other = new_playlist("Other");
    const QString extra = file("extra.wav");
    on_bus([&] {
        QStringList a, b;
        for (int i = 0; i < 30000; ++i) a << QString("/books/Long/Chapter %1.mp3").arg(i);
        for (int i = 0; i < 9000; ++i) b << QString("/books/Other/Part %1.mp3").arg(i);
        model->add_tracks(pid, a);
        model->add_tracks(other, b);
    });
    // The snapshot's payload taken apart: the rows of each playlist as they are.
    struct Seen {
        QVariantList head;
        std::vector<std::tuple<std::int64_t, QString, QList<TrackListItem>>> playlists;
        bool operator==(const Seen&) const = default;
    };
    auto seen = [](const QVariantList& p) {
        Seen r{p.mid(0, 3), {}};
        for (const auto& entry : p.at(3).toList()) {
            const QVariantList e = entry.toList();
            r.playlists.emplace_back(e.at(0).toLongLong(), e.at(1).toString(), e.at(2).value<QList<TrackListItem>>());
        }
        return r;
    };
    auto in_one_go = [&] {
        Seen r;
        on_bus([&] {
            const PlaylistsSnapshot snap = svc->snapshot();
            r.head = L({test::I(snap.active_id), test::I(snap.repeat_mode), test::I(snap.order_mode)});
            for (const auto& p : snap.playlists) r.playlists.emplace_back(p.playlist_id, p.name, p.rows);
        });
        return r;
    };
    struct Case {
        const char* what;
        std::int64_t op;
        std::function<QVariantList()> payload;
        std::int64_t event;
    };
    const std::vector<Case> cases = {
        {"tracks removed", PL_REMOVE_TRACKS, [&] { return L({test::I(pid), payload::qint_list({ids(pid).at(5), ids(pid).at(20000)})}); },
         PLE_TRACKS_REMOVED},
        {"tracks added", PL_ADD_TRACKS, [&] { return L({test::I(other), L({extra})}); }, PLE_TRACKS_ADDED},
        {"playlist renamed", PL_RENAME_PLAYLIST, [&] { return L({test::I(other), "Renamed"}); }, PLE_PLAYLIST_RENAMED},
        {"active playlist", PL_SET_ACTIVE, [&] { return L({test::I(pid)}); }, PLE_PLAYLIST_ACTIVE_CHANGED},
    };
    std::int64_t corr = 70;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Seen expected = in_one_go();
        const QVariantList change = c.payload();
        const auto from = mark();
        const auto all_from = tap.all().size();
        post(PL_GET_SNAPSHOT, QVariant(), ++corr, 55590);
        post(c.op, change);
        settle();
        const auto got = answers(from);
        std::size_t snapshot_at = got.size(), event_at = got.size(), stats_at = got.size();
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i]->opcode == PLE_SNAPSHOT && snapshot_at == got.size()) snapshot_at = i;
            if (got[i]->opcode == PLE_PLAYLIST_STATS && got[i]->corr_id == corr && stats_at == got.size()) stats_at = i;
            if (got[i]->opcode == c.event && event_at == got.size()) event_at = i;
        }
        ASSERT_LT(snapshot_at, got.size());
        EXPECT_EQ(got[snapshot_at]->target, 55590);
        EXPECT_EQ(got[snapshot_at]->corr_id, corr);
        EXPECT_TRUE(seen(got[snapshot_at]->payload.toList()) == expected);
        EXPECT_EQ(stats_at, snapshot_at + 1);
        ASSERT_LT(event_at, got.size());
        EXPECT_GT(event_at, snapshot_at);
        // The change is in the playlists now.
        EXPECT_FALSE(in_one_go() == expected);
        // The rows took more than one delivery.
        const auto all = tap.all();
        std::size_t steps = 0;
        for (std::size_t i = all_from; i < all.size(); ++i)
            if (all[i]->opcode == PL_INTERNAL_REPLY_STEP) ++steps;
        EXPECT_GE(steps, 2u);
    }
}

}  // namespace
}  // namespace vantoli
