// The waveform service's costs, on a real bus with its gateway:
// - a one-hour MP3 from the playing event to the end of its waveform, CPU seconds and peak
//   resident growth, beside the ffmpeg tool decoding the same file; also laid over twenty hours;
// - the playing event to the first chunk, and a cached replay to the end;
// - partial waveforms of 25, 50 and 100 % prefixes beside the tool on the same bytes;
// - a whole fill of the file from the loopback test server through the media cache, with the
//   transport's progress events: the partial builds it starts, their CPU, and the gateway's time
//   per progress event and entry reply.
//
// Everything lives in a private HOME made here, so the benchmark never touches the real home.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <QString>
#include <QVariantList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/test_http_server.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/cache/media_cache_store.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/services/media_cache/media_cache_bus_handler.h"
#include "vantoli/services/waveform/waveform_bus_handler.h"
#include "vantoli/services/waveform/waveform_service.h"

namespace {

using namespace vantoli;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The lambda runs once, on the first call, and moves HOME before it returns. Whatever reads HOME
// must therefore be created after the first call.
const fs::path& work_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / "vantoli-waveform-bench";
        // Creating home also creates its parent, and a directory left by an earlier run is
        // accepted without error.
        fs::create_directories(d / "home");
        ::setenv("HOME", (d / "home").c_str(), 1);
        return d;
    }();
    return dir;
}

// The engine benchmark's one-hour MP3, shared with it: encoding an hour takes a while.
std::string hour_mp3() {
    // Called for its side effect: HOME has moved before a benchmark builds its services, since
    // each of them asks for this file first.
    work_dir();
    const fs::path shared = fs::temp_directory_path() / "vantoli-engine-bench";
    fs::create_directories(shared);
    const fs::path p = shared / "hour.mp3";
    // An existing file is taken as it is, with no check of its length or format, so a change to
    // the command below takes effect after the old file is deleted.
    if (!fs::exists(p)) {
        // ffmpeg writes under another name in the same directory and the result is renamed when
        // complete. An interrupted encode thus never leaves a half file that the check above would
        // accept. The name keeps its .mp3 ending because ffmpeg picks the output format from it.
        const fs::path tmp = shared / "tmp-waveform-hour.mp3";
        const std::string cmd =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i \"sine=frequency=440:sample_rate=44100:duration=3600\" "
            "-ac 2 -c:a libmp3lame -b:a 128k '" + tmp.string() + "'";
        // An empty path tells the caller that encoding failed; each benchmark then skips with an
        // error.
        if (std::system(cmd.c_str()) != 0) return {};
        fs::rename(tmp, p);
    }
    return p.string();
}

// User plus system time, with microseconds scaled to seconds: 2 s and 500000 us give 2.5.
// RUSAGE_SELF sums all threads of the process, ended ones included; RUSAGE_CHILDREN counts
// children that have ended and been waited for.
double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// kB figures of /proc/self/status.
long status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The key is matched at the line start together with its colon, so a longer key with the same
    // beginning does not match. stol skips the blanks before the number and stops at the unit
    // after it.
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    // A missing key, or a file that does not open, reads as 0.
    return 0;
}
// Resets the peak resident size to the current one.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// CPU seconds of the live threads whose name starts with `prefix`, by thread id.
std::map<std::string, double> thread_cpu(const std::string& prefix) {
    std::map<std::string, double> out;
    // The stat file gives times in clock ticks, so they are divided by the ticks per second: at
    // 100 a second, 150 user and 50 system ticks make 2.0 s.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // With an error code, a directory that cannot be opened gives an empty loop instead of an
    // exception.
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // A thread name may itself hold spaces or parentheses, so it is bounded by the first
        // opening and the last closing one. A thread that ended after the listing leaves an empty
        // line, which the next check skips.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        if (name.rfind(prefix, 0) != 0) continue;
        // Skipping the parenthesis and the blank after it puts the stream at field 3, which is why
        // the count below starts at 3. Fields 14 and 15 are then the user and system ticks.
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double utime = 0.0, stime = 0.0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        // The directory name is the thread id, which keeps threads of the same name apart.
        out[task.path().filename().string()] = (utime + stime) / tick;
    }
    return out;
}

