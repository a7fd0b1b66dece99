// M3U, PLS, XSPF and CUE files: the exact files the writers make, files as other players write
// them read back, round trips through each format, other programs reading what is written, and
// damaged files.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>

#include "support/audio_gen.h"
#include "support/qt_printers.h"
#include "support/recording_logger.h"
#include "support/wait.h"
#include "vantoli/services/playlist/metadata_service.h"
#include "vantoli/services/playlist/playlist_export.h"
#include "vantoli/services/playlist/playlist_import.h"

namespace vantoli {

// Sits outside the unnamed namespace below because GoogleTest finds a PrintTo by
// argument-dependent lookup, and that lookup does not reach into an unnamed namespace. The cover
// is cut to 60 characters, since an inline image reference could otherwise fill the failure
// message with base64.
void PrintTo(const ImportItem& i, std::ostream* os) {
    *os << "{" << i.path.toStdString() << " | " << i.title.toStdString() << " | " << i.artist.toStdString() << " | "
        << i.album.toStdString() << " | " << i.dur_ms << " | " << i.cover_ref.left(60).toStdString() << "}";
}

namespace {

// Ends each given line with a line feed, the last one too, so lines({"#EXTM3U", ""}) is
// "#EXTM3U\n\n". That makes the expected texts strict about the final line end and about blank
// lines.
QString lines(std::initializer_list<const char*> ls) {
    QString out;
    for (const char* l : ls) out += QString::fromUtf8(l) + u'\n';
    return out;
}

// Takes its arguments in another order than ExportTrack holds them: length and cover come before
// artist and album, because most cases need no artist or album and can then stop early. Passing
// the struct's own order here would put an artist where the length belongs.
ExportTrack tr(const QString& path, const QString& title = {}, std::int64_t dur_ms = 0, const QString& cover = {},
               const QString& artist = {}, const QString& album = {}) {
    return ExportTrack{path, title, artist, album, dur_ms, cover};
}

// Gives every test a fresh folder of its own, removed with the fixture, so two tests may use the
// same file names. Relative entries in a playlist are expected to resolve against the folder that
// playlist was written to, which is why many tests write into a subfolder and compare with path().
struct FormatsTest : ::testing::Test {
    QTemporaryDir dir{QDir::homePath() + "/formats-XXXXXX"};
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const QString& name) const { return dir.path() + u'/' + name; }
    // Creates the parent folders first, so a name such as "lists/book.m3u8" works at once, and
    // truncates, so a loop can reuse one name without the tail of a longer earlier text. The file
    // object closes when the function returns, which flushes the bytes before a parser opens the
    // path. EXPECT is used because ASSERT cannot return from a function that has a value to give.
    QString write(const QString& name, const QByteArray& bytes) {
        const QString p = path(name);
        QDir().mkpath(QFileInfo(p).path());
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        return p;
    }
    // A bare string literal converts to both QByteArray and QString, so a call with one would be
    // ambiguous; callers wrap the text. Use the QByteArray form for input that is not UTF-8.
    QString write(const QString& name, const QString& text) { return write(name, text.toUtf8()); }
    // A file that cannot be opened fails the test but still gives an empty array, so the caller's
    // comparison reports a second failure instead of stopping.
    static QByteArray read(const QString& p) {
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }
};

// Runs a program on a file; its exit code and standard output.
std::pair<int, QString> run(const QString& program, const QStringList& args) {
    // The arguments go to the program as a list with no shell between, so blanks and quotes in a
    // path need no escaping.
    QProcess p;
    p.start(program, args);
    // A program that does not start or does not finish within the guard gives -1 and no output. A
    // tool that is not installed therefore fails the caller's comparison with 0; the test is not
    // skipped.
    if (!p.waitForStarted(HANG_GUARD_MS) || !p.waitForFinished(HANG_GUARD_MS)) return {-1, QString()};
    // A crash has no meaningful exit code, so it is folded into the same -1 as a failed start.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput())};
}

// ---------------------------------------------------------------- M3U

TEST_F(FormatsTest, M3uWriterLines) {
    struct Case {
        const char* name;
        std::vector<ExportTrack> tracks;
        QString expected;
    };
    // Lengths go from milliseconds to whole seconds: 61499 gives 61, 500 gives 0, 1500 and 2500
    // both give 2, and an unknown length of 0 is written as -1. A cover line appears only where
    // the trimmed reference changes. Going back to no cover needs the bare tag, because the reader
    // lets a cover hold until the next one. Each line-break character in a title turns into one
    // blank, so "\r\n" leaves two.
    const std::vector<Case> cases = {
        {"title, fallback and a cover change",
         {tr("/A/01.mp3", "Intro", 61499), tr("/A/02.mp3", "", 0, "/A/c.jpg")},
         lines({"#EXTM3U", "#EXTINF:61,Intro", "/A/01.mp3", "#VANTOLI_COVER:/A/c.jpg", "#EXTINF:-1,02.mp3", "/A/02.mp3"})},
        {"halves go to the even second",
         {tr("/a", "a", 500), tr("/b", "b", 1500), tr("/c", "c", 2500), tr("/d", "d", -1499)},
         lines({"#EXTM3U", "#EXTINF:0,a", "/a", "#EXTINF:2,b", "/b", "#EXTINF:2,c", "/c", "#EXTINF:-1,d", "/d"})},
        {"a segment keeps its suffix and is named by its file",
         {tr("/B/book.mp3#t=0.000,754.200", "", 754200)},
         lines({"#EXTM3U", "#EXTINF:754,book.mp3", "/B/book.mp3#t=0.000,754.200"})},
        {"nothing to name", {tr("", "", 0)}, lines({"#EXTM3U", ""})},
        {"a shared cover, then none",
         {tr("/1", "1", 0, "http://h/c.jpg"), tr("/2", "2", 0, " http://h/c.jpg "), tr("/3", "3")},
         lines({"#EXTM3U", "#VANTOLI_COVER:http://h/c.jpg", "#EXTINF:-1,1", "/1", "#EXTINF:-1,2", "/2",
                "#VANTOLI_COVER:", "#EXTINF:-1,3", "/3"})},
        {"empty", {}, lines({"#EXTM3U"})},
        // A line break in a title would start a line of its own; a cover reference that holds
        // one and names no local file is left out (a local one: see the round trip below).
        {"titles stay on their line",
         {tr("/x.mp3", "One\n/etc/passwd\r\n#EXTINF:1,x", 1000, "c1\nc2")},
         lines({"#EXTM3U", "#EXTINF:1,One /etc/passwd  #EXTINF:1,x", "/x.mp3"})},
    };
    // The comparison is on bytes, not on decoded text, so encoding and line ends are part of what
    // is fixed here.
    for (const Case& c : cases) EXPECT_EQ(export_m3u(c.tracks, true), c.expected.toUtf8()) << c.name;
    // A lone low surrogate is not a character and has no UTF-8 form; the writer must put "?" there
    // and still keep the letters around it.
    EXPECT_EQ(export_m3u({tr("/a", QString("x") + QChar(0xDC00) + "y")}), QByteArray("#EXTM3U\n#EXTINF:-1,x?y\n/a\n"));
}

// Reads one list that mixes the habits of many writers: a byte-order mark, "\r\n" ends, tags in
// lower case, comments between a tag and its path, backslashes, file addresses, attributes inside
// a tag and a last line without an end.
TEST_F(FormatsTest, M3uAsOtherPlayersWriteIt) {
    // Only the eight signature bytes are those of a PNG; the rest is filler. The reader is thus
    // expected to keep an inline image without decoding it, and the bytes can be compared exactly
    // further down.
    const QByteArray cover = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(40, 'p');
    const QString text = QString::fromUtf8(
        "\xEF\xBB\xBF#EXTM3U\r\n"
        "#EXTINF:-1,Author - Book / Chapter 1\r\n"
        "http://127.0.0.1/ch1.mp3\r\n"
        "#extinf:12.9,Second\r\n"
        "# a comment between\r\n"
        "ch 2.mp3\r\n"
        "#EXTINF:bad,No number\r\n"
        "#EXTINF:5,First\r\n"
        "#EXTINF:7,Kept\r\n"
        "sub\\ch3.mp3\r\n"
        "#EXTINF:-1 tvg-id=\"x\" group-title=\"y\",With attributes\r\n"
        "file:///home/u/My%20Book/ch4.mp3\r\n"
        "#EXTINF:3\r\n"
        "../up.mp3\r\n"
        "#vantoli_cover:data:image/png;base64,") + QString::fromLatin1(cover.toBase64()) + QString::fromUtf8("\r\n"
        "#EXTINF:1.005,Just a title\r\n"
        "/abs/ch5.mp3\r\n"
        "   \r\n"
        "/abs/ch6.mp3");
    const QString file = write("lists/book.m3u8", text.toUtf8());
    const auto items = parse_m3u(file);
    const QString base = path("lists");
    // This has to be an ASSERT: the lines below index into the vector, and a wrong count would
    // read past its end.
    ASSERT_EQ(items.size(), 7u);
    // The text splits at the first " - " into author and title, and a slash in the title stays. A
    // length of -1 is kept as -1000 ms here, while the PLS reader is expected to turn it into 0.
    EXPECT_EQ(items[0], (ImportItem{"http://127.0.0.1/ch1.mp3", "Book / Chapter 1", "Author", "", -1000, ""}));
    // The comment line between the tag and the path must not throw away the waiting title and
    // length. The fraction counts too: 12.9 seconds are 12900 ms.
    EXPECT_EQ(items[1], (ImportItem{base + "/ch 2.mp3", "Second", "", "", 12900, ""}));
    // Three tags stand before this path, one of them with an unreadable length; the last one wins,
    // so the title is "Kept" and the length 7000 ms. The backslash is read as a folder separator.
    EXPECT_EQ(items[2], (ImportItem{base + "/sub/ch3.mp3", "Kept", "", "", 7000, ""}));
    // With attributes between the length and the comma the tag gives neither title nor length, but
    // its line is still a comment and not an entry. The address loses its scheme and its
    // percent-encoding.
    EXPECT_EQ(items[3], (ImportItem{"/home/u/My Book/ch4.mp3", "", "", "", 0, ""}));
    // "#EXTINF:3" has no comma and lends nothing, not even its length. The ".." is resolved, so
    // the entry lands beside the "lists" folder.
    EXPECT_EQ(items[4], (ImportItem{dir.path() + "/up.mp3", "", "", "", 0, ""}));
    EXPECT_EQ(items[5].path, "/abs/ch5.mp3");
    // 1.005 has no exact binary form: times 1000 it comes out just under 1005, and cutting off the
    // fraction leaves 1004. Rounding in the reader would change this number.
    EXPECT_EQ(items[5].dur_ms, 1004);
    EXPECT_EQ(items[5].title, "Just a title");
    EXPECT_EQ(items[5].artist, "");
    // An inline image is unpacked into a file, and the reference becomes that file's path, so the
    // test can read it back.
    EXPECT_EQ(read(items[5].cover_ref), cover);
    EXPECT_EQ(items[6].cover_ref, items[5].cover_ref);  // the cover holds for the following entries

    // The same list in Windows-1251, without a header.
    QByteArray cp1251("#EXTINF:60,\xC3\xEB\xE0\xE2\xE0 1\r\n\xE3\xEB\xE0\xE2\xE0.mp3\r\n");
    // 0xC3 followed by 0xEB is not valid UTF-8, which is what makes the reader fall back to
    // Windows-1251. The path is decoded the same way as the title and then joined to the
    // playlist's folder.
    const auto ru = parse_m3u(write("ru.m3u", cp1251));
    ASSERT_EQ(ru.size(), 1u);
    EXPECT_EQ(ru[0], (ImportItem{dir.path() + QString::fromUtf8("/глава.mp3"), QString::fromUtf8("Глава 1"), "", "", 60000, ""}));

    // A tag is known by its upper-cased text: a dotless i upper-cases to I; letters that only
    // look alike, or that fold but do not upper-case to the tag's, name no tag.
    const auto tags = parse_m3u(write("tags.m3u", QByteArray("#ext\xC4\xB1nf:4,Dotless\n/t/1.mp3\n"
                                                             "#EXT\xD0\x86NF:5,Cyrillic I\n/t/2.mp3\n"
                                                             "#EXTINF 6,No colon\n/t/3.mp3\n")));
    // The two lines that name no tag still begin with "#", so they are skipped as comments; were
    // they taken for paths, there would be five entries.
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0].title, "Dotless");
    EXPECT_EQ(tags[0].dur_ms, 4000);
    EXPECT_EQ(tags[1].title, "");
    EXPECT_EQ(tags[2].title, "");
}

