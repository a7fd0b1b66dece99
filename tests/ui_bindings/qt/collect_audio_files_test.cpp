// The folder walk behind drops and the add dialogs, on real trees: which files it takes, in which
// order, what it does with links, odd names and folders it may not read (taken or counted, never
// dropped unseen), and the common folder it reports.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.h"
#include "support/qt_printers.h"
#include "vantoli/core/errors.h"
#include "vantoli/ui_bindings/qt/playlists_adapter.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
#define WALK_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WALK_TEST_UNDER_SANITIZER 1
#endif
#endif

void touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

struct CollectAudioFiles : ::testing::Test {
    // A child as another user walks it too.
    QTemporaryDir tmp{QString::fromLatin1(FOLDER_OTHER_USERS_REACH)};
    QString root;
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        root = tmp.path() + "/Book";
        // Made last-first, so that a walk in the order of making (or its reverse) shows.
        touch(root + "/CD2/Deeper/3.flac");
        touch(root + "/CD2/2.MP3");
        touch(root + "/CD1/1.mp3");
        touch(root + "/.mp3");
        touch(root + "/b.txt");
        touch(root + "/a.mp3");
    }
    // The walk of the whole book: its own files, then CD1, then CD2 with its deeper folder.
    QStringList whole_book() const {
        return {root + "/a.mp3", root + "/CD1/1.mp3", root + "/CD2/2.MP3", root + "/CD2/Deeper/3.flac"};
    }
};

TEST_F(CollectAudioFiles, AFolderGivesItsOwnFilesFirstThenItsSubfoldersInNaturalOrder) {
    EXPECT_EQ(collect_audio_files({root}), whole_book());
    EXPECT_EQ(collect_audio_files({root}, false), QStringList{root + "/a.mp3"});
    // Files named directly are taken as given, in order, twice when given twice; other files are
    // dropped, and a named one that is not there is counted to be said.
    WalkLeftOut lost;
    EXPECT_EQ(collect_audio_files({"  " + root + "/CD1/1.mp3 ", root + "/b.txt", root + "/missing.mp3", "",
                                   root + "/CD1/1.mp3", root + "/.mp3", root + "/Gone"},
                                  true, CancelToken(), &lost),
              (QStringList{root + "/CD1/1.mp3", root + "/CD1/1.mp3"}));
    EXPECT_EQ(lost.count, 2);
    EXPECT_EQ(lost.names, (QStringList{root + "/missing.mp3", root + "/Gone"}));
}

TEST_F(CollectAudioFiles, LinksToFilesAreTakenLinksToFoldersAreNotEnteredSoALoopEnds) {
    ASSERT_EQ(::symlink(root.toUtf8().constData(), (root + "/CD1/loop").toUtf8().constData()), 0);
    ASSERT_EQ(::symlink((root + "/a.mp3").toUtf8().constData(), (root + "/CD1/link.mp3").toUtf8().constData()), 0);
    ASSERT_EQ(::symlink((root + "/gone").toUtf8().constData(), (root + "/CD1/dangling.mp3").toUtf8().constData()), 0);
    WalkLeftOut lost;
    EXPECT_EQ(collect_audio_files({root}, true, CancelToken(), &lost),
              (QStringList{root + "/a.mp3", root + "/CD1/1.mp3", root + "/CD1/link.mp3", root + "/CD2/2.MP3",
                           root + "/CD2/Deeper/3.flac"}));
    EXPECT_EQ(lost.names, QStringList{root + "/CD1/dangling.mp3"});
    // A link named directly is followed: the listener chose it.
    EXPECT_EQ(collect_audio_files({root + "/CD1/loop"}, false), QStringList{root + "/CD1/loop/a.mp3"});
}

TEST_F(CollectAudioFiles, NamesWithNewlinesAreKeptAndNamesNoTextCanHoldAreCounted) {
    touch(root + "/CD1/two\nlines.mp3");
    const std::string raw = (root + "/CD1/").toStdString() + "bad\xff\xfe.mp3";
    { std::ofstream(raw).put('x'); }
    ASSERT_TRUE(fs::exists(raw));
    WalkLeftOut lost;
    const QStringList got = collect_audio_files({root + "/CD1"}, true, CancelToken(), &lost);
    EXPECT_TRUE(got.contains(root + "/CD1/two\nlines.mp3"));
    EXPECT_TRUE(got.contains(root + "/CD1/1.mp3"));
    EXPECT_EQ(got.size(), 2);
    EXPECT_EQ(lost.count, 1);
    fs::remove(raw);  // no text names it, so the temporary folder could not remove it
}

// Runs `walk` in a child process (as nobody when we are root, so permissions bind) and gives back
// what it printed: the collected paths one a line, or "IoError".
QString in_child(const std::function<QStringList()>& walk, bool low_files = false) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
        }
        if (low_files) {
            rlimit none{0, 0};
            ::setrlimit(RLIMIT_NOFILE, &none);
        }
        std::string out;
        try {
            out = walk().join("\n").toStdString();
        } catch (const IoError&) {
            out = "IoError";
        }
        const ssize_t n = ::write(fds[1], out.data(), out.size());
        ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
    }
    ::close(fds[1]);
    QByteArray got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    return QString::fromUtf8(got);
}

TEST_F(CollectAudioFiles, AFolderThatDeniesAccessIsSkippedAndOtherListingFailuresEndTheWalk) {
    touch(root + "/Locked/secret.mp3");
    ::chmod(tmp.path().toUtf8().constData(), 0755);
    ::chmod(root.toUtf8().constData(), 0755);
    for (const char* d : {"/CD1", "/CD2", "/CD2/Deeper"}) ::chmod((root + d).toUtf8().constData(), 0755);
    ::chmod((root + "/Locked").toUtf8().constData(), 0);
    // The folder it may not enter is counted, to be said, and the rest of the book is taken.
    const QString got = in_child([&] {
        WalkLeftOut lost;
        QStringList files = collect_audio_files({root}, true, CancelToken(), &lost);
        return files << QStringLiteral("left out: %1").arg(lost.count) << lost.names;
    });
    EXPECT_EQ(got, (whole_book() << "left out: 1" << root + "/Locked").join("\n"));
    EXPECT_FALSE(got.contains("secret"));
    // No descriptor left to list a folder with: that is no folder to skip, the walk fails.
    // (Not under the sanitizers: their own checks need descriptors, and without one they take a
    // sound object for a broken one and stop the child.)
#ifndef WALK_TEST_UNDER_SANITIZER
    EXPECT_EQ(in_child([&] { return collect_audio_files({root}); }, true), QStringLiteral("IoError"));
#endif
    ::chmod((root + "/Locked").toUtf8().constData(), 0755);
}

TEST(CommonAddDir, TheLongestCommonFolderOfTheFilesFolders) {
    struct Case {
        QStringList files;
        QString expected;
    };
    const std::vector<Case> cases{
        {{"/A/CD1/x.mp3", "/A/CD2/y.mp3"}, "/A"},
        {{"/A/x.mp3"}, "/A"},
        {{"/A/x.mp3", "/A/B/y.mp3"}, "/A"},
        {{"/A/x.mp3", "/B/y.mp3"}, "/"},
        {{}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(common_add_dir(c.files), c.expected) << c.files.join(",").toStdString();
}

}  // namespace
}  // namespace vantoli
