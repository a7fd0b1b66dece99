// The playlists gateway on a real bus. Deliveries are timed on the bus thread itself: a handler
// subscribed to the playlists target before the gateway marks the start, the bus's listener on
// every target (called after the gateway) marks the end. Processor times are the bus thread's own,
// so other work on a shared machine does not count; latencies across threads are wall-clock.
//
// - BM_AddOverBus: 100,000 entries in one PL_ADD_TRACKS against `add_tracks` called with the same
//   chunks; "ratio" is the gateway's processor time over the direct calls', "max_delivery_ms" the
//   longest gateway delivery, "resolve_ms" the wall time to the answer of a PL_RESOLVE_TRACK
//   posted right behind the add.
// - BM_FlushOverBus, BM_SortOverBus, BM_WaitedSortOverBus, BM_SnapshotOverBus: one request each
//   (1,500 changed tracks; 100,000 tracks; a sort that waits for one key, which comes or not),
//   timed over every delivery it takes ("Time" their processor time in all,
//   "worst_delivery_cpu_ms" the most of one delivery, "worst_wall_ms" the longest delivery).
// - BM_ImportOverBus: an M3U file of 100,000 entries added with PL_ADD_TRACKS and imported with
//   PL_IMPORT_PLAYLIST_FILE; "max_delivery_ms" is the longest gateway delivery from the request to
//   the end of the add, "deliveries" how many it took.
// - BM_ExportStateOverBus: PL_EXPORT_STATE_BYTES of 100,000 tracks after a rename or a moved track,
//   answered by the save worker; "max_delivery_ms" is the longest gateway delivery, "answer_ms" the wall time to
//   the answer.
// - BM_PlaySelectedToPlay: PB_CMD_PLAY_SELECTED to the coordinator's TR_CMD_PLAY with the real
//   playlists service; median and 99th percentile.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <time.h>

#include "bench_support.h"
#include "support/scripted_scanner.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/services/bookmarks/bookmarks_service.h"
#include "vantoli/services/coordinator/coordinator_service.h"
#include "vantoli/services/playlist/playlists_bus_handler.h"
#include "vantoli/services/playlist/playlists_runtime.h"
#include "vantoli/services/playlist/playlists_service.h"

namespace vantoli {
namespace {

constexpr int TRACKS = 100000;
constexpr std::int64_t PROBE_TARGET = 55601;

double wall() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
QVariant I(std::int64_t v) { return QVariant::fromValue<qlonglong>(v); }

const QStringList& library() {
    static QTemporaryDir tmp{QDir::tempPath() + "/vantoli-plbus-bench-XXXXXX"};
    static const QStringList paths = [] {
        const QString folder = tmp.path() + "/books";
        QDir().mkpath(folder);
        QStringList out;
        for (int n = 0; n < TRACKS; ++n) out << folder + QString("/Chapter %1 of the long audiobook.mp3").arg(n, 6, 10, QChar('0'));
        // The chapter the resolve probe asks for must exist: a gone file resolves to nothing.
        QFile first(out.front());
        first.open(QIODevice::WriteOnly);
        return out;
    }();
    return paths;
}

// A playlists service on its own bus, with the delivery probes around its gateway.
struct Rig {
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(100000);
    std::shared_ptr<ScriptedScanner> scanner = std::make_shared<ScriptedScanner>();
    std::unique_ptr<PlaylistsService> svc;

    std::mutex m;
    std::condition_variable cv;
    double started_cpu = 0;
    double started_wall = 0;
    double busy_cpu = 0;            // gateway processor time since the last reset
    double max_delivery_wall = 0;   // longest gateway delivery since the last reset
    double max_delivery_cpu = 0;    // most processor time of one gateway delivery since the last reset
    std::int64_t slowest_op = 0;    // the opcode of that delivery
    std::vector<BusMessagePtr> seen;

