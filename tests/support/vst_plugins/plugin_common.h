/*
 * Holds the state and behaviour the fixture libraries have in common. A library's source hands its
 * names and a tweak to FIXTURE_COMMON_EXPORTS, which fills g_config when the library loads and
 * defines the test exports. Its entry calls make_instance, which passes the gate and builds an
 * instance from g_config; from then on the library's dispatcher logs each call and leaves the
 * shared opcodes to common_dispatch, until effClose frees the instance. The log and the gate each
 * have a lock, but g_config has none, so change it only while no other thread loads or queries the
 * plug-in.
 */
#pragma once

// The shared body of the test plug-ins, compiled into each library so every library file keeps
// its own configuration and call log.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "fixture_abi.h"
#include "tests/support/wait.h"

// extern "C" keeps the plain name that dlsym looks for, and the default visibility keeps the
// symbol exported even where a build hides the others.
#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

namespace fixture {

// Being static, this state exists once per source file that includes the header, so a library must
// include it from a single source for its entry and its exports to see the same state.
static FixtureConfig g_config;
static std::mutex g_log_lock;
static FixtureCall g_calls[8192];
static std::int32_t g_call_count = 0;
// fixture_reset() leaves this count alone, since instances made before a reset are still open
// after it.
static std::atomic<std::int32_t> g_open_instances{0};

// The load gate: while a test holds it closed, the entry waits in it, so a load takes as long as
// the test wants without anyone sleeping. A host that loads on the very thread the test runs its
// events on would wait in it for good; after the hang guard it gives way and counts that.
static std::mutex g_gate_lock;
static std::condition_variable g_gate_cv;
static bool g_gate_closed = false;
// fixture_reset() opens the gate but sets neither this count nor the timeouts back to 0, so a test
// that shares the library compares with a value it read earlier.
static std::atomic<std::int32_t> g_gate_entered{0};
static std::atomic<std::int32_t> g_gate_timeouts{0};

inline void set_gate(bool closed) {
    {
        // The flag changes under the lock, so an entry in pass_gate cannot check it, miss the
        // change and then sleep through the notification.
        std::lock_guard lock(g_gate_lock);
        g_gate_closed = closed;
    }
    // Several loads may wait at once, and opening the gate lets all of them go.
    g_gate_cv.notify_all();
}

inline void pass_gate() {
    std::unique_lock lock(g_gate_lock);
    if (!g_gate_closed) return;
    // Counted while the lock is still held, which wait_for gives up only as it starts waiting. A
    // test that sees the count rise can therefore open the gate and be sure this entry notices.
    g_gate_entered.fetch_add(1);
    // False means the gate was still closed at the deadline. The load goes on in either case; only
    // the count tells them apart.
    if (!g_gate_cv.wait_for(lock, std::chrono::milliseconds(vantoli::HANG_GUARD_MS), [] { return !g_gate_closed; }))
        g_gate_timeouts.fetch_add(1);
}

// The text must fit the 256 bytes of its field. The NUL is not copied: `len` alone says where the
// text ends.
inline void set_text(char* dst, std::int32_t& len, const char* text) {
    len = static_cast<std::int32_t>(std::strlen(text));
    std::memcpy(dst, text, static_cast<std::size_t>(len));
}

inline void reset_config(const char* name, const char* product, std::int32_t unique_id) {
    // Zeroes the whole struct first, so no bytes of a longer earlier name stay behind a shorter
    // one.
    g_config = FixtureConfig{};
    g_config.num_params = 3;
    g_config.num_inputs = 2;
    g_config.num_outputs = 2;
    g_config.flags = vst2::effFlagsCanReplacing;
    g_config.unique_id = unique_id;
    g_config.num_programs = 3;
    set_text(g_config.effect_name, g_config.effect_name_len, name);
    set_text(g_config.vendor, g_config.vendor_len, "Vantoli Tests");
    set_text(g_config.product, g_config.product_len, product);
    g_config.has_dispatcher = 1;
    g_config.has_set_parameter = 1;
    g_config.has_get_parameter = 1;
    g_config.has_process_replacing = 1;
    g_config.default_gain = 1.0f;
}

inline void log_call(const AEffect* e, std::int32_t opcode, std::int32_t index, VstIntPtr value, float opt) {
    std::lock_guard lock(g_log_lock);
    // Once 8192 calls are held, later ones are dropped and the count stays at 8192, so the log
    // keeps the earliest calls.
    if (g_call_count < static_cast<std::int32_t>(std::size(g_calls)))
        g_calls[g_call_count++] = FixtureCall{e, opcode, index, value, opt};
}

inline FixtureInstance* instance_of(AEffect* e) { return static_cast<FixtureInstance*>(e->object); }

inline void copy_name(void* ptr, const char* text, std::int32_t len) {
    // Tests can write any length into g_config. The clamp keeps the read inside the 256-byte
    // field: -1 copies nothing, 300 copies 256 bytes.
    if (ptr) std::memcpy(ptr, text, static_cast<std::size_t>(std::clamp(len, 0, 256)));
}

inline void set_parameter(AEffect* e, std::int32_t index, float value) {
    FixtureInstance* in = instance_of(e);
    // Counts each call, also one whose index is out of range and changes nothing.
    in->set_parameter_calls.fetch_add(1);
    // Checked against the effect's own numParams, which sized `params`, and not against g_config,
    // which may have changed since.
    if (index >= 0 && index < e->numParams) in->params[index] = value;
}

inline float get_parameter(AEffect* e, std::int32_t index) {
    FixtureInstance* in = instance_of(e);
    return index >= 0 && index < e->numParams ? in->params[index] : 0.0f;
}

// Opcodes every fixture answers alike; returns true when it handled `opcode`.
inline bool common_dispatch(AEffect* e, std::int32_t opcode, std::int32_t index, VstIntPtr value, void* ptr,
                            VstIntPtr& result) {
    FixtureInstance* in = instance_of(e);
    result = 0;
    switch (opcode) {
        case vst2::effClose:
            // The effect lies inside the instance, so deleting `in` frees `e` too. Nobody may
            // touch either afterwards, which is why dispatchers log the call before they come
            // here.
            g_open_instances.fetch_sub(1);
            delete[] in->params;
            delete in;
            return true;
        case vst2::effGetEffectName:
            // Read from g_config at each query, so a changed name shows at once, also on instances
            // already open.
            copy_name(ptr, g_config.effect_name, g_config.effect_name_len);
            result = 1;
            return true;
        case vst2::effGetVendorString:
            copy_name(ptr, g_config.vendor, g_config.vendor_len);
            result = 1;
            return true;
        case vst2::effGetProductString:
            copy_name(ptr, g_config.product, g_config.product_len);
            result = 1;
            return true;
        case vst2::effGetProgram:
            result = in->program;
            return true;
        case vst2::effSetProgram:
            // Kept without a range check: after a set to 7, effGetProgram answers 7 even with
            // three programs.
            in->program = static_cast<std::int32_t>(value);
            return true;
        case vst2::effGetVstVersion:
            result = 2400;
            return true;
        default:
            // The library's own dispatcher decides about the rest; `result` is 0 by then.
            return false;
    }
}

inline AEffect* make_instance(AEffectDispatcherProc dispatcher, AEffectProcessProc process) {
    // The gate comes before any use of g_config, so settings changed while a load is held still
    // shape its instance.
    pass_gate();
    const FixtureConfig& c = g_config;
    auto* in = new FixtureInstance{};
    AEffect& e = in->effect;
    e.magic = vst2::kEffectMagic;
    // A has_ field of 0 leaves the pointer null, so the host meets a plug-in without that
    // callback.
    e.dispatcher = c.has_dispatcher ? dispatcher : nullptr;
    e.setParameter = c.has_set_parameter ? &set_parameter : nullptr;
    e.getParameter = c.has_get_parameter ? &get_parameter : nullptr;
    e.processReplacing = c.has_process_replacing ? process : nullptr;
    e.numPrograms = c.num_programs;
    e.numParams = c.num_params;
    e.numInputs = c.num_inputs;
    e.numOutputs = c.num_outputs;
    e.flags = c.flags;
    e.uniqueID = c.unique_id;
    e.version = 1;
    e.ioRatio = 1.0f;
    // The way back from the effect to its instance; instance_of depends on it.
    e.object = in;
    // A negative num_params reaches the host unchanged in e.numParams, but counts as 0 for the
    // array.
    const std::int32_t n = std::max(c.num_params, 0);
    // One element more than asked for, zeroed, so `params` has an element even without parameters.
    in->params = new float[static_cast<std::size_t>(n) + 1]();
    // With four parameters and the default gain this gives 1.0, 0.25, 0.5, 0.75.
    for (std::int32_t i = 0; i < n; ++i) in->params[i] = i == 0 ? c.default_gain : 0.25f * static_cast<float>(i);
    g_open_instances.fetch_add(1);
    // Points into `in`, which stays allocated until the host sends effClose.
    return &e;
}

}  // namespace fixture

