/*
 * Builds the per-user folder paths from Qt's standard locations, each kept in a function-local
 * static with thread-safe initialisation. Asking for a path creates nothing on disk; that takes
 * ensure_dir or ensure_parent.
 */
#include "vantoli/core/user_dirs.h"

#include <QStandardPaths>
#include <QString>
#include <system_error>

namespace vantoli {

namespace {

Path location(QStandardPaths::StandardLocation kind) {
    return Path(QStandardPaths::writableLocation(kind).toStdString()) / APP_NAME;
}

}  // namespace

const Path& USER_DATA_DIR() {
    static const Path p = location(QStandardPaths::GenericDataLocation);
    return p;
}
const Path& USER_CONFIG_DIR() {
    static const Path p = location(QStandardPaths::GenericConfigLocation);
    return p;
}
const Path& USER_CACHE_DIR() {
    static const Path p = location(QStandardPaths::GenericCacheLocation);
    return p;
}
const Path& USER_LOG_DIR() {
    static const Path p = USER_CACHE_DIR() / "log";
    return p;
}

const Path& ensure_dir(const Path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // A path that exists but is no folder ends in the same exception type as a failed creation.
    if (!ec && !std::filesystem::is_directory(path)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) throw std::filesystem::filesystem_error("cannot create folder", path, ec);
    return path;
}

const Path& ensure_parent(const Path& path) {
    // A bare file name such as "a.txt" has an empty parent, so there is nothing to create.
    const Path parent = path.parent_path();
    if (!parent.empty()) ensure_dir(parent);
    return path;
}

}  // namespace vantoli
