#include "crossmere/crossmere.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

// Named rather than anonymous so these keep external linkage: only the library's visibility
// setting keeps them out of its interface.
namespace crossmere_detail {

constexpr const char* kOutOfMemory = "malloc CrossmereState failed";
constexpr std::uint32_t kMaxChannels = 8;

class StateAllocFailed : public std::bad_alloc {
public:
    const char* what() const noexcept override { return kOutOfMemory; }
};

std::int32_t exchange_pending(CrossmereState* s, std::int32_t value) noexcept {
    return std::atomic_ref<std::int32_t>(s->pending).exchange(value, std::memory_order_seq_cst);
}

// One block in place. Interleaved and planar layouts differ only in where a sample sits, so the
// frame and channel strides are passed in. True when a ramp ran over the block.
bool process_block(CrossmereState* s, float* samples, std::uint32_t frames, std::uint32_t channels, int has_audio,
                   bool planar) noexcept {
    if (!s || !samples || frames == 0 || channels == 0 || channels > kMaxChannels) return false;

    const std::int32_t request = exchange_pending(s, 0);
    if (request != 0) {
        // A new request cancels whatever ramp was running.
        s->active = 0;
        s->position = 0;
        if (request < 0) {
            s->ramp_frames = 0;
            s->armed = 0;
        } else {
            s->ramp_frames = request;
            s->armed = 1;
        }
    }

    if (s->active == 0) {
        if (s->armed == 1 && has_audio != 0) {
            s->active = 1;
            s->position = 0;
            s->armed = 0;
        } else {
            return false;  // an armed ramp waits for the first block that carries audio
        }
    }

    const auto ramp = static_cast<std::uint32_t>(s->ramp_frames);
    const auto pos = static_cast<std::uint32_t>(s->position);
    const std::uint32_t left = ramp - pos;
    const std::uint32_t n = left < frames ? left : frames;
    const std::size_t frame_stride = planar ? 1 : channels;
    const std::size_t channel_stride = planar ? frames : 1;
    const float ramp_f = static_cast<float>(ramp);

    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t k = pos + i + 1;
        const float gain = k < ramp ? static_cast<float>(k) / ramp_f : 1.0f;
        float* frame = samples + static_cast<std::size_t>(i) * frame_stride;
        for (std::uint32_t c = 0; c < channels; ++c) frame[c * channel_stride] *= gain;
    }

    const std::uint32_t new_pos = pos + n;
    if (new_pos >= ramp) {
        s->active = 0;
        s->ramp_frames = 0;
        s->position = 0;
    } else {
        s->position = static_cast<std::int32_t>(new_pos);
    }
    return true;
}

CrossmereState* alloc_state() noexcept {
    return static_cast<CrossmereState*>(std::calloc(1, sizeof(CrossmereState)));
}

}  // namespace crossmere_detail

using namespace crossmere_detail;

extern "C" {

CrossmereState* crossmere_create(void) {
    CrossmereState* s = alloc_state();
    if (!s) std::fprintf(stderr, "%s\n", kOutOfMemory);
    return s;
}

void crossmere_destroy(CrossmereState* state) { std::free(state); }

void crossmere_process_interleaved(CrossmereState* state, float* samples, std::uint32_t frames,
                                   std::uint32_t channels, int has_audio) {
    process_block(state, samples, frames, channels, has_audio, false);
}

int crossmere_fade_interleaved(CrossmereState* state, float* samples, std::uint32_t frames, std::uint32_t channels,
                               int has_audio) {
    return process_block(state, samples, frames, channels, has_audio, false) ? 1 : 0;
}

void crossmere_process_planar(CrossmereState* state, float* samples, std::uint32_t frames, std::uint32_t channels,
                              int has_audio) {
    process_block(state, samples, frames, channels, has_audio, true);
}

void crossmere_reset(CrossmereState* state, int enable, std::uint32_t ramp_frames) {
    if (!state) return;
    if (enable != 0) {
        // Lengths of 2^31 and more turn negative here and so disarm, as the field is signed.
        exchange_pending(state, ramp_frames == 0 ? 1 : static_cast<std::int32_t>(ramp_frames));
    } else {
        exchange_pending(state, -1);
    }
}

}  // extern "C"

namespace vantoli {

CrossmereProcessor::CrossmereProcessor() : _state(alloc_state()) {
    if (!_state) throw StateAllocFailed();
}

CrossmereProcessor::~CrossmereProcessor() { std::free(_state); }

void CrossmereProcessor::reset(bool fade_in, std::int32_t ramp_frames) {
    exchange_pending(_state, fade_in ? (ramp_frames < 2 ? 1 : ramp_frames) : -1);
}

void CrossmereProcessor::process_interleaved(std::span<float> samples, std::int32_t channels, bool has_audio) {
    if (channels < 1 || channels > static_cast<std::int32_t>(kMaxChannels))
        throw std::invalid_argument("channels must be in range 1..8");
    if (samples.size() % static_cast<std::size_t>(channels) != 0)
        throw std::invalid_argument("samples must contain complete interleaved frames");
    if (samples.empty()) return;
    const std::size_t frames = samples.size() / static_cast<std::size_t>(channels);
    // Blocks longer than the 32-bit frame count are taken in slices; the fade itself is
    // never that long, so only the first slice can change anything.
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t chunk = std::min<std::size_t>(frames - done, 0xFFFFFFFFu);
        process_block(_state, samples.data() + done * static_cast<std::size_t>(channels),
                      static_cast<std::uint32_t>(chunk), static_cast<std::uint32_t>(channels), has_audio ? 1 : 0,
                      false);
        done += chunk;
    }
}

}  // namespace vantoli
