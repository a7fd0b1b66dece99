/*
 * Reads JSON text into OrderedJson values, or hands out the elements of one list singly, and
 * writes values back in two layouts. Reading runs through one Parser per call, a recursive descent
 * over a shared cursor, and a faulty text ends in a ValueError or JsonDepthError that names the
 * offset. The Stored syntax skips the UTF-8 check and also takes NaN and the infinities, which
 * dump_json_text can write. dump_json_text passes ill-formed bytes through unchanged, while
 * dump_spaced replaces them with U+FFFD. The UTF-8 helpers at the top serve both the reader and
 * the public UTF-8 functions.
 */
#include "vantoli/core/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

namespace {

// Length of the well-formed UTF-8 sequence at `i`, 0 when it is ill-formed there.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) return 1;
    int need = 0;
    // Bounds of the first continuation byte. The branches narrow them to keep out overlong forms
    // (E0 followed by less than A0, F0 by less than 90), surrogates (ED by more than 9F) and
    // values past U+10FFFF (F4 by more than 8F).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        need = 2;
    } else if (b == 0xED) {
        need = 2;
        hi = 0x9F;
    } else if (b == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
        need = 3;
    } else if (b == 0xF4) {
        need = 3;
        hi = 0x8F;
    } else {
        // 80 to BF cannot lead a sequence, C0 and C1 could begin only overlong forms, and F5 and
        // above lie past U+10FFFF.
        return 0;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        if (j >= s.size() || byte(j) < lo || byte(j) > hi) return 0;
        // The narrowed range holds for the first continuation byte alone; the later ones may be
        // anything from 80 to BF.
        lo = 0x80;
        hi = 0xBF;
    }
    return static_cast<std::size_t>(need) + 1;
}

// The length of the well-formed UTF-8 the bytes begin with: where the first ill-formed sequence
// starts, or the whole size.
std::size_t well_formed_utf8_prefix(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = utf8_sequence(s, i);
        if (n == 0) break;
        i += n;
    }
    return i;
}

// Picks the shortest form for the code point, which the caller must keep at or below 0x10FFFF and
// out of the surrogates, since nothing is checked here. U+20AC takes the three-byte branch:
// 0xE0|2, 0x80|2, 0x80|0x2C, which is E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// One parser reads one text once. Each reading method expects `_i` on the first character of its
// piece and leaves it just behind the last, so the methods chain without passing positions. `_s`
// is only a view: the text must outlive the parser.
class Parser {
public:
    Parser(std::string_view text, JsonSyntax syntax) : _s(text), _stored(syntax == JsonSyntax::Stored) {}

    OrderedJson document() {
        check_encoding();
        skip_space();
        OrderedJson v = value(0);
        skip_space();
        if (_i != _s.size()) fail("extra data");
        return v;
    }

    // A top-level array is itself the list, whatever `member` says; any other value but an object
    // is checked and gives false. Elements reach `take` as they are read, so a fault further on
    // throws after some have been handed over, and the caller must be able to discard them.
    bool list_document(std::string_view member, const std::function<void()>& restart,
                       const std::function<void(const OrderedJson&)>& take) {
        check_encoding();
        skip_space();
        bool found = false;
        if (_i < _s.size() && _s[_i] == '[') {
            found = true;
            elements(1, take);
        } else if (_i < _s.size() && _s[_i] == '{') {
            found = members(member, restart, take);
        } else {
            skip(0);
        }
        skip_space();
        if (_i != _s.size()) fail("extra data");
        return found;
    }

private:
    [[noreturn]] void fail(const char* what) const {
        const std::string text = std::string("JSON: ") + what + " at offset " + std::to_string(_i);
        // The exception type hangs on this exact wording, so the text here and in the depth checks
        // of skip() and value() must change together.
        if (std::string_view(what) == "nesting too deep") throw JsonDepthError(text);
        throw ValueError(text);
    }

    void check_encoding() {
        if (_stored) return;
        if (const std::size_t bad = well_formed_utf8_prefix(_s); bad != _s.size()) {
            // Moves the cursor to the bad byte so that the reported offset points there and not at
            // the start.
            _i = bad;
            fail("invalid UTF-8");
        }
    }

