// JSON text as the stored documents spell it.
#include "vantoli/core/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

// Turns the parser's exception into a yes or no, so a table row can state its outcome for each
// syntax as a plain bool. Only ValueError counts as a refusal; another exception type escapes and
// fails the calling test.
bool ok(const char* text, JsonSyntax syntax) {
    try {
        parse_json_text(text, syntax);
        return true;
    } catch (const ValueError&) {
        return false;
    }
}

TEST(JsonText, ReadsWhatTheStoredDocumentsHold) {
    // No syntax is passed, and NaN and Infinity are still read, so the default has to be as
    // lenient as JsonSyntax::Stored; JsonSyntax::Standard refuses both words.
    const OrderedJson v = parse_json_text(
        " {\"b\": [1, -2.5, 1e-05, NaN, Infinity, -Infinity, 18446744073709551616], \"a\": {\"x\": null},"
        " \"s\": \"t\\u00e4b\\ud83c\\udfb5\\n\\\"\", \"b\": true}\n");
    EXPECT_EQ(v.begin().key(), "b") << "a repeated name keeps its first place";
    EXPECT_EQ(v["b"], true) << "and its last value";
    EXPECT_EQ(v["s"], "t\xC3\xA4" "b\xF0\x9F\x8E\xB5\n\"");
    // The numbers are read again from a text of their own, because the later "b": true has
    // replaced the array in the first document.
    const OrderedJson arr = parse_json_text("[1, -2.5, 1e-05, NaN, Infinity, -Infinity, 18446744073709551616, 0]");
    EXPECT_TRUE(arr[0].is_number_integer());
    EXPECT_EQ(arr[1], -2.5);
    EXPECT_EQ(arr[2], 1e-05);
    EXPECT_TRUE(std::isnan(arr[3].get<double>()));
    EXPECT_EQ(arr[4], std::numeric_limits<double>::infinity());
    EXPECT_EQ(arr[5], -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(arr[6].is_number_float()) << "beyond 64 bits: a double";
    EXPECT_EQ(parse_json_text("\"\\ud800x\""), "\xEF\xBF\xBDx") << "a lone surrogate has no UTF-8 form";
}

TEST(JsonText, RefusesWhatIsNoJson) {
    // Lowercase nan and infinity are refused even by the stored syntax, which knows only the
    // spellings NaN and Infinity. "[NaN" is there for its missing bracket: the word alone would
    // pass as stored text.
    for (const char* bad : {"", "   ", "{", "[1,]", "{\"a\" 1}", "{\"a\": 1,}", "nan", "infinity", "01", "1.", ".5",
                            "-", "\"abc", "\"a\tb\"", "\"\\x\"", "\"\\u12g4\"", "[1] 2", "tru", "{1: 2}", "[1}",
                            "{\"a\": 1]", "\"\\u12\"", "[-]", "1e", "1e+", "--1", "+1", "'a'", "[NaN"}) {
        for (const JsonSyntax syntax : {JsonSyntax::Standard, JsonSyntax::Stored})
            EXPECT_THROW(parse_json_text(bad, syntax), ValueError) << bad;
    }
}

TEST(JsonText, OneDepthLimitForEveryText) {
    // Repeats open and close equally often around inner: nested(2, "[", "", "]") gives "[[]]". An
    // open string holding two brackets adds two depths per level, which is why the mixed rows
    // halve the count.
    const auto nested = [](int levels, const std::string& open, const std::string& inner, const std::string& close) {
        std::string t;
        for (int i = 0; i < levels; ++i) t += open;
        t += inner;
        for (int i = 0; i < levels; ++i) t += close;
        return t;
    };
    // Lists and objects count towards the same limit. The mixed rows need an even JSON_MAX_DEPTH:
    // with 6, three levels of "[{" reach 6 and the inner "[]" would be a seventh; with 7, the
    // halving still gives three levels and the "[]" would fit.
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {nested(JSON_MAX_DEPTH, "[", "", "]"), true},
        {nested(JSON_MAX_DEPTH + 1, "[", "", "]"), false},
        {nested(JSON_MAX_DEPTH, "{\"k\": ", "1", "}"), true},
        {nested(JSON_MAX_DEPTH + 1, "{\"k\": ", "1", "}"), false},
        {nested(JSON_MAX_DEPTH / 2, "[{\"k\": ", "1", "}]"), true},
        {nested(JSON_MAX_DEPTH / 2, "[{\"k\": ", "[]", "}]"), false},
        // Refused before the stack runs out, however deep the text goes, closed or not.
        {nested(1000000, "[", "", "]"), false},
        {std::string(1000000, '['), false},
        {std::string(1000000, '{'), false},
    };
    for (const auto& c : cases) {
        for (const JsonSyntax syntax : {JsonSyntax::Standard, JsonSyntax::Stored}) {
            if (c.accepted) {
                EXPECT_NO_THROW(parse_json_text(c.text, syntax)) << c.text.size();
            } else {
                // Caught by hand instead of with EXPECT_THROW, so that the message can be checked
                // too. ADD_FAILURE reports a text that was wrongly accepted, by its size alone,
                // since the longest has two million characters.
                try {
                    parse_json_text(c.text, syntax);
                    ADD_FAILURE() << "accepted " << c.text.size();
                } catch (const ValueError& e) {
                    // The million "{" are left out of the message check: a second "{" stands where
                    // a member name must come, so a plain syntax fault is as good a reason to
                    // refuse them as the depth.
                    if (c.text.size() < 100000 || c.text[0] == '[') {
                        EXPECT_NE(std::string(e.what()).find("nesting too deep"), std::string::npos) << e.what();
                    }
                }
            }
        }
    }
}

