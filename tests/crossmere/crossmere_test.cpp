/*
 * Exercises the crossmere fade-in through its C functions, its C++ wrapper and the exported
 * symbols of its shared library. A reset leaves a request in pending; the next accepted process
 * call takes it over and, once a block is flagged as having audio, scales frame n of an N-frame
 * ramp by n/N, counting from 1. The state carries the ramp across blocks, so the order of reset
 * and process calls is what most cases vary. Buffers of ones make each output sample equal to the
 * gain applied to it.
 */
#include "crossmere/crossmere.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantoli {
namespace {

// Frees the state however a test ends, including an early return from an ASSERT macro. unique_ptr
// skips its deleter for null, so destroying null needs its own direct call in
// GuardedBlocksKeepTheRequestForLater.
struct StateDeleter {
    void operator()(CrossmereState* s) const { crossmere_destroy(s); }
};
using StatePtr = std::unique_ptr<CrossmereState, StateDeleter>;

StatePtr make_state() {
    StatePtr s(crossmere_create());
    // EXPECT and not ASSERT: the ASSERT macros contain a plain return, which does not compile in a
    // function that returns a value.
    EXPECT_NE(s, nullptr);
    return s;
}

std::vector<float> ones(std::size_t n) { return std::vector<float>(n, 1.0f); }

TEST(Crossmere, NewStateIsZeroAndLeavesAudioAlone) {
    StatePtr s = make_state();
    EXPECT_EQ(s->pending, 0);
    EXPECT_EQ(s->active, 0);
    EXPECT_EQ(s->ramp_frames, 0);
    EXPECT_EQ(s->position, 0);
    EXPECT_EQ(s->armed, 0);
    std::vector<float> buf = ones(16);
    // The arguments after the buffer are frames, channels and the audio flag: 8 frames of 2
    // channels are the 16 samples.
    crossmere_process_interleaved(s.get(), buf.data(), 8, 2, 1);
    EXPECT_EQ(buf, ones(16));
}

TEST(Crossmere, InterleavedRampScalesEveryChannelOfAFrameAlike) {
    StatePtr s = make_state();
    crossmere_reset(s.get(), 1, 4);
    std::vector<float> buf = ones(12);  // 6 stereo frames
    crossmere_process_interleaved(s.get(), buf.data(), 6, 2, 1);
    // Frame 1 already gets 1/4, not 0, and frame 4 gets 4/4. Quarters are exact in binary floating
    // point, so whole vectors can be compared with ==.
    EXPECT_EQ(buf, (std::vector<float>{0.25f, 0.25f, 0.5f, 0.5f, 0.75f, 0.75f, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(s->active, 0);
    EXPECT_EQ(s->ramp_frames, 0);
}

TEST(Crossmere, PlanarRampScalesTheStartOfEachChannel) {
    StatePtr s = make_state();
    crossmere_reset(s.get(), 1, 4);
    std::vector<float> buf = ones(12);  // 2 channels of 6 frames
    crossmere_process_planar(s.get(), buf.data(), 6, 2, 1);
    // Samples 0 to 5 are the first channel and 6 to 11 the second, so the gain starts again at
    // 0.25 at index 6: both channels share the same frame positions.
    EXPECT_EQ(buf, (std::vector<float>{0.25f, 0.5f, 0.75f, 1, 1, 1, 0.25f, 0.5f, 0.75f, 1, 1, 1}));
}

TEST(Crossmere, RampSpansBlocksAndEndsAtItsLastFrame) {
    StatePtr s = make_state();
    crossmere_reset(s.get(), 1, 384);
    std::vector<float> a = ones(256), b = ones(256);
    crossmere_process_interleaved(s.get(), a.data(), 256, 1, 1);
    EXPECT_EQ(s->active, 1);
    // position counts the frames already scaled, so the next block goes on at 257/384 and has 128
    // ramp frames left.
    EXPECT_EQ(s->position, 256);
    crossmere_process_interleaved(s.get(), b.data(), 256, 1, 1);
    EXPECT_EQ(s->active, 0);
    EXPECT_FLOAT_EQ(a[0], 1.0f / 384.0f);
    EXPECT_FLOAT_EQ(a[255], 256.0f / 384.0f);
    // Index 126 of the second block is ramp frame 256 + 126 + 1 = 383.
    EXPECT_FLOAT_EQ(b[126], 383.0f / 384.0f);
    EXPECT_EQ(b[127], 1.0f);  // frame 384 of the ramp
    EXPECT_EQ(b[128], 1.0f);
}

TEST(Crossmere, ArmedRampWaitsForTheFirstBlockWithAudio) {
    StatePtr s = make_state();
    crossmere_reset(s.get(), 1, 2);
    std::vector<float> silent = ones(4);
    // The final 0 says the block has no audio. That flag decides, not the samples, which are ones
    // here.
    crossmere_process_interleaved(s.get(), silent.data(), 2, 2, 0);
    EXPECT_EQ(silent, ones(4));
    // The request has moved from pending to armed, but no ramp frame has been used up.
    EXPECT_EQ(s->armed, 1);
    EXPECT_EQ(s->pending, 0);
    std::vector<float> audio = ones(4);
    crossmere_process_interleaved(s.get(), audio.data(), 2, 2, 1);
    EXPECT_EQ(audio, (std::vector<float>{0.5f, 0.5f, 1, 1}));
    EXPECT_EQ(s->armed, 0);
}

// The output meters a block as it mixes it, and measures again only when the fade changed it: a
// block the fade scaled must be reported, and one it left alone must not be.
TEST(Crossmere, FadeReportsTheBlocksARampRanOver) {
    StatePtr s = make_state();
    std::vector<float> buf = ones(8);
    EXPECT_EQ(crossmere_fade_interleaved(s.get(), buf.data(), 4, 2, 1), 0);  // no ramp
    crossmere_reset(s.get(), 1, 6);
    EXPECT_EQ(crossmere_fade_interleaved(s.get(), buf.data(), 4, 2, 0), 0);  // armed, waiting for audio
    EXPECT_EQ(buf, ones(8));
    // Ramp frames 1 to 4 of 6.
    EXPECT_EQ(crossmere_fade_interleaved(s.get(), buf.data(), 4, 2, 1), 1);
    EXPECT_FLOAT_EQ(buf[0], 1.0f / 6.0f);
    // Refilled because the call before scaled the buffer in place.
    buf = ones(8);
    // Frames 5 and 6 get 5/6 and 1. The block counts as changed although the ramp ends in it.
    EXPECT_EQ(crossmere_fade_interleaved(s.get(), buf.data(), 2, 2, 1), 1);  // the ramp's last two frames
    EXPECT_EQ(crossmere_fade_interleaved(s.get(), buf.data(), 4, 2, 1), 0);
    EXPECT_EQ(crossmere_fade_interleaved(nullptr, buf.data(), 4, 2, 1), 0);
}

TEST(Crossmere, DisarmDuringARampPassesLaterBlocksUnchanged) {
    StatePtr s = make_state();
    crossmere_reset(s.get(), 1, 100);
    std::vector<float> a = ones(10);
    crossmere_process_interleaved(s.get(), a.data(), 10, 1, 1);
    // Cancels after 10 of 100 frames. The next block goes straight to full gain instead of
    // finishing the ramp.
    crossmere_reset(s.get(), 0, 0);
    std::vector<float> b = ones(10), c = ones(10);
    crossmere_process_interleaved(s.get(), b.data(), 10, 1, 1);
    crossmere_process_interleaved(s.get(), c.data(), 10, 1, 1);
    EXPECT_EQ(b, ones(10));
    EXPECT_EQ(c, ones(10));
    EXPECT_EQ(s->active, 0);
    EXPECT_EQ(s->armed, 0);
}

TEST(Crossmere, NewArmRestartsARampInProgress) {
    StatePtr s = make_state();
    crossmere_reset(s.get(), 1, 4);
    std::vector<float> a = ones(2);
    crossmere_process_interleaved(s.get(), a.data(), 2, 1, 1);
    // Two of the four frames are done. The new request starts over at 1/2 and does not go on at
    // 3/4.
    crossmere_reset(s.get(), 1, 2);
    std::vector<float> b = ones(3);
    crossmere_process_interleaved(s.get(), b.data(), 3, 1, 1);
    EXPECT_EQ(b, (std::vector<float>{0.5f, 1, 1}));
}

// Lengths that leave the audio unchanged: a one-frame ramp is scaled by 1.0, and a request that
// does not fit the signed field disarms.
TEST(Crossmere, DegenerateRampLengthsPassAudioUnchanged) {
    // 0x80000000 is one more than 2147483647, the largest signed 32-bit value.
    for (std::uint32_t frames : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(frames);
        StatePtr s = make_state();
        crossmere_reset(s.get(), 1, frames);
        std::vector<float> buf = ones(6);
        crossmere_process_interleaved(s.get(), buf.data(), 3, 2, 1);
        EXPECT_EQ(buf, ones(6));
        EXPECT_EQ(s->active, 0);
        EXPECT_EQ(s->armed, 0);
    }
}

TEST(Crossmere, GuardedBlocksKeepTheRequestForLater) {
    StatePtr s = make_state();
    crossmere_reset(s.get(), 1, 2);
    // Room for 2 frames of 9 channels, so the call below with too many channels still describes a
    // buffer of the right size.
    std::vector<float> buf = ones(18);
    crossmere_process_interleaved(s.get(), buf.data(), 2, 9, 1);
    crossmere_process_interleaved(s.get(), buf.data(), 2, 0, 1);
    crossmere_process_planar(s.get(), buf.data(), 0, 2, 1);
    crossmere_process_planar(s.get(), nullptr, 2, 2, 1);
    crossmere_process_interleaved(nullptr, buf.data(), 2, 2, 1);
    crossmere_reset(nullptr, 1, 2);
    EXPECT_EQ(buf, ones(18));
    // A refused call must not take the request, unlike a block without audio, which moves it to
    // armed.
    EXPECT_EQ(s->pending, 2);
    // The first acceptable call after the refused ones starts the ramp at its first frame, 1/2.
    crossmere_process_interleaved(s.get(), buf.data(), 2, 1, 1);
    EXPECT_EQ(buf[0], 0.5f);
    crossmere_destroy(nullptr);
}

// The wrapper raises short lengths to 1, so -5 leaves pending at 1, whereas a length of 0 given to
// crossmere_reset disarms. One frame has gain 1/1, hence the unchanged audio.
TEST(CrossmereProcessor, RampLengthsBelowTwoMakeAOneFrameRamp) {
    for (std::int32_t frames : {0, 1, -5}) {
        SCOPED_TRACE(frames);
        CrossmereProcessor p;
        p.reset(true, frames);
        EXPECT_EQ(p.state()->pending, 1);
        std::vector<float> buf = ones(4);
        p.process_interleaved(buf, 2);
        EXPECT_EQ(buf, ones(4));
    }
}

TEST(CrossmereProcessor, DefaultsArmA384FrameRampAndProcessAudio) {
    CrossmereProcessor p;
    p.reset();
    // 768 samples in 2 channels are 384 frames, exactly the default ramp, so the last sample has
    // gain 1.
    std::vector<float> buf = ones(768);
    p.process_interleaved(buf, 2);
    EXPECT_FLOAT_EQ(buf[0], 1.0f / 384.0f);
    EXPECT_FLOAT_EQ(buf[1], 1.0f / 384.0f);
    EXPECT_EQ(buf[767], 1.0f);
    p.reset(false);
    // pending holds a ramp length when positive, 0 when nothing is requested and -1 for a disarm
    // still to be taken.
    EXPECT_EQ(p.state()->pending, -1);
}

TEST(CrossmereProcessor, ChecksItsArguments) {
    CrossmereProcessor p;
    std::vector<float> seven = ones(7);
    struct Case {
        std::int32_t channels;
        std::size_t samples;
        const char* text;
    };
    // The 9-channel case is cut to 7 samples, which is no complete frame either. Expecting the
    // channel message therefore also fixes the order of the checks: channels first.
    for (const Case& c : {Case{9, 9, "channels must be in range 1..8"}, Case{0, 4, "channels must be in range 1..8"},
                          Case{2, 7, "samples must contain complete interleaved frames"}}) {
        SCOPED_TRACE(c.text);
        try {
            // The span is capped at the 7 samples that exist.
            p.process_interleaved(std::span<float>(seven.data(), c.samples > 7 ? 7 : c.samples), c.channels);
            FAIL() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    p.process_interleaved(std::span<float>(), 2);  // empty is fine
}

TEST(CrossmereLibrary, ExportsOnlyItsInterface) {
    // RTLD_NOW resolves the library's undefined functions at load, so one that is missing fails
    // here and not at a later call.
    void* lib = ::dlopen(CROSSMERE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    // dlsym knows only linker names, so the C++ constructor and vtable are looked up in mangled
    // form.
    for (const char* name : {"crossmere_create", "crossmere_destroy", "crossmere_process_interleaved",
                             "crossmere_fade_interleaved", "crossmere_process_planar", "crossmere_reset", "_ZN7vantoli18CrossmereProcessorC1Ev",
                             "_ZTVN7vantoli18CrossmereProcessorE"})
        EXPECT_NE(::dlsym(lib, name), nullptr) << name;
    // The block routine behind the two process functions has external linkage but stays private.
    EXPECT_EQ(::dlsym(lib, "_ZN16crossmere_detail13process_blockEP14CrossmereStatePfjjib"), nullptr);
    // A null result also comes from an outdated mangled name, so these strings must follow any
    // change of name, namespace or parameters.
    EXPECT_EQ(::dlsym(lib, "_ZN16crossmere_detail11alloc_stateEv"), nullptr);
    ::dlclose(lib);
}

}  // namespace
}  // namespace vantoli
