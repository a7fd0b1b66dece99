// The playlist model on one playlist of 100,000 tracks (80-character paths in one existing
// folder), each operation beside a plain reference doing the same work in the same run. The
// reported time is the operation's processor time; "ref_us" is the reference's, "ratio" the
// quotient of the totals and "best_ratio" that of each side's best round.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <numeric>
#include <random>
#include <sys/stat.h>
#include <time.h>
#include <unordered_map>
#include <unordered_set>

#include "bench_support.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/playlist/playlist_import.h"
#include "vantoli/services/playlist/playlists_core.h"
#include "vantoli/services/playlist/playlists_service.h"

namespace vantoli {
namespace {

constexpr int TRACKS = 100000;
constexpr int CHUNK = 512;

// The calling thread's own processor time: on a machine shared with other work, the time spent
// waiting for a processor says nothing about the code, so both sides are measured in it.
struct Clock {
    static double now() { return bench::thread_cpu_seconds(); }
};
double seconds_since(double t0) {
    return Clock::now() - t0;
}

// The folder and the 100,000 paths of exactly 80 characters, in a shuffled name order.
struct Library {
    QTemporaryDir tmp{QDir::tempPath() + "/vantoli-playlists-bench-XXXXXX"};
    QString folder;
    QStringList paths;

    Library() {
        folder = tmp.path() + "/books";
        QDir().mkpath(folder);
        std::mt19937 rng(11);
        std::vector<int> numbers(TRACKS);
        std::iota(numbers.begin(), numbers.end(), 0);
        std::shuffle(numbers.begin(), numbers.end(), rng);
        for (int n : numbers) {
            QString name = QString("Chapter %1 of the long audiobook").arg(n);
            const qsizetype pad = 80 - (folder.size() + 1 + name.size() + 4);
            name += QString(std::max<qsizetype>(pad, 0), u'x') + ".mp3";
            paths << folder + "/" + name;
        }
    }
    void touch(const QString& path) const {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
    }
};

// Freed memory stays with the process, so that no round pays for the system handing pages back
// and faulting them in again (costly on a virtual machine) and both sides measure their code.
const bool heap_kept = [] {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    return true;
}();

const Library& library() {
    static const Library lib;
    return lib;
}

// A service and its model, which the benchmarks reach directly.
struct BenchService {
    std::shared_ptr<PlaylistsCore> core = std::make_shared<PlaylistsCore>(&PlaylistsService::is_path_playable);
    std::unique_ptr<PlaylistsService> svc;

