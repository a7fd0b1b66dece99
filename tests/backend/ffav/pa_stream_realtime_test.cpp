#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "support/wait.h"
#include "support/pulse_sink.h"
#include "vantoli/backend/ffav/pa_stream.h"
#include "vantoli/backend/ffav/ringbuffer.h"

namespace vantoli {
namespace {

constexpr int kRate = 48000;
constexpr std::size_t kBlock = kRate / 100;  // 10 ms: ten periods of the 1 kHz tone

// The last frame whose left sample is clearly audible; none when no frame is.
std::optional<std::size_t> last_audible(const std::vector<float>& stereo) {
    for (std::size_t i = stereo.size() / 2; i-- > 0;)
        if (std::fabs(stereo[i * 2]) > 0.1f) return i;
    return std::nullopt;
}

// What the clean stretches of the recording hold. A block is clean when the tone runs through
// all of it: a sine never has three samples in a row at silence, a gap always does. On a loaded
// machine the sound server may starve the stream (an underrun): the sink then plays silence for
// a while and the rest of the tone comes later or is dropped. Level and pitch are what the
// stream delivers, so they are measured on clean blocks only, wherever they fall.
struct CleanTone {
    std::size_t blocks = 0;
    double mean_square = 0.0;
    long crossings = 0;
};

CleanTone clean_tone(const std::vector<float>& stereo) {
    CleanTone t;
    const std::size_t frames = stereo.size() / 2;
    double sumsq = 0.0;
    for (std::size_t b = 0; b + kBlock <= frames; b += kBlock) {
        bool clean = true;
        int quiet_run = 0;
        for (std::size_t i = b; i < b + kBlock && clean; ++i) {
            quiet_run = std::fabs(stereo[i * 2]) < 1e-3f ? quiet_run + 1 : 0;
            if (quiet_run >= 3) clean = false;
        }
        if (!clean) continue;
        ++t.blocks;
        for (std::size_t i = b; i < b + kBlock; ++i) {
            sumsq += static_cast<double>(stereo[i * 2]) * stereo[i * 2];
            if (i + 1 < b + kBlock && (stereo[i * 2] < 0.0f) != (stereo[(i + 1) * 2] < 0.0f)) ++t.crossings;
        }
    }
    if (t.blocks > 0) t.mean_square = sumsq / static_cast<double>(t.blocks * kBlock);
    return t;
}

// Plays through PulseAudio at the pace of a real device; the recording of the sink's monitor
// must hold the tone at its level and pitch.
TEST(PaStreamOutRealTime, ToneReachesTheRealTimeSink) {
    if (!test::PulseSink::use_in_this_process())
        GTEST_SKIP() << "no real-time sink running (scripts/start-test-audio.sh starts it)";
    int pulse_device = -1;
    for (const QVariant& d : list_output_devices())
        if (d.toMap().value("name").toString() == "pulse") pulse_device = d.toMap().value("device_index").toInt();
    if (pulse_device < 0) GTEST_SKIP() << "ALSA offers no PulseAudio device";

    constexpr int kFrames = kRate * 3 / 2;
    std::vector<float> tone;
    for (int i = 0; i < kFrames; ++i) {
        const auto s = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / kRate));
        tone.push_back(s);
        tone.push_back(s);
    }
    auto ring = std::make_shared<RingBuffer>(kFrames, 2);
    ASSERT_EQ(ring->write_from_buffer(tone.data(), kFrames), kFrames);
    ring->set_eof(true);

    QTemporaryDir dir;
    test::PulseSink::Recorder recorder(dir.filePath("monitor.f32"));
    ASSERT_TRUE(recorder.start());
    // Recording only counts once parec has reached the server and the monitor is flowing.
    ASSERT_TRUE(wait_until([&] { return recorder.bytes_recorded() >= kRate / 10 * 8; }, 60.0));
    PaStreamOut out;
    out.open(ring, 0, 2, 2, kRate, 512, pulse_device);
    out.start();
    ASSERT_TRUE(wait_until([&] { return out.is_done(); }, 60.0));
    EXPECT_EQ(out.get_sample_pos(), kFrames);
    // The device and the server still hold the end of the tone for a moment: the recording is
    // whole once a fifth of a second of silence follows the last audible frame.
    ASSERT_TRUE(wait_until(
        [&] {
            const std::vector<float> rec = recorder.samples();
            const auto last = last_audible(rec);
            return last && rec.size() / 2 >= *last + kRate / 5;
        },
        60.0))
        << "recorded " << recorder.samples().size() / 2 << " frames";
    out.stop(true);
    out.close();
    recorder.stop();

    const CleanTone t = clean_tone(recorder.samples());
    // Most of the tone arrives clean even when the machine is busy; a third is plenty to
    // measure on.
    ASSERT_GE(t.blocks, static_cast<std::size_t>(kFrames) / kBlock / 3);
    EXPECT_NEAR(10 * std::log10(t.mean_square), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.5);
    // 1 kHz: two crossings a period, twenty in a block of ten periods.
    const double hz = static_cast<double>(t.crossings) / 2.0 / (static_cast<double>(t.blocks * kBlock) / kRate);
    EXPECT_NEAR(hz, 1000.0, 1000.0 * 0.02) << t.crossings << " crossings in " << t.blocks << " clean blocks";
}

}  // namespace
}  // namespace vantoli
