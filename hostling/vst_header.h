#pragma once

// The fixed records that hostling shares with native code outside it: the host callback reads
// them through AEffect.user, the effects chain hands PluginRT to plugin_process on the audio
// thread. Their field order, widths and sizes never change.

#include <cstddef>
#include <cstdint>

#include "hostling/vst2_abi.h"

#if defined(HOSTLING_BUILDING)
#define HOSTLING_API __attribute__((visibility("default")))
#else
#define HOSTLING_API
#endif

extern "C" {

// One message from a plug-in to the control side. Type 1: the plug-in wants its editor resized
// to arg1 x arg2. The last 12 bytes ride along untouched.
struct UiEvent {
    std::int32_t type;
    std::int32_t arg1;
    std::int32_t arg2;
    std::uint8_t rest[12];
};

// 256 events; one producer (the thread the plug-in calls back on) writes `write`, one consumer
// (the control thread) writes `read`. Both counters run freely and wrap; slot = counter mod 256.
struct UiQueue {
    UiEvent events[256];
    std::uint32_t write;
    std::uint32_t read;
};

struct ParamChange {
    std::int32_t index;
    float value;
};

// Parameter changes from the control thread to the audio thread; 1024 fit.
struct ParamQueue {
    std::uint32_t write;
    std::uint32_t read;
    ParamChange entries[1024];
};

// What a plug-in may ask its host about the running format; time_info is kept ready as the answer
// to a time query.
struct HostState {
    double sample_rate;
    std::int32_t block_size;
    std::int32_t reserved0;
    std::uint64_t reserved_a;
    std::uint64_t reserved_b;
    VstTimeInfo time_info;
    double tempo;
    std::int32_t time_sig_numerator;
    std::int32_t time_sig_denominator;
};

// One per plug-in instance, alive as long as the instance. `proc_lock` is changed only by atomic
// compare-and-swap: 0 free, 1 taken. The audio thread holds it for every plugin_process call.
struct PluginRT {
    AEffect* effect;
    void* module;
    std::uint64_t reserved0;
    HostState* host;
    std::int32_t skip_blocks;
    std::int32_t reserved1;
    UiQueue* ui_queue;
    std::int32_t num_params;
    std::int32_t reserved2;
    float* params;
    ParamQueue* param_queue;
    std::int32_t proc_lock;
    std::int32_t reserved3;
};

// Stores the event; 1 when stored, 0 when the queue was full (the event is lost).
HOSTLING_API int uiq_push(UiQueue* queue, UiEvent event);

// The real-time entry, called once per plug-in and block while the caller holds rt->proc_lock:
// applies the queued parameter changes, then runs the plug-in or copies the audio through.
HOSTLING_API void plugin_process(PluginRT* rt, float** inputs, float** outputs, std::uint32_t frames,
                                 std::uint32_t channels);

}  // extern "C"

static_assert(sizeof(UiEvent) == 24);
static_assert(offsetof(UiQueue, write) == 6144);
static_assert(offsetof(UiQueue, read) == 6148);
static_assert(sizeof(UiQueue) == 6152);
static_assert(sizeof(ParamChange) == 8);
static_assert(offsetof(ParamQueue, entries) == 8);
static_assert(sizeof(ParamQueue) == 8200);
static_assert(offsetof(HostState, block_size) == 8);
static_assert(offsetof(HostState, reserved_a) == 16);
static_assert(offsetof(HostState, reserved_b) == 24);
static_assert(offsetof(HostState, time_info) == 32);
static_assert(offsetof(HostState, tempo) == 120);
static_assert(offsetof(HostState, time_sig_numerator) == 128);
static_assert(offsetof(HostState, time_sig_denominator) == 132);
static_assert(sizeof(HostState) == 136);
static_assert(offsetof(PluginRT, module) == 8);
static_assert(offsetof(PluginRT, host) == 24);
static_assert(offsetof(PluginRT, skip_blocks) == 32);
static_assert(offsetof(PluginRT, ui_queue) == 40);
static_assert(offsetof(PluginRT, num_params) == 48);
static_assert(offsetof(PluginRT, params) == 56);
static_assert(offsetof(PluginRT, param_queue) == 64);
static_assert(offsetof(PluginRT, proc_lock) == 72);
static_assert(sizeof(PluginRT) == 80);
