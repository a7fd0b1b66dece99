/*
 * Pins down the string and number work behind playlist metadata: the three byte keys used for
 * sorting, the normalising of texts, the file facts taken from a path, and the reading of tag
 * numbers. The key builders are checked whole first, then the helpers for text and number fields
 * are checked alone with their edge cases. Expected keys are spelled out byte by byte, because
 * byte order decides playlist order. The tests share no state, and the one that needs files makes
 * them in its own temporary directory.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "vantoli/services/playlist/metadata_service.h"
#include "support/test_values.h"

namespace vantoli {
namespace {


TEST(MetadataSortKeys, WorkedExampleGivesTheStoredBytes) {
    // These bytes are stored in the playlists state: a change here reorders saved playlists.
    const QString artist = QStringLiteral("  The Owl Choir ");
    const QString title = QStringLiteral("Part Tv\u00e5");
    const QString album = QStringLiteral("Night Road");
    // Two bytes for each number come first, then artist, album and title with a zero byte between
    // them. The artist has already lost its outer blanks, its capitals and the leading "The".
    EXPECT_EQ(build_sort_key_trackno(artist, title, album, 1, 12),
              test::hex("00 01 00 0C 6F 77 6C 20 63 68 6F 69 72 00 6E 69 67 68 74 20 72 6F 61 64 00 70 "
                  "61 72 74 20 74 76 C3 A5"));
    // Here the four number bytes stand between title and album, so they only decide between
    // entries whose artist and title are equal.
    EXPECT_EQ(build_sort_key_artist_title(artist, title, album, 1, 12),
              test::hex("6F 77 6C 20 63 68 6F 69 72 00 70 61 72 74 20 74 76 C3 A5 00 00 01 00 0C 00 6E "
                  "69 67 68 74 20 72 6F 61 64"));
    EXPECT_EQ(build_sort_key_title(artist, title, album, 1, 12),
              test::hex("70 61 72 74 20 74 76 C3 A5 00 6F 77 6C 20 63 68 6F 69 72 00 00 01 00 0C 00 6E "
                  "69 67 68 74 20 72 6F 61 64"));
}

TEST(MetadataSortKeys, EmptyTagsStillGiveNonEmptyKeys) {
    // The separators remain when the texts are empty: four number bytes and two separators make 6,
    // while the text-first keys have three separators and make 7.
    EXPECT_EQ(build_sort_key_trackno({}, {}, {}, 0, 0), QByteArray(6, '\0'));
    EXPECT_EQ(build_sort_key_artist_title({}, {}, {}, 0, 0), QByteArray(7, '\0'));
    EXPECT_EQ(build_sort_key_title({}, {}, {}, 0, 0), QByteArray(7, '\0'));
}

TEST(MetadataSortKeys, NumbersAreClampedToTwoBigEndianBytes) {
    struct Case {
        std::int64_t n;
        const char* bytes;
    };
    // Values outside 0 to 65535 stick to the nearest end instead of wrapping, so 70000 gives FFFF
    // and not 1170. 258 is 1 * 256 + 2, which shows the high byte first.
    for (const Case& c : {Case{-3, "0000"}, Case{70000, "FFFF"}, Case{258, "0102"},
                          Case{65535, "FFFF"}, Case{0, "0000"}, Case{INT64_MIN, "0000"}})
        EXPECT_EQ(_pack_u16(c.n), test::hex(c.bytes)) << c.n;
}

TEST(MetadataSortKeys, NormalisationTrimsLowersAndDropsOneLeadingThe) {
    struct Case {
        QString in, out;
    };
    for (const Case& c : {
             // Trimming comes before the article is dropped, and only "the" plus one space counts
             // as an article. So "the" alone stays, a tab does not match, and "The  Owls" keeps
             // its second space.
             Case{" The Lanterns ", "lanterns"},
             Case{"THE END", "end"},
             Case{"Theatre", "theatre"},
             Case{"the", "the"},
             Case{"The  Owls", " owls"},
             Case{"The\tOwls", "the\towls"},
             Case{"the the band", "the band"},
             Case{QStringLiteral("\u00c9clair"), QStringLiteral("\u00e9clair")},
             // Full mapping: dotted capital I becomes two code points; no case folding of sharp s.
             Case{QStringLiteral("\u0130"), QStringLiteral("i\u0307")},
             Case{QStringLiteral("\u1E9E"), QStringLiteral("\u00df")},
             Case{QStringLiteral("\u00df"), QStringLiteral("\u00df")},
             // Final sigma at the end of a word, medial sigma inside it.
             Case{QStringLiteral("\u039F\u0394\u039F\u03A3"), QStringLiteral("\u03BF\u03B4\u03BF\u03C2")},
             Case{QStringLiteral("\u03A3\u0391"), QStringLiteral("\u03C3\u03B1")},
             // Information separators and no-break spaces are blanks; zero-width ones are not.
             Case{QStringLiteral("\u001F\u00A0Owl\u3000"), "owl"},
             Case{QStringLiteral("\u200BOwl"), QStringLiteral("\u200Bowl")},
         })
        EXPECT_EQ(_norm(c.in), c.out) << c.in.toStdString();
}

TEST(MetadataSortKeys, UnpairedSurrogatesAreDroppedAndNulKept) {
    QString s = QStringLiteral("a");
    s.append(QChar(0xD800));
    s.append(u'b');
    s.append(QChar(0xDC00));
    s.append(QChar(0));
    s.append(u'c');
    // The explicit length 4 is needed because a plain C string would end at the zero byte.
    EXPECT_EQ(_sort_key_text(s), QByteArray("ab\0c", 4));
    // A proper surrogate pair is one code point and becomes four UTF-8 bytes.
    EXPECT_EQ(_sort_key_text(QString::fromUcs4(U"\U0001F989")), test::hex("F0 9F A6 89"));
}

TEST(MetadataSortKeys, ByteOrderIsThePlaylistOrder) {
    // A text that is a prefix of another sorts first in the text-first keys; the number fields
    // decide before any text in the track-number key.
    EXPECT_LT(build_sort_key_artist_title("Owl", "x", "", 0, 0),
              build_sort_key_artist_title("Owl Choir", "x", "", 0, 0));
    // As bytes 00 02 sorts before 00 0A, whereas the texts "10" and "2" would sort the other way
    // round.
    EXPECT_LT(build_sort_key_trackno("Zed", "", "", 1, 2), build_sort_key_trackno("Abe", "", "", 1, 10));
    EXPECT_LT(build_sort_key_trackno("Abe", "", "", 1, 300), build_sort_key_trackno("Abe", "", "", 2, 1));
}

TEST(MetadataEntryTest, FileFactsComeFromThePath) {
    QTemporaryDir dir;
    const QString flac = dir.filePath("a.flac");
    {
        // The block ends the life of the QFile, which closes it and flushes the 1234 bytes before
        // any size is read.
        QFile f(flac);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(1234, 'x'));
    }
    const QString bare = dir.filePath("noext");
    {
        QFile f(bare);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(10, 'x'));
    }
    struct Case {
        QString path;
        QString ext;
        std::int64_t size;
    };
    for (const Case& c : {
             // The "#t=" part is cut off for the extension and the size, but the stored path keeps
             // it. Addresses, missing files and directories have size 0, though a suffix in the
             // name still gives an extension.
             Case{flac + "#t=10.000,20.000", "FLAC", 1234},
             Case{flac, "FLAC", 1234},
             Case{"https://host.example/books/a.mp3?sig=1", "MP3", 0},
             Case{bare, "", 10},
             Case{dir.filePath("missing.m4b"), "M4B", 0},
             Case{"", "", 0},
             Case{dir.path(), "", 0},
         }) {
        const MetadataEntry e(7, c.path);
        EXPECT_EQ(e.track_id, 7);
        EXPECT_EQ(e.path, c.path);
        EXPECT_EQ(e.ext, c.ext) << c.path.toStdString();
        EXPECT_EQ(e.file_size, c.size) << c.path.toStdString();
        EXPECT_EQ(e.ver, 0);
        EXPECT_TRUE(e.title.isEmpty() && e.sk_trackno.isEmpty() && e.cover_ref.isEmpty());
    }
}

TEST(MetadataEntryTest, TagNumbersReadThePartBeforeTheSlash) {
    struct Case {
        QString text;
        std::int64_t n;
    };
    // The part before the slash must be a whole integer once trimmed. Anything else gives 0,
    // including an empty part, "3.0" and a number too large for 64 bits. A minus sign survives
    // here.
    for (const Case& c : {Case{"3/12", 3}, Case{"03", 3}, Case{" 7 ", 7}, Case{"-1", -1},
                          Case{"+4", 4}, Case{"1/", 1}, Case{" 03 /12", 3}, Case{"/12", 0},
                          Case{"A1", 0}, Case{"3.0", 0}, Case{"", 0},
                          Case{"99999999999999999999999", 0}})
        EXPECT_EQ(parse_tag_number(c.text), c.n) << c.text.toStdString();
}

}  // namespace
}  // namespace vantoli
