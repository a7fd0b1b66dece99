#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vantoli/core/user_dirs.h"

// Where the program keeps its files. Every path is absolute, worked out once on first use and
// fixed for the rest of the run; everything else takes these paths by name.
namespace vantoli {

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

// The folders the plug-in scan searches, in this order: the default equaliser folder, the value of
// VST2_PATH trimmed (one folder; empty when unset), ~/.vst, /usr/lib/vst and /usr/local/lib/vst.
// Worked out once; later changes of the environment are not seen.
const std::vector<std::string>& VST_FOLDERS();

// Creates the shared per-user folders; running it again changes nothing.
void init_user_storage();

}  // namespace vantoli
