/*
 * Tells failures of the machine (memory, a library's set-up) from all others; the check on the
 * exception in flight rethrows it to learn its type.
 */
#include "vantoli/core/blob_read.h"

#include <new>

#include "vantoli/core/errors.h"

namespace vantoli {

bool is_resource_failure(const std::exception& e) noexcept {
    return dynamic_cast<const std::bad_alloc*>(&e) != nullptr || dynamic_cast<const ResourceError*>(&e) != nullptr;
}

bool current_is_resource_failure() noexcept {
    const std::exception_ptr current = std::current_exception();
    // Rethrowing a null pointer is undefined, so a call outside a handler must end here.
    if (!current) return false;
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return is_resource_failure(e);
    } catch (...) {
        return false;
    }
}

}  // namespace vantoli