// Nanosecond CPU time of the live threads named exactly `name` (the scheduler's own account).
double thread_run_seconds(const std::string& name) {
    // Ended threads drop out of this sum, so a difference of two calls is meaningful while the
    // named thread lives through both.
    double total = 0.0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        // The exact match keeps the build threads, whose names go on with a dash, out of the
        // gateway's figure.
        if (comm != name) continue;
        double ns = 0.0;
        // The first number in schedstat is the time spent on a processor in nanoseconds, much
        // finer than the clock ticks used above. If the thread has gone, ns stays 0.
        std::ifstream(task.path() / "schedstat") >> ns;
        total += ns / 1e9;
    }
    return total;
}

// A bus with the waveform service and a listener standing for the user interfaces.
struct Rig {
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::shared_ptr<WaveformService> svc;
    // Guards the marks below, which the bus callback writes while a benchmark thread waits on cv.
    std::mutex m;
    std::condition_variable cv;
    std::optional<Clock::time_point> first_chunk, ended;
    bool failed = false;
    int starts = 0;

    Rig() {
        svc = WaveformService::create(bus, nullptr, QString::fromStdString((work_dir() / "waves").string()));
        bus->subscribe(T_UI, [this](const BusMessagePtr& msg) {
            std::lock_guard g(m);
            const auto now = Clock::now();
            if (msg->opcode == WFE_WAVE_STARTED) ++starts;
            // Later chunks leave the stamp alone until reset() clears it, so it marks the first
            // chunk since then.
            if (msg->opcode == WFE_WAVE_CHUNK && !first_chunk) first_chunk = now;
            // An error counts as an end too, so a waiter wakes at once instead of running into its
            // timeout. Callers must therefore look at failed after wait_end().
            if (msg->opcode == WFE_WAVE_DONE || msg->opcode == WFE_WAVE_ERROR) {
                ended = now;
                failed = msg->opcode == WFE_WAVE_ERROR;
            }
            cv.notify_all();
        });
    }
    // The callback uses m and cv through this, and members die in reverse order, before svc and
    // bus. The explicit shutdown here stops the traffic while they still exist, the service's
    // handler first and then the bus it uses.
    ~Rig() {
        svc->bus_handler().shutdown();
        bus->shutdown(1.0);
    }
    // Must run before the event that starts a new run is posted. Otherwise the old marks satisfy
    // the next wait at once.
    void reset() {
        std::lock_guard g(m);
        first_chunk.reset();
        ended.reset();
        failed = false;
    }
    // The predicate is checked before sleeping, so an end that came before the call is not missed.
    // False means that the time ran out.
    bool wait_end(double seconds = 600.0) {
        std::unique_lock g(m);
        return cv.wait_for(g, std::chrono::duration<double>(seconds), [&] { return ended.has_value(); });
    }
    bool wait_first_chunk(double seconds = 60.0) {
        std::unique_lock g(m);
        return cv.wait_for(g, std::chrono::duration<double>(seconds), [&] { return first_chunk.has_value(); });
    }
    void playback(const std::string& path, int state, qint64 duration_ms = 0) {
        // The payload is positional: the path is third, the state fourth and the duration last,
        // cast to qlonglong so that the variant holds a fixed type.
        bus->post(BusMessage(T_WAVEFORM_SERVICE, TRE_PLAYBACK_STATE_CHANGED,
                             QVariantList{1, 1, QString::fromStdString(path), state, 0.0,
                                          QVariant::fromValue<qlonglong>(duration_ms)},
                             0, 0, T_TRANSPORT));
    }
    // A partial waveform as the media cache's reply starts it for the playing address.
    void partial(const std::string& url, const std::string& data, std::int64_t prefix, std::int64_t size,
                 qint64 duration_ms) {
        // Stopping first makes the play event a change of state even when the same address was
        // already playing.
        playback(url, TR_STATE_STOPPED);
        playback(url, TR_STATE_PLAYING, duration_ms);
        // data_path names the whole file on disk, and prefix_bytes says how much of it counts as
        // present. The entry says incomplete even when the prefix equals the size, so the 100 %
        // case still asks for a partial build.
        const QVariantMap entry{{"data_path", QString::fromStdString(data)},
                                {"prefix_bytes", QVariant::fromValue<qlonglong>(prefix)},
                                {"size", QVariant::fromValue<qlonglong>(size)},
                                {"complete", false}};
        bus->post(BusMessage(T_WAVEFORM_SERVICE, MCE_ENTRY, QVariantList{QString::fromStdString(url), entry}, 0, 0,
                             T_MEDIA_CACHE));
    }
};

