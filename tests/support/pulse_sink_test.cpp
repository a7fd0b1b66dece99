#include "support/pulse_sink.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/wait.h"
#include "vantoli/backend/ffav/engine.h"

namespace vantoli {
namespace {

AudioEngineStartRequest tone_request(const QTemporaryDir& dir) {
    const std::string path = dir.path().toStdString() + "/tone.wav";
    make_audio(path, "sine=frequency=440:sample_rate=48000:duration=60");
    AudioEngineStartRequest r;
    r.source = path;
    r.output_sample_rate = 48000;
    r.frames_per_buffer = 512;
    return r;
}

AudioEngineConfig engine_config() {
    AudioEngineConfig cfg;
    cfg.decode_channels = 2;
    cfg.ring_capacity_frames = 48000;
    return cfg;
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Tests of one process share ALSA's configuration, read once: a test's own PulseAudio server is
// what plays even after an earlier test installed the exact-sample sink, and the sink is the
// default again once that server is gone.
TEST(PrivatePulseServer, PlaysOverAnExactSampleSinkInstalledEarlierAndGivesItBack) {
    const test::AlsaFileSink& sink = test::AlsaFileSink::install();
    QTemporaryDir dir;
    const AudioEngineStartRequest request = tone_request(dir);
    {
        test::PrivatePulseServer server;
        if (!server.running()) GTEST_SKIP() << "no PulseAudio server could be started";
        sink.remove_file();
        AudioEngine e(engine_config());
        e.start(request);
        ASSERT_TRUE(wait_until([&] { return e.output_started(); })) << "nothing played";
        EXPECT_EQ(server.stream_count(), 1);
        e.stop();
        EXPECT_EQ(sink.file_size(), 0) << "the sink, not the server, took the sound";
    }
    AudioEngine e(engine_config());
    e.start(request);
    ASSERT_TRUE(wait_until([&] { return e.output_started(); }));
    EXPECT_TRUE(wait_until([&] { return sink.file_size() > 0; })) << "the sink is the default again";
    e.stop();
}

// A server that could not be started leaves the environment as the process had it.
TEST(PrivatePulseServer, OneThatDoesNotStartLeavesTheEnvironmentAlone) {
    const std::optional<std::string> server_before = env("PULSE_SERVER");
    const std::optional<std::string> path = env("PATH");
    ::setenv("PULSE_SERVER", "unix:/nowhere/native", 1);
    {
        QTemporaryDir empty;
        ::setenv("PATH", empty.path().toLocal8Bit().constData(), 1);
        test::PrivatePulseServer server;
        if (path)
            ::setenv("PATH", path->c_str(), 1);
        else
            ::unsetenv("PATH");
        EXPECT_FALSE(server.running());
    }
    EXPECT_EQ(env("PULSE_SERVER"), std::optional<std::string>("unix:/nowhere/native"));
    if (server_before)
        ::setenv("PULSE_SERVER", server_before->c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace vantoli
