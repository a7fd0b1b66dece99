// The playback engine's costs: CPU seconds to decode and resample a one-hour MP3 through the
// engine into a sink that paces like a device, beside the ffmpeg tool doing the same conversion,
// the two taking turns on the same two cores; and the time from a start, and from an in-place
// seek, to the first frame handed to the device.
//
// The output goes to ALSA's file plugin over null, from a .asoundrc in a private HOME made here,
// so the benchmark never touches the real home folder. The plugin writes into a named pipe that a
// process of the benchmark's own drains at a fixed pace, many times real time, in blocks of a
// large device buffer: the output's thread waits for room as it waits for a sound card, where a
// sink that never waits would have it play silence flat out whenever the ring is empty, and that
// spinning, not the engine's work, would be measured. The drain runs outside the measured cores
// and is not counted, as a sound card's work is not.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "vantoli/backend/ffav/engine.h"

extern char** environ;

namespace {

using namespace vantoli;
namespace fs = std::filesystem;

constexpr double kOutputRate = 48000.0;
constexpr double kFrameBytes = 2 * sizeof(float);

// How many times real time the sink plays: VANTOLI_BENCH_DEVICE_SPEED, else 50 (an hour in 72 s).
double device_speed() {
    const char* env = std::getenv("VANTOLI_BENCH_DEVICE_SPEED");
    const double v = env ? std::atof(env) : 0.0;
    return v > 0 ? v : 50.0;
}

// The drain's count of bytes taken from the pipe, shared with the process that drains.
std::atomic<long long>* g_drained = nullptr;

// Drains the pipe at `bytes_per_sec`, a block of `block` bytes at a time, as a device's period
// interrupt frees its buffer. Runs in a child of its own: only system calls.
[[noreturn]] void drain(int fd, double bytes_per_sec, std::size_t block) {
    static char buf[1 << 20];
    block = std::min(block, sizeof buf);
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    const auto period_ns = static_cast<long long>(1e9 * static_cast<double>(block) / bytes_per_sec);
    for (;;) {
        std::size_t left = block;
        while (left > 0) {
            const ssize_t n = ::read(fd, buf, left);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                ::_exit(0);
            }
            left -= static_cast<std::size_t>(n);
            g_drained->fetch_add(n, std::memory_order_relaxed);
        }
        long long ns = next.tv_nsec + period_ns;
        next.tv_sec += static_cast<time_t>(ns / 1000000000);
        next.tv_nsec = static_cast<long>(ns % 1000000000);
        // A sink that fell behind (the pipe was empty between two plays) does not catch up in a burst.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec)) next = now;
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
}

// The private HOME with the paced sink, made once per process, and the test files' folder.
struct Sink {
    fs::path home;
    pid_t drain_pid = -1;
};

const fs::path& files_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / "vantoli-engine-bench";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

const Sink& sink() {
    static const Sink s = [] {
        Sink out;
        std::string tmpl = (fs::temp_directory_path() / "vantoli-engine-bench-sink-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return out;
        out.home = tmpl;
        const fs::path fifo = out.home / "device";
        if (::mkfifo(fifo.c_str(), 0600) != 0) return out;
        g_drained = static_cast<std::atomic<long long>*>(
            ::mmap(nullptr, sizeof(std::atomic<long long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        new (g_drained) std::atomic<long long>(0);
        // Opened for reading and writing, so neither end waits for the other to open, and the pipe
        // stays between plays.
        const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return out;
        // A buffer of a device's size: two blocks.
        constexpr std::size_t block = 256 * 1024;
        ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(2 * block));
        const double rate = device_speed() * kOutputRate * kFrameBytes;
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(0);
            drain(fd, rate, block);
        }
        out.drain_pid = pid;
        // Loaded by a hook, which runs after the system's own hook that makes a running PulseAudio
        // server the default device, and so wins over it.
        std::ofstream(out.home / "sink.conf") << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n"
                                                  "  file \"" << fifo.string() << "\"\n  format \"raw\"\n}\n";
        std::ofstream(out.home / ".asoundrc") << "@hooks [\n  {\n    func load\n    files [ \""
                                               << (out.home / "sink.conf").string()
                                               << "\" ]\n    errors false\n  }\n]\n";
        ::setenv("HOME", out.home.c_str(), 1);
        return out;
    }();
    return s;
}

// Generated once and kept between runs: encoding an hour takes a while.
std::string audio_file(const std::string& name, const std::string& input, const std::string& args) {
    const fs::path p = files_dir() / name;
    if (!fs::exists(p)) {
        const fs::path tmp = files_dir() / ("tmp-" + std::to_string(::getpid()) + "-" + name);
        const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i \"" + input + "\" " + args + " '" +
                                tmp.string() + "'";
        if (std::system(cmd.c_str()) != 0) return {};
        fs::rename(tmp, p);
    }
    return p.string();
}

std::string hour_mp3() {
    return audio_file("hour.mp3", "sine=frequency=440:sample_rate=44100:duration=3600",
                      "-ac 2 -c:a libmp3lame -b:a 128k");
}

// CPU seconds of each live thread of this process, by thread id, with the thread's name.
struct ThreadCpu {
    std::string name;
    double seconds = 0.0;
};
std::map<std::string, ThreadCpu> thread_cpu() {
    std::map<std::string, ThreadCpu> out;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double utime = 0.0, stime = 0.0;
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        out[task.path().filename().string()] = {line.substr(open + 1, close - open - 1), (utime + stime) / tick};
    }
    return out;
}

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

AudioEngineStartRequest request(const std::string& source, double start = 0.0) {
    AudioEngineStartRequest r;
    r.source = source;
    r.output_sample_rate = 48000;
    r.frames_per_buffer = 1024;
    r.decode_channels = 2;
    r.start_pos_sec = start;
    r.source_sample_rate = 44100;
    return r;
}

AudioEngineConfig config() {
    AudioEngineConfig cfg;
    cfg.decode_channels = 2;
    cfg.ring_capacity_frames = 48000 * 4;
    return cfg;
}

// The cores the two take turns on: VANTOLI_BENCH_CPUS ("3,4"), else the last two this process
// may run on.
cpu_set_t bench_cpus(const cpu_set_t& allowed) {
    cpu_set_t out;
    CPU_ZERO(&out);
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

double load_average() {
    std::ifstream f("/proc/loadavg");
    double one = 0.0;
    f >> one;
    return one;
}

struct EngineRun {
    double cpu_s = 0.0;     // the whole process
    double device_s = 0.0;  // the output's device thread
    double played_s = 0.0;  // audio the sink took, silence included
};

EngineRun decode_with_engine(AudioEngine& e, const std::string& file) {
    EngineRun run;
    const auto before = thread_cpu();
    const long long drained0 = g_drained->load();
    const double c0 = cpu_seconds(RUSAGE_SELF);
    e.start(request(file));
    while (!e.is_done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The output's device thread, which PortAudio starts from the engine's control thread and so
    // carries its name, is still there until the stop.
    for (const auto& [tid, t] : thread_cpu())
        if (!before.count(tid) && t.name == "PortAudioThread") run.device_s += t.seconds;
    e.stop();
    run.cpu_s = cpu_seconds(RUSAGE_SELF) - c0;
    run.played_s = static_cast<double>(g_drained->load() - drained0) / (kOutputRate * kFrameBytes);
    return run;
}

// CPU seconds of one run of the ffmpeg tool (its own accounting, from its wait), or -1.
double decode_with_ffmpeg_tool(const std::string& file) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file, "-f", "f32le",
                                     "-ar", "48000", "-ac", "2", "-y", "/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    rusage u{};
    if (::wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// The engine and the ffmpeg tool in turns (the order alternating by round), on the same two
// cores; the ratio is each round's pair's. The engine's process holds its decode thread, its
// control and device threads and this benchmark's poll of is_done every 20 ms.
void BM_DecodeHourMp3_EngineVsFfmpegTool(benchmark::State& state) {
    if (sink().drain_pid < 0) return state.SkipWithError("cannot make the paced sink");
    const std::string file = hour_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    const cpu_set_t cpus = bench_cpus(allowed);
    // The engine's threads are made after this, from this thread, and so share its cores.
    ::sched_setaffinity(0, sizeof cpus, &cpus);
    // VANTOLI_BENCH_ROUNDS rounds, else 3: on a loaded machine each tool's CPU time drifts from
    // round to round, and more rounds steady the median.
    const char* rounds_env = std::getenv("VANTOLI_BENCH_ROUNDS");
    const int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 3);
    for (auto _ : state) {
        std::vector<double> engine, device, tool, ratio, without_device, silence, loads;
        AudioEngine e(config());
        for (int round = 0; round < rounds; ++round) {
            EngineRun run;
            double ffmpeg = -1;
            for (int k = 0; k < 2; ++k) {
                loads.push_back(load_average());
                if ((round + k) % 2 == 0)
                    run = decode_with_engine(e, file);
                else
                    ffmpeg = decode_with_ffmpeg_tool(file);
            }
            if (e.last_decode_error()) return state.SkipWithError(e.last_decode_error()->c_str());
            if (ffmpeg <= 0) return state.SkipWithError("ffmpeg failed");
            engine.push_back(run.cpu_s);
            device.push_back(run.device_s);
            without_device.push_back(run.cpu_s - run.device_s);
            tool.push_back(ffmpeg);
            ratio.push_back(run.cpu_s / ffmpeg);
            silence.push_back(std::max(0.0, run.played_s - 3600.0));
        }
        loads.push_back(load_average());
        state.counters["engine_cpu_s"] = bench::median_of(engine);
        state.counters["ffmpeg_tool_cpu_s"] = bench::median_of(tool);
        state.counters["engine_to_ffmpeg_tool"] = bench::median_of(ratio);
        state.counters["device_thread_cpu_s"] = bench::median_of(device);
        state.counters["engine_cpu_s_without_device"] = bench::median_of(without_device);
        // Silence the sink took beyond the hour: the decoder fell behind the device (or the last
        // block of the pipe, at most about 3 s at the default speed).
        state.counters["silence_played_s"] = bench::median_of(silence);
        state.counters["load_1m_median"] = bench::median_of(loads);
        state.counters["load_1m_max"] = *std::max_element(loads.begin(), loads.end());
    }
    ::sched_setaffinity(0, sizeof allowed, &allowed);
}
BENCHMARK(BM_DecodeHourMp3_EngineVsFfmpegTool)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Start to the first frame the output took from the ring.
void BM_StartToFirstFrame(benchmark::State& state) {
    if (sink().drain_pid < 0) return state.SkipWithError("cannot make the paced sink");
    const std::string file = audio_file("minute.mp3", "sine=frequency=440:sample_rate=44100:duration=60",
                                        "-ac 2 -c:a libmp3lame -b:a 128k");
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    AudioEngine e(config());
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        e.start(request(file));
        while (!e.output_started()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        state.PauseTiming();
        e.stop();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartToFirstFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

// An in-place seek to the first frame of the new position.
void BM_SeekToFirstFrame(benchmark::State& state) {
    if (sink().drain_pid < 0) return state.SkipWithError("cannot make the paced sink");
    const std::string file = hour_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    AudioEngine e(config());
    e.start(request(file));
    while (!e.output_started()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double target = 60.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!e.request_seek(target)) return state.SkipWithError("seek refused");
        while (!e.output_started()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        target += 60.0;
    }
    e.stop();
}
BENCHMARK(BM_SeekToFirstFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace
