/*
 * Plays known samples through PaStreamOut into a sink that writes the device's audio to a file,
 * then reads the file back and compares it sample by sample. The usual path is to fill a ring and
 * mark its end, open a stream on it, let play_out run it dry, close it, and look for the first
 * audible frame in the file. Other tests check the meter, the effects chain and its bridge, failed
 * closes, refused arguments and the device queries. The last one compares PortAudio's process-wide
 * counts, so it needs a process in which nothing else holds PortAudio.
 */
#include "vantoli/backend/ffav/pa_stream.h"

#include <gtest/gtest.h>

#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "support/alsa_file_sink.h"
#include "support/chain_printers.h"
#include "support/pa_close_failures.h"
#include "vantoli/backend/ffav/ringbuffer.h"
#include "vantoli/backend/ffav/signal_meter.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

// Puts all the samples in the ring before any stream reads it, so a test does not depend on a
// writer keeping pace. The capacity is twice the frames, and 2 for an empty vector, so the write
// has to fit whole. Without the end mark a stream on this ring has no end to reach, and play_out
// would wait in vain.
std::shared_ptr<RingBuffer> ring_of(const std::vector<float>& samples, int channels, bool eof = true) {
    const auto frames = static_cast<std::int64_t>(samples.size()) / channels;
    auto ring = std::make_shared<RingBuffer>(std::max<std::int64_t>(frames, 1) * 2, channels);
    EXPECT_EQ(ring->write_from_buffer(samples.data(), frames), frames);
    if (eof) ring->set_eof(true);
    return ring;
}

// Repeats one interleaved frame, so {0.25, -0.25} three times over gives six samples. The frame's
// length sets the channel count, which must match the one given to the ring.
std::vector<float> constant_frames(std::vector<float> frame, int frames) {
    std::vector<float> v;
    for (int i = 0; i < frames; ++i) v.insert(v.end(), frame.begin(), frame.end());
    return v;
}

class PaStreamOutTest : public ::testing::Test {
protected:
    // Set up while the fixture is built, so the sink is in place before a test body opens a
    // stream.
    const test::AlsaFileSink& sink = test::AlsaFileSink::install();

    // Lets the open stream play until the ring is drained, and a little silence past it so that
    // everything played has reached the file.
    void play_out(PaStreamOut& out) {
        out.start();
        ASSERT_TRUE(wait_until([&] { return out.is_done(); }));
        // Counted in bytes of stereo float: 20011 frames played give (20011 + 65536) * 2 * 4 =
        // 684376. The stream has to stay running for this, since it is the silence it plays after
        // the ring's end that makes the file grow that far.
        const qint64 want = (out.get_sample_pos() + (1 << 16)) * 2 * static_cast<qint64>(sizeof(float));
        ASSERT_TRUE(wait_until([&] { return sink.file_size() >= want; }));
        out.stop(true);
    }
};

TEST_F(PaStreamOutTest, PlaysEveryFrameOfTheRingUnchanged) {
    constexpr int kFrames = 20011;
    std::vector<float> pattern;
    // Values run from 1/1024 to 997/1024, which a float holds exactly, so the file can be compared
    // with plain equality. None is zero, so the first frame is audible, and the right channel's
    // opposite sign shows a swap. The period of 997 does not line up with the 256-frame blocks, so
    // a lost or repeated block shifts the pattern, and 20011 frames leave a last block of only 43.
    for (int i = 0; i < kFrames; ++i) {
        const float v = static_cast<float>(i % 997 + 1) / 1024.0f;
        pattern.push_back(v);
        pattern.push_back(-v);
    }
    PaStreamOut out;
    out.open(ring_of(pattern, 2), 0, 2, 2, 48000.0, 256, -1, 0);
    EXPECT_TRUE(out.is_open());
    EXPECT_FALSE(out.is_done());
    play_out(out);
    EXPECT_EQ(out.get_sample_pos(), kFrames);
    // Stopping, which play_out does at its end, leaves the stream open; it takes a close to end
    // it.
    EXPECT_TRUE(out.is_open());
    out.close();
    EXPECT_FALSE(out.is_open());

    const std::vector<float> written = sink.read_samples();
    // How much silence comes before the first played frame is not fixed, so the comparison starts
    // where sound does.
    const std::size_t first = test::first_audible_frame(written, 2);
    ASSERT_GE(written.size(), (first + kFrames) * 2);
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), written.begin() + static_cast<std::ptrdiff_t>(first * 2)));
    // With nothing audible from the given frame on, the search returns the file's frame count.
    EXPECT_EQ(test::first_audible_frame(written, 2, first + kFrames), written.size() / 2) << "audio after the end";
}

TEST_F(PaStreamOutTest, MixesBothPairsWithTheirGainsAndMutes) {
    // Each expected side is the sum of both pairs after gain and mute. For gains 0.5 and 2.0 the
    // left is 0.5 * 0.125 + 2.0 * 0.375 = 0.8125 and the right 0.5 * 0.25 + 2.0 * 0.5 = 1.125,
    // which also shows that nothing clips at 1.0. All the numbers are exact in a float.
    struct Case {
        int ring_channels;
        double gain_a, gain_b;
        bool mute_a, mute_b;
        float left, right;
    };
    const std::vector<float> quad = {0.125f, 0.25f, 0.375f, 0.5f};  // pair A, then pair B
    for (const Case& c : {Case{4, 1.0, 1.0, false, false, 0.5f, 0.75f},
                          Case{4, 0.5, 2.0, false, false, 0.8125f, 1.125f},
                          Case{4, 1.0, 1.0, true, false, 0.375f, 0.5f},
                          Case{4, 1.0, 1.0, false, true, 0.125f, 0.25f},
                          Case{4, 0.25, 1.5, true, true, 0.0f, 0.0f},
                          Case{2, 0.5, 2.0, false, true, 0.0625f, 0.125f}}) {
        SCOPED_TRACE(testing::Message() << c.ring_channels << " ch, gains " << c.gain_a << "/" << c.gain_b
                                        << ", mutes " << c.mute_a << "/" << c.mute_b);
        constexpr int kFrames = 5000;
        // Each case needs a file of its own, or the search for the first audible frame would find
        // the case before.
        sink.remove_file();
        PaStreamOut out;
        // A two-channel ring takes only the first half of quad, so there is no pair B for its gain
        // to act on.
        out.open(ring_of(constant_frames({quad.begin(), quad.begin() + c.ring_channels}, kFrames), c.ring_channels),
                 0, c.ring_channels, 2, 48000.0, 512);
        // Gains and mutes are refused on a closed stream, so they come after the open, and before
        // the start so that the very first frame has them.
        out.set_pair_gains(c.gain_a, c.gain_b);
        out.set_pair_mutes(c.mute_a, c.mute_b);
        play_out(out);
        EXPECT_EQ(out.get_sample_pos(), kFrames);
        out.close();

        const std::vector<float> w = sink.read_samples();
        const std::size_t first = test::first_audible_frame(w, 2);
        // With both pairs muted no frame is audible and first is the end of the file, so the size
        // check below could not hold.
        if (c.left == 0.0f && c.right == 0.0f) {
            EXPECT_EQ(first, w.size() / 2) << "muted pairs must be silent";
            continue;
        }
        ASSERT_GE(w.size(), (first + kFrames) * 2);
        int wrong = 0;
        for (std::size_t i = first; i < first + kFrames; ++i)
            if (w[i * 2] != c.left || w[i * 2 + 1] != c.right) ++wrong;
        EXPECT_EQ(wrong, 0) << "first frame " << w[first * 2] << ", " << w[first * 2 + 1];
        EXPECT_EQ(test::first_audible_frame(w, 2, first + kFrames), w.size() / 2);
    }
}

TEST_F(PaStreamOutTest, NewOutputEpochFadesInOverTheGivenFrames) {
    // Both fades last 12 ms: 576 frames at 48000, and 529.2 cut to 529 at 44100. With blocks of
    // 256 frames the ramp runs across several callbacks.
    for (auto [rate, fade] : {std::pair{48000.0, 576}, std::pair{44100.0, 529}}) {
        SCOPED_TRACE(rate);
        sink.remove_file();
        auto ring = std::make_shared<RingBuffer>(10000, 2);
        const std::vector<float> before = constant_frames({0.25f, -0.25f}, 1000);
        ring->write_from_buffer(before.data(), 1000);
        ring->set_eof(true);
        PaStreamOut out;
        out.open(ring, 0, 2, 2, rate, 256);
        play_out(out);

        // What an in-place seek does: output stopped, ring refilled from the new position.
        ring->clear();
        // A clear leaves the end mark set, so it is taken back before the refill and set again
        // once the new frames are in.
        ring->set_eof(false);
        const std::vector<float> after = constant_frames({0.5f, -0.5f}, 3000);
        ring->write_from_buffer(after.data(), 3000);
        ring->set_eof(true);
        out.begin_output_epoch(fade);
        // Without this the stream would still count as done from the first run, and play_out would
        // not wait for the new frames.
        out.reset_done();
        EXPECT_FALSE(out.is_done());
        play_out(out);
        EXPECT_EQ(out.get_sample_pos(), 4000) << "stop and start keep the sample count";
        out.close();

        const std::vector<float> w = sink.read_samples();
        const std::size_t first = test::first_audible_frame(w, 2);
        ASSERT_GE(w.size(), (first + 1000) * 2);
        EXPECT_EQ(w[first * 2], 0.25f) << "the first start does not fade";
        EXPECT_EQ(w[(first + 999) * 2], 0.25f);
        // The search starts after the 1000 frames of the first run, so it skips the silence
        // between the runs and lands on the first faded frame.
        const std::size_t second = test::first_audible_frame(w, 2, first + 1000);
        ASSERT_GE(w.size(), (second + 3000) * 2);
        int wrong = 0;
        for (int i = 0; i < 3000; ++i) {
            // The ramp counts from 1, so its first frame is already audible at 1/576 of the level
            // and frame 575 is the first at full level. Halfway, at k = 288, the gain is 0.5 and
            // the left sample 0.25. The comparison is exact, so the gain must be worked out here
            // in float, just as the stream does.
            const int k = i + 1;
            const float gain = k < fade ? static_cast<float>(k) / static_cast<float>(fade) : 1.0f;
            const float l = w[(second + static_cast<std::size_t>(i)) * 2];
            const float r = w[(second + static_cast<std::size_t>(i)) * 2 + 1];
            if (l != 0.5f * gain || r != -0.5f * gain) ++wrong;
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(w[second * 2], 0.5f / static_cast<float>(fade));
        EXPECT_EQ(w[(second + static_cast<std::size_t>(fade) - 1) * 2], 0.5f);
    }
}

TEST_F(PaStreamOutTest, MeterFollowsWhatIsPlayed) {
    SignalMeter meter(2, 10);
    // Levels that rise at once and never fall, so the reading outlasts the silence after the end.
    meter.apply_state({{"rms_attack_dbps", 1e9}, {"rms_release_dbps", 0.0}, {"peak_attack_dbps", 1e9},
                       {"peak_release_dbps", 0.0}, {"rms_hold_s", 1e6}, {"peak_hold_s", 1e6}});
    // One second of 1 kHz: 0.5 on the left, 0.25 on the right; blocks of 480 frames hold ten
    // whole periods, so every window's RMS is exact.
    std::vector<float> tone;
    for (int i = 0; i < 48000; ++i) {
        const double s = std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0);
        tone.push_back(static_cast<float>(0.5 * s));
        tone.push_back(static_cast<float>(0.25 * s));
    }
    PaStreamOut out;
    out.open(ring_of(tone, 2), 0, 2, 2, 48000.0, 480, -1, meter.ptr());
    out.set_pair_gains(0.5, 1.0);  // the meter reads what is heard, after the gain
    play_out(out);
    out.close();

    const MeterFrame f = meter.get_frame();
    ASSERT_EQ(f.channels, 2);
    // Pair A's gain of 0.5 applies to both channels, so the peaks are 0.25 and 0.125, about -12.04
    // and -18.06 dB. A sine's RMS lies 3.01 dB below its peak. At 48 samples a period the tone is
    // sampled right on its crest, so the peak needs no wider tolerance.
    const double peak_l = 20 * std::log10(0.25), peak_r = 20 * std::log10(0.125);
    const double rms_l = peak_l - 10 * std::log10(2.0), rms_r = peak_r - 10 * std::log10(2.0);
    EXPECT_NEAR(f.peak[0], peak_l, 1e-3);
    EXPECT_NEAR(f.peak[1], peak_r, 1e-3);
    EXPECT_NEAR(f.rms[0], rms_l, 1e-3);
    EXPECT_NEAR(f.rms[1], rms_r, 1e-3);
    EXPECT_NEAR(f.rms_hold[0], rms_l, 1e-3);
    EXPECT_NEAR(f.peak_hold[1], peak_r, 1e-3);
    // The tone alone fills 48000 / 480 = 100 blocks; the silence played after it may add more.
    EXPECT_GE(f.frame_index, 100);
}