// The list reader hands over the elements the whole reading would hold in the list, one by one,
// a later member of the list's name taking the place of an earlier one, and refuses what the
// whole reading refuses, with the same kind of fault, wherever in the text it stands.
TEST(JsonText, TheListReaderTakesWhatTheWholeReadingHolds) {
    // Exactly at the limit when read alone, so it is one level too deep as soon as it stands
    // inside another list or object.
    const std::string deep = std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']');
    const struct {
        std::string text;
        const char* fault;     // none: read; "depth" or "other"
        // When the last member of that name is no list, as in "books": [1] followed by "books":
        // null, the reader returns false. Elements taken from the earlier list may still be there
        // and must be ignored.
        const char* elements;  // the list's elements, as one JSON array (none: no list)
        // How often the restart callback runs: once for each list found under the name, but not
        // for a list that is the whole text. A caller therefore has to begin with an empty
        // collection.
        int restarts;
    } cases[] = {
        {R"([{"id": 1}, 2, "three"])", nullptr, R"([{"id": 1}, 2, "three"])", 0},
        {R"({"meta": {"x": [1, 2]}, "books": [[], {}], "tail": null})", nullptr, "[[], {}]", 1},
        {R"({"books": [1], "books": [2, 3]})", nullptr, "[2, 3]", 2},
        {R"({"books": [1], "books": null})", nullptr, nullptr, 1},
        {R"({"books": {"id": 1}})", nullptr, nullptr, 0},
        {R"({"library": [1]})", nullptr, nullptr, 0},
        {R"("text")", nullptr, nullptr, 0},
        {R"([])", nullptr, "[]", 0},
        {R"({"books": [1], "other": )" + deep + "}", "depth", nullptr, 1},
        {R"({"other": )" + deep + R"(, "books": [1]})", "depth", nullptr, 0},
        {R"({"books": [1, )" + deep + "]}", "depth", nullptr, 1},
        {R"({"books": [1], "other": [1 2]})", "other", nullptr, 1},
        {R"({"books": [1]} x)", "other", nullptr, 1},
        {R"({"books": [1,]})", "other", nullptr, 1},
        {"{\"books\": [\"\xff\"]}", "other", nullptr, 0},
    };
    // JsonDepthError has to be caught first: it is a ValueError as well, and the general handler
    // would report it as "other". An empty string means the reading finished.
    const auto fault_of = [](const std::function<void()>& read) -> std::string {
        try {
            read();
        } catch (const JsonDepthError&) {
            return "depth";
        } catch (const ValueError&) {
            return "other";
        }
        return "";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        std::vector<OrderedJson> taken;
        int restarts = 0;
        bool found = false;
        const std::string list_fault = fault_of([&] {
            found = read_json_list(
                c.text, JsonSyntax::Standard, "books", [&] {
                    // Clearing here is what lets a later list replace an earlier one: for [1] and
                    // then [2, 3] the calls run restart, 1, restart, 2, 3, which leaves [2, 3].
                    ++restarts;
                    taken.clear();
                },
                [&](const OrderedJson& e) { taken.push_back(e); });
        });
        EXPECT_EQ(list_fault, c.fault ? c.fault : "");
        // Checked for every row, so the list reader and the whole reading cannot drift apart in
        // what they refuse. Rows with a fault stop after this, as what was handed over before the
        // fault does not count.
        EXPECT_EQ(fault_of([&] { parse_json_text(c.text, JsonSyntax::Standard); }), list_fault);
        if (c.fault) continue;
        EXPECT_EQ(restarts, c.restarts);
        EXPECT_EQ(found, c.elements != nullptr);
        if (c.elements) {
            EXPECT_EQ(OrderedJson(taken), parse_json_text(c.elements));
        }
    }
}

