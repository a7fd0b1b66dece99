#include "vantoli/services/playlist/metadata_service.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <condition_variable>
#include <set>

#include "support/audio_gen.h"
#include "support/metadata_printers.h"
#include "support/scripted_extractor.h"
#include "support/wait.h"

namespace vantoli {
namespace {

// The list fields the scanner serves for the ids.
std::vector<ListMetaItem> scanned_list_rows(MetadataScanner& scanner, const std::vector<std::int64_t>& ids,
                                            const std::vector<VersionFloor>& if_newer_than = {}) {
    return rows_of<ListMetaItem>(scanner.get_batch(ids, PROJECTION_LIST_ITEMS, if_newer_than));
}

// A pool whose results the test collects.
struct Pool {
    explicit Pool(int workers = 1) {
        extractor = std::make_shared<ScriptedExtractor>();
        scanner = std::make_unique<Scanner>(
            extractor,
            [this](MetadataEntry e) {
                if (fail_entries) throw std::runtime_error("store failed");
                std::lock_guard lk(m);
                results.push_back(std::move(e));
            },
            workers, [this] { ++dones; });
    }
    ~Pool() { scanner->stop(); }
    bool settled(std::int64_t done) const {
        const ScanStats s = scanner->stats();
        return s.queued == 0 && s.inflight == 0 && s.done == done;
    }
    std::vector<QString> paths() const {
        std::lock_guard lk(m);
        std::vector<QString> out;
        for (const auto& e : results) out.push_back(e.path);
        return out;
    }
    std::shared_ptr<ScriptedExtractor> extractor;
    std::unique_ptr<Scanner> scanner;
    mutable std::mutex m;
    std::vector<MetadataEntry> results;
    std::atomic<int> dones{0};
    std::atomic<bool> fail_entries{false};
};

TEST(MetadataScanner, OneLiveRequestPerTrackTheLowestNumberWins) {
    Pool p;
    p.scanner->enqueue_many({{1, "P1"}}, 0);
    p.scanner->enqueue_many({{1, "P2"}}, -10);  // replaces the waiting request, path included
    p.scanner->enqueue_many({{2, "Q1"}}, -10);
    p.scanner->enqueue_many({{2, "Q2"}}, 0);    // a higher number is ignored, path included
    p.scanner->enqueue_many({{3, "R"}, {3, "R"}}, 0);
    p.scanner->enqueue_many({{0, "zero"}, {-4, "negative"}, {5, ""}}, -20);
    EXPECT_EQ(p.scanner->stats(), (ScanStats{3, 0, 0, 0}));
    p.scanner->start();
    ASSERT_TRUE(wait_until([&] { return p.settled(3); }));
    EXPECT_EQ(p.paths(), (std::vector<QString>{"P2", "Q1", "R"}));
    EXPECT_EQ(p.dones.load(), 3);  // the dropped stale entry counts nowhere
}

TEST(MetadataScanner, ServesByPriorityThenInQueueingOrder) {
    Pool p;
    p.scanner->enqueue_many({{1, "a0"}, {2, "b0"}}, 0);
    p.scanner->enqueue_many({{3, "c10"}}, -10);
    p.scanner->enqueue_many({{4, "d0"}}, 0);
    p.scanner->enqueue_many({{5, "e20"}, {6, "f20"}}, -20);
    p.scanner->enqueue_many({{7, "g10"}}, -10);
    p.scanner->start();
    ASSERT_TRUE(wait_until([&] { return p.settled(7); }));
    EXPECT_EQ(p.paths(),
              (std::vector<QString>{"e20", "f20", "c10", "g10", "a0", "b0", "d0"}));
}

TEST(MetadataScanner, ATrackQueuedWhileBeingScannedIsScannedAgain) {
    Pool p(2);
    p.extractor->hold(1);
    p.scanner->start();
    p.scanner->enqueue_many({{1, "first"}}, 0);
    p.extractor->wait_entered(1);
    p.scanner->enqueue_many({{1, "again"}}, 0);
    p.extractor->wait_entered(1, 2);  // the second worker takes it while the first still runs
    EXPECT_EQ(p.scanner->stats(), (ScanStats{0, 2, 0, 0}));
    p.extractor->release(1);
    ASSERT_TRUE(wait_until([&] { return p.settled(2); }));
    auto paths = p.paths();
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<QString>{"again", "first"}));
}

