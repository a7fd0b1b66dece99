#include "support/tone_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace vantoli {
namespace {

constexpr int kRate = 48000;

// A recording as the real-time test sink makes it: silence before the tone, then the tone
// (stereo, peak 0.5, in the sink's 16-bit steps) with gaps of silence put in at some of its
// frames, as a starved sound server does: the tone takes up after a gap where it stopped.
std::vector<float> recording(double hz, std::size_t tone_frames, std::size_t lead,
                             const std::vector<std::pair<std::size_t, std::size_t>>& gaps) {
    std::vector<float> out(lead * 2, 0.0f);
    std::size_t next_gap = 0;
    for (std::size_t i = 0; i < tone_frames; ++i) {
        if (next_gap < gaps.size() && gaps[next_gap].first == i)
            out.resize(out.size() + gaps[next_gap++].second * 2, 0.0f);
        const double x = 0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate);
        const auto s = static_cast<float>(std::round(x * 32768.0) / 32768.0);
        out.insert(out.end(), {s, s});
    }
    out.resize(out.size() + 4800 * 2, 0.0f);
    return out;
}

// Pitch, length and level of the tone wherever it sounds, whatever the gaps and wherever it
// starts against the recording. Counted over the whole recording, the gaps read as a lower
// pitch; counted in blocks of 10 ms, a 1 kHz tone whose crossings fall on the blocks' edges
// reads 5 % low (950 Hz, as a recording 91920 frames late had it).
TEST(ToneAnalysis, HeardToneLeavesGapsOutAndDoesNotDependOnAlignment) {
    struct Case {
        std::string name;
        double hz;
        std::size_t frames;
        std::size_t lead;
        std::vector<std::pair<std::size_t, std::size_t>> gaps;
    };
    const std::vector<Case> cases = {
        {"1 kHz, crossings on 10 ms edges", 1000.0, 72000, 91920, {}},
        {"1 kHz, one gap of an idle block", 1000.0, 72000, 240, {{8191, 110131}}},
        {"1 kHz, two gaps mid-period", 1000.0, 72000, 7, {{14335, 94703}, {53240, 480}}},
        {"440 Hz, gap of 62 ms in the first half second", 440.0, 30000, 1234, {{5000, 3000}}},
        {"997 Hz, many short gaps", 997.0, 48000, 0, {{4000, 100}, {9000, 7}, {20011, 3}, {30000, 48000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::HeardTone t = test::heard_tone(recording(c.hz, c.frames, c.lead, c.gaps), 2, kRate);
        EXPECT_EQ(t.stretches, c.gaps.size() + 1);
        // The tone's first sample is a zero, and a gap may fall next to another.
        EXPECT_NEAR(static_cast<double>(t.frames), static_cast<double>(c.frames), 1.0 + 2.0 * c.gaps.size());
        EXPECT_NEAR(t.frequency, c.hz, 0.01);
        EXPECT_NEAR(t.mean_square, 0.125, 0.001);
    }
}

TEST(ToneAnalysis, NoToneHeardInSilenceOrTooShortAStretch) {
    EXPECT_EQ(test::heard_tone(std::vector<float>(9600, 0.0f), 2, kRate).frames, 0u);
    EXPECT_EQ(test::heard_tone(std::vector<float>(9600, 0.0f), 2, kRate).frequency, 0.0);
    EXPECT_EQ(test::heard_tone({}, 2, kRate).stretches, 0u);
    // Two crossings give no period to measure.
    const test::HeardTone blip = test::heard_tone(recording(1000.0, 30, 100, {}), 2, kRate);
    EXPECT_EQ(blip.stretches, 1u);
    EXPECT_EQ(blip.frequency, 0.0);
}

TEST(ToneAnalysis, CrossingFrequencyOverARange) {
    const std::vector<float> w = recording(997.0, 48000, 0, {});
    EXPECT_NEAR(test::crossing_frequency(w, 2, kRate, 4800, 24000), 997.0, 0.01);
    EXPECT_NEAR(test::crossing_frequency(w, 2, kRate, 4800, 24000, 1), 997.0, 0.01) << "second channel";
    // A range past the end is cut at the end.
    EXPECT_NEAR(test::crossing_frequency(w, 2, kRate, 40000, 1000000), 997.0, 0.01);
    EXPECT_EQ(test::crossing_frequency(w, 2, kRate, 60000, 100), 0.0);
}

}  // namespace
}  // namespace vantoli
