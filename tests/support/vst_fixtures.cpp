/*
 * Finds and copies the built test plug-ins and reaches the state they export for tests. FixtureLib
 * opens a library by path and looks up its exports once, in the constructor; its other methods
 * call through those pointers, so they read and change live state inside the library rather than a
 * snapshot. fixture_instance takes another way in, from a host's address through the effect to the
 * instance behind it.
 */
#include "support/vst_fixtures.h"

#include <dlfcn.h>

#include <QFile>
#include <stdexcept>

#include "hostling/vst_header.h"

namespace vantoli::test {

std::string vst_fixture(const std::string& name) { return std::string(VANTOLI_TEST_VST_DIR) + "/" + name + ".so"; }

std::string copy_vst_fixture(const std::string& name, const QString& dir, const std::string& file_name) {
    const std::string target = dir.toStdString() + "/" + (file_name.empty() ? name + ".so" : file_name);
    // QFile::copy does not overwrite, so a copy left under this name has to go first. If it cannot
    // be removed, the copy below fails and throws.
    QFile::remove(QString::fromStdString(target));
    if (!QFile::copy(QString::fromStdString(vst_fixture(name)), QString::fromStdString(target)))
        throw std::runtime_error("cannot copy test plug-in " + name + " to " + target);
    return target;
}

FixtureLib::FixtureLib(const std::string& path) {
    // The fixtures all export the same names. RTLD_LOCAL keeps them out of the global lookup, and
    // dlsym on this handle finds this library's own.
    _handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!_handle) throw std::runtime_error(std::string("cannot open test plug-in: ") + ::dlerror());
    _config = reinterpret_cast<FixtureConfig* (*)()>(::dlsym(_handle, "fixture_config"));
    _reset = reinterpret_cast<void (*)()>(::dlsym(_handle, "fixture_reset"));
    _call_count = reinterpret_cast<std::int32_t (*)()>(::dlsym(_handle, "fixture_call_count"));
    _call = reinterpret_cast<FixtureCall (*)(std::int32_t)>(::dlsym(_handle, "fixture_call"));
    _open_instances = reinterpret_cast<std::int32_t (*)()>(::dlsym(_handle, "fixture_open_instances"));
    _gate_set = reinterpret_cast<void (*)(std::int32_t)>(::dlsym(_handle, "fixture_gate_set"));
    _gate_entered = reinterpret_cast<std::int32_t (*)()>(::dlsym(_handle, "fixture_gate_entered"));
    _gate_timeouts = reinterpret_cast<std::int32_t (*)()>(::dlsym(_handle, "fixture_gate_timeouts"));
    // All eight are required, so the methods below call them without a null check.
    if (!_config || !_reset || !_call_count || !_call || !_open_instances || !_gate_set || !_gate_entered ||
        !_gate_timeouts)
        throw std::runtime_error("not a test plug-in with test exports: " + path);
}

// The mapping stays: plug-in libraries are never unmapped while the process runs.
FixtureLib::~FixtureLib() = default;

FixtureConfig& FixtureLib::config() const { return *_config(); }

void FixtureLib::reset() const { _reset(); }

std::vector<FixtureCall> FixtureLib::calls() const {
    std::vector<FixtureCall> out;
    // The count is read once, so calls logged during the loop are left out. Each _call(i) takes
    // the log's lock anew; after a reset in between it returns empty records.
    const std::int32_t n = _call_count();
    for (std::int32_t i = 0; i < n; ++i) out.push_back(_call(i));
    return out;
}

std::vector<std::int32_t> FixtureLib::opcodes(const AEffect* effect) const {
    std::vector<std::int32_t> out;
    for (const FixtureCall& c : calls())
        if (!effect || c.effect == effect) out.push_back(c.opcode);
    return out;
}

int FixtureLib::open_instances() const { return _open_instances(); }

void FixtureLib::set_gate(bool closed) const { _gate_set(closed ? 1 : 0); }
int FixtureLib::gate_entered() const { return _gate_entered(); }
int FixtureLib::gate_timeouts() const { return _gate_timeouts(); }

FixtureInstance* fixture_instance(std::uintptr_t plugin_rt) {
    auto* rt = reinterpret_cast<PluginRT*>(plugin_rt);
    // The cast below holds only for effects built by the fixtures' make_instance, which stores the
    // FixtureInstance in `object`.
    if (!rt || !rt->effect) return nullptr;
    return static_cast<FixtureInstance*>(rt->effect->object);
}

}  // namespace vantoli::test