TEST(MetadataScanner, FailuresAreCountedAndTheBatchCountsRestartWhenIdle) {
    Pool p;
    p.extractor->answer = [](std::int64_t id, const QString& path) -> MetadataEntry {
        if (id == 2) throw std::runtime_error("unreadable");
        return MetadataEntry(id, path);
    };
    p.scanner->start();
    p.scanner->enqueue_many({{1, "a"}, {2, "b"}, {3, "c"}}, 0);
    ASSERT_TRUE(wait_until([&] { return p.settled(3); }));
    EXPECT_EQ(p.scanner->stats(), (ScanStats{0, 0, 3, 1}));
    EXPECT_EQ(p.paths(), (std::vector<QString>{"a", "c"}));
    EXPECT_EQ(p.dones.load(), 3);

    // A store that fails counts as an error too, and the scan is still done.
    p.fail_entries = true;
    p.scanner->enqueue_many({{4, "d"}}, 0);  // the pool was idle: the counts restart
    ASSERT_TRUE(wait_until([&] { return p.settled(1); }));
    EXPECT_EQ(p.scanner->stats(), (ScanStats{0, 0, 1, 1}));
    EXPECT_EQ(p.dones.load(), 4);

    p.scanner->enqueue_many({{0, "ignored"}}, 0);  // all skipped: the counts restart anyway
    EXPECT_EQ(p.scanner->stats(), ScanStats{});
}

TEST(MetadataScanner, WorkersAreNamedAndStopEndsThem) {
    Pool p(0);  // no count: one worker
    EXPECT_EQ(p.scanner->worker_count(), 1);
    p.scanner->start();
    p.scanner->enqueue_many({{1, "a"}, {2, "b"}}, 0);
    ASSERT_TRUE(wait_until([&] { return p.settled(2); }));
    EXPECT_EQ(p.extractor->threads(), std::set<std::string>{"meta-scan-0"});
    p.scanner->stop();
    p.scanner->stop();
    // Requests after the stop wait for ever; the counters stay readable.
    p.scanner->enqueue_many({{3, "c"}}, 0);
    p.scanner->start();
    EXPECT_EQ(p.scanner->stats(), (ScanStats{1, 0, 0, 0}));
    EXPECT_EQ(p.extractor->calls().size(), 2u);
}

TEST(MetadataScanner, AScanOutlastingStopStillDeliversItsEntry) {
    Pool p;
    p.extractor->hold(1);
    p.scanner->start();
    p.scanner->enqueue_many({{1, "slow"}}, 0);
    p.extractor->wait_entered(1);
    p.scanner->stop(0.05);  // gives up waiting on the held scan
    p.extractor->release(1);
    ASSERT_TRUE(wait_until([&] { return p.settled(1); }));
    EXPECT_EQ(p.paths(), std::vector<QString>{"slow"});
}

