#pragma once

// A real file system of a few hundred kilobytes, a tmpfs mounted in a folder of the test's own, to
// be filled up as a full disk is: writes fail with ENOSPC as they would there. Mounting needs the
// right to (root, or the capability); where it is missing, `mounted()` is false and `why()` says
// so, for the test to skip with.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace vantoli::test {

class SmallFileSystem {
public:
    // Mounted in a folder of its own, or over `at` (made when missing; what it held is hidden
    // while mounted).
    explicit SmallFileSystem(long kilobytes, const QString& at = {}) {
        _root = at.isEmpty() ? _outer.path() + "/fs" : at;
        QDir().mkpath(_root);
        const std::string opts = "size=" + std::to_string(kilobytes) + "k,mode=0755";
        if (::mount("tmpfs", _root.toLocal8Bit().constData(), "tmpfs", 0, opts.c_str()) != 0) {
            _why = std::string("a small file system cannot be mounted here (") + std::strerror(errno) + ")";
            return;
        }
        _mounted = true;
    }
    ~SmallFileSystem() {
        release();
        if (_mounted) ::umount2(_root.toLocal8Bit().constData(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return _mounted; }
    const std::string& why() const { return _why; }
    // The mounted folder.
    const QString& path() const { return _root; }

    // The room left for the files of the test.
    long long free_bytes() const {
        struct statvfs st {};
        if (::statvfs(_root.toLocal8Bit().constData(), &st) != 0) return -1;
        return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
    }

    // Fills the file system with a file of its own until only about `bytes` are left (in whole
    // pages, at least that much). True once it is so.
    bool leave_free(long long bytes) {
        release();
        _filler = ::open((_root + "/.filler").toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (_filler < 0) return false;
        const long long take = (free_bytes() - bytes) / 4096 * 4096;  // whole pages, as the file system counts
        if (take <= 0) return free_bytes() >= bytes;
        static const char zeros[4096] = {};
        for (long long done = 0; done < take;) {
            const ssize_t n = ::write(_filler, zeros, static_cast<size_t>(std::min<long long>(sizeof zeros, take - done)));
            if (n <= 0) return false;
            done += n;
        }
        ::fsync(_filler);
        return free_bytes() >= bytes;
    }
    // Gives back the room the filler took.
    void release() {
        if (_filler < 0) return;
        ::close(_filler);
        _filler = -1;
        ::unlink((_root + "/.filler").toLocal8Bit().constData());
    }

private:
    QTemporaryDir _outer;
    QString _root;
    bool _mounted = false;
    std::string _why;
    int _filler = -1;
};

}  // namespace vantoli::test
