// Files put aside instead of deleted: a new dated name each time, never over an earlier file,
// and a new file only through the atomic writer's commit that refuses to replace.
#include "vantoli/core/set_aside.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/text_files.h"
#include "vantoli/core/atomic_file.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct SetAside : ::testing::Test {
    QTemporaryDir tmp;
    fs::path dir() const { return fs::path(tmp.path().toStdString()); }
    const QDateTime when{QDate(2024, 3, 9), QTime(7, 5, 2)};
};

TEST_F(SetAside, CopiesTakeTheNextFreeDatedNameAndLeaveEveryOtherFileAlone) {
    // Someone's file already has the third name.
    write_text(dir() / "bookmarks-unreadable-2024-03-09-070502-3.bin", "theirs");
    std::vector<fs::path> made;
    for (const char* bytes : {"one", "two", "three"}) made.push_back(write_aside(dir(), "bookmarks", ".bin", bytes, when));
    EXPECT_EQ(made, (std::vector<fs::path>{dir() / "bookmarks-unreadable-2024-03-09-070502.bin",
                                           dir() / "bookmarks-unreadable-2024-03-09-070502-2.bin",
                                           dir() / "bookmarks-unreadable-2024-03-09-070502-4.bin"}));
    EXPECT_EQ(read_text(made[0]), "one");
    EXPECT_EQ(read_text(made[1]), "two");
    EXPECT_EQ(read_text(made[2]), "three");
    EXPECT_EQ(read_text(dir() / "bookmarks-unreadable-2024-03-09-070502-3.bin"), "theirs");
    EXPECT_EQ(names_in(dir()).size(), 4u);  // no temporaries left
    // A folder that is not there yet is made, as for every file of the program's own.
    const fs::path deeper = write_aside(dir() / "new" / "data", "playlists", ".bin", QByteArray("\0\xff", 2), when);
    EXPECT_EQ(read_text(deeper), std::string("\0\xff", 2));
}

TEST_F(SetAside, AFileMovedAsideKeepsItsBytesUnderANewNameBesideIt) {
    const fs::path state = dir() / "state.bin";
    write_text(dir() / "state-unreadable-2024-03-09-070502.bin", "earlier");
    write_text(state, "damaged");
    const fs::path moved = move_aside(state, when);
    EXPECT_EQ(moved, dir() / "state-unreadable-2024-03-09-070502-2.bin");
    EXPECT_EQ(read_text(moved), "damaged");
    EXPECT_EQ(read_text(dir() / "state-unreadable-2024-03-09-070502.bin"), "earlier");
    EXPECT_FALSE(fs::exists(state));
    // Nothing to move: the failure says so and nothing else changes.
    EXPECT_THROW(move_aside(state, when), IoError);
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"state-unreadable-2024-03-09-070502-2.bin",
                                                         "state-unreadable-2024-03-09-070502.bin"}));
}

TEST_F(SetAside, ACommitThatMustNotReplaceLeavesAnExistingFileAsItWas) {
    const fs::path target = dir() / "taken.bin";
    write_text(target, "first");
    {
        AtomicFileWriter out(target);
        out.write(std::string_view("second"));
        EXPECT_THROW(out.commit_new(), FileExistsError);
        EXPECT_FALSE(out.replaced());
    }
    EXPECT_EQ(read_text(target), "first");
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"taken.bin"});
    // A free name is taken as any commit would.
    AtomicFileWriter out(dir() / "free.bin");
    out.write(std::string_view("new"));
    out.commit_new();
    EXPECT_EQ(read_text(dir() / "free.bin"), "new");
    // The same for a rename.
    EXPECT_THROW(rename_no_replace(dir() / "free.bin", target), FileExistsError);
    EXPECT_EQ(read_text(dir() / "free.bin"), "new");
    EXPECT_EQ(read_text(target), "first");
}

}  // namespace
}  // namespace vantoli
