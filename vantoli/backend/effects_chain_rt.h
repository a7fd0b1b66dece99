#pragma once

#include <cstdint>

namespace vantoli {

// What an effects-chain address points at: a native chain whose first member is its real-time
// entry. The output callback calls it once per block with `num_channels` planar buffers of
// `frames` floats, processed in place. It must not allocate, lock or block.
struct EffectsChainRT {
    void (*process)(EffectsChainRT* chain, float* const* channels, std::uint32_t num_channels,
                    std::uint32_t frames) noexcept;
};

}  // namespace vantoli
