#include "vantoli/backend/vst/vst_chain.h"

#include <algorithm>
#include <cstring>

#include "vantoli/core/errors.h"

namespace vantoli {

namespace {

// More channels than any real effect has; a plug-in reporting more is taken as broken.
constexpr std::uint32_t kMaxPluginChannels = 256;
constexpr std::uint32_t kMinPieceFrames = 64;
constexpr std::uint32_t kMaxPieceFrames = 65536;

struct SlotRT {
    PluginRT* rt;
    std::uint32_t num_in;
    std::uint32_t num_out;
};

// The structure the address points at. Plain data only, so the entry sits at offset 0.
struct ChainRT {
    EffectsChainRT entry;
    std::uint32_t channels;  // built for
    std::uint32_t width;     // channels in each bank: enough for every plug-in's inputs and outputs
    std::uint32_t capacity;  // frames per bank channel
    std::uint32_t count;
    SlotRT* slots;
    float* banks[2];  // width x capacity each, channel c at c * capacity
    float** in_ptrs;  // width pointers each, refilled per call
    float** out_ptrs;
};

void run_plugin(ChainRT* c, const SlotRT& slot, float* src, float* dst, std::uint32_t k, std::uint32_t len) noexcept {
    PluginRT* rt = slot.rt;
    const std::size_t cap = c->capacity;
    // Inputs beyond the audio carried get silence rather than what an earlier plug-in left there.
    if (slot.num_in > k)
        for (std::uint32_t ch = k; ch < slot.num_in; ++ch) std::memset(src + ch * cap, 0, len * sizeof(float));
    // Outputs the plug-in does not write pass the input on.
    for (std::uint32_t ch = slot.num_out; ch < k; ++ch) std::memcpy(dst + ch * cap, src + ch * cap, len * sizeof(float));
    const std::int32_t bs = rt->host ? rt->host->block_size : 0;
    const std::uint32_t piece = bs > 0 ? static_cast<std::uint32_t>(bs) : len;
    for (std::uint32_t off = 0; off < len;) {
        const std::uint32_t m = std::min(piece, len - off);
        for (std::uint32_t ch = 0; ch < c->width; ++ch) {
            c->in_ptrs[ch] = src + ch * cap + off;
            c->out_ptrs[ch] = dst + ch * cap + off;
        }
        plugin_process(rt, c->in_ptrs, c->out_ptrs, m, k);
        off += m;
    }
}

void chain_process(EffectsChainRT* entry, float* const* channels, std::uint32_t num_channels,
                   std::uint32_t frames) noexcept {
    auto* c = reinterpret_cast<ChainRT*>(entry);
    const std::uint32_t k = std::min(num_channels, c->channels);
    if (k == 0 || c->count == 0) return;
    const std::size_t cap = c->capacity;
    for (std::uint32_t off = 0; off < frames;) {
        const std::uint32_t len = std::min(c->capacity, frames - off);
        int cur = 0;
        bool ran = false;
        for (std::uint32_t ch = 0; ch < k; ++ch)
            std::memcpy(c->banks[0] + ch * cap, channels[ch] + off, len * sizeof(float));
        for (std::uint32_t i = 0; i < c->count; ++i) {
            const SlotRT& slot = c->slots[i];
            if (!hostling_try_lock(slot.rt)) continue;  // the control thread is in it: pass unchanged
            if (slot.rt->effect) {
                run_plugin(c, slot, c->banks[cur], c->banks[cur ^ 1], k, len);
                cur ^= 1;
                ran = true;
            }
            hostling_unlock(slot.rt);
        }
        if (ran)
            for (std::uint32_t ch = 0; ch < k; ++ch)
                std::memcpy(channels[ch] + off, c->banks[cur] + ch * cap, len * sizeof(float));
        off += len;
    }
}

}  // namespace

// Owns every allocation the ChainRT points into.
struct VstChain::Native {
    ChainRT rt{};
    std::vector<SlotRT> slots;
    std::unique_ptr<float[]> banks;
    std::vector<float*> in_ptrs;
    std::vector<float*> out_ptrs;
};

VstChain::VstChain() = default;

VstChain::~VstChain() { close(); }

void VstChain::build(std::vector<std::shared_ptr<Hostling>> plugins, int channels) {
    if (_built) throw ValueError("VST chain is already built");
    if (plugins.empty()) throw ValueError("VST chain needs at least one plugin");
    for (const auto& p : plugins)
        if (!p) throw ValueError("VST chain plugin is missing");

    auto native = std::make_unique<Native>();
    const std::uint32_t ch = static_cast<std::uint32_t>(std::max(channels, 1));
    std::uint32_t width = ch;
    std::uint32_t capacity = kMinPieceFrames;
    for (const auto& p : plugins) {
        auto* rt = reinterpret_cast<PluginRT*>(p->rt_ptr());
        const auto in = static_cast<std::uint32_t>(std::max(p->num_inputs(), 0));
        const auto out = static_cast<std::uint32_t>(std::max(p->num_outputs(), 0));
        if (in > kMaxPluginChannels || out > kMaxPluginChannels)
            throw Error("VST plugin reports too many channels: " + p->dll_path());
        width = std::max({width, in, out});
        if (rt->host && rt->host->block_size > 0)
            capacity = std::max(capacity, static_cast<std::uint32_t>(rt->host->block_size));
        native->slots.push_back(SlotRT{rt, in, out});
    }
    capacity = std::min(capacity, kMaxPieceFrames);
    const std::size_t bank_floats = static_cast<std::size_t>(width) * capacity;
    native->banks = std::make_unique<float[]>(bank_floats * 2);  // zeroed
    native->in_ptrs.assign(width, nullptr);
    native->out_ptrs.assign(width, nullptr);

    ChainRT& rt = native->rt;
    rt.entry.process = &chain_process;
    rt.channels = ch;
    rt.width = width;
    rt.capacity = capacity;
    rt.count = static_cast<std::uint32_t>(native->slots.size());
    rt.slots = native->slots.data();
    rt.banks[0] = native->banks.get();
    rt.banks[1] = native->banks.get() + bank_floats;
    rt.in_ptrs = native->in_ptrs.data();
    rt.out_ptrs = native->out_ptrs.data();

    _native = std::move(native);
    _plugins = std::move(plugins);
    _built = true;
}

std::uintptr_t VstChain::rt_ptr() const noexcept {
    return _native ? reinterpret_cast<std::uintptr_t>(&_native->rt.entry) : 0;
}

void VstChain::close() noexcept {
    _native.reset();
    _plugins.clear();
}

}  // namespace vantoli
