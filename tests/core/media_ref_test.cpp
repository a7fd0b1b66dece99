/*
 * Checks the text form of a media reference, a path with an optional "#t=start,end" suffix in
 * seconds, in both directions. Tables of examples pin down what parse_media_ref takes off a text
 * and what build_segment_ref writes, and a round trip feeds the second into the first to show that
 * times survive to the millisecond. The last test covers what containers and QVariant need from
 * the parsed value: equality, matching hashes and the rule for what counts as a segment. The tests
 * share no state.
 */
#include "vantoli/core/media_ref.h"

#include <gtest/gtest.h>

#include "support/qt_printers.h"

#include <QSet>
#include <QVariant>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace vantoli {
namespace {

TEST(MediaRef, ParseExamples) {
    struct Case {
        QString in;
        QString base;
        double start;
        double end;
        // Kept apart from the times because a suffix can be taken off and still mean the whole
        // file: "#t=0,0" leaves the path "book.flac" and no segment.
        bool segment;
    };
    // Outer white space is trimmed and only the last suffix is taken off, so "#t=1,2#t=3,4" leaves
    // "#t=1,2" in the path. A negative start becomes 0, while a negative end is kept: "-3,5" gives
    // 0 and 5, "10,-1" gives 10 and -1.
    const Case cases[] = {
        {QString(), "", 0.0, 0.0, false},
        {"", "", 0.0, 0.0, false},
        {"   ", "", 0.0, 0.0, false},
        {"C:\\Books\\Novel.flac", "C:\\Books\\Novel.flac", 0.0, 0.0, false},
        {" C:\\Books\\Novel.flac#t=12.5,300 ", "C:\\Books\\Novel.flac", 12.5, 300.0, true},
        {"book.flac#t=-3,5", "book.flac", 0.0, 5.0, true},
        {"book.flac#t=10,-1", "book.flac", 10.0, -1.0, true},
        {"book.flac#t=120,0", "book.flac", 120.0, 0.0, true},
        {"book.flac#t=0,0", "book.flac", 0.0, 0.0, false},
        {"book.flac#t=0,300", "book.flac", 0.0, 300.0, true},
        {"book.flac#t=1,2#t=3,4", "book.flac#t=1,2", 3.0, 4.0, true},
        {"book.flac#t=1e3,5", "book.flac#t=1e3,5", 0.0, 0.0, false},
        {"book.flac#T=1,2", "book.flac#T=1,2", 0.0, 0.0, false},
        {"#t=1,2", "", 1.0, 2.0, true},
        // Forms the suffix does not allow leave the whole text as the path.
        {"book.flac#t=+1,2", "book.flac#t=+1,2", 0.0, 0.0, false},
        {"book.flac#t=.5,2", "book.flac#t=.5,2", 0.0, 0.0, false},
        {"book.flac#t=1.,2", "book.flac#t=1.,2", 0.0, 0.0, false},
        {"book.flac#t=1, 2", "book.flac#t=1, 2", 0.0, 0.0, false},
        {"book.flac#t=1,", "book.flac#t=1,", 0.0, 0.0, false},
        {"book.flac#t=,2", "book.flac#t=,2", 0.0, 0.0, false},
        {"book.flac#t=1,2,3", "book.flac#t=1,2,3", 0.0, 0.0, false},
        {"book.flac#t=1,2#t=x", "book.flac#t=1,2#t=x", 0.0, 0.0, false},
        {"line\nbreak.flac#t=1,2", "line\nbreak.flac#t=1,2", 0.0, 0.0, false},
        // White space just before the suffix stays part of the path.
        {"book.flac #t=1,2", "book.flac ", 1.0, 2.0, true},
        {"http://h/a.mp3?x=1#t=61.25,62", "http://h/a.mp3?x=1", 61.25, 62.0, true},
        // Any decimal digits count, as in the stored texts of earlier versions.
        {QString::fromUtf8("a.flac#t=\u0661\u0662,\u0663"), "a.flac", 12.0, 3.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.toStdString());
        const MediaRef r = parse_media_ref(c.in);
        EXPECT_EQ(r.base_path, c.base);
        EXPECT_EQ(r.start_sec, c.start);
        EXPECT_EQ(r.end_sec, c.end);
        EXPECT_EQ(r.is_segment(), c.segment);
    }
}

TEST(MediaRef, ParseOfHugeNumbersStaysFinitelySafe) {
    const QString big(400, u'9');
    // 400 nines are past the largest double, about 1.8e308, so the end becomes infinity and the
    // suffix still counts.
    EXPECT_EQ(parse_media_ref("a#t=1," + big).end_sec, std::numeric_limits<double>::infinity());
    // The start here is 1e-401, below the smallest positive double, and comes out as 0.
    EXPECT_EQ(parse_media_ref("a#t=0." + QString(400, u'0') + "1,2").start_sec, 0.0);
    // A huge negative start is held to 0 like any other negative one, so no minus infinity gets
    // through.
    EXPECT_EQ(parse_media_ref("a#t=-" + big + ",2").start_sec, 0.0);
}

TEST(MediaRef, BuildExamples) {
    struct Case {
        QString base;
        std::optional<double> start;
        std::optional<double> end;
        QString out;
    };
    // Whether a suffix is written depends on the times before rounding: 0.0004 is above 0, so
    // "#t=0.000,0.000" appears, while -1 and -1 give the bare path. A missing start is written as
    // 0.000 when there is an end, and an empty path stays empty whatever the times.
    const Case cases[] = {
        {"book.flac", 0, 0, "book.flac"},
        {" book.flac ", 12.5, 300, "book.flac#t=12.500,300.000"},
        {"book.flac", -3, 5, "book.flac#t=0.000,5.000"},
        {"book.flac", 120, 0, "book.flac#t=120.000,0.000"},
        {"book.flac", 10, -1, "book.flac#t=10.000,-1.000"},
        {"book.flac", std::nullopt, 61.25, "book.flac#t=0.000,61.250"},
        {"book.flac", std::nullopt, std::nullopt, "book.flac"},
        {"book.flac", -1, -1, "book.flac"},
        {"", 1, 2, ""},
        {QString(), 1, 2, ""},
        {"   ", 1, 2, ""},
        {"book.flac", 0.0004, 0, "book.flac#t=0.000,0.000"},
        {"book.flac", 0.0004, -1, "book.flac#t=0.000,-1.000"},
        {"book.flac", 1.0005, 2, "book.flac#t=1.000,2.000"},  // 1.0005 is stored a bit below
        {"book.flac", 0.0625, 1e7, "book.flac#t=0.062,10000000.000"},  // exact tie -> even
        {"book.flac", 1e20, 0, "book.flac#t=100000000000000000000.000,0.000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base.toStdString());
        EXPECT_EQ(build_segment_ref(c.base, c.start, c.end), c.out);
    }
}

TEST(MediaRef, BuildThenParseRoundTrips) {
    struct Case {
        double start;
        double end;
    };
    // No value has more than three decimals, so the written text holds each one in full and exact
    // equality can be asked for.
    const Case cases[] = {{0, 300}, {120, 0},   {12.345, 67.891},
                          {10, -1}, {0.001, 0}, {3599.999, 7200}};
    for (const auto& c : cases) {
        const MediaRef r = parse_media_ref(build_segment_ref("C:\\a b\\c.flac", c.start, c.end));
        EXPECT_EQ(r, (MediaRef{"C:\\a b\\c.flac", c.start, c.end})) << c.start << "," << c.end;
    }
    // More precision than milliseconds comes back rounded.
    const MediaRef r = parse_media_ref(build_segment_ref("a.flac", 1.23456, 2.0004));
    EXPECT_EQ(r.start_sec, 1.235);
    EXPECT_EQ(r.end_sec, 2.0);
    // A start that rounds to 0.000 with no end is a whole file after the round trip.
    EXPECT_FALSE(parse_media_ref(build_segment_ref("a.flac", 0.0004, 0)).is_segment());
}

TEST(MediaRef, ValueSemantics) {
    const MediaRef a{"a.flac", 1.0, 2.0};
    const MediaRef b = parse_media_ref("a.flac#t=1.000,2.000");
    const MediaRef c{"a.flac", 1.0, 3.0};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(qHash(a), qHash(b));
    // 0.0 and -0.0 compare equal but differ in their bits, so a hash taken from the raw bits would
    // break the rule that equal values hash alike.
    EXPECT_EQ(qHash(MediaRef{"x", 0.0, -0.0}), qHash(MediaRef{"x", -0.0, 0.0}));
    // a and b are equal and fall together, which leaves two entries; the standard set below needs
    // its own hash support for the same result.
    EXPECT_EQ((QSet<MediaRef>{a, b, c}).size(), 2);
    EXPECT_EQ((std::unordered_set<MediaRef>{a, b, c}).size(), 2u);
    EXPECT_EQ(QVariant::fromValue(a).value<MediaRef>(), a);
    EXPECT_TRUE((MediaRef{"x", 0.0, 300.0}).is_segment());
    EXPECT_TRUE((MediaRef{"x", 120.0, 0.0}).is_segment());
    // A negative end alone makes no segment; with a start above 0, as in "10,-1" in the parse
    // table, it does.
    EXPECT_FALSE((MediaRef{"x", 0.0, -5.0}).is_segment());
    EXPECT_FALSE(MediaRef{"x"}.is_segment());
}

}  // namespace
}  // namespace vantoli
