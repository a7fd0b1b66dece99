// The playback engine at the pace of a real device: the PulseAudio test server's null sink.
#include "vantoli/backend/ffav/engine.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cmath>
#include <filesystem>
#include <string>

#include "support/audio_gen.h"
#include "support/engine_probe.h"
#include "support/pulse_sink.h"
#include "support/wait.h"
#include "vantoli/backend/ffav/pa_session.h"
#include "vantoli/backend/ffav/pa_stream.h"
#include "vantoli/backend/ffav/ringbuffer.h"

namespace vantoli {
namespace {

constexpr int kPlayRate = 48000;

int pulse_output_device() {
    for (const QVariant& d : list_output_devices())
        if (d.toMap().value("name").toString() == "pulse") return d.toMap().value("device_index").toInt();
    return -1;
}

// A file deleted while the decode run is still reading it plays on to its end: the run reads
// through the descriptor it opened, never the name again. Played in real time with a ring of a
// tenth of a second, the run has seconds of the file left to read when the name goes.
TEST(EngineRealTime, AFileDeletedWhileItIsStillBeingReadPlaysToItsEnd) {
    if (!test::PulseSink::use_in_this_process())
        GTEST_SKIP() << "no real-time sink running (scripts/start-test-audio.sh starts it)";
    const PortAudioLeasePtr portaudio = acquire_portaudio();
    const int device = pulse_output_device();
    if (device < 0) GTEST_SKIP() << "ALSA offers no PulseAudio device";
    // A sink left idle takes its first seconds in one block; awake it takes them as it plays.
    test::PulseSink::KeepAwake awake;

    QTemporaryDir dir;
    const std::string file = dir.filePath(QStringLiteral("chapter.wav")).toStdString();
    constexpr double kSeconds = 3.0;
    make_audio(file, "aevalsrc=0.5*sin(2*PI*997*t):s=48000:d=3");
    AudioEngineConfig cfg;
    cfg.decode_channels = 2;
    cfg.ring_capacity_frames = kPlayRate / 10;
    AudioEngine e(cfg);
    AudioEngineStartRequest r;
    r.source = file;
    r.device_index = device;
    r.output_sample_rate = kPlayRate;
    r.frames_per_buffer = 512;
    r.decode_channels = 2;
    e.start(r);
    ASSERT_TRUE(wait_until([&] { return e.output_started(); }));
    std::filesystem::remove(file);
    const RingBuffer* ring = AudioEngineProbe::ring(e);
    ASSERT_NE(ring, nullptr);
    ASSERT_FALSE(ring->eof()) << "the decode run had read the whole file before it was deleted";

    ASSERT_TRUE(wait_until([&] { return e.is_done(); }, 60.0)) << "engine never finished";
    EXPECT_EQ(e.last_decode_error(), std::nullopt);
    EXPECT_NEAR(static_cast<double>(engine_sample_pos(e)), kSeconds * kPlayRate, 2.0) << "every frame played";
    e.stop();
}

}  // namespace
}  // namespace vantoli
