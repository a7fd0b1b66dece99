// Transport latencies over the real FFmpeg back end: from TR_CMD_PLAY of a local file to the
// playing state, from TR_CMD_SEEK in a playing file to the first progress at the new position,
// and the bus thread's share of one command.
//
// The audio plays into the real-time PulseAudio null sink when scripts/start-test-audio.sh has
// started it (a sink of this process's own, as in the tests); without it, into the exact-sample
// ALSA file sink, which runs faster than real time, so a track can end within a run and the
// figures are less steady. Each benchmark's label names the sink. Timed runs report the median,
// the 90th percentile and the extremes of their iterations beside the mean.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QVariantMap>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "services/transport/transport_fakes.h"
#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/pulse_sink.h"
#include "vantoli/backend/ffav/ffav_source_tools.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/transport/transport_bus_handler.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {
namespace {

using namespace transport_test;
using Clock = std::chrono::steady_clock;

// A bus target of the benchmark's own: its handler queues a mark on the transport's command
// thread behind whatever command the bus delivered before it.
constexpr std::int64_t MARK_TARGET = 9998;

// One transport for the whole run, with a private HOME.
struct World {
    QTemporaryDir home;
    QTemporaryDir dir;
    EventBus bus;
    std::unique_ptr<BusRecorder> rec;
    std::shared_ptr<MediaCacheService> media_cache;
    std::shared_ptr<TransportService> svc;
    QString file;
    bool realtime = false;
    std::unique_ptr<test::PulseSink::KeepAwake> awake;  // the world is never destroyed
    Event marked;
    std::atomic<Clock::rep> marked_at{0};

    World() {
        ::setenv("HOME", home.path().toUtf8().constData(), 1);
        ::setenv("XDG_CACHE_HOME", (home.path() + "/.cache").toUtf8().constData(), 1);
        ::setenv("VANTOLI_TEST_HOME", home.path().toUtf8().constData(), 1);
        realtime = test::PulseSink::use_in_this_process();
        if (realtime)
            awake = std::make_unique<test::PulseSink::KeepAwake>();
        else
            test::AlsaFileSink::install();
        rec = std::make_unique<BusRecorder>(bus);
        bus.subscribe(MARK_TARGET, [this](const BusMessagePtr&) {
            svc->bus_handler().enqueue([this] {
                marked_at = Clock::now().time_since_epoch().count();
                marked.set();
            });
        });
        media_cache = std::make_shared<MediaCacheService>();
        auto manager = std::make_shared<PlaybackBackendManager>(
            create_default_playback_backend_registry(), BackendDependencies{media_cache, nullptr});
        TransportService::Options o;
        o.progress_period_ms = 50;
        o.media_cache = media_cache;
        o.backend_manager = manager;
        o.media_source_tools = std::make_shared<FfavSourceTools>();
        svc = TransportService::create(bus, o);
        AudioParams wanted;
        wanted.seconds = 60.0;
        wanted.sample_rate = 48000;
        file = generate_audio(dir.path(), wanted);
    }
    const char* sink() const { return realtime ? "real-time sink" : "exact-sample sink"; }
    void post(std::int64_t op, const QVariantList& payload) {
        bus.post(BusMessage(T_TRANSPORT, op, payload, 0, 0, T_PLAYBACK));
    }
    // Posts a command followed by a mark; the mark runs once the command thread has handled it.
    void post_marked(std::int64_t op, const QVariantList& payload) {
        marked.clear();
        post(op, payload);
        bus.post(BusMessage(MARK_TARGET, 1, QVariant()));
    }
    // Seconds from `t0` until the command before the mark was handled; negative when the mark
    // did not come.
    double handled_after(Clock::time_point t0) {
        if (!marked.wait_for(10.0)) return -1.0;
        return std::chrono::duration<double>(Clock::time_point(Clock::duration(marked_at.load())) - t0).count();
    }
    bool wait_state(int state) {
        return rec->wait_for([&](const std::vector<BusRecorder::Rec>& rs) {
            for (const auto& r : rs)
                if (r.target == T_UI && r.opcode == TRE_PLAYBACK_STATE_CHANGED &&
                    r.list().at(3).toInt() == state)
                    return true;
            return false;
        });
    }
};

World& world() {
    bench::ensure_core_app("transport_bench");
    // The transport and its engine run to the end of the process; the process ends without
    // tearing them down (the private PulseAudio sink, registered later, is unloaded first).
    static World* w = [] {
        std::atexit([] { std::_Exit(0); });
        return new World();
    }();
    return *w;
}

// Milliseconds of each iteration, summed up as counters.
struct Millis {
    std::vector<double> ms;
    void add(double seconds) { ms.push_back(seconds * 1000.0); }
    void report(benchmark::State& state, const std::string& prefix) {
        if (ms.empty()) return;
        std::sort(ms.begin(), ms.end());
        auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5)]; };
        state.counters[prefix + "median_ms"] = at(0.5);
        state.counters[prefix + "p90_ms"] = at(0.9);
        state.counters[prefix + "min_ms"] = ms.front();
        state.counters[prefix + "max_ms"] = ms.back();
    }
};

