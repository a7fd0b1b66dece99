// The state file with 20 MB of blobs: encoding and the atomic write, and loading it back. And the
// save round the program runs most often, one that changes only the resume point (the bookmarks
// blob) beside the playlists of 100,000 tracks: as the storage service writes it, from the state
// it holds with a check of every record, beside the same round without the checks (the service's
// write path before them, step by step) and the way it was written before that (the whole file
// read, inflated, changed, deflated and written again), in one run, in turns. The reported time
// is the calling thread's processor time; "ratio" compares the totals with the old way's,
// "checks_ratio" with the round without checks.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>
#include <random>

#include "bench_support.h"
#include "library_tracks.h"
#include "vantoli/core/atomic_file.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/event.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/domain/playlist_models.h"
#include "vantoli/services/playlist/playlists_state_codec.h"
#include "vantoli/services/storage/binary_store.h"
#include "vantoli/services/storage/storage_bus_handler.h"
#include "vantoli/services/storage/storage_service.h"

namespace vantoli {

namespace bs = binary_store;

// Five blobs, 20 MB in all, half of each random and half repeated text, so the compression
// works on something like real state.
static bs::Store twenty_megabytes() {
    std::mt19937 rng(7);
    bs::Store store;
    for (int key = 1; key <= 5; ++key) {
        QByteArray blob(4 * 1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < blob.size() / 2; ++i) blob[i] = static_cast<char>(rng());
        const QByteArray text = "{\"path\": \"/home/listener/books/chapter.mp3\", \"position\": 1234.5}, ";
        for (qsizetype i = blob.size() / 2; i < blob.size(); ++i) blob[i] = text[i % text.size()];
        store[key] = blob;
    }
    return store;
}

static void BM_SaveStateFile20MB(benchmark::State& state) {
    QTemporaryDir tmp;
    const std::filesystem::path path = (tmp.path() + "/data/state.bin").toStdString();
    const bs::Store store = twenty_megabytes();
    for (auto _ : state) bs::save_store(path, store);
    state.SetBytesProcessed(state.iterations() * 20 * 1024 * 1024);
}
BENCHMARK(BM_SaveStateFile20MB)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_LoadStateFile20MB(benchmark::State& state) {
    QTemporaryDir tmp;
    const std::filesystem::path path = (tmp.path() + "/data/state.bin").toStdString();
    bs::save_store(path, twenty_megabytes());
    for (auto _ : state) benchmark::DoNotOptimize(bs::load_store(path));
    state.SetBytesProcessed(state.iterations() * 20 * 1024 * 1024);
}
BENCHMARK(BM_LoadStateFile20MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// One key saved through the service: the whole file is read, changed and rewritten.
static void BM_WriteOneBlobInto20MBFile(benchmark::State& state) {
    QTemporaryDir tmp;
    const QString path = tmp.path() + "/data/state.bin";
    bs::save_store(path.toStdString(), twenty_megabytes());
    StorageService svc(path);
    const QByteArray small(4096, 'b');
    for (auto _ : state) svc.write_blob(2, small);
}
BENCHMARK(BM_WriteOneBlobInto20MBFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------- a resume-point round

constexpr int PLAYLISTS = 10;
constexpr int TRACKS_EACH = 10000;

// The playlists blob of 100,000 tracks as the playlists service writes it (compressed by its own
// codec): books of 25 chapters by 40 authors, tags, sizes and sort keys; about 4 MiB.
static QByteArray playlists_blob() {
    std::mt19937 rng(7);
    const auto key = [&](int n) {
        QByteArray k(n, Qt::Uninitialized);
        for (auto& c : k) c = static_cast<char>('a' + rng() % 26);
        return k;
    };
    PlaylistsState st;
    std::int64_t tid = 1;
    for (int p = 0; p < PLAYLISTS; ++p) {
        auto pl = std::make_unique<Playlist>(p, p == 0 ? QString("Default") : QString("Shelf %1").arg(p));
        for (int i = 0; i < TRACKS_EACH; ++i) {
            auto t = bench::library_track(rng, tid++, p, i, TRACKS_EACH);
            // Sort keys follow from the names, as the path sort keys do.
            t->sk_trackno = QByteArray::number(i % 25 + 1).rightJustified(6, '0') + key(2);
            t->sk_artist_title = (t->artist + " " + t->title).toLower().toUtf8();
            t->sk_title = t->title.toLower().toUtf8();
            pl->tracks.push_back(std::move(t));
        }
        st._playlists.push_back(std::move(pl));
    }
    st.reindex();
    return encode_playlists_state(st);
}

// A bookmarks blob of about 2 KB whose resume point stands at `position`.
static QByteArray bookmarks_blob(double position) {
    QByteArray b = R"({"version":2,"next_id":9,"bookmarks":[)";
    for (int i = 1; i <= 8; ++i)
        b += QByteArray(R"({"bookmark_id":)") + QByteArray::number(i) +
             R"(,"playlist_id":3,"track_id":)" + QByteArray::number(1000 + i) +
             R"(,"position":812.5,"title":"Chapter 7","path":"/home/listener/Audiobooks/Author Name 3/The Book Number 41/07 - Chapter 7.mp3"},)";
    b.chop(1);
    return b + R"(],"last_playing_bookmark":{"playlist_id":3,"track_id":1007,"position":)" + QByteArray::number(position, 'f', 3) +
           R"(,"path":"/home/listener/Audiobooks/Author Name 3/The Book Number 41/07 - Chapter 7.mp3"}})";
}

static bs::Store library_store() {
    return {{STORE_KEY_PLAYLISTS, playlists_blob()},
            {STORE_KEY_BOOKMARKS, bookmarks_blob(0.0)},
            {STORE_KEY_TRANSPORT, QByteArray("TRS3") + QByteArray(180, '\x11')},
            {STORE_KEY_WAVEFORM, R"({"version":1,"cache_max_mb":32,"wave_points":2048,"chunk_points":16})"},
            {STORE_KEY_BOOK_LIBRARY, R"({"meta": {"etag": "", "last_modified": "", "updated_at": 0}})"}};
}

// The round as it was written before: the whole file read and inflated, the one blob changed,
// the whole body deflated again and the file replaced.
static void old_round(const std::filesystem::path& path, const QByteArray& bookmarks) {
    bs::Store store = bs::load_store(path);
    store[STORE_KEY_BOOKMARKS] = bookmarks;
    bs::save_store(path, store);
}

// The round as the service wrote it before each record had a check: a look at the file, the state
// it holds with the new bookmarks in place, written whole through the atomic writer with the file
// it replaces kept as the save before, the body neither compressed nor checked.
struct UncheckedRound {
    std::filesystem::path path;
    std::filesystem::path previous;
    bs::Store held;

    void operator()(const QByteArray& bookmarks) {
        struct stat seen {};
        ::stat(path.c_str(), &seen);
        bs::Store next = held;
        next[STORE_KEY_BOOKMARKS] = bookmarks;
        AtomicFileWriter out(path);
        out.keep_replaced_as(previous);
        const char head[5] = {bs::MAGIC[0], bs::MAGIC[1], bs::MAGIC[2], bs::MAGIC[3], '\0'};
        out.write(head, sizeof head);
        out.write(bs::_enc_varint(static_cast<std::int64_t>(next.size())));
        for (const auto& [key, value] : next) {
            out.write(bs::_enc_varint(key) + bs::_enc_varint(value.size()));
            if (!value.isEmpty()) out.write(value);
        }
        struct stat written {};
        ::fstat(out.fd(), &written);
        out.commit();
        held = std::move(next);
    }
};

static void BM_ResumePointRoundAt100000Tracks(benchmark::State& state) {
    QTemporaryDir tmp;
    const std::filesystem::path new_path = (tmp.path() + "/new/state.bin").toStdString();
    const std::filesystem::path unchecked_path = (tmp.path() + "/unchecked/state.bin").toStdString();
    const std::filesystem::path old_path = (tmp.path() + "/old/state.bin").toStdString();
    const bs::Store store = library_store();
    // All start from a file as the program found it at start: written the old way.
    bs::save_store(new_path, store);
    bs::save_store(old_path, store);
    StorageService svc(QString::fromStdString(new_path.string()));
    svc.read_blob(STORE_KEY_PLAYLISTS);
    svc.write_blobs({{STORE_KEY_BOOKMARKS, bookmarks_blob(0.5)}});  // the first round after the start
    UncheckedRound unchecked{unchecked_path, unchecked_path.parent_path() / "state-previous.bin", store};
    std::filesystem::create_directories(unchecked_path.parent_path());
    unchecked(bookmarks_blob(0.5));
    double mine = 0, today = 0, ref = 0, best_mine = 1e300, best_today = 1e300, best_ref = 1e300;
    int round = 0;
    for (auto _ : state) {
        const QByteArray bookmarks = bookmarks_blob(1.0 + round);
        double m = 0, t = 0, r = 0;
        bench::in_turns(
            round,
            [&] { m = bench::thread_cpu_seconds_of([&] { svc.write_blobs({{STORE_KEY_BOOKMARKS, bookmarks}}); }); },
            [&] { t = bench::thread_cpu_seconds_of([&] { unchecked(bookmarks); }); });
        r = bench::thread_cpu_seconds_of([&] { old_round(old_path, bookmarks); });
        state.SetIterationTime(m);
        mine += m;
        today += t;
        ref += r;
        best_mine = std::min(best_mine, m);
        best_today = std::min(best_today, t);
        best_ref = std::min(best_ref, r);
    }
    const double n = static_cast<double>(round);
    state.counters["new_cpu_ms"] = mine / n * 1e3;
    state.counters["unchecked_cpu_ms"] = today / n * 1e3;
    state.counters["old_cpu_ms"] = ref / n * 1e3;
    state.counters["ratio"] = mine / ref;
    state.counters["checks_ratio"] = mine / today;
    state.counters["best_new_cpu_ms"] = best_mine * 1e3;
    state.counters["best_unchecked_cpu_ms"] = best_today * 1e3;
    state.counters["best_old_cpu_ms"] = best_ref * 1e3;
    state.counters["new_file_MiB"] = static_cast<double>(QFileInfo(QString::fromStdString(new_path.string())).size()) / (1 << 20);
    state.counters["old_file_MiB"] = static_cast<double>(QFileInfo(QString::fromStdString(old_path.string())).size()) / (1 << 20);
    if (bs::load_store(new_path) != bs::load_store(old_path) || bs::load_store(unchecked_path) != bs::load_store(old_path))
        state.SkipWithError("the ways wrote different states");
}
BENCHMARK(BM_ResumePointRoundAt100000Tracks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The same round as the program hands it to storage: every owner's blob in one batch on the bus
// (the playlists the very buffer of the last round, as their gateway hands it out while they do
// not change), of which only the bookmarks differ. The whole process's processor time from the
// post to the last report: the bus thread, the gateway and its worker.
static void BM_ResumePointRoundThroughTheGatewayAt100000Tracks(benchmark::State& state) {
    QTemporaryDir tmp;
    const QString path = tmp.path() + "/data/state.bin";
    bs::Store store = library_store();
    bs::save_store(path.toStdString(), store);
    auto bus = std::make_shared<EventBus>(1000);
    auto svc = std::make_shared<StorageService>(path);
    std::atomic<int> reports{0};
    Event all;
    std::atomic<int> wanted{0};
    bus->subscribe(T_STORAGE, [&](const BusMessagePtr& m) {
        if (m->opcode != STE_BLOB_SAVED && m->opcode != STE_BLOB_LOADED) return;
        if (++reports >= wanted.load()) all.set();
    });
    StorageBusHandler handler(bus, svc);
    const auto run = [&](int expected, const std::function<void()>& post) {
        all.clear();
        reports = 0;
        wanted = expected;
        post();
        all.wait_for(60.0);
    };
    run(5, [&] {
        for (int key = 1; key <= 5; ++key) bus->post(BusMessage(T_STORAGE, ST_LOAD_BLOB, QVariantList{key}, key));
    });
    const auto cpu = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    double total = 0;
    int round = 0;
    for (auto _ : state) {
        store[STORE_KEY_BOOKMARKS] = bookmarks_blob(2.0 + round++);
        QVariantList pairs;
        for (const auto& [key, blob] : store) pairs.append(QVariant(QVariantList{QVariant::fromValue<qlonglong>(key), blob}));
        const double c0 = cpu();
        run(5, [&] { bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, pairs, 100 + round)); });
        const double c = cpu() - c0;
        total += c;
        state.SetIterationTime(c);
    }
    state.counters["round_cpu_ms"] = total / round * 1e3;
    handler.shutdown(10.0);
    bus->shutdown(2.0);
}
BENCHMARK(BM_ResumePointRoundThroughTheGatewayAt100000Tracks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace vantoli