    BenchService() {
        PlaylistsService::Options options;
        options.core = core;
        svc = std::make_unique<PlaylistsService>(LoggerPtr{}, options);
    }
    PlaylistsService* operator->() const { return svc.get(); }
};

BenchService filled_service(std::int64_t& pid) {
    BenchService svc;
    pid = svc->add_playlist("Bench");
    const QStringList& paths = library().paths;
    for (qsizetype i = 0; i < paths.size(); i += CHUNK) svc->add_tracks(pid, paths.mid(i, CHUNK));
    return svc;
}

// Both sides' totals, and their best rounds: on a busy machine the best round of each side is
// the steadier comparison.
struct Tally {
    double mine = 0, ref = 0;
    double best_mine = 1e300, best_ref = 1e300;
    std::int64_t rounds = 0;
    void add(double m, double r) {
        mine += m;
        ref += r;
        best_mine = std::min(best_mine, m);
        best_ref = std::min(best_ref, r);
        ++rounds;
    }
    void report(benchmark::State& state) const {
        state.counters["ref_us"] = ref / static_cast<double>(rounds) * 1e6;
        state.counters["ratio"] = ref > 0 ? mine / ref : 0.0;
        state.counters["best_ratio"] = best_ref > 0 ? best_mine / best_ref : 0.0;
    }
};

QByteArray random_key(std::mt19937& rng) {
    QByteArray k(40, Qt::Uninitialized);
    for (auto& c : k) c = static_cast<char>('a' + rng() % 26);
    return k;
}

// ------------------------------------------------------------------ adding

void BM_AddTracksInChunks(benchmark::State& state) {
    const QStringList& paths = library().paths;
    // The chunks as a request brings them.
    std::vector<QStringList> chunks;
    for (qsizetype i = 0; i < paths.size(); i += CHUNK) chunks.push_back(paths.mid(i, CHUNK));
    Tally tally;
    bool ours_first = true;
    for (auto _ : state) {
        auto svc = std::make_unique<PlaylistsService>();
        const std::int64_t pid = svc->add_playlist("Bench");
        std::vector<std::unique_ptr<TrackRef>> records;
        std::unordered_map<std::int64_t, TrackRef*> by_id;
        auto ours = [&] {
            const double t0 = Clock::now();
            for (const QStringList& chunk : chunks) svc->add_tracks(pid, chunk);
            return seconds_since(t0);
        };
        auto reference = [&] {
            const double t0 = Clock::now();
            std::int64_t next = 1;
            for (const QString& p : paths) {
                auto t = std::make_unique<TrackRef>(next, pid, p);
                by_id.emplace(next++, t.get());
                records.push_back(std::move(t));
            }
            return seconds_since(t0);
        };
        // Whichever side allocates first after the last round's memory came back pays for the
        // allocator sorting it; the sides take turns.
        double m = 0, r = 0;
        if (ours_first) {
            m = ours();
            r = reference();
        } else {
            r = reference();
            m = ours();
        }
        ours_first = !ours_first;
        benchmark::DoNotOptimize(by_id.size());
        state.SetIterationTime(m);
        tally.add(m, r);
    }
    tally.report(state);
}
BENCHMARK(BM_AddTracksInChunks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// ------------------------------------------------------------------ sorting

void BM_Sort(benchmark::State& state) {
    const auto mode = state.range(0);
    std::int64_t pid = 0;
    auto svc = filled_service(pid);
    Playlist& p = *svc.core->find_playlist(pid);
    std::mt19937 rng(5);
    for (auto& t : p.tracks) t->set_sort_keys(random_key(rng), random_key(rng), random_key(rng), 1);
    std::vector<std::int64_t> ids = svc->playlist_track_ids(pid);
    const bool by_path = mode == PL_SORT_MODE_NAME || mode == PL_SORT_MODE_FOLDER_AND_NAME;
    // One round first, untimed: the allocator then serves the rounds from memory it already has.
    svc->force_sort_playlist(pid, mode);

    Tally tally;
    for (auto _ : state) {
        std::shuffle(ids.begin(), ids.end(), rng);
        svc->reorder_tracks(pid, ids);
        // The reference sorts the same keys, ready-made.
        std::vector<QByteArray> bytes;
        std::vector<QString> texts;
        for (const auto& t : p.tracks) {
            if (by_path)
                texts.push_back(PlaylistsCore::path_sort_key(t->path, mode));
            else
                bytes.push_back(t->sort_key_for_mode(mode));
        }

        auto t0 = Clock::now();
        const bool sorted = svc->sort_playlist_if_ready(pid, mode);
        const double m = seconds_since(t0);
        if (!sorted) state.SkipWithError("not sorted");

        t0 = Clock::now();
        if (by_path)
            std::stable_sort(texts.begin(), texts.end());
        else
            std::stable_sort(bytes.begin(), bytes.end());
        const double r = seconds_since(t0);
        state.SetIterationTime(m);
        tally.add(m, r);
    }
    tally.report(state);
}
BENCHMARK(BM_Sort)->DenseRange(0, 5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// ------------------------------------------------------------------ reading an M3U file

// An M3U of 100,000 entries, each with its #EXTINF line (a few titles in Cyrillic), read by the
// M3U reader beside a plain loop that reads the file, decodes it, splits it into lines and keeps
// a text for each entry's path and title: the least any reader does. With argument 1 every
// title names its artist ("Artist - Title"), which the reader keeps as a text of its own.
void BM_ReadM3u(benchmark::State& state) {
    const bool with_artist = state.range(0) != 0;
    QTemporaryDir tmp{QDir::tempPath() + "/vantoli-m3u-bench-XXXXXX"};
    const QString file = tmp.path() + "/book.m3u8";
    {
        QByteArray text = "#EXTM3U\n";
        for (int i = 0; i < TRACKS; ++i) {
            const QByteArray n = QByteArray::number(i);
            text += QByteArray("#EXTINF:1805,") + (with_artist ? "Firstname Lastname - " : "") +
                    (i % 10 == 0 ? QByteArray("\xD0\x93\xD0\xBB\xD0\xB0\xD0\xB2\xD0\xB0 ") : QByteArray("Chapter ")) + n +
                    "\n";
            text += "/home/listener/Audiobooks/The Book of Many Chapters/Chapter " + n + " of the long book.mp3\n";
        }
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        f.write(text);
    }
    Tally tally;
    for (auto _ : state) {
        auto t0 = Clock::now();
        const auto items = parse_m3u(file);
        const double m = seconds_since(t0);
        if (items.size() != static_cast<std::size_t>(TRACKS)) state.SkipWithError("wrong entry count");

        t0 = Clock::now();
        std::vector<QString> plain;
        {
            QFile f(file);
            f.open(QIODevice::ReadOnly);
            const QString text = QString::fromUtf8(f.readAll());
            QStringView rest(text);
            while (!rest.isEmpty()) {
                qsizetype end = rest.indexOf(u'\n');
                if (end < 0) end = rest.size();
                const QStringView line = rest.first(end).trimmed();
                rest = rest.sliced(std::min(end + 1, rest.size()));
                if (line.isEmpty()) continue;
                if (line.startsWith(u'#')) {
                    if (const qsizetype comma = line.indexOf(u','); comma >= 0) plain.push_back(line.sliced(comma + 1).toString());
                    continue;
                }
                plain.push_back(line.toString());
            }
        }
        const double r = seconds_since(t0);
        if (plain.size() != 2 * static_cast<std::size_t>(TRACKS)) state.SkipWithError("wrong line count");
        state.SetIterationTime(m);
        tally.add(m, r);
    }
    tally.report(state);
}
BENCHMARK(BM_ReadM3u)->Arg(0)->Arg(1)->ArgName("artist")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// ------------------------------------------------------------------ shuffle

void BM_ShuffleDraw(benchmark::State& state) {
    std::int64_t pid = 0;
    auto svc = filled_service(pid);
    Playlist& p = *svc.core->find_playlist(pid);
    p.current_index = TRACKS / 2;
    std::mt19937_64 rng(std::random_device{}());
    std::vector<std::int64_t> positions(TRACKS);
    Tally tally;
    for (auto _ : state) {
        p.shuffle_order.clear();
        auto t0 = Clock::now();
        svc.core->_ensure_shuffle(p);
        const double m = seconds_since(t0);

        t0 = Clock::now();
        std::iota(positions.begin(), positions.end(), std::int64_t{0});
        std::shuffle(positions.begin(), positions.end(), rng);
        const double r = seconds_since(t0);
        benchmark::DoNotOptimize(positions.data());
        state.SetIterationTime(m);
        tally.add(m, r);
    }
    tally.report(state);
}
BENCHMARK(BM_ShuffleDraw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// One user's next in shuffle order, the order drawn: the step that must stay under 1 ms.
void BM_ShuffledPickNext(benchmark::State& state) {
    std::int64_t pid = 0;
    auto svc = filled_service(pid);
    svc->set_active(pid);
    svc->set_play_order(PL_ORDER_SHUFFLE);
    Playlist& p = *svc.core->find_playlist(pid);
    svc.core->_ensure_shuffle(p);
    const QString next = p.tracks[static_cast<std::size_t>(p.shuffle_order[TRACKS / 2 + 1])]->path;
    library().touch(next);
    double worst = 0;
    for (auto _ : state) {
        const std::int64_t at = p.shuffle_order[static_cast<std::size_t>(TRACKS / 2)];
        p.current_index = at;
        const auto t0 = Clock::now();
        const ResolvedTrack r = svc->pick_next();
        const double m = seconds_since(t0);
        if (!r.found()) state.SkipWithError("no track");
        worst = std::max(worst, m);
        state.SetIterationTime(m);
    }
    state.counters["worst_us"] = worst * 1e6;
    QFile::remove(next);
}
BENCHMARK(BM_ShuffledPickNext)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// ------------------------------------------------------------------ removing

void BM_RemoveHalf(benchmark::State& state) {
    Tally tally;
    for (auto _ : state) {
        state.PauseTiming();
        std::int64_t pid = 0;
        auto svc = filled_service(pid);
        const auto all = svc->playlist_track_ids(pid);
        std::vector<std::int64_t> gone;
        for (std::size_t i = 0; i < all.size(); i += 2) gone.push_back(all[i]);
        std::vector<std::unique_ptr<TrackRef>> records;
        for (qsizetype i = 0; i < library().paths.size(); ++i)
            records.push_back(std::make_unique<TrackRef>(all[static_cast<std::size_t>(i)], pid, library().paths[i]));
        state.ResumeTiming();

        auto t0 = Clock::now();
        const auto n = svc->remove_tracks(pid, gone);
        const double m = seconds_since(t0);
        if (n != static_cast<std::int64_t>(gone.size())) state.SkipWithError("not all removed");

        t0 = Clock::now();
        const std::unordered_set<std::int64_t> set(gone.begin(), gone.end());
        std::erase_if(records, [&](const std::unique_ptr<TrackRef>& t) { return set.count(t->track_id) != 0; });
        const double r = seconds_since(t0);
        benchmark::DoNotOptimize(records.size());
        state.SetIterationTime(m);
        tally.add(m, r);
    }
    tally.report(state);
}
BENCHMARK(BM_RemoveHalf)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// ------------------------------------------------------------------ select and filter

// What the reference finds: the last track by its path.
double find_last_by_path(const std::vector<QString>& paths, const QString& hint) {
    const auto t0 = Clock::now();
    const auto it = std::find_if(paths.begin(), paths.end(), [&](const QString& p) { return p == hint; });
    const double r = seconds_since(t0);
    benchmark::DoNotOptimize(it);
    return r;
}

void BM_SetCurrentLastTrack(benchmark::State& state) {
    std::int64_t pid = 0;
    auto svc = filled_service(pid);
    const Playlist& p = *svc.core->find_playlist(pid);
    std::vector<QString> paths;
    for (const auto& t : p.tracks) paths.push_back(t->path);
    const std::int64_t last = p.tracks.back()->track_id;
    Tally tally;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool ok = svc->set_current_track(last, pid);
        const double m = seconds_since(t0);
        if (!ok) state.SkipWithError("not selected");
        const double r = find_last_by_path(paths, paths.back());
        state.SetIterationTime(m);
        tally.add(m, r);
    }
    tally.report(state);
}
BENCHMARK(BM_SetCurrentLastTrack)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_ResolveLastTrackWithHint(benchmark::State& state) {
    std::int64_t pid = 0;
    auto svc = filled_service(pid);
    const Playlist& p = *svc.core->find_playlist(pid);
    std::vector<QString> paths;
    for (const auto& t : p.tracks) paths.push_back(t->path);
    const std::int64_t last = p.tracks.back()->track_id;
    library().touch(paths.back());
    Tally tally;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const ResolvedTrack r = svc->resolve_track(last, pid, paths.back());
        const double m = seconds_since(t0);
        if (r.track_id != last) state.SkipWithError("not resolved");
        const double rr = find_last_by_path(paths, paths.back());
        state.SetIterationTime(m);
        tally.add(m, rr);
    }
    QFile::remove(paths.back());
    tally.report(state);
}
BENCHMARK(BM_ResolveLastTrackWithHint)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// The user's next over 1,000 missing files to the next existing one.
void BM_PickNextOverMissingFiles(benchmark::State& state) {
    std::int64_t pid = 0;
    auto svc = filled_service(pid);
    svc->set_active(pid);
    Playlist& p = *svc.core->find_playlist(pid);
    const QString target = p.tracks[1001]->path;
    library().touch(target);
    std::vector<QByteArray> native;
    for (std::size_t i = 1; i <= 1001; ++i) native.push_back(QFile::encodeName(p.tracks[i]->path));
    Tally tally;
    for (auto _ : state) {
        p.current_index = 0;
        auto t0 = Clock::now();
        const ResolvedTrack r = svc->pick_next();
        const double m = seconds_since(t0);
        if (r.path != target) state.SkipWithError("wrong track");

        t0 = Clock::now();
        std::size_t found = 0;
        for (std::size_t i = 0; i < native.size(); ++i) {
            struct stat st {};
            if (::stat(native[i].constData(), &st) == 0) {
                found = i;
                break;
            }
        }
        const double rr = seconds_since(t0);
        benchmark::DoNotOptimize(found);
        state.SetIterationTime(m);
        tally.add(m, rr);
    }
    QFile::remove(target);
    tally.report(state);
}
BENCHMARK(BM_PickNextOverMissingFiles)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// ------------------------------------------------------------------ memory

void BM_MemoryPerTrack(benchmark::State& state) {
    for (auto _ : state) {
        const auto before = mallinfo2().uordblks;
        std::int64_t pid = 0;
        auto svc = filled_service(pid);
        const auto unscanned = mallinfo2().uordblks;

        // What a scan leaves on every track: tags of usual lengths and three 40-byte keys.
        std::mt19937 rng(3);
        std::vector<ListMetaItem> lists;
        std::vector<SortKeysItem> keys;
        for (const std::int64_t id : svc->playlist_track_ids(pid)) {
            lists.push_back(ListMetaItem{id, 1, QString("Chapter %1: A Title of Usual Length").arg(id),
                                         "Firstname Lastname", "The Book of Many Chapters", 1800000, 44100, 128000, 2,
                                         28000000, "MP3", QString()});
            keys.push_back(SortKeysItem{id, random_key(rng), random_key(rng), random_key(rng), 1});
        }
        svc->update_sort_keys_batch(keys);
        svc->update_list_items_batch(lists);
        lists.clear();
        lists.shrink_to_fit();
        keys.clear();
        keys.shrink_to_fit();
        const auto scanned = mallinfo2().uordblks;
        state.counters["unscanned_B"] = static_cast<double>(unscanned - before) / TRACKS;
        state.counters["scanned_B"] = static_cast<double>(scanned - before) / TRACKS;
    }
}
BENCHMARK(BM_MemoryPerTrack)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantoli
