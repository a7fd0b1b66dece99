// The transport's controls heard at the output: the real FFmpeg back end plays in real time into
// this process's PulseAudio null sink, whose monitor `parec` records; the level meter's frames
// arrive in the progress events.

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <QVariantMap>
#include <cmath>
#include <functional>

#include "services/transport/transport_fakes.h"
#include "support/audio_gen.h"
#include "support/pulse_sink.h"
#include "support/wait.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/ffav/ffav_source_tools.h"
#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {
namespace {

using namespace transport_test;

constexpr int kSinkRate = 48000;
constexpr qint64 kBytesPerSecond = kSinkRate * 2 * 4;  // stereo float

double rms(const std::vector<float>& s, std::size_t from, std::size_t to) {
    double sum = 0.0;
    to = std::min(to, s.size());
    if (from >= to) return 0.0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * s[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

// The FFmpeg back end twice, the second under a test id, and a back end whose start fails.
std::shared_ptr<PlaybackBackendRegistry> switching_registry(std::shared_ptr<BackendScript> broken) {
    auto registry = std::make_shared<PlaybackBackendRegistry>();
    registry->register_backend(FFAV_BACKEND_DESCRIPTOR, create_ffav_backend);
    BackendDescriptor second = FFAV_BACKEND_DESCRIPTOR;
    second.backend_id = "ffav-test";
    registry->register_backend(second, create_ffav_backend);
    BackendDescriptor failing = FAKE_DESCRIPTOR;
    failing.backend_id = "broken";
    registry->register_backend(failing, [broken](PlaybackBackendSettingsSlotPtr, const BackendDependencies&) {
        return std::make_unique<ScriptedBackend>(broken);
    });
    return registry;
}

class TransportAudio : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
        broken->start_error = "no such device";
        media_cache = std::make_shared<MediaCacheService>();
        manager = std::make_shared<PlaybackBackendManager>(switching_registry(broken),
                                                           BackendDependencies{media_cache, nullptr});
        TransportService::Options o;
        o.progress_period_ms = 50;
        o.media_cache = media_cache;
        o.backend_manager = manager;
        o.media_source_tools = std::make_shared<FfavSourceTools>();
        svc = TransportService::create(bus, o);
    }
    void TearDown() override {
        if (svc) release(svc);
        if (media_cache) media_cache->close();
        bus.shutdown(2.0);
    }
    QString tone(double seconds, const QString& expression = {}) {
        AudioParams wanted;
        wanted.seconds = seconds;
        wanted.sample_rate = kSinkRate;
        wanted.amplitude = 0.5;
        wanted.expression = expression;
        return generate_audio(dir.path(), wanted);
    }
    bool wait_playing() {
        return rec.wait_for(
            [](const std::vector<BusRecorder::Rec>& rs) {
                for (const auto& r : rs)
                    if (r.target == T_UI && r.opcode == TRE_PLAYBACK_STATE_CHANGED && r.list().at(3).toInt() == TR_STATE_PLAYING)
                        return true;
                return false;
            });
    }
    // Runs `command` on the command thread after everything queued before it.
    void on_command_thread(const std::function<void()>& command) {
        Event done;
        ASSERT_TRUE(svc->bus_handler().enqueue([&] {
            command();
            done.set();
        }));
        ASSERT_TRUE(done.wait_for(HANG_GUARD_SEC));
    }
    // Follows the recording a quarter of a second at a time until the level of the latest quarter
    // satisfies `wanted` (true) or `within` seconds of audio have gone by without it (false). The
    // output's latency decides when a change is heard, so the test waits for the change itself.
    bool level_reaches(test::PulseSink::Recorder& recorder, const std::function<bool(double)>& wanted,
                       double within = 10.0) {
        const std::size_t window = static_cast<std::size_t>(0.25 * kSinkRate * 2);
        for (double heard = 0.0; heard < within; heard += 0.25) {
            const qint64 target = recorder.bytes_recorded() + kBytesPerSecond / 4;
            if (!wait_until([&] { return recorder.bytes_recorded() >= target; })) return false;
            const std::vector<float> s = recorder.samples();
            last_level = rms(s, s.size() > window ? s.size() - window : 0, s.size());
            if (wanted(last_level)) return true;
        }
        return false;
    }
    double last_level = 0.0;

    std::shared_ptr<BackendScript> broken = std::make_shared<BackendScript>();
    QTemporaryDir dir;
    EventBus bus;
    BusRecorder rec{bus};
    std::shared_ptr<MediaCacheService> media_cache;
    std::shared_ptr<PlaybackBackendManager> manager;
    std::shared_ptr<TransportService> svc;
};

TEST_F(TransportAudio, VolumeScalesWhatPlaysAndMuteSilencesIt) {
    const QString file = tone(30.0);
    test::PulseSink::Recorder recorder(dir.filePath("monitor.f32"));
    ASSERT_TRUE(recorder.start());
    svc->cmd_play(1, 1, file);
    ASSERT_TRUE(wait_playing());
    const double full = 0.5 / std::sqrt(2.0);  // a sine of peak 0.5
    auto near = [&](double ratio) { return [=](double level) { return std::abs(level / full - ratio) < 0.03; }; };
    ASSERT_TRUE(level_reaches(recorder, near(1.0))) << last_level;

    on_command_thread([&] { svc->cmd_set_volume(25); });
    EXPECT_TRUE(level_reaches(recorder, near(0.25))) << last_level;

    on_command_thread([&] { svc->cmd_set_mute_value(1); });
    EXPECT_TRUE(level_reaches(recorder, [](double level) { return level < 1e-4; })) << last_level;

    on_command_thread([&] { svc->cmd_set_mute_value(0); });
    EXPECT_TRUE(level_reaches(recorder, near(0.25))) << last_level;
    recorder.stop();
}

// The "slow" RMS preset rises by 30 dB a second, "fast" by 140: after the same stretch of tone
// that follows silence, the slow meter stands lower.
TEST_F(TransportAudio, SlowRmsPresetRisesMoreSlowlyThanFast) {
    const QString file = tone(4.0, "if(lt(t,1.0),0,0.5*sin(2*PI*440*t))|if(lt(t,1.0),0,0.5*sin(2*PI*440*t))");
    auto rms_at = [&](const char* preset) {
        on_command_thread([&] { svc->cmd_set_meter_settings(QVariantMap{{"rms_smoothing_mode", preset}}); });
        rec.clear();
        svc->cmd_play(1, 1, file);
        EXPECT_TRUE(wait_playing());
        // The first progress event past 1.5 s of the file: half a second into the tone.
        double level = -200.0;
        EXPECT_TRUE(rec.wait_for(
            [&](const std::vector<BusRecorder::Rec>& rs) {
                for (const auto& r : rs)
                    if (r.target == T_UI && r.opcode == TRE_PROGRESS && r.list().at(0).toDouble() * 4.0 >= 1.5 &&
                        r.list().at(2).toInt() > 0) {
                        level = r.list().at(3).toList().at(0).toDouble();
                        return true;
                    }
                return false;
            }));
        on_command_thread([&] { svc->cmd_stop(); });
        return level;
    };
    const double slow = rms_at("slow");
    const double fast = rms_at("fast");
    EXPECT_LT(slow + 10.0, fast) << "slow " << slow << " dB, fast " << fast << " dB";
}

TEST_F(TransportAudio, SwitchWhilePlayingGoesOnThereAndAFailedOneRollsBack) {
    const QString file = tone(60.0);
    svc->cmd_play(1, 1, file);
    ASSERT_TRUE(wait_playing());
    ASSERT_TRUE(wait_until([&] { return manager->snapshot().position_sec >= 2.0; }));

    auto switch_to = [&](const char* id) {
        rec.clear();
        const double before = manager->snapshot().position_sec;
        on_command_thread([&] { svc->cmd_set_backend(id); });
        EXPECT_TRUE(rec.wait_count(T_UI, TRE_BACKENDS_CHANGED, 2));
        // Playing again, from where it was.
        EXPECT_TRUE(wait_until([&] { return manager->snapshot().output_started; }));
        const double after = manager->snapshot().position_sec;
        EXPECT_GE(after, before - 0.1) << id;
        EXPECT_LT(after, before + 1.5) << id;
    };

    switch_to("ffav-test");
    EXPECT_EQ(manager->selected_backend_id(), "ffav-test");
    EXPECT_TRUE(wait_playing());  // announced again once the new output flows
    EXPECT_EQ(rec.count(T_UI, TRE_ERROR), 0);

    switch_to("broken");
    EXPECT_EQ(manager->selected_backend_id(), "ffav-test");
    const auto errors = rec.of(T_UI, TRE_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors.at(0).list().at(0).toString().startsWith("Playback backend switch failed: no such device"));
    EXPECT_EQ(svc->playback().state, TR_STATE_PLAYING);
}

// A stored device number that the audio library no longer has (the device was taken away since
// it was chosen): the start fails with an error the listener sees, and the transport stops
// instead of hanging in its start.
TEST_F(TransportAudio, ADeviceTheListLacksFailsTheStartWithAnError) {
    const QString file = tone(5.0);
    manager->update_settings({}, [](PlaybackBackendSettings& x) { x.device_index = 9999; });
    svc->cmd_play(1, 1, file);
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_ERROR, 1));
    EXPECT_FALSE(rec.of(T_UI, TRE_ERROR).at(0).list().value(0).toString().isEmpty());
    ASSERT_TRUE(wait_until([&] { return svc->playback().state == TR_STATE_STOPPED; }));

    // Back on the default device, the same file plays.
    manager->update_settings({}, [](PlaybackBackendSettings& x) { x.device_index = -1; });
    svc->cmd_play(1, 1, file);
    EXPECT_TRUE(wait_playing());
}

}  // namespace
}  // namespace vantoli