TEST(MetadataScanner, AForgottenTrackQueuedAgainIsScannedOnce) {
    Pool p(2);
    p.extractor->hold_path("first");
    p.extractor->hold(5);
    p.scanner->start();
    p.scanner->enqueue_many({{1, "first"}, {5, "five"}}, 0);
    p.extractor->wait_entered(1);
    p.extractor->wait_entered(5);
    p.scanner->enqueue_many({{1, "again"}, {2, "two"}}, 0);  // waiting while both workers read
    EXPECT_EQ(p.scanner->stats(), (ScanStats{2, 2, 0, 0}));
    p.scanner->forget({1, 2});
    EXPECT_EQ(p.scanner->stats(), (ScanStats{0, 2, 0, 0}));
    // The same request again, while the forgotten scan of track 1 still runs: the entry queued
    // before the forget must not stand in for it.
    p.scanner->enqueue_many({{1, "again"}}, 0);
    p.extractor->release(5);
    ASSERT_TRUE(wait_until([&] { return p.scanner->stats() == ScanStats{0, 1, 2, 0}; }));
    p.extractor->release_path("first");
    ASSERT_TRUE(wait_until([&] { return p.settled(3); }));
    EXPECT_EQ(p.paths(), (std::vector<QString>{"five", "again"}));  // "first" was thrown away
    EXPECT_EQ(p.extractor->calls().size(), 3u);
    EXPECT_EQ(p.dones.load(), 3);
}

// ---- The service -------------------------------------------------------------------------------

struct Service {
    explicit Service(int workers = 1) : extractor(std::make_shared<ScriptedExtractor>()) {
        svc = std::make_unique<MetadataService>(extractor, workers);
        svc->set_notify([this] { ++notified; });
        svc->start();
    }
    // Queues the items and waits until every scan of this batch is done.
    void scan(const std::vector<ScanItem>& items, int priority = 0) {
        const ScanStats before = svc->stats();
        const bool idle = before.queued == 0 && before.inflight == 0;
        svc->enqueue_scan(items, priority);
        const std::int64_t want = (idle ? 0 : before.done) + static_cast<std::int64_t>(items.size());
        ASSERT_TRUE(wait_until([&] {
            const ScanStats s = svc->stats();
            return s.queued == 0 && s.inflight == 0 && s.done >= want;
        }));
    }
    std::shared_ptr<ScriptedExtractor> extractor;
    std::unique_ptr<MetadataService> svc;
    std::atomic<int> notified{0};
};

TEST(MetadataService, DefaultWorkerCountFollowsTheProcessors) {
    const std::pair<int, int> cases[] = {{0, 2}, {1, 2}, {3, 2}, {4, 2}, {5, 2},
                                         {6, 3}, {7, 3}, {8, 4}, {16, 8}, {-1, 2}};
    for (const auto& [processors, workers] : cases)
        EXPECT_EQ(MetadataService::default_workers(processors), workers) << processors;
    EXPECT_EQ(MetadataService(3).workers(), 3);
    EXPECT_GE(MetadataService(0).workers(), 2);
}

TEST(MetadataService, StoresVersionedResultsWithTheirSortKeys) {
    Service s;
    s.extractor->answer = [](std::int64_t id, const QString& path) {
        MetadataEntry e(id, path);
        e.title = "Title " + QString::number(id);
        e.artist = "The Artist";
        e.album = "Album";
        e.track_no = id;
        e.disc_no = 1;
        e.dur_ms = 1000 * id;
        return e;
    };
    s.scan({{5, "/books/five.mp3"}});
    EXPECT_EQ(s.svc->pop_changed_ids(0), std::vector<std::int64_t>{5});
    const auto rows = scanned_list_rows(*s.svc, {5});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (ListMetaItem{5, 1, "Title 5", "The Artist", "Album", 5000, 0, 0, 0, 0,
                                     "MP3", ""}));
    const auto keys = s.svc->get_sort_keys_items({5});
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].sk_trackno, build_sort_key_trackno("The Artist", "Title 5", "Album", 1, 5));
    EXPECT_EQ(keys[0].sk_artist_title,
              build_sort_key_artist_title("The Artist", "Title 5", "Album", 1, 5));
    EXPECT_EQ(keys[0].sk_title, build_sort_key_title("The Artist", "Title 5", "Album", 1, 5));
    EXPECT_EQ(keys[0].ver, 1);
    for (int mode : {0, 1, 2, 3, 7}) EXPECT_TRUE(s.svc->sort_key_ready(5, mode)) << mode;
    EXPECT_FALSE(s.svc->sort_key_ready(6, 1));
    EXPECT_EQ(s.svc->entry_for_track_id(5)->path, "/books/five.mp3");
    EXPECT_EQ(s.svc->entry_for_track_id(6), nullptr);
}