TEST(JsonText, StandardTextIsStrictStoredTextIsNot) {
    // 1e400 is beyond the range of a double: stored text reads it as infinity, standard text
    // refuses it. 1e308 still fits, and an integer past 64 bits becomes a finite double, so both
    // accept that row. A leading byte order mark is refused by both.
    const struct {
        const char* text;
        bool standard;
        bool stored;
    } cases[] = {
        {"[NaN]", false, true},
        {"[Infinity, -Infinity]", false, true},
        {"\"caf\xC3\xA9\"", true, true},
        {"\"bad \xFF byte\"", false, true},
        {"{\"\xC3\": 1}", false, true},
        {"[1e400]", false, true},
        {"[-1e400]", false, true},
        {"[1e308, 18446744073709551616]", true, true},
        {"\xEF\xBB\xBF{}", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok(c.text, JsonSyntax::Standard), c.standard) << c.text;
        EXPECT_EQ(ok(c.text, JsonSyntax::Stored), c.stored) << c.text;
    }
    EXPECT_TRUE(std::isinf(parse_json_text("1e400").get<double>()));
    try {
        parse_json_text("[1, \"\xC3\"]", JsonSyntax::Standard);
        ADD_FAILURE();
    } catch (const ValueError& e) {
        // The offset counts bytes from zero and names the start of the broken sequence: [ is 0, 1
        // is 1, the comma 2, the space 3, the quote 4 and the stray \xC3 is 5.
        EXPECT_STREQ(e.what(), "JSON: invalid UTF-8 at offset 5");
    }
}

TEST(JsonText, WritesBothFormsWithStoredNumberSpelling) {
    OrderedJson v = OrderedJson::object();
    // 0.1f is widened to double before it is stored, so it is written as 0.10000000149011612 and
    // not as 0.1. Valid UTF-8 goes out as it is, while the control byte is escaped.
    v["z"] = {0.0, 1.0, 0.1f, 1e-05, 1e16, std::nan(""), -INFINITY, 3, "\xC3\xA4\x01"};
    v["e"] = OrderedJson::array();
    v["o"] = OrderedJson::object();
    EXPECT_EQ(dump_json_text(v),
              "{\"z\": [0.0, 1.0, 0.10000000149011612, 1e-05, 1e+16, NaN, -Infinity, 3, \"\xC3\xA4\\u0001\"], "
              "\"e\": [], \"o\": {}}");
    // The second argument is the indent per level and the third the line end. No line end follows
    // the last bracket.
    EXPECT_EQ(dump_json_text(OrderedJson{{"a", {1, {{"b", nullptr}}}}}, 2, "\r\n"),
              "{\r\n  \"a\": [\r\n    1,\r\n    {\r\n      \"b\": null\r\n    }\r\n  ]\r\n}");
    // The default syntax is needed to read this back, since the list holds NaN and -Infinity.
    const OrderedJson back = parse_json_text(dump_json_text(v, 2));
    EXPECT_EQ(back["z"][2], static_cast<double>(0.1f));
}

