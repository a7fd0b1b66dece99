/*
 * Answers the requests plug-ins make of their host. Each call finds its instance through the
 * effect, then a switch on the opcode replies from constants, reads the instance's HostState, or
 * changes the instance by storing a parameter value or queuing a UI event. Cases that need the
 * instance test for it first and answer 0 without it.
 */
#include "vantoli/backend/vst/vst_host.h"

#include <atomic>
#include <cstring>
#include <string_view>

#include "hostling/vst_header.h"

namespace {

PluginRT* instance_of(AEffect* effect) noexcept {
    return effect ? static_cast<PluginRT*>(effect->user) : nullptr;
}

// Cuts text that does not fit and always ends it with a zero: with capacity 4, "Vantoli" becomes
// "Van".
VstIntPtr copy_text(void* dst, std::string_view text, std::size_t capacity) noexcept {
    if (!dst || capacity == 0) return 0;
    const std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(dst, text.data(), n);
    static_cast<char*>(dst)[n] = '\0';
    return 1;
}

// What this host can do, as plug-ins ask it by name.
bool host_can_do(const void* ptr) noexcept {
    if (!ptr) return false;
    // The bound stops the scan after 64 characters if the plug-in's string has no terminator.
    const std::string_view what(static_cast<const char*>(ptr), ::strnlen(static_cast<const char*>(ptr), 64));
    return what == "sizeWindow" || what == "sendVstTimeInfo" || what == "supplyIdle";
}

}  // namespace

extern "C" VstIntPtr _host_cb(AEffect* effect, std::int32_t opcode, std::int32_t index, VstIntPtr value,
                              void* ptr, float opt) {
    PluginRT* rt = instance_of(effect);
    HostState* host = rt ? rt->host : nullptr;
    switch (opcode) {
        case vst2::audioMasterVersion:
            return 2400;
        case vst2::audioMasterCurrentId:
            return effect ? effect->uniqueID : 0;
        // The index comes from the plug-in, so one outside the parameter array is dropped rather
        // than written.
        case vst2::audioMasterAutomate:
            // The plug-in's own editor moved a parameter: keep the shadow in step, so saved state
            // and presets see the value the listener set.
            if (rt && rt->params && index >= 0 && index < rt->num_params)
                std::atomic_ref<float>(rt->params[index]).store(opt, std::memory_order_relaxed);
            return 0;
        case vst2::audioMasterGetTime:
            // Hands out the address of the host's own struct, which must therefore outlive the
            // plug-in's use of it.
            return host ? reinterpret_cast<VstIntPtr>(&host->time_info) : 0;
        case vst2::audioMasterSizeWindow: {
            if (!rt || !rt->ui_queue) return 0;
            UiEvent event{};
            // In this request index carries the width and value the height.
            event.type = 1;
            event.arg1 = index;
            event.arg2 = static_cast<std::int32_t>(value);
            return uiq_push(rt->ui_queue, event);
        }
        case vst2::audioMasterGetSampleRate:
            // The reply is an integer, so any fraction of the rate is lost.
            return host ? static_cast<VstIntPtr>(host->sample_rate) : 0;
        case vst2::audioMasterGetBlockSize:
            return host ? host->block_size : 0;
        case vst2::audioMasterGetAutomationState:
            return 1;  // automation off
        case vst2::audioMasterGetVendorString:
            return copy_text(ptr, "Vantoli", vst2::kVstMaxVendorStrLen);
        case vst2::audioMasterGetProductString:
            return copy_text(ptr, "Vantoli", vst2::kVstMaxProductStrLen);
        case vst2::audioMasterGetVendorVersion:
            return 1;
        case vst2::audioMasterCanDo:
            return host_can_do(ptr) ? 1 : 0;
        case vst2::audioMasterGetLanguage:
            return 1;  // English
        default:
            return 0;
    }
}
