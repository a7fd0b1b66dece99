#pragma once

// A file-size limit below the next write, as a full disk: writes past it fail part-way (the limit
// binds root too). The signal the kernel raises for such a write is ignored while it holds.

#include <sys/resource.h>

#include <csignal>

namespace vantoli::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        _ok = ::getrlimit(RLIMIT_FSIZE, &_old) == 0;
        _old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = _old;
        lim.rlim_cur = bytes;
        _ok = _ok && ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &_old);
        std::signal(SIGXFSZ, _old_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // Whether the limit is in force.
    bool ok() const { return _ok; }

private:
    rlimit _old{};
    void (*_old_handler)(int) = nullptr;
    bool _ok = false;
};

}  // namespace vantoli::test