TEST(JsonText, Utf8Checks) {
    EXPECT_TRUE(is_valid_utf8("gr\xC3\xBC\xC3\x9F \xF0\x9F\x8E\xB5"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    // These three bytes have the shape of a UTF-8 sequence but spell the surrogate U+D800, which
    // UTF-8 does not allow.
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
    // A sequence cut short is dropped whole, here E2 82, but the c that interrupts it is kept. The
    // complete E2 82 AC stays.
    EXPECT_EQ(drop_invalid_utf8("a\xFF" "b\xE2\x82" "c\xE2\x82\xAC"), "abc\xE2\x82\xAC");
}

using json = nlohmann::ordered_json;

TEST(JsonText, SpacedLayoutKeepsOrderAndUnicode) {
    json meta = json::object();
    meta["etag"] = "W/\"x\"";
    meta["updated_at_utc"] = 0.0;
    meta["when"] = 1700000000.25;
    meta["dir"] = "/home/user/Книги";
    meta["list"] = json::array({1, "a\nb", json::object(), json::array()});
    json root = json::object();
    root["meta"] = meta;
    EXPECT_EQ(dump_spaced(root),
              "{\"meta\": {\"etag\": \"W/\\\"x\\\"\", \"updated_at_utc\": 0.0, "
              "\"when\": 1700000000.25, \"dir\": \"/home/user/Книги\", "
              "\"list\": [1, \"a\\nb\", {}, []]}}");
}

TEST(JsonText, ScalarsAndBrokenText) {
    EXPECT_EQ(dump_spaced(json(1e16)), "1e+16");
    // The ".0" keeps a whole double from being read back as an integer; in 1e+16 the exponent
    // already does that.
    EXPECT_EQ(dump_spaced(json(5.0)), "5.0");
    EXPECT_EQ(dump_spaced(json(nullptr)), "null");
    // An invalid byte is replaced by U+FFFD here, unlike in drop_invalid_utf8, which removes it.
    EXPECT_EQ(dump_spaced(json(std::string("a\x01\xff"))), "\"a\\u0001\xEF\xBF\xBD\"");
    EXPECT_EQ(dump_spaced(json::object()), "{}");
}

// Names that differ only in invalid bytes become one name when repaired; the text must not hold
// it twice, or reading it back and writing again would give another text.
TEST(JsonText, SpacedLayoutWritesARepairedNameOnce) {
    OrderedJson v = OrderedJson::object();
    v["\xff"] = 1;
    v["b"] = 2;
    v["\xfe"] = 3;
    // Each invalid byte gets its own replacement, so both names become the same two characters and
    // 5 takes the place of 4. This also shows that nested objects are repaired.
    v["ok"] = OrderedJson::object({{"\xff\xfe", 4}, {"\xfe\xff", 5}});
    const std::string once = dump_spaced(v);
    EXPECT_EQ(once, "{\"\xEF\xBF\xBD\": 3, \"b\": 2, \"ok\": {\"\xEF\xBF\xBD\xEF\xBF\xBD\": 5}}")
        << "the first place, the last value, as the reader keeps a repeated name";
    EXPECT_EQ(dump_spaced(parse_json_text(once)), once);
}

}  // namespace
}  // namespace vantoli