// A stand-in effects chain that halves what it is given.
struct HalvingStreamChain {
    // Has to stay the first member: process is handed the address of rt and casts it back to the
    // whole struct.
    EffectsChainRT rt{&HalvingStreamChain::process};
    // Atomic because the stream's callback writes them while the test's thread reads them.
    std::atomic<int> calls{0};
    std::atomic<std::uint32_t> channels{0};

    static void process(EffectsChainRT* chain, float* const* ch, std::uint32_t n, std::uint32_t frames) noexcept {
        auto* self = reinterpret_cast<HalvingStreamChain*>(chain);
        for (std::uint32_t c = 0; c < n; ++c)
            for (std::uint32_t i = 0; i < frames; ++i) ch[c][i] *= 0.5f;
        // Stored before calls goes up, so a test that has seen a call also sees the channel count
        // that call had.
        self->channels = n;
        ++self->calls;
    }
};

TEST_F(PaStreamOutTest, EffectsChainProcessesPairAAndCanBeSwapped) {
    // Declared before the stream, so it is destroyed after it and the callback cannot reach a
    // chain that is gone.
    HalvingStreamChain chain;
    const auto address = reinterpret_cast<std::uintptr_t>(&chain.rt);
    auto ring = ring_of(constant_frames({0.25f, 0.5f, 0.125f, 0.375f}, 3000), 4);
    PaStreamOut out;
    auto bridge = std::make_shared<RtBridge>();
    bridge->set_chain(address);
    out.open(ring, bridge, 4, 2, 48000.0, 256);
    // The chain counts as in use from the open on, before any callback has run.
    EXPECT_EQ(out.get_chain_inuse(), address);
    play_out(out);
    EXPECT_EQ(out.get_chain_inuse(), address);
    EXPECT_GT(chain.calls.load(), 0);
    // The ring has four channels, but the chain is given pair A's two; pair B is mixed in
    // unprocessed.
    EXPECT_EQ(chain.channels.load(), 2u);

    const std::vector<float> w = sink.read_samples();
    const std::size_t first = test::first_audible_frame(w, 2);
    ASSERT_GE(w.size(), (first + 3000) * 2);
    EXPECT_EQ(w[first * 2], 0.25f);    // 0.25 halved + 0.125
    EXPECT_EQ(w[first * 2 + 1], 0.625f);  // 0.5 halved + 0.375
    EXPECT_EQ(w[(first + 2999) * 2], 0.25f);

    // Once the callback reports the new address, the old chain is no longer touched.
    out.set_chain(0);
    // The swap is taken up by the callback, so the stream has to run again for it, even with the
    // ring already drained.
    out.start();
    EXPECT_TRUE(wait_until([&] { return out.get_chain_inuse() == 0; }));
    // Read only after the callback has reported 0; from there on the count must stand still until
    // the stop.
    const int calls = chain.calls.load();
    out.stop(true);
    EXPECT_EQ(chain.calls.load(), calls);
    out.close();
    EXPECT_EQ(out.get_chain_inuse(), 0u);
    EXPECT_FALSE(bridge->output_attached()) << "a closed stream runs no chain";
}

