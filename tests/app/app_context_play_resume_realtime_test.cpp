// A plain play (the play button of every interface) in the whole application, heard at this
// test's PulseAudio null sink: after a pause it resumes where the listener paused, and while a
// chapter plays it goes on. The chapter is a ramp whose every sample tells the second it comes
// from, so the recording says where the sound resumed.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cmath>

#include "support/audio_gen.h"
#include "support/bus_tap.h"
#include "support/pulse_sink.h"
#include "support/test_values.h"
#include "support/wait.h"
#include "vantoli/app/app_context.h"
#include "vantoli/core/bus_api.h"

namespace vantoli {
namespace {

constexpr int RESUME_RATE = 48000;
constexpr double RESUME_CHAPTER_SEC = 30.0;
// The ramp's value at t seconds.
constexpr double RESUME_RAMP_PER_SEC = 0.01;

class AppPlayResume : public ::testing::Test {
protected:
    static void SetUpTestSuite() { have_sink = test::PulseSink::use_in_this_process(); }
    static inline bool have_sink = false;

    void SetUp() override {
        if (!have_sink) GTEST_SKIP() << "no PulseAudio test server";
        ASSERT_TRUE(dir.isValid());
        AudioParams ramp;
        ramp.codec = AudioCodec::WAV;
        ramp.seconds = RESUME_CHAPTER_SEC;
        ramp.sample_rate = RESUME_RATE;
        ramp.expression = "t/100";
        ramp.file_name = "ramp.wav";
        chapter = generate_audio(dir.path(), ramp);
        ctx = std::make_unique<AppContext>("qt", bus);
    }
    void TearDown() override {
        if (ctx) ctx->shutdown_gracefully(5.0);
        ctx.reset();
        bus->shutdown(1.0);
    }

    void command(std::int64_t op, const QVariantList& payload = {}) {
        bus->post(BusMessage(T_PLAYBACK, op, payload, 0, 0, T_UI));
    }
    // The `n`-th report of `state` to the user interfaces, waited for.
    QVariantList state_report(int state, std::size_t n) const {
        auto is = [state](const BusMessage& m) {
            return m.target == T_UI && m.opcode == TRE_PLAYBACK_STATE_CHANGED && m.payload.toList().at(3).toInt() == state;
        };
        if (!tap.wait_count(is, n)) return {};
        return tap.matching(is).at(n - 1)->payload.toList();
    }
    std::size_t reports(int state) const {
        return tap.matching([state](const BusMessage& m) {
                   return m.target == T_UI && m.opcode == TRE_PLAYBACK_STATE_CHANGED &&
                          m.payload.toList().at(3).toInt() == state;
               })
            .size();
    }
    std::size_t recorded_frames() const { return recorder->samples().size() / 2; }
    // The first frame from `from` on where the recording sounds, once `frames` sounding frames
    // follow it; the position waits until they have been recorded.
    std::size_t sound_from(std::size_t from, std::size_t frames) const {
        std::size_t found = 0;
        const bool heard = wait_until(
            [&] {
                const std::vector<float> s = recorder->samples();
                for (std::size_t f = from; f + frames <= s.size() / 2; ++f)
                    if (std::fabs(s[f * 2]) > 1e-3) {
                        found = f;
                        return true;
                    }
                return false;
            },
            60.0);
        EXPECT_TRUE(heard) << "no sound after frame " << from;
        wait_until([&] { return recorded_frames() >= found + frames; }, 60.0);
        return found;
    }
    // Waits until the recording has been silent for `frames` frames after `from`; returns where
    // that silence ends.
    std::size_t silence_after(std::size_t from, std::size_t frames) const {
        std::size_t end = 0;
        const bool quiet = wait_until(
            [&] {
                const std::vector<float> s = recorder->samples();
                std::size_t run = 0;
                for (std::size_t f = from; f < s.size() / 2; ++f) {
                    run = std::fabs(s[f * 2]) < 1e-4 ? run + 1 : 0;
                    if (run >= frames) {
                        end = f + 1;
                        return true;
                    }
                }
                return false;
            },
            60.0);
        EXPECT_TRUE(quiet) << "the pause was not heard";
        return end;
    }

