// The engine against an output that fails under it: a sink that goes away while it plays, and a
// control thread that stops answering. Status questions stay bounded and say what went wrong;
// the engine can be stopped and started again.
#include "vantoli/backend/ffav/engine.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <future>

#include "support/audio_gen.h"
#include "support/pulse_sink.h"
#include "support/wait.h"
#include "vantoli/backend/ffav/pa_session.h"
#include "vantoli/backend/ffav/pa_stream.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

using namespace std::chrono_literals;

AudioEngineConfig config() {
    AudioEngineConfig cfg;
    cfg.decode_channels = 2;
    cfg.ring_capacity_frames = 48000;
    return cfg;
}

AudioEngineStartRequest request(const std::string& source) {
    AudioEngineStartRequest r;
    r.source = source;
    r.output_sample_rate = 48000;
    r.frames_per_buffer = 512;
    return r;
}

std::string tone_file(const QTemporaryDir& dir, double seconds) {
    const std::string path = dir.path().toStdString() + "/tone.wav";
    make_audio(path, "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds));
    return path;
}

TEST(EngineOutput, ASinkThatGoesAwayWhilePlayingIsReportedAsAnError) {
    test::PrivatePulseServer server;
    if (!server.running()) GTEST_SKIP() << "no PulseAudio server could be started";
    QTemporaryDir dir;
    AudioEngine e(config());
    e.start(request(tone_file(dir, 60.0)));
    ASSERT_TRUE(wait_until([&] { return e.output_started(); })) << "nothing played into the sink";
    ASSERT_EQ(server.stream_count(), 1);
    // The engine's own stops, as an in-place seek makes them, are no failure.
    ASSERT_TRUE(e.request_seek(20.0));
    ASSERT_TRUE(wait_until([&] { return e.output_started(); }));
    EXPECT_EQ(e.status().error, std::nullopt);

    ASSERT_TRUE(server.remove_sink());
    ASSERT_TRUE(wait_until([&] { return e.status().error.has_value(); })) << "the lost output went unnoticed";
    const AudioEngine::Status st = e.status();
    EXPECT_EQ(st.error, std::string(AUDIO_OUTPUT_LOST_TEXT));
    EXPECT_TRUE(st.running);
    EXPECT_FALSE(st.done) << "a lost output is no end of the track";
    e.stop();
    EXPECT_FALSE(e.is_running());
    EXPECT_EQ(e.status().error, std::nullopt);
}

// A sink that goes away while the track is held paused: the resume cannot open the output again
// and says so at once, leaving the engine stopped and able to start again.
TEST(EngineOutput, ASinkThatGoesAwayWhilePausedFailsTheResume) {
    test::PrivatePulseServer server;
    if (!server.running()) GTEST_SKIP() << "no PulseAudio server could be started";
    QTemporaryDir dir;
    AudioEngine e(config());
    const AudioEngineStartRequest req = request(tone_file(dir, 60.0));
    e.start(req);
    ASSERT_TRUE(wait_until([&] { return e.output_started(); })) << "nothing played into the sink";
    const std::optional<double> held = e.pause();
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(server.remove_sink());

    AudioEngineStartRequest here = req;
    here.start_pos_sec = *held;
    try {
        e.resume(here);
        FAIL() << "the resume went through without a sink";
    } catch (const Error& err) {
        EXPECT_NE(std::string(err.what()).find("output stream"), std::string::npos) << err.what();
    }
    EXPECT_FALSE(e.paused());
    EXPECT_FALSE(e.is_running());
    EXPECT_EQ(e.status().error, std::nullopt);
}

// PortAudio's start asks the sound server, among every device it scans; a server slow to answer
// makes that start slow. The stream's open is bounded for a device that hangs and does not count
// the wait for the start: the start goes through once the server answers, and plays.
TEST(EngineOutput, AStartWaitsForASlowPortAudioStartAndPlays) {
    test::PrivatePulseServer server;
    if (!server.running()) GTEST_SKIP() << "no PulseAudio server could be started";
    ASSERT_EQ(portaudio_counts().leases, 0) << "PortAudio is held already: its start would not be waited for";
    QTemporaryDir dir;
    const AudioEngineStartRequest req = request(tone_file(dir, 60.0));
    AudioEngine e(config());
    ASSERT_TRUE(server.hold(true));
    auto started = std::async(std::launch::async, [&] { e.start(req); });
    // The server is held for longer than an open may take: that long, PortAudio's start waits for
    // its answer, and the start with it.
    const bool waited = started.wait_for(std::chrono::duration<double>(AUDIO_OUTPUT_OPEN_TIMEOUT_SEC + 1.0)) ==
                        std::future_status::timeout;
    ASSERT_TRUE(server.hold(false));
    EXPECT_TRUE(waited) << "the start ended while the sound server answered nothing";
    EXPECT_NO_THROW(started.get());
    EXPECT_TRUE(wait_until([&] { return e.output_started(); })) << "nothing played into the sink";
    EXPECT_EQ(e.status().error, std::nullopt);
}

// The output goes on while the control thread hangs, so the track must last the whole test: it
// plays into a sound server of the test's own, whose null sink takes samples at a real device's
// pace (the exact-sample sink would take a file of any length in a moment, and a stream that the
// sink never holds back spins the output thread for as long as the test waits).
TEST(EngineOutput, AHungControlThreadBoundsEveryCall) {
    test::PrivatePulseServer server;
    if (!server.running()) GTEST_SKIP() << "no PulseAudio server could be started";
    QTemporaryDir dir;
    const std::string file = tone_file(dir, 60.0);
    AudioEngine e(config());
    e.start(request(file));
    ASSERT_TRUE(wait_until([&] { return e.output_started(); }));
    const AudioEngine::Status playing = e.status();
    ASSERT_TRUE(playing.running);

    // The control thread now hangs in a call of its own, as in a stalled sound server.
    Event release, entered;
    auto hung = e.pa_thread().submit([&](PaStreamOut&) {
        entered.set();
        release.wait();
    });
    struct Release {
        Event& e;
        ~Release() { e.set(); }
    } release_on_exit{release};
    ASSERT_TRUE(entered.wait_for(5));

    // A status question gives the last answer, without an error at first.
    const AudioEngine::Status waiting = e.status();
    EXPECT_TRUE(waiting.running);
    EXPECT_FALSE(waiting.done);
    EXPECT_EQ(waiting.error, std::nullopt);
    // The position goes on meanwhile: the stream's own counters say where it is, not the thread.
    const double at = waiting.position_sec;
    EXPECT_TRUE(wait_until([&] { return e.status().position_sec > at + 0.25; }))
        << "the position stood still while the control thread was busy";
    // A start cannot open its stream and says so.
    try {
        e.start(request(file));
        FAIL() << "a start went through a hung control thread";
    } catch (const TimeoutError& err) {
        EXPECT_NE(std::string(err.what()).find("did not answer in time"), std::string::npos) << err.what();
    }
    // Once the thread has been silent long enough, the output counts as broken.
    ASSERT_TRUE(wait_until([&] { return e.status().error.has_value(); }, AUDIO_OUTPUT_STALL_SEC + 5.0));
    EXPECT_EQ(e.status().error, std::string(AUDIO_OUTPUT_STALLED_TEXT));

    release.set();
    hung.get();
    // The start that timed out left its open queued behind the hung call: the recovery is judged
    // once the thread has worked through it, not while a loaded machine still runs it.
    e.pa_thread().submit([](PaStreamOut&) {}).get();
    e.stop();
    e.start(request(file));
    EXPECT_TRUE(wait_until([&] { return e.output_started(); })) << "the engine did not recover";
    EXPECT_EQ(e.status().error, std::nullopt);
}

}  // namespace
}  // namespace vantoli