// A close PortAudio fails leaves the stream there, maybe still calling back: it counts as open, its
// bridge stays attached with the chain it runs, and its callback goes on over state that is still
// alive. The next close goes through.
TEST_F(PaStreamOutTest, AStreamThatFailsToCloseStaysOpenWithItsChainInUse) {
    HalvingStreamChain chain;
    const auto address = reinterpret_cast<std::uintptr_t>(&chain.rt);
    auto bridge = std::make_shared<RtBridge>();
    bridge->set_chain(address);
    PaStreamOut out;
    // The ring is empty and has no end mark: the callback keeps running the chain all the same,
    // which is what the waits on its calls rely on.
    out.open(std::make_shared<RingBuffer>(1024, 2), bridge, 2, 2, 48000.0, 256);
    out.start();
    ASSERT_TRUE(wait_until([&] { return chain.calls.load() > 0; }));

    test::fail_next_pa_closes(1);
    try {
        out.close();
        ADD_FAILURE() << "a failed close reported as done";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Could not close the output stream: Internal PortAudio error");
    }
    EXPECT_EQ(test::failed_pa_closes(), 1);
    EXPECT_TRUE(out.is_open());
    EXPECT_EQ(bridge->chain_in_use(), ChainInUse::of(address)) << "the chain it may still run";
    const int calls = chain.calls.load();
    // More than four further calls, so that one already under way during the failed close is not
    // taken for a stream that still runs.
    EXPECT_TRUE(wait_until([&] { return chain.calls.load() > calls + 4; })) << "it still calls back";

    out.close();
    EXPECT_FALSE(out.is_open());
    EXPECT_EQ(bridge->chain_in_use(), ChainInUse::none());

    // Gone while PortAudio still will not close it: the object leaves the stream, and what its
    // callback reads, to the process's end.
    {
        // Opened but not started: this stream outlives the test while the local chain does not, so
        // its callback must not be running.
        PaStreamOut stuck;
        stuck.open(std::make_shared<RingBuffer>(1024, 2), bridge, 2, 2, 48000.0, 256);
        // Set as the last thing in the block, so the close that fails is the one made by the
        // destructor.
        test::fail_next_pa_closes(1);
    }
    EXPECT_EQ(test::failed_pa_closes(), 2);
    EXPECT_TRUE(bridge->output_attached());
    EXPECT_EQ(bridge->chain_in_use(), ChainInUse::of(address));
    // One reference is the test's own, the other is held for the stuck stream; the first stream
    // gave its own up when it closed.
    EXPECT_EQ(bridge.use_count(), 2) << "the bridge is kept for the stream";
}

TEST_F(PaStreamOutTest, BadUseFailsWithClearErrors) {
    PaStreamOut out;
    // On a stream that was never opened, what would change its output throws, while stop, close
    // and the queries do nothing or give empty answers.
    EXPECT_THROW(out.start(), ClosedError);
    EXPECT_THROW(out.set_pair_gains(1.0, 1.0), ClosedError);
    EXPECT_THROW(out.set_pair_mutes(true, true), ClosedError);
    EXPECT_THROW(out.set_chain(0), ClosedError);
    EXPECT_THROW(out.begin_output_epoch(576), ClosedError);
    EXPECT_NO_THROW(out.stop(true));
    EXPECT_NO_THROW(out.stop());
    EXPECT_NO_THROW(out.close());
    EXPECT_FALSE(out.is_done());
    EXPECT_EQ(out.get_sample_pos(), 0);

    auto stereo = std::make_shared<RingBuffer>(1024, 2);
    EXPECT_THROW(out.open(nullptr, 0, 2, 2, 48000.0), ValueError);
    EXPECT_THROW(out.open(stereo, 0, 4, 2, 48000.0), ValueError);
    // This ring does have three channels, so it is the count itself that is refused and not a
    // mismatch, as it is with the stereo ring asked for four.
    EXPECT_THROW(out.open(std::make_shared<RingBuffer>(16, 3), 0, 3, 2, 48000.0), ValueError);
    EXPECT_THROW(out.open(stereo, 0, 2, 0, 48000.0), ValueError);
    EXPECT_THROW(out.open(stereo, 0, 2, 2, 0.0), ValueError);
    EXPECT_THROW(out.open(stereo, 0, 2, 2, std::nan("")), ValueError);
    EXPECT_THROW(out.open(stereo, 0, 2, 2, 48000.0, 0), ValueError);
    try {
        out.open(stereo, 0, 2, 2, 48000.0, 512, 9999);
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Invalid output device index: 9999");
    }
    EXPECT_FALSE(out.is_open());

    // The refused opens leave nothing behind, so the same object and ring can still be opened. The
    // bad gains below then fail for their values and not for a closed stream.
    out.open(stereo, 0, 2, 2, 48000.0);
    EXPECT_THROW(out.set_pair_gains(std::nan(""), 1.0), ValueError);
    EXPECT_THROW(out.set_pair_gains(1.0, -0.5), ValueError);
    out.start();
    out.start();  // already running: nothing more
    out.stop(true);
    out.stop(true);
    EXPECT_TRUE(out.is_open());
    out.close();
    out.close();
    EXPECT_FALSE(out.is_open());
}