TEST(MetadataService, SeededVersionsOnlyRise) {
    Service s;
    s.svc->ensure_versions_at_least({{1, 7}, {2, 0}, {0, 9}, {-3, 9}});
    s.scan({{1, "a"}, {2, "b"}});
    std::map<std::int64_t, std::int64_t> ver;
    for (const auto& r : scanned_list_rows(*s.svc, {1, 2})) ver[r.track_id] = r.ver;
    EXPECT_EQ(ver, (std::map<std::int64_t, std::int64_t>{{1, 8}, {2, 1}}));
    s.scan({{1, "a"}});
    s.svc->ensure_versions_at_least({{1, 7}});  // below the stored 9: nothing changes
    s.scan({{1, "a"}});
    EXPECT_EQ(scanned_list_rows(*s.svc, {1})[0].ver, 10);
    EXPECT_EQ(s.svc->entry_for_track_id(1)->ver, 10);
}

TEST(MetadataService, ChangedIdsAndBatchesKeepOrderAndDuplicates) {
    Service s;
    s.scan({{1, "a"}});
    s.scan({{2, "b"}});
    s.scan({{1, "a"}});
    EXPECT_EQ(s.svc->pop_changed_ids(1500), (std::vector<std::int64_t>{1, 2, 1}));
    EXPECT_TRUE(s.svc->pop_changed_ids(1500).empty());

    const auto twice = scanned_list_rows(*s.svc, {1, 1, 3, 2});
    ASSERT_EQ(twice.size(), 3u);
    EXPECT_EQ(twice[0], twice[1]);
    EXPECT_EQ(twice[0].ver, 2);
    EXPECT_EQ(twice[2].track_id, 2);
    // Only rows newer than what the caller holds.
    EXPECT_TRUE(scanned_list_rows(*s.svc, {1}, {{1, 2}}).empty());
    EXPECT_EQ(scanned_list_rows(*s.svc, {1, 2}, {{1, 1}, {2, 5}, {1, 0}}).size(), 1u);
    const auto keys = s.svc->get_sort_keys_items({2, 9, 1});
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].track_id, 2);
    EXPECT_EQ(keys[1].track_id, 1);
}

TEST(MetadataService, BatchesComeInTheLayoutOfTheirProjection) {
    Service s;
    s.extractor->answer = [](std::int64_t id, const QString& path) {
        MetadataEntry e(id, path);
        e.title = "Night";
        e.artist = "The Owl Choir";
        e.album = "Road";
        e.dur_ms = 61000;
        e.sample_rate = 44100;
        e.bitrate = 128000;
        e.channels = 2;
        e.track_no = 12;
        e.disc_no = 1;
        e.cover_ref = "/covers/7.png";
        return e;
    };
    s.scan({{7, "/books/seven.mp3"}});
    s.scan({{7, "/books/seven.mp3"}});  // version 2
    const QByteArray sk1 = build_sort_key_trackno("The Owl Choir", "Night", "Road", 1, 12);
    const QByteArray sk2 = build_sort_key_artist_title("The Owl Choir", "Night", "Road", 1, 12);
    const QByteArray sk3 = build_sort_key_title("The Owl Choir", "Night", "Road", 1, 12);
    const MetadataRow list = ListMetaItem{7, 2, "Night", "The Owl Choir", "Road", 61000, 44100, 128000, 2,
                                          0, "MP3", "/covers/7.png"};
    const MetadataRow keys = SortKeysItem{7, sk1, sk2, sk3, 2};
    const MetadataRow summary = SummaryItem{7, 2, "Night", "The Owl Choir", "Road", 61000, 12, 1,
                                            "/covers/7.png", sk2};
    const std::pair<int, MetadataRow> cases[] = {
        {PROJECTION_LIST_ITEMS, list}, {PROJECTION_SORT_KEYS, keys}, {PROJECTION_SUMMARY, summary},
        {0, summary},                  {-1, summary},                {99, summary},
    };
    for (const auto& [projection, row] : cases) {
        SCOPED_TRACE(projection);
        // The asked order, duplicates kept, ids without a result left out.
        EXPECT_EQ(s.svc->get_batch({7, 8, 7}, projection, {}), (std::vector<MetadataRow>{row, row}));
        // Only rows newer than the version the caller holds.
        EXPECT_TRUE(s.svc->get_batch({7}, projection, {{7, 2}}).empty());
        EXPECT_EQ(s.svc->get_batch({7}, projection, {{7, 1}}).size(), 1u);
    }
}

