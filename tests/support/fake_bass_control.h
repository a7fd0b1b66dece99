#pragma once

// Test access to the stand-in BASS library (support/fake_bass): its path, and its controls (call
// log, scripted answers, counts). The library is loaded once per file and never unloaded, so the
// back end under test and these controls share one instance of it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantoli::test {

class FakeBass {
public:
    // The stand-in with every function, and the build that lacks BASS_ChannelSetDSPEx.
    static std::string library_path();
    static std::string library_without_dspex_path();

    // Loads the library at `path` and resets it: nothing initialised, no stream, no script, an
    // empty log, one enabled default device.
    explicit FakeBass(const std::string& path = library_path());
    ~FakeBass();  // resets again, so no test leaves a device open for the next
    FakeBass(const FakeBass&) = delete;
    FakeBass& operator=(const FakeBass&) = delete;

    void reset();
    void script(const char* key, long long value = 0, int error_code = 0);
    // Replaces the device list (BASS numbers 1, 2, ... in order).
    void set_devices(const std::vector<std::pair<std::string, unsigned>>& devices);
    void clear_log();
    long long query(const char* key) const;

    // The logged calls, each "Name(args)=result eCODE", optionally only those starting with
    // `prefix`; and the same with the calling thread's id first ("[tid] ...").
    std::vector<std::string> calls(std::string_view prefix = {}) const;
    std::vector<std::string> calls_with_threads() const;

private:
    struct Api;
    Api* _api;
};

// The calling thread's system id, as the call log prints it.
long current_thread_id();

}  // namespace vantoli::test
