// The reading frame of playlist files: recognising them, decoding their text, resolving their
// locations, and the covers they carry inline or by reference.

#include "support/wait.h"
#include "vantoli/services/playlist/playlist_import.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <random>

#include <sys/stat.h>

#include "support/audio_gen.h"
#include "support/qt_printers.h"
#include "vantoli/core/utf8_text.h"
#include "vantoli/services/playlist/playlist_export.h"

namespace vantoli {
namespace {

QString write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    return path;
}

QByteArray read_file(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

TEST(PlaylistImport, PlaylistLikeByLastExtensionInAnyCase) {
    struct Case {
        const char* path;
        bool like;
        const char* ext;
    };
    const Case cases[] = {
        {"/books/a.m3u", true, ".m3u"},          {"/books/a.M3U8", true, ".m3u8"},
        {"  /books/a.pls  ", true, ".pls"},      {"a.XSPF", true, ".xspf"},
        {"/books/image.cue", true, ".cue"},      {"http://host/live.m3u", true, ".m3u"},
        {"/books/a.mp3", false, ".mp3"},         {"/books/a.m3u.mp3", false, ".mp3"},
        {"/books/a.pls.bak", false, ".bak"},     {"/books/a.m3u/track.mp3", false, ".mp3"},
        {"/books/.m3u", false, ""},              {"/books/..m3u", false, ""},
        {"", false, ""},                         {"   ", false, ""},
        {"m3u", false, ""},                      {"/b.c/cue", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_playlist_like(c.path), c.like) << c.path;
        EXPECT_EQ(playlist_file_extension(c.path), c.ext) << c.path;
    }
}

TEST(PlaylistImport, TextIsUtf8ElseWindows1251ElseLatin1) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        QByteArray bytes;
        QString text;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF#EXTM3U\r\n\xD0\x9A\xD0\xBD\xD0\xB8\xD0\xB3\xD0\xB0", QString::fromUtf8("#EXTM3U\r\nКнига")},
        {"\xCA\xED\xE8\xE3\xE0 \xB9 1", QString::fromUtf8("Книга № 1")},
        // 0x98 has no character in code page 1251: every byte is read as Latin-1.
        {"\x98\xCA", QString::fromLatin1("\x98\xCA")},
        {"", ""},
    };
    for (const Case& c : cases) {
        const QString path = write_file(dir.path() + "/t.m3u", c.bytes);
        EXPECT_EQ(_read_text_guess(path), c.text) << c.bytes.toHex().toStdString();
    }
    EXPECT_THROW(_read_text_guess(dir.path() + "/missing.m3u"), IoError);
}

// The text is decoded in one pass that also checks it: every input reads as checking the bytes,
// then decoding them, reads it, whichever byte ends the check and wherever it falls.
TEST(PlaylistImport, OnePassDecodingReadsAsCheckThenDecode) {
    const auto checked = [](const QByteArray& bytes) {
        QByteArray body = bytes;
        if (body.startsWith("\xEF\xBB\xBF")) body.remove(0, 3);
        if (is_valid_utf8(body.constData(), static_cast<std::size_t>(body.size()))) return QString::fromUtf8(body);
        if (auto cp = decode_cp1251(bytes)) return *cp;
        return QString::fromLatin1(bytes);
    };
    const QByteArray ascii = "/books/a long run of plain text/";
    const QByteArray pieces[] = {
        "\xEF\xBB\xBF", "\xD0\x9A", "\xE2\x80\xA8", "\xF0\x9F\x8E\xA7", "\xC2\x85",  // well formed
        "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF",  // ill formed
        "\x98", QByteArray("\0", 1), "\r\n", "x",
    };
    std::vector<QByteArray> inputs = {"", "\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBFtwo marks", "\xEF\xBB", ascii + "\xE2\x82"};
    // Each piece at every offset around the eight-byte steps of the plain-text path, and at the end.
    for (const QByteArray& piece : pieces)
        for (int at = 0; at <= 17; ++at) inputs.push_back(ascii.left(at) + piece + ascii.mid(at));
    // Long words of two-byte letters, read several at a time, with each piece at every place.
    const QByteArray word = QString::fromUtf8("АудиокнигаГлаваЁжикЯ").toUtf8();
    for (const QByteArray& piece : pieces)
        for (int at = 0; at <= word.size(); ++at) inputs.push_back(word.left(at) + piece + word.mid(at));
    // And random mixtures of them.
    std::mt19937 rng(7);
    for (int n = 0; n < 2000; ++n) {
        QByteArray b;
        const int parts = static_cast<int>(rng() % 12);
        for (int k = 0; k < parts; ++k) {
            const auto& piece = pieces[rng() % std::size(pieces)];
            b += rng() % 3 == 0 ? ascii.left(static_cast<qsizetype>(rng() % 20)) : piece;
        }
        inputs.push_back(b);
    }
    for (const QByteArray& b : inputs) EXPECT_EQ(decode_playlist_text(b), checked(b)) << b.toHex().toStdString();
}