// The lines are read as views of the decoded text: every kind of line end, mixed in one file,
// ends a line once (a "\r\n" pair too), blank lines between are skipped, and the last line needs
// no end; a byte-order mark goes, and a file that is not UTF-8 throughout is read as Windows-1251
// from its first byte, even when the fault comes late.
TEST_F(FormatsTest, M3uLineEndsMarksAndEncodings) {
    // Line ends used here are "\r\n", "\n", "\r", U+2028, U+0085, vertical tab and form feed.
    // "\r\r\n" after the second path is one end and then one blank line. The fourth title opens
    // with a character outside the basic plane, which takes two units in a QString, so positions
    // counted in characters would slip.
    const QByteArray body =
        "#EXTINF:1,One\r\n/m/1.mp3\n"
        "#EXTINF:2,Two\r/m/2.mp3\r\r\n"
        "#EXTINF:3,Three\xE2\x80\xA8/m/3.mp3\xC2\x85"
        "   \x0b\x0c"
        "#EXTINF:4,\xF0\x9F\x8E\xA7 Four\n/m/4.mp3";
    // An ASSERT inside a lambda leaves only the lambda. A wrong count here is reported without
    // reading past the vector, and the test goes on with its next file.
    const auto expect_four = [&](const std::vector<ImportItem>& items, const QString& fourth_title) {
        ASSERT_EQ(items.size(), 4u);
        EXPECT_EQ(items[0], (ImportItem{"/m/1.mp3", "One", "", "", 1000, ""}));
        EXPECT_EQ(items[1], (ImportItem{"/m/2.mp3", "Two", "", "", 2000, ""}));
        EXPECT_EQ(items[2], (ImportItem{"/m/3.mp3", "Three", "", "", 3000, ""}));
        EXPECT_EQ(items[3], (ImportItem{"/m/4.mp3", fourth_title, "", "", 4000, ""}));
    };
    expect_four(parse_m3u(write("plain.m3u", body)), QString::fromUtf8("\xF0\x9F\x8E\xA7 Four"));
    expect_four(parse_m3u(write("bom.m3u8", "\xEF\xBB\xBF" + body)), QString::fromUtf8("\xF0\x9F\x8E\xA7 Four"));
    // A mark at the start of the first line would make it no comment: it is dropped, not kept.
    EXPECT_EQ(parse_m3u(write("bom-comment.m3u8", QByteArray("\xEF\xBB\xBF#EXTM3U\n/m/1.mp3"))).size(), 1u);

    // A byte no UTF-8 text has, far into the file: the whole file is Windows-1251.
    QByteArray cp1251 = "#EXTINF:5,\xC3\xEB\xE0\xE2\xE0\r\n/m/\xE3\xEB\xE0\xE2\xE0.mp3\r\n";
    // With the entry before and the one after, these fifty give the 52 expected below, and the
    // last entry has index 51. They are plain ASCII and read the same in either encoding.
    for (int i = 0; i < 50; ++i) cp1251 += "/m/plain " + QByteArray::number(i) + ".mp3\n";
    cp1251 += "/m/\xC3\xEB\xE0\xE2\xE0 2.mp3";
    const auto ru = parse_m3u(write("ru.m3u", cp1251));
    ASSERT_EQ(ru.size(), 52u);
    EXPECT_EQ(ru[0], (ImportItem{QString::fromUtf8("/m/глава.mp3"), QString::fromUtf8("Глава"), "", "", 5000, ""}));
    EXPECT_EQ(ru[51].path, QString::fromUtf8("/m/Глава 2.mp3"));
    // Byte 0x98 has no character in Windows-1251 either: Latin-1.
    const auto latin = parse_m3u(write("latin.m3u", QByteArray("/m/caf\xE9 \x98.mp3")));
    // A blank after 0xE9 rules out UTF-8, and 0x98 rules out Windows-1251. Latin-1 is the last
    // step because it gives every byte a character and so cannot fail.
    ASSERT_EQ(latin.size(), 1u);
    EXPECT_EQ(latin[0].path, QString::fromLatin1("/m/caf\xE9 \x98.mp3"));
}

