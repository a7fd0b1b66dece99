/*
 * Checks where the program's user folders lie, which of them are created up front, and how the two
 * folder-making helpers treat new, existing and blocked paths. The path and storage tests work on
 * the real file system below the HOME of the test process, so HOME must name a private folder
 * before they run. One of them takes the folder tree as a set of relative names and compares it
 * after a second call, which shows that the set-up can be repeated.
 */
#include "vantoli/app/app_paths.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <set>

namespace vantoli {
namespace {

// Collects folders at every depth as paths relative to root and leaves files out. The root must
// exist, since the iterator throws on a missing one.
std::set<std::string> folders_below(const Path& root) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_directory()) out.insert(std::filesystem::relative(e.path(), root).string());
    return out;
}

TEST(AppPaths, PathsLieInThePrivateHomeAndKeepTheirNames) {
    const std::string home = qEnvironmentVariable("HOME").toStdString();
    for (const Path* p : {&USER_DATA_DIR(), &USER_CONFIG_DIR(), &USER_CACHE_DIR(), &USER_LOG_DIR()}) {
        EXPECT_TRUE(p->is_absolute());
        // With start position 0, rfind can match only at index 0, so this is a prefix test.
        EXPECT_EQ(p->string().rfind(home, 0), 0u) << *p;
    }
    EXPECT_EQ(USER_DATA_DIR().filename(), "Vantoli");
    EXPECT_EQ(UserDirectories::DATA::STORAGE_PATH(), USER_DATA_DIR() / "data" / "state.bin");
    EXPECT_EQ(UserDirectories::DATA::BOOKS_DB_FILE(), USER_DATA_DIR() / "app" / "books_db.json");
    EXPECT_EQ(UserDirectories::CONFIG::STYLES_PATH(), USER_CONFIG_DIR() / "ui" / "styles");
    EXPECT_EQ(UserDirectories::CACHE::MEDIA_STREAMS_DIR(), USER_CACHE_DIR() / "media" / "streams");
    EXPECT_EQ(UserDirectories::CACHE::HOSTLINGS_LIST_CACHE_FILE(),
              USER_CACHE_DIR() / "vst" / "vst_scan_cache.json");
    EXPECT_EQ(DesignerDirectories::TRANSLATIONS(), BASE_DIR() / "ui" / "resources" / "translations");
    EXPECT_EQ(BASE_DIR(), std::filesystem::canonical("/proc/self/exe").parent_path());
}

TEST(AppPaths, InitUserStorageCreatesTheSharedFoldersOnly) {
    // A state file left by an earlier run would fail the check below that none exists; removing an
    // absent file is no error.
    std::filesystem::remove(UserDirectories::DATA::STORAGE_PATH());
    init_user_storage();
    const auto data = folders_below(USER_DATA_DIR());
    for (const char* d : {"data", "app", "hostlings"}) EXPECT_TRUE(data.count(d)) << d;
    const auto cache = folders_below(USER_CACHE_DIR());
    for (const char* d : {"log", "vst", "books/covers", "books/playlists", "media/streams"})
        EXPECT_TRUE(cache.count(d)) << d;
    EXPECT_TRUE(std::filesystem::is_directory(USER_CONFIG_DIR() / "ui"));
    EXPECT_FALSE(std::filesystem::exists(UserDirectories::CONFIG::STYLES_PATH()));
    EXPECT_FALSE(std::filesystem::exists(UserDirectories::DATA::STORAGE_PATH()));
    init_user_storage();  // again: nothing changes
    EXPECT_EQ(folders_below(USER_DATA_DIR()), data);
    EXPECT_EQ(folders_below(USER_CACHE_DIR()), cache);
}

TEST(AppPaths, EnsureDirAndEnsureParent) {
    QTemporaryDir tmp;
    const Path root = tmp.path().toStdString();
    const Path deep = root / "a" / "b" / "c";
    // The addresses are compared: the helper hands back its own argument, so the result lives only
    // as long as that argument.
    EXPECT_EQ(&ensure_dir(deep), &deep);
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_EQ(ensure_dir(deep), deep);  // existing folder is fine

    const Path file = root / "x" / "y" / "file.txt";
    EXPECT_EQ(&ensure_parent(file), &file);
    EXPECT_TRUE(std::filesystem::is_directory(root / "x" / "y"));
    EXPECT_FALSE(std::filesystem::exists(file));  // never the path itself

    // The unnamed stream closes at the end of this statement, so a regular file stands where the
    // calls below need a folder.
    std::ofstream(root / "plain").put('x');
    EXPECT_THROW(ensure_dir(root / "plain"), std::filesystem::filesystem_error);
    EXPECT_THROW(ensure_dir(root / "plain" / "sub"), std::filesystem::filesystem_error);
    EXPECT_THROW(ensure_parent(root / "plain" / "sub" / "f"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace vantoli
