// The playlists state blob of 100,000 tracks in 10 playlists (realistic paths, tags, covers and
// sort keys) written and loaded beside plain zlib on the same body, and an M3U file of 10,000
// entries read beside a plain read-decode-split loop. The reported time is processor time;
// "ratio" compares the totals with the reference's, "best_ratio" each side's best round. Each
// pair runs in turns, first one side and then the other first.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <random>

#include "bench_support.h"
#include "library_tracks.h"
#include "support/scripted_scanner.h"
#include "vantoli/core/zlib_inflate.h"
#include "vantoli/services/playlist/playlist_import.h"
#include "vantoli/services/playlist/playlists_service.h"
#include "vantoli/services/playlist/playlists_state_codec.h"

namespace vantoli {
namespace {

// The full library is PLAYLISTS times TRACKS_EACH, 10 * 10,000 = 100,000 tracks. The per-track
// counters and the check after a load both use this product, so they follow a change here.
constexpr int PLAYLISTS = 10;
constexpr int TRACKS_EACH = 10000;
constexpr int M3U_ENTRIES = 10000;

// The flag only gives the lambda a place to run, before main. With these limits glibc keeps freed
// memory in the process and serves blocks below 32 MiB from the heap, so later rounds don't pay
// again for fresh pages.
const bool heap_kept = [] {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    return true;
}();

struct Tally {
    // The bests start at 1e300 so that the first round replaces them.
    double mine = 0, ref = 0, best_mine = 1e300, best_ref = 1e300;
    std::int64_t rounds = 0;
    void add(double m, double r) {
        mine += m;
        ref += r;
        best_mine = std::min(best_mine, m);
        best_ref = std::min(best_ref, r);
        ++rounds;
    }
    // Needs at least one add() before it, as it divides by the rounds and the reference's total.
    // With 0.3 s against 0.6 s over 10 rounds, ref_ms is 60 and ratio 0.5; below 1 means the
    // program took less time. The two bests may come from different rounds.
    void report(benchmark::State& state) const {
        state.counters["ref_ms"] = ref / static_cast<double>(rounds) * 1e3;
        state.counters["ratio"] = mine / ref;
        state.counters["best_ratio"] = best_mine / best_ref;
    }
};

QByteArray sort_key(std::mt19937& rng, int n) {
    // The buffer starts uninitialised because the loop writes each of its n bytes.
    QByteArray k(n, Qt::Uninitialized);
    for (auto& c : k) c = static_cast<char>('a' + rng() % 26);
    return k;
}

// 10 playlists of 10,000 tracks: books of 25 chapters by 40 authors, a cover per book folder.
PlaylistsState library_state() {
    // The fixed seed gives the same library in each run. Tracks and sort keys draw from this one
    // generator, so reordering the draws changes the data and the sizes reported.
    std::mt19937 rng(7);
    PlaylistsState st;
    // Track ids run on across the playlists, from 1 to 100,000, so none repeats.
    std::int64_t tid = 1;
    for (int p = 0; p < PLAYLISTS; ++p) {
        auto pl = std::make_unique<Playlist>(p, p == 0 ? QString("Default") : QString("Shelf %1").arg(p));
        pl->last_add_dir = QString("/home/listener/Audiobooks/Shelf %1").arg(p);
        pl->current_index = p * 17;
        for (int i = 0; i < TRACKS_EACH; ++i) {
            auto t = bench::library_track(rng, tid++, p, i, TRACKS_EACH);
            t->sk_trackno = sort_key(rng, 12);
            t->sk_artist_title = sort_key(rng, 48);
            t->sk_title = sort_key(rng, 32);
            pl->tracks.push_back(std::move(t));
        }
        st._playlists.push_back(std::move(pl));
    }
    st._active_pid = 3;
    st._repeat_mode = 2;
    st._order_mode = 1;
    // Runs last, once all the playlists and their tracks are in place.
    st.reindex();
    return st;
}

// Built on the first call and then shared; the benchmarks fetch it before their timed loops, so
// its cost is in no figure.
const PlaylistsState& library() {
    static const PlaylistsState st = library_state();
    return st;
}

// The zlib stream begins after the blob's first 5 bytes. The blob must hold at least those, or the
// length would go negative and turn huge in the cast.
QByteArray body_of(const QByteArray& blob) {
    return zlib_inflate(blob.constData() + 5, static_cast<std::size_t>(blob.size() - 5), std::size_t{1} << 30);
}

QByteArray plain_compress(const QByteArray& body) {
    // compressBound gives the worst-case size, so the output fits. compress2 then overwrites cap
    // with the length it used, which the resize below trims to.
    uLongf cap = compressBound(static_cast<uLong>(body.size()));
    QByteArray out(static_cast<qsizetype>(cap), Qt::Uninitialized);
    compress2(reinterpret_cast<Bytef*>(out.data()), &cap, reinterpret_cast<const Bytef*>(body.constData()),
              static_cast<uLong>(body.size()), 3);
    out.resize(static_cast<qsizetype>(cap));
    return out;
}

// `size` must be the body's exact inflated length: uncompress can't grow the buffer, and the
// result isn't trimmed.
QByteArray plain_inflate(const QByteArray& stream, qsizetype size) {
    QByteArray out(size, Qt::Uninitialized);
    uLongf len = static_cast<uLongf>(size);
    uncompress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(stream.constData()),
               static_cast<uLong>(stream.size()));
    return out;
}

void BM_EncodeState(benchmark::State& state) {
    const PlaylistsState& st = library();
    // The reference compresses the very bytes the encoder produced, recovered from its blob. It
    // does no serialising, while the encoder's time covers building the body too.
    const QByteArray body = body_of(encode_playlists_state(st));
    Tally t;
    std::size_t bytes = 0;
    for (auto _ : state) {
        double t0 = bench::thread_cpu_seconds();
        const QByteArray blob = encode_playlists_state(st);
        const double m = bench::thread_cpu_seconds() - t0;
        t0 = bench::thread_cpu_seconds();
        const QByteArray ref = plain_compress(body);
        const double r = bench::thread_cpu_seconds() - t0;
        bytes = static_cast<std::size_t>(blob.size());
        benchmark::DoNotOptimize(ref.size());
        // Only the program's side becomes the benchmark's time; the reference shows up in the
        // counters alone.
        state.SetIterationTime(m);
        t.add(m, r);
    }
    t.report(state);
    state.counters["blob_bytes"] = static_cast<double>(bytes);
    state.counters["bytes_per_track"] = static_cast<double>(bytes) / (PLAYLISTS * TRACKS_EACH);
    state.counters["body_bytes_per_track"] = static_cast<double>(body.size()) / (PLAYLISTS * TRACKS_EACH);
}
BENCHMARK(BM_EncodeState)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_DecodeStateWithSwap(benchmark::State& state) {
    const QByteArray blob = encode_playlists_state(library());
    const QByteArray stream = blob.mid(5);
    const qsizetype body_size = body_of(blob).size();
    Tally t;
    int round = 0;
    for (auto _ : state) {
        // Each round decodes into a new service and core, built outside the timed calls, so no
        // load meets the tracks of the one before.
        PlaylistsService::Options opts;
        opts.metadata = std::make_shared<ScriptedScanner>();
        auto core = std::make_shared<PlaylistsCore>(&PlaylistsService::is_path_playable);
        opts.core = core;
        auto svc = std::make_unique<PlaylistsService>(nullptr, opts);
        QByteArray body;
        double m = 0, r = 0;
        bench::in_turns(
            round, [&] { m = bench::thread_cpu_seconds_of([&] { decode_playlists_state(*svc, *core, blob); }); },
            [&] { r = bench::thread_cpu_seconds_of([&] { body = plain_inflate(stream, body_size); }); });
        // A load that leaves some other number of tracks is reported as an error, not as a fast
        // result.
        if (core->state()._track_index.size() != PLAYLISTS * TRACKS_EACH) state.SkipWithError("load incomplete");
        benchmark::DoNotOptimize(body.size());
        state.SetIterationTime(m);
        t.add(m, r);
        // Torn down after both measurements, so neither includes it.
        svc.reset();
    }
    t.report(state);
}
BENCHMARK(BM_DecodeStateWithSwap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// ---------------------------------------------------------------- M3U

struct M3uFiles {
    QTemporaryDir dir{QDir::tempPath() + "/vantoli-m3u-bench-XXXXXX"};
    QString utf8, cp1251;
    M3uFiles() {
        QByteArray u = "#EXTM3U\n", c = "#EXTM3U\n";
        for (int i = 0; i < M3U_ENTRIES; ++i) {
            const QString title = QString::fromUtf8("Автор Книги - Глава %1").arg(i);
            // For i = 3 this gives a length of 603, a title ending in 3 and the path of chapter 3.
            // The title goes in before the last arg(), so it must hold no percent marker of its
            // own.
            const QString line = QString::fromUtf8("#EXTINF:%1,%2\nГлавы/глава %3.mp3\n").arg(600 + i).arg(title).arg(i);
            u += line.toUtf8();
            // Code page 1251 holds every letter used here; each maps to one byte.
            QByteArray b;
            for (QChar ch : line) {
                const char16_t x = ch.unicode();
                // The letters from U+0410 to U+044F lie in one run from 0xC0 to 0xFF, so U+0413
                // becomes 0xC3. U+0401 and U+0451 lie outside it and are mapped by hand; other
                // non-ASCII characters in the texts would need cases too.
                b.append(x < 0x80 ? static_cast<char>(x) : x == 0x0401 ? '\xA8' : x == 0x0451 ? '\xB8' : static_cast<char>(x - 0x0410 + 0xC0));
            }
            c += b;
        }
        utf8 = write("utf8.m3u", u);
        cp1251 = write("cp1251.m3u", c);
    }
    QString write(const QString& name, const QByteArray& bytes) {
        const QString p = dir.path() + "/" + name;
        QFile f(p);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return p;
    }
};

// Written on first use; the static object keeps the temporary folder until the program exits.
const M3uFiles& m3u_files() {
    static const M3uFiles f;
    return f;
}

void BM_ParseM3u(benchmark::State& state) {
    const QString& file = m3u_files().utf8;
    Tally t;
    int round = 0;
    for (auto _ : state) {
        std::vector<ImportItem> items;
        QStringList lines;
        double m = 0, r = 0;
        bench::in_turns(
            round, [&] { m = bench::thread_cpu_seconds_of([&] { items = parse_m3u(file); }); },
            [&] {
                r = bench::thread_cpu_seconds_of([&] {
                    // The file is opened and read within the timing, as parse_m3u also starts from
                    // a path. The split yields 20,002 pieces: the header, two lines per entry and
                    // an empty last one.
                    QFile f(file);
                    f.open(QIODevice::ReadOnly);
                    lines = QString::fromUtf8(f.readAll()).split(u'\n');
                });
            });
        if (items.size() != M3U_ENTRIES) state.SkipWithError("wrong entry count");
        benchmark::DoNotOptimize(lines.size());
        state.SetIterationTime(m);
        t.add(m, r);
    }
    t.report(state);
}
BENCHMARK(BM_ParseM3u)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_ParseM3uWindows1251(benchmark::State& state) {
    const M3uFiles& files = m3u_files();
    Tally t;
    for (auto _ : state) {
        double t0 = bench::thread_cpu_seconds();
        // Here the reference is the same parser on the UTF-8 file, so the ratio shows what the
        // code page adds.
        const auto ru = parse_m3u(files.cp1251);
        const double m = bench::thread_cpu_seconds() - t0;
        t0 = bench::thread_cpu_seconds();
        const auto en = parse_m3u(files.utf8);
        const double r = bench::thread_cpu_seconds() - t0;
        // The count is checked first, so back() isn't called on an empty `ru`. Equal last titles
        // show that both encodings decoded to the same text there.
        if (ru.size() != M3U_ENTRIES || ru.back().title != en.back().title) state.SkipWithError("texts differ");
        state.SetIterationTime(m);
        t.add(m, r);
    }
    t.report(state);
}
BENCHMARK(BM_ParseM3uWindows1251)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace vantoli
