// A plug-in that keeps its state as one opaque chunk and offers no parameters.
#include <cstring>
#include <string>

#include "plugin_common.h"

namespace {

// One chunk for the whole library file: its instances share it, and fixture_reset() does not
// restore it.
std::string g_chunk = "chunk-state-v1";

VstIntPtr dispatcher(AEffect* e, std::int32_t opcode, std::int32_t index, VstIntPtr value, void* ptr, float opt) {
    fixture::log_call(e, opcode, index, value, opt);
    VstIntPtr result = 0;
    // This must return at once when handled: after effClose, `e` is already freed.
    if (fixture::common_dispatch(e, opcode, index, value, ptr, result)) return result;
    switch (opcode) {
        case vst2::effGetChunk:
            // The host gets a pointer into g_chunk, not a copy; it holds only until the next
            // effSetChunk.
            if (ptr) *static_cast<void**>(ptr) = g_chunk.data();
            return static_cast<VstIntPtr>(g_chunk.size());
        case vst2::effSetChunk:
            // A null or empty chunk leaves the old one in place, yet the answer is still 1.
            if (ptr && value > 0) g_chunk.assign(static_cast<const char*>(ptr), static_cast<std::size_t>(value));
            return 1;
        default:
            return 0;
    }
}

void process(AEffect* e, float** inputs, float** outputs, std::int32_t frames) {
    fixture::instance_of(e)->process_calls.fetch_add(1);
    for (std::int32_t c = 0; c < e->numOutputs && c < e->numInputs; ++c)
        std::memmove(outputs[c], inputs[c], static_cast<std::size_t>(frames) * sizeof(float));
}

}  // namespace

// The |= keeps effFlagsCanReplacing, which reset_config has just set.
FIXTURE_COMMON_EXPORTS("Vantoli Chunk", "Chunk Fixture", 0x56434B31,
                       (fixture::g_config.num_params = 0, fixture::g_config.num_programs = 1,
                        fixture::g_config.flags |= vst2::effFlagsProgramChunks))

FIXTURE_EXPORT AEffect* VSTPluginMain(audioMasterCallback) { return fixture::make_instance(&dispatcher, &process); }
