// The playback engine's costs: CPU seconds to decode and resample a one-hour MP3 through the
// engine into the exact-sample sink, beside the ffmpeg tool doing the same conversion; and the
// time from a start, and from an in-place seek, to the first frame handed to the device.
//
// The output goes to ALSA's file plugin over null, writing to /dev/null, from a .asoundrc in a
// private HOME made here, so the benchmark never touches the real home folder.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "vantoli/backend/ffav/engine.h"

namespace {

using namespace vantoli;
namespace fs = std::filesystem;

// The private HOME and the test files, made once per process.
const fs::path& work_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / "vantoli-engine-bench";
        fs::create_directories(d / "home");
        // Loaded by a hook, which runs after the system's own hook that makes a running PulseAudio
        // server the default device, and so wins over it: the output must not be paced.
        std::ofstream(d / "home" / "sink.conf") << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n"
                                                   "  file \"/dev/null\"\n  format \"raw\"\n}\n";
        std::ofstream(d / "home" / ".asoundrc") << "@hooks [\n  {\n    func load\n    files [ \""
                                                << (d / "home" / "sink.conf").string()
                                                << "\" ]\n    errors false\n  }\n]\n";
        ::setenv("HOME", (d / "home").c_str(), 1);
        return d;
    }();
    return dir;
}

// Generated once and kept between runs: encoding an hour takes a while.
std::string audio_file(const std::string& name, const std::string& input, const std::string& args) {
    const fs::path p = work_dir() / name;
    if (!fs::exists(p)) {
        const fs::path tmp = work_dir() / ("tmp-" + name);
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

void BM_DecodeHourMp3_Engine(benchmark::State& state) {
    const std::string file = hour_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    AudioEngine e(config());
    double cpu = 0.0, device = 0.0;
    for (auto _ : state) {
        const auto before = thread_cpu();
        const double c0 = cpu_seconds(RUSAGE_SELF);
        e.start(request(file));
        while (!e.is_done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The output's device thread, which PortAudio starts from the engine's control thread
        // and so carries its name, is still there until the stop.
        for (const auto& [tid, t] : thread_cpu())
            if (!before.count(tid) && t.name == "PortAudioThread") device += t.seconds;
        e.stop();
        cpu += cpu_seconds(RUSAGE_SELF) - c0;
        if (e.last_decode_error()) return state.SkipWithError(e.last_decode_error()->c_str());
    }
    const auto n = static_cast<double>(state.iterations());
    // The whole process: the decode thread, the engine's threads and the device thread.
    state.counters["cpu_s"] = benchmark::Counter(cpu / n);
    // The null device never makes the output wait, so its thread runs flat out for the whole
    // run, playing silence whenever the ring is empty: its figure is the sink's, not the work
    // the engine asks of it. The rest is decoding, resampling and the engine's own threads.
    state.counters["device_thread_cpu_s"] = benchmark::Counter(device / n);
    state.counters["cpu_s_without_device"] = benchmark::Counter((cpu - device) / n);
}
BENCHMARK(BM_DecodeHourMp3_Engine)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_DecodeHourMp3_FfmpegTool(benchmark::State& state) {
    const std::string file = hour_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    double cpu = 0.0;
    for (auto _ : state) {
        const double c0 = cpu_seconds(RUSAGE_CHILDREN);
        const std::string cmd = "ffmpeg -nostdin -loglevel error -i '" + file + "' -f f32le -ar 48000 -ac 2 -y /dev/null";
        if (std::system(cmd.c_str()) != 0) return state.SkipWithError("ffmpeg failed");
        cpu += cpu_seconds(RUSAGE_CHILDREN) - c0;
    }
    state.counters["cpu_s"] = benchmark::Counter(cpu / state.iterations());
}
BENCHMARK(BM_DecodeHourMp3_FfmpegTool)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Start to the first frame the output took from the ring.
void BM_StartToFirstFrame(benchmark::State& state) {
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