// One build from the posted event to its end: CPU of the process and the resident peak.
struct BuildCost {
    // Covers every thread of the process, not the build thread alone.
    double cpu = 0.0;
    double peak_mib = 0.0;
    bool ok = false;
};
// The steps before start() have a fixed order: empty the cache so that the build really decodes,
// clear the marks, then take the memory and CPU baselines. The cost of the clearing stays outside
// the figures.
template <typename Start>
BuildCost measure_build(Rig& rig, Start start) {
    rig.svc->clear_cache();
    rig.reset();
    const long rss_before = status_kb("VmRSS");
    // Without this, VmHWM would still hold the highest peak of an earlier benchmark in the same
    // process.
    reset_peak_rss();
    const double c0 = cpu_seconds(RUSAGE_SELF);
    start();
    BuildCost cost;
    cost.ok = rig.wait_end() && !rig.failed;
    cost.cpu = cpu_seconds(RUSAGE_SELF) - c0;
    // Growth over the resident size before the build: a peak of 153600 kB from 102400 kB gives 50
    // MiB.
    cost.peak_mib = static_cast<double>(status_kb("VmHWM") - rss_before) / 1024.0;
    return cost;
}

// std::system waits for the shell, so the shell's and the tool's time are in the children's total
// when it is read again. A failed command gives -1, which no real cost can be.
double tool_cpu(const std::string& cmd) {
    const double c0 = cpu_seconds(RUSAGE_CHILDREN);
    if (std::system(cmd.c_str()) != 0) return -1.0;
    return cpu_seconds(RUSAGE_CHILDREN) - c0;
}

