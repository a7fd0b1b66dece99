/*
 * Turns the raw lines of an answer's head into status, reason and fields, keeping no state between
 * calls except the caller's HttpHead, so lines must be passed in the order received.
 */
#include "vantoli/backend/cache/http_head.h"

namespace vantoli {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

bool read_http_head_line(std::string_view line, HttpHead& head) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        head = HttpHead{};
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            // "HTTP/1.1 404 Not Found" gives 4, 40, 404, then the reason "Not Found"; with no
            // leading digit the status stays 0.
            int code = 0;
            std::size_t i = 0;
            while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') code = code * 10 + (rest[i++] - '0');
            head.status = code;
            head.reason = std::string(trim(rest.substr(i)));
        }
        return false;
    }
    if (line.empty()) return true;
    // Tested before the colon search, since a folded line may itself contain a colon and would
    // otherwise become a field.
    if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
        head.headers.continue_last(trim(line));
        return false;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        head.headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return false;
}

std::optional<std::int64_t> parse_content_length(std::string_view text) {
    text = trim(text);
    // Eighteen nines stay below the 64-bit maximum of about 9.22e18, so the loop cannot overflow;
    // leading zeros count towards the limit.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace vantoli
