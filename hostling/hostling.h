#pragma once

// hostling wraps exactly one VST2 effect plug-in instance: it loads the plug-in's library, opens
// the plug-in with the host's sample rate and block size, answers identity and parameter
// questions, drives the plug-in's editor and closes it again. Every operation runs on one control
// thread (or in a scan probe's own process); the audio thread only ever reaches the instance
// through its PluginRT record and the exported plugin_process.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "hostling/vst_header.h"

namespace vantoli {

struct HostlingIdentity {
    std::int32_t unique_id = 0;
    std::string effect_name;
    std::string vendor;
    std::string product;
    bool operator==(const HostlingIdentity&) const = default;
};

// One event taken from the UI queue: ("size_window", width, height).
struct HostlingUiEvent {
    std::string kind;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const HostlingUiEvent&) const = default;
};

// A parameter value as saved documents carry it: a number, a text that should spell one, or
// anything else (which cannot be set).
using ParamValue = std::variant<std::monostate, double, std::string>;

class HOSTLING_API Hostling {
public:
    // Throws std::bad_alloc when the instance's records cannot be allocated.
    Hostling();
    virtual ~Hostling();
    Hostling(const Hostling&) = delete;
    Hostling& operator=(const Hostling&) = delete;

    // Opens the plug-in of the library at `dll_path` (a library is mapped once per path and stays
    // mapped). Does nothing while a plug-in is loaded. Throws std::runtime_error
    // "LoadLibraryA failed: ..." when the library cannot be loaded and "Failed to create AEffect
    // (VSTPluginMain/main not found or returned NULL)" when it offers no plug-in;
    // std::bad_alloc when the parameter shadow cannot be allocated.
    virtual void load(const std::string& dll_path, double sample_rate, std::int32_t block_size);
    virtual std::int32_t unique_id();
    virtual HostlingIdentity get_identity();
    // "vst2:" and the unique id as eight upper-case hexadecimal digits.
    virtual std::string type_key();
    virtual void set_host_state(double sample_rate, std::int32_t block_size);
    // Both wait at most 50 ms for the audio thread to leave the plug-in; false when they did not
    // get in (nothing changed) or nothing is loaded.
    virtual bool update_sample_rate(double sample_rate);
    virtual bool update_block_size(std::int32_t block_size);
    virtual std::int32_t num_params();
    virtual float get_param(std::int32_t idx);
    // Re-reads every parameter unless the audio thread is inside the plug-in right now.
    virtual bool refresh_params_shadow();
    // With apply_now the value goes to the plug-in at once when the audio thread is not inside
    // it; otherwise it is queued for the next block (a full queue drops it).
    virtual void set_param(std::int32_t idx, float val, bool apply_now = false);
    virtual std::vector<double> get_params_bulk();
    // Sets parameters 0 .. min(count, values) - 1 in order; a value that is no number is skipped.
    virtual void set_params_bulk(const std::vector<ParamValue>& values, bool apply_now = false);
    virtual std::int32_t num_inputs();
    virtual std::int32_t num_outputs();
    // Sends the plug-in its shutdown calls and lets the library go. When the audio thread does
    // not leave the plug-in within 250 ms nothing is sent and the instance stays loaded; the
    // caller may try again later (see is_loaded).
    virtual void close();
    virtual bool has_editor();
    virtual void open_editor(std::uintptr_t parent_hwnd);
    virtual void close_editor();
    virtual std::uintptr_t rt_ptr();
    virtual std::pair<int, int> get_editor_rect();
    virtual std::vector<HostlingUiEvent> poll_ui_events();

    bool is_loaded() const noexcept { return _loaded != 0; }
    bool editor_is_open() const noexcept { return _editor_open != 0; }
    const std::string& dll_path() const noexcept { return _dll_path; }

    // How many open instances hold the library of this path (0 when it was never loaded or all
    // have closed).
    static int module_refcount(const std::string& dll_path);

private:
    bool plugin_open() const noexcept;

    PluginRT* _rt = nullptr;
    int _loaded = 0;
    std::int32_t _num_inputs = 0;
    std::int32_t _num_outputs = 0;
    int _editor_open = 0;
    std::string _dll_path;
};

// The processing lock of an instance, for the effects chain and tests. Acquiring spins on a
// steady clock; it never sleeps or yields.
HOSTLING_API bool hostling_try_lock(PluginRT* rt) noexcept;
HOSTLING_API bool hostling_lock(PluginRT* rt, std::int64_t timeout_us) noexcept;
HOSTLING_API void hostling_unlock(PluginRT* rt) noexcept;

// Text bytes as UTF-8, each invalid sequence replaced by U+FFFD.
HOSTLING_API std::string hostling_decode_utf8(const char* bytes, std::size_t size);
// A loosely typed value as a number, the way stored texts spell numbers; nothing when it is none.
HOSTLING_API bool hostling_param_value(const ParamValue& value, double& out) noexcept;

}  // namespace vantoli
