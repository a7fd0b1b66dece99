// The workflows behind the playlists gateway: chunked adding, the metadata flush, sorting,
// automatic naming and the tag rescan, over the bus with a scripted scanner.

#include <QFileInfo>
#include <algorithm>
#include <random>
#include <mutex>
#include <set>
#include <thread>

#include "services/playlist/playlists_gateway_fixture.h"

namespace vantoli {
namespace {

ImportItem item(const QString& path, const QString& title = {}) {
    ImportItem i;
    i.path = path;
    i.title = title;
    return i;
}
ListMetaItem meta(std::int64_t id, std::int64_t ver, const QString& title, const QString& artist = {}) {
    ListMetaItem m;
    m.track_id = id;
    m.ver = ver;
    m.title = title;
    m.artist = artist;
    return m;
}
SortKeysItem keys(std::int64_t id, const QByteArray& trackno, const QByteArray& artist_title, const QByteArray& title,
                  std::int64_t ver) {
    SortKeysItem k;
    k.track_id = id;
    k.sk_trackno = trackno;
    k.sk_artist_title = artist_title;
    k.sk_title = title;
    k.ver = ver;
    return k;
}

struct Tags {
    QString title;
    QString artist;
    QString album;
    int track_no = 0;
};

// What the scripted scanner reads for a path: the table's tags, else a title from the file
// name and a track number from its digits; nothing for a path in `fail`.
struct TagTable {
    std::map<QString, Tags> tags;
    std::set<QString> fail;
    std::mutex m;

    ScriptedScanner::Reader reader() {
        return [this](std::int64_t, const QString& path) -> std::optional<ScriptedScanner::Read> {
            Tags t;
            {
                std::lock_guard g(m);
                if (fail.count(path)) return std::nullopt;
                if (auto it = tags.find(path); it != tags.end()) t = it->second;
            }
            if (t.title.isEmpty()) t.title = QFileInfo(path).completeBaseName();
            if (t.track_no == 0) {
                QString digits;
                for (QChar c : QFileInfo(path).completeBaseName())
                    if (c.isDigit()) digits += c;
                t.track_no = digits.toInt();
            }
            ScriptedScanner::Read r;
            r.list.title = t.title;
            r.list.artist = t.artist;
            r.list.album = t.album;
            r.list.dur_ms = 1000;
            r.list.file_size = 10;
            const QByteArray sep(1, '\0');
            r.keys.sk_trackno = t.album.toUtf8() + sep + QByteArray::number(t.track_no).rightJustified(6, '0');
            r.keys.sk_artist_title = t.artist.toUtf8() + sep + t.title.toUtf8();
            r.keys.sk_title = t.title.toUtf8() + sep;
            return r;
        };
    }
    void set_fail(const QString& path, bool on) {
        std::lock_guard g(m);
        if (on)
            fail.insert(path);
        else
            fail.erase(path);
    }
};

struct PlaylistsWorkflows : PlaylistsGateway {
    TagTable table;

    void scanning() { scanner->set_reader(table.reader()); }
    // Waits until the scanner has read everything and its results have been merged.
    void scanned() {
        ASSERT_TRUE(scanner->wait_idle());
        // The pump's own flush may still be on its way; this one takes whatever it would have.
        post(PL_INTERNAL_META_FLUSH, QVariant(), 0, 0, T_PLAYLISTS_SERVICE);
        settle();
    }

    // The progress and track events of one add, as (kind, done, total) or ("added", count, 0),
    // up to its first "scan" event: the flushes that follow report scan progress under the same
    // number whenever the pump's messages arrive.
    struct Ev {
        QString kind;
        std::int64_t a;
        std::int64_t b;
        bool operator==(const Ev&) const = default;
    };
    std::vector<Ev> workflow(std::int64_t pid, std::int64_t corr, std::size_t from = 0) const {
        std::vector<Ev> r;
        for (const auto& m : out(from)) {
            const QVariantList p = m->payload.toList();
            if (m->opcode == PLE_PROGRESS && p.at(1).toLongLong() == corr && p.at(0).toLongLong() == pid) {
                r.push_back({p.at(2).toString(), p.at(3).toLongLong(), p.at(4).toLongLong()});
                if (r.back().kind == "scan") break;
            }
            else if (m->opcode == PLE_TRACKS_ADDED && p.at(0).toLongLong() == pid)
                r.push_back({"added", p.at(1).toList().size(), 0});
        }
        return r;
    }
    std::int64_t index_of(const std::function<bool(const BusMessage&)>& pred, std::size_t from = 0) const {
        const auto all = out();
        for (std::size_t i = from; i < all.size(); ++i)
            if (pred(*all[i])) return static_cast<std::int64_t>(i);
        return -1;
    }
};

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
        gate->wait_for(60.0);
    };
    const auto from = mark();
    post(PL_IMPORT_PLAYLIST_FILE, L({"Slow", m3u}));
    ASSERT_TRUE(entered->wait_for(60.0));
    ASSERT_TRUE(tap.settle(30.0));  // delivered while the file is being read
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
        EXPECT_LE(n, 1500u);
        full += n == 1500u ? 1 : 0;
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
            go->wait_for(30.0);
        });
        const auto started = sorts_started();
        const auto from = mark();
        post(PL_SORT, L({test::I(pid), PL_SORT_MODE_TRACKNO}), corr);
        ASSERT_TRUE(entered->wait_for(30.0));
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
        }, 1, 30.0));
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
        }, 1, 30.0));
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

