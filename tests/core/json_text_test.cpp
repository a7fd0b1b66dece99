#include "vantoli/core/json_text.h"

#include <gtest/gtest.h>

namespace vantoli {
namespace {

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
    EXPECT_EQ(dump_spaced(json(5.0)), "5.0");
    EXPECT_EQ(dump_spaced(json(nullptr)), "null");
    EXPECT_EQ(dump_spaced(json(std::string("a\x01\xff"))), "\"a\\u0001\xEF\xBF\xBD\"");
    EXPECT_EQ(dump_spaced(json::object()), "{}");
}

}  // namespace
}  // namespace vantoli
