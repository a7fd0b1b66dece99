// The head of an HTTP answer (status line and header fields) as a server sends it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vantoli/backend/cache/http_head.h"

// Feeds the input line by line into one head that lives across the whole run, and traps if an
// accepted line leaves a status outside 0 to 999 or a content length that parses as negative.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    vantoli::HttpHead head;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        // The newline stays in the line, so even an empty line is one byte long and the loop
        // always advances: "a\n\nb" gives "a\n", "\n", "b".
        const std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
        rest.remove_prefix(line.size());
        if (!vantoli::read_http_head_line(line, head)) continue;
        if (head.status < 0 || head.status > 999) __builtin_trap();
        if (const auto v = head.headers.value("content-length")) {
            const auto n = vantoli::parse_content_length(*v);
            if (n && *n < 0) __builtin_trap();
        }
        (void)head.headers.value_or("location");
    }
    return 0;
}