// "Author - Title" gives each entry its own author, however often the one before repeats; an
// entry without one has none, and the tags are read in either letter case.
TEST_F(FormatsTest, M3uAuthorsBelongToTheirOwnEntries) {
    // The doubled blanks around the dash in the fifth entry must not end up in author or title.
    // The sixth path has no tag of its own, so title, author and length are all empty: unlike a
    // cover, they do not carry over from the entry before.
    const auto items = parse_m3u(write("authors.m3u", QByteArray("#EXTM3U\n"
                                                                 "#EXTINF:1,Ann - One\n/m/1.mp3\n"
                                                                 "#extinf:2,Ann - Two\n/m/2.mp3\n"
                                                                 "#EXTINF:3,Bob - Three\n/m/3.mp3\n"
                                                                 "#ExtInf:4,Four\n/m/4.mp3\n"
                                                                 "#EXTINF:5,Ann  -  Five\n/m/5.mp3\n"
                                                                 "/m/6.mp3\n")));
    const std::vector<ImportItem> expected = {
        {"/m/1.mp3", "One", "Ann", "", 1000, ""},  {"/m/2.mp3", "Two", "Ann", "", 2000, ""},
        {"/m/3.mp3", "Three", "Bob", "", 3000, ""}, {"/m/4.mp3", "Four", "", "", 4000, ""},
        {"/m/5.mp3", "Five", "Ann", "", 5000, ""},  {"/m/6.mp3", "", "", "", 0, ""},
    };
    EXPECT_EQ(items, expected);
}

// ---------------------------------------------------------------- PLS

TEST_F(FormatsTest, PlsWriterLines) {
    struct Case {
        const char* name;
        std::vector<ExportTrack> tracks;
        QString expected;
    };
    // When the tracks share one cover it is written once, ahead of the entries, and a single track
    // counts as sharing. When covers differ, the tracks that have one get a numbered key, and the
    // third track here gets none. Lengths are whole seconds, with 2500 ms giving 2 and an unknown
    // one -1. A line break left in a title would start a real File2 key, so it becomes a blank.
    const std::vector<Case> cases = {
        {"shared cover",
         {tr("/a.mp3", "", 90000, "/c.jpg"), tr("/b.mp3", "", 0, "/c.jpg")},
         lines({"[playlist]", "VantoliCover=/c.jpg", "File1=/a.mp3", "Title1=a.mp3", "Length1=90", "File2=/b.mp3",
                "Title2=b.mp3", "Length2=-1", "NumberOfEntries=2", "Version=2"})},
        {"covers per entry",
         {tr("/1", "1", 0, "http://h/A"), tr("/2", "2", 0, "http://h/B"), tr("/3", "3")},
         lines({"[playlist]", "File1=/1", "Title1=1", "Length1=-1", "VantoliCover1=http://h/A", "File2=/2", "Title2=2",
                "Length2=-1", "VantoliCover2=http://h/B", "File3=/3", "Title3=3", "Length3=-1", "NumberOfEntries=3",
                "Version=2"})},
        {"one track", {tr("/1", "1", 2500, "x")},
         lines({"[playlist]", "VantoliCover=x", "File1=/1", "Title1=1", "Length1=2", "NumberOfEntries=1", "Version=2"})},
        {"empty", {}, lines({"[playlist]", "NumberOfEntries=0", "Version=2"})},
        {"a title on one line", {tr("/1", "a\nFile2=/etc/passwd")},
         lines({"[playlist]", "File1=/1", "Title1=a File2=/etc/passwd", "Length1=-1", "NumberOfEntries=1", "Version=2"})},
    };
    for (const Case& c : cases) EXPECT_EQ(export_pls(c.tracks), c.expected.toUtf8()) << c.name;
}

// Fixes which File keys become entries and in what order. The text is read by INI rules: sections,
// defaults, comments, continued lines, and "=" or ":" after a key.
TEST_F(FormatsTest, PlsEntriesBySectionAndKeys) {
    struct Case {
        const char* name;
        QString text;
        std::vector<QString> paths;
    };
    // A usable count limits the numbers looked at, so File3 is dropped under a count of 2, and a
    // gap is passed over. Without one the order is by number, 1, 2, 10, where text order would put
    // 10 before 2. File01 gives the number 1, and File1 is then looked up and does not exist. The
    // huge count must cost no time: stepping from 1 to 10^18 would never end, so the reader has to
    // go by the keys that are there.
    const std::vector<Case> cases = {
        {"section in capitals", lines({"[PlayList]", "File1=/a", "NumberOfEntries=1"}), {"/a"}},
        {"only another section", lines({"[radio]", "file1 = /a"}), {"/a"}},
        {"declared count below the keys", lines({"[playlist]", "File1=/1", "File2=/2", "File3=/3", "NumberOfEntries=2"}),
         {"/1", "/2"}},
        {"declared count above the keys", lines({"[playlist]", "File1=/1", "File3=/3", "NumberOfEntries=5"}), {"/1", "/3"}},
        {"no count: keys in number order", lines({"[playlist]", "file10=/10", "File2=/2", "FILE1=/1", "Filex=/x"}),
         {"/1", "/2", "/10"}},
        {"a leading zero is looked up without it", lines({"[playlist]", "File01=/01"}), {}},
        {"count not a whole number", lines({"[playlist]", "File1=/1", "NumberOfEntries=3.0"}), {"/1"}},
        {"comments and blanks before the header", lines({"; made by hand", "# really", "", "[playlist]", "File1=/1"}), {"/1"}},
        {"percent signs taken literally", lines({"[playlist]", "File1=http://h/a%20b%(x)s.mp3", "Title1=100%"}),
         {"http://h/a%20b%(x)s.mp3"}},
        {"defaults lend keys", lines({"[DEFAULT]", "File2=/d", "[playlist]", "File1=/1"}), {"/1", "/d"}},
        {"a billion declared entries", lines({"[playlist]", "File1=/1", "File7=/7", "NumberOfEntries=1000000000000000000"}),
         {"/1", "/7"}},
        {"no section at all", lines({"; nothing"}), {}},
        {"continued value", lines({"[playlist]", "File1=/a", "  b", "Title1 : T"}), {"/a\nb"}},
    };
    // Only the paths are compared, as titles and lengths have a test of their own. The same file
    // name is overwritten on each pass.
    for (const Case& c : cases) {
        const auto items = parse_pls(write("x.pls", c.text));
        std::vector<QString> got;
        for (const auto& i : items) got.push_back(i.path);
        EXPECT_EQ(got, c.paths) << c.name;
    }
}

