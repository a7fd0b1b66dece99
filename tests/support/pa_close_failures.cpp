#include "support/pa_close_failures.h"

#include <dlfcn.h>
#include <portaudio.h>

#include <atomic>

namespace vantoli::test {

namespace {
std::atomic<int> closes_to_fail{0};
std::atomic<int> closes_failed{0};
}  // namespace

void fail_next_pa_closes(int count) { closes_to_fail.store(count); }

int failed_pa_closes() { return closes_failed.load(); }

}  // namespace vantoli::test

// Defined in the program, this takes the place of the library's for every caller in it; the
// library's own is reached through the next definition in the lookup order.
extern "C" PaError Pa_CloseStream(PaStream* stream) {
    using vantoli::test::closes_failed;
    using vantoli::test::closes_to_fail;
    for (int n = closes_to_fail.load(); n > 0;) {
        if (closes_to_fail.compare_exchange_weak(n, n - 1)) {
            closes_failed.fetch_add(1);
            return paInternalError;
        }
    }
    using Close = PaError (*)(PaStream*);
    static const auto real = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "Pa_CloseStream"));
    return real ? real(stream) : paInternalError;
}
