/*
 * Tests how the BASS library is found and loaded, and how its error codes become messages.
 * BassLibrarySearch gives each test its own folder, clears the search variable and afterwards
 * restores it along with the working directory. The search tests get by with text files, because
 * finding a library does not load it. BassApiTest adds a FakeBass, and its tests build a BassApi,
 * whose constructor loads the library and checks it. Variable and working directory belong to the
 * process, so these tests must not run side by side in one process.
 */
#include "vantoli/backend/bass/bass_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "support/fake_bass_control.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;

class BassLibrarySearch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_tmp.isValid());
        root = fs::path(_tmp.path().toStdString());
        // Copied into a string, because the pointer from getenv may not outlive the unsetenv that
        // follows.
        if (const char* old = std::getenv("VANTOLI_BASS_DLL")) _old_env = old;
        ::unsetenv("VANTOLI_BASS_DLL");
        _old_cwd = fs::current_path();
    }
    void TearDown() override {
        // Leaves the test's folder before _tmp is destroyed and deletes it.
        fs::current_path(_old_cwd);
        if (_old_env)
            ::setenv("VANTOLI_BASS_DLL", _old_env->c_str(), 1);
        else
            ::unsetenv("VANTOLI_BASS_DLL");
    }
    fs::path touch(const fs::path& relative) {
        const fs::path p = root / relative;
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the file is complete when
        // its path is returned.
        std::ofstream(p) << "not really a library";
        return p;
    }

    fs::path root;

private:
    QTemporaryDir _tmp;
    // Empty if the variable was unset, so that TearDown unsets it again instead of leaving it set
    // to nothing.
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
    // An explicit path that names no file is not an error: the search goes on to the variable.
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
    // The result is the link's target, so its file name may differ from libbass.so.
    EXPECT_EQ(find_bass_dll((root / "link.so").string()), fs::canonical(target));

    // "~" stands for the home folder (private to the tests).
    const fs::path home(std::getenv("HOME"));
    std::ofstream(home / "libbass-home.so") << "x";
    EXPECT_EQ(find_bass_dll("~/libbass-home.so"), fs::canonical(home / "libbass-home.so"));
}

TEST_F(BassLibrarySearch, NeverLooksInTheWorkingDirectory) {
    touch("cwd/libbass.so");
    // A libbass.so really lies here, so a search of the working directory would find it and fail
    // the checks below.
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

// The binding over the stand-in library.
class BassApiTest : public BassLibrarySearch {
protected:
    test::FakeBass fake;
};

TEST_F(BassApiTest, LoadsTheLibraryByItsPathAndCallsThroughTheTable) {
    const BassApi api(test::FakeBass::library_path());
    EXPECT_EQ(api.path, fs::canonical(test::FakeBass::library_path()));
    EXPECT_EQ(api._dll_directory, "");
    EXPECT_EQ(api.version(), 0x02041200u);

    // A failure's code is read right after the call, and named in the error.
    EXPECT_EQ(api.dll.BASS_Init(99, 48000, 0, nullptr, nullptr), 0);
    try {
        // The refused device 99 has left code 23 behind. Only the zero and the name are passed in,
        // so require() has to fetch the code itself, before another library call can replace it.
        api.require(0, "BASS_Init");
        FAIL() << "a zero result must throw";
    } catch (const BassError& e) {
        EXPECT_STREQ(e.what(), "BASS_Init failed: BASS_ERROR_DEVICE (23)");
        EXPECT_EQ(e.operation, "BASS_Init");
        EXPECT_EQ(e.code, 23);
    }
    EXPECT_NO_THROW(api.require(1, "BASS_Init"));
    EXPECT_NO_THROW(api.require(-1, "BASS_Init")) << "any non-zero result is success";
    // Error codes belong to the thread that made the failing call.
    int other_thread_code = -2;
    // The start value -2 is neither 0 nor 23, so it would show if the thread had stored nothing.
    // join() makes the thread's write visible here.
    std::thread([&] { other_thread_code = api.error_code(); }).join();
    EXPECT_EQ(other_thread_code, 0);
    // Neither the successful require() calls nor the other thread's query has cleared this
    // thread's code.
    EXPECT_EQ(api.error_code(), 23);
}

TEST(BassErrorText, NamesEveryCodeOrFallsBackToItsNumber) {
    // 10 is a gap between named codes and 52 lies just past 51, so both fall back to the number,
    // while -1 and 0 have names of their own.
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {23, "BASS_Init failed: BASS_ERROR_DEVICE (23)"}, {8, "BASS_Init failed: BASS_ERROR_INIT (8)"},
        {-1, "BASS_Init failed: BASS_ERROR_UNKNOWN (-1)"}, {0, "BASS_Init failed: BASS_ERROR_OK (0)"},
        {41, "BASS_Init failed: BASS_ERROR_FILEFORM (41)"}, {51, "BASS_Init failed: BASS_ERROR_CANCEL (51)"},
        {10, "BASS_Init failed: BASS_ERROR_CODE_10 (10)"}, {52, "BASS_Init failed: BASS_ERROR_CODE_52 (52)"},
    };
    for (const auto& c : cases) EXPECT_STREQ(BassError("BASS_Init", c.code).what(), c.text);
    int named = 0;
    // An unnamed code comes back as CODE_ and its number, so the names without that prefix are
    // counted. rfind with position 0 matches only at the start. The range from -5 to 99 reaches
    // past the named codes at both ends.
    for (int code = -5; code < 100; ++code)
        if (bass_error_name(code).rfind("CODE_", 0) != 0) ++named;
    EXPECT_EQ(named, 41) << "BASS publishes 41 error names";
}