    // The steps of one array: `element()` reads the element that starts at the current place.
    // The whole reading and the list reader's pass over a text share them, so a fault is found
    // at the same place whichever reads it.
    template <typename Element>
    void each_element(Element&& element) {
        // Steps over the opening bracket, which the caller has already seen.
        ++_i;
        skip_space();
        if (_i < _s.size() && _s[_i] == ']') {
            ++_i;
            return;
        }
        for (;;) {
            skip_space();
            element();
            skip_space();
            if (_i < _s.size() && _s[_i] == ',') {
                ++_i;
                // After a comma an element must follow: in "[1,]" the next round reads at the ']'
                // and fails with "value expected".
                continue;
            }
            if (_i < _s.size() && _s[_i] == ']') {
                ++_i;
                return;
            }
            fail("',' or ']' expected");
        }
    }

    // The steps of one object: `member(key)` reads the value of the member named `key`, which
    // starts at the current place.
    template <typename Member>
    void each_member(Member&& member) {
        ++_i;
        skip_space();
        if (_i < _s.size() && _s[_i] == '}') {
            ++_i;
            return;
        }
        for (;;) {
            skip_space();
            // This also refuses a comma before the closing brace, as in {"a":1,}, because a name
            // must follow every comma.
            if (_i >= _s.size() || _s[_i] != '"') fail("member name expected");
            std::string key = string();
            skip_space();
            if (_i >= _s.size() || _s[_i] != ':') fail("':' expected");
            ++_i;
            skip_space();
            member(std::move(key));
            skip_space();
            if (_i < _s.size() && _s[_i] == ',') {
                ++_i;
                continue;
            }
            if (_i < _s.size() && _s[_i] == '}') {
                ++_i;
                return;
            }
            fail("',' or '}' expected");
        }
    }

    // An array of the list reader: each element handed to `take`, or passed over without one.
    // `depth` counts the container being read.
    void elements(int depth, const std::function<void(const OrderedJson&)>& take) {
        each_element([&] {
            if (take) {
                take(value(depth));
            } else {
                skip(depth);
            }
        });
    }

    // The top-level object: the list member's arrays are read element by element, everything
    // else is passed over. Whether its last value was an array.
    bool members(std::string_view member, const std::function<void()>& restart,
                 const std::function<void(const OrderedJson&)>& take) {
        bool found = false;
        each_member([&](const std::string& key) {
            if (key == member) {
                // When the name is repeated, each array calls `restart` before its first element,
                // so the caller can drop what an earlier one gave. The last occurrence decides the
                // answer: a later value that is no array turns it back to false without a call of
                // `restart`.
                found = _i < _s.size() && _s[_i] == '[';
                if (found) {
                    if (restart) restart();
                    // Two containers lie around each element here, the object and the list. Depths
                    // must match those value() would count, or the two ways of reading would
                    // refuse different texts.
                    elements(2, take);
                    return;
                }
            }
            skip(1);
        });
        return found;
    }

    // value() without the value: `depth` counts the containers around it.
    void skip(int depth) {
        // Arrays and objects are walked without being built, yet by the same steps and checks as
        // in value(), so a fault in a passed-over part still throws.
        if (_i >= _s.size()) fail("value expected");
        const char c = _s[_i];
        if ((c == '{' || c == '[') && depth >= JSON_MAX_DEPTH) fail("nesting too deep");
        if (c == '{') return each_member([&](const std::string&) { skip(depth + 1); });
        if (c == '[') return elements(depth + 1, nullptr);
        value(depth);  // a single text or number: nothing to gain by passing over it
    }

    void skip_space() {
        while (_i < _s.size() && (_s[_i] == ' ' || _s[_i] == '\t' || _s[_i] == '\n' || _s[_i] == '\r')) ++_i;
    }

    bool take_word(std::string_view word) {
        // Compares a prefix and nothing more. In "truex" the word is taken and the caller then
        // fails at the 'x', where it expects a separator or the end of the text.
        if (_s.substr(_i, word.size()) != word) return false;
        _i += word.size();
        return true;
    }

