/*
 * Feeds response header lines one by one into a single HttpHead and checks what they leave behind,
 * then checks length parsing on its own. Because read_lines reuses one head for a whole list, line
 * order matters: a later status line starts afresh. Table cases print their input on failure.
 */
#include "vantoli/backend/cache/http_head.h"

#include <gtest/gtest.h>

namespace vantoli {
namespace {

// Counts the lines that complete a head; an interim plus a final answer gives 2.
HttpHead read_lines(std::initializer_list<std::string_view> lines, int* heads_ended = nullptr) {
    HttpHead head;
    int ended = 0;
    for (std::string_view l : lines) ended += read_http_head_line(l, head) ? 1 : 0;
    if (heads_ended) *heads_ended = ended;
    return head;
}

TEST(HttpHead, StatusFieldsFoldingAndANewHead) {
    int ended = 0;
    // The tab-led line continues X-Long, its padding collapsing to one space, while the line
    // without a colon adds no field.
    const HttpHead head = read_lines({"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 206 Partial Content\r\n",
                                      "Content-Range: bytes 0-0/10\r\n", "X-Long: a\r\n", "\t b \r\n",
                                      "no colon here\r\n", "Spaced : v \r\n", "\r\n"},
                                     &ended);
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.reason, "Partial Content");
    ASSERT_EQ(head.headers.size(), 3u);  // the interim answer's fields are gone
    EXPECT_EQ(head.headers.value("content-range"), "bytes 0-0/10");
    EXPECT_EQ(head.headers.value("x-long"), "a b");
    EXPECT_EQ(head.headers.value("spaced"), "v");

    const struct {
        std::string_view line;
        int status;
        std::string reason;
    } status_lines[] = {{"HTTP/2 200", 200, ""}, {"HTTP/1.0 404 Not Found", 404, "Not Found"},
                        {"HTTP/1.1 2000 x", 200, "0 x"}, {"HTTP/1.1", 0, ""}, {"HTTP/1.1 abc", 0, "abc"}};
    // Only three digits form the status, so "2000 x" splits into 200 and "0 x".
    for (const auto& c : status_lines) {
        const HttpHead h = read_lines({c.line});
        EXPECT_EQ(h.status, c.status) << c.line;
        EXPECT_EQ(h.reason, c.reason) << c.line;
    }
}

TEST(HttpHead, ContentLength) {
    const struct {
        std::string_view text;
        std::optional<std::int64_t> value;
    } cases[] = {{"0", 0}, {" 300000 ", 300000}, {"999999999999999999", 999999999999999999LL},
                 {"9999999999999999999", std::nullopt}, {"-1", std::nullopt}, {"1e3", std::nullopt},
                 {"", std::nullopt}, {"12 34", std::nullopt}};
    // Zero is a real length, unlike nullopt; nineteen nines exceed int64 and give no value.
    for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace vantoli
