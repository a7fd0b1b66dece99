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
// The same with the desktop window shown (the program under a private X server, xcb), beside the
// headless program and mpv, all three pinned to the same two cores: the whole process and its GUI
// thread (the process's main thread), with the load average over the run.
//
// mpv is needed for the comparison (scripts/install-deps.sh --bench installs it).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "bench_support.h"
#include "support/program_run.h"
#include "support/pulse_sink.h"
#include "support/xvfb.h"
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

using bench::Usage;
using bench::usage_of;

// The cores the pinned runs share: VANTOLI_BENCH_CPUS ("3,4"), else the last two this process may
// run on.
cpu_set_t bench_cpus() {
    cpu_set_t allowed, out;
    CPU_ZERO(&out);
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    if (const char* env = std::getenv("VANTOLI_BENCH_CPUS")) {
        std::stringstream list(env);
        std::string one;
        while (std::getline(list, one, ','))
            if (!one.empty()) CPU_SET(std::atoi(one.c_str()), &out);
        if (CPU_COUNT(&out) > 0) return out;
    }
    for (int c = CPU_SETSIZE - 1; c >= 0 && CPU_COUNT(&out) < 2; --c)
        if (CPU_ISSET(c, &allowed)) CPU_SET(c, &out);
    return out;
}

std::string cpus_text(const cpu_set_t& set) {
    std::string out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out += (out.empty() ? "" : ",") + std::to_string(c);
    return out;
}

double load_average() {
    std::ifstream f("/proc/loadavg");
    double one = 0.0;
    f >> one;
    return one;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra = {},
            const cpu_set_t* cpus = nullptr) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (cpus) ::sched_setaffinity(0, sizeof *cpus, cpus);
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
    double main_cpu_pct = 0.0;
    double main_switches_per_sec = 0.0;
};

