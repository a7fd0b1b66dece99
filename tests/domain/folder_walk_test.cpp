// The walk of a book folder on real trees whose names are made in shuffled order, so the file
// system's own listing order cannot pass for the walk's: the natural order of files and
// subfolders, the ties, links (to files, to folders, dead, in a ring), names that are no UTF-8,
// what it passes over (other entries, other extensions) and a cancel.

#include "vantoli/domain/folder_walk.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <random>

#include "support/qt_printers.h"

namespace vantoli {
namespace {

void make_file(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
}

// Makes the files (paths below `root`) in an order shuffled by `seed`.
void make_shuffled(const QString& root, QStringList names, unsigned seed) {
    std::mt19937 random(seed);
    std::shuffle(names.begin(), names.end(), random);
    for (const QString& n : names) make_file(root + "/" + n);
}

struct FolderWalk : ::testing::Test {
    QTemporaryDir tmp;
    QString root;
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        root = tmp.path() + "/Book";
    }
    QStringList walk(const QString& folder, bool recursive = true, const CancelToken& cancel = CancelToken()) {
        QStringList out;
        walk_media_folder(folder, out, recursive, cancel);
        return out;
    }
    QStringList under(const QStringList& rel) const {
        QStringList out;
        for (const QString& r : rel) out << root + "/" + r;
        return out;
    }
};

TEST_F(FolderWalk, OwnFilesInNaturalOrderThenEachSubfolderWholeInTheSameOrder) {
    QStringList chapters;
    for (int i = 1; i <= 24; ++i) chapters << QStringLiteral("Chapter %1.mp3").arg(i);
    QStringList made = chapters;
    made << "intro.M4B" << "Appendix.m4b" << "notes.txt" << "cover.jpg" << "CD2/02.mp3" << "CD2/01.mp3"
         << "cd1/10.flac" << "cd1/9.flac" << "cd1/inner/x.opus" << "Disc 10/t.ogg" << "Disc 2/t.ogg"
         << "empty/readme.txt" << "List.M3U8";
    for (unsigned seed : {1u, 7u}) {
        SCOPED_TRACE(seed);
        QDir(root).removeRecursively();
        make_shuffled(root, made, seed);
        QStringList expected{"Appendix.m4b"};
        expected << chapters << "intro.M4B" << "List.M3U8" << "cd1/9.flac" << "cd1/10.flac" << "cd1/inner/x.opus"
                 << "CD2/01.mp3" << "CD2/02.mp3" << "Disc 2/t.ogg" << "Disc 10/t.ogg";
        EXPECT_EQ(walk(root), under(expected));
        EXPECT_EQ(walk(root + "/"), under(expected)) << "a trailing slash gives the same paths";
    }
    // Without recursion only the folder's own files.
    QStringList own{"Appendix.m4b"};
    own << chapters << "intro.M4B" << "List.M3U8";
    EXPECT_EQ(walk(root, false), under(own));
}

TEST_F(FolderWalk, NumbersCompareByValueAndNamesEqualSoGoByTheirBytes) {
    make_shuffled(root,
                  {"Part 10.mp3", "part 9.mp3", "Part 1.mp3", "1.mp3", "01.mp3", "a.mp3", "A.mp3", "b.mp3", "B2.mp3",
                   "b10.mp3", "Ärger.mp3", "zebra.mp3"},
                  3);
    EXPECT_EQ(walk(root), under({"01.mp3", "1.mp3", "A.mp3", "a.mp3", "b.mp3", "B2.mp3", "b10.mp3", "Part 1.mp3",
                                 "part 9.mp3", "Part 10.mp3", "zebra.mp3", "Ärger.mp3"}));
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {{"Chapter 2", "Chapter 10", -1}, {"cd1", "CD2", -1}, {"01", "1", -1}, {"A", "a", -1},
                          {"x", "x", 0}, {"Disc 10", "Disc 9", 1}, {"track", "track 1", -1}};
    for (const Case& c : cases) {
        const int got = compare_walk_names(QString::fromUtf8(c.a), QString::fromUtf8(c.b));
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " / " << c.b;
        const int back = compare_walk_names(QString::fromUtf8(c.b), QString::fromUtf8(c.a));
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " / " << c.a;
    }
}

// A book kept as links to chapters elsewhere is a book: a link to a file is a chapter of its folder
// under its own name, wherever the file lies. Links to folders are not entered (so a loop ends);
// links that lead nowhere are counted, never dropped unseen; other entries are no chapters.
TEST_F(FolderWalk, LinksToFilesAreChaptersLinksToFoldersAreNotEnteredAndDeadLinksAreCounted) {
    make_file(root + "/a.mp3");
    make_file(tmp.path() + "/elsewhere/far.mp3");
    make_file(tmp.path() + "/elsewhere/sub/deep.mp3");
    const auto link = [&](const QString& target, const QString& name) {
        ASSERT_EQ(::symlink(target.toUtf8().constData(), (root + "/" + name).toUtf8().constData()), 0) << name.toStdString();
    };
    link(root, "loop");
    link(tmp.path() + "/elsewhere", "linked");
    link(tmp.path() + "/elsewhere", "folder link.mp3");
    link(root + "/a.mp3", "link.mp3");
    link(tmp.path() + "/elsewhere/far.mp3", "02 far.mp3");
    link("../elsewhere/far.mp3", "03 relative.mp3");
    link(root + "/gone", "dangling.mp3");
    link(root + "/gone", "dangling.txt");
    link(root + "/ring2.mp3", "ring1.mp3");
    link(root + "/ring1.mp3", "ring2.mp3");
    ASSERT_EQ(::mkfifo((root + "/pipe.mp3").toUtf8().constData(), 0600), 0);
    QDir().mkpath(root + "/folder.mp3");
    make_file(root + "/folder.mp3/b.mp3");
    link(root + "/folder.mp3/b.mp3", "folder.mp3/c.mp3");

    WalkLeftOut lost;
    QStringList out;
    walk_media_folder(root, out, true, CancelToken(), &lost);
    EXPECT_EQ(out, under({"02 far.mp3", "03 relative.mp3", "a.mp3", "link.mp3", "folder.mp3/b.mp3", "folder.mp3/c.mp3"}));
    EXPECT_EQ(lost.count, 3);
    EXPECT_EQ(lost.names, under({"dangling.mp3", "ring1.mp3", "ring2.mp3"}));
    // Without recursion a linked file is still one of the folder's own.
    EXPECT_EQ(walk(root, false), under({"02 far.mp3", "03 relative.mp3", "a.mp3", "link.mp3"}));

    // A folder that is gone gives nothing, no failure and nothing to say.
    WalkLeftOut none;
    QStringList nothing;
    walk_media_folder(root + "/missing", nothing, true, CancelToken(), &none);
    EXPECT_TRUE(nothing.isEmpty());
    EXPECT_TRUE(none.empty());
}

// Bytes that are no UTF-8 (a Latin-1 "é", 0xE9) have no text that names the file again, so no
// path can be built to play it: each such chapter, and each chapter below a folder of such a
// name, is counted under the name it reads as; the rest of the book is walked as usual.
TEST_F(FolderWalk, ChaptersNoPathCanNameAreCountedAndTheRestIsTaken) {
    make_file(root + "/01.mp3");
    make_file(root + "/ok/02.mp3");
    const std::string raw = root.toStdString();
    const auto create = [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << path;
        ::close(fd);
    };
    create(raw + "/caf\xe9.mp3");
    create(raw + "/caf\xe9.txt");
    ASSERT_EQ(::mkdir((raw + "/D\xe9j\xe0").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((raw + "/D\xe9j\xe0/sub").c_str(), 0755), 0);
    create(raw + "/D\xe9j\xe0/03.mp3");
    create(raw + "/D\xe9j\xe0/sub/04.mp3");
    ASSERT_EQ(::mkdir((raw + "/Scans\xe9").c_str(), 0755), 0);
    create(raw + "/Scans\xe9/page.jpg");

    WalkLeftOut lost;
    QStringList out;
    walk_media_folder(root, out, true, CancelToken(), &lost);
    EXPECT_EQ(out, under({"01.mp3", "ok/02.mp3"}));
    const QString e = QString(QChar(0xFFFD));
    EXPECT_EQ(lost.count, 3);
    EXPECT_EQ(lost.names, under({"caf" + e + ".mp3", "D" + e + "j" + e + "/03.mp3", "D" + e + "j" + e + "/sub/04.mp3"}));
    // Each for its name (or its folder's), which the listener is told.
    EXPECT_EQ(lost.whys, std::vector<LeftOutWhy>(3, LeftOutWhy::NameNotText));
    // The temporary folder cannot remove what no text names.
    std::filesystem::remove_all(raw);
}

TEST(WalkLeftOutNames, TheFirstNamesAreKeptAndTheLogLineSaysHowManyMore) {
    WalkLeftOut a, b;
    for (int i = 1; i <= 7; ++i) a.add(QStringLiteral("/b/%1.mp3").arg(i));
    for (int i = 8; i <= 12; ++i) b.add(QStringLiteral("/b/%1.mp3").arg(i));
    a.add(b);
    EXPECT_EQ(a.count, 12);
    ASSERT_EQ(a.names.size(), WalkLeftOut::NAMES_KEPT);
    EXPECT_EQ(a.names.back(), "/b/10.mp3");
    EXPECT_EQ(a.describe(), "12 names could not be opened: /b/1.mp3, /b/2.mp3, /b/3.mp3, /b/4.mp3, /b/5.mp3, "
                            "/b/6.mp3, /b/7.mp3, /b/8.mp3, /b/9.mp3, /b/10.mp3 and 2 more");
    WalkLeftOut one;
    one.add("/b/x.mp3");
    EXPECT_EQ(one.describe(), "1 name could not be opened: /b/x.mp3");

    // Why each was left out goes with its name, also when two are joined.
    WalkLeftOut named, joined;
    named.add("/b/caf\uFFFD.mp3", LeftOutWhy::NameNotText);
    joined.add("/b/gone.mp3");
    joined.add(named);
    EXPECT_EQ(joined.whys, (std::vector<LeftOutWhy>{LeftOutWhy::Unopenable, LeftOutWhy::NameNotText}));
    EXPECT_EQ(joined.describe(),
              "2 names could not be opened: /b/gone.mp3, /b/caf\uFFFD.mp3 (a name that is no UTF-8)");
    EXPECT_EQ(a.whys, std::vector<LeftOutWhy>(WalkLeftOut::NAMES_KEPT, LeftOutWhy::Unopenable));
}

TEST_F(FolderWalk, ACancelledWalkStopsWithWhatItFound) {
    for (int i = 0; i < 600; ++i) make_file(root + QStringLiteral("/%1.mp3").arg(i));
    make_file(root + "/sub/x.mp3");
    CancelToken cancelled;
    cancelled.cancel();
    EXPECT_TRUE(walk(root, true, cancelled).isEmpty());
    EXPECT_EQ(walk(root).size(), 601);
}

TEST(MediaFileNames, TheExtensionRunsFromTheLastDotAndLeadingDotsStartNone) {
    struct Case {
        const char* name;
        bool media;
    };
    const Case cases[] = {{"a.mp3", true},   {"A.FLAC", true},     {"book.m4b", true}, {"book.M4A", true},
                          {"list.m3u8", true}, {"disc.cue", true},  {".mp3", false},    {"..mp3", false},
                          {"a..mp3", true},  {"n.", false},         {"notes.txt", false}, {"a.mp3.txt", false},
                          {"mp3", false},    {"Глава 1.opus", true}};
    for (const Case& c : cases) EXPECT_EQ(is_media_file_name(QString::fromUtf8(c.name)), c.media) << c.name;
}

}  // namespace
}  // namespace vantoli
