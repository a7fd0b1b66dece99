#pragma once

// Reading the head of an HTTP answer (status line and header fields) as the client receives it,
// one line at a time. The server's bytes are outside input; this is the one place they are
// parsed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantoli/backend/cache/http_client.h"

namespace vantoli {

// The head of the answer being read. Several heads may pass on one request (interim 1xx answers,
// followed redirects); a status line starts a new one.
struct HttpHead {
    int status = 0;
    std::string reason;
    HttpHeaders headers;
};

// Takes one line of a head, with or without its line end: a status line ("HTTP/...") starts a
// new head, a line that begins with a blank continues the last field (obsolete folding), a
// "name: value" line adds a field, anything else is skipped. Returns true for the empty line
// that ends a head.
bool read_http_head_line(std::string_view line, HttpHead& head);

// A Content-Length value: decimal digits only (blanks around are allowed), at most 18 of them,
// so the value always fits; none otherwise.
std::optional<std::int64_t> parse_content_length(std::string_view text);

}  // namespace vantoli
