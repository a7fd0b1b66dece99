// The atomic file writer: a target holds its old or its new whole content, whatever fails.
#include "vantoli/core/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/text_files.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct AtomicFile : ::testing::Test {
    // A child as another user writes here too.
    QTemporaryDir tmp{QString::fromLatin1(FOLDER_OTHER_USERS_REACH)};
    fs::path dir() const { return fs::path(tmp.path().toStdString()); }
};

TEST_F(AtomicFile, WritesReplacesAndCreatesTheFolder) {
    const fs::path target = dir() / "a" / "b" / "file.bin";
    write_file_atomic(target, std::string("first"));
    EXPECT_EQ(read_text(target), "first");
    write_file_atomic(target, QByteArray("second, longer"));
    EXPECT_EQ(read_text(target), "second, longer");
    write_file_atomic(target, std::string());
    EXPECT_EQ(read_text(target), "");
    EXPECT_EQ(folder_names(target.parent_path()), std::vector<std::string>{"file.bin"});
    // Without the sync the file is replaced whole all the same.
    write_file_atomic(target, std::string("unsynced"), Durability::Unsynced);
    EXPECT_EQ(read_text(target), "unsynced");
    EXPECT_EQ(folder_names(target.parent_path()), std::vector<std::string>{"file.bin"});

    // Names near the system's limit still get a temporary beside them.
    std::string accented;
    for (int i = 0; i < 125; ++i) accented += "\xC3\xA9";
    for (const std::string& name : {std::string(250, 'y'), accented}) {
        write_file_atomic(dir() / name, std::string("long"));
        EXPECT_EQ(read_text(dir() / name), "long");
        fs::remove(dir() / name);
    }
}

// A listener's private file stays private once rewritten; a new file gets the mode any new file
// gets. A folder a listener chose is not made again once it is gone; the program's own are.
TEST_F(AtomicFile, TheModeOfTheFileReplacedIsKeptAndAChosenFolderIsNotMadeAgain) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const auto mode_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    const fs::path target = dir() / "private.m3u8";
    write_file_atomic(target, std::string("one"));
    EXPECT_EQ(mode_of(target), 0666u & ~mask);
    for (const mode_t mode : {0600, 0640, 0444}) {
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        AtomicFileWriter out(target);
        out.write(std::string("rewritten"));
        EXPECT_FALSE(out.replaced());
        out.commit();
        EXPECT_TRUE(out.replaced());
        EXPECT_EQ(mode_of(target), static_cast<unsigned>(mode));
        EXPECT_EQ(read_text(target), "rewritten");
    }

    const fs::path gone = dir() / "gone" / "list.m3u8";
    EXPECT_THROW(write_file_atomic(gone, std::string("x"), MissingFolder::Fail), IoError);
    EXPECT_FALSE(fs::exists(gone.parent_path()));
    write_file_atomic(gone, std::string("x"));
    EXPECT_EQ(read_text(gone), "x");
}

