// The workflows behind the playlists gateway: chunked adding, the metadata flush, sorting,
// automatic naming and the tag rescan, over the bus with a scripted scanner.

#include <QFileInfo>
#include <algorithm>
#include <random>
#include <mutex>
#include <set>
#include <thread>

#include "services/playlist/playlists_workflows_fixture.h"

namespace vantoli {
namespace {

TEST_F(PlaylistsWorkflows, AnAddRunsInChunksWithItsEventsInOrder) {
    const auto pid = new_playlist();
    QStringList paths;
    for (int i = 0; i < 1200; ++i) paths << dir.path() + QString("/missing/%1.mp3").arg(i);
    const auto from = mark();
    post(PL_ADD_TRACKS, L({test::I(pid), as_list(paths)}));
    settle();
    // The first workflow number handed out is 2.
    EXPECT_EQ(workflow(pid, 2, from), (std::vector<Ev>{{"add", 0, 1200},
                                                       {"added", 512, 0},
                                                       {"add", 512, 1200},
                                                       {"added", 512, 0},
                                                       {"add", 1024, 1200},
                                                       {"added", 176, 0},
                                                       {"add", 1200, 1200},
                                                       {"scan", 0, 1200}}));
    for (const auto& m : out(from))
        if (m->target == T_UI) {
            EXPECT_EQ(m->corr_id, 0);
        }
    // Each chunk's tracks are queued for scanning as they are added.
    const auto queued = scanner->enqueued();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[2].items.size(), 176u);
    EXPECT_EQ(queued[2].priority, 0);