// The order of a long playlist goes out a bounded number of events at a time: on a bus whose
// queue holds fewer than the sort's events, every chunk still arrives, in order, before its done.
TEST_F(LongSorts, ALongSortsOrderGoesOutWholeThroughAFullBus) {
    auto small = std::make_shared<EventBus>(20);
    test::BusTap small_tap{*small};
    auto keys_model = std::make_shared<PlaylistsCore>(&PlaylistsService::is_path_playable);
    PlaylistsService::Options options;
    options.core = keys_model;
    options.metadata = std::make_shared<ScriptedScanner>();
    auto small_svc = std::make_unique<PlaylistsService>(nullptr, options);
    auto small_runtime = std::make_unique<PlaylistsRuntime>(*small_svc, *keys_model, options.metadata);
    auto small_gw = std::make_unique<PlaylistsBusHandler>(small, *small_svc, *keys_model, *small_runtime,
                                                          options.metadata);
    constexpr std::size_t n = 20000;  // 40 chunks, more than the queue holds
    std::vector<std::int64_t> before;
    auto on_small = [&](const std::function<void()>& fn) {
        auto done = std::make_shared<Event>();
        const auto id = small->subscribe(55557, [&fn, done](const BusMessagePtr&) {
            fn();
            done->set();
        });
        ASSERT_TRUE(small->post(BusMessage(55557, 1)));
        ASSERT_TRUE(done->wait_for(30.0));
        ASSERT_TRUE(small->unsubscribe_and_wait(55557, id));
    };
    std::int64_t pid = 0;
    on_small([&] {
        pid = keys_model->add_playlist("Long");
        QStringList paths;
        for (std::size_t i = 0; i < n; ++i) paths << QString("/books/Chapter %1.mp3").arg((i * 7919) % n);
        const auto added = keys_model->add_tracks(pid, paths);
        std::vector<SortKeysItem> k;
        for (std::size_t i = 0; i < added.size(); ++i) {
            const QByteArray b = QByteArray::number(static_cast<int>((i * 31) % 977));
            k.push_back(keys(added[i].first, b, b, b, 1));
        }
        small_svc->update_sort_keys_batch(k);
    });
    ASSERT_TRUE(small->post(BusMessage(T_PLAYLISTS_SERVICE, PL_SORT, L({test::I(pid), PL_SORT_MODE_TRACKNO}), 61, 0, T_UI)));
    ASSERT_TRUE(small_tap.wait_count([](const BusMessage& m) { return m.opcode == PLE_SORT_DONE; }, 1, 60.0));
    ASSERT_TRUE(small_tap.settle_all());
    std::vector<std::int64_t> order;
    std::size_t done = 0;
    std::size_t paced = 0;  // chunks since the last step of the gateway's own
    for (const auto& m : small_tap.all()) {
        if (m->opcode == PL_INTERNAL_REPLY_STEP) paced = 0;
        if (m->opcode == PLE_SORT_ORDER_CHUNK) {
            EXPECT_EQ(done, 0u);
            const QVariantList p = m->payload.toList();
            EXPECT_EQ(p.at(2).toLongLong(), static_cast<std::int64_t>(order.size()));
            for (const auto id : as_ids(p.at(3))) order.push_back(id);
            EXPECT_LE(++paced, 32u);
        }
        if (m->opcode == PLE_SORT_DONE) ++done;
    }
    on_small([&] { before = small_svc->playlist_track_ids(pid); });
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(order.size(), n);
    EXPECT_EQ(order, before);
    small_gw.reset();
    small->shutdown(1.0);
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
