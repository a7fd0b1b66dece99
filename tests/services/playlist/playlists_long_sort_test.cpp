// Sorts of long playlists: their keys copied a step at a time, the order computed on a worker.

#include <algorithm>
#include <random>

#include "services/playlist/playlists_workflows_fixture.h"

namespace vantoli {
namespace {

// Sorts of playlists long enough to be sorted a step at a time, off the bus thread.
struct LongSorts : PlaylistsWorkflows {
    static constexpr std::size_t N = 6000;

    // A playlist of `n` tracks (paths in a few folders, in no order) put in on the bus thread, as
    // an add and the flush of their scans would leave them: a sort reads only keys and paths.
    std::int64_t long_playlist(std::size_t n, const std::function<QByteArray(std::size_t)>& key) {
        const auto pid = new_playlist("Long");
        on_bus([&] {
            QStringList paths;
            for (std::size_t i = 0; i < n; ++i)
                paths << QString("/books/Part %1/Chapter %2.mp3").arg((i * 7) % 13).arg((i * 7919) % n);
            const auto added = model->add_tracks(pid, paths);
            std::vector<SortKeysItem> k;
            for (std::size_t i = 0; i < added.size(); ++i) {
                const QByteArray b = key(i);
                k.push_back(keys(added[i].first, b, b, b, 1));
            }
            svc->update_sort_keys_batch(k);
        });
        return pid;
    }
    // The ids as a sort by the scanned byte keys orders them: unsigned bytes, a prefix first,
    // equal keys in their order.
    std::vector<std::int64_t> by_keys(const std::vector<std::int64_t>& order, std::int64_t mode) {
        std::vector<std::pair<std::int64_t, QByteArray>> keyed;
        on_bus([&] {
            for (const auto id : order) keyed.emplace_back(id, model->state()._track_index.find(id)->sort_key_for_mode(mode));
        });
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            return std::lexicographical_compare(
                reinterpret_cast<const unsigned char*>(a.second.constData()),
                reinterpret_cast<const unsigned char*>(a.second.constData()) + a.second.size(),
                reinterpret_cast<const unsigned char*>(b.second.constData()),
                reinterpret_cast<const unsigned char*>(b.second.constData()) + b.second.size());
        });
        std::vector<std::int64_t> r;
        for (const auto& [id, k] : keyed) r.push_back(id);
        return r;
    }
    // The same paths sorted in one go by another model.
    static std::vector<QString> in_one_go(const std::vector<QString>& paths, std::int64_t mode) {
        PlaylistsCore other(&PlaylistsService::is_path_playable);
        other.ensure_default();
        other.add_tracks(0, QStringList(paths.begin(), paths.end()));
        EXPECT_TRUE(other.sort_playlist_if_ready(0, mode));
        std::vector<QString> r;
        for (const auto& t : other.find_playlist(0)->tracks) r.push_back(t->path);
        return r;
    }
    std::vector<QString> paths_of(std::int64_t pid) {
        std::vector<QString> r;
        on_bus([&] {
            for (const auto& t : model->find_playlist(pid)->tracks) r.push_back(t->path);
        });
        return r;
    }
    std::int64_t sorts_started() {
        std::int64_t n = 0;
        on_bus([&] { n = gw().sorts_started(); });
        return n;
    }
    // The sort's own events from `from` on: started, the chunks' ids in order, done.
    struct Reported {
        QVariantList started;
        std::vector<std::int64_t> offsets;
        std::vector<std::int64_t> order;
        std::vector<QVariantList> done;
        std::size_t progress = 0;
    };
    Reported reported(std::size_t from) {
        Reported r;
        for (const auto& m : answers(from)) {
            const QVariantList p = m->payload.toList();
            if (m->opcode == PLE_SORT_STARTED) r.started = p;
            if (m->opcode == PLE_SORT_PROGRESS) ++r.progress;
            if (m->opcode == PLE_SORT_DONE) r.done.push_back(p);
            if (m->opcode != PLE_SORT_ORDER_CHUNK) continue;
            r.offsets.push_back(p.at(2).toLongLong());
            EXPECT_EQ(p.at(2).toLongLong(), static_cast<std::int64_t>(r.order.size()));
            for (auto id : as_ids(p.at(3))) r.order.push_back(id);
        }
        return r;
    }
};