    // A request's own correlation number rides in the payloads.
    const auto from2 = mark();
    post(PL_ADD_TRACKS, L({test::I(pid), L({paths[0]})}), 7);
    settle();
    EXPECT_EQ(workflow(pid, 7, from2), (std::vector<Ev>{{"add", 0, 1}, {"added", 1, 0}, {"add", 1, 1}, {"scan", 0, 1}}));
    // Its tracks come back under that number too, so a requester tells them from other adds.
    for (const auto& m : out(from2))
        if (m->opcode == PLE_TRACKS_ADDED) {
            EXPECT_EQ(m->corr_id, 7);
        }
}

TEST_F(PlaylistsWorkflows, OtherRequestsAreAnsweredBetweenChunksAndAddsRunInTurn) {
    const auto pid = new_playlist("Big");
    const auto small = new_playlist("Small");
    add(small, files(1));
    const auto known = ids(small).at(0);
    QStringList paths;
    for (int i = 0; i < 1200; ++i) paths << dir.path() + QString("/m/%1.mp3").arg(i);
    const auto from = mark();
    // Posted from the bus thread, the three are queued before the add's first chunk asks for the
    // next: from the test's thread, a slow second post could come after every chunk.
    on_bus([&] {
        post(PL_ADD_TRACKS, L({test::I(pid), as_list(paths)}), 31);
        post(PL_RESOLVE_TRACK, L({test::I(small), test::I(known)}), 5, T_PLAYBACK);
        post(PL_ADD_TRACKS, L({test::I(small), as_list(paths.mid(0, 600))}), 32);
    });
    settle();
    auto is = [](std::int64_t op, std::int64_t corr, QString kind = {}, std::int64_t done = -1) {
        return [=](const BusMessage& m) {
            if (m.opcode != op) return false;
            if (op == PLE_TRACK_RESOLVED) return m.corr_id == corr;
            const QVariantList p = m.payload.toList();
            return p.at(1).toLongLong() == corr && p.at(2).toString() == kind && (done < 0 || p.at(3).toLongLong() == done);
        };
    };
    const auto resolved = index_of(is(PLE_TRACK_RESOLVED, 5), from);
    const auto first_chunk = index_of(is(PLE_PROGRESS, 31, "add", 512), from);
    const auto first_done = index_of(is(PLE_PROGRESS, 31, "add", 1200), from);
    const auto first_scan = index_of(is(PLE_PROGRESS, 31, "scan"), from);
    const auto second_start = index_of(is(PLE_PROGRESS, 32, "add", 0), from);
    ASSERT_GE(resolved, 0);
    EXPECT_GT(resolved, first_chunk);
    EXPECT_LT(resolved, first_done);
    EXPECT_GT(second_start, first_scan);
    EXPECT_EQ(workflow(small, 32, from).size(), 6u);
    EXPECT_EQ(ids(pid).size(), 1200u);
    EXPECT_EQ(ids(small).size(), 601u);
}

TEST_F(PlaylistsWorkflows, ChunkEdgesBlankEntriesAndEmptyAdds) {
    const auto pid = new_playlist();
    QStringList p512;
    for (int i = 0; i < 513; ++i) p512 << QString("/x/%1.mp3").arg(i);
    auto from = mark();
    post(PL_ADD_TRACKS, L({test::I(pid), as_list(p512.mid(0, 512))}), 40);
    settle();
    EXPECT_EQ(workflow(pid, 40, from),
              (std::vector<Ev>{{"add", 0, 512}, {"added", 512, 0}, {"add", 512, 512}, {"scan", 0, 512}}));
    from = mark();
    post(PL_ADD_TRACKS, L({test::I(pid), as_list(p512)}), 41);
    settle();
    EXPECT_EQ(workflow(pid, 41, from), (std::vector<Ev>{{"add", 0, 513},
                                                        {"added", 512, 0},
                                                        {"add", 512, 513},
                                                        {"added", 1, 0},
                                                        {"add", 513, 513},
                                                        {"scan", 0, 513}}));
    // A chunk of blank entries adds nothing but still advances the progress.
    QStringList blanks(512, "   ");
    blanks << "/x/real.mp3";
    from = mark();
    post(PL_ADD_TRACKS, L({test::I(pid), as_list(blanks), QVariant()}), 42);
    settle();
    EXPECT_EQ(workflow(pid, 42, from), (std::vector<Ev>{{"add", 0, 513},
                                                        {"add", 512, 513},
                                                        {"added", 1, 0},
                                                        {"add", 513, 513},
                                                        {"scan", 0, 1}}));
    // No entries: no event, but an empty playlist named automatically gets its naming job.
    const auto fresh = ask(PL_ADD_PLAYLIST, L({""})).front()->payload.toList().at(0).toLongLong();
    from = mark();
    post(PL_ADD_TRACKS, L({test::I(fresh), L({"", QVariant(), 0})}), 43);
    settle();
    EXPECT_TRUE(workflow(fresh, 43, from).empty());
    bool job = false;
    on_bus([&] { job = runtime->pending_autoname().count(fresh) == 1; });
    EXPECT_TRUE(job);
    // An unreadable payload adds nothing to the Default playlist and sends nothing.
    from = mark();
    post(PL_ADD_TRACKS, QVariant(5));
    post(PL_ADD_TRACKS, L({}));
    settle();
    EXPECT_TRUE(out_op(PLE_TRACKS_ADDED, from).empty());
}

TEST_F(PlaylistsWorkflows, AFlushTakesItsBatchAndAsksForTheNextItself) {
    const auto big = new_playlist("Big");
    QStringList paths;
    for (int i = 0; i < 4000; ++i) paths << QString("/m/%1.mp3").arg(i);
    add(big, paths);
    const auto t = ids(big);
    // Results stored without a signal: one flush request must bring all of them in. A flush
    // the add's own signals asked for may still arrive while they are stored, so the rows are
    // counted from before the first store and each batch is only held to the limit.
    scanner->set_notify({});
    const auto from = mark();
    for (std::int64_t id : t) scanner->store(meta(id, 1, "Title", "Artist"), keys(id, "a", "b", "c", 1));
    post(PL_INTERNAL_META_FLUSH);
    settle();
    std::size_t rows = 0;
    std::size_t full = 0;
    for (const auto& m : out_op(PLE_TRACKS_META_UPDATED, from)) {
        const auto n = static_cast<std::size_t>(m->payload.toList().at(1).value<QList<TrackListItem>>().size());
        const auto limit = static_cast<std::size_t>(PlaylistsRuntime::FLUSH_LIMIT);
        EXPECT_LE(n, limit);
        full += n == limit ? 1 : 0;
        rows += n;
    }
    EXPECT_EQ(rows, 4000u);
    EXPECT_GE(full, 1u);  // at least one full batch, whose flush asked for the next itself
    std::int64_t merged = 0;
    on_bus([&] {
        for (std::int64_t id : t) merged += model->state()._track_index.find(id)->meta_ver == 1 ? 1 : 0;
    });
    EXPECT_EQ(merged, 4000);
}

// On a machine where every look at the clock finds 3 ms gone, an add step and a flush end once
// their time is spent, short of their counts: the first after its third slice. What they send,
// taken together, is what the counted steps send: every track and every row once, in order.
TEST_F(PlaylistsWorkflows, SlowStepsEndOnTheirTimeAndSendTheSameInTheSameOrder) {
    step_ns_per_look->store(3'000'000);
    const auto pid = new_playlist();
    QStringList paths;
    for (int i = 0; i < 1200; ++i) paths << QString("/slow/%1.mp3").arg(i);
    auto from = mark();
    post(PL_ADD_TRACKS, L({test::I(pid), as_list(paths)}), 60);
    settle();
    std::vector<std::int64_t> announced;
    QStringList announced_paths;
    std::vector<std::size_t> step_sizes;
    for (const auto& m : out_op(PLE_TRACKS_ADDED, from)) {
        const QVariantList pairs = m->payload.toList().at(1).toList();
        step_sizes.push_back(static_cast<std::size_t>(pairs.size()));
        for (const QVariant& pr : pairs) {
            announced.push_back(pr.toList().at(0).toLongLong());
            announced_paths << pr.toList().at(1).toString();
        }
    }
    ASSERT_FALSE(step_sizes.empty());
    EXPECT_EQ(step_sizes.front(), static_cast<std::size_t>(3 * PlaylistsRuntime::ADD_SLICE));
    for (std::size_t n : step_sizes) EXPECT_LT(n, static_cast<std::size_t>(PlaylistsRuntime::ADD_CHUNK));
    EXPECT_EQ(announced, ids(pid));
    EXPECT_EQ(announced_paths, paths);
    // The progress still counts the chunks of entries, and the scan follows the last.
    const auto events = workflow(pid, 60, from);
    std::vector<Ev> progress;
    for (const Ev& e : events)
        if (e.kind != "added") progress.push_back(e);
    EXPECT_EQ(progress, (std::vector<Ev>{{"add", 0, 1200}, {"add", 512, 1200}, {"add", 1024, 1200}, {"add", 1200, 1200},
                                          {"scan", 0, 1200}}));
    // Each step's tracks were queued for scanning with its announcement, all of them once.
    std::vector<std::int64_t> queued;
    for (const auto& batch : scanner->enqueued())
        for (const auto& item : batch.items) queued.push_back(item.first);
    EXPECT_EQ(queued, announced);

    // The flush: a thousand results stored without a signal, one flush asked for. A track
    // stored twice, in the first slice and in the second, has two rows, both with what its
    // second result merged.
    const std::vector<std::int64_t> t = ids(pid);
    scanner->set_notify({});
    from = mark();
    std::vector<std::int64_t> stored;
    on_bus([&] {
        for (int i = 0; i < 1000; ++i) {
            const std::int64_t id = i == 200 ? t[10] : t[static_cast<std::size_t>(i)];
            const QString title = i == 10 ? QString("first") : QString("Title %1").arg(id);
            scanner->store(meta(id, i == 200 ? 2 : 1, title), keys(id, "a", "b", "c", i == 200 ? 2 : 1));
            stored.push_back(id);
        }
    });
    post(PL_INTERNAL_META_FLUSH);
    settle();
    std::vector<std::int64_t> rows;
    std::vector<std::size_t> flush_sizes;
    for (const auto& m : out_op(PLE_TRACKS_META_UPDATED, from)) {
        const auto items = m->payload.toList().at(1).value<QList<TrackListItem>>();
        flush_sizes.push_back(static_cast<std::size_t>(items.size()));
        for (const TrackListItem& r : items) {
            rows.push_back(r.track_id);
            if (r.track_id == t[10]) {
                EXPECT_EQ(r.title, QString("Title %1").arg(t[10]));
                EXPECT_EQ(r.meta_ver, 2);
            }
        }
    }
    ASSERT_FALSE(flush_sizes.empty());
    EXPECT_EQ(flush_sizes.front(), static_cast<std::size_t>(3 * PlaylistsRuntime::FLUSH_SLICE));
    for (std::size_t n : flush_sizes) EXPECT_LT(n, static_cast<std::size_t>(PlaylistsRuntime::FLUSH_LIMIT));
    EXPECT_EQ(rows, stored);
}

TEST_F(PlaylistsWorkflows, ChangedRowsGoOutPerPlaylistInBatchOrder) {
    const auto p3 = new_playlist("Three");
    const auto p1 = new_playlist("One");
    add(p3, {"/a/1.mp3", "/a/2.mp3", "/a/gone.mp3"});
    add(p1, {"/b/1.mp3"});
    const auto a = ids(p3);
    const auto b = ids(p1);
    ask(PL_REMOVE_TRACKS, L({test::I(p3), L({test::I(a[2])})}));
    scanner->set_notify({});
    // A flush that the adds' scan signals asked for may still arrive at any moment. Stored on the
    // bus thread, the four results are all there for whichever flush comes first.
    const auto from = mark();
    on_bus([&] {
        for (std::int64_t id : {a[0], b[0], a[2], a[1]})
            scanner->store(meta(id, 2, QString("T%1").arg(id)), keys(id, "k", "k", "k", 2));
    });
    post(PL_INTERNAL_META_FLUSH);
    settle();
    const auto upd = out_op(PLE_TRACKS_META_UPDATED, from);
    ASSERT_EQ(upd.size(), 2u);
    EXPECT_EQ(upd[0]->payload.toList().at(0).toLongLong(), p3);
    const auto rows3 = upd[0]->payload.toList().at(1).value<QList<TrackListItem>>();
    ASSERT_EQ(rows3.size(), 2);  // the removed track has no row
    EXPECT_EQ(rows3[0].track_id, a[0]);
    EXPECT_EQ(rows3[1].track_id, a[1]);
    EXPECT_EQ(rows3[1].title, QString("T%1").arg(a[1]));
    EXPECT_EQ(upd[1]->payload.toList().at(0).toLongLong(), p1);
}

TEST_F(PlaylistsWorkflows, AScanJobReportsUntilTheScannerIsDoneThenItsStatistics) {
    scanning();
    scanner->hold();
    const auto pid = new_playlist("Scanned");
    const QStringList paths = files(1200);
    const auto from = mark();
    post(PL_ADD_TRACKS, L({test::I(pid), as_list(paths)}), 9);
    settle();
    std::int64_t job = 0;
    on_bus([&] { job = runtime->scan_pid(); });
    EXPECT_EQ(job, pid);
    scanner->release();
    auto done_report = [&](const BusMessage& m) {
        const QVariantList p = m.payload.toList();
        return m.opcode == PLE_PROGRESS && p.at(0).toLongLong() == pid && p.at(1).toLongLong() == 9 &&
               p.at(2) == "scan" && p.at(3).toLongLong() == 1200 && p.at(4).toLongLong() == 1200;
    };
    ASSERT_TRUE(wait_out(done_report));
    settle();
    // The statistics come right before the last report.
    const auto all = answers(from);
    const auto last = std::find_if(all.begin(), all.end(), [&](const auto& m) { return done_report(*m); });
    ASSERT_NE(last, all.end());
    ASSERT_NE(last, all.begin());
    EXPECT_EQ((*(last - 1))->opcode, PLE_PLAYLIST_STATS);
    EXPECT_EQ((*(last - 1))->payload.toList(), L({test::I(pid), 1200, 1200000, 12000}));
    // Every report from the job's start (the end of the add) to its end named it; flushes
    // between the add's chunks came before the job and report under correlation number 0.
    const auto started = std::find_if(all.begin(), all.end(), [&](const auto& m) {
        const QVariantList p = m->payload.toList();
        return m->opcode == PLE_PROGRESS && p.at(1).toLongLong() == 9 && p.at(2) == "scan";
    });
    ASSERT_NE(started, all.end());
    for (auto it = started; it != last; ++it) {
        if ((*it)->opcode != PLE_PROGRESS) continue;
        const QVariantList p = (*it)->payload.toList();
        if (p.at(2) == "scan" && p.at(0).toLongLong() == pid) {
            EXPECT_EQ(p.at(1).toLongLong(), 9);
        }
    }
    on_bus([&] { job = runtime->scan_pid(); });
    EXPECT_EQ(job, 0);
    // Every row was merged and sent.
    std::size_t rows = 0;
    for (const auto& m : out_op(PLE_TRACKS_META_UPDATED, from))
        rows += static_cast<std::size_t>(m->payload.toList().at(1).value<QList<TrackListItem>>().size());
    EXPECT_EQ(rows, 1200u);
}

// The first save after a large scan batch ended, with nothing added or scanned meanwhile, gives
// back the memory the batch and the save's copy freed, once its answer is out; a save while an
// import's scan runs or waits gives none back, nor does a later one with no large batch between.
TEST_F(PlaylistsWorkflows, TheFirstSaveAfterALargeScanGivesTheFreedMemoryBack) {
    scanning();
    const auto pid = new_playlist("Large");
    const auto save = [&](std::int64_t corr) {
        ask(PL_EXPORT_STATE_BYTES, QVariant(), corr, T_STORAGE);
        return gw().state_saves_that_gave_memory_back();
    };
    const auto scan_done = [&](std::int64_t corr, std::int64_t total) {
        return wait_out([=](const BusMessage& m) {
            const QVariantList p = m.payload.toList();
            return m.opcode == PLE_PROGRESS && p.at(1).toLongLong() == corr && p.at(2) == "scan" &&
                   p.at(3).toLongLong() == total && p.at(4).toLongLong() == total;
        });
    };
    const int large = static_cast<int>(PlaylistsRuntime::RELEASE_AFTER_TRACKS);
    scanner->hold();
    post(PL_ADD_TRACKS, L({test::I(pid), as_list(files(large, "a"))}), 7);
    settle();
    EXPECT_EQ(save(81), 0);  // the scan waits
    scanner->release();
    ASSERT_TRUE(scan_done(7, large));
    settle();
    // A small import's scan waits when the save comes: the release waits for a large one's end.
    scanner->hold();
    post(PL_ADD_TRACKS, L({test::I(pid), as_list(files(3, "b"))}), 8);
    settle();
    EXPECT_EQ(save(82), 0);
    scanner->release();
    ASSERT_TRUE(scan_done(8, 3));
    settle();
    EXPECT_EQ(save(83), 0);

    // Held while the add runs, so the scan is one batch of every track, however fast it reads.
    scanner->hold();
    post(PL_ADD_TRACKS, L({test::I(pid), as_list(files(large, "c"))}), 9);
    settle();
    scanner->release();
    ASSERT_TRUE(scan_done(9, large));
    settle();
    EXPECT_EQ(save(84), 1);
    ask(PL_RENAME_PLAYLIST, L({test::I(pid), "Renamed"}));
    EXPECT_EQ(save(85), 1);
    EXPECT_EQ(ids(pid).size(), static_cast<std::size_t>(2 * large + 3));
}

TEST_F(PlaylistsWorkflows, SortsRunAtOnceWhenEveryKeyIsKnown) {
    scanning();
    const auto pid = new_playlist();
    add(pid, files(1300));
    scanned();
    auto t = ids(pid);
    // Reverse the playlist, then sort it back by track number.
    std::vector<std::int64_t> reversed(t.rbegin(), t.rend());
    ask(PL_REORDER_TRACKS, L({test::I(pid), payload::qint_list(reversed)}));
    const auto from = mark();
    post(PL_SORT, L({test::I(pid), PL_SORT_MODE_TRACKNO}), 12, 90);
    settle();
    const auto msgs = answers_but_scan(from);
    ASSERT_EQ(msgs.size(), 5u);
    EXPECT_EQ(msgs[0]->opcode, PLE_SORT_STARTED);
    EXPECT_EQ(msgs[0]->payload.toList(), L({test::I(pid), 1, 12, 1300}));
    EXPECT_EQ(msgs[0]->target, T_UI);
    EXPECT_EQ(msgs[0]->corr_id, 0);
    std::vector<std::int64_t> order;
    for (int i = 1; i <= 3; ++i) {
        const QVariantList c = msgs[static_cast<std::size_t>(i)]->payload.toList();
        EXPECT_EQ(msgs[static_cast<std::size_t>(i)]->opcode, PLE_SORT_ORDER_CHUNK);
        EXPECT_EQ(c.at(2).toLongLong(), (i - 1) * 512);
        for (auto id : as_ids(c.at(3))) order.push_back(id);
    }
    EXPECT_EQ(as_ids(msgs[3]->payload.toList().at(3)).size(), 276u);
    EXPECT_EQ(order, t);
    EXPECT_EQ(msgs[4]->opcode, PLE_SORT_DONE);
    EXPECT_EQ(msgs[4]->payload.toList(), L({test::I(pid), 12}));
    EXPECT_EQ(ids(pid), t);
}

TEST_F(PlaylistsWorkflows, ASortWaitsForMissingKeysThenFinishes) {
    scanning();
    const auto pid = new_playlist();
    const QStringList paths = files(3);
    table.set_fail(paths[1], true);
    add(pid, paths);
    scanned();
    const auto t = ids(pid);
    ask(PL_REORDER_TRACKS, L({test::I(pid), L({test::I(t[2]), test::I(t[1]), test::I(t[0])})}));
    scanner->hold();
    table.set_fail(paths[1], false);
    auto from = mark();
    post(PL_SORT, L({test::I(pid), PL_SORT_MODE_TITLE}));
    settle();
    // The sort's job is named by its start report (a flush the scanner's signals bring may come
    // ahead of it, with the scan's progress).
    const auto started = out_op(PLE_SORT_STARTED, from);
    ASSERT_EQ(started.size(), 1u);
    const auto corr = started[0]->payload.toList().at(2).toLongLong();
    ASSERT_FALSE(out_op(PLE_SORT_PROGRESS, from).empty());
    EXPECT_EQ(out_op(PLE_SORT_PROGRESS, from).at(0)->payload.toList(), L({test::I(pid), test::I(corr), 2, 3}));
    EXPECT_TRUE(out_op(PLE_SORT_DONE, from).empty());
    EXPECT_EQ(scanner->enqueued().back().priority, -10);
    EXPECT_EQ(scanner->enqueued().back().items, (std::vector<ScanItem>{{t[1], paths[1]}}));
    from = mark();
    scanner->release();
    ASSERT_TRUE(wait_op(PLE_SORT_DONE));
    settle();
    EXPECT_EQ(out_op(PLE_SORT_PROGRESS, from).back()->payload.toList(), L({test::I(pid), test::I(corr), 3, 3}));
    const auto chunk = out_op(PLE_SORT_ORDER_CHUNK, from);
    ASSERT_EQ(chunk.size(), 1u);
    EXPECT_EQ(as_ids(chunk[0]->payload.toList().at(3)), t);
}

TEST_F(PlaylistsWorkflows, SortJobsEndEvenWhenKeysNeverCome) {
    scanning();
    const auto pid = new_playlist();
    const QStringList paths = files(4);
    table.set_fail(paths[2], true);  // never readable
    table.set_fail(paths[3], true);
    add(pid, paths);
    scanned();
    const auto t = ids(pid);
    // One track lacking its key is removed while the sort waits; the other stays unreadable.
    scanner->hold();
    auto from = mark();
    post(PL_SORT, L({test::I(pid), PL_SORT_MODE_TRACKNO}), 77);
    settle();
    ask(PL_REMOVE_TRACKS, L({test::I(pid), L({test::I(t[3])})}));
    scanner->release();
    ASSERT_TRUE(wait_op(PLE_SORT_DONE));
    settle();
    EXPECT_EQ(out_op(PLE_SORT_DONE, from).at(0)->payload.toList(), L({test::I(pid), 77}));
    // The unscanned track sorts first; the others keep their order by key.
    const auto chunk = out_op(PLE_SORT_ORDER_CHUNK, from);
    ASSERT_EQ(chunk.size(), 1u);
    EXPECT_EQ(as_ids(chunk[0]->payload.toList().at(3)), (std::vector<std::int64_t>{t[2], t[0], t[1]}));
    bool jobs_left = true;
    on_bus([&] { jobs_left = !runtime->pending_sort().empty(); });
    EXPECT_FALSE(jobs_left);

    // Sorts that have nothing to order end at once: an unknown playlist, one track.
    const auto one = new_playlist("One");
    add(one, {paths[0]});
    scanned();
    struct Case {
        std::int64_t pid;
        QVariantList progress;  // (received, total)
    };
    for (const Case& c : {Case{999, L({0, 0})}, Case{one, L({1, 1})}}) {
        const auto got = ask(PL_SORT, L({test::I(c.pid), 2}), 5);
        std::vector<std::int64_t> ops;
        for (const auto& m : got)
            if (m->opcode != PLE_PROGRESS) ops.push_back(m->opcode);
        EXPECT_EQ(ops, (std::vector<std::int64_t>{PLE_SORT_STARTED, PLE_SORT_PROGRESS, PLE_SORT_DONE})) << c.pid;
        EXPECT_EQ(got.front()->payload.toList().at(3), c.progress.at(1));
        for (const auto& m : got)
            if (m->opcode == PLE_SORT_PROGRESS) {
                EXPECT_EQ(m->payload.toList(), L({test::I(c.pid), 5}) + c.progress);
            }
    }
}

TEST_F(PlaylistsWorkflows, ANewPlaylistIsNamedAfterItsTracksOnceTheyAreRead) {
    scanning();
    QStringList album;
    for (int i = 1; i <= 12; ++i) {
        album << file(QString("Album/%1.mp3").arg(i, 2, 10, QChar('0')));
        table.tags[album.back()] = Tags{QString("Song %1").arg(i), "Artist", "The Album", i};
    }
    scanner->hold();
    const auto pid = ask(PL_ADD_PLAYLIST, L({""})).front()->payload.toList().at(0).toLongLong();
    add(pid, album);
    const auto from = mark();
    scanner->release();
    ASSERT_TRUE(wait_op(PLE_PLAYLIST_RENAMED));
    scanned();
    const auto renamed = out_op(PLE_PLAYLIST_RENAMED, from);
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0]->payload.toList(), L({test::I(pid), "Artist - The Album"}));
    // Named once: a later add never renames it again.
    add(pid, {file("Other/x.mp3")});
    scanned();
    EXPECT_EQ(out_op(PLE_PLAYLIST_RENAMED, from).size(), 1u);

    // The listener's own name wins over one the tracks would give.
    scanner->hold();
    const auto mine = ask(PL_ADD_PLAYLIST, L({""})).front()->payload.toList().at(0).toLongLong();
    add(mine, album);
    ask(PL_RENAME_PLAYLIST, L({test::I(mine), "Mine"}));
    const auto from2 = mark();
    scanner->release();
    scanned();
    EXPECT_TRUE(out_op(PLE_PLAYLIST_RENAMED, from2).empty());

    // A name the rename refuses ends the naming without an event.
    const QStringList defaults = {file("Default/a.mp3"), file("Default/b.mp3")};
    const auto refused = ask(PL_ADD_PLAYLIST, L({""})).front()->payload.toList().at(0).toLongLong();
    const auto from3 = mark();
    add(refused, defaults);
    scanned();
    EXPECT_TRUE(out_op(PLE_PLAYLIST_RENAMED, from3).empty());
    bool still_auto = true;
    QString name;
    on_bus([&] {
        still_auto = svc->playlist_auto_name_enabled(refused);
        name = model->find_playlist(refused)->name;
    });
    EXPECT_FALSE(still_auto);
    EXPECT_EQ(name, "New Playlist");
}

