/*
 * Exercises the in-memory playlist model from the bottom up: one track record, the index that
 * finds records by id and lists them in entry order, the renumbering of a whole state, and the
 * service on top. The index tests keep the records in a vector of owning pointers and hand the
 * index bare ones, so a record must stay alive for as long as it is indexed. Beside the index they
 * keep a plain vector, mostly called want, changed in step with it and compared after each batch
 * of changes. The service tests run on the shared fixture, whose scripted scanner counts starts
 * and stops.
 */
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
    // Version 2 is below the stored 4, so the whole call is dropped and "n" stays.
    t.set_sort_keys("x", "x", "x", 2);
    EXPECT_EQ(t.sk_trackno, "n");
    // A newer version replaces all three keys together: the null artist-title key clears the old
    // "at" instead of leaving it in place.
    t.set_sort_keys("n2", QByteArray(), "t2", 6);
    EXPECT_EQ(t.ver, 6);
    EXPECT_TRUE(t.sk_artist_title.isEmpty());
    EXPECT_EQ(t.meta_ver, 5);

    // Only mode 1 picks the track number key and only mode 3 the title key. The other modes here,
    // with the unknown 99 and -1, fall back to the artist-title key.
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
    // Putting in a held record moves it to the end without a second entry: 1 2 3 4 5 becomes 1 3 4
    // 5 2, then 1 3 4 2 5 after the next call. Erasing 1 and 5 leaves 3 4 2.
    index.put_last(recs[1].get());
    index.put_last(recs[4].get());  // already last
    EXPECT_TRUE(index.erase(1));
    EXPECT_FALSE(index.erase(1));
    EXPECT_TRUE(index.erase(5));
    EXPECT_EQ(order(), (std::vector<std::int64_t>{3, 4, 2}));
    EXPECT_EQ(index.find(3), recs[2].get());
    EXPECT_EQ(index.find(5), nullptr);
    // The search goes by entry order, not by id: in 3 4 2 the first even id is 4, although 2 is
    // smaller.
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
    // The new index must go on with the order it took over, so record 1, erased earlier, now comes
    // after 3.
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
            // The shifts keep the ids distinct, which the size check below depends on. For i << 12
            // to equal j << 20, i would have to be 256 * j, but 256 leaves 1 when divided by 3, so
            // i and j would share a remainder and hence a shift. Meeting the 32-bit shift would
            // take an i of at least 4,096.
            for (std::int64_t i = 1; i <= 3000; ++i) ids.push_back(i << (i % 3 == 0 ? 12 : i % 3 == 1 ? 20 : 32));
            return ids;
        }(),
        [] {
            std::vector<std::int64_t> ids;
            std::uint64_t x = 12345;
            for (int i = 0; i < 3000; ++i) {
                // A fixed seed and unsigned wraparound give the same scattered ids on every run.
                x = x * 6364136223846793005ULL + 1442695040888963407ULL;
                // Dropping one bit keeps the value from going negative, and setting the lowest one
                // keeps it from being 0.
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
        // One downward pass does both removals; comparing before the decrement lets the unsigned k
        // reach 0 and stop. Positions 2, 4, 8, 10 and so on survive. The checks below count on
        // position 1 being gone and position 2 being held.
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
        // The index keeps only the address of this local, which is destroyed before the index is;
        // the clear at the end of the round drops it first.
        TrackRef twin(recs[2]->track_id, 0, QString());
        index.put_last(&twin);
        want.erase(std::find(want.begin(), want.end(), recs[2].get()));
        want.push_back(&twin);
        EXPECT_EQ(index.size(), recs.size());
        EXPECT_EQ(index.in_order(), want);
        EXPECT_EQ(index.find(recs[2]->track_id), &twin);
        // placing answers for this very record, not for its id: the id is still held, but by the
        // twin, so the replaced record gives 0.
        EXPECT_EQ(index.placing(*recs[2]), 0u);
        // Room made ahead changes nothing held.
        index.reserve(20000);
        EXPECT_EQ(index.in_order(), want);
        index.clear();
        EXPECT_EQ(index.find(recs[2]->track_id), nullptr);
        EXPECT_TRUE(index.empty());
    }
}

