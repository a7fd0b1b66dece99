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

// What a back end says about the chain its real-time path may still run: one address, none, or
// unknown (it cannot tell, for instance because it fails to answer). The owner of a replaced
// chain frees it only on an answer that names neither that chain nor "unknown".
class ChainInUse {
public:
    constexpr ChainInUse() noexcept = default;
    static constexpr ChainInUse none() noexcept { return ChainInUse(); }
    static constexpr ChainInUse unknown() noexcept { return ChainInUse(0, false); }
    // 0 is none.
    static constexpr ChainInUse of(std::uintptr_t address) noexcept { return ChainInUse(address, true); }

    constexpr bool known() const noexcept { return _known; }
    // The address in use; 0 for none and for unknown.
    constexpr std::uintptr_t address() const noexcept { return _address; }
    // Whether the chain at `address` (not 0) may still run: always for unknown.
    constexpr bool may_use(std::uintptr_t address) const noexcept {
        return address != 0 && (!_known || _address == address);
    }

    constexpr bool operator==(const ChainInUse&) const noexcept = default;

private:
    constexpr ChainInUse(std::uintptr_t address, bool known) noexcept : _address(address), _known(known) {}
    std::uintptr_t _address = 0;
    bool _known = true;
};

}  // namespace vantoli
