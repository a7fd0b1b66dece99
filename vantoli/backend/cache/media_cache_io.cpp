#include "vantoli/backend/cache/media_cache_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QHash>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "vantoli/core/atomic_file.h"
#include "vantoli/core/errors.h"

namespace vantoli::media_cache_detail {

namespace fs = std::filesystem;

Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

[[noreturn]] void throw_file_error(const std::string& what, const fs::path& p) {
    throw IoError(what + " " + p.string() + ": " + std::strerror(errno));
}

void write_all_at(int fd, const char* data, std::size_t n, std::int64_t offset, const fs::path& p) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            throw_file_error("cannot write", p);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
        offset += w;
    }
}

namespace {

// flock, retried when a signal cuts the wait short.
int flock_retrying(int fd, int op) {
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Replaces the image at `p`, open at `fd` under the exclusive lock, by a copy of its own, for
// the cache to write in; the other names keep the file as it was.
void replace_by_private_copy(int fd, const fs::path& p) {
    struct stat sb {};
    if (::fstat(fd, &sb) != 0) throw_file_error("cannot read", p);
    // Unsynced, as the image always is.
    AtomicFileWriter copy(p, Durability::Unsynced);
    off_t in = 0;
    while (in < sb.st_size) {
        const ssize_t n = ::copy_file_range(fd, &in, copy.fd(), nullptr, static_cast<std::size_t>(sb.st_size - in), 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) throw IoError("cannot copy " + p.string() + ": the file ended early");
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) throw_file_error("cannot copy", p);
        std::vector<char> buf(1 << 20);
        while (in < sb.st_size) {
            const ssize_t r = ::pread(fd, buf.data(), std::min<std::size_t>(buf.size(), static_cast<std::size_t>(sb.st_size - in)), in);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw_file_error("cannot copy", p);
            if (r == 0) throw IoError("cannot copy " + p.string() + ": the file ended early");
            copy.write(buf.data(), static_cast<std::size_t>(r));
            in += r;
        }
    }
    copy.commit();
}

}  // namespace

int open_image_for_update(const fs::path& p) {
    // Each turn either writes in the image it opened or leaves it for the file now at `p`; an
    // image is given a second name only once, so a few turns are the most there can be.
    for (int attempt = 0; attempt < 16; ++attempt) {
        Fd f{::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)};
        if (f.fd < 0) throw_file_error("cannot open", p);
        // A file system without locks has no shared images either: materialisation needs the lock.
        if (flock_retrying(f.fd, LOCK_SH) != 0) return std::exchange(f.fd, -1);
        struct stat own {}, named {};
        if (::fstat(f.fd, &own) != 0) throw_file_error("cannot read", p);
        if (::stat(p.c_str(), &named) != 0 || !same_file(own, named)) continue;  // replaced or removed meanwhile
        if (own.st_nlink <= 1) return std::exchange(f.fd, -1);
        // A materialised file shares this image: the cache goes on in a copy of its own. One
        // writer makes it; the others find the image replaced once they have the lock.
        if (flock_retrying(f.fd, LOCK_EX) != 0) throw_file_error("cannot lock", p);
        if (::stat(p.c_str(), &named) == 0 && same_file(own, named)) replace_by_private_copy(f.fd, p);
    }
    throw IoError("cannot open " + p.string() + ": the file keeps being replaced");
}

bool lock_image_for_sharing(int fd, const fs::path& p) {
    if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0) return false;
    struct stat own {}, named {};
    if (::fstat(fd, &own) == 0 && ::stat(p.c_str(), &named) == 0 && same_file(own, named) && own.st_nlink >= 1) return true;
    (void)::flock(fd, LOCK_UN);
    return false;
}

std::string url_hex4(std::string_view text) {
    const auto h = qHash(QByteArray(text.data(), static_cast<qsizetype>(text.size())), 0);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(h & 0xffffu));
    return buf;
}

}  // namespace vantoli::media_cache_detail
