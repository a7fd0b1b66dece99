#pragma once

// An address-space limit a little above what the process maps now, as on a machine short of
// memory: a single allocation larger than the headroom fails (std::bad_alloc, a null from
// malloc), smaller ones go on. The limit lasts for the object's life; it binds every thread of
// the process, so hold it only while the work under test runs. The sanitizers map far more than
// any limit allows, so under them it is never set (ok() is false).

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace vantoli::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTOLI_ADDRESS_SPACE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VANTOLI_ADDRESS_SPACE_SANITIZED 1
#endif
#endif

// The bytes the process maps now (its virtual size), or 0 when that cannot be read.
inline std::uint64_t mapped_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long pages = 0;
    const bool read = std::fscanf(f, "%llu", &pages) == 1;
    std::fclose(f);
    return read ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(std::uint64_t headroom) {
#ifndef VANTOLI_ADDRESS_SPACE_SANITIZED
        const std::uint64_t now = mapped_bytes();
        if (now == 0 || ::getrlimit(RLIMIT_AS, &_old) != 0) return;
        rlimit lim = _old;
        lim.rlim_cur = static_cast<rlim_t>(now + headroom);
        _ok = ::setrlimit(RLIMIT_AS, &lim) == 0;
#else
        (void)headroom;
#endif
    }
    ~AddressSpaceLimit() {
        if (_ok) ::setrlimit(RLIMIT_AS, &_old);
    }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

    // Whether the limit is in force.
    bool ok() const { return _ok; }

private:
    rlimit _old{};
    bool _ok = false;
};

}  // namespace vantoli::test
