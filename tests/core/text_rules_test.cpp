/*
 * Checks the text rules against tables of inputs and exact expected results: rounding and printing
 * doubles, reading whole numbers from text and variants, stripping blanks, and building counted
 * plural texts. The tests share no state and can run in any order. Table loops stream the input,
 * or its type name for variants, into the failure message, so a failing row names itself.
 */
#include "vantoli/core/text_rules.h"

#include <gtest/gtest.h>

#include "support/qt_printers.h"

#include <cmath>
#include <limits>

#include <QVariantList>
#include <QVariantMap>

#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

TEST(TextRules, RoundHalfEven) {
    // A tie goes to the even neighbour: 2.5 gives 2, 3.5 gives 4. 2.4999999999999996 is the double
    // just below 2.5, so it is no tie.
    const std::pair<double, double> cases[] = {
        {0.5, 0.0},     {1.5, 2.0},   {2.5, 2.0},       {3.5, 4.0},
        {-0.5, -0.0},   {-1.5, -2.0}, {-2.5, -2.0},     {0.4, 0.0},
        {0.6, 1.0},     {59.5, 60.0}, {3599.5, 3600.0}, {2.4999999999999996, 2.0},
        {1e300, 1e300}, {0.0, 0.0},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(round_half_even(in), out) << in;
    // NaN is unequal even to itself, so it cannot be a row of the table.
    EXPECT_TRUE(std::isnan(round_half_even(std::nan(""))));
}

TEST(TextRules, FormatFixedRoundsTheExactBinaryValue) {
    struct Case {
        double v;
        int decimals;
        const char* out;
    };
    // Only a value that is a tie in binary goes to the even digit: 0.125 is stored exactly and
    // gives 0.12, while 0.0005 is stored slightly above its decimal text and gives 0.001. A
    // negative value that rounds to zero keeps its sign.
    const Case cases[] = {
        {12.5, 3, "12.500"},    {300, 3, "300.000"},
        {-1, 3, "-1.000"},      {0.0004, 3, "0.000"},
        {0.0005, 3, "0.001"},   {1.0005, 3, "1.000"},  // 1.0005 < exact
        {0.125, 2, "0.12"},     {0.375, 2, "0.38"},
        {2.5, 0, "2"},          {3.5, 0, "4"},
        {12.5, 0, "12"},        {13.5, 0, "14"},
        {11.025, 1, "11.0"},    {128.5, 0, "128"},
        {129.5, 0, "130"},      {1e20, 1, "100000000000000000000.0"},
        {-0.0001, 3, "-0.000"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_fixed(c.v, c.decimals), c.out) << c.v;
    // The largest double has 309 digits before the point; the other four characters are the point
    // and three decimals.
    EXPECT_EQ(format_fixed(std::numeric_limits<double>::max(), 3).size(), 309u + 4u);
    EXPECT_EQ(format_fixed(std::numeric_limits<double>::infinity(), 3), "inf");
    EXPECT_EQ(format_fixed_q(61.25, 3), "61.250");
}

TEST(TextRules, ParseWholeNumber) {
    struct Case {
        const char* in;
        std::optional<std::int64_t> out;
    };
    // Both ends of the 64-bit range are read, and one step past either gives no value instead of
    // wrapping or clamping. An underscore may stand only singly between digits.
    const Case cases[] = {
        {"12", 12},
        {"  -7 ", -7},
        {"+3", 3},
        {"1_000", 1000},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"abc", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"1__0", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_whole_number(QString::fromUtf8(c.in)), c.out) << c.in;
}

TEST(TextRules, StripBlanksUsesUnicodeWhiteSpace) {
    EXPECT_EQ(strip_blanks(QString::fromUtf8("\x1c\t a b \u3000\u00a0\n")), "a b");
    EXPECT_EQ(strip_blanks(u"   "), "");
    EXPECT_EQ(strip_blanks(QString()), "");
}

TEST(TextRules, StripBlanksUtf8KeepsInnerAndUndecodableBytes) {
    EXPECT_EQ(strip_blanks_utf8("\x1c\t a b \xE3\x80\x80\xC2\xA0\n"), "a b");
    EXPECT_EQ(strip_blanks_utf8(" \xC3\xA4 "), "\xC3\xA4");
    // 0xFF never occurs in UTF-8 and E3 80 is a character cut short. Both stay, and the cut one
    // must not swallow the space after it.
    EXPECT_EQ(strip_blanks_utf8(" \xFF\xE3\x80 "), "\xFF\xE3\x80");
    EXPECT_EQ(strip_blanks_utf8("\xE2\x80\x83"), "");
    EXPECT_EQ(strip_blanks_utf8(""), "");
}

TEST(TextRules, TrimAsciiSpaceLeavesInnerSpaceAndOtherBytes) {
    EXPECT_EQ(trim_ascii_space(" \t\v\f\r\na b\n"), "a b");
    // The no-break space and 0x1C, which strip_blanks_utf8 removes, stay here.
    EXPECT_EQ(trim_ascii_space("\xC2\xA0x\x1c"), "\xC2\xA0x\x1c");
    EXPECT_EQ(trim_ascii_space(" \t "), "");
    EXPECT_EQ(trim_ascii_space(""), "");
}

TEST(TextRules, FloatReprIsShortestRoundTrip) {
    // The exponent form starts at 1e16 and below 0.0001, with at least two exponent digits. Whole
    // values written out keep ".0".
    const std::pair<double, const char*> cases[] = {
        {5.0, "5.0"},
        {-5.0, "-5.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {123.456, "123.456"},
        {1e-300, "1e-300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(format_float_repr(in), out) << in;
    EXPECT_EQ(format_float_repr(std::nan("")), "nan");
    EXPECT_EQ(format_float_repr(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(TextRules, EmptinessAndWholeNumbersOfVariants) {
    const QVariant empty[] = {QVariant(),
                              QVariant(false),
                              QVariant(0),
                              QVariant(0.0),
                              QVariant(QString("")),
                              QVariant(QVariantList{}),
                              QVariant(QVariantMap{})};
    for (const auto& v : empty) {
        EXPECT_TRUE(counts_as_empty(v)) << v.typeName();
        EXPECT_EQ(whole_number_of(v), 0);
    }
    EXPECT_FALSE(counts_as_empty(QVariant(QString(" "))));
    EXPECT_EQ(whole_number_of(QVariant(true)), 1);
    // The fraction is cut toward zero; rounding down would give -8.
    EXPECT_EQ(whole_number_of(QVariant(-7.9)), -7);
    EXPECT_EQ(whole_number_of(QVariant(QString(" 42 "))), 42);
    // A blank text is not empty, so it is parsed and fails, whereas "" gives 0.
    EXPECT_THROW(whole_number_of(QVariant(QString(" "))), ValueError);
    EXPECT_THROW(whole_number_of(QVariant(1e19)), ValueError);
    EXPECT_THROW(whole_number_of(QVariant(QVariantList{0})), TypeError);
}

// A count text takes the plural form its count asks for and shows the count itself, also one
// beyond what Qt's translation takes (an int from 0 up). The stand-in rule here is English's
// (one) and a rule that looks at the last two digits (Russian's "1, 21, 31 ... but not 11").
TEST(CountText, TheFormFollowsTheCountAndTheCountIsShownWhole) {
    const auto english = [](int n) { return QString::number(n) + (n == 1 ? QStringLiteral(" track") : QStringLiteral(" tracks")); };
    // Remainders keep the sign in C++, so calling this with -1 itself would give "many".
    const auto last_digits = [](int n) {
        return QString::number(n) + (n % 10 == 1 && n % 100 != 11 ? QStringLiteral(" one") : QStringLiteral(" many"));
    };
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t count;
        const char* english;
        const char* last_digits;
    } cases[] = {
        {0, "0 tracks", "0 many"},
        {1, "1 track", "1 one"},
        {21, "21 tracks", "21 one"},
        {2147483647, "2147483647 tracks", "2147483647 many"},
        {3000000001, "3000000001 tracks", "3000000001 one"},
        {3000000011, "3000000011 tracks", "3000000011 many"},
        {big, "9223372036854775807 tracks", "9223372036854775807 many"},
        {-1, "-1 tracks", "-1 one"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808 tracks", "-9223372036854775808 many"},
    };
    // The rules print the int they are handed, so count_text must put the real count in its place.
    // For -1 that int cannot be 1, which gives "track", but one like 101 fits both expected forms.
    // 3000000011 needs one ending in 11.
    for (const Case& c : cases) {
        EXPECT_EQ(count_text(c.count, english), QString::fromLatin1(c.english)) << c.count;
        EXPECT_EQ(count_text(c.count, last_digits), QString::fromLatin1(c.last_digits)) << c.count;
    }
}

}  // namespace
}  // namespace vantoli
