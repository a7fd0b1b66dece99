#pragma once

#include <QString>
#include <QStringView>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantoli {

// Small text and number rules shared by the value records. Stored texts and shown numbers must
// read exactly as the files and displays written by earlier versions, so these follow those
// rules rather than Qt's or the C library's defaults.

// White space as Unicode defines it, including the ASCII information separators 0x1C..0x1F
// that QChar::isSpace leaves out.
bool is_blank_char(QChar c);

// The text without leading and trailing white space (in the sense of is_blank_char).
QString strip_blanks(QStringView text);
QStringView strip_blanks_view(QStringView text);

// Bytes without leading and trailing ASCII white space (space, tab, line feed, vertical tab, form
// feed, carriage return); every other byte stays as it is.
std::string trim_ascii_space(std::string_view text);

// UTF-8 text without leading and trailing white space (in the sense of is_blank_char); bytes that
// are no UTF-8 stay as they are.
std::string strip_blanks_utf8(std::string_view text);

// Rounds to the nearest whole number; an exact half goes to the even neighbour (2.5 -> 2,
// 3.5 -> 4). Non-finite values come back unchanged.
double round_half_even(double value);

// Fixed-point text with exactly `decimals` digits after the point, correctly rounded from the
// exact binary value (a true tie goes to the even digit), never in exponent form. "nan", "inf"
// and "-inf" for non-finite values.
std::string format_fixed(double value, int decimals);
QString format_fixed_q(double value, int decimals);

// A whole decimal number: optional sign, ASCII digits, single '_' between digits, surrounding
// white space. Empty when the text is no such number or does not fit 64 bits.
std::optional<std::int64_t> parse_whole_number(QStringView text);

// The shortest text that reads back as the same double, in the form the stored texts use:
// "5.0", "0.0001", "1e-05", "1e+16", "1.5e+16", "nan", "inf", "-inf".
std::string format_float_repr(double value);

// How a value holds a number, by its stored type whatever its width: booleans, signed and
// unsigned integers, floating point; None for everything else (texts included).
enum class NumberKind { None, Boolean, Signed, Unsigned, Real };
NumberKind number_kind(const QVariant& value);

// An unsigned integer value as a signed 64-bit one; ValueError "integer out of range" when it
// does not fit.
std::int64_t unsigned_as_int64(const QVariant& value);

// Whether a value reads as false: invalid or null, false, a numeric zero, an empty text, an
// empty list or an empty map.
bool counts_as_empty(const QVariant& value);

// A value read as a whole number: empty values give 0, integers stay, true gives 1, fractions are
// truncated toward zero, texts must spell a whole number (see parse_whole_number). Anything else
// throws: ValueError for a text that is no number or a non-finite or out-of-range number,
// TypeError for lists, maps and other kinds.
std::int64_t whole_number_of(const QVariant& value);

// A text with a count, from `translate(n)`: Qt's translation of a "%n" text in the plural form of
// n, which takes an int from 0 up. A count outside that range (negative, or beyond an int) is
// shown as it is all the same, in the form of a count with the same last nine digits (the plural
// rules look at the last two at most).
QString count_text(std::int64_t count, const std::function<QString(int n)>& translate);

}  // namespace vantoli