TEST(MetadataService, ForgottenTracksAreNeitherReadNorKept) {
    Service s;
    s.scan({{9000, "/kept.mp3"}, {9001, "/removed-earlier.mp3"}});
    s.extractor->hold(1);
    std::vector<ScanItem> book;
    std::vector<std::int64_t> removed = {9001};
    for (std::int64_t id = 1; id <= 2000; ++id) {
        book.emplace_back(id, QString("/book/%1.mp3").arg(id));
        removed.push_back(id);
    }
    s.svc->enqueue_scan(book, 0);
    s.extractor->wait_entered(1);  // track 1 is being read, 2 to 2000 wait
    s.svc->forget_tracks(removed);
    EXPECT_EQ(s.svc->stats().queued, 0);
    s.extractor->release(1);
    ASSERT_TRUE(wait_until([&] { return s.svc->stats() == ScanStats{0, 0, 1, 0}; }));

    EXPECT_EQ(s.extractor->calls().size(), 3u);  // the two first scans and the one in flight
    for (const std::int64_t id : removed) EXPECT_EQ(s.svc->entry_for_track_id(id), nullptr) << id;
    EXPECT_EQ(s.svc->pop_changed_ids(0), std::vector<std::int64_t>{9000});
    EXPECT_EQ(scanned_list_rows(*s.svc, {1, 9001, 9000}).size(), 1u);

    // A forgotten id starts afresh: read again and numbered from 1.
    s.scan({{9001, "/back.mp3"}});
    ASSERT_NE(s.svc->entry_for_track_id(9001), nullptr);
    EXPECT_EQ(s.svc->entry_for_track_id(9001)->ver, 1);
    EXPECT_EQ(s.svc->entry_for_track_id(9001)->path, "/back.mp3");
}

TEST(MetadataService, PopTakesTheOldestInChunks) {
    Service s(2);
    std::vector<ScanItem> items;
    for (int i = 1; i <= 1200; ++i) items.emplace_back(i, QString("t%1").arg(i));
    s.scan(items);
    const auto first = s.svc->pop_changed_ids(500);
    EXPECT_EQ(first.size(), 500u);
    const auto rest = s.svc->pop_changed_ids(-1);
    EXPECT_EQ(rest.size(), 700u);
    std::set<std::int64_t> all(first.begin(), first.end());
    all.insert(rest.begin(), rest.end());
    EXPECT_EQ(all.size(), 1200u);
}

TEST(MetadataService, NotifiesOnQueueingAndEveryScanAndSurvivesAThrowingCallback) {
    Service s;
    s.svc->enqueue_scan({{0, "skipped"}, {4, ""}}, 0);
    EXPECT_EQ(s.notified.load(), 1);
    s.scan({{1, "a"}});
    EXPECT_TRUE(wait_until([&] { return s.notified.load() == 4; }));  // queued, stored, done
    s.svc->set_notify([] { throw std::runtime_error("consumer gone"); });
    s.scan({{2, "b"}});
    EXPECT_EQ(s.svc->pop_changed_ids(0), (std::vector<std::int64_t>{1, 2}));
}

