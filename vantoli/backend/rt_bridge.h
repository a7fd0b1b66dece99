#pragma once

// What a playback back end's real-time callback shares with the rest of the program: the effects
// chain to run, the two pairs' gains and mutes, and which chain the callback may still be
// running. Both back ends' callbacks read one of these directly, so a new chain, gain or mute
// reaches the audio with its next block, whatever any control thread is busy with, and the owner
// of a replaced chain learns at once whether the audio has left it.
//
// Everything is an atomic. The real-time side (`take_chain`, `pair_gains`, `run_chain`) never
// allocates, locks, throws, logs or waits; the control side may be called from any thread.

#include <atomic>
#include <cstdint>

#include "vantoli/backend/effects_chain_rt.h"

namespace vantoli {

class RtBridge {
public:
    RtBridge() = default;
    RtBridge(const RtBridge&) = delete;
    RtBridge& operator=(const RtBridge&) = delete;

    // --- control side ---
    // The chain the callback runs from its next block; 0: none.
    void set_chain(std::uintptr_t address) noexcept;
    std::uintptr_t chain() const noexcept;
    // The chain the callback may still be running: none while it is not attached, else the
    // address it took for its latest block (or, before its first, the one it will take). Once
    // this names another chain than a replaced one, the callback never touches that one again.
    ChainInUse chain_in_use() const noexcept;
    // Whether a callback that reads this bridge may run. Its owner marks it attached before the
    // callback can first run and detached only once it can run no more.
    void set_output_attached(bool attached) noexcept;
    bool output_attached() const noexcept;
    // Linear gains of pair A and pair B, taken as they are (callers check them).
    void set_pair_gains(double gain_a, double gain_b) noexcept;
    void set_pair_mutes(bool mute_a, bool mute_b) noexcept;

    // --- real-time side ---
    // The chain for this block. It publishes the address before using it and uses it only if it
    // is still current afterwards, so a control thread that replaced the chain and then reads
    // `chain_in_use` either sees the old address (maybe still in use) or knows the callback has
    // moved on.
    std::uintptr_t take_chain() noexcept;
    struct PairGains {
        float a = 1.0f;
        float b = 1.0f;
    };
    // The gains to apply now, a muted pair at 0.
    PairGains pair_gains() const noexcept;
    // Runs the chain at `address` (not 0) in place over the first two channels of `frames`
    // interleaved frames of `stride` channels (a one-channel block goes in as one channel),
    // through the planar scratch `left` and `right`, each at least `frames` long.
    static void run_chain(std::uintptr_t address, float* interleaved, std::uint32_t frames, std::uint32_t stride,
                          float* left, float* right) noexcept;

private:
    std::atomic<std::uintptr_t> _chain{0};
    std::atomic<std::uintptr_t> _chain_inuse{0};
    std::atomic<bool> _attached{false};
    std::atomic<float> _gain_a{1.0f};
    std::atomic<float> _gain_b{1.0f};
    std::atomic<bool> _mute_a{false};
    std::atomic<bool> _mute_b{false};
};

}  // namespace vantoli
