/*
 * Processes BASS's audio blocks in place, with one shared object as the user value of both DSP
 * functions. A source block is folded into one pair using the current gains; a final-mix block
 * passes through the effects chain, the fade and the meter, in that order. Control methods reach
 * the same object: the meter pointer and the transport values are atomics, while the layout is
 * plain fields. `configure` therefore has to run before the callback addresses are given to BASS,
 * and again only after both callbacks are removed.
 */
#include "vantoli/backend/bass/bass_rt_bridge.h"

#include <algorithm>
#include <string>

#include "crossmere/crossmere.h"
#include "vantoli/backend/bass/bass_api.h"
#include "vantoli/backend/ffav/signal_meter.h"
#include "vantoli/core/errors.h"

namespace vantoli {

// Allocated once per bridge, so its address stays the same across `configure` calls. BASS holds
// that address while a DSP is attached, so both must be removed before the bridge is destroyed.
struct BassRtBridge::Shared {
    // Layout, written by `configure` while no callback is attached.
    std::uint32_t source_channels = 2;
    std::uint32_t output_channels = 2;
    double sample_rate = 48000.0;
    std::uint32_t max_frames = 16384;
    std::unique_ptr<float[]> planar;  // 2 × max_frames: the final mix's pair for the chain
    CrossmereState* fade = nullptr;

    // Not owned; the output callback loads it once per call.
    std::atomic<SignalMeter*> meter{nullptr};
    RtBridge rt;
    std::atomic<double> transport_position{0.0};
    std::atomic<bool> transport_flag{false};

    ~Shared() { crossmere_destroy(fade); }

    // The gains are read once, so a change made meanwhile takes effect from the next block. With
    // gains 1 and 0.5, the frame (0.2, 0.1, 0.4, 0.2) becomes (0.4, 0.2, 0, 0). Sums are not
    // limited and may exceed 1.
    void mix_source(float* samples, std::uint32_t frames) const noexcept {
        const std::uint32_t ch = source_channels;
        const RtBridge::PairGains gains = rt.pair_gains();
        const float ga = gains.a;
        if (ch < 4) {
            // Pair A alone (a mono source is its own pair); a third channel is no pair and stays
            // silent.
            const std::uint32_t pair = std::min<std::uint32_t>(ch, 2);
            for (std::uint32_t i = 0; i < frames; ++i) {
                float* f = samples + static_cast<std::size_t>(i) * ch;
                for (std::uint32_t c = 0; c < pair; ++c) f[c] *= ga;
                for (std::uint32_t c = pair; c < ch; ++c) f[c] = 0.0f;
            }
            return;
        }
        const float gb = gains.b;
        for (std::uint32_t i = 0; i < frames; ++i) {
            float* f = samples + static_cast<std::size_t>(i) * ch;
            const float l = ga * f[0] + gb * f[2];
            const float r = ga * f[1] + gb * f[3];
            f[0] = l;
            f[1] = r;
            for (std::uint32_t c = 2; c < ch; ++c) f[c] = 0.0f;
        }
    }

    // Compares with exact zero, so the faintest non-zero sample counts as sound. `count` is in
    // samples, not frames.
    static bool has_audio(const float* samples, std::size_t count) noexcept {
        for (std::size_t i = 0; i < count; ++i)
            if (samples[i] != 0.0f) return true;
        return false;
    }

