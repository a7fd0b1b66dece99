// The playback engine at the pace of a real device: the PulseAudio test server's null sink.
#include "vantoli/backend/ffav/engine.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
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

// The test sink's PulseAudio device through ALSA, kept awake, and a folder of the test's own; a
// test is skipped where there is no such sink.
class EngineRealTime : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PulseSink::use_in_this_process())
            GTEST_SKIP() << "no real-time sink running (scripts/start-test-audio.sh starts it)";
        _portaudio = acquire_portaudio();
        _device = pulse_output_device();
        if (_device < 0) GTEST_SKIP() << "ALSA offers no PulseAudio device";
        // A sink left idle takes its first seconds in one block; awake it takes them as it plays.
        _awake.emplace();
    }

    // A chapter rendered from an lavfi source graph into the test's folder.
    std::string chapter(const std::string& graph) {
        const std::string file = _dir.filePath(QStringLiteral("chapter.wav")).toStdString();
        make_audio(file, graph);
        return file;
    }
    // Stereo over a ring of `ring_frames` frames.
    static AudioEngineConfig config(long long ring_frames) {
        AudioEngineConfig cfg;
        cfg.decode_channels = 2;
        cfg.ring_capacity_frames = ring_frames;
        return cfg;
    }
    AudioEngineStartRequest request(const std::string& file) const {
        AudioEngineStartRequest r;
        r.source = file;
        r.device_index = _device;
        r.output_sample_rate = kPlayRate;
        r.frames_per_buffer = 512;
        r.decode_channels = 2;
        return r;
    }

private:
    PortAudioLeasePtr _portaudio;
    int _device = -1;
    std::optional<test::PulseSink::KeepAwake> _awake;
    QTemporaryDir _dir;
};

// A file deleted while the decode run is still reading it plays on to its end: the run reads
// through the descriptor it opened, never the name again. Played in real time with a ring of a
// tenth of a second, the run has seconds of the file left to read when the name goes.
TEST_F(EngineRealTime, AFileDeletedWhileItIsStillBeingReadPlaysToItsEnd) {
    constexpr double kSeconds = 3.0;
    const std::string file = chapter("aevalsrc=0.5*sin(2*PI*997*t):s=48000:d=3");
    AudioEngine e(config(kPlayRate / 10));
    e.start(request(file));
    ASSERT_TRUE(wait_until([&] { return e.output_started(); }));
    std::filesystem::remove(file);
    const RingBuffer* ring = AudioEngineProbe::ring(e);
    ASSERT_NE(ring, nullptr);
    ASSERT_FALSE(ring->eof()) << "the decode run had read the whole file before it was deleted";

    ASSERT_TRUE(wait_until([&] { return e.is_done(); })) << "engine never finished";
    EXPECT_EQ(e.last_decode_error(), std::nullopt);
    EXPECT_NEAR(static_cast<double>(engine_sample_pos(e)), kSeconds * kPlayRate, 2.0) << "every frame played";
    e.stop();
}

// From each new place, its start and every seek, the decode run keeps a second decoded ahead of
// the output at first and further ahead as the output plays on: filling the whole ring at once
// decoded its length again, to be thrown away, for every seek of a listener who skips about.
// Played in real time with the 16 s ring of the default settings; the read-ahead grows first once
// the output has played half a second of the new place.
TEST_F(EngineRealTime, FromEachNewPlaceTheRunDecodesASecondAheadThenMoreAsItPlays) {
    const std::string file = chapter("aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=40");
    AudioEngine e(config(16 * kPlayRate));
    e.start(request(file));
    const RingBuffer* ring = AudioEngineProbe::ring(e);
    ASSERT_NE(ring, nullptr);
    // The most the ring held until the output had played 0.4 s past the counter value `base`.
    const auto most_held_in_the_first_moments = [&](std::int64_t base) -> std::optional<std::int64_t> {
        std::int64_t most = 0;
        const bool played = wait_until([&] {
            most = std::max(most, ring->available_frames());
            return engine_sample_pos(e) - base >= kPlayRate * 4 / 10;
        });
        if (!played) return std::nullopt;
        return most;
    };

    const auto at_start = most_held_in_the_first_moments(0);
    ASSERT_TRUE(at_start) << "the output did not play";
    EXPECT_LE(*at_start, kPlayRate) << "more than a second decoded ahead of the start";
    EXPECT_TRUE(wait_until([&] { return ring->available_frames() > 3 * kPlayRate; }))
        << "the read-ahead did not grow as the output played";

    const std::int64_t before_seek = engine_sample_pos(e);
    ASSERT_TRUE(e.request_seek(20.0));
    const auto after_seek = most_held_in_the_first_moments(before_seek);
    ASSERT_TRUE(after_seek) << "the output did not play after the seek";
    EXPECT_LE(*after_seek, kPlayRate) << "more than a second decoded ahead of the seek's target";
    // The count read before the seek is a little behind the one the seek based its place on.
    EXPECT_NEAR(e.position_sec(), 20.4, 0.1) << "the output plays from the seek's target";
    EXPECT_TRUE(wait_until([&] { return ring->available_frames() > 3 * kPlayRate; }))
        << "the read-ahead did not grow after the seek";
    EXPECT_EQ(e.last_decode_error(), std::nullopt);
    e.stop();
}

}  // namespace
}  // namespace vantoli