    // `depth`: the arrays and objects around the value.
    OrderedJson value(int depth) {
        if (_i >= _s.size()) fail("value expected");
        const char c = _s[_i];
        // `depth` counts the containers outside this one, so exactly JSON_MAX_DEPTH nested levels
        // are accepted and the next opening bracket fails. This bounds the recursion, and with it
        // the stack a text can use.
        if ((c == '{' || c == '[') && depth >= JSON_MAX_DEPTH) fail("nesting too deep");
        if (c == '{') return object(depth + 1);
        if (c == '[') return array(depth + 1);
        if (c == '"') return string();
        if (take_word("true")) return true;
        if (take_word("false")) return false;
        if (take_word("null")) return nullptr;
        // These must be tried before number(), which would take the '-' of -Infinity and fail on
        // the letter behind it.
        if (_stored) {
            if (take_word("NaN")) return std::numeric_limits<double>::quiet_NaN();
            if (take_word("Infinity")) return std::numeric_limits<double>::infinity();
            if (take_word("-Infinity")) return -std::numeric_limits<double>::infinity();
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail("value expected");
    }

    OrderedJson object(int depth) {
        // The members are read into a list of their own first. The object's member list moves a
        // member only by copying it (its name is const), so growing it as members come would copy
        // every value read before at each growth: a whole library's list, when it came first.
        std::vector<std::pair<std::string, OrderedJson>> read;
        each_member([&](std::string&& key) { read.emplace_back(std::move(key), value(depth)); });
        OrderedJson obj = OrderedJson::object();
        obj.get_ref<OrderedJson::object_t&>().reserve(read.size());
        // Assigning by name lets a repeated member keep its first place and take its last value:
        // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
        for (auto& [key, v] : read) obj[std::move(key)] = std::move(v);
        return obj;
    }

    OrderedJson array(int depth) {
        OrderedJson arr = OrderedJson::array();
        each_element([&] { arr.push_back(value(depth)); });
        return arr;
    }

    // Reads exactly four hex digits of either case, most significant first, with the cursor
    // already past the 'u'. The length is checked up front, so the loop needs no bound of its own.
    std::uint32_t hex4() {
        if (_i + 4 > _s.size()) fail("bad \\u escape");
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = _s[_i++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                fail("bad \\u escape");
        }
        return v;
    }

    // Starts on the opening quote and returns the unescaped bytes. Bytes from 0x80 up are copied
    // as they stand: check_encoding() has already passed them, except in Stored syntax, where
    // ill-formed ones end up in the value.
    std::string string() {
        ++_i;
        std::string out;
        for (;;) {
            if (_i >= _s.size()) fail("unterminated string");
            const char c = _s[_i];
            if (c == '"') {
                ++_i;
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
            if (c != '\\') {
                out.push_back(c);
                ++_i;
                continue;
            }
            ++_i;
            if (_i >= _s.size()) fail("unterminated string");
            const char e = _s[_i++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp = hex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF && _s.substr(_i, 2) == "\\u") {
                        const std::size_t save = _i;
                        _i += 2;
                        const std::uint32_t lo = hex4();
                        if (lo >= 0xDC00 && lo <= 0xDFFF)
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        else
                            _i = save;
                    }
                    // A lone surrogate has no UTF-8 form.
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                    append_utf8(out, cp);
                    break;
                }
                default:
                    fail("bad escape");
            }
        }
    }

