// A stereo gain: output = input x parameter 0. Three parameters and three programs; every
// dispatcher call is logged. Built also as the variant whose entry is "main" and as the one that
// hangs when its process exits.
#include <unistd.h>

#include <cstdio>

#include "plugin_common.h"

namespace {

VstIntPtr dispatcher(AEffect* e, std::int32_t opcode, std::int32_t index, VstIntPtr value, void* ptr, float opt) {
    fixture::log_call(e, opcode, index, value, opt);
    VstIntPtr result = 0;
    if (fixture::common_dispatch(e, opcode, index, value, ptr, result)) return result;
    switch (opcode) {
        case vst2::effGetProgramName:
            if (ptr) std::snprintf(static_cast<char*>(ptr), 24, "Program %d", fixture::instance_of(e)->program);
            return 1;
        case vst2::effGetParamName:
            if (ptr) std::snprintf(static_cast<char*>(ptr), 8, index == 0 ? "gain" : "p%d", index);
            return 1;
        default:
            return 0;
    }
}

void process(AEffect* e, float** inputs, float** outputs, std::int32_t frames) {
    FixtureInstance* in = fixture::instance_of(e);
    in->process_calls.fetch_add(1);
    in->last_block_frames.store(frames);
    std::int32_t longest = in->longest_block_frames.load();
    while (frames > longest && !in->longest_block_frames.compare_exchange_weak(longest, frames)) {
    }
    const float g = e->numParams > 0 ? in->params[0] : 1.0f;
    for (std::int32_t c = 0; c < e->numOutputs; ++c) {
        const float* src = e->numInputs > 0 ? inputs[c % e->numInputs] : nullptr;
        float* dst = outputs[c];
        for (std::int32_t i = 0; i < frames; ++i) dst[i] = src ? src[i] * g : 0.0f;
    }
}

}  // namespace

#if defined(FIXTURE_NO_NAME)
// A plug-in that gives neither a name nor a unique id.
FIXTURE_COMMON_EXPORTS("Vantoli Gain", "Gain Fixture", 0x56674E31,
                       (fixture::g_config.effect_name_len = 0, fixture::g_config.unique_id = 0))
#else
FIXTURE_COMMON_EXPORTS("Vantoli Gain", "Gain Fixture", 0x56674E31, (void)0)
#endif

#if defined(FIXTURE_ENTRY_MAIN)
// Older plug-ins export their entry as "main"; C++ reserves that name, so the symbol is named
// explicitly.
FIXTURE_EXPORT AEffect* fixture_entry(audioMasterCallback host) __asm__("main");
FIXTURE_EXPORT AEffect* fixture_entry(audioMasterCallback host)
#else
FIXTURE_EXPORT AEffect* VSTPluginMain(audioMasterCallback host)
#endif
{
    // Plug-ins ask the host for its version before they have an effect to name.
    if (host(nullptr, vst2::audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;
    return fixture::make_instance(&dispatcher, &process);
}

#if defined(FIXTURE_HANG_AT_EXIT)
// Hangs on the way out of the process, after the host has what it asked for.
__attribute__((destructor)) static void hang_on_the_way_out() {
    for (;;) ::sleep(1000);
}
#endif
