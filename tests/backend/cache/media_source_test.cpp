/*
 * Pins down how the text of a media source is classified, without opening any source. Tables pair
 * an input with its expected answers, and each loop feeds the rows to the functions under test.
 * The descriptor from describe_media_source is the reference: the helpers that return a single
 * answer are run on the same input and must match it. Later tests cover the extension
 * vocabularies, the archive rules, the text forms of the enums, and equality and hashing. The
 * tests share only constant tables, so they can run in any order.
 */
#include "vantoli/backend/cache/media_source.h"

#include <gtest/gtest.h>

#include "support/qt_printers.h"

#include <QSet>
#include <unordered_set>

namespace vantoli {
namespace {

using L = MediaSourceLocation;

// One input with the descriptor fields expected for it. The uri has no column because the test
// derives it by trimming the input.
struct DescribeCase {
    const char* in;
    // In these rows http and https give HTTP, and the rtsp, rtsps, mms, udp, tcp, ftp and icy
    // schemes give NETWORK. Anything else falls back to LOCAL, including unlisted schemes such as
    // gopher, drive letters, and http text whose bracketed host is malformed.
    L location;
    // Lower-case extension of the last path segment, without its dot, or empty if there is none.
    // Leading dots do not start an extension: "/x/..a.mp3" gives "mp3", but "/x/.mp3" and
    // "/x/..mp3" give nothing. A share name belongs to the root, so "share.mp3" right after the
    // server name gives nothing either, while a file below the share does.
    const char* hint;
    // True needs both an HTTP location and a cacheable extension. An mp3 over ftp fails the first
    // condition, and an m3u8 or a ".part" file over http fails the second.
    bool candidate;
};

// The uri of each descriptor is the input without surrounding blanks.
const DescribeCase kDescribeCases[] = {
    {"", L::LOCAL, "", false},
    {"   ", L::LOCAL, "", false},
    {"   HTTPS://Example.com/Books/Ch01.MP3?x=1#frag  ", L::HTTP, "mp3", true},
    {"http://example.com/download/item/file", L::HTTP, "", false},
    {"https://example.com/Books", L::HTTP, "", false},
    {"http://example.com/live/stream.m3u8", L::HTTP, "m3u8", false},
    {"http://example.com/radio.pls", L::HTTP, "pls", false},
    {"http://example.com/a.mp3.part", L::HTTP, "part", false},
    {"http://example.com/a/track.mp3;jsessionid=1", L::HTTP, "mp3", true},
    {"http://example.com/dir;p/a.m4b", L::HTTP, "m4b", true},
    {"https://example.com/a.mp3?next=/b.ogg", L::HTTP, "mp3", true},
    {"http://example.com/%41.flac", L::HTTP, "flac", true},
    {"http://example.com/a/..", L::HTTP, "", false},
    {"http://[::1]:8080/x.mp3", L::HTTP, "mp3", true},
    {"http://[::ffff:1.2.3.4]/a.wv", L::HTTP, "wv", true},
    {"http://[fe80::1%eth0]/a.mp3", L::HTTP, "mp3", true},
    {"http://[::]/a.mp3", L::HTTP, "mp3", true},
    {"http://[1:2:3:4:5:6:7::]/a.mp3", L::HTTP, "mp3", true},
    {"http://[v1.fe]/a.ogg", L::HTTP, "ogg", true},
    {"C:\\Books\\Novel.flac", L::LOCAL, "flac", false},
    {"C:a.flac", L::LOCAL, "flac", false},
    {"D:/a.b/c", L::LOCAL, "", false},
    {"/a/b.c/./", L::LOCAL, "c", false},
    {"file:///home/u/book.mp3", L::LOCAL, "mp3", false},
    {"/home/u/book.MP3", L::LOCAL, "mp3", false},
    {"rtsp://host/x.mp3", L::NETWORK, "mp3", false},
    {"rtsps://host/x", L::NETWORK, "", false},
    {"mms://host/x.wma", L::NETWORK, "wma", false},
    {"udp://239.0.0.1:1234", L::NETWORK, "", false},
    {"tcp://host:9000/a.mp3", L::NETWORK, "mp3", false},
    {"ftp://host/a.mp3;type=i", L::NETWORK, "mp3", false},
    // icy carries no path parameters, so the ";" stays part of the extension.
    {"icy://host/a.mp3;x", L::NETWORK, "mp3;x", false},
    {"gopher://host/a.mp3", L::LOCAL, "mp3", false},
    {"mailto:x@y.mp3", L::LOCAL, "mp3", false},
    {"data:audio/mp3", L::LOCAL, "", false},
    {"1ab:c/d.mp3", L::LOCAL, "mp3", false},
    {"/books/a.mp3#t=12.500,300.000", L::LOCAL, "mp3", false},
    {"http://example.com/a.mp3#t=1.000,2.000", L::HTTP, "mp3", true},
    {"/home/u/My#1 Books/ch.mp3", L::LOCAL, "", false},
    {"/x/.mp3", L::LOCAL, "", false},
    {"/x/..mp3", L::LOCAL, "", false},
    {"/x/..a.mp3", L::LOCAL, "mp3", false},
    {"/x/name.", L::LOCAL, "", false},
    {"x;y.mp3", L::LOCAL, "", false},
    {"\\\\server\\share", L::LOCAL, "", false},
    {"\\\\server\\share.mp3", L::LOCAL, "", false},
    {"\\\\server\\share\\", L::LOCAL, "", false},
    {"\\\\server\\share\\a.wav", L::LOCAL, "wav", false},
    {"\\\\server\\\\share.mp3", L::LOCAL, "mp3", false},
    {"file:////server/share.ogg", L::LOCAL, "", false},
    {"//host.mp3", L::LOCAL, "", false},
    // Authorities whose brackets do not hold a well-formed address cannot be split.
    {"http://[::1/x.mp3", L::LOCAL, "", false},
    {"http://::1]/x.mp3", L::LOCAL, "", false},
    {"http://[1.2.3.4]/a.mp3", L::LOCAL, "", false},
    {"http://x[::1]/a.mp3", L::LOCAL, "", false},
    {"http://[::1]x/a.mp3", L::LOCAL, "", false},
    {"http://a[b]@h/a.mp3", L::LOCAL, "", false},
    {"http://[::ffff:01.2.3.4]/a.mp3", L::LOCAL, "", false},
    {"http://[1:2:3:4:5:6:7:8:9]/a.mp3", L::LOCAL, "", false},
    {"http://[::1:2:3:4:5:6:7:8]/a.mp3", L::LOCAL, "", false},
    {"http://[1::2::3]/a.mp3", L::LOCAL, "", false},
    {"http://[:1]/a.mp3", L::LOCAL, "", false},
    {"http://[12345::]/a.mp3", L::LOCAL, "", false},
    {"http://[fe80::1%]/a.mp3", L::LOCAL, "", false},
    {"http://[v.x]/a.mp3", L::LOCAL, "", false},
    {"http://[vA.]/a.mp3", L::LOCAL, "", false},
    {"http://[V1.x]/a.mp3", L::LOCAL, "", false},
};

// Runs every row through the full descriptor and then through the narrower helpers, so a helper
// that parses the text differently shows up on the same input.
TEST(MediaSource, DescribesSourcesByTheirText) {
    for (const auto& c : kDescribeCases) {
        const QString in = QString::fromUtf8(c.in);
        // The EXPECT checks do not stop the loop, so one run can report several bad rows; the
        // trace ties each failure to its input.
        SCOPED_TRACE(c.in);
        const MediaSourceDescriptor d = describe_media_source(in);
        // Only the ends are trimmed. The upper-case "HTTPS" row keeps its case, query and fragment
        // in the uri although its hint is folded to "mp3".
        EXPECT_EQ(d.uri, in.trimmed());
        EXPECT_EQ(d.location, c.location);
        EXPECT_EQ(d.format_hint, QString::fromUtf8(c.hint));
        EXPECT_EQ(d.cache_candidate, c.candidate);
        // HTTP counts as network too, so is_network() is true for both non-local locations,
        // whereas is_http() is true for one of them.
        EXPECT_EQ(d.is_network(), c.location != L::LOCAL);
        EXPECT_EQ(d.is_http(), c.location == L::HTTP);
        // The single-answer rules agree with the descriptor.
        EXPECT_EQ(media_format_hint(in), d.format_hint);
        EXPECT_EQ(is_network_media_source(in), d.is_network());
        EXPECT_EQ(is_http_media_cache_candidate_url(in), d.cache_candidate);
    }
}

// Qt treats a null string as equal to an empty one, so this accepts either as the uri. What
// matters is that null input gives an ordinary local descriptor and a plain false from the
// predicates.
TEST(MediaSource, NullTextIsEmptyLocal) {
    const MediaSourceDescriptor d = describe_media_source(QString());
    EXPECT_EQ(d, (MediaSourceDescriptor{"", L::LOCAL, "", false}));
    EXPECT_FALSE(is_network_media_source(QString()));
    EXPECT_FALSE(is_pubarchive_ogg_like_url(QString()));
    EXPECT_FALSE(is_dunvik_archive_audio(QString()));
}

TEST(MediaSource, UriKeepsEverythingButSurroundingBlanks) {
    // Tabs and line breaks inside the text do not disturb the split but stay in the uri.
    const QString in = QString::fromUtf8(" \thttp://h/a\t.mp3?q#f\n ");
    const MediaSourceDescriptor d = describe_media_source(in);
    // The leading blank and tab and the trailing line break and blank go, while the inner tab, the
    // query and the fragment stay.
    EXPECT_EQ(d.uri, QString::fromUtf8("http://h/a\t.mp3?q#f"));
    EXPECT_EQ(d.format_hint, "mp3");
    EXPECT_TRUE(d.cache_candidate);
    // Information separators count as white space at the ends.
    EXPECT_EQ(describe_media_source(QString::fromUtf8("\x1f/a.mp3\x1c")).uri, "/a.mp3");
}

// Walks the real vocabularies instead of a copied list, so a newly added extension is tested at
// once. Entries are appended straight to "x", so they must carry their own leading dot to form an
// extension.
TEST(MediaSource, EveryCacheableExtensionOverHttpIsACandidate) {
    for (const auto& ext : CACHEABLE_MEDIA_EXTS) {
        // The length is passed explicitly, so the entry's characters need no terminating null.
        const QString e = QString::fromLatin1(ext.data(), static_cast<qsizetype>(ext.size()));
        // Upper case here checks that matching ignores case; the next two lines show that the same
        // extension is refused over ftp and as a local path.
        EXPECT_TRUE(is_http_media_cache_candidate_url("https://h/x" + e.toUpper())) << ext;
        EXPECT_FALSE(is_http_media_cache_candidate_url("ftp://h/x" + e)) << ext;
        EXPECT_FALSE(is_http_media_cache_candidate_url("/x" + e)) << ext;
    }
    for (const auto& ext : LIVE_OR_PLAYLIST_EXTS) {
        const QString e = QString::fromLatin1(ext.data(), static_cast<qsizetype>(ext.size()));
        EXPECT_FALSE(is_http_media_cache_candidate_url("http://h/x" + e)) << ext;
        // The two vocabularies must stay disjoint: an extension in both would be wanted as
        // cacheable by the first loop and refused by this one.
        EXPECT_FALSE(vocabulary_contains(CACHEABLE_MEDIA_EXTS, e)) << ext;
    }
}

// Scheme and location play no part: an mp3 matches from a drive path or over rtsp alike. A last
// segment "mp3" without a dot is no extension, and a host with an unclosed bracket leaves nothing
// to match.
TEST(MediaSource, FormatPredicatesLookAtTheExtensionOnly) {
    struct Case {
        const char* in;
        bool mp3;
        bool ogg;
    };
    const Case cases[] = {
        {"C:\\Books\\x.MP3", true, false},
        {"rtsp://h/x.mp3", true, false},
        {"https://h/a/b.OPUS?token=1", false, true},
        {"/a/b.oga", false, true},
        {"http://h/b.ogg#t=1,2", false, true},
        {"http://h/b.ogx", false, false},
        {"http://h/mp3", false, false},
        {"http://[::1/b.ogg", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_mp3_like_url(c.in), c.mp3) << c.in;
        EXPECT_EQ(is_ogg_like_url(c.in), c.ogg) << c.in;
    }
}

// Checks two rules that overlap without one containing the other, so each row states both answers.
TEST(MediaSource, ArchiveRules) {
    struct Case {
        const char* in;
        bool pubarchive;
        // Looks for an item name beginning with "kestrine-", in any case. It also accepts
        // "/DOWNLOAD/", which the other rule refuses, so a true here does not imply a true there.
        bool dunvik;
    };
    const Case cases[] = {
        {"https://pubarchive.org/download/kestrine-book1/ch01.ogg", true, true},
        {"https://www.pubarchive.org/download/Kestrine-Book1/sub/ch01.opus", true, true},
        {"https://pubarchive.org/DOWNLOAD/kestrine-book1/ch01.ogg", false, true},
        {"https://pubarchive.org/download/item.ogg", true, false},
        {"https://pubarchive.org/download/other-book/ch01.ogg", true, false},
        {"https://pubarchive.org/details/download/x/ch01.ogg", true, false},
        {"https://user:pw@PubArchive.ORG:443/download/kestrine-b/c.oga", true, true},
        {"https://pubarchive.org/download/kestrine-b/c.mp3", false, false},
        {"https://pubarchive.org/download/kestrine-b/c", false, false},
        {"https://pubarchive.org.evil.example/download/kestrine-b/c.ogg", false, false},
        {"https://notpubarchive.org/download/kestrine-b/c.ogg", false, false},
        {"https://example.com/download/kestrine-b/c.ogg", false, false},
        {"/download/kestrine-b/c.ogg", false, false},
        {"https://pubarchive.org//download//kestrine-b//c.ogg", true, true},
        {"https://pubarchive.org/download/kestrine-b/c.ogg?x=/download/", true, true},
        {"https://[::1/download/kestrine-b/c.ogg", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_pubarchive_ogg_like_url(c.in), c.pubarchive) << c.in;
        EXPECT_EQ(is_dunvik_archive_audio(c.in), c.dunvik) << c.in;
    }
}

TEST(MediaSource, VocabularyTextValues) {
    EXPECT_EQ(text_value(L::LOCAL), "local");
    EXPECT_EQ(text_value(L::HTTP), "http");
    EXPECT_EQ(text_value(L::NETWORK), "network");
    EXPECT_EQ(text_value(HttpMediaSourceKind::FINITE), "finite_http");
    EXPECT_EQ(text_value(HttpMediaSourceKind::LIVE), "live_http");
    EXPECT_EQ(text_value(HttpMediaSourceKind::UNKNOWN), "unknown_http");
    // Round trip: each text must parse back to the value it came from, so a changed text has to
    // change in both directions.
    for (auto l : {L::LOCAL, L::HTTP, L::NETWORK})
        EXPECT_EQ(media_source_location_from_text(text_value(l)), l);
    for (auto k :
         {HttpMediaSourceKind::FINITE, HttpMediaSourceKind::LIVE, HttpMediaSourceKind::UNKNOWN})
        EXPECT_EQ(http_media_source_kind_from_text(text_value(k)), k);
    // Parsing is exact. Upper case is refused, and so is "finite" without its "_http" ending; both
    // give an empty optional.
    EXPECT_FALSE(media_source_location_from_text(u"LOCAL").has_value());
    EXPECT_FALSE(http_media_source_kind_from_text(u"finite").has_value());
}

TEST(MediaSource, DescriptorsCompareAndHashByValue) {
    const auto a = describe_media_source("http://h/a.mp3");
    const auto b = describe_media_source("  http://h/a.mp3 ");
    // Has the same location, hint and candidate flag as a, but the uri keeps its case, and that
    // alone makes the descriptors unequal.
    const auto c = describe_media_source("http://h/a.MP3");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Equal values must hash equally, or the sets below could hold a and b as separate entries.
    EXPECT_EQ(qHash(a), qHash(b));
    QSet<MediaSourceDescriptor> qs{a, b, c};
    // Three descriptors go in and two remain, because b trims to the same uri as a.
    EXPECT_EQ(qs.size(), 2);
    // Uses std::hash, where QSet uses qHash, so both hash functions are exercised.
    std::unordered_set<MediaSourceDescriptor> ss{a, b, c};
    EXPECT_EQ(ss.size(), 2u);
}

}  // namespace
}  // namespace vantoli
