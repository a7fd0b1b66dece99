// A plain play (the play button of every interface) in the whole application, heard at this
// test's PulseAudio null sink: after a pause it resumes where the listener paused, and while a
// chapter plays it goes on. The chapter is a ramp whose every sample tells the second it comes
// from, so the recording itself says where the sound went on after each silence.
//
// The sound after the pause fades in over the transition's frames, as after a seek; the test reads
// the chapter's second after them.
//
// On a busy machine the sound server may starve (an underrun): the recording then holds a
// silence of any length in the middle of the sound, and the rest of the sound after it. Such a
// silence looks just like the pause, so the test never takes a silence for the pause by where or
// how long it is: it reads the chapter's second on both sides of every silence, and it waits for
// the seconds it expects to hear, not for some length of recording.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "support/audio_gen.h"
#include "support/bus_tap.h"
#include "support/pulse_sink.h"
#include "support/test_values.h"
#include "support/wait.h"
#include "vantoli/app/app_context.h"
#include "vantoli/backend/ffav/engine.h"
#include "vantoli/core/bus_api.h"

namespace vantoli {
namespace {

constexpr int RESUME_RATE = 48000;
constexpr double RESUME_CHAPTER_SEC = 30.0;
// The ramp's value at t seconds.
constexpr double RESUME_RAMP_PER_SEC = 0.01;
// Quieter frames are silence; the ramp is louder from a tenth of a second into the chapter on.
constexpr float RESUME_QUIET = 1e-3f;
// How far the chapter may move between two heard frames, a silence between them or not. At a
// pause, and at an underrun, the output drops no more than the little sound it had queued (tens
// of milliseconds); a start over from 0:00 goes back by the seconds played.
constexpr double RESUME_STEP_SEC = 0.5;

// A move of the heard chapter from one second to another.
struct RampStep {
    double from_sec = 0.0;
    double to_sec = 0.0;
    double size() const { return to_sec - from_sec; }
};

// The chapter as a recording holds it, read from the ramp's values with the silences left out.
struct HeardChapter {
    RampStep back;                   // the largest step back from one sounding frame to the next
    RampStep ahead;                  // the largest step ahead
    std::vector<RampStep> silences;  // across each silence, from the second before it to the one after
};

// The sound that goes on after a pause fades in over this many frames, as every new output epoch
// does: the ramp tells its second only after them.
const std::size_t RESUME_FADE_FRAMES = static_cast<std::size_t>(std::lround(RESUME_RATE * CROSSMERE_RAMP_SEC));

// Frames [from, until] of the recording's first channel.
HeardChapter hear_ramp(const std::vector<float>& s, std::size_t from, std::size_t until) {
    HeardChapter out;
    std::size_t last = 0;
    double last_sec = -1.0;
    for (std::size_t f = from; f <= until && f < s.size() / 2; ++f) {
        if (std::fabs(s[f * 2]) < RESUME_QUIET) continue;
        // After a silence, the second is read where a fade-in would have ended.
        if (last_sec >= 0.0 && f > last + 1) f = std::min(f + RESUME_FADE_FRAMES, std::min(until, s.size() / 2 - 1));
        const double sec = s[f * 2] / RESUME_RAMP_PER_SEC;
        if (last_sec >= 0.0) {
            const RampStep step{last_sec, sec};
            if (step.size() < out.back.size()) out.back = step;
            if (step.size() > out.ahead.size()) out.ahead = step;
            if (f > last + 1) out.silences.push_back(step);
        }
        last = f;
        last_sec = sec;
    }
    return out;
}

std::string describe_steps(const std::vector<RampStep>& steps) {
    std::ostringstream o;
    for (const RampStep& st : steps) o << " " << st.from_sec << " s -> " << st.to_sec << " s;";
    return o.str();
}

class AppPlayResume : public ::testing::Test {
protected:
    static void SetUpTestSuite() { have_sink = test::PulseSink::use_in_this_process(); }
    static inline bool have_sink = false;
    static constexpr std::size_t NOT_HEARD = static_cast<std::size_t>(-1);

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
        recording_path = dir.path() + "/monitor.f32";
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
    // The furthest place in the chapter the transport has reported so far.
    double furthest_reported_sec() const {
        double furthest = 0.0;
        for (const BusMessagePtr& m : tap.with_opcode(TRE_PROGRESS))
            furthest = std::max(furthest, m->payload.toList().at(0).toDouble() * RESUME_CHAPTER_SEC);
        return furthest;
    }
    // The recording so far; each call reads on from where the last one stopped, in whole frames.
    const std::vector<float>& recording() {
        QFile f(recording_path);
        const auto have = static_cast<qint64>(samples.size() * sizeof(float));
        if (!f.open(QIODevice::ReadOnly) || !f.seek(have)) return samples;
        const qint64 frame_bytes = 2 * sizeof(float);
        const QByteArray more = f.read((f.size() - have) / frame_bytes * frame_bytes);
        const std::size_t old = samples.size();
        samples.resize(old + static_cast<std::size_t>(more.size()) / sizeof(float));
        if (!more.isEmpty()) std::memcpy(samples.data() + old, more.constData(), static_cast<std::size_t>(more.size()));
        return samples;
    }
    // The first frame from `from` on where the chapter's second `sec` (or a later one) sounds,
    // once it has been recorded; NOT_HEARD if it never is.
    std::size_t heard_frame(double sec, std::size_t from) {
        std::size_t next = from;
        std::size_t found = NOT_HEARD;
        wait_until(
            [&] {
                const std::vector<float>& s = recording();
                for (; next < s.size() / 2; ++next)
                    if (s[next * 2] >= sec * RESUME_RAMP_PER_SEC) {
                        found = next;
                        return true;
                    }
                return false;
            });
        return found;
    }