// From TR_CMD_PLAY of a local file to the playing state, which the progress thread announces
// once the output has consumed the first audio. "cmd_" counters: until the command thread had
// handled the command (the back end started, the stream opened).
void BM_PlayLocalFileToPlayingState(benchmark::State& state) {
    auto& w = world();
    state.SetLabel(w.sink());
    Millis to_playing, handled;
    std::int64_t track = 0;
    for (auto _ : state) {
        w.rec->clear();
        const auto t0 = Clock::now();
        w.post_marked(TR_CMD_PLAY, {1, QVariant::fromValue<qlonglong>(++track), w.file});
        if (!w.wait_state(TR_STATE_PLAYING)) state.SkipWithError("no playing state");
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(seconds);
        to_playing.add(seconds);
        handled.add(w.handled_after(t0));
        w.post(TR_CMD_STOP, {});
        w.wait_state(TR_STATE_STOPPED);
    }
    to_playing.report(state, "");
    handled.report(state, "cmd_");
}
BENCHMARK(BM_PlayLocalFileToPlayingState)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// From TR_CMD_SEEK in a playing file to the first progress at the target: the back end seeks in
// place, the progress thread announces playing again once the new output flows, and the next
// progress report carries the new position. Targets alternate between a quarter and three
// quarters of a minute-long file. "cmd_" counters: until the command thread had handled the seek.
//
// The exact-sample sink plays the rest of the file within a progress period or two, so no
// progress report can show the target there; on that sink the time runs to the playing state
// announced again at the target instead, and the label says so.
void BM_SeekPlayingFileToProgressAtTarget(benchmark::State& state) {
    auto& w = world();
    state.SetLabel(w.realtime ? w.sink() : "exact-sample sink, to the playing state at the target");
    Millis to_progress, handled;
    int i = 0;
    for (auto _ : state) {
        const double target = (i++ % 2) ? 0.25 : 0.75;
        if (w.svc->playback().state != TR_STATE_PLAYING) {
            // First round, or the faster-than-real-time sink played the file to its end: start
            // it again, untimed.
            w.rec->clear();
            w.post(TR_CMD_PLAY, {1, 1000, w.file});
            w.wait_state(TR_STATE_PLAYING);
        }
        auto near = [&](const QVariant& position) { return std::abs(position.toDouble() - target) < 0.05; };
        w.rec->clear();
        const auto t0 = Clock::now();
        w.post_marked(TR_CMD_SEEK, {target});
        const bool ok = w.rec->wait_for([&](const std::vector<BusRecorder::Rec>& rs) {
            bool announced = false;
            for (const auto& r : rs) {
                if (r.target != T_UI) continue;
                if (r.opcode == TRE_PLAYBACK_STATE_CHANGED && r.list().at(3).toInt() == TR_STATE_PLAYING) {
                    if (!w.realtime) return near(r.list().at(4));
                    announced = true;
                } else if (announced && r.opcode == TRE_PROGRESS) {
                    return near(r.list().at(0));
                }
            }
            return false;
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!ok) state.SkipWithError("no progress at the target");
        state.SetIterationTime(seconds);
        to_progress.add(seconds);
        handled.add(w.handled_after(t0));
    }
    w.post(TR_CMD_STOP, {});
    w.wait_state(TR_STATE_STOPPED);
    to_progress.report(state, "");
    handled.report(state, "cmd_");
}
BENCHMARK(BM_SeekPlayingFileToProgressAtTarget)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

// What one command costs the bus thread: the gateway takes the payload apart and queues the
// call for its command thread. The commands are ones the transport ignores (no track to seek,
// an empty path), so the command thread stays idle.
void BM_GatewayShareOfACommand(benchmark::State& state) {
    auto& w = world();
    const auto seek = make_message(T_TRANSPORT, TR_CMD_SEEK, QVariantList{0.5});
    const auto play = make_message(T_TRANSPORT, TR_CMD_PLAY,
                                   QVariantList{1, 2, QString(), QVariantMap{{"dur_ms", 1000}}});
    bool flip = false;
    for (auto _ : state) w.svc->bus_handler().on_msg((flip = !flip) ? seek : play);
    Event drained;
    w.svc->bus_handler().enqueue([&] { drained.set(); });
    drained.wait_for(5.0);
}
BENCHMARK(BM_GatewayShareOfACommand)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// A sample-rate change while playing restarts the output at the same place; beside it, a
// TR_CMD_PLAY of the same file at the same position. Both run to the playing state announced
// again, which the progress thread sends once the new output has consumed its first audio.
void BM_RateChangeWhilePlayingVersusPlay(benchmark::State& state) {
    auto& w = world();
    state.SetLabel(w.sink());
    Millis rate_change, replay;
    int i = 0;
    for (auto _ : state) {
        if (w.svc->playback().state != TR_STATE_PLAYING) {
            w.rec->clear();
            w.post(TR_CMD_PLAY, {1, 2000, w.file, 0.1});
            w.wait_state(TR_STATE_PLAYING);
        }
        w.rec->clear();
        auto t0 = Clock::now();
        w.post(TR_CMD_SET_OUTPUT_SAMPLE_RATE, {(i++ % 2) ? 48000 : 44100});
        if (!w.wait_state(TR_STATE_PLAYING)) state.SkipWithError("no playing state after the rate change");
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        rate_change.add(seconds);
        state.SetIterationTime(seconds);

        const double at = w.svc->playback().duration_sec > 0
                              ? w.svc->playback().position_sec / w.svc->playback().duration_sec
                              : 0.0;
        w.rec->clear();
        t0 = Clock::now();
        w.post(TR_CMD_PLAY, {1, 2000, w.file, at});
        if (!w.wait_state(TR_STATE_PLAYING)) state.SkipWithError("no playing state after the play");
        replay.add(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    w.post(TR_CMD_STOP, {});
    w.wait_state(TR_STATE_STOPPED);
    rate_change.report(state, "rate_");
    replay.report(state, "play_");
}
BENCHMARK(BM_RateChangeWhilePlayingVersusPlay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Volume, mute and meter commands as the command thread runs them, while a track plays (the
// mixer and meter calls reach the real back end).
void BM_ControlCommandsOnTheCommandThread(benchmark::State& state) {
    auto& w = world();
    state.SetLabel(w.sink());
    if (w.svc->playback().state != TR_STATE_PLAYING) {
        w.rec->clear();
        w.post(TR_CMD_PLAY, {1, 3000, w.file});
        w.wait_state(TR_STATE_PLAYING);
    }
    Millis volume, mute, meter;
    int i = 0;
    auto on_command_thread = [&](const std::function<void()>& command) {
        Event done;
        double seconds = 0.0;
        w.svc->bus_handler().enqueue([&] {
            const auto t0 = Clock::now();
            command();
            seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            done.set();
        });
        done.wait_for(10.0);
        return seconds;
    };
    for (auto _ : state) {
        ++i;
        const double v = on_command_thread([&] { w.svc->cmd_set_volume(40 + i % 50); });
        const double m = on_command_thread([&] { w.svc->cmd_set_mute_value(-1); });
        const double s = on_command_thread(
            [&] { w.svc->cmd_set_meter_settings(QVariantMap{{"rms_smoothing_mode", (i % 2) ? "slow" : "fast"}}); });
        volume.add(v);
        mute.add(m);
        meter.add(s);
        state.SetIterationTime(v + m + s);
    }
    w.post(TR_CMD_STOP, {});
    w.wait_state(TR_STATE_STOPPED);
    volume.report(state, "volume_");
    mute.report(state, "mute_");
    meter.report(state, "meter_");
}
BENCHMARK(BM_ControlCommandsOnTheCommandThread)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace vantoli