TEST(MetadataService, CoverReadIsNeverStored) {
    QTemporaryDir dir;
    AudioParams params;
    params.codec = AudioCodec::MP3;
    params.seconds = 0.3;
    params.tags.title = "File Title";
    params.tags.artist = "File Artist";
    params.cover = ImageSpec{};
    const QString mp3 = generate_audio(dir.path(), params);
    Service s;
    s.extractor->answer = [](std::int64_t id, const QString& path) {
        MetadataEntry e(id, path);
        e.title = "Stored Title";
        e.album = "Stored Album";
        return e;
    };

    const MetadataEntry fresh = s.svc->force_read_cover(31, mp3);
    EXPECT_EQ(fresh.title, "File Title");
    EXPECT_TRUE(fresh.cover_ref.endsWith("track_31.png"));
    EXPECT_EQ(fresh.ver, 0);

    s.scan({{31, mp3}});
    s.svc->pop_changed_ids(0);
    const int notified = s.notified.load();
    const MetadataEntry withcache = s.svc->force_read_cover(31, mp3);
    EXPECT_EQ(withcache.title, "Stored Title");
    EXPECT_EQ(withcache.artist, "");  // the stored texts, empty ones included
    EXPECT_EQ(withcache.album, "Stored Album");
    EXPECT_TRUE(withcache.cover_ref.endsWith("track_31.png"));
    EXPECT_TRUE(withcache.sk_title.isEmpty());

    const MetadataEntry missing = s.svc->force_read_cover(31, dir.filePath("gone.mp3"));
    EXPECT_EQ(missing.cover_ref, "");
    EXPECT_EQ(missing.title, "Stored Title");
    EXPECT_EQ(missing.ext, "MP3");

    EXPECT_TRUE(s.svc->pop_changed_ids(0).empty());
    EXPECT_EQ(s.svc->entry_for_track_id(31)->ver, 1);
    EXPECT_EQ(s.notified.load(), notified);
}

TEST(MetadataService, TheBareExtractorContractFailsEveryScan) {
    MetadataService svc(std::make_shared<Extractor>(), 1);
    svc.start();
    svc.enqueue_scan({{1, "a"}, {2, "b"}}, 0);
    ASSERT_TRUE(wait_until([&] { return svc.stats() == ScanStats{0, 0, 2, 2}; }));
    EXPECT_TRUE(svc.pop_changed_ids(0).empty());
    EXPECT_EQ(svc.entry_for_track_id(1), nullptr);
}

TEST(MetadataService, StopIsFinalAndRepeatable) {
    MetadataService svc(1);
    svc.start();
    EXPECT_TRUE(svc.started());
    svc.stop();
    svc.stop();
    EXPECT_TRUE(svc.stopped());
    MetadataService never(1);
    never.stop();
    never.start();
    EXPECT_FALSE(never.started());
}

TEST(MetadataService, AScanOutlastingTheServiceLandsInLiveState) {
    // Before the fix a worker still scanning when the service went away stored its result into
    // freed memory; run under the sanitizers this fails loudly.
    auto extractor = std::make_shared<ScriptedExtractor>();
    std::weak_ptr<ScriptedExtractor> alive = extractor;
    extractor->hold(1);
    std::atomic<int> notified{0};
    {
        MetadataService svc(extractor, 1);
        svc.set_notify([&notified] { ++notified; });
        svc.start();
        svc.enqueue_scan({{1, "slow"}}, 0);
        extractor->wait_entered(1);
    }  // the stop gives up on the held scan after its time-out
    const int after_destruction = notified.load();
    extractor->release(1);
    extractor.reset();
    // The worker finishes, stores into the state it shares, and lets go of the extractor.
    ASSERT_TRUE(wait_until([&] { return alive.expired(); }));
    EXPECT_EQ(notified.load(), after_destruction);  // a late result calls nobody
}

