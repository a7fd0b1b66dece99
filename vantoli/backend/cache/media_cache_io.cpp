/*
 * Wraps POSIX open, pwrite and close so that a failed open or write surfaces as an IoError naming
 * the path, and derives a short hash tag from text.
 */
#include "vantoli/backend/cache/media_cache_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <QHash>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vantoli/core/errors.h"

namespace vantoli::media_cache_detail {

namespace fs = std::filesystem;

Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

// Reads errno, so call it straight after the failed system call, before anything else can change
// it.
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
        // After a short write of 3 of 10 bytes at offset 100, the next round writes 7 at 103.
        data += w;
        n -= static_cast<std::size_t>(w);
        offset += w;
    }
}

int open_image_for_update(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw_file_error("cannot open", p);
    return fd;
}

std::string url_hex4(std::string_view text) {
    const auto h = qHash(QByteArray(text.data(), static_cast<qsizetype>(text.size())), 0);
    char buf[8];
    // Keeps the low 16 bits, zero-padded: 0x1002f gives "002f", so different texts can share a
    // result.
    std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(h & 0xffffu));
    return buf;
}

}  // namespace vantoli::media_cache_detail
