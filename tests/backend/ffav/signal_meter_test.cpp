#include "vantoli/backend/ffav/signal_meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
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

// The measurement as a plain per-sample loop in double: what the meter's float lanes must match.
struct Reference {
    std::vector<double> rms_db, peak_db;
};

Reference reference_levels(const std::vector<float>& block, std::uint32_t channels, int meter_channels) {
    const std::uint32_t frames = static_cast<std::uint32_t>(block.size() / channels);
    std::vector<double> sumsq(meter_channels, 0.0), peak(meter_channels, 0.0);
    const std::uint32_t metered = std::min<std::uint32_t>(channels, static_cast<std::uint32_t>(meter_channels));
    for (std::uint32_t i = 0; i < frames; ++i)
        for (std::uint32_t c = 0; c < metered; ++c) {
            const double x = block[static_cast<std::size_t>(i) * channels + c];
            sumsq[c] += x * x;
            peak[c] = std::max(peak[c], std::fabs(x));
        }
    const auto db = [](double ratio, double scale) {
        return ratio > 0.0 ? std::max(-144.0, scale * std::log10(ratio)) : -144.0;
    };
    Reference r;
    for (int c = 0; c < meter_channels; ++c) {
        r.rms_db.push_back(db(sumsq[c] / frames, 10.0));
        r.peak_db.push_back(db(peak[c], 20.0));
    }
    return r;
}

// Interleaved test signals: `f(frame, channel)`.
template <class F>
std::vector<float> signal(std::uint32_t frames, std::uint32_t channels, F f) {
    std::vector<float> v(static_cast<std::size_t>(frames) * channels);
    for (std::uint32_t i = 0; i < frames; ++i)
        for (std::uint32_t c = 0; c < channels; ++c) v[static_cast<std::size_t>(i) * channels + c] = f(i, c);
    return v;
}

// The levels of one block with instant ballistics, so the frame shows the block's own measure.
// The float lanes sum at most 32 rounded squares before carrying into double: the mean square is
// within 32 x 2^-24 of the double loop's, under 1e-5 dB; peaks are exact.
TEST(SignalMeter, FloatMeasureMatchesTheDoubleLoop) {
    struct Case {
        const char* name;
        int meter_channels;
        std::uint32_t channels;
        std::vector<float> block;
    };
    const double two_pi = 2.0 * 3.14159265358979323846;
    const auto sine = [&](double amp, double hz) {
        return [=](std::uint32_t i, std::uint32_t c) {
            return static_cast<float>(amp / (c + 1) * std::sin(two_pi * hz * i / kRate + c));
        };
    };
    std::uint32_t seed = 12345;
    const auto noise = [&seed](std::uint32_t, std::uint32_t) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<double>(seed) / 4294967296.0 * 2.0 - 1.0);
    };
    const std::vector<Case> cases = {
        {"sine stereo 480", 2, 2, signal(480, 2, sine(0.5, 1000.0))},
        {"silence", 2, 2, signal(512, 2, [](std::uint32_t, std::uint32_t) { return 0.0f; })},
        {"full-scale square", 2, 2, signal(480, 2, [](std::uint32_t i, std::uint32_t) { return i % 2 ? 1.0f : -1.0f; })},
        {"clipping", 2, 2, signal(1024, 2, sine(1.7, 440.0))},
        {"one frame", 2, 2, signal(1, 2, sine(0.3, 100.0))},
        {"seven frames", 2, 2, signal(7, 2, sine(0.3, 100.0))},
        {"tail of 13", 2, 2, signal(1037, 2, sine(0.8, 3000.0))},
        {"odd length mono", 1, 1, signal(4099, 1, sine(0.25, 220.0))},
        {"noise, a long block", 2, 2, signal(65536, 2, noise)},
        {"three channels", 3, 3, signal(1001, 3, sine(0.6, 700.0))},
        {"six channels", 6, 6, signal(517, 6, sine(0.6, 700.0))},
        {"eight channels", 8, 8, signal(333, 8, sine(0.9, 50.0))},
        {"four channels to a stereo meter", 2, 4, signal(1031, 4, sine(0.7, 500.0))},
        {"stereo to a four-channel meter", 4, 2, signal(515, 2, sine(0.7, 500.0))},
        {"quiet", 2, 2, signal(480, 2, sine(1e-6, 1000.0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignalMeter m(c.meter_channels, 1);
        m.apply_state(instant_ballistics());
        const auto frames = static_cast<std::uint32_t>(c.block.size() / c.channels);
        m.feed(c.block.data(), frames, c.channels, kRate);
        // The output's one pass (scale, write, measure) writes the very products of a plain
        // scaling loop and feeds the meter exactly what a pass over the written block would.
        SignalMeter one_pass(c.meter_channels, 1), two_pass(c.meter_channels, 1);
        one_pass.apply_state(instant_ballistics());
        two_pass.apply_state(instant_ballistics());
        const float gain = 0.7f;
        std::vector<float> written(c.block.size(), -9.0f), scaled(c.block.size());
        for (std::size_t i = 0; i < c.block.size(); ++i) scaled[i] = gain * c.block[i];
        SignalMeter::BlockLevels levels;
        if (one_pass.scale_and_measure(c.block.data(), gain, written.data(), frames, c.channels, levels)) {
            EXPECT_EQ(0, std::memcmp(written.data(), scaled.data(), scaled.size() * sizeof(float)));
            one_pass.feed_measured(levels, frames, kRate);
            two_pass.feed(scaled.data(), frames, c.channels, kRate);
            const MeterFrame a = one_pass.get_frame(), b = two_pass.get_frame();
            EXPECT_EQ(a.rms, b.rms);
            EXPECT_EQ(a.peak, b.peak);
        } else {
            // Only channel counts that do not divide a run of lanes are left to `feed`.
            EXPECT_NE(16 % c.channels, 0u);
            EXPECT_EQ(written, std::vector<float>(c.block.size(), -9.0f));
        }
        const MeterFrame f = m.get_frame();
        const Reference want = reference_levels(c.block, c.channels, c.meter_channels);
        ASSERT_EQ(f.rms.size(), want.rms_db.size());
        for (std::size_t ch = 0; ch < want.rms_db.size(); ++ch) {
            EXPECT_NEAR(f.rms[ch], want.rms_db[ch], 1e-5) << "channel " << ch;
            EXPECT_EQ(f.peak[ch], want.peak_db[ch]) << "channel " << ch;
        }
    }
}

// A sample that is no number spoils its channel's mean square (silence is shown, as in the
// double loop) and leaves its peak alone; the other channel is measured as ever.
TEST(SignalMeter, ANaNSampleSilencesItsChannelsRmsOnly) {
    SignalMeter m(2, 1);
    m.apply_state(instant_ballistics());
    std::vector<float> block = dc_block(0.5f, 0.25f, 100);
    block[2 * 37] = std::nanf("");
    m.feed(block.data(), 100, 2, kRate);
    const MeterFrame f = m.get_frame();
    EXPECT_EQ(f.rms[0], -144.0);
    EXPECT_EQ(f.peak[0], 20 * std::log10(0.5));
    EXPECT_NEAR(f.rms[1], 20 * std::log10(0.25), 1e-5);
    EXPECT_EQ(f.peak[1], 20 * std::log10(0.25));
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