    QTemporaryDir dir;
    QString chapter;
    QString recording_path;
    std::vector<float> samples;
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
    recorder = std::make_unique<test::PulseSink::Recorder>(recording_path);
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

    command(PB_CMD_PLAY_CURRENT_OR_FIRST);
    ASSERT_FALSE(state_report(TR_STATE_PLAYING, 2).isEmpty());
    // A second past the paused place, what was played after the pause has been heard too. The
    // pause is a silence with the paused second on both of its sides: the sound stopped there and
    // went on from there. Any other silence (an underrun) has one second on both of its sides too.
    const std::size_t resumed = heard_frame(paused_sec + 1.0, 0);
    ASSERT_NE(resumed, NOT_HEARD) << "the chapter never went on past " << paused_sec << " s";
    HeardChapter heard = hear_ramp(recording(), 0, resumed);
    EXPECT_TRUE(std::any_of(heard.silences.begin(), heard.silences.end(),
                            [&](const RampStep& st) {
                                return std::fabs(st.from_sec - paused_sec) < RESUME_STEP_SEC &&
                                       std::fabs(st.to_sec - paused_sec) < RESUME_STEP_SEC;
                            }))
        << "paused at " << paused_sec << " s; silences:" << describe_steps(heard.silences);
    EXPECT_GT(heard.back.size(), -RESUME_STEP_SEC)
        << "went back from " << heard.back.from_sec << " s to " << heard.back.to_sec << " s";
    EXPECT_LT(heard.ahead.size(), RESUME_STEP_SEC)
        << "skipped from " << heard.ahead.from_sec << " s to " << heard.ahead.to_sec << " s";

    // Play while the chapter plays: it goes on, with no stop, no new start and no jump back.
    const std::size_t stops = reports(TR_STATE_STOPPED);
    command(PB_CMD_PLAY_CURRENT_OR_FIRST);
    ASSERT_TRUE(tap.settle_all());
    // The chapter reports where it is ten times a second, so two seconds past the furthest place
    // reported once the play has been handled were played after it.
    const double later_sec = furthest_reported_sec() + 2.0;
    const std::size_t later = heard_frame(later_sec, resumed);
    ASSERT_NE(later, NOT_HEARD) << "the chapter never went on past " << later_sec << " s";
    // From the resumed sound on, so that only what this play did is judged here.
    heard = hear_ramp(recording(), resumed, later);
    EXPECT_GT(heard.back.size(), -RESUME_STEP_SEC)
        << "went back from " << heard.back.from_sec << " s to " << heard.back.to_sec << " s";
    EXPECT_LT(heard.ahead.size(), RESUME_STEP_SEC)
        << "skipped from " << heard.ahead.from_sec << " s to " << heard.ahead.to_sec << " s";
    EXPECT_EQ(reports(TR_STATE_STOPPED), stops);
    EXPECT_EQ(reports(TR_STATE_PLAYING), 2u);
    EXPECT_EQ(tap.matching([](const BusMessage& m) { return m.target == T_TRANSPORT && m.opcode == TR_CMD_PLAY; }).size(),
              1u);
}

}  // namespace
}  // namespace vantoli
