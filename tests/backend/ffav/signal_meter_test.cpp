#include "vantoli/backend/ffav/signal_meter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

constexpr double kRate = 48000.0;

// A stereo block of constant levels per channel (10 ms at 48 kHz).
std::vector<float> dc_block(float left, float right, int frames = 480) {
    std::vector<float> v;
    for (int i = 0; i < frames; ++i) {
        v.push_back(left);
        v.push_back(right);
    }
    return v;
}

void feed(SignalMeter& m, const std::vector<float>& block) {
    m.feed(block.data(), static_cast<std::uint32_t>(block.size() / 2), 2, kRate);
}

QVariantMap instant_ballistics() {
    return {{"rms_attack_dbps", 1e9}, {"rms_release_dbps", 1e9}, {"peak_attack_dbps", 1e9},
            {"peak_release_dbps", 1e9}};
}

TEST(SignalMeter, StartsSilentWithItsChannelCount) {
    SignalMeter m(2, 10);
    const MeterFrame f = m.get_frame();
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(f.rms, (std::vector<double>{-144.0, -144.0}));
    EXPECT_EQ(f.peak_hold, (std::vector<double>{-144.0, -144.0}));
    EXPECT_EQ(f.frame_index, 0);
    EXPECT_EQ(SignalMeter::from_ptr(m.ptr()), &m);
    EXPECT_THROW(SignalMeter(0, 10), ValueError);
    EXPECT_THROW(SignalMeter(9, 10), ValueError);
}

TEST(SignalMeter, MeasuresRmsAndPeakOfEachChannel) {
    SignalMeter m(2, 4);
    m.apply_state(instant_ballistics());
    // Left: a square wave of amplitude 0.5 (RMS = peak = -6.02 dB); right: silence.
    std::vector<float> block;
    for (int i = 0; i < 480; ++i) {
        block.push_back(i % 2 ? 0.5f : -0.5f);
        block.push_back(0.0f);
    }
    feed(m, block);
    const MeterFrame f = m.get_frame();
    EXPECT_NEAR(f.rms[0], 20 * std::log10(0.5), 1e-9);
    EXPECT_NEAR(f.peak[0], 20 * std::log10(0.5), 1e-9);
    EXPECT_EQ(f.rms[1], -144.0);
    EXPECT_EQ(f.peak[1], -144.0);
    EXPECT_EQ(f.frame_index, 1);
}

TEST(SignalMeter, RmsCoversTheLastWindowOfBlocks) {
    SignalMeter m(2, 2);
    m.apply_state(instant_ballistics());
    feed(m, dc_block(1.0f, 1.0f));
    feed(m, dc_block(0.0f, 0.0f));
    // Window of two equal blocks: mean square 0.5.
    EXPECT_NEAR(m.get_frame().rms[0], 10 * std::log10(0.5), 1e-9);
    feed(m, dc_block(0.0f, 0.0f));
    EXPECT_EQ(m.get_frame().rms[0], -144.0);
    EXPECT_EQ(m.get_frame().peak[0], -144.0);
}

TEST(SignalMeter, LevelsRiseAndFallAtTheirRates) {
    SignalMeter m(2, 1);
    m.apply_state({{"rms_attack_dbps", 80.0}, {"rms_release_dbps", 10.0}, {"peak_attack_dbps", 200.0},
                   {"peak_release_dbps", 30.0}});
    for (int i = 0; i < 3; ++i) feed(m, dc_block(1.0f, 1.0f));  // 30 ms of 0 dBFS
    MeterFrame f = m.get_frame();
    EXPECT_NEAR(f.rms[0], -144.0 + 80.0 * 0.03, 1e-9);
    EXPECT_NEAR(f.peak[0], -144.0 + 200.0 * 0.03, 1e-9);
    for (int i = 0; i < 200; ++i) feed(m, dc_block(1.0f, 1.0f));
    f = m.get_frame();
    EXPECT_EQ(f.rms[0], 0.0);
    EXPECT_EQ(f.peak[0], 0.0);
    feed(m, dc_block(0.0f, 0.0f));
    f = m.get_frame();
    EXPECT_NEAR(f.rms[0], -0.1, 1e-9);
    EXPECT_NEAR(f.peak[0], -0.3, 1e-9);
}

