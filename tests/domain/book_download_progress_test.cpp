/*
 * Checks how a download's raw counters become two lines of text and a map of values. The two
 * formatters are tried on their own first, for rounding and odd input, because both payload lines
 * contain such texts. Worked examples then take whole sets of counters through to_payload(),
 * percent() and eta_seconds(), whose answers must agree. The rest covers raw fields, extreme
 * numbers, and equality, hashing and storage in a QVariant.
 */
#include "vantoli/domain/book_download_progress.h"

#include <gtest/gtest.h>

#include "support/qt_printers.h"

#include <QSet>
#include <QVariant>
#include <cmath>
#include <limits>

namespace vantoli {
namespace {

TEST(BookDownloadProgress, FormatBytes) {
    struct Case {
        double in;
        const char* out;
    };
    const Case cases[] = {
        {-5, "0 B"},
        {0, "0 B"},
        {0.9, "0 B"},
        {1023, "1023 B"},
        {1023.9, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048525, "1024.0 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {47400000, "45.2 MB"},
        {1073741823, "1024.0 MB"},
        {1099511627775, "1024.0 GB"},
        {1099511627776, "1.0 TB"},
        {5629499534213120, "5120.0 TB"},
        {std::numeric_limits<double>::infinity(), "8388608.0 TB"},
        {std::nan(""), "0 B"},
    };
    for (const auto& c : cases) EXPECT_EQ(_format_bytes(c.in), c.out) << c.in;
}

// Halves go to the even second: 0.5 gives 0, while 1.5 and 2.5 both give 2. Rounding comes before
// the split into fields, so 3599.5 becomes 3600 and reads 1:00:00, not 59:60. Hours run on past a
// day. Negative time reads as zero, but no value and NaN read as a question mark.
TEST(BookDownloadProgress, FormatDuration) {
    struct Case {
        std::optional<double> in;
        const char* out;
    };
    const Case cases[] = {
        {std::nullopt, "?"}, {-3, "0:00"},        {0, "0:00"},         {0.4, "0:00"},
        {0.5, "0:00"},       {1.5, "0:02"},       {2.5, "0:02"},       {59.4, "0:59"},
        {59.5, "1:00"},      {3599, "59:59"},     {3599.5, "1:00:00"}, {3600, "1:00:00"},
        {3661, "1:01:01"},   {90000, "25:00:00"}, {std::nan(""), "?"},
    };
    for (const auto& c : cases) EXPECT_EQ(_format_duration(c.in), c.out) << c.in.value_or(-1);
}

TEST(BookDownloadProgress, WorkedExamples) {
    struct Case {
        BookDownloadProgress p;
        const char* line1;
        const char* line2;
        std::optional<double> percent;
        std::optional<double> eta;
    };
    // In the first case 47400000 bytes in 42 s is about 1128571 B/s, or 1.1 MB/s, and the
    // remaining 277600000 bytes take 245.97 s, shown as 4:06. A known total of 0 is printed but
    // yields no percentage, and more bytes than the total stop at 100% with no time left.
    const Case cases[] = {
        {{3, 12, 47400000, 325000000, true, 42.0, "Chapter 3"},
         "3/12 - 45.2 MB/309.9 MB - 1.1 MB/s",
         "15% - 0:42/4:06",
         47400000 * 100.0 / 325000000,
         (325000000.0 - 47400000.0) / (47400000.0 / 42.0)},
        {{0, 0, 0, 0, false, 0.0},
         "0/0 - 0 B/? - 0 B/s",
         "?% - 0:00/?",
         std::nullopt,
         std::nullopt},
        {{1, 5, 1000, 0, true, 10.0},
         "1/5 - 1000 B/0 B - 100 B/s",
         "?% - 0:10/?",
         std::nullopt,
         std::nullopt},
        {{2, 5, 1500, 1000, true, 10.0},
         "2/5 - 1.5 KB/1000 B - 150 B/s",
         "100% - 0:10/0:00",
         100.0,
         0.0},
        {{1, 5, 500, 1000, true, 0.0},
         "1/5 - 500 B/1000 B - 0 B/s",
         "50% - 0:00/?",
         50.0,
         std::nullopt},
        {{-1, -2, 100, 1000, false, 3.0},
         "0/0 - 100 B/? - 33 B/s",
         "?% - 0:03/?",
         std::nullopt,
         std::nullopt},
        // A speed below one byte per second shows as 0 B/s.
        {{1, 1, 1, 1000, true, 2.0}, "1/1 - 1 B/1000 B - 0 B/s", "0% - 0:02/33:18", 0.1, 1998.0},
        // Percentages round half to even: 12.5 -> 12, 13.5 -> 14.
        {{1, 1, 125, 1000, true, 0.0},
         "1/1 - 125 B/1000 B - 0 B/s",
         "12% - 0:00/?",
         12.5,
         std::nullopt},
        {{1, 1, 135, 1000, true, 0.0},
         "1/1 - 135 B/1000 B - 0 B/s",
         "14% - 0:00/?",
         13.5,
         std::nullopt},
        // Negative byte counts never give a negative speed or percentage.
        {{1, 1, -100, 1000, true, 1.0},
         "1/1 - 0 B/1000 B - 0 B/s",
         "0% - 0:01/?",
         0.0,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line1);
        const QVariantMap m = c.p.to_payload();
        EXPECT_EQ(m.value("line1").toString(), c.line1);
        EXPECT_EQ(m.value("line2").toString(), c.line2);
        EXPECT_EQ(c.p.percent(), c.percent);
        // Estimates come from divisions, so they are compared with a tolerance; if either side has
        // none, both must have none.
        if (c.eta && c.p.eta_seconds()) {
            EXPECT_NEAR(*c.p.eta_seconds(), *c.eta, 1e-9);
        } else {
            EXPECT_EQ(c.p.eta_seconds().has_value(), c.eta.has_value());
        }
        EXPECT_EQ(m.value("percent").isValid(), c.percent.has_value());
        EXPECT_EQ(m.value("eta_seconds").isValid(), c.eta.has_value());
    }
}

TEST(BookDownloadProgress, PayloadCarriesTheRawFields) {
    const BookDownloadProgress p{-1, -2, 100, 1000, false, 3.0};
    const QVariantMap m = p.to_payload();
    // The keys read in this file come to twelve only with percent and eta_seconds counted, so
    // these two stay in the map, holding an invalid value, when there is nothing to give.
    EXPECT_EQ(m.size(), 12);
    // Negative counts come through unchanged here, though line1 shows the same input as 0/0.
    EXPECT_EQ(m.value("chapter_index").toLongLong(), -1);
    EXPECT_EQ(m.value("total_chapters").toLongLong(), -2);
    EXPECT_EQ(m.value("downloaded_bytes").toLongLong(), 100);
    EXPECT_EQ(m.value("total_bytes").toLongLong(), 1000);
    EXPECT_EQ(m.value("total_bytes_known").typeId(), QMetaType::Bool);
    EXPECT_FALSE(m.value("total_bytes_known").toBool());
    EXPECT_EQ(m.value("elapsed_seconds").toDouble(), 3.0);
    EXPECT_DOUBLE_EQ(m.value("speed_bytes_per_second").toDouble(), 100.0 / 3.0);
    EXPECT_FALSE(m.value("percent").isValid());
    EXPECT_FALSE(m.value("eta_seconds").isValid());
    EXPECT_EQ(m.value("current_chapter_title").typeId(), QMetaType::QString);
    EXPECT_EQ(m.value("current_chapter_title").toString(), "");

    const BookDownloadProgress q{3, 12, 47400000, 325000000, true, 42.0, "Chapter 3"};
    const QVariantMap n = q.to_payload();
    EXPECT_EQ(n.value("current_chapter_title").toString(), "Chapter 3");
    EXPECT_NEAR(n.value("percent").toDouble(), 14.5846, 1e-4);
    EXPECT_NEAR(n.value("speed_bytes_per_second").toDouble(), 1128571.428, 1e-3);
    EXPECT_NEAR(n.value("eta_seconds").toDouble(), 245.97, 1e-2);
}

TEST(BookDownloadProgress, ExtremeClockAndCountersStaySafe) {
    // A tiny elapsed time gives a huge speed; a tiny speed gives a huge estimate.
    const BookDownloadProgress fast{1,  1,    std::numeric_limits<std::int64_t>::max(),
                                    10, true, 1e-300};
    // Some 9.2e18 bytes in 1e-300 s is a speed beyond the largest double, yet nothing remains to
    // fetch, so the estimate is still zero.
    EXPECT_EQ(fast.to_payload().value("line2").toString(), "100% - 0:00/0:00");
    const BookDownloadProgress slow{1, 1, 1, std::numeric_limits<std::int64_t>::max(), true, 1e300};
    const QVariantMap m = slow.to_payload();
    EXPECT_TRUE(m.value("line2").toString().startsWith("0% - "));
    const BookDownloadProgress broken{1, 1, 10, 100, true, std::nan("")};
    // A NaN clock gives speed 0 and no times, but the percentage does not depend on the clock and
    // stays.
    EXPECT_EQ(broken.speed_bytes_per_second(), 0.0);
    EXPECT_EQ(broken.to_payload().value("line2").toString(), "10% - ?/?");
}

TEST(BookDownloadProgress, ValueSemantics) {
    const BookDownloadProgress a{1, 2, 3, 4, true, 5.0, "t"};
    const BookDownloadProgress b{1, 2, 3, 4, true, 5.0, "t"};
    const BookDownloadProgress c{1, 2, 3, 4, true, 5.0, "u"};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_EQ((QSet<BookDownloadProgress>{a, b, c}).size(), 2);
    EXPECT_EQ(QVariant::fromValue(a).value<BookDownloadProgress>(), a);
}

}  // namespace
}  // namespace vantoli