Rate window_of(pid_t pid, const std::function<void(double)>& wait, double warm_up = kWarmUpSec) {
    wait(warm_up);
    const Usage a = usage_of(pid);
    const auto t0 = Clock::now();
    wait(kWindowSec);
    const Usage b = usage_of(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return Rate{100.0 * (b.cpu_sec - a.cpu_sec) / wall, static_cast<double>(b.switches - a.switches) / wall,
                100.0 * (b.main_cpu_sec - a.main_cpu_sec) / wall,
                static_cast<double>(b.main_switches - a.main_switches) / wall};
}

Rate play_mpv(const std::string& file, const cpu_set_t* cpus = nullptr, double warm_up = kWarmUpSec) {
    const pid_t pid = spawn({"mpv", "--no-config", "--really-quiet", "--no-video", "--ao=pulse", file}, {}, cpus);
    const Rate r = window_of(pid, sleep_sec, warm_up);
    end_child(pid);
    return r;
}

// The program's environment in a fresh private home; nothing it asks for leaves the machine.
std::vector<std::string> program_env(const fs::path& home) {
    fs::remove_all(home);
    fs::create_directories(home);
    std::vector<std::string> env;
    for (const QString& entry : bench::offline_environment(QString::fromStdString(home.string())).toStringList())
        env.push_back(entry.toStdString());
    return env;
}

Rate play_program(const std::string& file, const fs::path& home, const cpu_set_t* cpus = nullptr,
                  double warm_up = kWarmUpSec) {
    // The remote on a port the program's own listen picks; nothing here talks to it.
    const pid_t pid = spawn({bench::measured_program().toStdString(), "--ui", "web", "--host", "127.0.0.1", "--port",
                             "0", "--play_file", file},
                            program_env(home), cpus);
    const Rate r = window_of(pid, sleep_sec, warm_up);
    end_child(pid);
    return r;
}

// The desktop window on this process's private X server; `shown` tells whether its main window
// was on the screen at the end of the window.
Rate play_window(const std::string& file, const fs::path& home, const cpu_set_t* cpus, double warm_up, bool& shown) {
    std::vector<std::string> env = program_env(home);
    env.push_back("DISPLAY=" + test::private_x_display());
    env.push_back("QT_QPA_PLATFORM=xcb");
    const pid_t pid = spawn({bench::measured_program().toStdString(), "--ui", "qt", "--play_file", file}, env, cpus);
    const Rate r = window_of(pid, sleep_sec, warm_up);
    shown = false;
    for (const test::XTopLevel& w : test::x_top_level_windows())
        if (w.pid == pid && w.viewable && !w.override_redirect && w.width >= 300) shown = true;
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

// The window shown while the file plays, beside the headless program and mpv, pinned to the same
// two cores and taking turns in a rotating order. The waveform of the whole file is built at the
// start, so the warm-up is longer here.
void BM_WindowPlaybackCpu_WindowHeadlessMpv(benchmark::State& state) {
    bench::ensure_core_app("playback_cpu_bench");
    if (std::system("command -v mpv >/dev/null 2>&1") != 0)
        return state.SkipWithError("mpv is not installed (scripts/install-deps.sh --bench installs it)");
    if (!test::PulseSink::use_in_this_process())
        return state.SkipWithError("no PulseAudio test sink: run scripts/start-test-audio.sh first");
    test::private_x_display();
    QTemporaryDir dir;
    const std::string file = book_mp3(dir.path().toStdString());
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    const fs::path home = fs::path(dir.path().toStdString()) / "home";
    const cpu_set_t cpus = bench_cpus();
    // The wave then grows in for 8 s more; on a loaded machine its build ends later, so
    // VANTOLI_BENCH_WARMUP_S can start the window after the grow, on steady playback alone.
    const double warm_up = std::max(1.0, std::atof(std::getenv("VANTOLI_BENCH_WARMUP_S") ? std::getenv("VANTOLI_BENCH_WARMUP_S") : "8"));
    const int rounds = std::max(1, std::atoi(std::getenv("VANTOLI_BENCH_ROUNDS") ? std::getenv("VANTOLI_BENCH_ROUNDS") : "5"));

    for (auto _ : state) {
        std::vector<double> window, gui, headless, mpv, window_ratio, headless_ratio, gui_wakes, window_wakes, loads;
        for (int round = 0; round < rounds; ++round) {
            Rate w, h, m;
            bool shown = false;
            for (int k = 0; k < 3; ++k) {
                loads.push_back(load_average());
                switch ((round + k) % 3) {
                    case 0: w = play_window(file, home, &cpus, warm_up, shown); break;
                    case 1: h = play_program(file, home, &cpus, warm_up); break;
                    default: m = play_mpv(file, &cpus, warm_up); break;
                }
            }
            if (!shown) return state.SkipWithError("the window was not on the screen");
            window.push_back(w.cpu_pct);
            gui.push_back(w.main_cpu_pct);
            headless.push_back(h.cpu_pct);
            mpv.push_back(m.cpu_pct);
            window_ratio.push_back(w.cpu_pct / m.cpu_pct);
            headless_ratio.push_back(h.cpu_pct / m.cpu_pct);
            gui_wakes.push_back(w.main_switches_per_sec);
            window_wakes.push_back(w.switches_per_sec);
        }
        loads.push_back(load_average());
        state.counters["window_cpu_pct"] = bench::median_of(window);
        state.counters["window_gui_thread_pct"] = bench::median_of(gui);
        state.counters["headless_cpu_pct"] = bench::median_of(headless);
        state.counters["mpv_cpu_pct"] = bench::median_of(mpv);
        state.counters["window_to_mpv"] = bench::median_of(window_ratio);
        state.counters["headless_to_mpv"] = bench::median_of(headless_ratio);
        state.counters["window_switches_per_s"] = bench::median_of(window_wakes);
        state.counters["gui_thread_switches_per_s"] = bench::median_of(gui_wakes);
        state.counters["load_1m_median"] = bench::median_of(loads);
        state.counters["load_1m_max"] = *std::max_element(loads.begin(), loads.end());
        state.SetLabel("cores " + cpus_text(cpus));
    }
}
BENCHMARK(BM_WindowPlaybackCpu_WindowHeadlessMpv)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vantoli
