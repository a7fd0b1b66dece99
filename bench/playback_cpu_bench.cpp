// CPU of steady playback, beside mpv playing the same file to the same sink: the whole program
// (vantoli playing the file from its command line, with a private home) and the engine alone (an
// AudioEngine in this process, polled every 50 ms as the transport polls it), each against mpv
// --no-video. Everything plays into a null sink of this process's own on the PulseAudio server
// that scripts/start-test-audio.sh starts. Each run plays a 10-minute MP3 (44.1 kHz stereo,
// 128 kbit/s); after a warm-up that takes in the start, the CPU its process's threads spend over a
// window of steady playback is read from /proc (scheduler time, in nanoseconds), with their
// context switches (how often they woke). The three take turns, in a rotating order, so all meet
// the same load; the counters are medians of the rounds, the ratios those of each round's pair.
//
// mpv is needed for the comparison (scripts/install-deps.sh --bench installs it).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "support/program_run.h"
#include "support/pulse_sink.h"
#include "vantoli/backend/ffav/engine.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kWarmUpSec = 4.0;
constexpr double kWindowSec = 20.0;
constexpr int kRounds = 3;

std::string book_mp3(const fs::path& dir) {
    const fs::path p = dir / "book.mp3";
    const std::string cmd =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
        "\"aevalsrc=0.3*sin(2*PI*220*t)*(0.6+0.4*sin(2*PI*3*t))|0.3*sin(2*PI*330*t):s=44100:d=600\" "
        "-c:a libmp3lame -b:a 128k '" + p.string() + "'";
    return std::system(cmd.c_str()) == 0 ? p.string() : std::string();
}

// What the threads of a process have used so far: scheduler time and context switches.
struct Usage {
    double cpu_sec = 0.0;
    long long switches = 0;
};

Usage usage_of(pid_t pid) {
    Usage u;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(tasks, ec)) {
        std::ifstream sched(t.path() / "schedstat");
        long long ns = 0;
        if (sched >> ns) u.cpu_sec += static_cast<double>(ns) / 1e9;
        std::ifstream status(t.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                u.switches += std::atoll(line.substr(line.find(':') + 1).c_str());
        }
    }
    return u;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        for (const auto& e : env_extra) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

void end_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

void sleep_sec(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Steady-state usage over the window, per second of it.
struct Rate {
    double cpu_pct = 0.0;
    double switches_per_sec = 0.0;
};

Rate window_of(pid_t pid, const std::function<void(double)>& wait) {
    wait(kWarmUpSec);
    const Usage a = usage_of(pid);
    const auto t0 = Clock::now();
    wait(kWindowSec);
    const Usage b = usage_of(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return Rate{100.0 * (b.cpu_sec - a.cpu_sec) / wall, static_cast<double>(b.switches - a.switches) / wall};
}

Rate play_mpv(const std::string& file) {
    const pid_t pid = spawn({"mpv", "--no-config", "--really-quiet", "--no-video", "--ao=pulse", file});
    const Rate r = window_of(pid, sleep_sec);
    end_child(pid);
    return r;
}

Rate play_program(const std::string& file, const fs::path& home) {
    fs::remove_all(home);
    fs::create_directories(home);
    const std::string h = home.string();
    const pid_t pid = spawn({VANTOLI_TEST_BIN_DIR "/vantoli", "--ui", "web", "--host", "127.0.0.1", "--port",
                             std::to_string(test::free_loopback_port()),
                             "--play_file", file},
                            {"HOME=" + h, "XDG_DATA_HOME=" + h + "/.local/share", "XDG_CONFIG_HOME=" + h + "/.config",
                             "XDG_CACHE_HOME=" + h + "/.cache", "VANTOLI_BOOKS_DB_URL=http://127.0.0.1:9/books_db.json"});
    const Rate r = window_of(pid, sleep_sec);
    end_child(pid);
    return r;
}

// The engine as the FFmpeg back end configures it with the default settings.
Rate play_engine(const std::string& file) {
    AudioEngineConfig cfg;
    cfg.decode_channels = 2;
    cfg.frames_per_buffer = 512;
    cfg.ring_capacity_frames = 16 * 48000;
    AudioEngine e(cfg);
    AudioEngineStartRequest r;
    r.source = file;
    r.output_sample_rate = 48000;
    r.frames_per_buffer = 512;
    r.decode_channels = 2;
    e.start(r);
    // As the transport's progress loop polls the engine, every 50 ms.
    const Rate rate = window_of(::getpid(), [&](double seconds) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            sleep_sec(0.05);
            benchmark::DoNotOptimize(e.status());
        }
    });
    e.close();
    return rate;
}

void BM_SteadyPlaybackCpu_ProgramEngineMpv(benchmark::State& state) {
    bench::ensure_core_app("playback_cpu_bench");
    if (std::system("command -v mpv >/dev/null 2>&1") != 0)
        return state.SkipWithError("mpv is not installed (scripts/install-deps.sh --bench installs it)");
    if (!test::PulseSink::use_in_this_process())
        return state.SkipWithError("no PulseAudio test sink: run scripts/start-test-audio.sh first");
    QTemporaryDir dir;
    const std::string file = book_mp3(dir.path().toStdString());
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    const fs::path home = fs::path(dir.path().toStdString()) / "home";

    for (auto _ : state) {
        std::vector<double> program, engine, mpv, program_ratio, engine_ratio, program_wakes, engine_wakes, mpv_wakes;
        for (int round = 0; round < kRounds; ++round) {
            Rate p, e, m;
            for (int k = 0; k < 3; ++k) {
                switch ((round + k) % 3) {
                    case 0: p = play_program(file, home); break;
                    case 1: e = play_engine(file); break;
                    default: m = play_mpv(file); break;
                }
            }
            program.push_back(p.cpu_pct);
            engine.push_back(e.cpu_pct);
            mpv.push_back(m.cpu_pct);
            program_ratio.push_back(p.cpu_pct / m.cpu_pct);
            engine_ratio.push_back(e.cpu_pct / m.cpu_pct);
            program_wakes.push_back(p.switches_per_sec);
            engine_wakes.push_back(e.switches_per_sec);
            mpv_wakes.push_back(m.switches_per_sec);
        }
        state.counters["program_cpu_pct"] = bench::median_of(program);
        state.counters["engine_cpu_pct"] = bench::median_of(engine);
        state.counters["mpv_cpu_pct"] = bench::median_of(mpv);
        state.counters["program_to_mpv"] = bench::median_of(program_ratio);
        state.counters["engine_to_mpv"] = bench::median_of(engine_ratio);
        state.counters["program_switches_per_s"] = bench::median_of(program_wakes);
        state.counters["engine_switches_per_s"] = bench::median_of(engine_wakes);
        state.counters["mpv_switches_per_s"] = bench::median_of(mpv_wakes);
    }
}
BENCHMARK(BM_SteadyPlaybackCpu_ProgramEngineMpv)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vantoli
