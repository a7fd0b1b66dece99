/*
 * Builds the program's file locations by joining fixed names onto a few roots: the executable's
 * folder for shipped resources, and the per-user data, config and cache folders for the rest. Each
 * accessor keeps its path in a function-local static, which C++ initialises once even when threads
 * race to it, so callers may hold on to the returned reference. The accessors only name a place;
 * init_user_storage makes the folders, so it has to run before code that expects to write into
 * them.
 */
#include "vantoli/app/app_paths.h"

#include <QStandardPaths>
#include <QString>
#include <system_error>

namespace vantoli {

Path app_dir() {
    std::error_code ec;
    // The error_code form does not throw when the link cannot be resolved; the working folder then
    // stands in, and the resources are looked for wherever the program was started.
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

const std::vector<std::string>& VST_FOLDERS() {
    static const std::vector<std::string> folders = [] {
        // An unset variable still leaves its entry in the list, so there are five entries in fixed
        // positions, and a reader has to cope with an empty one.
        const QString vst2 = qEnvironmentVariable("VST2_PATH").trimmed();
        const Path home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation).toStdString();
        return std::vector<std::string>{UserDirectories::DATA::EQ_DEF_PATH().string(), vst2.toStdString(),
                                        (home / ".vst").string(), "/usr/lib/vst", "/usr/local/lib/vst"};
    }();
    return folders;
}

void init_user_storage() {
    ensure_dir(USER_DATA_DIR());
    ensure_dir(USER_CACHE_DIR());
    ensure_dir(USER_CONFIG_DIR());
    ensure_dir(USER_LOG_DIR());
    // Some of these paths name a file, so only the folder around it is made: for state.bin that is
    // "data" under the user's data folder. Making the path itself would put a folder where the
    // file belongs.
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
