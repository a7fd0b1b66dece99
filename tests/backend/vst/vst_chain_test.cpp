// The native chain over real test plug-ins, driven through its EffectsChainRT entry as the output
// callback drives it.
#include "vantoli/backend/vst/vst_chain.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "support/vst_fixtures.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

// Builds chains from loaded plug-ins and calls them the way an audio callback would, checking
// samples, piece lengths and ownership. A test makes plug-ins with plugin(), hands them to build()
// and passes the address from rt_ptr() to run(), which processes a block in place and returns it.
// A plug-in copies its first block unchanged, so a short run comes first where the gain is to be
// seen. The members initialise in order: the folder, the copy made in it, then lib from the copy's
// path.
class VstChainTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::string gain = test::copy_vst_fixture("vst_gain", dir.path());
    test::FixtureLib lib{gain};

    // Each call loads a new instance from the same file, with g as the factor on the samples: 0.5
    // turns 1 into 0.5.
    std::shared_ptr<Hostling> plugin(float g, int block_size = 512) {
        auto h = std::make_shared<Hostling>();
        h->load(gain, 48000.0, block_size);
        h->set_param(0, g, true);
        return h;
    }

    // One planar block of `frames` frames, left = 1, right = 2, through the chain's entry.
    static std::vector<std::vector<float>> run(std::uintptr_t address, std::uint32_t frames,
                                               std::uint32_t channels = 2) {
        std::vector<std::vector<float>> buf(channels);
        std::vector<float*> ptrs;
        for (std::uint32_t c = 0; c < channels; ++c) {
            buf[c].assign(frames, static_cast<float>(c + 1));
            ptrs.push_back(buf[c].data());
        }
        // An unbuilt or closed chain gives address 0, which would be dereferenced here, so the
        // chain must be built and still open.
        auto* rt = reinterpret_cast<EffectsChainRT*>(address);
        rt->process(rt, ptrs.data(), channels, frames);
        return buf;
    }
};

TEST_F(VstChainTest, BuildGivesAStableAddressUntilClose) {
    VstChain empty;
    EXPECT_EQ(empty.rt_ptr(), 0u);
    EXPECT_THROW(empty.build({}, 2), ValueError);
    EXPECT_THROW(empty.build({nullptr}, 2), ValueError);

    auto a = plugin(0.5f);
    VstChain chain;
    chain.build({a}, 2);
    const std::uintptr_t address = chain.rt_ptr();
    EXPECT_NE(address, 0u);
    EXPECT_EQ(chain.rt_ptr(), address);
    EXPECT_THROW(chain.build({a}, 2), ValueError);
    // One count is a's own and one the chain's; close() gives the second back.
    EXPECT_EQ(a.use_count(), 2) << "the chain holds its plug-ins";
    chain.close();
    chain.close();
    EXPECT_EQ(chain.rt_ptr(), 0u);
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_TRUE(a->is_loaded()) << "closing a chain leaves its plug-ins loaded";
}

TEST_F(VstChainTest, PluginsRunInOrderAfterTheirCopiedFirstBlock) {
    VstChain chain;
    chain.build({plugin(0.5f), plugin(0.5f)}, 2);
    auto first = run(chain.rt_ptr(), 256);
    EXPECT_EQ(first[0], std::vector<float>(256, 1.0f)) << "each plug-in copies its first block";
    auto next = run(chain.rt_ptr(), 256);
    EXPECT_EQ(next[0], std::vector<float>(256, 0.25f));
    EXPECT_EQ(next[1], std::vector<float>(256, 0.5f));
}

TEST_F(VstChainTest, EachPluginIsCalledInPiecesNoLongerThanItsBlockSize) {
    auto small = plugin(0.5f, 100);
    auto large = plugin(0.5f, 4096);
    VstChain chain;
    chain.build({small, large}, 2);
    run(chain.rt_ptr(), 64);  // the copied first blocks
    const auto out = run(chain.rt_ptr(), 9000);
    EXPECT_EQ(out[0], std::vector<float>(9000, 0.25f));
    auto* s = test::fixture_instance(small->rt_ptr());
    auto* l = test::fixture_instance(large->rt_ptr());
    // 9000 frames take at least 90 calls for small and three for large; both maxima being reached
    // shows that neither limit is applied to the other.
    EXPECT_EQ(s->longest_block_frames.load(), 100);
    EXPECT_EQ(l->longest_block_frames.load(), 4096);

    // A block size changed after the build is followed.
    ASSERT_TRUE(large->update_block_size(1000));
    run(chain.rt_ptr(), 64);
    // Cleared because the record already reached 4096 above and would hide the new limit of 1000.
    l->longest_block_frames.store(0);
    run(chain.rt_ptr(), 9000);
    EXPECT_EQ(l->longest_block_frames.load(), 1000);
}

TEST_F(VstChainTest, APluginTheControlThreadHoldsIsPassedForThatBlock) {
    auto a = plugin(0.5f);
    auto b = plugin(0.5f);
    VstChain chain;
    chain.build({a, b}, 2);
    run(chain.rt_ptr(), 32);
    auto* rt = reinterpret_cast<PluginRT*>(b->rt_ptr());
    // The test thread plays the control thread. As it holds the lock itself, a chain that waited
    // for it would hang here; instead only a runs, and 1 * 0.5 gives 0.5.
    ASSERT_TRUE(hostling_try_lock(rt));
    EXPECT_EQ(run(chain.rt_ptr(), 32)[0], std::vector<float>(32, 0.5f));
    hostling_unlock(rt);
    EXPECT_EQ(run(chain.rt_ptr(), 32)[0], std::vector<float>(32, 0.25f));

    b->close();
    EXPECT_EQ(run(chain.rt_ptr(), 32)[0], std::vector<float>(32, 0.5f)) << "a closed plug-in passes the audio";
}

TEST_F(VstChainTest, ChannelsAPluginDoesNotWritePassUnchanged) {
    // Set before plugin() loads the instance, which then handles the left channel only.
    lib.config().num_inputs = 1;
    lib.config().num_outputs = 1;
    VstChain chain;
    chain.build({plugin(0.5f)}, 2);
    run(chain.rt_ptr(), 16);
    const auto out = run(chain.rt_ptr(), 16);
    EXPECT_EQ(out[0], std::vector<float>(16, 0.5f));
    EXPECT_EQ(out[1], std::vector<float>(16, 2.0f));
}

TEST_F(VstChainTest, AChainBuiltForFewerChannelsLeavesTheRestAlone) {
    VstChain chain;
    // Built for one channel but handed two by run(), so the right one must stay 2.
    chain.build({plugin(0.5f)}, 1);
    run(chain.rt_ptr(), 16);
    const auto out = run(chain.rt_ptr(), 16);
    EXPECT_EQ(out[0], std::vector<float>(16, 0.5f));
    EXPECT_EQ(out[1], std::vector<float>(16, 2.0f));
}

TEST_F(VstChainTest, APluginWithAbsurdChannelCountsIsRefused) {
    lib.config().num_inputs = 100000;
    VstChain chain;
    EXPECT_THROW(chain.build({plugin(0.5f)}, 2), Error);
    // The failed attempt leaves no address to run.
    EXPECT_EQ(chain.rt_ptr(), 0u);
}

}  // namespace
}  // namespace vantoli
