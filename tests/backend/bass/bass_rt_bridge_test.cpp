// The BASS back end's real-time bridge, called as BASS calls its DSP functions.
#include "vantoli/backend/bass/bass_rt_bridge.h"

#include <gtest/gtest.h>

#include <QVariantMap>
#include <atomic>
#include <cmath>
#include <vector>

#include "vantoli/backend/bass/bass_api.h"
#include "support/chain_printers.h"
#include "vantoli/backend/effects_chain_rt.h"
#include "vantoli/backend/ffav/signal_meter.h"
#include "backend/bass/bass_fixture.h"

namespace vantoli {
namespace {

// Plays the part of BASS for the tests: it turns the bridge's integer addresses back into a
// function and a user pointer and calls them on a block of interleaved floats. Both callbacks work
// in place, so the vector passed in holds the result afterwards.
struct Dsp {
    const BassRtBridge& bridge;
    void source(std::vector<float>& samples) const { call(bridge.source_callback_ptr(), samples); }
    void output(std::vector<float>& samples) const { call(bridge.output_callback_ptr(), samples); }
    void call(std::uintptr_t fn, std::vector<float>& samples) const {
        // The length goes over in bytes, not samples: a stereo block of 300 frames is 600 floats,
        // so 2400.
        reinterpret_cast<DSPPROC>(fn)(1, 2, samples.data(), static_cast<std::uint32_t>(samples.size() * sizeof(float)),
                                      reinterpret_cast<void*>(bridge.user_ptr()));
    }
};

TEST(BassRtBridge, SourceMixerLeavesBothPairsInTheFirstTwoChannels) {
    // Pair A is channels 0 and 1, pair B channels 2 and 3. With gains 0.5 and 1.5 the left output
    // is 0.4 * 0.5 + 0.1 * 1.5 = 0.35. With three channels there is no full pair B, so the third
    // is cleared rather than mixed in, and with six the last two are dropped.
    const struct {
        int channels;
        double gain_a, gain_b;
        bool mute_a, mute_b;
        std::vector<float> in, out;  // one frame
    } cases[] = {
        {1, 0.5, 2.0, false, false, {0.4f}, {0.2f}},
        {2, 0.5, 2.0, false, false, {0.4f, -0.2f}, {0.2f, -0.1f}},
        {2, 0.5, 2.0, true, false, {0.4f, -0.2f}, {0.0f, 0.0f}},
        {3, 1.0, 2.0, false, false, {0.4f, -0.2f, 0.3f}, {0.4f, -0.2f, 0.0f}},
        {4, 0.5, 1.5, false, false, {0.4f, -0.2f, 0.1f, 0.2f}, {0.35f, 0.2f, 0.0f, 0.0f}},
        {4, 0.5, 1.5, false, true, {0.4f, -0.2f, 0.1f, 0.2f}, {0.2f, -0.1f, 0.0f, 0.0f}},
        {4, 0.5, 1.5, true, false, {0.4f, -0.2f, 0.1f, 0.2f}, {0.15f, 0.3f, 0.0f, 0.0f}},
        {6, 1.0, 1.0, false, false, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, {0.4f, 0.6f, 0.0f, 0.0f, 0.0f, 0.0f}},
    };
    for (const auto& c : cases) {
        BassRtBridge bridge;
        bridge.configure(c.channels, 2, 48000, 16384);
        bridge.rt().set_pair_gains(c.gain_a, c.gain_b);
        bridge.rt().set_pair_mutes(c.mute_a, c.mute_b);
        std::vector<float> block;
        // Three equal frames make a wrong step from frame to frame show up in the later ones.
        for (int f = 0; f < 3; ++f) block.insert(block.end(), c.in.begin(), c.in.end());
        Dsp{bridge}.source(block);
        for (int f = 0; f < 3; ++f)
            for (int ch = 0; ch < c.channels; ++ch)
                EXPECT_FLOAT_EQ(block[f * c.channels + ch], c.out[ch]) << c.channels << " channels, channel " << ch;
    }
}

TEST(BassRtBridge, OutputRunsTheChainFadesEachEpochInAndFeedsTheMeter) {
    SignalMeter meter(2);
    meter.apply_state(QVariantMap{{"peak_attack_dbps", 1e9}});  // levels follow at once
    BassRtBridge bridge(64);  // blocks above 64 frames go in pieces
    bridge.set_meter(&meter);
    bridge.configure(2, 2, 48000, 64);
    test::CountingGain chain;
    bridge.rt().set_chain(chain.address());
    // The ramp is 100 frames long: the first frame with sound gets 0.01 and the hundredth reaches
    // 1.0.
    bridge.begin_output_epoch(100);

    // Silence first: the ramp waits for sound, so none of it is spent here.
    std::vector<float> silence(2 * 50, 0.0f);
    Dsp{bridge}.output(silence);
    std::vector<float> block(2 * 300, 0.8f);
    Dsp{bridge}.output(block);
    // The 50 silent frames fit in one piece; the 300 after them take four pieces of 64 and one of
    // 44.
    EXPECT_EQ(chain.calls.load(), 1 + 5) << "one call per piece of at most 64 frames";
    for (int f = 0; f < 300; ++f) {
        const float gain = f + 1 < 100 ? static_cast<float>(f + 1) / 100.0f : 1.0f;
        ASSERT_NEAR(block[f * 2], 0.4f * gain, 1e-6) << "frame " << f;
        ASSERT_NEAR(block[f * 2 + 1], 0.4f * gain, 1e-6) << "frame " << f;
    }
    const MeterFrame frame = meter.get_frame();
    ASSERT_EQ(frame.channels, 2);
    // The chain halves 0.8 to 0.4, which is about -7.96 dB. Metering before the chain would give
    // about -1.94 dB instead.
    EXPECT_NEAR(frame.peak[0], 20 * std::log10(0.4), 0.01) << "the meter hears the mix after the chain";
    EXPECT_NEAR(frame.peak[1], 20 * std::log10(0.4), 0.01);

    // A new epoch fades in again.
    bridge.begin_output_epoch(10);
    std::vector<float> again(2 * 20, 0.8f);
    Dsp{bridge}.output(again);
    // With a ramp of 10 frames the first one gets a tenth of the gain, and frame 15 is past the
    // ramp.
    EXPECT_NEAR(again[0], 0.4f * 0.1f, 1e-6);
    EXPECT_NEAR(again[2 * 15], 0.4f, 1e-6);
}

TEST(BassRtBridge, AReplacedChainIsInUseUntilTheNextBlockAndNeverWhileDetached) {
    BassRtBridge bridge;
    RtBridge& rt = bridge.rt();
    test::CountingGain a, b;
    rt.set_chain(a.address());
    EXPECT_EQ(rt.chain_in_use(), ChainInUse::none()) << "nothing uses a chain while the output is not attached";

    rt.set_output_attached(true);
    EXPECT_EQ(rt.chain_in_use(), ChainInUse::of(a.address())) << "attached: its first block may take the chain";
    std::vector<float> block(2 * 16, 0.1f);
    Dsp{bridge}.output(block);
    // Setting a chain only offers it to the output; the next block picks it up. Until then the old
    // chain has to stay alive.
    rt.set_chain(b.address());
    EXPECT_EQ(rt.chain_in_use(), ChainInUse::of(a.address())) << "the running output may still hold the old chain";
    Dsp{bridge}.output(block);
    EXPECT_EQ(rt.chain_in_use(), ChainInUse::of(b.address()));
    // One call each shows that the second block had switched to the new chain before it processed
    // anything.
    EXPECT_EQ(a.calls.load(), 1);
    EXPECT_EQ(b.calls.load(), 1);

    // Address 0 stands for no chain, and it too takes effect with the next block.
    rt.set_chain(0);
    Dsp{bridge}.output(block);
    EXPECT_EQ(rt.chain_in_use(), ChainInUse::none());
    rt.set_chain(a.address());
    // Detaching counts at once, without another block, even though a chain was set just before.
    rt.set_output_attached(false);
    EXPECT_EQ(rt.chain_in_use(), ChainInUse::none());
}

TEST(BassRtBridge, RefusesLayoutsItCannotProcess) {
    BassRtBridge bridge;
    // Each argument is zero in turn while the others stay valid, so every check is reached by
    // itself.
    EXPECT_THROW(bridge.configure(0, 2, 48000, 16384), ValueError);
    EXPECT_THROW(bridge.configure(2, 0, 48000, 16384), ValueError);
    EXPECT_THROW(bridge.configure(2, 2, 0, 16384), ValueError);
    EXPECT_THROW(bridge.configure(2, 2, 48000, 0), ValueError);
    EXPECT_NO_THROW(bridge.configure(8, 2, 96000, 32768));
}

}  // namespace
}  // namespace vantoli