TEST(SignalMeter, HoldsKeepTheHighestLevelThenFall) {
    SignalMeter m(2, 1);
    QVariantMap st = instant_ballistics();
    st.insert("rms_release_dbps", 10.0);
    st.insert("rms_hold_s", 0.5);
    st.insert("rms_fall_dbps", 20.0);
    m.apply_state(st);
    feed(m, dc_block(1.0f, 1.0f));
    m.tick(0.05);  // audio flowed since the last tick: the callback already moved the levels
    EXPECT_EQ(m.get_frame().rms[0], 0.0);
    m.tick(0.4);
    MeterFrame f = m.get_frame();
    EXPECT_NEAR(f.rms[0], -4.0, 1e-9);
    EXPECT_EQ(f.rms_hold[0], 0.0);
    m.tick(0.3);  // 0.2 s past the hold: falls 4 dB, staying above the level (-7)
    f = m.get_frame();
    EXPECT_NEAR(f.rms_hold[0], -4.0, 1e-9);
    m.tick(20.0);
    f = m.get_frame();
    EXPECT_EQ(f.rms[0], -144.0);
    EXPECT_EQ(f.rms_hold[0], -144.0);
    EXPECT_EQ(f.peak_hold[0], -144.0);
}

TEST(SignalMeter, DisabledMeterIsSilentAndIgnoresAudio) {
    SignalMeter m(2, 1);
    m.apply_state(instant_ballistics());
    feed(m, dc_block(1.0f, 1.0f));
    m.apply_state({{"enabled", false}});
    EXPECT_FALSE(m.enabled());
    const std::int64_t index = m.get_frame().frame_index;
    feed(m, dc_block(1.0f, 1.0f));
    m.tick(1.0);
    MeterFrame f = m.get_frame();
    EXPECT_EQ(f.rms[0], -144.0);
    EXPECT_EQ(f.peak_hold[0], -144.0);
    EXPECT_EQ(f.frame_index, index);
    m.set_enabled(true);
    feed(m, dc_block(1.0f, 1.0f));
    EXPECT_EQ(m.get_frame().rms[0], 0.0);
}

TEST(SignalMeter, IgnoresSettingsThatAreNotUsable) {
    SignalMeter m(2, 1);
    m.apply_state({{"rms_attack_dbps", -5.0}, {"peak_attack_dbps", "fast"}, {"rms_window_packets", "x"},
                   {"peak_release_dbps", std::nan("")}});
    // Still the defaults: RMS rises 80 dB/s, peak 200 dB/s.
    feed(m, dc_block(1.0f, 1.0f));
    EXPECT_NEAR(m.get_frame().rms[0], -144.0 + 0.8, 1e-9);
    EXPECT_NEAR(m.get_frame().peak[0], -144.0 + 2.0, 1e-9);
    m.tick(-1.0);
    m.tick(std::nan(""));
    m.feed(nullptr, 10, 2, kRate);
    const std::vector<float> block = dc_block(1.0f, 1.0f);
    m.feed(block.data(), 480, 2, 0.0);
    EXPECT_EQ(m.get_frame().frame_index, 1);
}

// A reader polling while the callback feeds and a control thread ticks never sees a frame mixed
// from two updates: both channels always carry the same level here.
TEST(SignalMeter, ReadersNeverSeeATornFrame) {
    SignalMeter m(2, 3);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        float level = 0.01f;
        while (!stop) {
            const std::vector<float> block = dc_block(level, level, 64);
            m.feed(block.data(), 64, 2, kRate);
            level = level > 0.9f ? 0.01f : level * 1.3f;
        }
    });
    std::thread ticker([&] {
        while (!stop) m.tick(0.01);
    });
    int torn = 0;
    for (int i = 0; i < 20000; ++i) {
        const MeterFrame f = m.get_frame();
        if (f.rms[0] != f.rms[1] || f.peak_hold[0] != f.peak_hold[1]) ++torn;
    }
    stop = true;
    feeder.join();
    ticker.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace vantoli
