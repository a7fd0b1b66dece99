// The track metadata scanner on 2,000 generated tagged files (MP3, M4A, FLAC, Ogg, Opus, kept
// between runs beside the benchmark): queueing to the last changed id, beside a plain loop over
// the tag reader on the same files in the same run; and a visible page queued ahead of a
// 10,000-track import.
#include <benchmark/benchmark.h>

#include <QFile>
#include <QFileInfo>

#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "bench_support.h"
#include "support/audio_gen.h"
#include "vantoli/services/playlist/metadata_service.h"
#include "vantoli/services/playlist/playlists_service.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 2000;

double process_cpu_sec() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The files, made once: five short tagged files, copied and retagged 400 times each.
const std::vector<QString>& bench_files() {
    static const std::vector<QString> files = [] {
        const fs::path dir = fs::canonical("/proc/self/exe").parent_path() / "metadata-bench-files";
        const fs::path done = dir / "complete";
        std::vector<QString> out;
        const AudioCodec codecs[] = {AudioCodec::MP3, AudioCodec::AAC, AudioCodec::FLAC,
                                     AudioCodec::VORBIS, AudioCodec::OPUS};
        if (!fs::exists(done)) {
            fs::remove_all(dir);
            fs::create_directories(dir / "base");
            const QString base_dir = QString::fromStdString((dir / "base").string());
            for (AudioCodec c : codecs) {
                AudioParams s;
                s.codec = c;
                s.seconds = 1.0;
                s.tags.title = "Base";
                s.tags.artist = "Narrator";
                s.tags.album = "Bench Book";
                s.file_name = "base." + audio_extension(c);
                generate_audio(base_dir, s);
            }
        }
        for (int i = 0; i < kFiles; ++i) {
            const AudioCodec c = codecs[i % 5];
            const QString ext = audio_extension(c);
            const QString path =
                QString::fromStdString((dir / "").string()) + QString("file%1.%2").arg(i, 4, 10, QChar('0')).arg(ext);
            if (!fs::exists(done)) {
                QFile::copy(QString::fromStdString((dir / "base").string()) + "/base." + ext, path);
                TagLib::FileRef f(QFile::encodeName(path).constData());
                f.tag()->setTitle(TagLib::String(QString("Chapter %1").arg(i).toStdString(), TagLib::String::UTF8));
                f.tag()->setTrack(static_cast<unsigned>(i % 50 + 1));
                f.save();
            }
            out.push_back(path);
        }
        if (!fs::exists(done)) QFile(QString::fromStdString(done.string())).open(QIODevice::WriteOnly);
        return out;
    }();
    return files;
}

// What the plain loop reads: the tags and the stream facts of every file.
std::int64_t taglib_loop(const std::vector<QString>& files) {
    std::int64_t sum = 0;
    for (const QString& p : files) {
        TagLib::FileRef f(QFile::encodeName(p).constData());
        if (f.isNull()) continue;
        const TagLib::PropertyMap props = f.file()->properties();
        sum += props.size();
        if (const auto* a = f.audioProperties())
            sum += a->lengthInMilliseconds() + a->sampleRate() + a->bitrate() + a->channels();
    }
    return sum;
}

// Pops changed ids as a consumer woken by the notify callback would, until `count` arrived. The
// wake is an event flag: only the first one after a drain costs a thread switch. With
// `coalesce_ms` the consumer lets results gather after a wake before it pops, as a pump that
// hands each flush to a busy bus thread does.
struct Consumer {
    explicit Consumer(int coalesce = 0) : coalesce_ms(coalesce) {}
    int coalesce_ms;
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    void wake() {
        std::lock_guard lk(m);
        if (woken) return;
        woken = true;
        cv.notify_one();
    }
    template <typename OnIds>
    void drain(MetadataService& svc, std::size_t count, OnIds&& on_ids) {
        std::size_t got = 0;
        while (got < count) {
            {
                std::unique_lock lk(m);
                cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return woken; });
            }
            if (coalesce_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(coalesce_ms));
            {
                std::lock_guard lk(m);
                woken = false;
            }
            const auto ids = svc.pop_changed_ids(1500);
            got += ids.size();
            on_ids(ids);
        }
    }
};