// A take gives what the three calls it stands for would, in one step, and the store keeps
// nothing of what it handed out: not the results, not the versions of tracks with no scan left.
TEST(MetadataService, ATakeHandsOutTheRowsOnceAndKeepsNoCopy) {
    Service s;
    s.extractor->answer = [](std::int64_t id, const QString& path) {
        MetadataEntry e(id, path);
        e.title = "Chapter " + QString::number(id);
        e.artist = "The Narrator";
        e.album = id == 3 ? "Other" : "Book";
        e.track_no = id;
        e.dur_ms = 1000 * id;
        return e;
    };
    s.scan({{1, "/b/1.mp3"}, {2, "/b/2.mp3"}, {3, "/b/3.mp3"}});
    s.scan({{2, "/b/2.mp3"}});  // listed twice, at version 2
    // What the three calls give, read before the take empties the store.
    const std::vector<std::int64_t> ids{1, 2, 3, 2};
    const auto keys = s.svc->get_sort_keys_items(ids);
    const auto rows = scanned_list_rows(*s.svc, ids);

    const TakenChanges taken = s.svc->take_changes(0);
    EXPECT_EQ(taken.ids, ids);
    EXPECT_EQ(taken.rows, rows);
    EXPECT_EQ(taken.keys, keys);
    // Equal texts of neighbouring rows are one value, not a copy each.
    EXPECT_EQ(taken.rows[0].artist.constData(), taken.rows[1].artist.constData());
    EXPECT_NE(taken.rows[1].album.constData(), taken.rows[2].album.constData());

    EXPECT_EQ(s.svc->stored_entries(), 0u);
    EXPECT_EQ(s.svc->kept_versions(), 0u);
    EXPECT_EQ(s.svc->entry_for_track_id(2), nullptr);
    EXPECT_TRUE(s.svc->take_changes(0).ids.empty());
    // The taken rows are the taker's own: they outlive the store's state.
    s.svc->forget_tracks({1, 2, 3});
    EXPECT_EQ(taken.rows[2].album, "Other");
    // A track scanned again after its version was seeded from its record goes on rising.
    s.svc->ensure_versions_at_least({{2, 2}});
    s.scan({{2, "/b/2.mp3"}});
    const TakenChanges again = s.svc->take_changes(0);
    ASSERT_EQ(again.rows.size(), 1u);
    EXPECT_EQ(again.rows[0].ver, 3);
}

// Takes of a row or two each, as an import's scan hands them in, copy their texts and keys into
// the blocks the takes before filled, not into a block of their own each.
TEST(MetadataService, SmallTakesFillTheBlocksOfTheTakesBefore) {
    Service s;
    s.extractor->answer = [](std::int64_t id, const QString& path) {
        MetadataEntry e(id, path);
        e.title = "Chapter " + QString::number(id);
        e.artist = id == 1 ? "One" : "Two";
        return e;
    };
    std::vector<TakenChanges> takes;
    for (std::int64_t id = 1; id <= 3; ++id) {
        s.scan({{id, QString("/b/%1.mp3").arg(id)}});
        takes.push_back(s.svc->take_changes(0));
        ASSERT_EQ(takes.back().rows.size(), 1u);
        ASSERT_EQ(takes.back().keys.size(), 1u);
    }
    // A copy shares its block: its header tells which one.
    const auto block = [](auto v) { return static_cast<const void*>(v.data_ptr().d_ptr()); };
    for (std::size_t k = 1; k < takes.size(); ++k) {
        EXPECT_EQ(block(takes[k].rows[0].title), block(takes[0].rows[0].title)) << k;
        EXPECT_EQ(block(takes[k].keys[0].sk_title), block(takes[0].keys[0].sk_title)) << k;
    }
    EXPECT_EQ(takes[0].rows[0].artist, "One");
    EXPECT_EQ(takes[2].rows[0].title, "Chapter 3");
    EXPECT_NE(takes[1].keys[0].sk_title, takes[2].keys[0].sk_title);
    // The rows are the taker's own: they outlive the service and its blocks.
    s.svc.reset();
    EXPECT_EQ(takes[1].rows[0].title, "Chapter 2");
    EXPECT_EQ(takes[1].rows[0].artist, "Two");
}

