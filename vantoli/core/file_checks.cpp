/*
 * Answers whether anything, a regular file or a directory is at a path with at most one stat call,
 * which follows symbolic links, so a dangling link counts as absent and a failed call reads as no,
 * whatever its cause.
 */
#include "vantoli/core/file_checks.h"

#include <QFile>
#include <sys/stat.h>

namespace vantoli {

namespace {

bool stat_path(QStringView path, struct stat& st) {
    if (path.isEmpty()) return false;
    // Most paths are ASCII: they go to the system without a conversion on the heap.
    char buf[1024];
    if (path.size() < static_cast<qsizetype>(sizeof buf)) {
        qsizetype i = 0;
        for (; i < path.size(); ++i) {
            const char16_t c = path[i].unicode();
            if (c == 0 || c >= 0x80) break;
            buf[i] = static_cast<char>(c);
        }
        if (i == path.size()) {
            buf[i] = '\0';
            return ::stat(buf, &st) == 0;
        }
    }
    // Paths with a NUL or a non-ASCII character come here, as do those of 1024 characters or more,
    // which leave buf no room for the closing NUL.
    const QByteArray native = QFile::encodeName(path.toString());
    return !native.contains('\0') && ::stat(native.constData(), &st) == 0;
}

}  // namespace

bool path_exists(QStringView path) {
    struct stat st {};
    return stat_path(path, st);
}

bool path_is_file(QStringView path) {
    struct stat st {};
    return stat_path(path, st) && S_ISREG(st.st_mode);
}

bool path_is_directory(QStringView path) {
    struct stat st {};
    return stat_path(path, st) && S_ISDIR(st.st_mode);
}

}  // namespace vantoli
