#include "support/fake_bass_control.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "support/fake_bass/fake_bass_abi.h"

namespace vantoli::test {

struct FakeBass::Api {
    fakebass_reset_fn reset;
    fakebass_script_fn script;
    fakebass_set_devices_fn set_devices;
    fakebass_call_log_fn call_log;
    fakebass_clear_log_fn clear_log;
    fakebass_query_fn query;
};

std::string FakeBass::library_path() { return std::string(VANTOLI_TEST_FAKE_BASS_DIR) + "/libbass.so"; }

std::string FakeBass::library_without_dspex_path() {
    return std::string(VANTOLI_TEST_FAKE_BASS_DIR) + "/nodsp/libbass.so";
}

FakeBass::FakeBass(const std::string& path) : _api(new Api{}) {
    // RTLD_NOW makes an unresolved symbol fail here instead of at a first call in mid-test.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(std::string("cannot load the stand-in BASS library: ") + ::dlerror());
    const auto bind = [&](auto& slot, const char* name) {
        void* symbol = ::dlsym(handle, name);
        if (!symbol) throw std::runtime_error(std::string("the stand-in lacks ") + name);
        // dlsym checks only the name, so the field's declared type must match the function's real
        // signature.
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    };
    bind(_api->reset, "fakebass_reset");
    bind(_api->script, "fakebass_script");
    bind(_api->set_devices, "fakebass_set_devices");
    bind(_api->call_log, "fakebass_call_log");
    bind(_api->clear_log, "fakebass_clear_log");
    bind(_api->query, "fakebass_query");
    reset();
}

FakeBass::~FakeBass() {
    reset();
    delete _api;
}

void FakeBass::reset() { _api->reset(); }

void FakeBass::script(const char* key, long long value, int error_code) { _api->script(key, value, error_code); }

void FakeBass::set_devices(const std::vector<std::pair<std::string, unsigned>>& devices) {
    std::vector<const char*> names;
    std::vector<unsigned> flags;
    for (const auto& [name, f] : devices) {
        // Borrows the string inside `devices`; binding the pair by value in the loop would leave
        // these pointers dangling.
        names.push_back(name.c_str());
        flags.push_back(f);
    }
    _api->set_devices(static_cast<int>(devices.size()), names.data(), flags.data());
}

void FakeBass::clear_log() { _api->clear_log(); }

long long FakeBass::query(const char* key) const { return _api->query(key); }

std::vector<std::string> FakeBass::calls_with_threads() const {
    // With no buffer the call only reports the size. That counts one closing byte, which the
    // resize below cuts off, so a size of 1 yields no lines.
    const std::size_t size = _api->call_log(nullptr, 0);
    std::string text(size, '\0');
    _api->call_log(text.data(), text.size());
    text.resize(size - 1);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> FakeBass::calls(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : calls_with_threads()) {
        const auto space = line.find("] ");
        // In "[812] Name()" the "] " is found at 4, so the call starts at 6. The rfind from
        // position 0 tests only the start of the call, and an empty prefix matches every line.
        std::string call = space == std::string::npos ? line : line.substr(space + 2);
        if (call.rfind(prefix, 0) == 0) out.push_back(std::move(call));
    }
    return out;
}

long current_thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

}  // namespace vantoli::test
