// The BASS back end's costs over the stand-in library (tests/support/fake_bass): CPU seconds to
// play a one-hour MP3 through the back end into the exact-sample sink, beside the stand-in playing
// the same file with no DSP attached, in the same run; and how long a snapshot takes while a
// start waits on a server that never answers.
//
// The output goes to ALSA's file plugin over null, writing to /dev/null, from a .asoundrc in a
// private HOME made here, so the benchmark never touches the real home folder and the device
// never makes the output wait.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_bass_control.h"
#include "support/test_http_server.h"
#include "vantoli/backend/bass/bass_api.h"
#include "vantoli/backend/bass/bass_playback_backend.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/cache/media_cache_store.h"

namespace {

using namespace vantoli;
namespace fs = std::filesystem;

const fs::path& work_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / "vantoli-bass-bench";
        fs::create_directories(d / "home");
        // Loaded by a hook, which runs after the system's own hook that makes a running PulseAudio
        // server the default device, and so wins over it: the output must not be paced.
        std::ofstream(d / "home" / "sink.conf") << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n"
                                                   "  file \"/dev/null\"\n  format \"raw\"\n}\n";
        std::ofstream(d / "home" / ".asoundrc") << "@hooks [\n  {\n    func load\n    files [ \""
                                                << (d / "home" / "sink.conf").string()
                                                << "\" ]\n    errors false\n  }\n]\n";
        ::setenv("HOME", (d / "home").c_str(), 1);
        set_default_media_cache_dir(d / "media-cache");
        return d;
    }();
    return dir;
}

// Generated once and kept between runs: encoding an hour takes a while.
std::string hour_mp3() {
    const fs::path p = work_dir() / "hour.mp3";
    if (!fs::exists(p)) {
        const fs::path tmp = work_dir() / "tmp-hour.mp3";
        const std::string cmd =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i \"sine=frequency=440:sample_rate=44100:duration=3600\" "
            "-ac 2 -c:a libmp3lame -b:a 128k '" +
            tmp.string() + "'";
        if (std::system(cmd.c_str()) != 0) return {};
        fs::rename(tmp, p);
    }
    return p.string();
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

PlaybackBackendSettingsSlotPtr bass_settings() {
    PlaybackBackendSettings s;
    s.options["bass_dll"] = test::FakeBass::library_path();
    return std::make_shared<PlaybackBackendSettingsSlot>(std::move(s));
}

// The whole file through the back end: BASS initialised, the source mixer on the stream, the
// output callback (effects hand-over, fade-in, meter) on the final mix.
double play_through_backend(const std::string& file) {
    BassPlaybackBackend b(bass_settings(), BackendDependencies{});
    b.meter_set_enabled(true);
    PlaybackRequest r;
    r.source = file;
    const double c0 = cpu_seconds();
    b.start(r);
    while (!b.snapshot().done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b.stop();
    b.close();
    return cpu_seconds() - c0;
}

// The same file on the stand-in alone, set up as the back end sets it up, with no DSP.
double play_on_stand_in(const std::string& file) {
    BassApi api(test::FakeBass::library_path());
    const double c0 = cpu_seconds();
    // The update period the back end derives from 512 frames at 48 kHz.
    api.require(api.dll.BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 11), "BASS_SetConfig");
    api.require(api.dll.BASS_Init(-1, 48000, BASS_DEVICE_STEREO | BASS_DEVICE_FREQ, nullptr, nullptr), "BASS_Init");
    const std::uint32_t stream = api.dll.BASS_StreamCreateFile(BASS_FILE_NAME, file.c_str(), 0, 0, BASS_SAMPLE_FLOAT);
    api.require(stream, "BASS_StreamCreateFile");
    api.require(api.dll.BASS_Start(), "BASS_Start");
    api.require(api.dll.BASS_ChannelPlay(stream, 0), "BASS_ChannelPlay");
    while (api.dll.BASS_ChannelIsActive(stream) != BASS_ACTIVE_STOPPED)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    api.dll.BASS_Stop();
    api.dll.BASS_StreamFree(stream);
    api.dll.BASS_Free();
    return cpu_seconds() - c0;
}

// Both plays in one run, alternating, so the load of the machine weighs on both alike.
void BM_HourMp3_BackEndAgainstStandIn(benchmark::State& state) {
    work_dir();
    const std::string file = hour_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    test::FakeBass fake;  // the stand-in as a test leaves it: nothing scripted, nothing open
    double backend = 0.0, alone = 0.0;
    for (auto _ : state) {
        alone += play_on_stand_in(file);
        fake.clear_log();
        backend += play_through_backend(file);
        fake.clear_log();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["backend_cpu_s"] = benchmark::Counter(backend / n);
    state.counters["stand_in_cpu_s"] = benchmark::Counter(alone / n);
    state.counters["ratio"] = benchmark::Counter(alone > 0.0 ? backend / alone : 0.0);
}
BENCHMARK(BM_HourMp3_BackEndAgainstStandIn)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// A snapshot asked while a start waits for a server that never answers (the media cache's first
// contact): it answers from what the start published, without waiting for the start's lock.
void BM_SnapshotWhileAStartWaits(benchmark::State& state) {
    work_dir();
    test::FakeBass fake;
    TestHttpServer server;
    TestHttpRoute silent;
    silent.silent = true;
    server.serve("/silent.mp3", silent);
    auto cache = std::make_shared<MediaCacheService>();
    BassPlaybackBackend b(bass_settings(), BackendDependencies{cache, {}});
    PlaybackRequest r;
    r.source = server.url("/silent.mp3");
    auto starting = std::async(std::launch::async, [&] {
        try {
            b.start(r);
        } catch (const std::exception&) {
            // The interruption below ends the start; that is the expected way out.
        }
    });
    if (!server.wait_for_requests(1, 30.0)) return state.SkipWithError("the start never reached the server");
    std::vector<double> micros;
    micros.reserve(1 << 20);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(b.snapshot());
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    const bool still_waiting = starting.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    b.interrupt_start();
    starting.get();
    b.close();
    cache->close();
    if (!still_waiting) return state.SkipWithError("the start ended before the snapshots were done");
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = benchmark::Counter(micros[micros.size() / 2]);
    state.counters["p99_us"] = benchmark::Counter(micros[micros.size() * 99 / 100]);
    state.counters["max_us"] = benchmark::Counter(micros.back());
}
BENCHMARK(BM_SnapshotWhileAStartWaits)->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace
