#pragma once

// JSON text the way the files and blobs of earlier versions were written and read: the reader
// takes the bare words NaN, Infinity and -Infinity as numbers, and the writer spells doubles in
// their shortest round-trip form with a point or an exponent (0.1, 1.0, 1e-05), writes those
// words for non-finite numbers, keeps member order and leaves non-ASCII characters unescaped.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vantoli/core/errors.h"

namespace vantoli {

using OrderedJson = nlohmann::ordered_json;

// The two kinds of JSON text the program reads.
enum class JsonSyntax {
    // Text from outside the program's own files: RFC 8259, valid UTF-8 only, no bare words.
    Standard,
    // The files and blobs of this and earlier versions: NaN, Infinity and -Infinity are numbers,
    // bytes inside strings are taken as they are.
    Stored,
};

// The deepest nesting of arrays and objects any JSON text may have; deeper text is refused
// before it can exhaust the reading thread's stack.
inline constexpr int JSON_MAX_DEPTH = 512;

// The program's one reader of JSON text. Parses one value, surrounding white space allowed.
// Integers that fit 64 bits stay integers; others become doubles (Standard refuses a number
// beyond the double range). A repeated member name keeps its first place and its last value.
// Throws ValueError naming the offset of the first fault, also for nesting deeper than
// JSON_MAX_DEPTH.
OrderedJson parse_json_text(std::string_view text, JsonSyntax syntax = JsonSyntax::Stored);

// The fault parse_json_text and read_json_list throw for nesting deeper than JSON_MAX_DEPTH.
class JsonDepthError : public ValueError {
public:
    using ValueError::ValueError;
};

// Reads a text that holds one long list, as parse_json_text reads it (the same syntax, nesting
// limit and faults), but keeps nothing of it: each element of the list is handed to `take` as
// soon as it is read and dropped after, and every other value is checked and passed over. The
// list is the top level when that is an array, else the value of the top-level object's member
// named `member` when that is an array. A member met again counts with its last value, as
// parse_json_text keeps it: `restart` is called as a later array of it begins, so that what was
// taken of an earlier one can be dropped. Returns whether the text holds such a list; a fault
// anywhere throws ValueError, possibly after some elements were taken.
bool read_json_list(std::string_view text, JsonSyntax syntax, std::string_view member,
                    const std::function<void()>& restart, const std::function<void(const OrderedJson&)>& take);

// indent < 0: one line with ", " and ": " between items; indent >= 0: each item on its own line,
// indented `indent` spaces per level, lines ended with `newline`, "," and ": " between items, and
// empty arrays and objects written as [] and {}. No line end after the last line.
std::string dump_json_text(const OrderedJson& value, int indent = -1, std::string_view newline = "\n");

// JSON text in the spaced compact layout that some stored blobs keep: members and elements
// separated by ", ", each key followed by ": ", no other white space and no line break at the
// end. Non-ASCII characters are written as themselves in UTF-8; only what JSON requires is
// escaped; invalid UTF-8 inside a text becomes U+FFFD. Numbers are written as dump() writes them
// (doubles in their shortest round-trip form, whole values with ".0").
std::string dump_spaced(const nlohmann::ordered_json& value);

// Appends the text as the inside of a JSON string: quotes, backslashes and control characters
// escaped (\n, \t, ... or \u00xx), every other byte as it stands.
void append_json_escaped(std::string& out, std::string_view text);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence left out.
std::string drop_invalid_utf8(std::string_view bytes);

}  // namespace vantoli