TEST_F(PlaylistsWorkflows, APlaylistIsNotNamedWhileAnAddIsStillFillingIt) {
    // The first chunk's tracks are read before the second chunk is added; a flush between the
    // chunks must not name the playlist after half of its tracks (their folder, "album").
    QStringList first;
    QStringList second;
    for (int i = 0; i < 512; ++i) first << QString("/books/one/album/%1.mp3").arg(i);
    for (int i = 0; i < 100; ++i) second << QString("/books/two/%1.mp3").arg(i);
    const auto pid = ask(PL_ADD_PLAYLIST, L({""})).front()->payload.toList().at(0).toLongLong();
    std::int64_t next_tid = 0;
    on_bus([&] { next_tid = model->state()._next_tid; });
    scanner->set_notify({});
    for (std::int64_t id = next_tid; id < next_tid + 512; ++id)
        scanner->store(meta(id, 1, "Song"), keys(id, "k", "k", "k", 1));
    const auto from = mark();
    post(PL_ADD_TRACKS, L({test::I(pid), as_list(first + second)}));
    post(PL_INTERNAL_META_FLUSH);  // delivered between the first and the second chunk
    settle();
    EXPECT_TRUE(out_op(PLE_PLAYLIST_RENAMED, from).empty());
    for (std::int64_t id = next_tid + 512; id < next_tid + 612; ++id)
        scanner->store(meta(id, 1, "Song"), keys(id, "k", "k", "k", 1));
    post(PL_INTERNAL_META_FLUSH);
    settle();
    // All of its tracks share "books"; the first chunk alone would have given "album".
    const auto renamed = out_op(PLE_PLAYLIST_RENAMED, from);
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0]->payload.toList(), L({test::I(pid), "books"}));
}