// A running service with its consumer, as the playlists service keeps one for the whole run.
struct RunningService {
    RunningService(int workers, int coalesce_ms) : svc(workers), consumer(coalesce_ms) {
        svc.set_notify([this] { consumer.wake(); });
        svc.start();
    }
    ~RunningService() { svc.stop(); }
    // Queues the files under fresh ids and returns when the last id has been popped.
    void scan_all(const std::vector<QString>& files) {
        std::vector<ScanItem> items;
        for (std::size_t i = 0; i < files.size(); ++i) items.emplace_back(next_id++, files[i]);
        svc.enqueue_scan(items, 0);
        consumer.drain(svc, items.size(), [](const std::vector<std::int64_t>&) {});
    }
    MetadataService svc;
    Consumer consumer;
    std::int64_t next_id = 1;
};

// Per iteration: the plain loop, then the scanner on the same files; counters compare them. The
// service runs one warm-up pass first: its workers live as long as the program does.
void BM_ScanVsTagReaderLoop(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    const auto& files = bench_files();
    RunningService running(workers, static_cast<int>(state.range(1)));
    running.scan_all(files);
    taglib_loop(files);
    double loop_cpu = 0, loop_wall = 0, scan_cpu = 0, scan_wall = 0;
    for (auto _ : state) {
        double c0 = process_cpu_sec();
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(taglib_loop(files));
        loop_cpu += process_cpu_sec() - c0;
        loop_wall += since(t0);

        c0 = process_cpu_sec();
        t0 = Clock::now();
        running.scan_all(files);
        scan_cpu += process_cpu_sec() - c0;
        scan_wall += since(t0);
    }
    const double n = double(state.iterations());
    state.counters["loop_cpu_ms"] = loop_cpu / n * 1000;
    state.counters["loop_wall_ms"] = loop_wall / n * 1000;
    state.counters["scan_cpu_ms"] = scan_cpu / n * 1000;
    state.counters["scan_wall_ms"] = scan_wall / n * 1000;
    state.counters["cpu_ratio"] = scan_cpu / loop_cpu;
    state.counters["wall_ratio"] = scan_wall / loop_wall;
}
BENCHMARK(BM_ScanVsTagReaderLoop)
    ->Args({1, 0})
    ->Args({1, 20})
    ->Args({PlaylistsService::scanner_workers(static_cast<int>(std::thread::hardware_concurrency())), 0})
    ->Args({PlaylistsService::scanner_workers(static_cast<int>(std::thread::hardware_concurrency())), 20})
    ->ArgNames({"workers", "coalesce_ms"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The default extractor, noting the order in which scans start.
class StartOrder : public Extractor {
public:
    MetadataEntry extract(std::int64_t id, const QString& path) override {
        {
            std::lock_guard lk(_m);
            _started.push_back(id);
        }
        return _inner.extract(id, path);
    }
    std::vector<std::int64_t> started() {
        std::lock_guard lk(_m);
        return _started;
    }

private:
    TamselExtractor _inner;
    std::mutex _m;
    std::vector<std::int64_t> _started;
};

// 10,000 tracks queued at priority 0, then a visible page of 50 of them at -10.
void BM_VisiblePageAheadOfAnImport(benchmark::State& state) {
    const auto& files = bench_files();
    const int workers =
        PlaylistsService::scanner_workers(static_cast<int>(std::thread::hardware_concurrency()));
    double enqueue_ms = 0, enqueue_cpu_ms = 0, first_row_ms = 0, page_ms = 0;
    double most_before_page = 0;
    double most_started_before = 0;
    std::int64_t base = 1;
    for (auto _ : state) {
        auto order = std::make_shared<StartOrder>();
        MetadataService svc(order, workers);
        Consumer c;
        svc.set_notify([&c] { c.wake(); });
        svc.start();
        std::vector<ScanItem> import;
        for (int i = 0; i < 10000; ++i) import.emplace_back(base + i, files[std::size_t(i) % files.size()]);
        std::vector<ScanItem> page(import.begin() + 6000, import.begin() + 6050);
        const std::set<std::int64_t> page_ids = [&] {
            std::set<std::int64_t> s;
            for (const auto& [id, p] : page) s.insert(id);
            return s;
        }();

        auto t0 = Clock::now();
        const double c0 = bench::thread_cpu_seconds();
        svc.enqueue_scan(import, 0);
        enqueue_cpu_ms += (bench::thread_cpu_seconds() - c0) * 1000;
        enqueue_ms += since(t0) * 1000;
        // Let the import get going, as it would before the listener scrolls.
        c.drain(svc, 40, [](const std::vector<std::int64_t>&) {});

        svc.pop_changed_ids(0);  // results stored before the page was asked for
        const std::size_t started_before = order->started().size();
        t0 = Clock::now();
        svc.enqueue_scan(page, -10);
        std::size_t page_seen = 0;
        int others_before_last = 0;
        double first = -1;
        while (page_seen < page_ids.size()) {
            c.drain(svc, 1, [&](const std::vector<std::int64_t>& ids) {
                for (auto id : ids) {
                    if (page_ids.count(id)) {
                        if (first < 0) first = since(t0) * 1000;
                        ++page_seen;
                    } else if (page_seen < page_ids.size()) {
                        ++others_before_last;
                    }
                    if (getenv("DEBUG_IDS")) fprintf(stderr, "%lld%s ", (long long)(id - base), page_ids.count(id) ? "P" : "");
                }
            });
        }
        page_ms += since(t0) * 1000;
        first_row_ms += first;
        most_before_page = std::max(most_before_page, double(others_before_last));
        // Import scans started after the page was queued and before its last scan started:
        // the queue's order, free of how the machine schedules the workers.
        const auto started = order->started();
        std::size_t last_page = started_before;
        for (std::size_t i = started_before; i < started.size(); ++i)
            if (page_ids.count(started[i])) last_page = i;
        int import_started = 0;
        for (std::size_t i = started_before; i < last_page; ++i)
            if (!page_ids.count(started[i])) ++import_started;
        most_started_before = std::max(most_started_before, double(import_started));
        svc.stop();
        base += 10000;
    }
    const double n = double(state.iterations());
    state.counters["workers"] = workers;
    state.counters["enqueue_10000_ms"] = enqueue_ms / n;
    state.counters["enqueue_10000_cpu_ms"] = enqueue_cpu_ms / n;
    state.counters["first_page_row_ms"] = first_row_ms / n;
    state.counters["whole_page_ms"] = page_ms / n;
    state.counters["import_rows_before_page_end"] = most_before_page;
    state.counters["import_scans_started_before_page_end"] = most_started_before;
}
BENCHMARK(BM_VisiblePageAheadOfAnImport)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a large playlist's removal costs the bus thread: 10,000 tracks forgotten at once, each
// with a stored result, a change-list entry and a waiting scan.
class NamedByPath : public Extractor {
public:
    MetadataEntry extract(std::int64_t id, const QString& path) override {
        MetadataEntry e;
        e.track_id = id;
        e.path = path;
        e.title = path;
        return e;
    }
};

void BM_ForgetALargePlaylist(benchmark::State& state) {
    const int workers =
        PlaylistsService::scanner_workers(static_cast<int>(std::thread::hardware_concurrency()));
    double forget_ms = 0;
    for (auto _ : state) {
        MetadataService svc(std::make_shared<NamedByPath>(), workers);
        svc.start();
        std::vector<ScanItem> tracks;
        std::vector<std::int64_t> ids;
        for (int i = 1; i <= 10000; ++i) {
            tracks.emplace_back(i, QString("/books/long/chapter %1.mp3").arg(i));
            ids.push_back(i);
        }
        svc.enqueue_scan(tracks, 0);
        while (!(svc.stats().queued == 0 && svc.stats().inflight == 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        svc.stop();  // the second request of every track now waits for good
        svc.enqueue_scan(tracks, -10);
        const auto t0 = Clock::now();
        svc.forget_tracks(ids);
        forget_ms += since(t0) * 1000;
    }
    state.counters["forget_10000_ms"] = forget_ms / double(state.iterations());
}
BENCHMARK(BM_ForgetALargePlaylist)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantoli
