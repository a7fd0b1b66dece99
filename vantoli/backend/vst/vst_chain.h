#pragma once

// An immutable native effects chain over loaded plug-in instances, for the real-time path of a
// playback back end. The back end only ever sees rt_ptr(), the address of an EffectsChainRT, and
// runs every block through it; the chain runs the plug-ins in order on that thread.
//
// Per block and plug-in, the chain takes the plug-in's processing lock with one compare-and-swap
// and calls plugin_process with input and output buffers of its own, in pieces no longer than the
// plug-in's current block size. A plug-in whose lock the control thread holds (a format change,
// a close) is skipped for that block: the audio passes it unchanged, so the audio thread never
// waits. Nothing on that path allocates, locks a mutex or throws.

#include <cstdint>
#include <memory>
#include <vector>

#include "hostling/hostling.h"
#include "vantoli/backend/effects_chain_rt.h"

namespace vantoli {

class VstChain {
public:
    VstChain();
    ~VstChain();
    VstChain(const VstChain&) = delete;
    VstChain& operator=(const VstChain&) = delete;

    // Builds the native structure for `channels` channels (at least 1) over the instances, in
    // order. Throws ValueError for an empty list, a null instance or a second build, Error for a
    // plug-in with an absurd channel count. The chain keeps the instances alive until it closes.
    void build(std::vector<std::shared_ptr<Hostling>> plugins, int channels);
    // The address of the built chain's EffectsChainRT; 0 before build and after close.
    std::uintptr_t rt_ptr() const noexcept;
    // Releases the native structure (once; later calls do nothing) and the chain's hold on its
    // instances. The instances stay loaded: the next chain holds the same ones.
    void close() noexcept;

    struct Native;

private:
    std::unique_ptr<Native> _native;
    std::vector<std::shared_ptr<Hostling>> _plugins;
    bool _built = false;
};

}  // namespace vantoli
