#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vantoli/backend/effects_chain_rt.h"

namespace vantoli::test {

// The output rate of the BASS tests, and the length of the fade-in at the start of each epoch
// (12 ms at 48 kHz).
constexpr int kRate = 48000;
constexpr int kRamp = 576;

// The fade-in's gain for frame `k` of a new epoch.
inline float fade(std::size_t k) {
    return k + 1 < kRamp ? static_cast<float>(k + 1) / static_cast<float>(kRamp) : 1.0f;
}

// A chain of the test's own: a gain that counts its calls.
struct CountingGain {
    EffectsChainRT rt{&CountingGain::process};
    float gain = 0.5f;
    std::atomic<int> calls{0};
    static void process(EffectsChainRT* self, float* const* channels, std::uint32_t num_channels,
                        std::uint32_t frames) noexcept {
        auto* g = reinterpret_cast<CountingGain*>(self);
        g->calls.fetch_add(1);
        for (std::uint32_t c = 0; c < num_channels; ++c)
            for (std::uint32_t f = 0; f < frames; ++f) channels[c][f] *= g->gain;
    }
    std::uintptr_t address() { return reinterpret_cast<std::uintptr_t>(&rt); }
};

}  // namespace vantoli::test