TEST_F(FormatsTest, PlsValuesAndCovers) {
    const QByteArray img = QByteArray("GIF89a", 6) + QByteArray(20, 'g');
    // The shared cover is put at the very end of the text below, after the entries that need it,
    // so the reader cannot rely on having met it first.
    const QString shared = "data:image/gif;base64," + QString::fromLatin1(img.toBase64());
    const QString text = lines({"[playlist]", "File1=a.mp3", "Title1=  One  ", "Length1=12.7", "File2=/b.mp3",
                                "Length2=-1", "VantoliCover2=data:image/png;base64,not*base64", "File3=/c.mp3",
                                "Length3=abc", "VantoliCover3=covers/c.jpg", "File4=/d.mp3", "Length4=0"}) +
                         "VantoliCover=" + shared + "\n";
    const auto items = parse_pls(write("pl/x.pls", text));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].path, path("pl/a.mp3"));
    EXPECT_EQ(items[0].title, "One");
    // A PLS length counts in whole seconds: 12.7 gives 12000 ms, where the M3U reader would keep
    // the fraction.
    EXPECT_EQ(items[0].dur_ms, 12000);
    // -1, a word and 0 all mean an unknown length and give 0.
    for (int i = 1; i < 4; ++i) EXPECT_EQ(items[i].dur_ms, 0);
    // Entry 1 has no cover key, so it falls back to the shared image, unpacked into a file. Entry
    // 4 does the same, and entry 2 joins them since "*" is no base64 character. Entry 3 keeps its
    // own reference, resolved against the playlist's folder.
    EXPECT_EQ(read(items[0].cover_ref), img);
    EXPECT_EQ(items[1].cover_ref, items[0].cover_ref);  // its own cannot be used: the shared one
    EXPECT_EQ(items[2].cover_ref, path("pl/covers/c.jpg"));
    EXPECT_EQ(items[3].cover_ref, items[0].cover_ref);
}

// Covers, in order: a key before any section, a repeated key, a key repeated in another letter
// case, a repeated section, a line without a separator and a line without a key. Raising lets a
// caller tell a broken file from an empty list, which the entry test above expects for a text with
// no section.
TEST_F(FormatsTest, PlsThatIsNotIniRaises) {
    const QString cases[] = {
        lines({"File1=/a", "[playlist]"}),
        lines({"[playlist]", "File1=/a", "File1=/b"}),
        lines({"[playlist]", "File1=/a", "file1=/b"}),
        lines({"[playlist]", "[playlist]"}),
        lines({"[playlist]", "just words"}),
        lines({"[playlist]", "=value"}),
    };
    for (const QString& c : cases) EXPECT_THROW(parse_pls(write("bad.pls", c)), PlaylistParseError) << c.toStdString();
}

// ---------------------------------------------------------------- XSPF

TEST_F(FormatsTest, XspfWriterLines) {
    // The "&" in the path is percent-encoded as %26 as part of the file address, while quotes in
    // the title become XML entities. The empty creator and the absent cover get no element at all.
    const QByteArray one = export_xspf("", {tr("/M/a&b.mp3", "It's \"fine\"", 183000, "", "", "Album")});
    EXPECT_EQ(one, lines({R"(<?xml version="1.0" encoding="UTF-8"?>)", R"(<playlist version="1" xmlns="http://xspf.org/ns/0/">)",
                          "  <title>Playlist</title>", "  <trackList>", "    <track>", "      <location>file:///M/a%26b.mp3</location>",
                          "      <title>It&apos;s &quot;fine&quot;</title>", "      <album>Album</album>",
                          "      <duration>183000</duration>", "    </track>", "  </trackList>", "</playlist>"})
                       .toUtf8());
    // The list's name is trimmed, and an empty one is replaced by "Playlist", as the file above
    // shows. With no tracks the trackList element is still written.
    EXPECT_EQ(export_xspf(" Mix ", {}),
              lines({R"(<?xml version="1.0" encoding="UTF-8"?>)", R"(<playlist version="1" xmlns="http://xspf.org/ns/0/">)",
                     "  <title>Mix</title>", "  <trackList>", "  </trackList>", "</playlist>"})
                  .toUtf8());
    // A negative length is passed through as it stands, unlike in the M3U and PLS writers, which
    // turn an unknown length into -1 second.
    const QByteArray neg = export_xspf("N", {tr("/a", "", -5, "http://h/c.png", "Au<thor>")});
    EXPECT_TRUE(neg.contains("      <duration>-5</duration>\n"));
    EXPECT_TRUE(neg.contains("      <creator>Au&lt;thor&gt;</creator>\n"));
    EXPECT_TRUE(neg.contains("      <image>http://h/c.png</image>\n"));
    // Characters XML does not allow are left out, so the file stays readable; a path keeps them
    // in its file address.
    const QByteArray ctl = export_xspf(QString("a") + QChar(0x01) + "b", {tr(QString("/x") + QChar(0x1b) + ".mp3", QString("t") + QChar(0xFFFF))});
    // The two writers' rules meet here: U+0001 and U+FFFF cannot appear in XML even as a character
    // reference, so the titles lose them, but a path that lost a character would name another
    // file.
    EXPECT_TRUE(ctl.contains("<title>ab</title>"));
    EXPECT_TRUE(ctl.contains("<location>file:///x%1B.mp3</location>"));
    EXPECT_TRUE(ctl.contains("<title>t</title>"));
}

TEST_F(FormatsTest, XspfWithAndWithoutNamespace) {
    // Six tracks, of which four are expected: one has no location and one has a blank one. The
    // location nested in "extra" must not replace the track's own, so only direct children count.
    // Of two titles the last wins, 1234.9 ms is cut to 1234, a length that is empty or a word
    // gives 0, and the track inside the extension is read like the others.
    const QString body = R"(
  <title>T</title>
  <trackList>
    <track><location>file:///C:/My%20Music/a.mp3</location><title> A </title><creator>C</creator>
      <album>Al</album><duration>1234.9</duration><image>covers/a.jpg</image><extra><location>no</location></extra></track>
    <track><title>no location</title></track>
    <track><location>rel/b.mp3</location><duration/><title>first</title><title>second</title></track>
    <track><location> </location></track>
    <track><location>/c.mp3</location><duration>soon</duration></track>
  </trackList>
  <extension application="x"><track><location>/inside.mp3</location></track></extension>
)";
    const std::vector<ImportItem> expected = {
        {"C:/My Music/a.mp3", "A", "C", "Al", 1234, path("x/covers/a.jpg")},
        {path("x/rel/b.mp3"), "second", "", "", 0, ""},
        {"/c.mp3", "", "", "", 0, ""},
        {"/inside.mp3", "", "", "", 0, ""},
    };
    // The same body has to give the same entries with the standard namespace, with none, and with
    // a prefix bound to a foreign one, so elements are matched by local name. The third head names
    // another encoding than the one written, which does no harm because the body is plain ASCII.
    const QString heads[] = {
        R"(<?xml version="1.0" encoding="UTF-8"?><playlist version="1" xmlns="http://xspf.org/ns/0/">)",
        R"(<playlist version="1">)",
        R"(<?xml version="1.0" encoding="ISO-8859-1"?><p:playlist xmlns:p="urn:other"><p:trackList/>)",
    };
    for (const QString& head : heads) {
        QString text = head + body;
        if (head.contains("p:playlist")) {
            // The closing ">" is part of the search text; without it "<trackList>" would be
            // changed as well. Title, creator and the rest keep their unprefixed names, so the
            // third file mixes both kinds.
            text.replace("<track>", "<p:track>").replace("</track>", "</p:track>");
            text.replace("<location>", "<p:location>").replace("</location>", "</p:location>");
            text += "</p:playlist>";
        } else {
            text += "</playlist>";
        }
        EXPECT_EQ(parse_xspf(write("x/list.xspf", text)), expected) << head.toStdString();
    }
}