TEST_F(LongSorts, TheOrderAndTheEventsAreThoseOfASortInOneGo) {
    std::mt19937 rng(7);
    struct Case {
        const char* what;
        std::int64_t mode;
        std::function<QByteArray(std::size_t)> key;
    };
    const std::vector<Case> cases = {
        // Few distinct short keys: many equal ones keep their order, one is another's prefix.
        {"short equal keys", PL_SORT_MODE_TRACKNO,
         [](std::size_t i) { return QByteArray("k") + QByteArray(static_cast<int>(i % 3), 'a'); }},
        // Long keys alike in their first eight bytes, bytes above 0x7f among them.
        {"long keys", PL_SORT_MODE_TITLE,
         [&rng](std::size_t) {
             QByteArray k("same-headX", 10);
             k[9] = static_cast<char>(rng() % 256);
             return k + QByteArray::number(static_cast<int>(rng() % 50));
         }},
        {"names", PL_SORT_MODE_NAME, [](std::size_t) { return QByteArray("x"); }},
        {"folders and names", PL_SORT_MODE_FOLDER_AND_NAME, [](std::size_t) { return QByteArray("x"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto pid = long_playlist(N, c.key);
        const auto before = ids(pid);
        const auto paths_before = paths_of(pid);
        const auto started = sorts_started();
        const auto from = mark();
        post(PL_SORT, L({test::I(pid), test::I(c.mode)}));
        ASSERT_TRUE(wait_out([&](const BusMessage& m) {
            return m.opcode == PLE_SORT_DONE && m.payload.toList().at(0).toLongLong() == pid;
        }));
        settle();
        EXPECT_EQ(sorts_started(), started + 1);  // on a worker
        const Reported r = reported(from);
        ASSERT_EQ(r.started.size(), 4);
        const auto corr = r.started.at(2).toLongLong();
        EXPECT_EQ(r.started, L({test::I(pid), test::I(c.mode), test::I(corr), test::I(N)}));
        EXPECT_EQ(r.progress, 0u);
        EXPECT_EQ(r.offsets.size(), (N + 511) / 512);
        ASSERT_EQ(r.done.size(), 1u);
        EXPECT_EQ(r.done[0], L({test::I(pid), test::I(corr)}));
        const auto now = ids(pid);
        EXPECT_EQ(r.order, now);
        if (c.mode == PL_SORT_MODE_NAME || c.mode == PL_SORT_MODE_FOLDER_AND_NAME)
            EXPECT_EQ(paths_of(pid), in_one_go(paths_before, c.mode));
        else
            EXPECT_EQ(now, by_keys(before, c.mode));
        // Every track is still found by its id, at its playlist.
        on_bus([&] {
            for (const auto id : now) {
                const TrackRef* t = model->state()._track_index.find(id);
                ASSERT_NE(t, nullptr);
                EXPECT_EQ(t->playlist_id, pid);
            }
        });
    }
}

TEST_F(LongSorts, ALongPlaylistWithATrackWithoutItsKeyWaitsForItsScan) {
    scanning();
    scanner->hold();
    const auto pid = long_playlist(N, [](std::size_t i) { return i == N - 1 ? QByteArray() : QByteArray("k"); });
    const auto t = ids(pid);
    std::int64_t missing = 0;
    on_bus([&] {
        for (const auto id : t)
            if (model->state()._track_index.find(id)->sort_key_for_mode(1).isEmpty()) missing = id;
    });
    const auto from = mark();
    post(PL_SORT, L({test::I(pid), PL_SORT_MODE_TRACKNO}), 31);
    ASSERT_TRUE(wait_op(PLE_SORT_PROGRESS));
    settle();
    const Reported r = reported(from);
    EXPECT_EQ(r.progress, 1u);
    EXPECT_EQ(out_op(PLE_SORT_PROGRESS, from).at(0)->payload.toList(), L({test::I(pid), 31, test::I(N - 1), test::I(N)}));
    EXPECT_TRUE(r.done.empty());
    EXPECT_TRUE(r.order.empty());
    ASSERT_FALSE(scanner->enqueued().empty());
    EXPECT_EQ(scanner->enqueued().back().priority, -10);
    ASSERT_EQ(scanner->enqueued().back().items.size(), 1u);
    EXPECT_EQ(scanner->enqueued().back().items[0].first, missing);
    EXPECT_EQ(ids(pid), t);
    scanner->release();
}

// The worker is held while the bus goes on: the bus answers, and a change made meanwhile is in
// the order the sort applies, which is that of the playlist as it then stands.
TEST_F(LongSorts, TheBusGoesOnWhileTheOrderIsComputedAndAChangeMeanwhileIsKept) {
    struct Case {
        const char* what;
        std::function<void(LongSorts&, std::int64_t pid, const std::vector<std::int64_t>& ids)> change;
    };
    const std::vector<Case> cases = {
        {"tracks removed",
         [](LongSorts& f, std::int64_t pid, const std::vector<std::int64_t>& t) {
             f.ask(PL_REMOVE_TRACKS, L({test::I(pid), L({test::I(t[0]), test::I(t[N / 2])})}));
         }},
        {"tracks added",
         [](LongSorts& f, std::int64_t pid, const std::vector<std::int64_t>&) {
             f.on_bus([&] {
                 const auto added = f.model->add_tracks(pid, QStringList{"/books/new 1.mp3", "/books/new 2.mp3"});
                 f.svc->update_sort_keys_batch({keys(added[0].first, "a", "a", "a", 1), keys(added[1].first, "zz", "zz", "zz", 1)});
             });
         }},
        {"keys changed",
         [](LongSorts& f, std::int64_t, const std::vector<std::int64_t>& t) {
             f.on_bus([&] { f.svc->update_sort_keys_batch({keys(t[5], "0", "0", "0", 2), keys(t[6], "~", "~", "~", 2)}); });
         }},
        {"order changed",
         [](LongSorts& f, std::int64_t pid, const std::vector<std::int64_t>& t) {
             f.ask(PL_MOVE_TRACKS, L({test::I(pid), L({test::I(t[N - 1])}), 0}));
         }},
    };
    std::int64_t corr = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++corr;
        std::mt19937 rng(11);
        const auto pid = long_playlist(N, [&rng](std::size_t) { return QByteArray::number(static_cast<int>(rng() % 1000)); });
        const auto t = ids(pid);
        auto entered = std::make_shared<Event>();
        auto go = std::make_shared<Event>();
        gw().set_sort_worker_hook([entered, go] {
            entered->set();
            go->wait_for(HANG_GUARD_SEC);
        });
        const auto started = sorts_started();
        const auto from = mark();
        post(PL_SORT, L({test::I(pid), PL_SORT_MODE_TRACKNO}), corr);
        ASSERT_TRUE(entered->wait_for(HANG_GUARD_SEC));
        // Asked while the order is being computed, answered before it is applied.
        const auto stats = ask(PL_GET_PLAYLIST_STATS, L({test::I(pid)}));
        ASSERT_FALSE(stats.empty());
        EXPECT_EQ(stats.back()->opcode, PLE_PLAYLIST_STATS);
        EXPECT_TRUE(out_op(PLE_SORT_DONE, from).empty());
        EXPECT_EQ(ids(pid), t);
        c.change(*this, pid, t);
        const auto changed = ids(pid);
        go->set();
        ASSERT_TRUE(wait_out([corr](const BusMessage& m) {
            return m.opcode == PLE_SORT_DONE && m.payload.toList().at(1).toLongLong() == corr;
        }, 1));
        settle();
        gw().set_sort_worker_hook({});
        EXPECT_EQ(sorts_started(), started + 2);  // the first order was left for one of the list as it stands
        const Reported r = reported(from);
        ASSERT_EQ(r.done.size(), 1u);
        const auto now = ids(pid);
        EXPECT_EQ(now, by_keys(changed, PL_SORT_MODE_TRACKNO));
        EXPECT_EQ(r.order, now);
    }
}

// A sort that waited for a key ends at the flush that brings it, or with the scan when the key
// never comes. For a long playlist both go the stepped way; the order and the events must be those
// of the same sort in one go (the runtime sorts at once when the gateway does not take it).
TEST_F(LongSorts, ASortThatWaitedForAKeyEndsInStepsAsItWouldInOneGo) {
    scanning();
    struct Outcome {
        std::vector<QVariantList> progress;  // (received, total)
        std::vector<std::size_t> order;      // positions before the sort
        std::vector<std::size_t> by_key;     // the order the keys give, as positions
        std::int64_t done = 0;
        bool done_last = false;
        std::int64_t on_worker = 0;
    };
    auto run = [&](bool key_comes, std::int64_t corr) {
        Outcome o;
        scanner->hold();
        const auto pid = long_playlist(N, [](std::size_t i) {
            return i == N / 3 ? QByteArray() : QByteArray::number(static_cast<int>((i * 7919) % 1000));
        });
        const auto before = ids(pid);
        QString missing;
        on_bus([&] { missing = model->state()._track_index.find(before[N / 3])->path; });
        table.set_fail(missing, !key_comes);
        const auto started = sorts_started();
        const auto from = mark();
        post(PL_SORT, L({test::I(pid), PL_SORT_MODE_TRACKNO}), corr);
        settle();
        EXPECT_TRUE(out_op(PLE_SORT_DONE, from).empty());
        scanner->release();
        EXPECT_TRUE(wait_out([corr](const BusMessage& m) {
            return m.opcode == PLE_SORT_DONE && m.payload.toList().at(1).toLongLong() == corr;
        }, 1));
        settle();
        o.on_worker = sorts_started() - started;
        std::map<std::int64_t, std::size_t> at;
        for (std::size_t i = 0; i < before.size(); ++i) at[before[i]] = i;
        for (const auto& m : answers(from)) {
            const QVariantList p = m->payload.toList();
            if (m->opcode == PLE_SORT_PROGRESS) o.progress.push_back(p.mid(2));
            if (m->opcode == PLE_SORT_ORDER_CHUNK) {
                EXPECT_EQ(p.at(2).toLongLong(), static_cast<std::int64_t>(o.order.size()));
                for (const auto id : as_ids(p.at(3))) o.order.push_back(at.at(id));
                o.done_last = false;
            }
            if (m->opcode == PLE_SORT_DONE) {
                EXPECT_EQ(p, L({test::I(pid), test::I(corr)}));
                ++o.done;
                o.done_last = true;
            }
        }
        for (const auto id : by_keys(before, PL_SORT_MODE_TRACKNO)) o.by_key.push_back(at.at(id));
        bool jobs_left = true;
        on_bus([&] { jobs_left = !runtime->pending_sort().empty(); });
        EXPECT_FALSE(jobs_left);
        return o;
    };
    struct Case {
        const char* what;
        bool key_comes;
    };
    const std::vector<Case> cases = {{"its key came", true}, {"the scan ended without it", false}};
    std::vector<Outcome> stepped;
    std::int64_t corr = 300;
    for (const Case& c : cases) stepped.push_back(run(c.key_comes, ++corr));
    // The same sorts in one go.
    on_bus([&] { runtime->set_long_sort_starter({}); });
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].what);
        const Outcome one_go = run(cases[k].key_comes, ++corr);
        const Outcome& s = stepped[k];
        EXPECT_EQ(s.on_worker, 1);
        EXPECT_EQ(one_go.on_worker, 0);
        EXPECT_EQ(s.progress, one_go.progress);
        EXPECT_EQ(s.order, one_go.order);
        EXPECT_EQ(s.order, s.by_key);
        EXPECT_EQ(s.order.size(), N);
        EXPECT_EQ(s.done, 1);
        EXPECT_TRUE(s.done_last);
        // The track that had no key at the end sorts first.
        if (!cases[k].key_comes) {
            EXPECT_EQ(s.order.front(), N / 3);
        }
    }
}

}  // namespace
}  // namespace vantoli
