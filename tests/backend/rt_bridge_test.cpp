// The real-time bridge both back ends' callbacks read: what "in use" answers, and the chain run
// over the first pair of interleaved frames of any width.
#include "vantoli/backend/rt_bridge.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/chain_printers.h"

namespace vantoli {
namespace {

TEST(ChainInUse, OnlyAnAnswerNamingNeitherTheChainNorUnknownFreesIt) {
    constexpr std::uintptr_t old = 0x1000;
    const struct {
        ChainInUse answer;
        bool may_run;
    } cases[] = {
        {ChainInUse::of(old), true},
        {ChainInUse::unknown(), true},
        {ChainInUse::of(0x2000), false},
        {ChainInUse::none(), false},
        {ChainInUse::of(0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.answer));
        EXPECT_EQ(c.answer.may_use(old), c.may_run);
        EXPECT_FALSE(c.answer.may_use(0)) << "no chain is never in use";
    }
    EXPECT_EQ(ChainInUse::of(0), ChainInUse::none());
    EXPECT_NE(ChainInUse::unknown(), ChainInUse::none());
}

// Doubles the left channel, negates the right, and records how many channels it was given.
struct MarkingChain {
    EffectsChainRT rt{&MarkingChain::process};
    std::uint32_t channels = 0;
    static void process(EffectsChainRT* chain, float* const* ch, std::uint32_t n, std::uint32_t frames) noexcept {
        auto* self = reinterpret_cast<MarkingChain*>(chain);
        self->channels = n;
        for (std::uint32_t i = 0; i < frames; ++i) {
            ch[0][i] *= 2.0f;
            if (n > 1) ch[1][i] = -ch[1][i];
        }
    }
};

TEST(RtBridge, TheChainRunsOverThePairOfAnyLayoutAndLeavesTheRestAlone) {
    const struct {
        std::uint32_t stride;
        std::vector<float> in, out;  // two frames
        std::uint32_t channels;
    } cases[] = {
        {1, {0.1f, 0.2f}, {0.2f, 0.4f}, 1},
        {2, {0.1f, 0.2f, 0.3f, 0.4f}, {0.2f, -0.2f, 0.6f, -0.4f}, 2},
        {4, {0.1f, 0.2f, 0.5f, 0.6f, 0.3f, 0.4f, 0.7f, 0.8f}, {0.2f, -0.2f, 0.5f, 0.6f, 0.6f, -0.4f, 0.7f, 0.8f}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stride);
        MarkingChain chain;
        std::vector<float> block = c.in, left(2), right(2);
        RtBridge::run_chain(reinterpret_cast<std::uintptr_t>(&chain.rt), block.data(), 2, c.stride, left.data(),
                            right.data());
        EXPECT_EQ(chain.channels, c.channels);
        for (std::size_t i = 0; i < block.size(); ++i) EXPECT_FLOAT_EQ(block[i], c.out[i]) << "sample " << i;
    }
}

}  // namespace
}  // namespace vantoli