// A playlist file is read whole into memory, so one past the limit is refused, by every reader.
TEST(PlaylistImport, AFileLargerThanTheLimitIsRefused) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char* name : {"/big.m3u", "/big.pls", "/big.cue"}) {
        QFile f(dir.path() + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.write("#EXTM3U\n") > 0);
        ASSERT_TRUE(f.resize(MAX_PLAYLIST_FILE_BYTES + 1));  // sparse: costs no disk
        f.close();
        EXPECT_THROW(parse_playlist_file(f.fileName()), IoError) << name;
        ASSERT_TRUE(QFile(f.fileName()).resize(MAX_PLAYLIST_FILE_BYTES));
        EXPECT_NO_THROW(_read_text_guess(f.fileName())) << name;
    }
}

TEST(PlaylistImport, CodePage1251MatchesTheSystemConverter) {
    QByteArray high;
    for (int b = 0x80; b <= 0xFF; ++b)
        if (b != 0x98) high.append(static_cast<char>(b));
    QProcess iconv;
    iconv.start("iconv", {"-f", "CP1251", "-t", "UTF-8"});
    ASSERT_TRUE(iconv.waitForStarted(HANG_GUARD_MS));
    iconv.write(high);
    iconv.closeWriteChannel();
    ASSERT_TRUE(iconv.waitForFinished(HANG_GUARD_MS));
    ASSERT_EQ(iconv.exitCode(), 0);
    const auto mine = decode_cp1251(high);
    ASSERT_TRUE(mine);
    EXPECT_EQ(*mine, QString::fromUtf8(iconv.readAllStandardOutput()));
    EXPECT_FALSE(decode_cp1251(QByteArray("a\x98", 2)));
}