// A take made while a track is still queued keeps that track's version, so its next result is
// newer than the one handed out even with no seed.
TEST(MetadataService, ATakeKeepsTheVersionOfATrackStillToBeScanned) {
    Service s;
    s.scan({{5, "/b/5.mp3"}});
    s.extractor->hold(5);
    s.svc->enqueue_scan({{5, "/b/5.mp3"}}, 0);
    s.extractor->wait_entered(5, 2);
    const TakenChanges first = s.svc->take_changes(0);
    ASSERT_EQ(first.rows.size(), 1u);
    EXPECT_EQ(first.rows[0].ver, 1);
    EXPECT_EQ(s.svc->kept_versions(), 1u);
    s.extractor->release(5);
    ASSERT_TRUE(wait_until([&] { return s.svc->stored_entries() == 1; }));
    const TakenChanges second = s.svc->take_changes(0);
    ASSERT_EQ(second.rows.size(), 1u);
    EXPECT_EQ(second.rows[0].ver, 2);
}

// The queues and tables that held a large batch give their room back once it is done and taken.
TEST(MetadataService, ALargeBatchLeavesNoRoomHeldOnceTaken) {
    Service s(2);
    std::vector<ScanItem> items;
    for (std::int64_t id = 1; id <= 20000; ++id) items.emplace_back(id, QString("/b/%1.mp3").arg(id));
    s.scan(items);
    std::size_t taken = 0;
    for (TakenChanges t = s.svc->take_changes(1500); !t.ids.empty(); t = s.svc->take_changes(1500))
        taken += t.rows.size();
    EXPECT_EQ(taken, items.size());
    EXPECT_EQ(s.svc->stored_entries(), 0u);
    EXPECT_EQ(s.svc->kept_versions(), 0u);
    EXPECT_LT(s.svc->scan_room_held(), 64u);
}

TEST(MetadataService, RealScansFillRowsFromGeneratedFiles) {
    QTemporaryDir dir;
    std::vector<ScanItem> items;
    const char* titles[] = {"Owl", "the bee", "Ant"};
    for (int i = 0; i < 3; ++i) {
        AudioParams params;
        params.codec = i == 0 ? AudioCodec::FLAC : (i == 1 ? AudioCodec::VORBIS : AudioCodec::AAC);
        params.seconds = 0.5;
        params.tags.title = titles[i];
        params.tags.artist = "Narrator";
        params.tags.track = 3 - i;
        items.emplace_back(i + 1, generate_audio(dir.path(), params));
    }
    items.emplace_back(9, dir.filePath("missing.mp3"));
    MetadataService svc(2);
    svc.start();
    svc.enqueue_scan(items, 0);
    ASSERT_TRUE(wait_until([&] { return svc.stats() == ScanStats{0, 0, 4, 0}; }));
    const auto rows = scanned_list_rows(svc, {1, 2, 3, 9});
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].title, "Owl");
    EXPECT_EQ(rows[0].ext, "FLAC");
    EXPECT_NEAR(double(rows[1].dur_ms), 500.0, 60.0);
    EXPECT_EQ(rows[1].artist, "Narrator");
    EXPECT_EQ(rows[3].title, "");
    EXPECT_EQ(rows[3].ext, "MP3");
    auto keys = svc.get_sort_keys_items({1, 2, 3});
    std::sort(keys.begin(), keys.end(),
              [](const auto& a, const auto& b) { return a.sk_title < b.sk_title; });
    EXPECT_EQ(keys[0].track_id, 3);  // "ant"
    EXPECT_EQ(keys[1].track_id, 2);  // "bee" once its "the " is dropped
    std::sort(keys.begin(), keys.end(),
              [](const auto& a, const auto& b) { return a.sk_trackno < b.sk_trackno; });
    EXPECT_EQ(keys[0].track_id, 3);  // track 1
}

}  // namespace
}  // namespace vantoli
