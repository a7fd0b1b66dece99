// The browser remote's request policy: which Host and Origin headers name this server.

#include "vantoli/ui/web/web_request_policy.h"

#include <QHostAddress>
#include <QUrl>
#include <QUrlQuery>
#include <cctype>
#include <algorithm>
#include <optional>
#include <utility>

namespace vantoli {

namespace {

// Host and port of a Host header; port -1 when absent; an IPv6 literal without its brackets.
// Nothing for a header that is no host[:port].
std::optional<std::pair<QString, int>> split_host(const QByteArray& header) {
    // Latin-1 turns each byte into one character, so no header byte can fail to decode or merge
    // with its neighbour before the checks below.
    const QString h = QString::fromLatin1(header).trimmed();
    if (h.isEmpty()) return std::nullopt;
    QString host;
    QString rest;
    // A bracketed IPv6 literal holds colons of its own, so the port is looked for only after the
    // bracket: "[::1]:8765" gives host "::1" and rest ":8765". Anything else after the bracket
    // makes the header invalid.
    if (h.startsWith('[')) {
        const qsizetype end = h.indexOf(']');
        if (end < 0) return std::nullopt;
        host = h.mid(1, end - 1);
        rest = h.mid(end + 1);
        if (!rest.isEmpty() && !rest.startsWith(':')) return std::nullopt;
    } else {
        const qsizetype colon = h.indexOf(':');
        if (colon >= 0 && h.indexOf(':', colon + 1) >= 0) return std::nullopt;  // bare IPv6 is not a Host
        host = colon >= 0 ? h.left(colon) : h;
        rest = colon >= 0 ? h.mid(colon) : QString();
    }
    int port = -1;
    if (!rest.isEmpty()) {
        bool ok = false;
        const QString digits = rest.mid(1);
        port = digits.toInt(&ok);
        // toInt also takes a sign, so "+80" would pass it; the digit test turns that down. A colon
        // with nothing after it ("host:") is refused too, not read as an absent port.
        if (!ok || digits.isEmpty() || port < 0 || port > 65535 || !std::all_of(digits.begin(), digits.end(), [](QChar c) {
                return c.isDigit();
            }))
            return std::nullopt;
    }
    if (host.isEmpty()) return std::nullopt;
    // Lower-cased here because the callers compare the host with plain equality.
    return std::make_pair(host.toLower(), port);
}

// Expects `host` already in lower case, as split_host returns it. An IP literal passes whatever
// its value, since no DNS lookup stands behind it that another site could point at this machine.
bool host_name_allowed(const QString& host, const QString& local_host_name) {
    QHostAddress literal;
    if (literal.setAddress(host)) return true;
    if (host == QLatin1String("localhost")) return true;
    const QString own = local_host_name.toLower();
    // With an empty own name, the comparison below would accept a host of just ".local".
    if (own.isEmpty()) return false;
    return host == own || host == own + QLatin1String(".local");
}

}  // namespace

// The port is parsed, so a malformed one is refused, but its value is not compared with the
// server's.
bool web_host_allowed(const QByteArray& host_header, const QString& local_host_name) {
    const auto hp = split_host(host_header);
    return hp && host_name_allowed(hp->first, local_host_name);
}

bool web_origin_allowed(const QByteArray& origin, const QByteArray& host_header) {
    if (origin.isEmpty()) return true;  // not sent by a browser page of another site
    const auto hp = split_host(host_header);
    if (!hp) return false;
    const QUrl o(QString::fromLatin1(origin).trimmed(), QUrl::StrictMode);
    // An Origin of "null", which browsers send for pages without a usable origin, parses as a bare
    // path with no host and is refused here.
    if (!o.isValid() || o.host().isEmpty() || (!o.path().isEmpty() && o.path() != QLatin1String("/"))) return false;
    const QString scheme = o.scheme().toLower();
    int default_port = 0;
    if (scheme == QLatin1String("http"))
        default_port = 80;
    else if (scheme == QLatin1String("https"))
        default_port = 443;
    else
        return false;
    const int origin_port = o.port(default_port);
    const int host_port = hp->second < 0 ? 80 : hp->second;
    return o.host().toLower() == hp->first && origin_port == host_port;
}

std::int64_t WebAnswer::body_size() const {
    std::int64_t n = body.size();
    for (const QByteArray& b : more_body) n += b.size();
    return n;
}

namespace {

bool is_tchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. The neighbours '@'
    // and '[' become 0x60 and 0x7b, just outside the range, and bytes from 0x80 up stay above 'z'.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    // The empty test is needed because all_of is true for an empty range.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter: std::tolower is undefined for a negative char, which a byte from 0x80 up
    // can be.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Whether a comma-separated field value holds the token.
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        // Without a further comma, substr(0, npos) takes the whole rest, so the last element is
        // compared before the loop ends.
        if (iequals(trim_ows(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

WebHeadRead refuse(int status) {
    WebHeadRead r;
    r.kind = WebHeadRead::refused;
    r.status = status;
    return r;
}

// Copies the bytes, so the returned head does not point into the caller's input buffer.
QByteArray bytes_of(std::string_view s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

// Keeps nothing between calls: after an incomplete result the caller passes the input again from
// its start, with more bytes added. Framing is settled first, then the request line, then the
// fields, and last the rules that need several fields together.
WebHeadRead read_request_head(std::string_view bytes, const WebHttpLimits& limits) {
    // The lower bound also keeps a zero or negative limit from becoming a huge unsigned one.
    const std::size_t max_head = static_cast<std::size_t>(std::max<std::int64_t>(limits.max_head_bytes, 16));
    // Empty lines before a request are passed over, as the protocol asks (they count as head).
    std::size_t start = 0;
    while (start + 1 < bytes.size() && bytes[start] == '\r' && bytes[start + 1] == '\n') start += 2;
    const std::size_t end = bytes.find("\r\n\r\n", start);
    if (end == std::string_view::npos || end + 4 > max_head) {
        // With no end found in max_head bytes or more, any later end would lie past the limit, so
        // waiting for more input is pointless.
        if (end != std::string_view::npos || bytes.size() >= max_head) return refuse(431);
        return {};
    }
    WebHeadRead out;
    out.head_bytes = end + 4;
    const std::string_view head = bytes.substr(start, end + 2 - start);  // each line ends with CRLF

    std::size_t at = 0;
    // Only CRLF ends a line. A lone CR or LF stays inside it and is refused by the token, target,
    // version or value checks.
    auto next_line = [&](std::string_view& line) {
        const std::size_t eol = head.find("\r\n", at);
        if (eol == std::string_view::npos) return false;
        line = head.substr(at, eol - at);
        at = eol + 2;
        return true;
    };
    std::string_view line;
    if (!next_line(line)) return refuse(400);
    // METHOD SP target SP HTTP/1.x, nothing else.
    const std::size_t sp1 = line.find(' ');
    // A missing first space is passed on as npos, because npos + 1 would wrap to 0 and search from
    // the start.
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return refuse(400);
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!is_token(method) || target.empty()) return refuse(400);
    for (char c : target) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return refuse(400);
    }
    // A malformed version is 400, a well-formed but unsupported one 505: "http/1.1" gets the
    // first, "HTTP/2.0" the second.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
        !std::isdigit(static_cast<unsigned char>(version[5])) || !std::isdigit(static_cast<unsigned char>(version[7])))
        return refuse(400);
    if (version[5] != '1' || (version[7] != '0' && version[7] != '1')) return refuse(505);
    const bool http10 = version[7] == '0';

    WebRequestHead& h = out.head;
    h.request.method = std::string(method);
    // The target's path and "view" parameter; a target in absolute form names its path the same way.
    const QUrl url = QUrl::fromEncoded(bytes_of(target), QUrl::TolerantMode);
    if (target.front() != '/' && !(url.isValid() && (url.scheme() == QLatin1String("http") ||
                                                      url.scheme() == QLatin1String("https"))))
        return refuse(400);
    h.request.path = url.path();
    h.request.view = QUrlQuery(url).queryItemValue(QStringLiteral("view"), QUrl::FullyDecoded);

    // Gathered over all fields and judged after the loop, since fields come in any order and
    // Connection or Upgrade may be repeated.
    bool has_length = false, has_encoding = false, connection_close = false, connection_keep = false,
         connection_upgrade = false, upgrade_websocket = false;
    std::int64_t length = 0;
    while (next_line(line)) {
        if (line.empty()) break;
        // A continued field (a line starting with white space) is refused, as the protocol asks.
        if (line.front() == ' ' || line.front() == '\t') return refuse(400);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return refuse(400);
        const std::string_view name = line.substr(0, colon);
        if (!is_token(name)) return refuse(400);  // also white space before the colon
        const std::string_view value = trim_ows(line.substr(colon + 1));
        for (char c : value) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && u != '\t') || u == 0x7f) return refuse(400);
        }
        if (iequals(name, "host")) {
            if (h.request.has_host) return refuse(400);  // two Hosts name no one host
            // Kept apart from the value, so an empty Host field can be told from an absent one.
            h.request.has_host = true;
            h.request.host = bytes_of(value);
        } else if (iequals(name, "origin")) {
            h.request.origin = bytes_of(value);
        } else if (iequals(name, "user-agent")) {
            h.request.user_agent = bytes_of(value);
        } else if (iequals(name, "content-length")) {
            if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return refuse(400);
            std::int64_t n = 0;
            for (char c : value) {
                n = n * 10 + (c - '0');
                // Stopping here also prevents overflow: with a limit of 262144, "999999999999"
                // ends at 999999, still above the limit, so the 413 below follows.
                if (n > limits.max_body_bytes) break;  // past the limit: its exact size does not matter
            }
            // A repeated equal length is accepted; two different ones would leave the end of the
            // body ambiguous.
            if (has_length && n != length) return refuse(400);
            has_length = true;
            length = n;
        } else if (iequals(name, "transfer-encoding")) {
            has_encoding = true;
        } else if (iequals(name, "connection")) {
            connection_close = connection_close || has_token(value, "close");
            connection_keep = connection_keep || has_token(value, "keep-alive");
            connection_upgrade = connection_upgrade || has_token(value, "upgrade");
        } else if (iequals(name, "upgrade")) {
            upgrade_websocket = upgrade_websocket || has_token(value, "websocket");
        } else if (iequals(name, "expect")) {
            h.expect_continue = iequals(value, "100-continue");
        }
    }
    // A body framed otherwise than by its length could not be told from the next request.
    if (has_encoding) return refuse(411);
    if (length > limits.max_body_bytes) return refuse(413);
    h.content_length = length;
    // HTTP/1.0 closes unless asked to stay open, 1.1 stays open unless asked to close; "close"
    // wins when both are named.
    h.keep_alive = http10 ? (connection_keep && !connection_close) : !connection_close;
    // Only with "Connection: Upgrade" is it one: an Upgrade header alone is an ordinary request.
    h.websocket_upgrade = method == "GET" && upgrade_websocket && connection_upgrade && length == 0;
    // Set only once every check has passed; the earlier exits return a fresh result, never a
    // half-filled head.
    out.kind = WebHeadRead::complete;
    return out;
}

}  // namespace vantoli