// A full table moves its entries to the bigger one a few places per put, so no put moves all of
// them at once; meanwhile every entry is found, erased, put in again and listed from whichever
// table it is in.
TEST(TrackIndex, GrowsAFewPlacesPerPutAndAnswersFromBothTablesMeanwhile) {
    constexpr std::int64_t kIds = 6000;
    std::vector<std::unique_ptr<TrackRef>> recs;
    for (std::int64_t id = 1; id <= kIds; ++id) recs.push_back(std::make_unique<TrackRef>(id, 0, QString()));
    std::vector<TrackRef*> want;  // entry order
    TrackIndex index;
    // A failed ASSERT in here leaves only the lambda, and the test runs on.
    const auto check = [&] {
        ASSERT_EQ(index.size(), want.size());
        EXPECT_EQ(index.in_order(), want);
        // Indexed by id, with slot 0 unused. An id that is not held keeps its null, so the loop
        // also proves that erased ids are not found.
        std::vector<TrackRef*> by_id(kIds + 1, nullptr);
        for (TrackRef* t : want) by_id[static_cast<std::size_t>(t->track_id)] = t;
        for (std::int64_t id = 1; id <= kIds; ++id) EXPECT_EQ(index.find(id), by_id[static_cast<std::size_t>(id)]) << id;
        const std::int64_t odd_after = 3001;
        // Stays null when no held record matches, and find_first must then return null too.
        TrackRef* first_odd = nullptr;
        for (TrackRef* t : want)
            if (t->track_id % 2 == 1 && t->track_id >= odd_after) {
                first_odd = t;
                break;
            }
        EXPECT_EQ(index.find_first([&](const TrackRef& t) { return t.track_id % 2 == 1 && t.track_id >= odd_after; }),
                  first_odd);
    };
    int growths = 0;
    bool checked_midway = false;
    for (auto& r : recs) {
        const std::size_t before = index.places_to_move();
        index.put_last(r.get());
        want.push_back(r.get());
        const std::size_t after = index.places_to_move();
        // A put that starts a growth already moves its first places. With the put that brings
        // 2,049 entries, size() - 1 is 2,048, so 4,096 places less one step must still wait.
        if (before == 0 && after > 0) {
            ++growths;
            // The table left had room for twice what it held: nearly all of its places wait.
            EXPECT_GE(after, 2 * (index.size() - 1) - TrackIndex::GROWTH_STEP);
        } else if (before > 0) {
            // Each later put moves exactly one step until none are left; the comparison keeps the
            // unsigned subtraction from wrapping on the last one.
            EXPECT_EQ(after, before > TrackIndex::GROWTH_STEP ? before - TrackIndex::GROWTH_STEP : 0);
        }
        // Halfway through the growth from 4,096 places: erase, put in again and replace, in both
        // tables.
        if (!checked_midway && index.size() > 2048 && after > 0 && after < 2048) {
            checked_midway = true;
            check();
            std::vector<TrackRef*> kept;
            for (TrackRef* t : want)
                if (t->track_id % 5 == 0)
                    EXPECT_TRUE(index.erase(t->track_id)) << t->track_id;
                else
                    kept.push_back(t);
            // Replaced only after the loop, which is still walking want while it erases.
            want = kept;
            EXPECT_FALSE(index.erase(5));
            check();
            // Id 5 is at position 4, hence the id - 1. A multiple of 5 above 2,048 that was
            // already in stays out for good, as the outer loop does not come back to it.
            for (std::int64_t id = 5; id <= 2048; id += 5) {
                index.put_last(recs[static_cast<std::size_t>(id - 1)].get());
                want.push_back(recs[static_cast<std::size_t>(id - 1)].get());
            }
            TrackRef twin(7, 0, QString());
            index.put_last(&twin);
            want.erase(std::find(want.begin(), want.end(), recs[6].get()));
            want.push_back(&twin);
            check();
            EXPECT_EQ(index.placing(*recs[6]), 0u);
            // The twin ends with this block, so the lasting record must take id 7 back before
            // then, or the index would keep a dangling pointer.
            index.put_last(recs[6].get());
            want.pop_back();
            want.push_back(recs[6].get());
        }
    }
    EXPECT_TRUE(checked_midway);
    // Ten doublings lead from 16 to 16,384, but a growth that finishes within the put that began
    // it leaves nothing waiting and is not counted.
    EXPECT_GE(growths, 8);  // from 16 places to 16,384
    check();
    // A reserve ends a growth under way at once, and loses nothing.
    TrackIndex other;
    // The 2,049th entry is one more than half of 4,096 places, so the last put leaves a growth
    // under way.
    for (int k = 0; k < 2049; ++k) other.put_last(recs[static_cast<std::size_t>(k)].get());
    ASSERT_GT(other.places_to_move(), 0u);
    other.reserve(10000);
    EXPECT_EQ(other.places_to_move(), 0u);
    EXPECT_EQ(other.size(), 2049u);
    for (int k = 0; k < 2049; ++k) EXPECT_EQ(other.find(k + 1), recs[static_cast<std::size_t>(k)].get());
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
    // The first holder of 7 keeps it. The 0 of "/b" and the second 7 of "/c" get 8 and 9, above
    // the highest id in use, while 3 is valid and stays. The next track id is then 10, and the
    // next playlist id 4 + 1.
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
    // The worker count follows the processors up to 4; a count of 0 or less gives 2.
    const std::pair<int, int> workers[] = {{1, 1}, {2, 2}, {3, 3}, {8, 4}, {0, 2}, {-1, 2}};
    for (const auto& [cpus, n] : workers) EXPECT_EQ(PlaylistsService::scanner_workers(cpus), n) << cpus;

    svc->start();
    svc->start();
    EXPECT_EQ(scanner->starts(), 1);
    svc->stop();
    svc->stop();
    // Repeated starts reach the scanner once, but each stop is passed on.
    EXPECT_EQ(scanner->stops(), 2);

    // The application's own scanner: stopped once, it stays stopped.
    PlaylistsService::Options options;
    options.metadata = PlaylistsService::default_scanner(3);
    auto* meta = dynamic_cast<MetadataService*>(options.metadata.get());
    ASSERT_NE(meta, nullptr);
    PlaylistsService real(nullptr, options);
    EXPECT_EQ(meta->workers(), 3);
    // Stopping before any start is enough to make the later start do nothing.
    real.stop();
    real.start();
    EXPECT_FALSE(meta->started());
}

TEST_F(PlaylistsServiceObject, PlayingContextFollowsTheLatch) {
    const auto p5 = svc->add_playlist("five");
    ASSERT_TRUE(svc->set_active(p5));
    core().latch_playing_context(3, 17);
    EXPECT_EQ(svc->get_playing_id(), 3);
    // A negative playlist id leaves the latched 3 alone, while the track id is still replaced.
    core().latch_playing_context(-1, 9);
    EXPECT_EQ(st()._playing_pid, 3);
    EXPECT_EQ(st()._playing_tid, 9);
    // Track id 0 means nothing is latched, so the playing id falls back to the active playlist
    // even though 3 was passed.
    core().latch_playing_context(3, 0);
    EXPECT_EQ(svc->get_playing_id(), p5);
    // A negative track id is stored as 0.
    core().latch_playing_context(4, -2);
    EXPECT_EQ(st()._playing_tid, 0);

    // Both modes are stored as given, without a range check.
    svc->set_repeat_mode(7);
    svc->set_play_order(-3);
    EXPECT_EQ(st()._repeat_mode, 7);
    EXPECT_EQ(st()._order_mode, -3);
}

}  // namespace
}  // namespace vantoli
