/*
 * Wraps the C library's heap controls, picked at compile time, so callers need no platform checks.
 */
#include "vantoli/core/memory_release.h"

#include <cstdlib>  // tells which C library this is

#if defined(__GLIBC__) || defined(_WIN32)
#include <malloc.h>
#endif

namespace vantoli {

void settle_allocator_thresholds() {
#if defined(__GLIBC__)
    // Setting a threshold explicitly also stops glibc from adjusting it by itself.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
#endif
}

bool release_free_memory() {
#if defined(__GLIBC__)
    return malloc_trim(0) != 0;
#elif defined(_WIN32)
    return _heapmin() == 0;
#else
    return false;
#endif
}

}  // namespace vantoli
