// The transport over the FFmpeg back end when the output dies under it: a PulseAudio sink of the
// test's own is taken away mid-play, and the transport reports the error and stops.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "services/transport/transport_fakes.h"
#include "support/audio_gen.h"
#include "support/pulse_sink.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/ffav/engine.h"
#include "vantoli/backend/ffav/ffav_source_tools.h"
#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {
namespace {

using namespace transport_test;

// A minute of audio played by a transport over the FFmpeg back end into the test's own sink.
struct TransportOutput : ::testing::Test {
    test::PrivatePulseServer server;
    QTemporaryDir dir;
    QString file;
    EventBus bus;
    BusRecorder rec{bus};
    std::shared_ptr<MediaCacheService> media_cache = std::make_shared<MediaCacheService>();
    std::shared_ptr<TransportService> svc;

    void start() {
        AudioParams wanted;
        wanted.seconds = 60.0;
        wanted.sample_rate = 48000;
        file = generate_audio(dir.path(), wanted);
        TransportService::Options o;
        o.progress_period_ms = 50;
        o.media_cache = media_cache;
        o.backend_manager = std::make_shared<PlaybackBackendManager>(create_default_playback_backend_registry(),
                                                                     BackendDependencies{media_cache, nullptr});
        o.media_source_tools = std::make_shared<FfavSourceTools>();
        svc = TransportService::create(bus, o);
    }
    void TearDown() override {
        if (svc) release(svc);
        media_cache->close();
        bus.shutdown(2.0);
    }
};

TEST_F(TransportOutput, ASinkThatGoesAwayMidPlayStopsWithAnError) {
    if (!server.running()) GTEST_SKIP() << "no PulseAudio server could be started";
    start();

    bus.post(BusMessage(T_TRANSPORT, TR_CMD_PLAY, QVariantList{1, 2, file}, 0, 0, T_PLAYBACK));
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_PROGRESS, 3)) << "nothing played";
    ASSERT_TRUE(server.remove_sink());

    ASSERT_TRUE(rec.wait_count(T_PLAYBACK, TRE_ERROR, 1)) << "the lost output went unnoticed";
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_ERROR, 1));
    EXPECT_EQ(rec.of(T_UI, TRE_ERROR).front().list().at(0).toString(), QString::fromUtf8(AUDIO_OUTPUT_LOST_TEXT));
    ASSERT_TRUE(rec.wait_for([](const std::vector<BusRecorder::Rec>& rs) {
        for (const auto& r : rs)
            if (r.target == T_UI && r.opcode == TRE_PLAYBACK_STATE_CHANGED && r.list().at(3).toInt() == TR_STATE_STOPPED)
                return true;
        return false;
    }));
    EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED);
    EXPECT_EQ(rec.count(T_PLAYBACK, TRE_FINISHED), 0) << "a lost output is no end of the track";

}

// The sink goes away while the track is paused: the resume cannot bring the output back and takes
// the error path of a failed resume, the errors to the coordinator and the listener, then stopped.
TEST_F(TransportOutput, ASinkThatGoesAwayWhilePausedFailsTheResumeWithAnError) {
    if (!server.running()) GTEST_SKIP() << "no PulseAudio server could be started";
    start();
    auto has_state = [&](int state) {
        return rec.wait_for([state](const std::vector<BusRecorder::Rec>& rs) {
            for (const auto& r : rs)
                if (r.target == T_UI && r.opcode == TRE_PLAYBACK_STATE_CHANGED && r.list().at(3).toInt() == state)
                    return true;
            return false;
        });
    };

    bus.post(BusMessage(T_TRANSPORT, TR_CMD_PLAY, QVariantList{1, 2, file}, 0, 0, T_PLAYBACK));
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_PROGRESS, 3)) << "nothing played";
    bus.post(BusMessage(T_TRANSPORT, TR_CMD_PAUSE, QVariantList{}, 0, 0, T_PLAYBACK));
    ASSERT_TRUE(has_state(TR_STATE_PAUSED));
    ASSERT_TRUE(server.remove_sink());
    rec.clear();
    bus.post(BusMessage(T_TRANSPORT, TR_CMD_PAUSE, QVariantList{}, 0, 0, T_PLAYBACK));

    ASSERT_TRUE(rec.wait_count(T_PLAYBACK, TRE_ERROR, 1)) << "the lost output went unnoticed";
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_ERROR, 1));
    EXPECT_FALSE(rec.of(T_UI, TRE_ERROR).front().list().at(0).toString().isEmpty());
    ASSERT_TRUE(has_state(TR_STATE_STOPPED));
    EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED);
    EXPECT_EQ(rec.count(T_PLAYBACK, TRE_FINISHED), 0);

}

}  // namespace
}  // namespace vantoli
