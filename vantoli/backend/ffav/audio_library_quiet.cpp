#include "vantoli/backend/ffav/audio_library_quiet.h"

#include <dlfcn.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdlib>
#include <mutex>

#include "vantoli/core/stderr_logger.h"

namespace vantoli {

namespace {

// The libraries' own types (alsa/error.h, jack/jack.h), so that neither header is needed here.
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int err, const char* fmt, ...);
using AlsaSetErrorHandler = int (*)(AlsaErrorHandler);
using JackMessageFunction = void (*)(const char* message);
using JackSetMessageFunction = void (*)(JackMessageFunction);

void silent_alsa_error(const char*, int, const char*, int, const char*, ...) {}
void silent_jack_message(const char*) {}

// A function of a library that the process has loaded already (PortAudio needs both), or none:
// a PortAudio built without one of them leaves nothing of it to quiet.
template <class F>
F loaded_symbol(const char* library, const char* name) {
    void* handle = ::dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return nullptr;
    void* symbol = ::dlsym(handle, name);
    // Only this reference goes: the library stays, loaded for PortAudio.
    ::dlclose(handle);
    return reinterpret_cast<F>(symbol);
}

}  // namespace

void quiet_audio_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A listener's own setting wins.
        ::setenv("JACK_NO_START_SERVER", "1", 0);
        if (auto set = loaded_symbol<AlsaSetErrorHandler>("libasound.so.2", "snd_lib_error_set_handler"))
            set(&silent_alsa_error);
        if (auto set = loaded_symbol<JackSetMessageFunction>("libjack.so.0", "jack_set_error_function"))
            set(&silent_jack_message);
        if (auto set = loaded_symbol<JackSetMessageFunction>("libjack.so.0", "jack_set_info_function"))
            set(&silent_jack_message);
    });
}

void quiet_decoder_library() {
    if (StderrLogger::level_from_environment() > LogLevel::Debug) av_log_set_level(AV_LOG_QUIET);
}

}  // namespace vantoli
