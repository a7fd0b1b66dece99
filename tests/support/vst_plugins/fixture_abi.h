#pragma once

// What the test plug-ins export besides their entry, so tests can shape the next instance and
// see what the host did to it. Each library file has its own copy of this state: tests that need
// a fresh one copy the library to a file of their own.

#include <atomic>
#include <cstdint>

#include "hostling/vst2_abi.h"

extern "C" {

// How the next instance that the entry creates looks. fixture_reset() restores the defaults
// (three parameters 1.0, 0.25, 0.5; stereo in and out; no editor).
struct FixtureConfig {
    std::int32_t num_params;
    std::int32_t num_inputs;
    std::int32_t num_outputs;
    std::int32_t flags;
    std::int32_t unique_id;
    std::int32_t num_programs;
    // Raw bytes the string queries write (no NUL added; the host's buffer is zeroed).
    char effect_name[256];
    std::int32_t effect_name_len;
    char vendor[256];
    std::int32_t vendor_len;
    char product[256];
    std::int32_t product_len;
    std::int32_t has_dispatcher;
    std::int32_t has_set_parameter;
    std::int32_t has_get_parameter;
    std::int32_t has_process_replacing;
    // The first parameter's starting value; the gain applied by processReplacing.
    float default_gain;
};

// One dispatcher call as the plug-in received it.
struct FixtureCall {
    const AEffect* effect;
    std::int32_t opcode;
    std::int32_t index;
    VstIntPtr value;
    float opt;
};

// What each instance keeps (AEffect.object points at it).
struct FixtureInstance {
    AEffect effect;
    float* params;
    std::int32_t program;
    std::atomic<std::int32_t> process_calls;
    std::atomic<std::int32_t> set_parameter_calls;
    std::atomic<std::int32_t> last_block_frames;
    std::atomic<std::int32_t> longest_block_frames;
    // Editor fixture: the child window it made (0 while closed) and its display.
    std::uintptr_t editor_window;
    void* editor_display;
};

FixtureConfig* fixture_config();
void fixture_reset();
std::int32_t fixture_call_count();
FixtureCall fixture_call(std::int32_t i);
// Instances created by the entry and not yet closed with effClose.
std::int32_t fixture_open_instances();
// The load gate (closed: non-zero): a closed gate holds every entry call until it opens. How many
// entry calls have come to it closed, and how many of those it let through only after its 30 s.
void fixture_gate_set(std::int32_t closed);
std::int32_t fixture_gate_entered();
std::int32_t fixture_gate_timeouts();

}  // extern "C"