    // Finds the extent of the number by the JSON grammar first and converts it afterwards, so
    // forms that from_chars would take but JSON forbids, such as "1." or ".5", never reach it.
    OrderedJson number() {
        const std::size_t start = _i;
        if (_s[_i] == '-') ++_i;
        const auto digits = [&] {
            const std::size_t b = _i;
            while (_i < _s.size() && _s[_i] >= '0' && _s[_i] <= '9') ++_i;
            return _i - b;
        };
        // A leading zero stands alone: in "012" the number ends after the 0, and the caller fails
        // on the digit behind it.
        if (_i < _s.size() && _s[_i] == '0') {
            ++_i;
        } else if (digits() == 0) {
            fail("bad number");
        }
        // A fraction or an exponent makes the value a double even when it is whole, so 1.0 and 1e2
        // do not turn into integers.
        bool real = false;
        if (_i < _s.size() && _s[_i] == '.') {
            ++_i;
            real = true;
            if (digits() == 0) fail("bad number");
        }
        if (_i < _s.size() && (_s[_i] == 'e' || _s[_i] == 'E')) {
            ++_i;
            real = true;
            if (_i < _s.size() && (_s[_i] == '+' || _s[_i] == '-')) ++_i;
            if (digits() == 0) fail("bad number");
        }
        const char* first = _s.data() + start;
        const char* last = _s.data() + _i;
        if (!real) {
            std::int64_t v = 0;
            // An integer outside the int64 range is not refused but falls through to the double
            // below: 9223372036854775808 is kept as a floating-point value, with a double's
            // precision.
            if (std::from_chars(first, last, v).ec == std::errc()) return v;
        }
        double d = 0.0;
        const auto res = std::from_chars(first, last, d);
        // from_chars reports too large and too small alike and leaves `d` untouched. strtod tells
        // them apart: 1e400 becomes infinity, which Stored syntax keeps and the other refuses,
        // while 1e-400 becomes a value at or near zero and passes in both. The copy gives strtod
        // the closing NUL it needs.
        if (res.ec == std::errc::result_out_of_range) {
            d = std::strtod(std::string(first, last).c_str(), nullptr);
            if (!_stored && std::isinf(d)) {
                // The offset in the message is to name the start of the number, not its end.
                _i = start;
                fail("number out of range");
            }
        } else if (res.ec != std::errc()) {
            fail("bad number");
        }
        return d;
    }

    std::string_view _s;
    const bool _stored;
    std::size_t _i = 0;
};

void dump_string(std::string& out, const std::string& s) {
    out.push_back('"');
    append_json_escaped(out, s);
    out.push_back('"');
}

// The three words for non-finite values are no standard JSON; the parser takes them back in Stored
// syntax alone.
void dump_double(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
    } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
    } else {
        out += format_float_repr(d);
    }
}

// A negative `indent` writes one line with ", " between items and never uses `newline`. Zero
// breaks lines without indenting; a positive value indents by that many spaces a level. `level` is
// the depth of the value itself, so its items go one level deeper and its closing bracket returns
// to it: with 2, the 1 in {"a":[1]} stands behind four spaces and its ']' behind two.
void dump(std::string& out, const OrderedJson& v, int indent, std::string_view newline, int level) {
    const auto line_break = [&](int lvl) {
        out += newline;
        out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(lvl), ' ');
    };
    switch (v.type()) {
        case OrderedJson::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += indent < 0 ? ", " : ",";
                first = false;
                if (indent >= 0) line_break(level + 1);
                dump_string(out, it.key());
                out += ": ";
                dump(out, it.value(), indent, newline, level + 1);
            }
            if (indent >= 0) line_break(level);
            out.push_back('}');
            return;
        }
        case OrderedJson::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += indent < 0 ? ", " : ",";
                first = false;
                if (indent >= 0) line_break(level + 1);
                dump(out, item, indent, newline, level + 1);
            }
            if (indent >= 0) line_break(level);
            out.push_back(']');
            return;
        }
        case OrderedJson::value_t::string:
            dump_string(out, v.get_ref<const std::string&>());
            return;
        case OrderedJson::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case OrderedJson::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            return;
        case OrderedJson::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            return;
        case OrderedJson::value_t::number_float:
            dump_double(out, v.get<double>());
            return;
        default:
            // Null is written here, and so is any type without a case above, such as binary.
            out += "null";
            return;
    }
}

}  // namespace

OrderedJson parse_json_text(std::string_view text, JsonSyntax syntax) { return Parser(text, syntax).document(); }

bool read_json_list(std::string_view text, JsonSyntax syntax, std::string_view member,
                    const std::function<void()>& restart, const std::function<void(const OrderedJson&)>& take) {
    return Parser(text, syntax).list_document(member, restart, take);
}

