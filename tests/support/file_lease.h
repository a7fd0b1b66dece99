#pragma once

// A write lease on a file (fcntl F_SETLEASE): while this holds it, an open of the file by any
// other open file description (another process's, or another thread's open of its own) waits in
// the kernel until the lease is let go. A test holds a reader at the very start of its read this
// way, for as long as it likes up to the system's lease break time (/proc/sys/fs/lease-break-time,
// 45 s by default), after which the kernel lets the open through on its own.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace vantoli::test {

class FileLease {
public:
    // The file must exist; this process must own it.
    explicit FileLease(const std::string& path) {
        _fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        // The kernel tells the holder of a lease that someone waits by a signal, SIGIO unless
        // told otherwise, whose default ends the process; SIGURG's default is to be dropped.
        if (_fd >= 0 && (::fcntl(_fd, F_SETSIG, SIGURG) != 0 || ::fcntl(_fd, F_SETLEASE, F_WRLCK) != 0)) {
            ::close(_fd);
            _fd = -1;
        }
        _since = std::chrono::steady_clock::now();
    }
    ~FileLease() { release(); }
    FileLease(const FileLease&) = delete;
    FileLease& operator=(const FileLease&) = delete;

    bool held() const { return _fd >= 0; }
    // Whether an open of the file is waiting for the lease: the kernel has asked to break it.
    bool asked() const { return _fd >= 0 && ::fcntl(_fd, F_GETLEASE) != F_WRLCK; }
    // Whether the lease has held for less than the kernel gives it: what waits on it cannot have
    // been let through yet.
    bool within_break_time() const {
        long limit = 45;
        if (FILE* f = std::fopen("/proc/sys/fs/lease-break-time", "r")) {
            if (std::fscanf(f, "%ld", &limit) != 1) limit = 45;
            std::fclose(f);
        }
        return std::chrono::steady_clock::now() - _since < std::chrono::seconds(limit) - std::chrono::seconds(2);
    }
    // Lets the waiting opens through.
    void release() {
        if (_fd < 0) return;
        ::fcntl(_fd, F_SETLEASE, F_UNLCK);
        ::close(_fd);
        _fd = -1;
    }

private:
    int _fd = -1;
    std::chrono::steady_clock::time_point _since;
};

}  // namespace vantoli::test
