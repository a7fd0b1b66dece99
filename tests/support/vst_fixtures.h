#pragma once

// The test plug-ins (tests/support/vst_plugins) for tests and benchmarks: their paths, private
// copies, and their test exports.

#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "vst_plugins/fixture_abi.h"

namespace vantoli::test {

// Path of a built test plug-in: "vst_gain", "vst_editor", "vst_chunk", "vst_gain_main",
// "vst_hang_exit", "vst_no_name", "vst_crash_entry", "vst_hang_entry", "vst_null_entry", "vst_no_entry".
std::string vst_fixture(const std::string& name);

// A copy of the test plug-in in `dir` named `file_name` (default: the fixture's own file name).
// A copy is a library of its own, with a configuration and call log nobody else touches.
std::string copy_vst_fixture(const std::string& name, const QString& dir, const std::string& file_name = {});

// The test exports of one plug-in library, reached through the same mapping that a Hostling
// loading the same path gets.
class FixtureLib {
public:
    explicit FixtureLib(const std::string& path);
    ~FixtureLib();
    FixtureLib(const FixtureLib&) = delete;
    FixtureLib& operator=(const FixtureLib&) = delete;

    FixtureConfig& config() const;
    void reset() const;
    std::vector<FixtureCall> calls() const;
    // The dispatcher opcodes received, in order; those of one effect when it is given.
    std::vector<std::int32_t> opcodes(const AEffect* effect = nullptr) const;
    int open_instances() const;
    // The load gate: closed, every entry call of the library waits in it until it opens.
    void set_gate(bool closed) const;
    int gate_entered() const;
    int gate_timeouts() const;

private:
    void* _handle = nullptr;
    FixtureConfig* (*_config)() = nullptr;
    void (*_reset)() = nullptr;
    std::int32_t (*_call_count)() = nullptr;
    FixtureCall (*_call)(std::int32_t) = nullptr;
    std::int32_t (*_open_instances)() = nullptr;
    void (*_gate_set)(std::int32_t) = nullptr;
    std::int32_t (*_gate_entered)() = nullptr;
    std::int32_t (*_gate_timeouts)() = nullptr;
};

// The fixture instance behind a Hostling's PluginRT address (null when no plug-in is open).
FixtureInstance* fixture_instance(std::uintptr_t plugin_rt);

// What a native plug-in call made outside the control thread fails with.
inline constexpr const char* OFF_THREAD = "native VST operation executed outside its control thread";

}  // namespace vantoli::test