    // Chain and meter are fetched once and serve the whole call, even when it is cut into pieces:
    // with a limit of 16384, 40000 frames run as 16384, 16384 and 7232.
    void process_output(float* samples, std::uint32_t frames) noexcept {
        const std::uintptr_t chain_now = rt.take_chain();
        SignalMeter* m = meter.load(std::memory_order_acquire);
        const std::uint32_t ch = output_channels;
        std::uint32_t offset = 0;
        while (offset < frames) {
            const std::uint32_t n = std::min(max_frames, frames - offset);
            float* block = samples + static_cast<std::size_t>(offset) * ch;
            // The scratch buffer is two halves of `max_frames` each, which is why a piece may not
            // be longer than that. The chain runs before the silence test and the fade, so sound
            // it produces itself also starts the ramp, and the meter sees the faded result.
            if (chain_now != 0) RtBridge::run_chain(chain_now, block, n, ch, planar.get(), planar.get() + max_frames);
            // An armed ramp waits for the first block that carries sound: the final mix runs on
            // while no stream plays, and a ramp spent on that silence would fade nothing in.
            crossmere_process_interleaved(fade, block, n, ch, has_audio(block, static_cast<std::size_t>(n) * ch) ? 1 : 0);
            if (m) m->feed(block, n, ch, sample_rate);
            offset += n;
        }
    }
};

extern "C" {
static void VANTOLI_BASS_CALLBACK bass_rt_source_dsp(std::uint32_t, std::uint32_t, void* buffer,
                                                     std::uint32_t length, void* user) {
    auto* s = static_cast<BassRtBridge::Shared*>(user);
    if (!s || !buffer) return;
    // BASS gives the length in bytes: 65536 bytes of four-channel float are 65536 / 16 = 4096
    // frames. The divisor cannot be zero, as `configure` refuses fewer than one channel.
    const std::uint32_t frames = length / static_cast<std::uint32_t>(sizeof(float) * s->source_channels);
    s->mix_source(static_cast<float*>(buffer), frames);
}

static void VANTOLI_BASS_CALLBACK bass_rt_output_dsp(std::uint32_t, std::uint32_t, void* buffer,
                                                     std::uint32_t length, void* user) {
    auto* s = static_cast<BassRtBridge::Shared*>(user);
    if (!s || !buffer) return;
    const std::uint32_t frames = length / static_cast<std::uint32_t>(sizeof(float) * s->output_channels);
    s->process_output(static_cast<float*>(buffer), frames);
}
}

// Starts with a valid stereo layout at 48000 Hz and its scratch buffer. If `configure` throws, the
// already built member still frees the fade state.
BassRtBridge::BassRtBridge(int max_frames) : _s(std::make_unique<Shared>()) {
    _s->fade = crossmere_create();
    if (!_s->fade) throw std::bad_alloc();
    configure(2, 2, 48000, max_frames);
}

BassRtBridge::~BassRtBridge() = default;

// The release store pairs with the callback's acquire load, so the callback sees a fully built
// meter. A call already running may go on feeding the previous one after this returns.
void BassRtBridge::set_meter(SignalMeter* meter) { _s->meter.store(meter, std::memory_order_release); }

// The arguments are checked and the buffer allocated before any layout field changes, so a throw
// leaves the former layout whole.
void BassRtBridge::configure(int source_channels, int output_channels, int sample_rate, int max_frames) {
    if (source_channels < 1 || source_channels > 64)
        throw ValueError("source channel count must be in range 1..64, got " + std::to_string(source_channels));
    if (output_channels < 1 || output_channels > 8)
        throw ValueError("output channel count must be in range 1..8, got " + std::to_string(output_channels));
    if (sample_rate < 1) throw ValueError("invalid output sample rate: " + std::to_string(sample_rate));
    if (max_frames < 1 || max_frames > (1 << 22))
        throw ValueError("block limit must be in range 1..4194304 frames, got " + std::to_string(max_frames));
    const auto frames = static_cast<std::uint32_t>(max_frames);
    // Depends on the block limit alone, since the chain works on two channels whatever the layout;
    // 16384 frames take 32768 floats.
    if (!_s->planar || frames != _s->max_frames) _s->planar = std::make_unique<float[]>(2 * static_cast<std::size_t>(frames));
    _s->max_frames = frames;
    _s->source_channels = static_cast<std::uint32_t>(source_channels);
    _s->output_channels = static_cast<std::uint32_t>(output_channels);
    _s->sample_rate = sample_rate;
}

// At least one frame, so the ramp never has zero length. The back end's 0.012 seconds at 48000 Hz
// come to 576 frames.
void BassRtBridge::begin_output_epoch(int frames) {
    crossmere_reset(_s->fade, 1, static_cast<std::uint32_t>(std::max(1, frames)));
}

// Two independent relaxed stores: a reader on another thread may see the new position with the old
// flag, and neither store orders other memory.
void BassRtBridge::set_transport(double position_sec, bool flag) {
    _s->transport_position.store(position_sec, std::memory_order_relaxed);
    _s->transport_flag.store(flag, std::memory_order_relaxed);
}

double BassRtBridge::transport_position() const noexcept {
    return _s->transport_position.load(std::memory_order_relaxed);
}

std::uintptr_t BassRtBridge::source_callback_ptr() const noexcept {
    return reinterpret_cast<std::uintptr_t>(&bass_rt_source_dsp);
}

std::uintptr_t BassRtBridge::output_callback_ptr() const noexcept {
    return reinterpret_cast<std::uintptr_t>(&bass_rt_output_dsp);
}

// Both callbacks cast this value back to `Shared`, so it has to be passed to BASS unchanged along
// with either address.
std::uintptr_t BassRtBridge::user_ptr() const noexcept { return reinterpret_cast<std::uintptr_t>(_s.get()); }

RtBridge& BassRtBridge::rt() noexcept { return _s->rt; }

const RtBridge& BassRtBridge::rt() const noexcept { return _s->rt; }

}  // namespace vantoli
