/*
 * Carries the effects chain address, gains and mutes from control threads to the audio callback
 * without locks. The address and the attached flag use sequentially consistent order because the
 * hand-over compares several atomics; gains and mutes are independent values, so relaxed order is
 * enough.
 */
#include "vantoli/backend/rt_bridge.h"

namespace vantoli {

void RtBridge::set_chain(std::uintptr_t address) noexcept { _chain.store(address, std::memory_order_seq_cst); }

std::uintptr_t RtBridge::chain() const noexcept { return _chain.load(std::memory_order_seq_cst); }

ChainInUse RtBridge::chain_in_use() const noexcept {
    if (!_attached.load(std::memory_order_seq_cst)) return ChainInUse::none();
    return ChainInUse::of(_chain_inuse.load(std::memory_order_seq_cst));
}

void RtBridge::set_output_attached(bool attached) noexcept {
    // On attaching, the callback may take the current chain with its first block.
    if (attached) _chain_inuse.store(_chain.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
    // Stored after the address above, so a reader that sees the flag raised also sees a primed
    // address.
    _attached.store(attached, std::memory_order_seq_cst);
}

bool RtBridge::output_attached() const noexcept { return _attached.load(std::memory_order_seq_cst); }

void RtBridge::set_pair_gains(double gain_a, double gain_b) noexcept {
    _gain_a.store(static_cast<float>(gain_a), std::memory_order_relaxed);
    _gain_b.store(static_cast<float>(gain_b), std::memory_order_relaxed);
}

void RtBridge::set_pair_mutes(bool mute_a, bool mute_b) noexcept {
    _mute_a.store(mute_a, std::memory_order_relaxed);
    _mute_b.store(mute_b, std::memory_order_relaxed);
}

// If 100 is published but the second read gives 200, the loop publishes 200 and returns it once a
// further read agrees.
std::uintptr_t RtBridge::take_chain() noexcept {
    std::uintptr_t c = _chain.load(std::memory_order_seq_cst);
    for (;;) {
        _chain_inuse.store(c, std::memory_order_seq_cst);
        const std::uintptr_t again = _chain.load(std::memory_order_seq_cst);
        if (again == c) return c;
        c = again;
    }
}

// Muting leaves the stored gain alone, so unmuting brings it back.
RtBridge::PairGains RtBridge::pair_gains() const noexcept {
    PairGains g;
    g.a = _mute_a.load(std::memory_order_relaxed) ? 0.0f : _gain_a.load(std::memory_order_relaxed);
    g.b = _mute_b.load(std::memory_order_relaxed) ? 0.0f : _gain_b.load(std::memory_order_relaxed);
    return g;
}

void RtBridge::run_chain(std::uintptr_t address, float* interleaved, std::uint32_t frames, std::uint32_t stride,
                         float* left, float* right) noexcept {
    auto* rt = reinterpret_cast<EffectsChainRT*>(address);
    if (!rt || !rt->process || stride == 0) return;
    // With one channel, both scratch buffers receive the same sample.
    const std::uint32_t second = stride > 1 ? 1 : 0;
    for (std::uint32_t i = 0; i < frames; ++i) {
        // With a stride of 6, frame 2 uses samples 12 and 13; channels 2 to 5 stay untouched.
        left[i] = interleaved[static_cast<std::size_t>(i) * stride];
        right[i] = interleaved[static_cast<std::size_t>(i) * stride + second];
    }
    float* const channels[2] = {left, right};
    rt->process(rt, channels, stride > 1 ? 2 : 1, frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        interleaved[static_cast<std::size_t>(i) * stride] = left[i];
        // Skipped for one channel, where index + 1 would be the next frame's sample.
        if (stride > 1) interleaved[static_cast<std::size_t>(i) * stride + 1] = right[i];
    }
}

}  // namespace vantoli
