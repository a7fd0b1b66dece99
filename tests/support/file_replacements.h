#pragma once

// How often one file has been replaced by a rename (what the atomic writer does to it), from the
// kernel's own record of its folder (inotify): every rename onto the file is counted, however
// fast the next one follows, and nothing has to catch the file between two of them.

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace vantoli::test {

class FileReplacements {
public:
    // The folder must exist; the file need not.
    explicit FileReplacements(const std::filesystem::path& file) : _name(file.filename().string()) {
        _fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // The kernel merges an event into the one queued before it when both are alike (the
        // rename's cookie is not compared), so two renames onto the file read before either is
        // looked at would count once. Each rename's move away from its temporary's own name
        // stands between them.
        if (_fd >= 0 && ::inotify_add_watch(_fd, file.parent_path().c_str(), IN_MOVED_FROM | IN_MOVED_TO) < 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    ~FileReplacements() {
        if (_fd >= 0) ::close(_fd);
    }
    FileReplacements(const FileReplacements&) = delete;
    FileReplacements& operator=(const FileReplacements&) = delete;

    bool ok() const { return _fd >= 0; }

    // The renames onto the file since the watch began. Call it once whatever replaces the file
    // is done (a reported save): the kernel has queued the event before the rename returned.
    int count() {
        alignas(inotify_event) char buf[8192];
        while (_fd >= 0) {
            const ssize_t n = ::read(_fd, buf, sizeof buf);
            if (n <= 0) break;  // EAGAIN: nothing more queued
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && _name == ev->name) ++_count;
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        return _count;
    }

private:
    int _fd = -1;
    std::string _name;
    int _count = 0;
};

}  // namespace vantoli::test
