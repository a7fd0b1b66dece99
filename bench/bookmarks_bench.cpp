// Bookmarks with 10,000 entries, each carrying the ten metadata keys the desktop window sends:
// the stored document written and read beside a plain ordered JSON dump and parse of the same
// document, and a create over the bus until its state event arrives.
#include <benchmark/benchmark.h>

#include <QVariantList>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <time.h>
#include <vector>

#include "bench_support.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/services/bookmarks/bookmarks_bus_handler.h"
#include "vantoli/services/bookmarks/bookmarks_service.h"

namespace vantoli {
namespace {

// Both the number of creates that fill the service and the size the import check expects, so the
// two stay in step.
constexpr int BOOKMARKS = 10000;

// Builds the same values for the same i. Playlists repeat every 10 entries, and position stays in
// [0, 1): i = 996 gives 996/997, i = 997 starts again at 0. Track id, title, path and file size
// differ for each i, so the entries do not collapse into identical text.
QVariantMap snapshot(int i) {
    const QString title = QString("Chapter %1 of a long audiobook").arg(i);
    return {{"playlist_id", i % 10},
            {"track_id", i},
            {"position", (i % 997) / 997.0},
            {"track_metadata",
             QVariantMap{{"title", title},
                         {"artist", QString::fromUtf8("Автор книги")},
                         {"album", "The Long Audiobook"},
                         {"duration", "01:02:03"},
                         {"path", "/home/listener/Audiobooks/The Long Audiobook/" + title + ".mp3"},
                         {"ext", "mp3"},
                         {"bitrate", 128000},
                         {"sample_rate", 44100},
                         {"channels", 2},
                         {"file_size", 58000000 + i}}},
            {"created_at", 0}};
}

struct Filled {
    // Declared before svc, whose initialiser uses it; members are initialised in declaration
    // order.
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::shared_ptr<BookmarksService> svc = BookmarksService::create(bus);
    Filled() {
        for (int i = 0; i < BOOKMARKS; ++i) svc->create(snapshot(i));
        // Index 10000 is one past the seeded 0 to 9999, so the last-playing entry has a track id
        // that no bookmark has.
        svc->update_last_playing(snapshot(BOOKMARKS));
    }
    ~Filled() {
        // The handler is shut down while its bus is still running; the bus follows.
        svc->bus_handler().shutdown();
        bus->shutdown(1.0);
    }
};

// Gathers paired timings in seconds, one pair per round. The minimums start at 1e300 so that the
// first pair always replaces them.
struct Tally {
    double mine = 0, ref = 0, best_mine = 1e300, best_ref = 1e300;
    void add(double m, double r) {
        mine += m;
        ref += r;
        best_mine = std::min(best_mine, m);
        best_ref = std::min(best_ref, r);
    }
    // Needs rounds to equal the number of add calls, and at least one. The ratio compares sums,
    // while best_ratio compares minimums that may come from different rounds: pairs (6, 2) and (4,
    // 4) give 10/6 = 1.67 and 4/2 = 2.
    void report(benchmark::State& state, std::int64_t rounds) const {
        state.counters["ref_ms"] = ref / static_cast<double>(rounds) * 1e3;
        state.counters["ratio"] = mine / ref;
        state.counters["best_ratio"] = best_mine / best_ref;
    }
};

void BM_BookmarksExport(benchmark::State& state) {
    Filled f;
    // Built once, ahead of the loop, so the reference time covers only the dump and not the
    // conversion of the state to JSON.
    const BookmarkJson doc = f.svc->state.to_json();
    Tally t;
    std::int64_t rounds = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        double t0 = bench::thread_cpu_seconds();
        const QByteArray blob = f.svc->export_state_bytes();
        const double m = bench::thread_cpu_seconds() - t0;
        // The clock restarts here, so the reference is timed apart but in the same round; only m
        // is reported as the iteration's time.
        t0 = bench::thread_cpu_seconds();
        const std::string plain = doc.dump();
        const double r = bench::thread_cpu_seconds() - t0;
        bytes = static_cast<std::size_t>(blob.size());
        benchmark::DoNotOptimize(plain.size());
        state.SetIterationTime(m);
        t.add(m, r);
        ++rounds;
    }
    t.report(state, rounds);
    state.counters["blob_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BookmarksExport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BookmarksImport(benchmark::State& state) {
    Filled f;
    const QByteArray blob = f.svc->export_state_bytes();
    Tally t;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        double t0 = bench::thread_cpu_seconds();
        // The service already holds the bookmarks, so each import runs over a full state. The size
        // check below would catch entries being added to the old ones.
        const bool ok = f.svc->import_state_bytes(blob);
        const double m = bench::thread_cpu_seconds() - t0;
        t0 = bench::thread_cpu_seconds();
        const BookmarkJson plain = BookmarkJson::parse(blob.constData(), blob.constData() + blob.size());
        const double r = bench::thread_cpu_seconds() - t0;
        if (!ok || f.svc->state.bookmarks.size() != BOOKMARKS) state.SkipWithError("import failed");
        benchmark::DoNotOptimize(plain.size());
        state.SetIterationTime(m);
        t.add(m, r);
        ++rounds;
    }
    t.report(state, rounds);
}
BENCHMARK(BM_BookmarksImport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Wall time from posting a create to the delivery of its state event, the whole state of
// 10,000 bookmarks built into it.
void BM_CreateToStateChanged(benchmark::State& state) {
    Filled f;
    std::mutex m;
    std::condition_variable cv;
    std::int64_t seen = 0;
    f.bus->subscribe(T_UI, [&](const BusMessagePtr& msg) {
        // Other messages for the same target are ignored, so they cannot change seen.
        if (msg->opcode != BME_STATE_CHANGED) return;
        std::lock_guard g(m);
        seen = msg->corr_id;
        cv.notify_all();
    });
    std::vector<double> ms;
    std::int64_t corr = 0;
    // As at start-up, the interface has asked for the state once before the listener edits.
    f.bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_REQUEST_STATE, QVariantList{}, ++corr, T_UI, T_UI));
    {
        std::unique_lock g(m);
        cv.wait(g, [&] { return seen == corr; });
    }
    for (auto _ : state) {
        ++corr;
        // Wall clock here, because this thread sleeps in the wait and its processor time would
        // leave that out.
        const auto t0 = std::chrono::steady_clock::now();
        // The first timed create has corr 2, as the state request took 1; its payload repeats the
        // seeded snapshot(2).
        f.bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_CREATE, QVariantList{snapshot(static_cast<int>(corr))}, corr, T_UI, T_UI));
        std::unique_lock g(m);
        // The event may arrive before the lock is taken. The predicate is tested before sleeping,
        // so that early notification is not missed.
        cv.wait(g, [&] { return seen == corr; });
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        ms.push_back(s * 1e3);
    }
    std::sort(ms.begin(), ms.end());
    // Relies on the sort and on at least one sample. With 50 samples this is ms[25], the upper of
    // the two middle values.
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_CreateToStateChanged)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace vantoli