    Rig() {
        bus->subscribe(T_PLAYLISTS_SERVICE, [this](const BusMessagePtr&) {
            started_cpu = bench::thread_cpu_seconds();
            started_wall = wall();
        });
        PlaylistsService::Options o;
        o.metadata = scanner;
        svc = std::make_unique<PlaylistsService>(bus, nullptr, o);
        bus->subscribe(T_ALL, [this](const BusMessagePtr& msg) {
            if (msg->target == T_PLAYLISTS_SERVICE) {
                const double c = bench::thread_cpu_seconds() - started_cpu;
                const double w = wall() - started_wall;
                std::lock_guard g(m);
                busy_cpu += c;
                max_delivery_cpu = std::max(max_delivery_cpu, c);
                if (w > max_delivery_wall) slowest_op = msg->opcode;
                max_delivery_wall = std::max(max_delivery_wall, w);
            }
            {
                std::lock_guard g(m);
                seen.push_back(msg);
            }
            cv.notify_all();
        });
    }
    ~Rig() {
        svc.reset();
        bus->shutdown(2.0);
    }
    void reset() {
        std::lock_guard g(m);
        busy_cpu = 0;
        max_delivery_wall = 0;
        max_delivery_cpu = 0;
        seen.clear();
    }
    // Waits for a message the predicate accepts; returns it.
    BusMessagePtr wait_for(const std::function<bool(const BusMessage&)>& pred) {
        std::unique_lock lk(m);
        BusMessagePtr found;
        cv.wait_for(lk, std::chrono::seconds(120), [&] {
            for (const auto& s : seen)
                if (pred(*s)) {
                    found = s;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Every message posted before this call has been delivered.
    void settle() {
        static std::atomic<int> n{0};
        const int mark = ++n;
        bus->post(BusMessage(PROBE_TARGET, 1, QVariantList{mark}));
        wait_for([mark](const BusMessage& x) { return x.target == PROBE_TARGET && x.payload.toList().value(0).toInt() == mark; });
    }
    void post(std::int64_t op, const QVariant& payload, std::int64_t corr = 0, std::int64_t reply_to = 0,
              std::int64_t sender = T_UI) {
        bus->post(BusMessage(T_PLAYLISTS_SERVICE, op, payload, corr, reply_to, sender));
    }
    std::int64_t new_playlist() {
        std::int64_t pid = 0;
        post(PL_ADD_PLAYLIST, QVariantList{"Bench"});
        auto a = wait_for([](const BusMessage& x) { return x.opcode == PLE_PLAYLIST_ADDED; });
        if (a) pid = a->payload.toList().at(0).toLongLong();
        return pid;
    }
    // Adds the whole library to a new playlist over the bus and waits until the add has ended.
    std::int64_t fill() {
        const std::int64_t pid = new_playlist();
        QVariantList paths;
        for (const QString& p : library()) paths << p;
        post(PL_ADD_TRACKS, QVariantList{I(pid), paths}, 9);
        wait_for([](const BusMessage& x) {
            const QVariantList p = x.payload.toList();
            return x.opcode == PLE_PROGRESS && p.value(1).toLongLong() == 9 && p.value(2).toString() == "scan";
        });
        settle();
        return pid;
    }
};

void BM_AddOverBus(benchmark::State& state) {
    const QStringList& paths = library();
    std::vector<QStringList> chunks;
    for (qsizetype i = 0; i < paths.size(); i += PlaylistsRuntime::ADD_CHUNK) chunks.push_back(paths.mid(i, PlaylistsRuntime::ADD_CHUNK));
    QVariantList as_list;
    for (const QString& p : paths) as_list << p;
    double bus_total = 0, direct_total = 0, max_delivery = 0, worst_resolve = 0;
    for (auto _ : state) {
        Rig rig;
        // The bus thread lives as long as the program: its heap is grown once by a first large add
        // (to a playlist removed again), so the timed add pays what every later one pays.
        const std::int64_t scratch = rig.fill();
        rig.post(PL_REMOVE_PLAYLIST, QVariantList{I(scratch)});
        rig.settle();
        rig.reset();
        const std::int64_t other = rig.new_playlist();
        rig.post(PL_ADD_TRACKS, QVariantList{I(other), QVariantList{paths.at(0)}});
        rig.settle();
        const std::int64_t known = rig.svc->playlist_track_ids(other).at(0);  // the bus is idle
        const std::int64_t pid = rig.new_playlist();
        rig.settle();
        rig.reset();

        const double posted = wall();
        rig.post(PL_ADD_TRACKS, QVariantList{I(pid), as_list}, 77);
        rig.post(PL_RESOLVE_TRACK, QVariantList{I(other), I(known)}, 4242, PROBE_TARGET);
        auto answer = rig.wait_for([](const BusMessage& x) { return x.opcode == PLE_TRACK_RESOLVED && x.corr_id == 4242; });
        const double resolve = wall() - posted;
        if (!answer || answer->payload.toList().value(1).toLongLong() != known) state.SkipWithError("no resolve answer");
        rig.wait_for([](const BusMessage& x) {
            const QVariantList p = x.payload.toList();
            return x.opcode == PLE_PROGRESS && p.value(1).toLongLong() == 77 && p.value(2).toString() == "scan";
        });
        rig.settle();
        double bus_cpu = 0, delivery = 0;
        {
            std::lock_guard g(rig.m);
            bus_cpu = rig.busy_cpu;
            delivery = rig.max_delivery_wall;
            state.counters["slowest_op"] = static_cast<double>(rig.slowest_op);
        }

        // The same chunks called directly on a service in the same state.
        PlaylistsService direct;
        const std::int64_t dother = direct.add_playlist("Other");
        direct.add_tracks(dother, QStringList{paths.at(0)});
        const std::int64_t dpid = direct.add_playlist("Bench");
        const double t0 = bench::thread_cpu_seconds();
        for (const QStringList& c : chunks) direct.add_tracks(dpid, c);
        const double direct_cpu = bench::thread_cpu_seconds() - t0;

        state.SetIterationTime(bus_cpu);
        bus_total += bus_cpu;
        direct_total += direct_cpu;
        max_delivery = std::max(max_delivery, delivery);
        worst_resolve = std::max(worst_resolve, resolve);
    }
    state.counters["direct_ms"] = direct_total / static_cast<double>(state.iterations()) * 1e3;
    state.counters["ratio"] = direct_total > 0 ? bus_total / direct_total : 0.0;
    state.counters["max_delivery_ms"] = max_delivery * 1e3;
    state.counters["resolve_ms"] = worst_resolve * 1e3;
}
BENCHMARK(BM_AddOverBus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The gateway's deliveries from posting `op` until the answer `done` accepts, timed on the bus
// thread; `prepare` runs before each round. A request may take more than one delivery (a sort
// waiting for a flush it asked for), so the round ends on the answer, not on one settle.
template <typename Prepare>
void time_delivery(benchmark::State& state, Rig& rig, Prepare prepare, std::int64_t op, const QVariant& payload,
                   std::int64_t sender, std::int64_t done_opcode) {
    double worst = 0, worst_cpu = 0;
    for (auto _ : state) {
        prepare();
        rig.settle();
        rig.reset();
        rig.post(op, payload, 0, 0, sender);
        const auto done = rig.wait_for([done_opcode](const BusMessage& x) { return x.opcode == done_opcode; });
        rig.settle();
        if (!done) state.SkipWithError("the request did not do its work");
        double w = 0, c = 0;
        {
            std::lock_guard g(rig.m);
            w = rig.max_delivery_wall;
            c = rig.busy_cpu;
            worst_cpu = std::max(worst_cpu, rig.max_delivery_cpu);
        }
        state.SetIterationTime(c);
        worst = std::max(worst, w);
    }
    state.counters["worst_wall_ms"] = worst * 1e3;
    state.counters["worst_delivery_cpu_ms"] = worst_cpu * 1e3;
}

void BM_FlushOverBus(benchmark::State& state) {
    Rig rig;
    const std::int64_t pid = rig.fill();
    const std::vector<std::int64_t> ids = rig.svc->playlist_track_ids(pid);
    // Only the flush posted below merges: the scanner's signal no longer wakes the pump.
    rig.scanner->set_notify({});
    int round = 0;
    auto prepare = [&] {
        ++round;
        const std::size_t base = static_cast<std::size_t>(round % 60) * PlaylistsRuntime::FLUSH_LIMIT;
        for (std::size_t i = 0; i < PlaylistsRuntime::FLUSH_LIMIT; ++i) {
            ListMetaItem li;
            li.track_id = ids[base + i];
            li.title = QString("Title %1").arg(i);
            li.artist = "Author";
            li.album = "Book";
            li.dur_ms = 1000 + static_cast<std::int64_t>(i);
            li.ver = round;
            SortKeysItem sk;
            sk.track_id = li.track_id;
            sk.ver = round;
            sk.sk_trackno = QByteArray("Book\0", 5) + QByteArray::number(static_cast<int>(i));
            sk.sk_artist_title = QByteArray("Author\0", 7) + li.title.toUtf8();
            sk.sk_title = li.title.toUtf8() + QByteArray(1, '\0');
            rig.scanner->store(li, sk);
        }
    };
    time_delivery(state, rig, prepare, PL_INTERNAL_META_FLUSH, QVariant(), T_PLAYLISTS_SERVICE,
                  PLE_TRACKS_META_UPDATED);
}
BENCHMARK(BM_FlushOverBus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SortOverBus(benchmark::State& state) {
    Rig rig;
    const std::int64_t pid = rig.fill();
    std::vector<std::int64_t> ids = rig.svc->playlist_track_ids(pid);
    std::mt19937 rng(3);
    // Every track has its key, so each sort runs at once; the order is shuffled between rounds.
    {
        std::vector<SortKeysItem> keys;
        for (std::int64_t id : ids) {
            SortKeysItem sk;
            sk.track_id = id;
            sk.ver = 1;
            QByteArray k(24, Qt::Uninitialized);
            for (auto& c : k) c = static_cast<char>('a' + rng() % 26);
            sk.sk_trackno = sk.sk_artist_title = sk.sk_title = k;
            keys.push_back(sk);
        }
        rig.svc->update_sort_keys_batch(keys);  // the bus is idle
    }
    auto prepare = [&] {
        std::shuffle(ids.begin(), ids.end(), rng);
        QVariantList order;
        for (std::int64_t id : ids) order << I(id);
        rig.post(PL_REORDER_TRACKS, QVariantList{I(pid), order});
    };
    time_delivery(state, rig, prepare, PL_SORT, QVariantList{I(pid), PL_SORT_MODE_TRACKNO}, T_UI, PLE_SORT_DONE);
}
BENCHMARK(BM_SortOverBus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A sort that waits for one track's key: "key_comes" 1 ends it at the flush that merges the key,
// 0 at the flush that finds the scan over without it (the forced sort, unscanned tracks first).
void BM_WaitedSortOverBus(benchmark::State& state) {
    const bool key_comes = state.range(0) != 0;
    Rig rig;
    const std::int64_t pid = rig.fill();
    std::vector<std::int64_t> ids = rig.svc->playlist_track_ids(pid);
    // Only the flushes the sort asks for merge: the scanner's signal no longer wakes the pump.
    rig.scanner->set_notify({});
    std::mt19937 rng(5);
    auto key_of = [&rng] {
        QByteArray k(24, Qt::Uninitialized);
        for (auto& c : k) c = static_cast<char>('a' + rng() % 26);
        return k;
    };
    {
        std::vector<SortKeysItem> keys;
        for (std::int64_t id : ids) {
            SortKeysItem sk;
            sk.track_id = id;
            sk.ver = 1;
            sk.sk_trackno = sk.sk_artist_title = sk.sk_title = key_of();
            keys.push_back(sk);
        }
        rig.svc->update_sort_keys_batch(keys);  // the bus is idle
    }
    std::int64_t round = 1;
    auto prepare = [&] {
        ++round;
        std::shuffle(ids.begin(), ids.end(), rng);
        QVariantList order;
        for (std::int64_t id : ids) order << I(id);
        rig.post(PL_REORDER_TRACKS, QVariantList{I(pid), order});
        rig.settle();
        // One track loses its key; the scanner holds the new one, merged by the sort's flush.
        SortKeysItem gone;
        gone.track_id = ids[static_cast<std::size_t>(round) % ids.size()];
        gone.ver = round * 2;
        rig.svc->update_sort_keys_batch({gone});  // the bus is idle
        if (key_comes) {
            SortKeysItem sk = gone;
            sk.ver = round * 2 + 1;
            sk.sk_trackno = sk.sk_artist_title = sk.sk_title = key_of();
            ListMetaItem li;
            li.track_id = gone.track_id;
            li.ver = sk.ver;
            li.title = "Title";
            rig.scanner->store(li, sk);
        }
    };
    time_delivery(state, rig, prepare, PL_SORT, QVariantList{I(pid), PL_SORT_MODE_TRACKNO}, T_UI, PLE_SORT_DONE);
}
BENCHMARK(BM_WaitedSortOverBus)->Arg(1)->Arg(0)->ArgName("key_comes")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SnapshotOverBus(benchmark::State& state) {
    Rig rig;
    rig.fill();
    time_delivery(state, rig, [] {}, PL_GET_SNAPSHOT, QVariant(), T_UI, PLE_SNAPSHOT);
}
BENCHMARK(BM_SnapshotOverBus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

const QString& m3u_library() {
    static QTemporaryDir tmp{QDir::tempPath() + "/vantoli-plbus-m3u-XXXXXX"};
    static const QString file = [] {
        QByteArray text = "#EXTM3U\n";
        for (int n = 0; n < TRACKS; ++n)
            text += "#EXTINF:" + QByteArray::number(600 + n % 900) + ",Author Name - Chapter " + QByteArray::number(n) +
                    "\nbooks/Chapter " + QByteArray::number(n) + " of the long audiobook.mp3\n";
        const QString path = tmp.path() + "/long.m3u8";
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(text);
        return path;
    }();
    return file;
}

template <typename Post>
void time_import(benchmark::State& state, Post post_request) {
    double worst = 0;
    std::int64_t deliveries = 0;
    for (auto _ : state) {
        Rig rig;
        const std::int64_t pid = rig.new_playlist();
        rig.settle();
        rig.reset();
        post_request(rig, pid);
        const auto done = rig.wait_for([](const BusMessage& x) {
            const QVariantList p = x.payload.toList();
            return x.opcode == PLE_PROGRESS && p.value(1).toLongLong() == 88 && p.value(2).toString() == "scan";
        });
        rig.settle();
        if (!done || done->payload.toList().value(4).toLongLong() != TRACKS) state.SkipWithError("the import did not add every entry");
        double c = 0, w = 0;
        {
            std::lock_guard g(rig.m);
            c = rig.busy_cpu;
            w = rig.max_delivery_wall;
            deliveries = 0;
            for (const auto& m : rig.seen)
                if (m->target == T_PLAYLISTS_SERVICE) ++deliveries;
            state.counters["slowest_op"] = static_cast<double>(rig.slowest_op);
        }
        state.SetIterationTime(c);
        worst = std::max(worst, w);
    }
    state.counters["max_delivery_ms"] = worst * 1e3;
    state.counters["deliveries"] = static_cast<double>(deliveries);
}

void BM_ImportOverBus(benchmark::State& state) {
    const QString file = m3u_library();
    if (state.range(0) == 0)
        time_import(state, [&](Rig& rig, std::int64_t pid) { rig.post(PL_ADD_TRACKS, QVariantList{I(pid), QVariantList{file}}, 88); });
    else
        time_import(state, [&](Rig& rig, std::int64_t) {
            rig.post(PL_IMPORT_PLAYLIST_FILE, QVariantList{"Imported", file, QString()}, 88);
        });
}
BENCHMARK(BM_ImportOverBus)->Arg(0)->Arg(1)->ArgName("import_request")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExportStateOverBus(benchmark::State& state) {
    const bool track_moved = state.range(0) != 0;
    Rig rig;
    const std::int64_t pid = rig.fill();
    const std::vector<std::int64_t> ids = rig.svc->playlist_track_ids(pid);
    double worst = 0, worst_answer = 0;
    int round = 0;
    for (auto _ : state) {
        // A change first, so the state is copied and encoded again, not handed out as it was: a
        // rename leaves every track alone, a moved track makes the copy take every track again.
        ++round;
        if (track_moved)
            rig.post(PL_MOVE_TRACKS, QVariantList{I(pid), QVariantList{I(ids[static_cast<std::size_t>(round) * 97])}, I(0)});
        else
            rig.post(PL_RENAME_PLAYLIST, QVariantList{I(pid), QString("Bench %1").arg(round)});
        rig.settle();
        rig.reset();
        const double posted = wall();
        rig.post(PL_EXPORT_STATE_BYTES, QVariantList{}, 7000 + round, PROBE_TARGET, T_STORAGE);
        const auto answer = rig.wait_for([round](const BusMessage& x) { return x.opcode == PLE_STATE_BYTES && x.corr_id == 7000 + round; });
        const double answered = wall() - posted;
        rig.settle();
        if (!answer || answer->payload.toList().value(1).toByteArray().size() < 1000) state.SkipWithError("no state");
        double c = 0, w = 0;
        {
            std::lock_guard g(rig.m);
            c = rig.busy_cpu;
            w = rig.max_delivery_wall;
        }
        state.SetIterationTime(c);
        worst = std::max(worst, w);
        worst_answer = std::max(worst_answer, answered);
    }
    state.counters["max_delivery_ms"] = worst * 1e3;
    state.counters["answer_ms"] = worst_answer * 1e3;
}
BENCHMARK(BM_ExportStateOverBus)->Arg(0)->Arg(1)->ArgName("track_moved")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PlaySelectedToPlay(benchmark::State& state) {
    QTemporaryDir tmp{QDir::tempPath() + "/vantoli-play-bench-XXXXXX"};
    QVariantList files;
    for (int i = 0; i < 50; ++i) {
        const QString path = tmp.path() + QString("/ch%1.wav").arg(i);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        files << path;
    }
    Rig rig;
    // The first plain play asks the bookmarks whether it resumes a place: they answer it, as in
    // the program, that no place is stored.
    auto bookmarks = BookmarksService::create(rig.bus);
    auto coordinator = CoordinatorService::create(rig.bus);
    const std::int64_t pid = rig.new_playlist();
    rig.post(PL_ADD_TRACKS, QVariantList{I(pid), files});
    rig.settle();
    const std::vector<std::int64_t> ids = rig.svc->playlist_track_ids(pid);

    std::mutex m;
    std::condition_variable cv;
    std::int64_t played = 0;
    double played_at = 0;
    rig.bus->subscribe(T_TRANSPORT, [&](const BusMessagePtr& msg) {
        if (msg->opcode != TR_CMD_PLAY) return;
        const double now = wall();
        std::lock_guard g(m);
        played = msg->payload.toList().at(1).toLongLong();
        played_at = now;
        cv.notify_all();
    });
    std::vector<double> lat;
    std::size_t i = 0;
    for (auto _ : state) {
        const std::int64_t tid = ids[i++ % ids.size()];
        const double t0 = wall();
        rig.bus->post(BusMessage(T_PLAYBACK, PB_CMD_PLAY_SELECTED, QVariantList{I(pid), I(tid)}, 0, 0, T_UI));
        std::unique_lock lk(m);
        if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return played == tid; })) {
            state.SkipWithError("no play");
            break;
        }
        const double d = played_at - t0;
        lk.unlock();
        lat.push_back(d);
        state.SetIterationTime(d);
        rig.settle();  // the selection and cover requests that follow the play
    }
    if (!lat.empty()) {
        std::sort(lat.begin(), lat.end());
        state.counters["median_us"] = lat[lat.size() / 2] * 1e6;
        state.counters["p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] * 1e6;
    }
    coordinator.reset();
    bookmarks.reset();
}
BENCHMARK(BM_PlaySelectedToPlay)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace
}  // namespace vantoli
