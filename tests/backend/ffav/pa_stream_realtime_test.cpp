#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "support/pulse_sink.h"
#include "vantoli/backend/ffav/pa_stream.h"
#include "vantoli/backend/ffav/ringbuffer.h"

namespace vantoli {
namespace {

// First and last frame whose left sample is clearly audible, as a pair; (0, 0) when none is.
std::pair<std::size_t, std::size_t> audible_span(const std::vector<float>& stereo) {
    std::size_t first = 0, last = 0;
    bool any = false;
    for (std::size_t i = 0; i < stereo.size() / 2; ++i) {
        if (std::fabs(stereo[i * 2]) > 0.1f) {
            if (!any) first = i;
            last = i;
            any = true;
        }
    }
    return {first, last};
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

    constexpr int kRate = 48000;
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
    ASSERT_TRUE(wait_until([&] { return recorder.bytes_recorded() >= kRate / 10 * 8; }, 10.0));
    PaStreamOut out;
    out.open(ring, 0, 2, 2, kRate, 512, pulse_device);
    out.start();
    ASSERT_TRUE(wait_until([&] { return out.is_done(); }, 15.0));
    EXPECT_EQ(out.get_sample_pos(), kFrames);
    // The device and the server still hold the end of the tone for a moment.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto [first, last] = audible_span(recorder.samples());
            return last > first && last - first >= kFrames - kRate / 50;
        },
        10.0))
        << "recorded " << recorder.samples().size() / 2 << " frames, audible from "
        << audible_span(recorder.samples()).first << " to " << audible_span(recorder.samples()).second;
    out.stop(true);
    out.close();
    recorder.stop();

    const std::vector<float> rec = recorder.samples();
    const auto [first, last] = audible_span(rec);
    // Half a second from the middle of the tone.
    const std::size_t from = (first + last) / 2 - kRate / 4, to = from + kRate / 2;
    double sumsq = 0.0;
    int crossings = 0;
    for (std::size_t i = from; i < to; ++i) {
        sumsq += static_cast<double>(rec[i * 2]) * rec[i * 2];
        if ((rec[i * 2] < 0.0f) != (rec[(i + 1) * 2] < 0.0f)) ++crossings;
    }
    EXPECT_NEAR(10 * std::log10(sumsq / (to - from)), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.5);
    EXPECT_NEAR(crossings, 1000, 10);  // 1 kHz: two crossings a period, half a second
}

}  // namespace
}  // namespace vantoli