// A local file as other players address it: "file://" and the path with blanks, letters outside
// ASCII and "%" itself percent-encoded (in either letter case). The entry names the real file,
// whose tags can then be read, and a file written here names it the same way.
TEST_F(FormatsTest, XspfFileAddressesAsOtherPlayersWriteThem) {
    QDir().mkpath(path(QString::fromUtf8("Книги")));
    AudioParams params;
    params.codec = AudioCodec::MP3;
    params.seconds = 0.3;
    params.tags.title = "Tagged Chapter";
    const QString made = generate_audio(path(QString::fromUtf8("Книги")), params);
    // The "%41" in this file name catches a path decoded twice. In the address it is "%2541",
    // which decodes once to "%41"; a second pass would give "A" and name a file that does not
    // exist.
    const QString chapter = path(QString::fromUtf8("Книги/My Book %41 Глава.mp3"));
    ASSERT_TRUE(QFile::rename(made, chapter));

    const QString folder = QString::fromLatin1(QUrl::fromLocalFile(dir.path()).toEncoded());
    // The folder's digits are in lower case and the file's in upper case, so one address tests
    // both.
    const QString address = folder + "/%d0%9a%d0%bd%d0%b8%d0%b3%d0%b8/My%20Book%20%2541%20%D0%93%D0%BB%D0%B0%D0%B2%D0%B0.mp3";
    const QString by_hand = R"(<?xml version="1.0" encoding="UTF-8"?>
<playlist version="1" xmlns="http://xspf.org/ns/0/">
  <trackList>
    <track><location>)" + address + R"(</location></track>
    <track><location>)" + address + R"(#t=0.100,0.200</location></track>
  </trackList>
</playlist>
)";
    const auto items = parse_xspf(write("elsewhere/theirs.xspf", by_hand));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].path, chapter);
    EXPECT_EQ(items[1].path, chapter + "#t=0.100,0.200");
    // Goes past comparing strings: reading the tag back shows that the entry's path opens the real
    // file on disk.
    EXPECT_EQ(TamselExtractor().extract(1, items[0].path).title, "Tagged Chapter");

    // Written here: the same address, hexadecimal digits in upper case, the segment as its
    // fragment; read back to the very paths.
    const QByteArray ours = export_xspf("Mine", {tr(chapter, "One"), tr(chapter + "#t=0.100,0.200", "Two")});
    const QString upper = folder + "/%D0%9A%D0%BD%D0%B8%D0%B3%D0%B8/My%20Book%20%2541%20%D0%93%D0%BB%D0%B0%D0%B2%D0%B0.mp3";
    // The closing tag is part of the searched text, so the second track, whose address continues
    // with "#t=", cannot satisfy this check in place of the first.
    EXPECT_TRUE(ours.contains(("<location>" + upper + "</location>").toUtf8())) << ours.toStdString();
    EXPECT_TRUE(ours.contains(("<location>" + upper + "#t=0.100,0.200</location>").toUtf8()));
    const auto back = parse_xspf(write("elsewhere/ours.xspf", ours));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].path, chapter);
    EXPECT_EQ(back[1].path, chapter + "#t=0.100,0.200");
    // Addresses and relative paths are no local files' paths: they stay as they are.
    const QByteArray others = export_xspf("N", {tr("http://127.0.0.1:8/a%20b.mp3"), tr("rel/a b.mp3")});
    EXPECT_TRUE(others.contains("<location>http://127.0.0.1:8/a%20b.mp3</location>"));
    EXPECT_TRUE(others.contains("<location>rel/a b.mp3</location>"));
}

TEST_F(FormatsTest, XspfThatIsNotWellFormedGivesNothing) {
    // Each level repeats the one below ten times, so lol9 stands for 10^8 copies of "lol", about
    // 300 million characters. The reader must give up with an empty list before the text grows to
    // that size.
    const QString bomb = R"(<?xml version="1.0"?>
<!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">
<!ENTITY lol4 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">
<!ENTITY lol5 "&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;">
<!ENTITY lol6 "&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;">
<!ENTITY lol7 "&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;">
<!ENTITY lol8 "&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;">
<!ENTITY lol9 "&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;">]>
<playlist><trackList><track><location>&lol9;</location></track></trackList></playlist>)";
    // This document is kept out of the cases below because the reader may either refuse it or give
    // the entry with an empty title; the loop at the end accepts both and fails only when the
    // entity's text shows up.
    const QString external = R"(<?xml version="1.0"?>
<!DOCTYPE p [<!ENTITY secret SYSTEM "file:///etc/hostname">]>
<playlist><trackList><track><location>/a.mp3</location><title>&secret;</title></track></trackList></playlist>)";
    // The first text breaks off after a complete track. Nothing may come back even so: entries
    // gathered before the error are dropped, so a caller does not mistake half a list for a whole
    // one.
    const QString cases[] = {
        R"(<playlist><trackList><track><location>/a.mp3</location></track>)",
        "not xml at all",
        "",
        bomb,
    };
    for (const QString& c : cases) EXPECT_TRUE(parse_xspf(write("bad.xspf", c)).empty()) << c.left(40).toStdString();
    // An external entity is never fetched: its text does not appear.
    for (const auto& item : parse_xspf(write("ext.xspf", external))) EXPECT_EQ(item.title, "");
}

// ---------------------------------------------------------------- CUE