TEST(PlaylistImport, LocationsResolveAgainstThePlaylistsFolder) {
    struct Case {
        const char* base;
        const char* loc;
        const char* resolved;
    };
    const Case cases[] = {
        {"/music", "file:///C:/Books/a%20b.mp3", "C:/Books/a b.mp3"},
        {"/music", "file:///home/u/a.mp3", "/home/u/a.mp3"},
        // A file address is decoded as UTF-8, an escaped "%" included; escapes that give no
        // UTF-8 text, or a zero byte, and a "%" without two hexadecimal digits stay as written.
        {"/music", "file:///home/u/%D0%9A%D0%BD%D0%B8%D0%B3%D0%B0%20%2541%2f1.mp3", "/home/u/Книга %41/1.mp3"},
        {"/music", "file:///home/u/%E9t%E9.mp3", "/home/u/%E9t%E9.mp3"},
        {"/music", "file:///home/u/a%00b.mp3", "/home/u/a%00b.mp3"},
        {"/music", "file:///home/u/100%.mp3", "/home/u/100%.mp3"},
        {"/music", "file:///home/u/%zz%4.mp3", "/home/u/%zz%4.mp3"},
        {"/music", "file:///home/u/a.mp3#t=1.000,2.000", "/home/u/a.mp3#t=1.000,2.000"},
        // The scheme has no case; one slash, an empty host and "localhost" are this machine.
        {"/music", "FILE:///C:/x.mp3", "C:/x.mp3"},
        {"/music", "File:///home/u/a%20b.mp3", "/home/u/a b.mp3"},
        {"/music", "file:/home/u/a%20b.mp3", "/home/u/a b.mp3"},
        {"/music", "file://localhost/home/a.mp3", "/home/a.mp3"},
        {"/music", "file://LocalHost/home/a.mp3", "/home/a.mp3"},
        {"/music", "file://C:/Books/a.mp3", "C:/Books/a.mp3"},
        {"/music", "file:///C|/Books/a.mp3", "C:/Books/a.mp3"},
        // A file on another machine has no local path: the address stays as written.
        {"/music", "file://server/share/a.mp3", "file://server/share/a.mp3"},
        {"/music", "file:////server/share/a.mp3", "file:////server/share/a.mp3"},
        {"/music", "FILE://localhost.example/a.mp3", "FILE://localhost.example/a.mp3"},
        {"/music", "RTSP://server/a.mp3", "RTSP://server/a.mp3"},
        {"/music", "https://host/a b.mp3", "https://host/a b.mp3"},
        {"/lists", "sub/../b.mp3", "/lists/b.mp3"},
        {"/lists", "  sub/./b.mp3  ", "/lists/sub/b.mp3"},
        {"/lists", "sub\\..\\Книга\\b.mp3", "/lists/Книга/b.mp3"},
        {"/a/lists", "../../../x.mp3", "/x.mp3"},
        {"/lists", "D:\\x.mp3", "D:\\x.mp3"},
        {"/lists", "\\\\server\\share\\x.mp3", "\\\\server\\share\\x.mp3"},
        {"/lists", "/abs/./x.mp3", "/abs/./x.mp3"},
        {"", "sub/../b.mp3", "sub/../b.mp3"},
        // Doubled and trailing slashes go, names that only begin with dots stay; a folder that is
        // not normal itself is made so with the location.
        {"/lists", "sub//b.mp3", "/lists/sub/b.mp3"},
        {"/lists", "sub/", "/lists/sub"},
        {"/lists", ".hidden/..b/...c.mp3", "/lists/.hidden/..b/...c.mp3"},
        {"/lists", "./b.mp3", "/lists/b.mp3"},
        {"/lists", "..", "/"},
        {"/a/./lists", "b.mp3", "/a/lists/b.mp3"},
        // Longer locations are looked at eight characters at a time: a doubled slash, a dot after
        // a slash and a backslash where one such piece ends and the next begins.
        {"/lists", "abcdefg/.x/b.mp3", "/lists/abcdefg/.x/b.mp3"},
        {"/lists", "abcdefg//b.mp3", "/lists/abcdefg/b.mp3"},
        {"/lists", "abcdefg\\..\\Книга\\b.mp3", "/lists/Книга/b.mp3"},
        {"/lists", "abcdefghijklmno/./p.mp3", "/lists/abcdefghijklmno/p.mp3"},
        {"/lists", "abcdefghijklmno\\p.mp3", "/lists/abcdefghijklmno/p.mp3"},
        {"/lists", "abcdefgh/i.j/k..mp3", "/lists/abcdefgh/i.j/k..mp3"},
        {"/lists", "abcdefghijk\\", "/lists/abcdefghijk"},
        {"/a//lists/..", "b.mp3", "/a/b.mp3"},
        // Two leading slashes stay as the POSIX normaliser keeps them, three or more are one.
        {"/", "b.mp3", "//b.mp3"},
        {"//", "b.mp3", "/b.mp3"},
        // White space outside ASCII is trimmed too; letters of other scripts never are.
        {"/lists", "\u3000\u00A0sub/b.mp3\u1680", "/lists/sub/b.mp3"},
        {"/lists", "Книга/глава.mp3", "/lists/Книга/глава.mp3"},
        {"/lists", " \t ", ""},
        {"/lists", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_resolve_location(QString::fromUtf8(c.base), QString::fromUtf8(c.loc)), QString::fromUtf8(c.resolved))
            << c.loc;
    EXPECT_EQ(playlist_base_dir("/a/b/list.m3u"), "/a/b");
    EXPECT_EQ(playlist_base_dir("/list.m3u"), "/");
    EXPECT_EQ(playlist_base_dir("list.m3u"), "");
}

// What a writer gives as a local path's file address reads back as that very path, wherever the
// list is read.
TEST(PlaylistImport, AFileAddressReadsBackAsThePathItWasMadeOf) {
    const char* paths[] = {
        "/home/u/a b.mp3", "/home/u/Книга %41/1.mp3", "/C:/not a drive/x.mp3", "/a#b.mp3", "/x.mp3#t=1.000,2.000",
        "/home/u/book/ch 007.m4b.mp3#t=1.000,2.00 ", "/x.mp3#t=1,2\t",
        "/one\ntwo\r\n.mp3", "/100%", "/", "/a//b/./c/../d.mp3", "/localhost/x.mp3",
        // A name that begins with what would be a byte-order mark at the start of a file.
        ("/\xEF\xBB\xBF" "book/a.mp3"),
    };
    for (const char* raw : paths) {
        const QString path = QString::fromUtf8(raw);
        const QString url = file_url_for_path(path);
        ASSERT_TRUE(url.startsWith("file:///")) << raw;
        EXPECT_EQ(_resolve_location("/lists", url), path) << raw << " as " << url.toStdString();
    }
}

TEST(PlaylistImport, LinesSplitAtEveryLineBreak) {
    const QString text = QString::fromUtf8("a\r\nb\rc\nd\x0b" "e\x0c" "f\x1cg") + QChar(0x2028) + "h" + QChar(0x85) + "i\n";
    EXPECT_EQ(split_playlist_lines(text), (QStringList{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
    EXPECT_EQ(split_playlist_lines("x\n\ny"), (QStringList{"x", "", "y"}));
}

// ---------------------------------------------------------------- covers

struct CoversTest : ::testing::Test {
    QTemporaryDir dir;
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const QString& name) const { return dir.path() + u'/' + name; }
};

TEST_F(CoversTest, LocalImagesTravelInlineOnceEach) {
    const QString jpeg = generate_image(dir.path(), ImageSpec{ImageFormat::JPEG, 320, 240, "blue"}, "front.jpg");
    const QByteArray bytes = read_file(jpeg);
    CoverCache cache;
    const QString uri = _portable_cover_ref("  " + jpeg + " ", cache);
    EXPECT_EQ(uri, "data:image/jpeg;base64," + QString::fromLatin1(bytes.toBase64()));
    // The second track with that cover is answered from the cache, not from the file.
    ASSERT_TRUE(QFile::remove(jpeg));
    EXPECT_EQ(_portable_cover_ref(jpeg, cache), uri);

    // Without an image extension the first bytes tell the type; a text file stays a path.
    const QString png = generate_image(dir.path(), ImageSpec{ImageFormat::PNG, 8, 8, "red"}, "cover");
    EXPECT_TRUE(_portable_cover_ref(png, cache).startsWith("data:image/png;base64,iVBORw0KGgo"));
    const QString text = write_file(path("notes"), "just text");
    EXPECT_EQ(_portable_cover_ref(text, cache), text);
    const QString empty = write_file(path("empty.png"), "");
    EXPECT_EQ(_portable_cover_ref(empty, cache), empty);

    for (const QString& kept : {QString("data:IMAGE/png;base64,AAAA"), QString("http://host/c.jpg"), path("missing.jpg"),
                                QString("")})
        EXPECT_EQ(_portable_cover_ref(kept, cache), kept);
}

TEST_F(CoversTest, SixteenMebibytesAreTheMostInlined) {
    CoverCache cache;
    for (const qint64 size : {qint64{16777216}, qint64{16777217}}) {
        const QString file = path(QString::number(size) + ".png");
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size));
        f.close();
        const QString ref = _portable_cover_ref(file, cache);
        EXPECT_EQ(ref.startsWith("data:image/png;base64,"), size == 16777216);
    }
}

TEST_F(CoversTest, InlineImagesAreWrittenOnceUnderTheirDigest) {
    const QByteArray jpeg = read_file(generate_image(dir.path(), ImageSpec{ImageFormat::JPEG, 16, 16, "green"}));
    const QString uri = "data:image/JPEG;base64," + QString::fromLatin1(jpeg.toBase64());
    const QString stored = _materialize_cover_ref("/lists", uri);
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(jpeg, QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(stored, QFileInfo(imported_covers_dir() + "/" + digest + ".jpg").canonicalFilePath());
    EXPECT_TRUE(QFileInfo(stored).isAbsolute());
    EXPECT_EQ(read_file(stored), jpeg);
    // The same picture again is not written again: a write puts a new file in place (another
    // inode), whatever the clock's resolution.
    const QDateTime written = QFileInfo(stored).lastModified();
    struct stat before {};
    ASSERT_EQ(::stat(stored.toLocal8Bit().constData(), &before), 0);
    EXPECT_EQ(_materialize_cover_ref("", "  " + uri + "\n"), stored);
    struct stat after {};
    ASSERT_EQ(::stat(stored.toLocal8Bit().constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(QFileInfo(stored).lastModified(), written);
    // A damaged earlier copy (another size) is replaced.
    write_file(stored, "short");
    EXPECT_EQ(_materialize_cover_ref("", uri), stored);
    EXPECT_EQ(read_file(stored), jpeg);
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(imported_covers_dir()).entryList({"*.tmp", ".*"}, QDir::Files | QDir::Hidden), QStringList{});
}

TEST_F(CoversTest, InlineImagesThatCannotBeKeptGiveNoCover) {
    const QString b64 = QString::fromLatin1(QByteArray("\x89PNG\r\n\x1a\nrest").toBase64());
    const QString cases[] = {
        "data:image/tiff;base64," + b64,
        "data:image/png;base64," + b64.left(8) + "\n" + b64.mid(8),
        "data:image/png;base64,",
        "data:image/png;base64,AAA",
        "data:image/png;base64,AA=A",
        "data:image/png;base64,AA*A",
        "data:image/png;base64," + QString(22369622 + 16 + 4, u'A'),
        "data:image/vnd.microsoft.icon;base64," + b64,
    };
    for (const QString& c : cases) EXPECT_EQ(_materialize_cover_ref("/lists", c), "") << c.left(60).toStdString();
}

TEST_F(CoversTest, OtherReferencesResolveAsLocations) {
    EXPECT_EQ(_materialize_cover_ref("/books", "covers/front.jpg"), "/books/covers/front.jpg");
    EXPECT_EQ(_materialize_cover_ref("/books", "ftp://host/c.jpg"), "ftp://host/c.jpg");
    EXPECT_EQ(_materialize_cover_ref("/books", "data:text/plain;base64,AAAA"), "/books/data:text/plain;base64,AAAA");
    EXPECT_EQ(_materialize_cover_ref("/books", "   "), "");
}

TEST_F(CoversTest, AnIconIsInlinedButNotKept) {
    const QString ico = write_file(path("a.ico"), QByteArray("\x00\x00\x01\x00", 4) + QByteArray(60, 'x'));
    CoverCache cache;
    const QString uri = _portable_cover_ref(ico, cache);
    EXPECT_TRUE(uri.startsWith("data:image/vnd.microsoft.icon;base64,"));
    EXPECT_EQ(_materialize_cover_ref("", uri), "");
}

}  // namespace
}  // namespace vantoli