TEST_F(BassApiTest, RefusesLibrariesOutsideTheSupportedVersions) {
    // 0x02041200 is the lowest version accepted and 0x020411FF, one less, is refused. 0x03000000
    // is greater but is refused as well, so the first byte must be 02 and a plain minimum would
    // not do.
    const struct {
        long long version;
        const char* error;  // empty: accepted
    } cases[] = {
        {0x02041200, ""},
        {0x020412FF, ""},
        {0x02FFFFFF, ""},
        {0x020411FF, "BASS 2.4.18 or newer is required; found 0x020411ff"},
        {0x02041100, "BASS 2.4.18 or newer is required; found 0x02041100"},
        {0x03000000, "BASS 2.4.18 or newer is required; found 0x03000000"},
        {0x01041200, "BASS 2.4.18 or newer is required; found 0x01041200"},
    };
    for (const auto& c : cases) {
        // Scripted before the BassApi is built, because its constructor does the version check.
        fake.script("version", c.version);
        try {
            BassApi api(test::FakeBass::library_path());
            // Reached only if the constructor did not throw, so a case that expects an error text
            // fails here.
            EXPECT_STREQ(c.error, "") << std::hex << c.version;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.error) << std::hex << c.version;
        }
    }
}

TEST_F(BassApiTest, FilesThatAreNoUsableLibraryFailWithTheLoadersText) {
    const fs::path text = touch("text/libbass.so");
    // Offered: availability only looks for the file.
    EXPECT_EQ(bass_unavailable_reason(text.string()), "");
    try {
        BassApi api(text.string());
        FAIL() << "a text file cannot load";
    } catch (const Error& e) {
        // Only the path is looked for, since the rest of the text comes from the system's loader
        // and can vary.
        EXPECT_NE(std::string(e.what()).find(text.string()), std::string::npos) << e.what();
    }

    try {
        BassApi api(test::FakeBass::library_without_dspex_path());
        FAIL() << "a missing function must be found at load";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("BASS_ChannelSetDSPEx"), std::string::npos) << e.what();
    }

    ::setenv("VANTOLI_BASS_DLL", root.string().c_str(), 1);  // a folder: skipped
    // Without a path the constructor searches for the library itself. Only IoError is caught, so
    // an error of another type would leave the body and fail the test.
    try {
        BassApi api;
        FAIL() << "nothing to load";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), "libbass.so was not found");
    }
}

TEST(BassDecodeText, ReadsUtf8AndFallsBackToLatin1) {
    EXPECT_EQ(BassApi::decode_text(nullptr), "");
    EXPECT_EQ(BassApi::decode_text(""), "");
    EXPECT_EQ(BassApi::decode_text("Speakers"), "Speakers");
    EXPECT_EQ(BassApi::decode_text("Lautsprecher \xc3\xa4"), "Lautsprecher \xc3\xa4") << "valid UTF-8 is read as such";
    // 0xE9 announces a three-byte UTF-8 sequence, but the string ends there, so it is invalid.
    // Read as ISO-8859-1 it is U+00E9, which UTF-8 writes as C3 A9.
    EXPECT_EQ(BassApi::decode_text("Haut-parleur \xe9"), "Haut-parleur \xc3\xa9") << "invalid UTF-8 is ISO-8859-1";
}

}  // namespace
}  // namespace vantoli
