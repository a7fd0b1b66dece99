#include <gtest/gtest.h>

#include <limits>

#include "playlists_fixture.h"

namespace vantoli {
namespace {

TEST(TrackRef, ListFieldsAndSortKeysFollowTheirOwnVersions) {
    TrackRef t(1, 0, "/b/a.mp3");
    EXPECT_EQ(t.meta_ver, 0);
    EXPECT_EQ(t.ver, 0);
    EXPECT_TRUE(t.title.isEmpty());
    EXPECT_TRUE(t.sk_artist_title.isEmpty());

    t.set_list_meta(5, "T5", "A", "B", 1000, 44100, 128000, 2, 10, "MP3", "/c.png");
    t.set_list_meta(3, "T3", "", "", 0, 0, 0, 0, 0, "", "");  // older: ignored
    EXPECT_EQ(t.title, "T5");
    EXPECT_EQ(t.meta_ver, 5);
    t.set_list_meta(5, "again", "", "", 0, 0, 0, 0, 0, "", "");  // equal: stored again
    EXPECT_EQ(t.title, "again");
    EXPECT_EQ(t.dur_ms, 0);
    EXPECT_TRUE(t.cover_ref.isEmpty());
    EXPECT_EQ(t.ver, 0);  // the keys' version is apart

    t.set_sort_keys("n", "at", "ti", 4);
    t.set_sort_keys("x", "x", "x", 2);
    EXPECT_EQ(t.sk_trackno, "n");
    t.set_sort_keys("n2", QByteArray(), "t2", 6);
    EXPECT_EQ(t.ver, 6);
    EXPECT_TRUE(t.sk_artist_title.isEmpty());
    EXPECT_EQ(t.meta_ver, 5);

    const std::pair<int, QByteArray> modes[] = {{0, "at"}, {1, "n"}, {2, "at"}, {3, "t"},
                                                {4, "at"}, {5, "at"}, {99, "at"}, {-1, "at"}};
    t.set_sort_keys("n", "at", "t", 7);
    for (const auto& [mode, key] : modes) EXPECT_EQ(t.sort_key_for_mode(mode), key) << mode;
}

TEST(TrackIndex, KeepsEntryOrderThroughMovesAndErases) {
    std::vector<std::unique_ptr<TrackRef>> recs;
    for (int i = 1; i <= 5; ++i) recs.push_back(std::make_unique<TrackRef>(i, 0, QString::number(i)));
    TrackIndex index;
    for (auto& r : recs) index.put_last(r.get());
    auto order = [&] {
        std::vector<std::int64_t> out;
        for (TrackRef* t : index.in_order()) out.push_back(t->track_id);
        return out;
    };
    EXPECT_EQ(order(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    index.put_last(recs[1].get());
    index.put_last(recs[4].get());  // already last
    EXPECT_TRUE(index.erase(1));
    EXPECT_FALSE(index.erase(1));
    EXPECT_TRUE(index.erase(5));
    EXPECT_EQ(order(), (std::vector<std::int64_t>{3, 4, 2}));
    EXPECT_EQ(index.find(3), recs[2].get());
    EXPECT_EQ(index.find(5), nullptr);
    EXPECT_EQ(index.find_first([](const TrackRef& t) { return t.track_id % 2 == 0; }), recs[3].get());

    // Moving a record the index holds changes only its place; one never placed is entered.
    index.move_last(recs[2].get());
    EXPECT_EQ(order(), (std::vector<std::int64_t>{4, 2, 3}));
    EXPECT_EQ(index.find_first([](const TrackRef& t) { return t.track_id != 4; }), recs[1].get());
    auto unplaced = std::make_unique<TrackRef>(9, 0, "9");
    index.move_last(unplaced.get());
    EXPECT_EQ(index.find(9), unplaced.get());
    EXPECT_EQ(order(), (std::vector<std::int64_t>{4, 2, 3, 9}));
    EXPECT_TRUE(index.erase(9));

    TrackIndex moved = std::move(index);
    EXPECT_EQ(moved.size(), 3u);
    moved.put_last(recs[0].get());
    EXPECT_EQ(moved.in_order().back(), recs[0].get());
    EXPECT_TRUE(index.in_order().empty());  // NOLINT(bugprone-use-after-move): a moved-from index is empty
}

// The index is one flat table: ids that crowd one stretch of it (runs, powers of two apart, at
// the ends of the range), growth from empty, and erases that must close up what probing crossed.
TEST(TrackIndex, FindsEveryIdThroughGrowthAndErasesWhateverTheIdsAre) {
    const std::vector<std::int64_t> patterns[] = {
        [] {
            std::vector<std::int64_t> ids;
            for (std::int64_t i = 1; i <= 3000; ++i) ids.push_back(i);
            return ids;
        }(),
        [] {
            std::vector<std::int64_t> ids;
            for (std::int64_t i = 1; i <= 3000; ++i) ids.push_back(i << (i % 3 == 0 ? 12 : i % 3 == 1 ? 20 : 32));
            return ids;
        }(),
        [] {
            std::vector<std::int64_t> ids;
            std::uint64_t x = 12345;
            for (int i = 0; i < 3000; ++i) {
                x = x * 6364136223846793005ULL + 1442695040888963407ULL;
                ids.push_back(static_cast<std::int64_t>(x >> 1) | 1);
            }
            ids.push_back(std::numeric_limits<std::int64_t>::max());
            return ids;
        }(),
    };
    const auto ids_of = [](const std::vector<TrackRef*>& v) {
        std::vector<std::int64_t> out;
        for (const TrackRef* t : v) out.push_back(t->track_id);
        return out;
    };
    for (const auto& ids : patterns) {
        std::vector<std::unique_ptr<TrackRef>> recs;
        TrackIndex index;
        for (std::int64_t id : ids) {
            recs.push_back(std::make_unique<TrackRef>(id, 0, QString()));
            index.put_last(recs.back().get());
        }
        ASSERT_EQ(index.size(), ids.size());
        // Every other one out, from the far end, then every third of the rest.
        std::vector<bool> gone(recs.size());
        for (std::size_t k = recs.size(); k-- > 0;)
            if (k % 2 == 1 || k % 3 == 0) {
                EXPECT_TRUE(index.erase(recs[k]->track_id)) << recs[k]->track_id;
                gone[k] = true;
            }
        std::vector<TrackRef*> want;
        for (std::size_t k = 0; k < recs.size(); ++k) {
            EXPECT_EQ(index.find(recs[k]->track_id), gone[k] ? nullptr : recs[k].get()) << recs[k]->track_id;
            if (!gone[k]) want.push_back(recs[k].get());
        }
        EXPECT_EQ(index.size(), want.size());
        EXPECT_EQ(ids_of(index.in_order()), ids_of(want));
        EXPECT_FALSE(index.erase(recs[1]->track_id));
        // Entered again, the erased ones come last, and a second record under a held id replaces it.
        for (std::size_t k = 0; k < recs.size(); ++k)
            if (gone[k]) {
                index.put_last(recs[k].get());
                want.push_back(recs[k].get());
            }
        TrackRef twin(recs[2]->track_id, 0, QString());
        index.put_last(&twin);
        want.erase(std::find(want.begin(), want.end(), recs[2].get()));
        want.push_back(&twin);
        EXPECT_EQ(index.size(), recs.size());
        EXPECT_EQ(index.in_order(), want);
        EXPECT_EQ(index.find(recs[2]->track_id), &twin);
        EXPECT_EQ(index.placing(*recs[2]), 0u);
        // Room made ahead changes nothing held.
        index.reserve(20000);
        EXPECT_EQ(index.in_order(), want);
        index.clear();
        EXPECT_EQ(index.find(recs[2]->track_id), nullptr);
        EXPECT_TRUE(index.empty());
    }
}

TEST(PlaylistsState, ReindexGivesRepeatedAndInvalidIdsFreshOnes) {
    PlaylistsState s;
    auto a = std::make_unique<Playlist>(0, "Default");
    a->tracks.push_back(std::make_unique<TrackRef>(7, 9, "/a"));
    a->tracks.push_back(std::make_unique<TrackRef>(0, 0, "/b"));
    auto b = std::make_unique<Playlist>(4, "B");
    b->tracks.push_back(std::make_unique<TrackRef>(7, 0, "/c"));
    b->tracks.push_back(std::make_unique<TrackRef>(3, 0, "/d"));
    s._playlists.push_back(std::move(a));
    s._playlists.push_back(std::move(b));
    s.reindex();

    std::vector<std::int64_t> ids;
    for (TrackRef* t : s._track_index.in_order()) ids.push_back(t->track_id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{7, 8, 9, 3}));
    EXPECT_EQ(s._playlists[0]->tracks[0]->playlist_id, 0);
    EXPECT_EQ(s._playlists[1]->tracks[0]->playlist_id, 4);
    EXPECT_EQ(s._track_index.find(9)->path, "/c");
    EXPECT_EQ(s._next_tid, 10);
    EXPECT_EQ(s._next_pid, 5);
}

using PlaylistsServiceObject = PlaylistsFixture;

TEST_F(PlaylistsServiceObject, FreshServiceHoldsOnlyTheEmptyActiveDefault) {
    ASSERT_EQ(st()._playlists.size(), 1u);
    const Playlist& d = *st()._playlists[0];
    EXPECT_EQ(d.playlist_id, 0);
    EXPECT_EQ(d.name, "Default");
    EXPECT_TRUE(d.tracks.empty());
    EXPECT_EQ(d.current_index, -1);
    EXPECT_FALSE(d.auto_name);
    EXPECT_TRUE(d.shuffle_order.empty());
    EXPECT_EQ(d.shuffle_pos, -1);
    EXPECT_EQ(st()._active_pid, 0);
    EXPECT_EQ(st()._next_pid, 1);
    EXPECT_EQ(st()._next_tid, 1);
    EXPECT_EQ(st()._repeat_mode, 0);
    EXPECT_EQ(st()._order_mode, 0);
    EXPECT_EQ(svc->get_playing_id(), 0);
    EXPECT_EQ(scanner->starts(), 0);  // nothing runs before the first scan or start
}

TEST_F(PlaylistsServiceObject, ScannerStartsOnceAndNeverAfterStop) {
    const std::pair<int, int> workers[] = {{1, 1}, {2, 2}, {3, 3}, {8, 4}, {0, 2}, {-1, 2}};
    for (const auto& [cpus, n] : workers) EXPECT_EQ(PlaylistsService::scanner_workers(cpus), n) << cpus;

    svc->start();
    svc->start();
    EXPECT_EQ(scanner->starts(), 1);
    svc->stop();
    svc->stop();
    EXPECT_EQ(scanner->stops(), 2);

    // The application's own scanner: stopped once, it stays stopped.
    PlaylistsService::Options options;
    options.metadata = PlaylistsService::default_scanner(3);
    auto* meta = dynamic_cast<MetadataService*>(options.metadata.get());
    ASSERT_NE(meta, nullptr);
    PlaylistsService real(nullptr, options);
    EXPECT_EQ(meta->workers(), 3);
    real.stop();
    real.start();
    EXPECT_FALSE(meta->started());
}

TEST_F(PlaylistsServiceObject, PlayingContextFollowsTheLatch) {
    const auto p5 = svc->add_playlist("five");
    ASSERT_TRUE(svc->set_active(p5));
    core().latch_playing_context(3, 17);
    EXPECT_EQ(svc->get_playing_id(), 3);
    core().latch_playing_context(-1, 9);
    EXPECT_EQ(st()._playing_pid, 3);
    EXPECT_EQ(st()._playing_tid, 9);
    core().latch_playing_context(3, 0);
    EXPECT_EQ(svc->get_playing_id(), p5);
    core().latch_playing_context(4, -2);
    EXPECT_EQ(st()._playing_tid, 0);

    svc->set_repeat_mode(7);
    svc->set_play_order(-3);
    EXPECT_EQ(st()._repeat_mode, 7);
    EXPECT_EQ(st()._order_mode, -3);
}

}  // namespace
}  // namespace vantoli