// The exports every fixture library shares.
// TWEAK adjusts fixture::g_config after every reset.
#define FIXTURE_COMMON_EXPORTS(NAME, PRODUCT, UNIQUE_ID, TWEAK)                                       \
    namespace {                                                                                       \
    void configure() {                                                                                \
        fixture::reset_config(NAME, PRODUCT, UNIQUE_ID);                                              \
        TWEAK;                                                                                        \
    }                                                                                                 \
    struct ConfigInit {                                                                               \
        ConfigInit() { configure(); }                                                                 \
    } g_config_init;                                                                                  \
    }                                                                                                 \
    FIXTURE_EXPORT FixtureConfig* fixture_config() { return &fixture::g_config; }                     \
    FIXTURE_EXPORT void fixture_reset() {                                                             \
        configure();                                                                                  \
        fixture::set_gate(false);                                                                     \
        std::lock_guard lock(fixture::g_log_lock);                                                    \
        fixture::g_call_count = 0;                                                                    \
    }                                                                                                 \
    FIXTURE_EXPORT std::int32_t fixture_call_count() {                                                \
        std::lock_guard lock(fixture::g_log_lock);                                                    \
        return fixture::g_call_count;                                                                 \
    }                                                                                                 \
    FIXTURE_EXPORT FixtureCall fixture_call(std::int32_t i) {                                         \
        std::lock_guard lock(fixture::g_log_lock);                                                    \
        return i >= 0 && i < fixture::g_call_count ? fixture::g_calls[i] : FixtureCall{};             \
    }                                                                                                 \
    FIXTURE_EXPORT std::int32_t fixture_open_instances() { return fixture::g_open_instances.load(); } \
    FIXTURE_EXPORT void fixture_gate_set(std::int32_t closed) { fixture::set_gate(closed != 0); }     \
    FIXTURE_EXPORT std::int32_t fixture_gate_entered() { return fixture::g_gate_entered.load(); }     \
    FIXTURE_EXPORT std::int32_t fixture_gate_timeouts() { return fixture::g_gate_timeouts.load(); }
