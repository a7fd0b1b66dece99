#include "vantoli/services/waveform/peaks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace vantoli {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(gen);
    return v;
}

// The plain definition: the smallest and largest number of each run, NaN skipped.
void reference(const std::vector<float>& s, std::size_t spp, std::size_t points, std::vector<float>& mins,
               std::vector<float>& maxs) {
    for (std::size_t p = 0; p < points; ++p) {
        float mn = std::numeric_limits<float>::infinity(), mx = -mn;
        bool any = false;
        for (std::size_t i = p * spp; i < (p + 1) * spp; ++i) {
            if (std::isnan(s[i])) continue;
            any = true;
            mn = std::min(mn, s[i]);
            mx = std::max(mx, s[i]);
        }
        mins.push_back(any ? mn : kNaN);
        maxs.push_back(any ? mx : kNaN);
    }
}

void expect_same(const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(b[i]))
            EXPECT_TRUE(std::isnan(a[i])) << i;
        else
            EXPECT_EQ(a[i], b[i]) << i;
    }
}

TEST(Peaks, BlocksMinMaxOfEachRun) {
    std::vector<float> s = noise(8 * 37 + 5, 1);
    s[3] = kNaN;                          // inside a run: skipped
    for (int i = 37; i < 74; ++i) s[i] = kNaN;  // a whole run: NaN
    s[100] = 7.5f;
    s[120] = -9.0f;
    for (std::size_t spp : {1u, 3u, 8u, 37u}) {
        const std::size_t points = s.size() / spp;
        std::vector<float> mins(points), maxs(points), rmin, rmax;
        blocks_minmax_f32(s.data(), points * spp, spp, mins.data(), maxs.data());
        reference(s, spp, points, rmin, rmax);
        expect_same(mins, rmin);
        expect_same(maxs, rmax);
    }
}

TEST(Peaks, BuilderGivesTheSamePointsHoweverTheBlocksFall) {
    const std::vector<float> s = noise(100000, 2);
    struct Case {
        std::int64_t spp, max_points;
        std::vector<std::size_t> blocks;  // block sizes, repeated until the samples run out
    };
    const Case cases[] = {
        {1, 2048, {1152}},
        {3, 100000, {1, 2, 5}},
        {4882, 2048, {1152}},
        {4882, 2048, {100000}},           // one block of many points
        {70000, 10, {1152, 4096, 17}},    // points straddle dozens of blocks
        {250, 7, {1152}},                 // stops at the point count, the rest unused
    };
    for (const Case& c : cases) {
        PeakBuilder b(c.spp, c.max_points);
        std::size_t at = 0, k = 0;
        while (at < s.size()) {
            const std::size_t n = std::min(c.blocks[k++ % c.blocks.size()], s.size() - at);
            b.feed(s.data() + at, n);
            at += n;
        }
        const auto spp = static_cast<std::size_t>(c.spp);
        const std::size_t points = std::min<std::size_t>(s.size() / spp, static_cast<std::size_t>(c.max_points));
        std::vector<float> rmin, rmax;
        reference(s, spp, points, rmin, rmax);
        SCOPED_TRACE(c.spp);
        expect_same(b.mins(), rmin);
        expect_same(b.maxs(), rmax);
        EXPECT_EQ(b.full(), points == static_cast<std::size_t>(c.max_points));
    }
}

// Samples skipped over count as missing: the points are those of the same samples with NaN in
// the gap, wherever the gap begins and ends and however many points it spans.
TEST(Peaks, ASkippedStretchIsAGapOfMissingSamples) {
    const std::vector<float> s = noise(5000, 3);
    struct Case {
        std::int64_t spp, max_points, gap_from, gap_to;
    };
    const Case cases[] = {
        {10, 1000, 23, 27},      // inside one point
        {10, 1000, 25, 75},      // across points, both ends inside one
        {10, 1000, 20, 80},      // on point boundaries: whole points with nothing
        {7, 1000, 0, 300},       // a gap at the start
        {100, 30, 1000, 4900},   // past the point count: stops there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.spp << ": " << c.gap_from << ".." << c.gap_to);
        PeakBuilder b(c.spp, c.max_points);
        b.feed(s.data(), static_cast<std::size_t>(c.gap_from));
        b.skip_to(c.gap_to);
        b.skip_to(c.gap_from);  // a place already passed changes nothing
        if (!b.full()) {
            EXPECT_EQ(b.position(), c.gap_to);
            b.feed(s.data() + c.gap_to, s.size() - static_cast<std::size_t>(c.gap_to));
        }
        std::vector<float> holed = s;
        std::fill(holed.begin() + c.gap_from, holed.begin() + c.gap_to, kNaN);
        const auto spp = static_cast<std::size_t>(c.spp);
        std::vector<float> rmin, rmax;
        reference(holed, spp, std::min<std::size_t>(s.size() / spp, static_cast<std::size_t>(c.max_points)), rmin, rmax);
        expect_same(b.mins(), rmin);
        expect_same(b.maxs(), rmax);
    }
}

TEST(Peaks, NaNAtTheStartOfAPieceDoesNotHideTheRest) {
    // A point split over three blocks whose middle block is all NaN and whose last begins with one.
    const std::vector<float> a{0.5f, 0.25f}, b{kNaN, kNaN}, c{kNaN, -0.75f, 0.9f};
    PeakBuilder p(7, 1);
    p.feed(a.data(), a.size());
    p.feed(b.data(), b.size());
    EXPECT_EQ(p.feed(c.data(), c.size()), 1u);
    EXPECT_EQ(p.mins().at(0), -0.75f);
    EXPECT_EQ(p.maxs().at(0), 0.9f);
}

TEST(Peaks, LeftoverSamplesMakeNoPoint) {
    const std::vector<float> s(99, 0.5f);
    PeakBuilder p(50, 10);
    EXPECT_EQ(p.feed(s.data(), s.size()), 1u);
    EXPECT_EQ(p.built(), 1);
    PeakBuilder none(0, 0);  // no points wanted: nothing is built
    EXPECT_EQ(none.feed(s.data(), s.size()), 0u);
    EXPECT_TRUE(none.full());
}

}  // namespace
}  // namespace vantoli
