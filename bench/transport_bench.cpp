// Transport latencies over the real FFmpeg back end playing into the exact-sample ALSA sink:
// from TR_CMD_PLAY of a local file to the playing state, from TR_CMD_SEEK in a playing file to
// progress at the new position, and the bus thread's share of one command.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "services/transport/transport_fakes.h"
#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "vantoli/backend/ffav_source_tools.h"
#include "vantoli/backend/media_cache_service.h"
#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/transport/transport_bus_handler.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {
namespace {

using namespace transport_test;
using Clock = std::chrono::steady_clock;

// One transport for the whole run, with a private HOME whose ALSA default is the file sink.
struct World {
    QTemporaryDir home;
    QTemporaryDir dir;
    EventBus bus;
    std::unique_ptr<BusRecorder> rec;
    std::shared_ptr<MediaCacheService> media_cache;
    std::shared_ptr<TransportService> svc;
    QString file;

    World() {
        ::setenv("HOME", home.path().toUtf8().constData(), 1);
        ::setenv("XDG_CACHE_HOME", (home.path() + "/.cache").toUtf8().constData(), 1);
        ::setenv("VANTOLI_TEST_HOME", home.path().toUtf8().constData(), 1);
        test::AlsaFileSink::install();
        rec = std::make_unique<BusRecorder>(bus);
        media_cache = std::make_shared<MediaCacheService>();
        auto manager = std::make_shared<PlaybackBackendManager>(
            create_default_playback_backend_registry(), BackendDependencies{media_cache, nullptr});
        TransportService::Options o;
        o.progress_period_ms = 50;
        o.media_cache = media_cache;
        o.backend_manager = manager;
        o.media_source_tools = std::make_shared<FfavSourceTools>();
        svc = TransportService::create(bus, o);
        AudioSpec wanted;
        wanted.seconds = 60.0;
        wanted.sample_rate = 48000;
        file = generate_audio(dir.path(), wanted);
    }
    void post(std::int64_t op, const QVariantList& payload) {
        bus.post(BusMessage(T_TRANSPORT, op, payload, 0, 0, T_PLAYBACK));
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
    static int argc = 1;
    static char name[] = "transport_bench";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    // The transport and its engine run to the end of the process; the process ends without
    // tearing them down.
    static World* w = [] {
        std::atexit([] { std::_Exit(0); });
        return new World();
    }();
    return *w;
}

void BM_PlayLocalFileToPlayingState(benchmark::State& state) {
    auto& w = world();
    std::int64_t track = 0;
    for (auto _ : state) {
        w.rec->clear();
        const auto t0 = Clock::now();
        w.post(TR_CMD_PLAY, {1, QVariant::fromValue<qlonglong>(++track), w.file});
        if (!w.wait_state(TR_STATE_PLAYING)) state.SkipWithError("no playing state");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        w.post(TR_CMD_STOP, {});
        w.wait_state(TR_STATE_STOPPED);
    }
}
BENCHMARK(BM_PlayLocalFileToPlayingState)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

[[maybe_unused]] void BM_SeekPlayingFileToProgressAtTarget(benchmark::State& state) {
    auto& w = world();
    w.rec->clear();
    w.post(TR_CMD_PLAY, {1, 1000, w.file});
    w.wait_state(TR_STATE_PLAYING);
    int i = 0;
    for (auto _ : state) {
        const double target = (i++ % 2) ? 0.25 : 0.75;
        if (w.svc->playback().state != TR_STATE_PLAYING) {
            // The fast sink may have played the file to its end: start it again, untimed.
            w.rec->clear();
            w.post(TR_CMD_PLAY, {1, 1000, w.file});
            w.wait_state(TR_STATE_PLAYING);
        }
        w.rec->clear();
        const auto t0 = Clock::now();
        w.post(TR_CMD_SEEK, {target});
        // The first progress after the playing state is announced again, at the target.
        const bool ok = w.rec->wait_for([&](const std::vector<BusRecorder::Rec>& rs) {
            bool announced = false;
            for (const auto& r : rs) {
                if (r.target == T_UI && r.opcode == TRE_PLAYBACK_STATE_CHANGED &&
                    r.list().at(3).toInt() == TR_STATE_PLAYING)
                    announced = true;
                else if (announced && r.opcode == TRE_PROGRESS)
                    return std::abs(r.list().at(0).toDouble() - target) < 0.05;
            }
            return false;
        });
        if (!ok) state.SkipWithError("no progress at the target");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    w.post(TR_CMD_STOP, {});
    w.wait_state(TR_STATE_STOPPED);
}
// BM_SeekPlayingFileToProgressAtTarget: the exact-sample sink plays too fast for a stable reading;
// it is registered once it runs on the real-time sink.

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

}  // namespace
}  // namespace vantoli