TEST_F(AtomicFile, AWriteCutShortKeepsTheOldFileAndLeavesNoTemporary) {
    const fs::path target = dir() / "entry.bin";
    write_file_atomic(target, std::string("old content"));
    const std::string big(256 * 1024, 'n');
    // In a child whose files may grow to 64 KiB only: the write stores what fits, then fails.
    const int code = run_in_child_with_file_limit(64 * 1024, [&] {
        try {
            write_file_atomic(target, big);
        } catch (const IoError&) {
            return 1;  // reported
        }
        return 0;
    });
    EXPECT_EQ(code, 1) << "the cut-short write is reported";
    EXPECT_EQ(read_text(target), "old content");
    EXPECT_EQ(folder_names(dir()), std::vector<std::string>{"entry.bin"});

    // The same through the streaming writer, failing in the middle of its chunks.
    const int streamed = run_in_child_with_file_limit(64 * 1024, [&] {
        try {
            AtomicFileWriter out(target);
            for (int i = 0; i < 32; ++i) out.write(std::string(8192, 's'));
            out.commit();
        } catch (const IoError&) {
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(streamed, 1);
    EXPECT_EQ(read_text(target), "old content");
    EXPECT_EQ(folder_names(dir()), std::vector<std::string>{"entry.bin"});
}

TEST_F(AtomicFile, AProcessKilledMidWriteLeavesTheOldFileAlone) {
    const fs::path target = dir() / "entry.bin";
    write_file_atomic(target, std::string("old content"));
    const int code = run_in_child([&] {
        AtomicFileWriter out(target);
        out.write(std::string(100000, 'k'));
        ::raise(SIGKILL);
        return 0;
    });
    EXPECT_EQ(code, -1) << "the child was killed";
    EXPECT_EQ(read_text(target), "old content");
    EXPECT_EQ(folder_names(dir()), std::vector<std::string>{"entry.bin"}) << "the kill left a file behind";
}

TEST_F(AtomicFile, AWriterDroppedBeforeCommitChangesNothing) {
    const fs::path target = dir() / "entry.bin";
    write_file_atomic(target, std::string("old"));
    {
        AtomicFileWriter out(target);
        out.write(std::string("half of the new"));
        EXPECT_EQ(read_text(target), "old") << "nothing shows before the commit";
        EXPECT_EQ(folder_names(dir()), std::vector<std::string>{"entry.bin"}) << "the temporary has no name yet";
    }
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(folder_names(dir()), std::vector<std::string>{"entry.bin"});

    AtomicFileWriter again(target);
    again.write(std::string("new"));
    again.commit();
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(again.fd(), -1);
    EXPECT_THROW(again.write(std::string("more")), IoError) << "a committed writer takes nothing more";
}

TEST_F(AtomicFile, FailuresAreReportedAndKeepTheOldFile) {
    const fs::path target = dir() / "entry.bin";
    write_file_atomic(target, std::string("kept"));

    // A read-only folder: nothing can be created in it. The child runs as another user, so the
    // permission holds even for tests run as root.
    ASSERT_EQ(::chmod(tmp.path().toLocal8Bit().constData(), 0755), 0);
    const fs::path locked = dir() / "locked";
    fs::create_directory(locked);
    write_file_atomic(locked / "entry.bin", std::string("kept"));
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    ASSERT_EQ(::chmod((locked / "entry.bin").c_str(), 0666), 0);
    std::string message;
    const int code = run_in_child_as_nobody([&] {
        try {
            write_file_atomic(locked / "entry.bin", std::string("lost"));
        } catch (const IoError& e) {
            return std::string(e.what()).find("Permission denied") != std::string::npos ? 1 : 2;
        }
        return 0;
    });
    EXPECT_EQ(code, 1) << "the failure names the system's reason";
    EXPECT_EQ(read_text(locked / "entry.bin"), "kept");
    ::chmod(locked.c_str(), 0755);

    // A folder standing where the target belongs: the rename fails after the write.
    const fs::path occupied = dir() / "occupied";
    fs::create_directories(occupied / "inside");
    EXPECT_THROW(write_file_atomic(occupied, std::string("data")), IoError);
    EXPECT_TRUE(fs::is_directory(occupied / "inside"));
    // A file standing where the folder belongs.
    EXPECT_THROW(write_file_atomic(target / "below.bin", std::string("data")), IoError);
    EXPECT_THROW(write_file_atomic(fs::path(), std::string("data")), IoError);

    EXPECT_EQ(read_text(target), "kept");
    EXPECT_EQ(folder_names(dir()), (std::vector<std::string>{"entry.bin", "locked", "occupied"}));
}

// A commit asked to keep the file it replaces leaves that file's content under the other name,
// one generation: the bytes as they were, and a failure to keep them fails no commit.
TEST_F(AtomicFile, TheFileACommitReplacesIsKeptUnderTheNameAsked) {
    const fs::path target = dir() / "state.bin";
    const fs::path previous = dir() / "state-previous.bin";
    const auto commit = [&](const std::string& content) {
        AtomicFileWriter out(target);
        out.keep_replaced_as(previous);
        out.write(content);
        out.commit();
        return out.previous_failure();
    };
    EXPECT_EQ(commit("first"), "");
    EXPECT_FALSE(fs::exists(previous)) << "nothing was replaced";
    EXPECT_EQ(commit("second"), "");
    EXPECT_EQ(read_text(previous), "first");
    EXPECT_EQ(commit("third"), "");
    EXPECT_EQ(read_text(target), "third");
    EXPECT_EQ(read_text(previous), "second");
    EXPECT_EQ(folder_names(dir()), (std::vector<std::string>{"state-previous.bin", "state.bin"}));

    // Something that is no regular file is not kept, and what lies under the name stays.
    fs::remove(target);
    fs::create_symlink(previous, target);
    EXPECT_EQ(commit("after a link"), "");
    EXPECT_EQ(read_text(previous), "second");
    EXPECT_EQ(read_text(target), "after a link");

    // A name that cannot be given (a folder holds it): the commit still replaces the target.
    fs::remove(previous);
    fs::create_directories(previous / "inside");
    const std::string failure = commit("fourth");
    EXPECT_NE(failure.find("cannot keep the replaced file"), std::string::npos) << failure;
    EXPECT_EQ(read_text(target), "fourth");
    EXPECT_TRUE(fs::is_directory(previous / "inside"));
    EXPECT_EQ(folder_names(dir()), (std::vector<std::string>{"state-previous.bin", "state.bin"})) << "no temporary left";

    // The two names one file already (the previous file given the target's name again): it is
    // kept as it is, and no temporary name of it is left behind.
    fs::remove_all(previous);
    fs::create_hard_link(target, previous);
    EXPECT_EQ(commit("fifth"), "");
    EXPECT_EQ(read_text(previous), "fourth");
    EXPECT_EQ(read_text(target), "fifth");
    EXPECT_EQ(folder_names(dir()), (std::vector<std::string>{"state-previous.bin", "state.bin"})) << "no temporary left";
}

// What a write cut off between naming its temporary and the rename leaves is found again, and
// nothing else is taken for it.
TEST_F(AtomicFile, LeftoverTemporariesAreToldFromOtherFiles) {
    for (const char* name : {".a.json.0123456789.tmp", ".a.json.tmp", "a.json.0123456789.tmp", ".a.bin.0123456789.tmp",
                             ".a.json.01234.tmp", "a.json", ".json.0123456789.tmp"})
        write_file_atomic(dir() / name, std::string("x"));
    const auto found = leftover_temporaries(dir(), ".json");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].filename(), ".a.json.0123456789.tmp");
    EXPECT_TRUE(leftover_temporaries(dir() / "missing", ".json").empty());
}

}  // namespace
}  // namespace vantoli
