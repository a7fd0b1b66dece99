// Libraries that never yield a plug-in, one way each: a crash or a hang inside the entry, an
// entry that returns nothing, no entry at all.
#include <unistd.h>

#include <csignal>

#include "hostling/vst2_abi.h"

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

#if defined(FIXTURE_CRASH)
FIXTURE_EXPORT AEffect* VSTPluginMain(audioMasterCallback) {
    std::raise(SIGSEGV);
    return nullptr;
}
#elif defined(FIXTURE_HANG)
FIXTURE_EXPORT AEffect* VSTPluginMain(audioMasterCallback) {
    for (;;) ::sleep(1000);
}
#elif defined(FIXTURE_NULL)
FIXTURE_EXPORT AEffect* VSTPluginMain(audioMasterCallback) { return nullptr; }
#elif defined(FIXTURE_NO_ENTRY)
FIXTURE_EXPORT int fixture_offers_no_plugin() { return 0; }
#else
#error "choose a broken variant"
#endif
