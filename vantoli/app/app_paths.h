#pragma once

#include <filesystem>

// Where the program keeps its files. Every path is absolute, worked out once on first use and
// fixed for the rest of the run; everything else takes these paths by name.
namespace vantoli {

using Path = std::filesystem::path;

inline constexpr const char* APP_NAME = "Vantoli";
inline constexpr const char* APP_AUTHOR = "Doranvelt";

// The per-user base folders (on Linux the XDG data, configuration and cache folders).
const Path& USER_DATA_DIR();
const Path& USER_CONFIG_DIR();
const Path& USER_CACHE_DIR();
const Path& USER_LOG_DIR();

// The folder of the running executable, links resolved.
Path app_dir();
const Path& BASE_DIR();

struct DesignerDirectories {
    static const Path& DEF_STYLE_PATH();
    static const Path& TRANSLATIONS();
};

struct UserDirectories {
    struct DATA {
        static const Path& STORAGE_PATH();
        static const Path& BOOKS_DB_FILE();
        static const Path& EQ_DEF_PATH();
    };
    struct CONFIG {
        static const Path& STYLES_PATH();
    };
    struct CACHE {
        static const Path& HOSTLINGS_LIST_CACHE_FILE();
        static const Path& BOOK_COVERS_DIR();
        static const Path& BOOK_PLAYLISTS_DIR();
        static const Path& MEDIA_STREAMS_DIR();
    };
};

// Create the folder (or the folder holding the file) with every missing parent; an existing
// folder is fine. Each returns the path it was given and throws std::filesystem::filesystem_error
// when a folder cannot be created.
const Path& ensure_dir(const Path& path);
const Path& ensure_parent(const Path& path);

// Creates the shared per-user folders; running it again changes nothing.
void init_user_storage();

}  // namespace vantoli
