#include "vantoli/app/app_paths.h"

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

Path app_dir() {
    std::error_code ec;
    const Path exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (!ec) return exe.parent_path();
    return std::filesystem::absolute(std::filesystem::current_path());
}

const Path& BASE_DIR() {
    static const Path p = app_dir();
    return p;
}

const Path& DesignerDirectories::DEF_STYLE_PATH() {
    static const Path p = BASE_DIR() / "ui" / "resources" / "styles";
    return p;
}
const Path& DesignerDirectories::TRANSLATIONS() {
    static const Path p = BASE_DIR() / "ui" / "resources" / "translations";
    return p;
}

const Path& UserDirectories::DATA::STORAGE_PATH() {
    static const Path p = USER_DATA_DIR() / "data" / "state.bin";
    return p;
}
const Path& UserDirectories::DATA::BOOKS_DB_FILE() {
    static const Path p = USER_DATA_DIR() / "app" / "books_db.json";
    return p;
}
const Path& UserDirectories::DATA::EQ_DEF_PATH() {
    static const Path p = USER_DATA_DIR() / "hostlings";
    return p;
}
const Path& UserDirectories::CONFIG::STYLES_PATH() {
    static const Path p = USER_CONFIG_DIR() / "ui" / "styles";
    return p;
}
const Path& UserDirectories::CACHE::HOSTLINGS_LIST_CACHE_FILE() {
    static const Path p = USER_CACHE_DIR() / "vst" / "vst_scan_cache.json";
    return p;
}
const Path& UserDirectories::CACHE::BOOK_COVERS_DIR() {
    static const Path p = USER_CACHE_DIR() / "books" / "covers";
    return p;
}
const Path& UserDirectories::CACHE::BOOK_PLAYLISTS_DIR() {
    static const Path p = USER_CACHE_DIR() / "books" / "playlists";
    return p;
}
const Path& UserDirectories::CACHE::MEDIA_STREAMS_DIR() {
    static const Path p = USER_CACHE_DIR() / "media" / "streams";
    return p;
}

const Path& ensure_dir(const Path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (!ec && !std::filesystem::is_directory(path)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) throw std::filesystem::filesystem_error("cannot create folder", path, ec);
    return path;
}

const Path& ensure_parent(const Path& path) {
    const Path parent = path.parent_path();
    if (!parent.empty()) ensure_dir(parent);
    return path;
}

void init_user_storage() {
    ensure_dir(USER_DATA_DIR());
    ensure_dir(USER_CACHE_DIR());
    ensure_dir(USER_CONFIG_DIR());
    ensure_dir(USER_LOG_DIR());
    ensure_parent(UserDirectories::DATA::STORAGE_PATH());
    ensure_parent(UserDirectories::DATA::BOOKS_DB_FILE());
    ensure_dir(UserDirectories::DATA::EQ_DEF_PATH());
    ensure_parent(UserDirectories::CONFIG::STYLES_PATH());
    ensure_parent(UserDirectories::CACHE::HOSTLINGS_LIST_CACHE_FILE());
    ensure_dir(UserDirectories::CACHE::BOOK_COVERS_DIR());
    ensure_dir(UserDirectories::CACHE::BOOK_PLAYLISTS_DIR());
    ensure_dir(UserDirectories::CACHE::MEDIA_STREAMS_DIR());
}

}  // namespace vantoli
