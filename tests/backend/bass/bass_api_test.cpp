#include "vantoli/backend/bass/bass_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace vantoli {
namespace {

namespace fs = std::filesystem;

class BassLibrarySearch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_tmp.isValid());
        root = fs::path(_tmp.path().toStdString());
        if (const char* old = std::getenv("VANTOLI_BASS_DLL")) _old_env = old;
        ::unsetenv("VANTOLI_BASS_DLL");
        _old_cwd = fs::current_path();
    }
    void TearDown() override {
        fs::current_path(_old_cwd);
        if (_old_env)
            ::setenv("VANTOLI_BASS_DLL", _old_env->c_str(), 1);
        else
            ::unsetenv("VANTOLI_BASS_DLL");
    }
    fs::path touch(const fs::path& relative) {
        const fs::path p = root / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "not really a library";
        return p;
    }

    fs::path root;

private:
    QTemporaryDir _tmp;
    std::optional<std::string> _old_env;
    fs::path _old_cwd;
};

TEST_F(BassLibrarySearch, ExplicitPathComesFirstThenTheEnvironment) {
    const fs::path a = touch("a/libbass.so");
    const fs::path b = touch("b/libbass.so");
    ::setenv("VANTOLI_BASS_DLL", ("  " + b.string() + "  ").c_str(), 1);
    EXPECT_EQ(find_bass_dll(a.string()), fs::canonical(a));
    EXPECT_EQ(find_bass_dll(), fs::canonical(b));  // surrounding spaces trimmed
    EXPECT_EQ(find_bass_dll(""), fs::canonical(b));  // empty explicit path: none
    EXPECT_EQ(find_bass_dll("   "), fs::canonical(b));  // spaces are a path naming nothing
    EXPECT_EQ(find_bass_dll((root / "missing.so").string()), fs::canonical(b));
    EXPECT_EQ(bass_unavailable_reason(), "");
}

TEST_F(BassLibrarySearch, SkipsFoldersAndEmptyValuesAndResolvesLinks) {
    touch("dir/libbass.so");
    ::setenv("VANTOLI_BASS_DLL", (root / "dir").string().c_str(), 1);
    EXPECT_EQ(find_bass_dll(), std::nullopt);  // a folder is not searched
    ::setenv("VANTOLI_BASS_DLL", "   ", 1);
    EXPECT_EQ(find_bass_dll(), std::nullopt);
    EXPECT_EQ(bass_unavailable_reason(), "libbass.so was not found");

    const fs::path target = touch("real/libbass.so.2");
    fs::create_symlink(target, root / "link.so");
    EXPECT_EQ(find_bass_dll((root / "link.so").string()), fs::canonical(target));

    // "~" stands for the home folder (private to the tests).
    const fs::path home(std::getenv("HOME"));
    std::ofstream(home / "libbass-home.so") << "x";
    EXPECT_EQ(find_bass_dll("~/libbass-home.so"), fs::canonical(home / "libbass-home.so"));
}

TEST_F(BassLibrarySearch, NeverLooksInTheWorkingDirectory) {
    touch("cwd/libbass.so");
    fs::current_path(root / "cwd");
    for (const fs::path& c : bass_library_candidates()) EXPECT_NE(c.parent_path(), root / "cwd");
    EXPECT_EQ(find_bass_dll(), std::nullopt);
    EXPECT_EQ(bass_unavailable_reason(), "libbass.so was not found");

    // The program's own folder is the last place looked at.
    const auto candidates = bass_library_candidates();
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates.back(), fs::canonical(VANTOLI_TEST_BIN_DIR) / "libbass.so");

    // An explicit relative path is the caller's choice and is taken against the working folder.
    EXPECT_EQ(find_bass_dll("libbass.so"), fs::canonical(root / "cwd/libbass.so"));
}

}  // namespace
}  // namespace vantoli