TEST_F(PaStreamOutTest, DeviceFunctionsFindTheDefaultOutput) {
    // Held as the engine's control thread holds it, so the queries share one device scan.
    PaStreamOut holder;
    holder.init_portaudio("");
    const int def = get_default_output_device("libportaudio64bit-asio.dll");
    ASSERT_GE(def, 0);
    const QVariantList devices = list_output_devices();
    QVariantMap found;
    for (const QVariant& d : devices)
        if (d.toMap().value("device_index").toInt() == def) found = d.toMap();
    ASSERT_FALSE(found.isEmpty());
    EXPECT_EQ(found.value("name").toString(), "default");
    EXPECT_EQ(found.value("api_name").toString(), "ALSA");
    EXPECT_GE(found.value("max_output_channels").toInt(), 2);

    struct Case {
        int device, channels;
        double rate;
        bool ok;
    };
    // Settings that cannot work give false here, where opening a stream with the same device
    // index, channel count or rate throws.
    for (const Case& c : {Case{-1, 2, 48000.0, true}, Case{def, 2, 44100.0, true}, Case{9999, 2, 48000.0, false},
                          Case{def, 0, 48000.0, false}, Case{def, 2, 0.0, false}}) {
        SCOPED_TRACE(testing::Message() << c.device << "/" << c.channels << "/" << c.rate);
        EXPECT_EQ(check_output_settings(c.device, c.channels, c.rate), c.ok);
    }
}

// PortAudio is initialised once for as long as someone holds it: device queries answer from the
// list read then, a refresh reads it again, and the last holder to let go terminates it.
TEST_F(PaStreamOutTest, DeviceQueriesShareOneInitialisationAndARefreshReadsTheListAgain) {
    // The counts run on for the whole process, so the checks below look at differences from a
    // snapshot and not at fixed values.
    const PortAudioCounts before = portaudio_counts();
    // With a lease already out, the one taken below would not initialise PortAudio and letting it
    // go would not terminate it.
    if (before.leases > 0) GTEST_SKIP() << "a stream left open earlier in this process holds PortAudio";
    PortAudioLeasePtr lease = acquire_portaudio();
    const PortAudioCounts held = portaudio_counts();
    ASSERT_EQ(held.initialisations, before.initialisations + 1);
    EXPECT_EQ(held.device_reads, before.device_reads + 1);

    const QVariantList kept = list_output_devices();
    ASSERT_FALSE(kept.isEmpty());
    EXPECT_GE(get_default_output_device(), 0);
    EXPECT_TRUE(check_output_settings(-1, 2, 48000.0));
    {
        // A stream holds PortAudio too while it is open.
        PaStreamOut out;
        // The stream is closed by its destructor at the end of the block. As the lease is still
        // held, its going must not terminate PortAudio.
        out.open(ring_of(constant_frames({0.0f, 0.0f}, 64), 2), nullptr, 2, 2, 48000.0);
        EXPECT_EQ(portaudio_counts().open_streams, held.open_streams + 1);
    }
    PortAudioCounts now = portaudio_counts();
    EXPECT_EQ(now.initialisations, held.initialisations);
    EXPECT_EQ(now.terminations, held.terminations);
    EXPECT_EQ(now.device_reads, held.device_reads);
    EXPECT_EQ(now.open_streams, held.open_streams);

    // The second argument asks for the refresh: it counts as one more device read but not as
    // another initialisation, and the devices are the same as before.
    EXPECT_EQ(list_output_devices({}, true), kept);
    now = portaudio_counts();
    EXPECT_EQ(now.device_reads, held.device_reads + 1);
    EXPECT_EQ(now.initialisations, held.initialisations);

    // This was the last holder, so letting go terminates PortAudio, and by then no stream may be
    // open.
    lease.reset();
    now = portaudio_counts();
    EXPECT_EQ(now.terminations, held.terminations + 1);
    EXPECT_EQ(now.streams_open_at_termination, 0);
}

}  // namespace
}  // namespace vantoli