TEST_F(FormatsTest, CueWriterLines) {
    struct Case {
        const char* name;
        QString title;
        std::vector<ExportTrack> tracks;
        QString expected;
    };
    // When the segments belong to one file there is a single FILE line, placed before the sheet's
    // TITLE; otherwise the TITLE comes first and FILE is repeated for each track. Index times are
    // minutes, seconds and frames, 75 frames to the second: 600 s is 10:00:00, and 61.5 s is
    // 01:01:38, as half a second is 37.5 frames. Double quotes inside a text are doubled, and an
    // empty sheet without a name is a lone line feed.
    const std::vector<Case> cases = {
        {"segments of one file", "Book",
         {tr("/B/book.mp3#t=0.000,600.000", "Part 1"), tr("/B/book.mp3#t=600.000,0.000", "Part 2")},
         lines({R"(FILE "/B/book.mp3" WAVE)", R"(TITLE "Book")", "  TRACK 01 AUDIO", R"(    TITLE "Part 1")",
                "    INDEX 01 00:00:00", "  TRACK 02 AUDIO", R"(    TITLE "Part 2")", "    INDEX 01 10:00:00"})},
        {"files of their own", "Mix",
         {tr("/a.mp3"), tr("/d/b.flac")},
         lines({R"(TITLE "Mix")", R"(FILE "/a.mp3" WAVE)", "  TRACK 01 AUDIO", R"(    TITLE "a.mp3")", "    INDEX 01 00:00:00",
                R"(FILE "/d/b.flac" WAVE)", "  TRACK 02 AUDIO", R"(    TITLE "b.flac")", "    INDEX 01 00:00:00"})},
        // Segments of two files keep their starts, so they read back as they were.
        {"segments of two files", "",
         {tr("/a.mp3#t=0.000,60.000", "a1"), tr("/a.mp3#t=60.000,0.000", "a2"), tr("/b.mp3#t=61.500,0.000", "b2")},
         lines({R"(FILE "/a.mp3" WAVE)", "  TRACK 01 AUDIO", R"(    TITLE "a1")", "    INDEX 01 00:00:00", R"(FILE "/a.mp3" WAVE)",
                "  TRACK 02 AUDIO", R"(    TITLE "a2")", "    INDEX 01 01:00:00", R"(FILE "/b.mp3" WAVE)", "  TRACK 03 AUDIO",
                R"(    TITLE "b2")", "    INDEX 01 01:01:38"})},
        {"one plain file", "", {tr("/one.wav", "", 0, "http://h/c.jpg")},
         lines({R"(FILE "/one.wav" WAVE)", "  TRACK 01 AUDIO", R"(    TITLE "one.wav")",
                R"(    REM VANTOLI_COVER "http://h/c.jpg")", "    INDEX 01 00:00:00"})},
        {"a stream", "", {tr("http://h/live")},
         lines({R"(FILE "http://h/live" WAVE)", "  TRACK 01 AUDIO", R"(    TITLE "live")", "    INDEX 01 00:00:00"})},
        {"empty with a name", "N", {}, lines({R"(TITLE "N")"})},
        {"empty without one", "", {}, "\n"},
        {"quotes doubled, line breaks blank", "A \"B\"\nC", {tr("/q.mp3", "say \"hi\"")},
         lines({R"(FILE "/q.mp3" WAVE)", R"(TITLE "A ""B"" C")", "  TRACK 01 AUDIO", R"(    TITLE "say ""hi""")",
                "    INDEX 01 00:00:00"})},
    };
    for (const Case& c : cases) EXPECT_EQ(QString::fromUtf8(export_cue(c.title, c.tracks)), c.expected) << c.name;
}

TEST_F(FormatsTest, CueTimes) {
    struct Case {
        double sec;
        const char* text;
    };
    // Rounding happens on the total in frames, so it carries: 59.9999 s is 4499.99 frames, which
    // becomes 4500 and prints as 01:00:00, not as frame 75 of second 59. A negative time is
    // clamped to zero, minutes may take three digits, and 754.2 s is 12 min 34 s and 0.2 × 75 = 15
    // frames.
    for (const Case& c : {Case{59.9999, "01:00:00"}, Case{61.5, "01:01:38"}, Case{-3, "00:00:00"}, Case{6000, "100:00:00"},
                          Case{0.0133, "00:00:01"}, Case{754.2, "12:34:15"}})
        EXPECT_EQ(_sec_to_cue_time(c.sec), c.text) << c.sec;
    // Seconds and frames beyond their normal range are added up instead of refused: 75 + 99/75 =
    // 76.32.
    EXPECT_DOUBLE_EQ(_cue_frames_to_sec(0, 75, 99), 76.32);
    // Takes off outer blanks and one matching pair of quotes, and leaves doubled quotes inside as
    // they are. Quotes that differ at the two ends stay, and so does a single quote character,
    // which is no pair.
    EXPECT_EQ(_strip_q(R"( "say ""hi""" )"), R"(say ""hi"")");
    EXPECT_EQ(_strip_q("'x'"), "x");
    EXPECT_EQ(_strip_q("\"x'"), "\"x'");
    EXPECT_EQ(_strip_q("\""), "\"");
}

TEST_F(FormatsTest, CueSheetsAsRippersWriteThem) {
    // The sheet needs a real file of known length: its last track has no following start, so its
    // length can only come from the audio, 5.0 s less the start at 2.0 s.
    AudioParams params;
    params.codec = AudioCodec::WAV;
    params.seconds = 5.0;
    params.sample_rate = 8000;
    params.channels = 1;
    params.file_name = "book.wav";
    QDir().mkpath(path("b"));
    generate_audio(path("b"), params);
    // The second track starts at its INDEX 01, 1 s and 30 frames, which is 1 + 30/75 = 1.4 s; its
    // INDEX 00 and INDEX 02 are passed over. The third has only an INDEX 00, which then serves as
    // its start. Performer and cover given before the first track hold for the tracks that name
    // none of their own.
    const QString sheet = write("b/book.cue", lines({
        R"(REM GENRE Audiobook)",
        R"(PERFORMER "Sheet Author")",
        R"(TITLE "The Book")",
        R"(REM VANTOLI_COVER "art/front.jpg")",
        R"(FILE book.wav WAVE)",
        R"(  TRACK 01 AUDIO)",
        R"(    TITLE "Opening")",
        R"(    INDEX 01 00:00:00)",
        R"(  TRACK 02 AUDIO)",
        R"(    TITLE "Middle")",
        R"(    PERFORMER "Reader")",
        R"(    FLAGS DCP)",
        R"(    INDEX 00 00:01:00)",
        R"(    INDEX 01 00:01:30)",
        R"(    INDEX 02 00:04:00)",
        R"(  TRACK 03 AUDIO)",
        R"(    TITLE 'Last')",
        R"(    INDEX 00 00:02:00)",
    }).toUtf8());
    const auto items = parse_cue(sheet);
    const QString wav = path("b/book.wav");
    ASSERT_EQ(items.size(), 3u);
    // A track ends where the next one starts, here at the second track's 1.4 s and not at the
    // pause marked by its INDEX 00.
    EXPECT_EQ(items[0], (ImportItem{wav + "#t=0.000,1.400", "Opening", "Sheet Author", "The Book", 1400, path("b/art/front.jpg")}));
    EXPECT_EQ(items[1], (ImportItem{wav + "#t=1.400,2.000", "Middle", "Reader", "The Book", 600, path("b/art/front.jpg")}));
    // The last track runs to the end of the file: its length comes from the file itself.
    EXPECT_EQ(items[2], (ImportItem{wav + "#t=2.000,0.000", "Last", "Sheet Author", "The Book", 3000, path("b/art/front.jpg")}));
}

TEST_F(FormatsTest, CueLinesThatAreReadAndLinesThatAreNot) {
    // "TRACK 06" lacks its type and opens no track, so the title under it goes to track 05. The
    // unquoted FILE name with blanks is not recognised either, so "first.mp3" stays the current
    // file and track 03 belongs to it. The unreadable second INDEX leaves track 02's start of 3 s
    // in place.
    const QString sheet = write("c/x.cue", lines({
        R"(file 'second.mp3' MP3)",
        R"(TRACK 05 AUDIO)",
        R"(  REM VANTOLI_COVER "http://h/own.jpg")",
        R"(  INDEX 01 00:10:00)",
        R"(TRACK 06)",
        R"(  TITLE "ignored track's title")",
        R"(FILE "first.mp3" WAVE)",
        R"(TRACK 01 AUDIO)",
        R"(  INDEX 01 00:03:00)",
        R"(TRACK 02 AUDIO)",
        R"(  INDEX 01 00:03:00)",
        R"(  INDEX 01 bad)",
        R"(FILE name with blanks.mp3 WAVE)",
        R"(TRACK 03 AUDIO)",
        R"(  INDEX 01 00:01:00)",
    }).toUtf8());
    const auto items = parse_cue(sheet);
    ASSERT_EQ(items.size(), 4u);
    // Sorted by file, then start, then number; an equal start ends where it starts.
    EXPECT_EQ(items[0].path, path("c/first.mp3") + "#t=1.000,3.000");
    EXPECT_EQ(items[0].dur_ms, 2000);
    EXPECT_EQ(items[1].path, path("c/first.mp3") + "#t=3.000,3.000");
    // An end of 0.000 stands for the end of the file, so it marks the last track of a file and not
    // an empty range.
    EXPECT_EQ(items[2].path, path("c/first.mp3") + "#t=3.000,0.000");
    EXPECT_EQ(items[2].dur_ms, 0);  // the file cannot be probed
    EXPECT_EQ(items[3].path, path("c/second.mp3") + "#t=10.000,0.000");
    EXPECT_EQ(items[3].title, "ignored track's title");
    EXPECT_EQ(items[3].cover_ref, "http://h/own.jpg");

    // Without a FILE line a track has nothing to point at, and without a track there is no entry.
    // All of these give an empty list and no exception.
    const QString cases[] = {
        lines({"TRACK 01 AUDIO", "INDEX 01 00:00:00"}),  // no FILE
        lines({"REM only", "TITLE x"}),
        "",
    };
    for (const QString& c : cases) EXPECT_TRUE(parse_cue(write("c/none.cue", c.toUtf8())).empty());
}

// ---------------------------------------------------------------- every format

// A file name may hold a line break, and a CUE sheet's may hold a double quote. Written as it
// stands, such a path would cut its entry in two; the writers give it as its file address, which
// the readers turn back into the same path. A path that is no local file's (an address, a
// relative path) cannot become one: it is left out, with a warning.
TEST_F(FormatsTest, PathsALineCannotCarryTravelAsFileAddresses) {
    // The four names are in alphabetical order on purpose of the index checks below: the CUE
    // reader sorts by file, and in any other order its entries would not line up with the list of
    // real paths.
    QDir().mkpath(path("odd"));
    QStringList real;
    for (const QString& name : {QString("odd/one\ntwo.mp3"), QString("odd/plain.mp3"), QString("odd/say \"hi\".mp3"),
                                QString::fromUtf8("odd/three\r\nfour\u2028five.mp3")}) {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << name.toStdString();
        real << f.fileName();
    }
    // Covers that stay paths, as no inline image is made of them: one that cannot be read (it is
    // gone) and one larger than an inline cover may be. Their line breaks travel the same way; a
    // relative reference with one is left out.
    const QString gone_cover = path("odd/gone\ncover.jpg");
    const QString big_cover = path("odd/big\r\ncover.png");
    {
        QFile big(big_cover);
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        // One byte over the limit is enough to keep the cover from being written inline. Resizing
        // sets the length without any content having to be written.
        ASSERT_TRUE(big.resize(EXPORT_MAX_EMBEDDED_COVER_BYTES + 1));
    }
    // Six tracks go in and four come out: the stream and the relative name hold a line break and
    // are no local paths. The other four match the real paths in the same order.
    const std::vector<ExportTrack> tracks = {
        tr(real[0], "One", 1000, gone_cover),
        tr("http://127.0.0.1:8/a\nb.mp3", "Stream"),
        tr(real[1], "Plain", 2000),
        tr("rel\nname.mp3", "Relative"),
        tr(real[2], "Say", 3000, big_cover),
        tr(real[3], "", 4000, "rel\ncover.jpg"),
    };
    // The writer is held as a function of the logger, so each format runs with a recorder of its
    // own and the warning counts do not add up across formats. XSPF is not in the list, since it
    // writes local paths as file addresses in any case.
    struct Format {
        const char* ext;
        std::function<QByteArray(const LoggerPtr&)> write;
    };
    const Format formats[] = {
        {"m3u", [&](const LoggerPtr& l) { return export_m3u(tracks, true, l); }},
        {"pls", [&](const LoggerPtr& l) { return export_pls(tracks, l); }},
        {"cue", [&](const LoggerPtr& l) { return export_cue("Odd", tracks, l); }},
    };
    for (const Format& f : formats) {
        SCOPED_TRACE(f.ext);
        const auto logger = std::make_shared<test::RecordingLogger>();
        const QByteArray bytes = f.write(logger);
        const auto items = parse_playlist_file(write(QString("odd/list.") + f.ext, bytes));
        ASSERT_EQ(items.size(), 4u) << bytes.toStdString();
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].path, real[static_cast<qsizetype>(i)]);
            EXPECT_TRUE(QFileInfo::exists(items[i].path));
        }
        EXPECT_EQ(items[0].title, "One");
        EXPECT_EQ(items[0].cover_ref, gone_cover);
        EXPECT_EQ(items[1].cover_ref, QString());
        EXPECT_EQ(items[2].cover_ref, big_cover);
        EXPECT_EQ(items[3].cover_ref, QString());
        const auto covers_left_out = logger->matching(LogLevel::Warning, "[PLAYLISTS] cover left out of the");
        ASSERT_EQ(covers_left_out.size(), 1u);
        EXPECT_NE(covers_left_out[0].find("rel\\u000Acover.jpg"), std::string::npos) << covers_left_out[0];
        // Untitled: named by its file, on one line.
        EXPECT_EQ(items[3].title, QString::fromUtf8("three  four five.mp3"));
        // The plain path is written as it stands; so is the quote outside a CUE sheet.
        EXPECT_TRUE(bytes.contains(real[1].toUtf8()));
        // A double quote would end the quoted name in a CUE sheet, so there the path is turned
        // into an address. M3U and PLS do not quote, and the path stays as it is.
        EXPECT_EQ(bytes.contains(real[2].toUtf8()), QString(f.ext) != "cue");
        // The text right after the bracket keeps the cover warning above from being counted here.
        // The two tracks are reported in list order.
        const auto warned = logger->matching(LogLevel::Warning, "[PLAYLISTS] left out of the");
        ASSERT_EQ(warned.size(), 2u);
        EXPECT_NE(warned[0].find("http://127.0.0.1:8/a\\u000Ab.mp3"), std::string::npos) << warned[0];
        EXPECT_NE(warned[1].find("rel\\u000Aname.mp3"), std::string::npos) << warned[1];
    }
    // A segment of such a file keeps its range.
    const QString seg = real[0] + "#t=1.000,2.000";
    const auto items = parse_playlist_file(write("odd/seg.m3u", export_m3u({tr(seg)}, true)));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].path, seg);
}

struct RoundTrip {
    std::vector<ExportTrack> tracks;
    QString cover_file;
};

TEST_F(FormatsTest, EachFormatRoundTripsFilesSegmentsAddressesCyrillicTitlesAndCovers) {
    QDir().mkpath(path("src"));
    const QString cover = generate_image(path("src"), ImageSpec{ImageFormat::JPEG, 48, 48, "yellow"}, "обложка.jpg");
    const QByteArray cover_bytes = read(cover);
    // This file is not created. The segments' paths have to survive without it, and the last
    // segment's length cannot be found in the CUE case.
    const QString book = path("src/Книга.mp3");
    // The lengths are whole seconds, so M3U and PLS can carry them without loss. The third track
    // has no cover after two that do, which checks that a cover does not spill over to it, and the
    // stream's title holds a comma that must not be taken for the end of the title.
    const std::vector<ExportTrack> tracks = {
        tr(book + "#t=0.000,600.000", QString::fromUtf8("Глава 1"), 600000, cover),
        tr(book + "#t=600.000,0.000", QString::fromUtf8("Глава 2"), 0, cover),
        tr(path("src/other file.mp3"), "Other", 61000, ""),
        tr("http://127.0.0.1:8/stream.mp3", "Stream, live", 0, "http://127.0.0.1:8/c.jpg"),
    };
    struct Format {
        const char* ext;
        QByteArray bytes;
    };
    const Format formats[] = {
        {"m3u", export_m3u(tracks, true)},
        {"pls", export_pls(tracks)},
        {"xspf", export_xspf(QString::fromUtf8("Книги"), tracks)},
        {"cue", export_cue(QString::fromUtf8("Книги"), tracks)},
    };
    for (const Format& f : formats) {
        SCOPED_TRACE(f.ext);
        // Read on another machine: another folder, the cover only inline.
        const auto items = parse_playlist_file(write(QString("elsewhere/list.") + f.ext, f.bytes));
        ASSERT_EQ(items.size(), tracks.size());
        std::vector<ImportItem> sorted = items;
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            // Entries are looked up by path, not by position, because the CUE reader sorts by file
            // and start. The pointer goes into the local copy, which is not changed while it is in
            // use.
            const ImportItem* it = nullptr;
            for (const auto& x : sorted)
                if (x.path == tracks[i].path) it = &x;
            ASSERT_NE(it, nullptr) << tracks[i].path.toStdString();
            EXPECT_EQ(it->title, tracks[i].title);
            if (tracks[i].cover_ref == cover) {
                // The original image still exists on disk, so equal bytes alone would prove
                // little. A different path with the same bytes shows that the image came out of
                // the playlist itself.
                EXPECT_NE(it->cover_ref, cover);
                EXPECT_EQ(read(it->cover_ref), cover_bytes);
            } else {
                EXPECT_EQ(it->cover_ref, tracks[i].cover_ref);
            }
            // Durations: whole seconds in M3U and PLS, milliseconds in XSPF, from the starts in
            // CUE (the stream's none; the last segment of a missing file none).
            if (QString(f.ext) != "cue" && tracks[i].dur_ms > 0) {
                EXPECT_EQ(it->dur_ms, tracks[i].dur_ms);
            }
        }
    }
}

TEST_F(FormatsTest, OtherProgramsReadWhatIsWritten) {
    QDir().mkpath(path("src"));
    const QString cover = generate_image(path("src"), ImageSpec{ImageFormat::PNG, 8, 8, "red"}, "c.png");
    // The lists are an empty one, three segments of one file with markup characters and a form
    // feed in the titles, and two separate files, one of them a stream. Their positions name the
    // output files, and the breakpoint check below counts on the segments being number 1.
    const std::vector<std::vector<ExportTrack>> lists = {
        {},
        {tr("/books/b.mp3#t=0.000,95.500", "Part \"1\" & <more>", 95500, cover),
         tr("/books/b.mp3#t=95.500,600.000", QString::fromUtf8("Часть 2")),
         tr("/books/b.mp3#t=600.000,0.000", QString("bad") + QChar(0x0C) + "ctl")},
        {tr("/x/a.flac", "A"), tr("http://h/s.mp3", "S", 1000)},
    };
    for (std::size_t i = 0; i < lists.size(); ++i) {
        SCOPED_TRACE(i);
        const QString xspf = write("out/" + QString::number(i) + ".xspf", export_xspf("N & M", lists[i]));
        // The exit code is 0 only for well-formed XML, so an unescaped "&" or "<", or the form
        // feed left in a title, would show up here.
        EXPECT_EQ(run("xmllint", {"--noout", xspf}).first, 0);
        // A sheet without tracks is no disc to the CUE tools.
        if (lists[i].empty()) continue;
        const QString cue = write("out/" + QString::number(i) + ".cue", export_cue("N", lists[i]));
        EXPECT_EQ(run("cueprint", {cue}).first, 0);
    }
    // The single-file sheet's breakpoints are the segment starts after the first.
    const auto [rc, out] = run("cuebreakpoints", {path("out/1.cue")});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "1:35.38\n10:00.00\n");
}

// ---------------------------------------------------------------- dispatch and bad files

TEST_F(FormatsTest, TheExtensionPicksTheReader) {
    // The extension is looked at before the file is opened: an unknown one gives an empty list
    // even though the file does not exist, while the missing .m3u at the end raises.
    EXPECT_TRUE(parse_playlist_file(path("missing.txt")).empty());
    EXPECT_TRUE(parse_playlist_file(write("a.txt", QByteArray("/a.mp3\n"))).empty());
    // The content is a usable sheet, so the empty result comes from the name: a leading dot with
    // nothing before it is not taken as an extension.
    EXPECT_TRUE(parse_playlist_file(write(".cue", QByteArray("FILE a.wav WAVE\nTRACK 01 AUDIO\n"))).empty());
    EXPECT_EQ(parse_playlist_file(write("A.M3U", QByteArray("/a.mp3\n"))).size(), 1u);
    EXPECT_EQ(parse_playlist_file(write("A.Pls", QByteArray("[playlist]\nFile1=/a\n"))).size(), 1u);
    EXPECT_THROW(parse_playlist_file(path("missing.m3u")), IoError);
}

TEST_F(FormatsTest, DamagedFilesOfEveryKindGiveNothingOrRaise) {
    QByteArray binary;
    // 7919 is odd, so every run of 256 steps yields each byte value once. The 4096 bytes hold
    // NULs, line ends and invalid UTF-8, and are the same on every run, so a failure can be
    // repeated.
    for (int i = 0; i < 4096; ++i) binary.append(static_cast<char>((i * 7919) & 0xFF));
    // The base64 text is a multiple of four characters long and valid, so it decodes to 16.5 MiB;
    // what keeps the cover out is its size and not a decoding error.
    const QByteArray huge_cover = "#VANTOLI_COVER:data:image/png;base64," + QByteArray(22 * 1024 * 1024, 'A') + "\n/a.mp3\n";
    for (const char* ext : {"m3u", "m3u8", "pls", "xspf", "cue"}) {
        SCOPED_TRACE(ext);
        for (const QByteArray& content : {QByteArray(), binary, QByteArray(100000, '\0')}) {
            const QString file = write(QString("bad.") + ext, content);
            // Only a parse error is caught, and only PLS may raise one. Any other exception leaves
            // the loop and fails the test.
            try {
                const auto items = parse_playlist_file(file);
                // M3U has no structure to violate, so for damaged content it is enough that the
                // reader returns; an empty file must still give no entries.
                if (QString(ext).startsWith("m3u") && !content.isEmpty()) continue;  // any line is an entry
                EXPECT_TRUE(items.empty());
            } catch (const PlaylistParseError&) {
                EXPECT_EQ(QString(ext), "pls");
            }
        }
    }
    // A 22 MB cover line is read; its image is too large to keep.
    const auto items = parse_playlist_file(write("huge.m3u", huge_cover));
    ASSERT_EQ(items.size(), 1u);
    // The entry itself survives: an unusable cover costs the picture, not the track.
    EXPECT_EQ(items[0].cover_ref, "");
    // An unreadable file raises.
    const QString locked = write("locked.m3u", QByteArray("/a.mp3\n"));
    QFile::setPermissions(locked, QFileDevice::Permissions());
    // Some accounts, such as root, can read a file whatever its permissions say. The check asks
    // whether the lock took effect and leaves the expectation out where it did not.
    if (!QFileInfo(locked).isReadable()) {
        EXPECT_THROW(parse_playlist_file(locked), IoError);
    }
}

}  // namespace
}  // namespace vantoli
