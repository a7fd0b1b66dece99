// Channel adaptation of the decode thread: planar blocks of any channel count become the
// ring's interleaved frames.
#include <gtest/gtest.h>

#include <vector>

#include "vantoli/backend/ffav/engine.h"

namespace vantoli {
namespace {

// Row c holds the values (c + 1) * 10 + frame, so every output sample shows where it came from.
std::vector<std::vector<float>> block(int channels, int frames) {
    std::vector<std::vector<float>> rows(channels, std::vector<float>(frames));
    // Values stay distinct across rows only below 10 frames: row 0 at frame 10 would equal row 1
    // at frame 0, both 20.
    for (int c = 0; c < channels; ++c)
        for (int f = 0; f < frames; ++f) rows[c][f] = static_cast<float>((c + 1) * 10 + f);
    return rows;
}

// Hands the adapter one pointer per row and returns its interleaved output. The row length is not
// passed on, so frames has to match it. When the adapter returns 0 channels the result is empty
// whatever it left in out, and k_out still receives the 0.
std::vector<float> adapt(const std::vector<std::vector<float>>& rows, int frames, int out_ch,
                         int* k_out = nullptr) {
    std::vector<const float*> planes;
    for (const auto& r : rows) planes.push_back(r.data());
    std::vector<float> out;
    const int k = AudioEngine::_adapt_channels_to_interleaved(
        planes.empty() ? nullptr : planes.data(), static_cast<int>(rows.size()), frames, out_ch, out);
    if (k_out) *k_out = k;
    if (k == 0) return {};
    return out;
}

// The length of frame0 doubles as the expected channel count, which can differ from out_ch: a
// request for 6 expects 4.
struct AdaptCase {
    const char* name;
    int in_ch;
    int out_ch;
    // Expected samples of frame 0 (row c of frame 0 is (c + 1) * 10).
    std::vector<float> frame0;
};

TEST(ChannelAdaptation, Layouts) {
    // Eight to stereo, traced: (10+30+50+70)/4 = 40 and (20+40+60+80)/4 = 50.
    const AdaptCase cases[] = {
        {"mono to mono", 1, 1, {10}},
        {"stereo to mono averages", 2, 1, {15}},
        {"six to mono averages the first two only", 6, 1, {15}},
        {"mono to stereo duplicates", 1, 2, {10, 10}},
        {"stereo to stereo", 2, 2, {10, 20}},
        {"three to stereo", 3, 2, {20, 20}},              // (10 + 30) / 2, 20
        {"five to stereo", 5, 2, {30, 30}},               // (10+30+50)/3, (20+40)/2
        {"six to stereo", 6, 2, {30, 40}},                // (10+30+50)/3, (20+40+60)/3
        {"eight to stereo", 8, 2, {40, 50}},
        {"mono to four", 1, 4, {10, 10, 0, 0}},
        {"stereo to four leaves pair B silent", 2, 4, {10, 20, 0, 0}},
        {"four to four keeps the order", 4, 4, {10, 20, 30, 40}},
        {"eight to four keeps the first four", 8, 4, {10, 20, 30, 40}},
        {"other counts are four", 4, 6, {10, 20, 30, 40}},
    };
    for (const auto& c : cases) {
        const int frames = 3;
        int k = 0;
        const auto out = adapt(block(c.in_ch, frames), frames, c.out_ch, &k);
        // Fatal checks, because the loop below indexes both out and frame0 by k.
        ASSERT_EQ(k, static_cast<int>(c.frame0.size())) << c.name;
        ASSERT_EQ(out.size(), static_cast<std::size_t>(frames * k)) << c.name;
        for (int i = 0; i < k; ++i) {
            EXPECT_FLOAT_EQ(out[i], c.frame0[i]) << c.name << " channel " << i;
            // Frame 2 of every channel that carries audio is frame 0 plus 2.
            const float f2 = out[2 * k + i];
            // Block never produces 0, so an expected 0 marks a silent channel. Averages rise with
            // their rows: five to stereo gives (12+32+52)/3 = 32 on the left, 30 plus 2.
            EXPECT_FLOAT_EQ(f2, c.frame0[i] == 0 ? 0.0f : c.frame0[i] + 2) << c.name;
        }
    }
}

// Three different values expose the order: planar output would begin 0.1, 0.2, 0.3.
TEST(ChannelAdaptation, MonoToStereoInterleavesFrameByFrame) {
    const auto out = adapt({{0.1f, 0.2f, 0.3f}}, 3, 2);
    EXPECT_EQ(out, (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f}));
}

TEST(ChannelAdaptation, BlocksThatCannotBeAdapted) {
    // Starting from -1 tells a returned 0 from a k never written.
    int k = -1;
    EXPECT_TRUE(adapt(block(3, 4), 4, 4, &k).empty()) << "three channels for four";
    EXPECT_EQ(k, 0);
    EXPECT_TRUE(adapt(block(2, 0), 0, 2, &k).empty()) << "no frames";
    EXPECT_EQ(k, 0);
    EXPECT_TRUE(adapt({}, 4, 2, &k).empty()) << "no channels";
    EXPECT_EQ(k, 0);
}

// Samples beyond full scale must come through without clamping; these values are exact in binary,
// so plain equality holds.
TEST(ChannelAdaptation, SamplesAreCarriedUnscaled) {
    const auto out = adapt({{1.5f, -2.25f}, {-3.0f, 4.0f}}, 2, 2);
    EXPECT_EQ(out, (std::vector<float>{1.5f, -3.0f, -2.25f, 4.0f}));
}

}  // namespace
}  // namespace vantoli