// A long new playlist is named over several flushes, so none holds the bus for all its tracks:
// the name is the one all of them give (the folder they share), once, after the last of their
// rows went out.
TEST_F(PlaylistsWorkflows, ALongPlaylistIsNamedInStepsAfterAllItsTracks) {
    const auto pid = ask(PL_ADD_PLAYLIST, L({""})).front()->payload.toList().at(0).toLongLong();
    QStringList paths;
    const int n = static_cast<int>(3 * PlaylistsRuntime::AUTONAME_STEP);
    for (int i = 0; i < n; ++i) paths << QString("/books/Long Book/Part %1/%2.mp3").arg(i / 1000).arg(i);
    scanner->set_notify({});
    add(pid, paths);
    const auto t = ids(pid);
    ASSERT_EQ(t.size(), static_cast<std::size_t>(n));
    const auto from = mark();
    const auto all_from = tap.all().size();
    for (std::int64_t id : t) scanner->store(meta(id, 1, "Song"), keys(id, "k", "k", "k", 1));
    post(PL_INTERNAL_META_FLUSH);
    settle();
    const auto renamed = out_op(PLE_PLAYLIST_RENAMED, from);
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0]->payload.toList(), L({test::I(pid), "Long Book"}));
    // Flushes that merged nothing more came between the last rows and the name: the naming's
    // own steps.
    const auto all = tap.all();
    std::size_t last_rows = 0, named = 0;
    for (std::size_t i = all_from; i < all.size(); ++i) {
        if (all[i]->opcode == PLE_TRACKS_META_UPDATED) last_rows = i;
        if (all[i]->opcode == PLE_PLAYLIST_RENAMED) named = i;
    }
    ASSERT_GT(named, last_rows);
    std::size_t steps = 0;
    for (std::size_t i = last_rows; i < named; ++i)
        if (all[i]->opcode == PL_INTERNAL_META_FLUSH) ++steps;
    EXPECT_GE(steps, 1u);
}