void BM_HourMp3_Waveform(benchmark::State& state) {
    const std::string file = hour_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    Rig rig;
    BuildCost total;
    for (auto _ : state) {
        const BuildCost c = measure_build(rig, [&] { rig.playback(file, TR_STATE_PLAYING, 3600000); });
        // Posted after the cost is taken, so the stop is not measured and a further iteration
        // would start from a stopped state.
        rig.playback(file, TR_STATE_STOPPED);
        if (!c.ok) return state.SkipWithError("the build failed");
        total.cpu += c.cpu;
        total.peak_mib = std::max(total.peak_mib, c.peak_mib);
    }
    // CPU is averaged over the iterations, while the peak is the highest one seen.
    state.counters["cpu_s"] = total.cpu / static_cast<double>(state.iterations());
    state.counters["peak_rss_growth_mib"] = total.peak_mib;
}
// The build runs on other threads while this one waits, so the main thread's CPU time would say
// little; the wall time is reported instead.
BENCHMARK(BM_HourMp3_Waveform)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_HourMp3_Waveform_TwentyHourOverride(benchmark::State& state) {
    const std::string file = hour_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    const auto size = static_cast<std::int64_t>(fs::file_size(file));
    Rig rig;
    BuildCost total;
    for (auto _ : state) {
        // The prefix is the full size, but the duration claims 72,000,000 ms, twenty times what
        // the file holds. Both messages carry the address, while the sound comes from the local
        // file.
        const BuildCost c = measure_build(
            rig, [&] { rig.partial("http://127.0.0.1:9/hour.mp3", file, size, size, 20LL * 3600 * 1000); });
        if (!c.ok) return state.SkipWithError("the build failed");
        total.cpu += c.cpu;
        total.peak_mib = std::max(total.peak_mib, c.peak_mib);
    }
    state.counters["cpu_s"] = total.cpu / static_cast<double>(state.iterations());
    state.counters["peak_rss_growth_mib"] = total.peak_mib;
}
BENCHMARK(BM_HourMp3_Waveform_TwentyHourOverride)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_HourMp3_FfmpegTool(benchmark::State& state) {
    const std::string file = hour_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    double cpu = 0.0;
    for (auto _ : state) {
        // The decoded samples are thrown away. The format must be named because /dev/null has no
        // ending to infer it from.
        const double c = tool_cpu("ffmpeg -nostdin -loglevel error -i '" + file + "' -f f32le -y /dev/null");
        if (c < 0) return state.SkipWithError("ffmpeg failed");
        cpu += c;
    }
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HourMp3_FfmpegTool)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_PlayingEventToFirstChunk(benchmark::State& state) {
    const std::string file = hour_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    Rig rig;
    for (auto _ : state) {
        // Emptied in each iteration, so the first chunk has to come from decoding and not from a
        // stored wave.
        rig.svc->clear_cache();
        rig.playback(file, TR_STATE_STOPPED);
        rig.reset();
        const auto t0 = Clock::now();
        rig.playback(file, TR_STATE_PLAYING, 3600000);
        if (!rig.wait_first_chunk()) return state.SkipWithError("no chunk came");
        // The end stamp is taken in the bus callback, so the delay until this thread wakes is not
        // counted.
        state.SetIterationTime(std::chrono::duration<double>(*rig.first_chunk - t0).count());
    }
    rig.playback(file, TR_STATE_STOPPED);
}
// With manual time, the clearing and stopping between runs stay out of the result.
BENCHMARK(BM_PlayingEventToFirstChunk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_CachedReplayToDone(benchmark::State& state) {
    const std::string file = hour_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    Rig rig;
    // One full build outside the timed loop fills the cache that the replays then read.
    rig.svc->clear_cache();
    rig.playback(file, TR_STATE_PLAYING, 3600000);
    if (!rig.wait_end() || rig.failed) return state.SkipWithError("the first build failed");
    for (auto _ : state) {
        // The cache is deliberately not cleared here, unlike in the first-chunk benchmark: the
        // stored wave is what is being timed.
        rig.playback(file, TR_STATE_STOPPED);
        rig.reset();
        const auto t0 = Clock::now();
        rig.playback(file, TR_STATE_PLAYING, 3600000);
        // Ten seconds instead of the default 600, as a replay should not need to decode the hour
        // again.
        if (!rig.wait_end(10.0)) return state.SkipWithError("no end came");
        state.SetIterationTime(std::chrono::duration<double>(*rig.ended - t0).count());
    }
}
BENCHMARK(BM_CachedReplayToDone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

// Partial waveforms over the first 25, 50 and 100 % of the file, laid over the hour.
void BM_PartialBuild(benchmark::State& state) {
    const std::string file = hour_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    const auto size = static_cast<std::int64_t>(fs::file_size(file));
    // Multiplying first keeps whole-number precision: 57,600,000 bytes at 25 % give 14,400,000.
    // The product can pass 32 bits, hence the 64-bit size.
    const std::int64_t prefix = size * state.range(0) / 100;
    Rig rig;
    double cpu = 0.0;
    for (auto _ : state) {
        const BuildCost c = measure_build(
            rig, [&] { rig.partial("http://127.0.0.1:9/hour.mp3", file, prefix, size, 3600000); });
        if (!c.ok) return state.SkipWithError("the build failed");
        cpu += c.cpu;
    }
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PartialBuild)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_PartialBuild_FfmpegTool(benchmark::State& state) {
    const std::string file = hour_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    const auto size = static_cast<std::int64_t>(fs::file_size(file));
    // The same formula as in BM_PartialBuild, so both sides decode the same bytes.
    const std::int64_t prefix = size * state.range(0) / 100;
    double cpu = 0.0;
    for (auto _ : state) {
        // The shell reports the status of the last command in the pipe, so a failure of ffmpeg is
        // seen. The cost of head and of the shell is part of the figure.
        const double c = tool_cpu("head -c " + std::to_string(prefix) + " '" + file +
                                  "' | ffmpeg -nostdin -loglevel error -i - -f f32le -y /dev/null");
        if (c < 0) return state.SkipWithError("ffmpeg failed");
        cpu += c;
    }
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PartialBuild_FfmpegTool)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The file filled from the loopback server through the media cache at 20 MB/s, while progress
// events come as the transport sends them (every 450 ms), and the media cache's gateway answers
// the entry requests.
void BM_FillFromLoopbackServer(benchmark::State& state) {
    const std::string file = hour_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    const auto size = static_cast<std::int64_t>(fs::file_size(file));
    for (auto _ : state) {
        const fs::path streams = work_dir() / "streams";
        // Removes what an earlier run stored, so that the fill starts from nothing.
        fs::remove_all(streams);
        fs::create_directories(streams);
        // Set before the cache service is created below, because that constructor is given no
        // directory.
        set_default_media_cache_dir(streams);
        TestHttpServer server;
        TestHttpRoute route;
        route.file_path = file;
        route.content_type = "audio/mpeg";
        // At this rate an hour at 128 kbit/s, about 57.6 MB, takes near 3 s, which leaves room for
        // about seven progress events.
        route.bytes_per_second = 20e6;
        server.serve("/hour.mp3", route);
        const std::string url = server.url("/hour.mp3");

        // Declared outside the inner block so that it outlives the bus and the gateway that use
        // it, and is closed after they are gone.
        auto cache = std::make_shared<MediaCacheService>();
        {
            Rig rig;
            rig.svc->clear_cache();
            MediaCacheBusHandler cache_gateway(rig.bus, cache);
            std::atomic<int> requests{0}, entries{0};
            rig.bus->subscribe(T_MEDIA_CACHE, [&](const BusMessagePtr& m) {
                if (m->opcode == MC_CMD_REQUEST_ENTRY) ++requests;
            });
            rig.bus->subscribe(T_WAVEFORM_SERVICE, [&](const BusMessagePtr& m) {
                if (m->opcode == MCE_ENTRY) ++entries;
            });
            // The gateway thread already exists here, so its earlier time is taken as a baseline
            // and subtracted after the run.
            const double gateway0 = thread_run_seconds("WaveformWorker");
            // The last CPU seen of each build thread, sampled beside the run.
            std::map<std::string, double> builds;
            std::mutex builds_m;
            std::atomic<bool> sampling{true};
            // A thread's entry under /proc goes away when it ends, so build times must be read
            // while the builds run. Each sample overwrites the last for its thread id, so a figure
            // can lack up to the final 20 ms.
            std::thread sampler([&] {
                while (sampling) {
                    // Linux keeps 15 characters of a thread name, exactly the length of this
                    // prefix. Anything after the dash is cut off, so the thread id has to tell the
                    // builds apart.
                    const auto seen = thread_cpu("WaveformWorker-");
                    {
                        std::lock_guard g(builds_m);
                        for (const auto& [tid, c] : seen) builds[tid] = c;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
            const double c0 = cpu_seconds(RUSAGE_SELF);
            const auto t0 = Clock::now();
            rig.playback(url, TR_STATE_PLAYING, 3600000);
            auto fill = cache->start_background_fill(url);
            int progress_events = 0;
            bool complete = false;
            auto next = Clock::now();
            while (!complete) {
                // The schedule advances by fixed steps from its start, so the time spent posting
                // does not add up as drift.
                next += std::chrono::milliseconds(450);
                std::this_thread::sleep_until(next);
                // Read once per step, before the event is made, so the last event posted says
                // complete and the loop ends right after it.
                complete = fill->is_done();
                const QVariantList p{QString::fromStdString(url), complete ? "complete" : "caching", 0,
                                     QVariant::fromValue<qlonglong>(size), QVariantList{}, QString()};
                rig.bus->post(BusMessage(T_WAVEFORM_SERVICE, TRE_MEDIA_CACHE_PROGRESS, p, 0, 0, T_TRANSPORT));
                ++progress_events;
            }
            const bool ok = rig.wait_end();
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            sampling = false;
            // After the join nothing writes to builds any more, so the sum below needs no lock.
            sampler.join();
            const double cpu = cpu_seconds(RUSAGE_SELF) - c0;
            const double gateway = thread_run_seconds("WaveformWorker") - gateway0;
            double build_cpu = 0;
            for (const auto& [tid, c] : builds) build_cpu += c;
            if (!ok || rig.failed) return state.SkipWithError("no full waveform");
            // Every build thread but the last (the full waveform) was a partial one.
            state.counters["partial_builds"] = static_cast<double>(builds.size()) - 1;
            state.counters["build_threads_cpu_s"] = build_cpu;
            state.counters["process_cpu_s"] = cpu;
            state.counters["wall_s"] = wall;
            state.counters["progress_events"] = progress_events;
            state.counters["entry_replies"] = entries.load();
            // The gateway's whole CPU over the run, its idle polls (four a second) included, per
            // message handled: an upper bound; BM_GatewayMessageCost measures the handling alone.
            const int messages = std::max(1, progress_events + entries.load());
            state.counters["gateway_ms_per_message_with_polls"] = gateway * 1000.0 / messages;
        }
        cache->close();
    }
}
BENCHMARK(BM_FillFromLoopbackServer)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The gateway's own CPU per message, messages sent in bursts so that its thread handles them
// one after the other without sleeping in between: progress events (each asks the media cache
// for the entry) and entry replies whose prefix grows by a step each time (each starts a partial
// build, cancelling the one before).
void BM_GatewayMessageCost(benchmark::State& state) {
    const std::string file = hour_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    const std::string url = "http://127.0.0.1:9/hour.mp3";
    const int n = 200;
    Rig rig;
    std::atomic<int> states{0};
    rig.bus->subscribe(T_UI, [&](const BusMessagePtr& m) {
        if (m->opcode == WFE_STATE) ++states;
    });
    // Posts a state request behind the messages already sent and waits for its answer. It relies
    // on the gateway handling messages in order: the answer then means that those before it are
    // done.
    const auto drain = [&] {
        // Read before posting. A quick answer counted into this value would leave the loop waiting
        // for another that never comes.
        const int before = states.load();
        rig.bus->post(BusMessage(T_WAVEFORM_SERVICE, WF_REQUEST_STATE, QVariantList{}, 1, 0, T_UI));
        while (states.load() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    double progress_sec = 0.0, entry_sec = 0.0;
    // Kept across iterations so that each prefix is larger than all before it: 200 steps add
    // 419,430,400 bytes per iteration.
    std::int64_t step = 0;
    for (auto _ : state) {
        rig.playback(url, TR_STATE_STOPPED);
        rig.playback(url, TR_STATE_PLAYING, 3600000);
        // Lets the play and stop events finish before the baseline is read, so their cost is not
        // charged to the progress events.
        drain();
        double t0 = thread_run_seconds("WaveformWorker");
        const QVariantList p{QString::fromStdString(url), "caching", 0, 0, QVariantList{}, QString()};
        for (int i = 0; i < n; ++i)
            rig.bus->post(BusMessage(T_WAVEFORM_SERVICE, TRE_MEDIA_CACHE_PROGRESS, p, 0, 0, T_TRANSPORT));
        drain();
        // The drain lies inside the measured span, so the cost of one state request is spread over
        // the 200 messages.
        progress_sec += thread_run_seconds("WaveformWorker") - t0;
        t0 = thread_run_seconds("WaveformWorker");
        for (int i = 0; i < n; ++i) {
            step += 2097152;
            const QVariantMap entry{{"data_path", QString::fromStdString(file)},
                                    {"prefix_bytes", QVariant::fromValue<qlonglong>(step)},
                                    {"size", 0},
                                    {"complete", false}};
            rig.bus->post(BusMessage(T_WAVEFORM_SERVICE, MCE_ENTRY, QVariantList{QString::fromStdString(url), entry},
                                     0, 0, T_MEDIA_CACHE));
        }
        drain();
        entry_sec += thread_run_seconds("WaveformWorker") - t0;
    }
    rig.playback(url, TR_STATE_STOPPED);
    // Both bursts send n messages per iteration, so one divisor serves both: 200 times 3
    // iterations is 600, and 0.03 s of gateway time would give 0.05 ms per message.
    const double msgs = static_cast<double>(n) * static_cast<double>(state.iterations());
    state.counters["progress_event_ms"] = progress_sec * 1000.0 / msgs;
    state.counters["entry_reply_ms"] = entry_sec * 1000.0 / msgs;
}
BENCHMARK(BM_GatewayMessageCost)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