// The text ends with the value's last character; a final line break is left to the caller.
std::string dump_json_text(const OrderedJson& value, int indent, std::string_view newline) {
    std::string out;
    dump(out, value, indent, newline, 0);
    return out;
}

bool is_valid_utf8(std::string_view bytes) { return well_formed_utf8_prefix(bytes) == bytes.size(); }

std::string drop_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence(bytes, i);
        if (n == 0) {
            // Drops a single byte and tries again at the next, so a broken sequence cannot swallow
            // good text behind it. In 61 E2 82 62 the E2 fails for want of a third byte, the 82
            // then fails as a lead, and "ab" remains.
            ++i;
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

// ---- the spaced compact layout

namespace {
namespace spaced {

using json = nlohmann::ordered_json;

std::string scalar_text(const json& v) {
    // The replace handler turns ill-formed bytes into U+FFFD where the library's default would
    // throw. Other non-ASCII text stays unescaped, and the library writes NaN and the infinities
    // as null, unlike dump_double().
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

void write(const json& v, std::string& out);

// Names that differ only in invalid bytes are repaired to one name. Written twice, the reader
// would keep the first place with the last value, so the text is written that way at once and
// never holds a repeated name.
void write_repaired_members(const json& v, std::string& out) {
    // Holds names already quoted and escaped, with pointers into `v`, which stays unchanged while
    // they are used. `place` maps each repaired name to its index here.
    std::vector<std::pair<std::string, const json*>> members;
    std::unordered_map<std::string, std::size_t> place;
    for (auto it = v.begin(); it != v.end(); ++it) {
        std::string name = scalar_text(json(it.key()));
        // The index is the size before the member is added, so this must run ahead of
        // emplace_back. For names 'a' FF and 'a' FE the second finds the first one's place and
        // only replaces its value pointer.
        const auto [at, added] = place.try_emplace(name, members.size());
        if (added) {
            members.emplace_back(std::move(name), &it.value());
        } else {
            members[at->second].second = &it.value();
        }
    }
    bool first = true;
    for (const auto& [name, value] : members) {
        if (!first) out += ", ";
        first = false;
        out += name;
        out += ": ";
        write(*value, out);
    }
}

void write(const json& v, std::string& out) {
    if (v.is_object()) {
        out += '{';
        bool repaired = false;
        // Two names can become equal only if at least one is repaired, so a single ill-formed name
        // sends the object the slower way; the others are written directly, without the extra list
        // and map.
        for (auto it = v.begin(); it != v.end() && !repaired; ++it) repaired = !is_valid_utf8(it.key());
        if (repaired) {
            write_repaired_members(v, out);
            out += '}';
            return;
        }
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += scalar_text(json(it.key()));
            out += ": ";
            write(it.value(), out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const json& e : v) {
            if (!first) out += ", ";
            first = false;
            write(e, out);
        }
        out += ']';
    } else {
        out += scalar_text(v);
    }
}

}  // namespace spaced
}  // namespace

// Writes a single line with a space after each comma and colon, as in {"a": [1, 2]}.
std::string dump_spaced(const nlohmann::ordered_json& value) {
    std::string out;
    spaced::write(value, out);
    return out;
}

// Adds `text` without surrounding quotes. Bytes from 0x80 up are copied unchecked, so ill-formed
// UTF-8 stays as it is. `text` must not view into `out`, whose buffer may move as it grows.
void append_json_escaped(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Copies the plain run before this character in one go and starts the next run behind it.
        // For a"b this adds a, then the escaped quote, and the b follows after the loop.
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        out += '\\';
        switch (c) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '\b': out += 'b'; break;
            case '\f': out += 'f'; break;
            case '\n': out += 'n'; break;
            case '\r': out += 'r'; break;
            case '\t': out += 't'; break;
            default:
                out += "u00";
                out += HEX[c >> 4];
                out += HEX[c & 0xF];
        }
    }
    out.append(text.data() + plain, text.size() - plain);
}

}  // namespace vantoli
