// Start, and in-place seek, to the first block of sound at the output, on the real-time sink, for
// the BASS back end over the stand-in library beside the FFmpeg back end. Both play into a null
// sink of this process's own on the PulseAudio server that scripts/start-test-audio.sh starts,
// through PortAudio and ALSA's PulseAudio plugin.
//
// The file alternates ten seconds of silence and ten of a tone, so the first loud block after a
// start or a seek into a tone is the first block from the new position. An effects chain of the
// benchmark's own notes when that block passes: on the final mix for BASS, on the decoded pair
// for FFmpeg, in both cases the last step before the device.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.h"
#include "support/fake_bass_control.h"
#include "support/pulse_sink.h"
#include "vantoli/backend/bass/bass_playback_backend.h"
#include "vantoli/backend/effects_chain_rt.h"
#include "vantoli/backend/ffav/ffav_playback_backend.h"

namespace {

using namespace vantoli;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path& work_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / "vantoli-bass-realtime-bench";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// 400 s at 44.1 kHz stereo, 128 kbit/s: silent in [20k, 20k + 10), a tone in [20k + 10, 20k + 20).
std::string striped_mp3() {
    const fs::path p = work_dir() / "striped.mp3";
    if (!fs::exists(p)) {
        const fs::path tmp = work_dir() / "tmp-striped.mp3";
        const std::string cmd =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
            "\"aevalsrc=0.3*sin(2*PI*440*t)*gte(mod(t\\,20)\\,10):s=44100:d=400\" "
            "-ac 2 -c:a libmp3lame -b:a 128k '" +
            tmp.string() + "'";
        if (std::system(cmd.c_str()) != 0) return {};
        fs::rename(tmp, p);
    }
    return p.string();
}

std::string sink_problem() {
    bench::ensure_core_app("bass_realtime_bench");
    static const std::string problem =
        test::PulseSink::use_in_this_process()
            ? std::string()
            : std::string("no PulseAudio test sink: run scripts/start-test-audio.sh first");
    return problem;
}

// Passes audio through unchanged; once armed, notes when the first loud block goes by.
struct LoudProbe {
    EffectsChainRT rt{&LoudProbe::process};
    std::atomic<bool> armed{false};
    std::atomic<std::int64_t> heard_ns{0};

    static void process(EffectsChainRT* self, float* const* channels, std::uint32_t num_channels,
                        std::uint32_t frames) noexcept {
        auto* p = reinterpret_cast<LoudProbe*>(self);
        if (!p->armed.load(std::memory_order_acquire)) return;
        for (std::uint32_t c = 0; c < num_channels; ++c)
            for (std::uint32_t f = 0; f < frames; ++f)
                if (std::fabs(channels[c][f]) > 0.05f) {
                    p->heard_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
                    p->armed.store(false, std::memory_order_release);
                    return;
                }
    }
    std::uintptr_t address() { return reinterpret_cast<std::uintptr_t>(&rt); }
    void arm() {
        heard_ns.store(0);
        armed.store(true, std::memory_order_release);
    }
    // Seconds from `t0` to the loud block; waits for it (negative: none within 10 s).
    double wait_since(Clock::time_point t0) const {
        const auto limit = Clock::now() + std::chrono::seconds(10);
        while (armed.load(std::memory_order_acquire) && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const std::int64_t at = heard_ns.load(std::memory_order_acquire);
        if (at == 0) return -1.0;
        return std::chrono::duration<double>(Clock::time_point(Clock::duration(at)) - t0).count();
    }
};

PlaybackRequest request(const std::string& file, double start) {
    PlaybackRequest r;
    r.source = file;
    r.start_position_sec = start;
    return r;
}

std::unique_ptr<PlaybackBackend> make_backend(bool bass) {
    PlaybackBackendSettings settings;
    if (!bass)
        return std::make_unique<FfavPlaybackBackend>(std::make_shared<PlaybackBackendSettingsSlot>(settings),
                                                     BackendDependencies{});
    settings.options["bass_dll"] = test::FakeBass::library_path();
    return std::make_unique<BassPlaybackBackend>(std::make_shared<PlaybackBackendSettingsSlot>(settings),
                                                 BackendDependencies{});
}

void start_to_first_block(benchmark::State& state, bool bass) {
    if (const std::string p = sink_problem(); !p.empty()) return state.SkipWithError(p.c_str());
    const std::string file = striped_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    std::unique_ptr<test::FakeBass> fake;
    if (bass) fake = std::make_unique<test::FakeBass>();
    test::PulseSink::KeepAwake awake;
    LoudProbe probe;
    auto b = make_backend(bass);
    auto* chain = dynamic_cast<EffectsBridge*>(b.get());
    chain->set_effects_chain(probe.address());
    b->start(request(file, 10.5));  // the first initialisation of the device is not measured
    b->stop();
    double at = 30.5;
    for (auto _ : state) {
        probe.arm();
        const auto t0 = Clock::now();
        b->start(request(file, at));
        const double took = probe.wait_since(t0);
        if (took < 0.0) return state.SkipWithError("no sound after the start");
        state.SetIterationTime(took);
        b->stop();
        at += 20.0;
    }
    b->close();
}

void seek_to_first_block(benchmark::State& state, bool bass) {
    if (const std::string p = sink_problem(); !p.empty()) return state.SkipWithError(p.c_str());
    const std::string file = striped_mp3();
    if (file.empty()) return state.SkipWithError("cannot make the test file");
    std::unique_ptr<test::FakeBass> fake;
    if (bass) fake = std::make_unique<test::FakeBass>();
    test::PulseSink::KeepAwake awake;
    LoudProbe probe;
    auto b = make_backend(bass);
    dynamic_cast<EffectsBridge*>(b.get())->set_effects_chain(probe.address());
    b->start(request(file, 1.0));
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (!b->snapshot().output_started && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!b->snapshot().output_started) return state.SkipWithError(("no output: " + b->snapshot().error).c_str());
    double silent = 22.0;
    for (auto _ : state) {
        // Into silence first, untimed, until the buffers hold only silence again.
        if (!b->seek(silent)) return state.SkipWithError(("seek refused: " + b->snapshot().error).c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        probe.arm();
        const auto t0 = Clock::now();
        if (!b->seek(silent + 10.0)) return state.SkipWithError("seek refused");
        const double took = probe.wait_since(t0);
        if (took < 0.0) return state.SkipWithError("no sound after the seek");
        state.SetIterationTime(took);
        silent += 20.0;
    }
    b->stop();
    b->close();
}

void BM_StartToFirstBlock_Bass(benchmark::State& state) { start_to_first_block(state, true); }
void BM_StartToFirstBlock_Ffav(benchmark::State& state) { start_to_first_block(state, false); }
void BM_SeekToFirstBlock_Bass(benchmark::State& state) { seek_to_first_block(state, true); }
void BM_SeekToFirstBlock_Ffav(benchmark::State& state) { seek_to_first_block(state, false); }
BENCHMARK(BM_StartToFirstBlock_Bass)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);
BENCHMARK(BM_StartToFirstBlock_Ffav)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);
BENCHMARK(BM_SeekToFirstBlock_Bass)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);
BENCHMARK(BM_SeekToFirstBlock_Ffav)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

}  // namespace
