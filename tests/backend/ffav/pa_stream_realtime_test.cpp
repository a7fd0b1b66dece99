#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numbers>
#include <vector>

#include "support/wait.h"
#include "support/pulse_sink.h"
#include "support/tone_analysis.h"
#include "vantoli/backend/ffav/pa_stream.h"
#include "vantoli/backend/ffav/ringbuffer.h"

namespace vantoli {
namespace {

constexpr int kRate = 48000;

// Plays through PulseAudio at the pace of a real device; the recording of the sink's monitor
// must hold the tone at its level and pitch.
TEST(PaStreamOutRealTime, ToneReachesTheRealTimeSink) {
    if (!test::PulseSink::use_in_this_process())
        GTEST_SKIP() << "no real-time sink running (scripts/start-test-audio.sh starts it)";
    int pulse_device = -1;
    for (const QVariant& d : list_output_devices())
        if (d.toMap().value("name").toString() == "pulse") pulse_device = d.toMap().value("device_index").toInt();
    if (pulse_device < 0) GTEST_SKIP() << "ALSA offers no PulseAudio device";

    // The tone, a quarter second of silence, then a louder mark: once the mark is in the
    // recording, so is everything the stream played before it. (Silence in the recording tells
    // nothing: a starved sound server plays some in the middle of the tone.)
    constexpr int kFrames = kRate * 3 / 2;
    constexpr int kPause = kRate / 4;
    constexpr int kMark = kRate / 10;
    constexpr int kTotal = kFrames + kPause + kMark;
    std::vector<float> audio;
    for (int i = 0; i < kTotal; ++i) {
        const double level = i < kFrames ? 0.5 : i < kFrames + kPause ? 0.0 : 0.9;
        const auto s = static_cast<float>(level * std::sin(2.0 * std::numbers::pi * 1000.0 * i / kRate));
        audio.push_back(s);
        audio.push_back(s);
    }
    auto ring = std::make_shared<RingBuffer>(kTotal, 2);
    ASSERT_EQ(ring->write_from_buffer(audio.data(), kTotal), kTotal);
    ring->set_eof(true);

    QTemporaryDir dir;
    test::PulseSink::Recorder recorder(dir.filePath("monitor.f32"));
    ASSERT_TRUE(recorder.start());
    // Recording only counts once parec has reached the server and the monitor is flowing.
    ASSERT_TRUE(wait_until([&] { return recorder.bytes_recorded() >= kRate / 10 * 8; }));
    PaStreamOut out;
    out.open(ring, 0, 2, 2, kRate, 512, pulse_device);
    out.start();
    ASSERT_TRUE(wait_until([&] { return out.is_done(); }));
    EXPECT_EQ(out.get_sample_pos(), kTotal) << "every frame handed to the device";
    std::vector<float> rec;
    const auto mark_heard = [&] {
        rec = recorder.samples();
        for (std::size_t i = 0; i < rec.size(); i += 2)
            if (std::fabs(rec[i]) > 0.7f) return true;
        return false;
    };
    ASSERT_TRUE(wait_until(mark_heard)) << "recorded " << rec.size() / 2 << " frames, no mark";
    out.stop(true);
    out.close();
    recorder.stop();

    // The tone is what sounds before the mark's stretch.
    std::size_t mark_begin = rec.size() / 2;
    for (const test::SoundingStretch& s : test::sounding_stretches(rec, 2)) {
        bool loud = false;
        for (std::size_t i = s.begin; i < s.end && !loud; ++i) loud = std::fabs(rec[i * 2]) > 0.7f;
        if (loud) {
            mark_begin = s.begin;
            break;
        }
    }
    rec.resize(mark_begin * 2);
    const test::HeardTone t = test::heard_tone(rec, 2, kRate);
    // A sound server starved by a busy machine plays silence where the stream's audio came too
    // late, and may drop some of that audio when it comes; the rest arrives, none of it twice, at
    // its level and pitch. The edges of a stretch can only hide a near-zero sample.
    EXPECT_LE(t.frames, static_cast<std::size_t>(kFrames)) << "no frame played twice";
    EXPECT_GE(t.frames, static_cast<std::size_t>(kFrames) * 3 / 4) << "in " << t.stretches << " stretches";
    EXPECT_NEAR(10 * std::log10(t.mean_square), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.5);
    EXPECT_NEAR(t.frequency, 1000.0, 5.0);
}

}  // namespace
}  // namespace vantoli