    QTemporaryDir dir;
    QString chapter;
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    test::BusTap tap{*bus};
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<test::PulseSink::Recorder> recorder;
};

TEST_F(AppPlayResume, PlayAfterPauseResumesWherePausedAndPlayWhilePlayingGoesOn) {
    bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, QVariantList{test::I(0), QVariantList{chapter}}, 0, 0, T_UI));
    ASSERT_TRUE(tap.wait_opcode(PLE_TRACKS_ADDED));
    const std::int64_t tid =
        tap.with_opcode(PLE_TRACKS_ADDED)[0]->payload.toList().at(1).toList().at(0).toList().at(0).toLongLong();
    recorder = std::make_unique<test::PulseSink::Recorder>(dir.path() + "/monitor.f32");
    ASSERT_TRUE(recorder->start());

    command(PB_CMD_PLAY_SELECTED, {test::I(0), test::I(tid)});
    ASSERT_FALSE(state_report(TR_STATE_PLAYING, 1).isEmpty());
    // A few seconds in, so that a start over from 0:00 could not pass for the place.
    ASSERT_TRUE(tap.wait_count(
        [](const BusMessage& m) { return m.opcode == TRE_PROGRESS && m.payload.toList().at(0).toDouble() >= 0.15; }, 1));
    command(PB_CMD_PAUSE);
    const QVariantList paused = state_report(TR_STATE_PAUSED, 1);
    ASSERT_FALSE(paused.isEmpty());
    const double paused_sec = paused.at(4).toDouble() * RESUME_CHAPTER_SEC;
    ASSERT_GT(paused_sec, 4.0);

    // Everything after half a second of silence in the chapter was played after the pause.
    const std::size_t after_pause = silence_after(sound_from(0, RESUME_RATE), RESUME_RATE / 2);
    command(PB_CMD_PLAY_CURRENT_OR_FIRST);
    ASSERT_FALSE(state_report(TR_STATE_PLAYING, 2).isEmpty());
    const std::size_t resumed = sound_from(after_pause, RESUME_RATE);
    // Past the output's short fade-in, the ramp says which second of the chapter sounds.
    std::vector<float> s = recorder->samples();
    const double heard_sec = s[(resumed + RESUME_RATE / 10) * 2] / RESUME_RAMP_PER_SEC;
    EXPECT_NEAR(heard_sec, paused_sec + 0.1, 0.5) << "paused at " << paused_sec << " s";

    // Play while the chapter plays: it goes on, with no stop, no new start and no jump back.
    const std::size_t stops = reports(TR_STATE_STOPPED);
    const std::size_t from = recorded_frames();
    command(PB_CMD_PLAY_CURRENT_OR_FIRST);
    ASSERT_TRUE(tap.settle_all());
    wait_until([&] { return recorded_frames() >= from + RESUME_RATE; }, 60.0);
    s = recorder->samples();
    float lowest = 1.0f;
    for (std::size_t f = from; f < from + RESUME_RATE; ++f)
        if (std::fabs(s[f * 2]) > 1e-3) lowest = std::min(lowest, s[f * 2]);
    EXPECT_GT(lowest / RESUME_RAMP_PER_SEC, paused_sec) << "the chapter started over";
    EXPECT_EQ(reports(TR_STATE_STOPPED), stops);
    EXPECT_EQ(reports(TR_STATE_PLAYING), 2u);
    EXPECT_EQ(tap.matching([](const BusMessage& m) { return m.target == T_TRANSPORT && m.opcode == TR_CMD_PLAY; }).size(),
              1u);
}

}  // namespace
}  // namespace vantoli
