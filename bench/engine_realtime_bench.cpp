// CPU the playback engine uses while it plays an MP3 in real time, beside mpv playing the same
// file to the same sink. Both play into a null sink of this process's own on the PulseAudio
// server that scripts/start-test-audio.sh starts: the engine through ALSA's PulseAudio plugin, as
// the program plays on a desktop, mpv through its own PulseAudio output.
//
// Each run is timed from nothing (the engine made, PortAudio initialised; mpv's process started)
// to the end of a play of the given seconds, so start-up costs are in both figures; the
// difference between the runs of two lengths is the cost of steady playback alone.
//
// mpv is needed for the comparison only: `scripts/install-deps.sh --bench` installs it, and the
// mpv runs are skipped without it.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <QCoreApplication>
#include <QProcess>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_support.h"
#include "support/pulse_sink.h"
#include "vantoli/backend/ffav/engine.h"

namespace {

using namespace vantoli;
namespace fs = std::filesystem;

const fs::path& work_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / "vantoli-engine-realtime-bench";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// A ten-minute spoken-word-like MP3 (44.1 kHz stereo, 128 kbit/s), made once and kept.
std::string book_mp3() {
    const fs::path p = work_dir() / "book.mp3";
    if (!fs::exists(p)) {
        const fs::path tmp = work_dir() / "tmp-book.mp3";
        const std::string cmd =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
            "\"aevalsrc=0.3*sin(2*PI*220*t)*(0.6+0.4*sin(2*PI*3*t))|0.3*sin(2*PI*330*t):s=44100:d=600\" "
            "-c:a libmp3lame -b:a 128k '" +
            tmp.string() + "'";
        if (std::system(cmd.c_str()) != 0) return {};
        fs::rename(tmp, p);
    }
    return p.string();
}

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Why the sink cannot be used, or empty when it can.
std::string sink_problem() {
    bench::ensure_core_app("engine_realtime_bench");
    static const std::string problem =
        test::PulseSink::use_in_this_process()
            ? std::string()
            : std::string("no PulseAudio test sink: run scripts/start-test-audio.sh first");
    return problem;
}

void report(benchmark::State& state, double cpu, double wall) {
    state.counters["cpu_s"] = benchmark::Counter(cpu / static_cast<double>(state.iterations()));
    state.counters["cpu_pct"] = benchmark::Counter(100.0 * cpu / wall);
}

// The engine as the FFmpeg back end configures it with the default settings.
AudioEngineConfig app_config() {
    AudioEngineConfig cfg;
    cfg.decode_channels = 2;
    cfg.frames_per_buffer = 512;
    cfg.ring_capacity_frames = 16 * 48000;
    return cfg;
}

AudioEngineStartRequest app_request(const std::string& file, double start = 0.0) {
    AudioEngineStartRequest r;
    r.source = file;
    r.output_sample_rate = 48000;
    r.frames_per_buffer = 512;
    r.decode_channels = 2;
    r.start_pos_sec = start;
    r.cache_seek_preroll_sec = 1.0;
    return r;
}

void BM_PlayRealtime_Engine(benchmark::State& state) {
    if (const std::string p = sink_problem(); !p.empty()) return state.SkipWithError(p.c_str());
    const std::string file = book_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    const auto seconds = static_cast<double>(state.range(0));
    double cpu = 0.0, wall = 0.0;
    for (auto _ : state) {
        const double c0 = cpu_seconds(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        {
            AudioEngine e(app_config());
            e.start(app_request(file));
            const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            // As the transport's progress loop polls the engine, every 50 ms.
            while (std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                benchmark::DoNotOptimize(e.position_sec());
            }
            if (e.last_decode_error()) return state.SkipWithError(e.last_decode_error()->c_str());
            e.close();
        }
        cpu += cpu_seconds(RUSAGE_SELF) - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    report(state, cpu, wall);
}
BENCHMARK(BM_PlayRealtime_Engine)->Arg(5)->Arg(25)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Start, and in-place seek, to the first frame the output takes from the ring, on the real-time
// sink (the first frame handed to the device; what the device then adds is its own latency).
void BM_StartToFirstFrame_Realtime(benchmark::State& state) {
    if (const std::string p = sink_problem(); !p.empty()) return state.SkipWithError(p.c_str());
    const std::string file = book_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    test::PulseSink::KeepAwake awake;
    AudioEngine e(app_config());
    e.start(app_request(file, 30.0));  // PortAudio's first initialisation is not what is measured
    e.stop();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        e.start(app_request(file, 30.0));
        while (!e.output_started()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        e.stop();
    }
}
BENCHMARK(BM_StartToFirstFrame_Realtime)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_SeekToFirstFrame_Realtime(benchmark::State& state) {
    if (const std::string p = sink_problem(); !p.empty()) return state.SkipWithError(p.c_str());
    const std::string file = book_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    test::PulseSink::KeepAwake awake;
    AudioEngine e(app_config());
    e.start(app_request(file));
    while (!e.output_started()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double target = 20.0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the ring full again
        const auto t0 = std::chrono::steady_clock::now();
        if (!e.request_seek(target)) return state.SkipWithError("seek refused");
        while (!e.output_started()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        target += 25.0;
    }
    e.stop();
}
BENCHMARK(BM_SeekToFirstFrame_Realtime)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void play_with_mpv(benchmark::State& state, const std::string& extra) {
    if (std::system("command -v mpv >/dev/null 2>&1") != 0)
        return state.SkipWithError("mpv is not installed (scripts/install-deps.sh --bench installs it)");
    if (const std::string p = sink_problem(); !p.empty()) return state.SkipWithError(p.c_str());
    const std::string file = book_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    const auto seconds = state.range(0);
    double cpu = 0.0, wall = 0.0;
    for (auto _ : state) {
        const double c0 = cpu_seconds(RUSAGE_CHILDREN);
        const auto t0 = std::chrono::steady_clock::now();
        // PULSE_SERVER and PULSE_SINK, set for this process, lead mpv to the same sink.
        const std::string cmd = "mpv --no-config --really-quiet --no-video --ao=pulse " + extra +
                                " --length=" + std::to_string(seconds) + " '" + file + "' </dev/null";
        if (std::system(cmd.c_str()) != 0) return state.SkipWithError("mpv failed");
        cpu += cpu_seconds(RUSAGE_CHILDREN) - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    report(state, cpu, wall);
}

// mpv as it plays by default: the file's own 44.1 kHz goes to the server, which resamples.
void BM_PlayRealtime_Mpv(benchmark::State& state) { play_with_mpv(state, ""); }
BENCHMARK(BM_PlayRealtime_Mpv)->Arg(5)->Arg(25)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// mpv resampling to 48 kHz itself, as the engine does.
void BM_PlayRealtime_Mpv48k(benchmark::State& state) { play_with_mpv(state, "--audio-samplerate=48000"); }
BENCHMARK(BM_PlayRealtime_Mpv48k)->Arg(5)->Arg(25)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