TEST_F(PlaylistsWorkflows, ARescanReadsEveryTrackAgainAheadOfOtherScans) {
    const auto pid = new_playlist();
    add(pid, files(40));
    const auto before = scanner->enqueued().size();
    for (const QVariantList& ignored : {L({0}), L({-3}), L({QVariant()})}) EXPECT_TRUE(ask(PL_RESCAN_ALL_TAG_METADATA, ignored).empty());
    EXPECT_EQ(scanner->enqueued().size(), before);
    ask(PL_RESCAN_ALL_TAG_METADATA, L({test::I(pid)}), 44);
    const auto queued = scanner->enqueued();
    ASSERT_EQ(queued.size(), before + 1);
    EXPECT_EQ(queued.back().priority, -20);
    EXPECT_EQ(queued.back().items.size(), 40u);
    std::int64_t job = 0;
    std::int64_t corr = 0;
    on_bus([&] {
        job = runtime->scan_pid();
        corr = runtime->scan_corr();
    });
    EXPECT_EQ(job, pid);
    EXPECT_EQ(corr, 44);
    // An empty playlist queues nothing but still takes the job.
    const auto empty = new_playlist("Empty");
    ask(PL_RESCAN_ALL_TAG_METADATA, L({test::I(empty)}));
    EXPECT_EQ(scanner->enqueued().size(), before + 1);
    on_bus([&] { job = runtime->scan_pid(); });
    EXPECT_EQ(job, empty);
}

}  // namespace
}  // namespace vantoli
