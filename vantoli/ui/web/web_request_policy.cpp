// The browser remote's request policy: which Host and Origin headers name this server.

#include "vantoli/ui/web/web_request_policy.h"

#include <QHostAddress>
#include <QUrl>
#include <algorithm>
#include <optional>
#include <utility>

namespace vantoli {

namespace {

// Host and port of a Host header; port -1 when absent; an IPv6 literal without its brackets.
// Nothing for a header that is no host[:port].
std::optional<std::pair<QString, int>> split_host(const QByteArray& header) {
    const QString h = QString::fromLatin1(header).trimmed();
    if (h.isEmpty()) return std::nullopt;
    QString host;
    QString rest;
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
        if (!ok || digits.isEmpty() || port < 0 || port > 65535 || !std::all_of(digits.begin(), digits.end(), [](QChar c) {
                return c.isDigit();
            }))
            return std::nullopt;
    }
    if (host.isEmpty()) return std::nullopt;
    return std::make_pair(host.toLower(), port);
}

bool host_name_allowed(const QString& host, const QString& local_host_name) {
    QHostAddress literal;
    if (literal.setAddress(host)) return true;
    if (host == QLatin1String("localhost")) return true;
    const QString own = local_host_name.toLower();
    if (own.isEmpty()) return false;
    return host == own || host == own + QLatin1String(".local");
}

}  // namespace

bool web_host_allowed(const QByteArray& host_header, const QString& local_host_name) {
    const auto hp = split_host(host_header);
    return hp && host_name_allowed(hp->first, local_host_name);
}

bool web_origin_allowed(const QByteArray& origin, const QByteArray& host_header) {
    if (origin.isEmpty()) return true;  // not sent by a browser page of another site
    const auto hp = split_host(host_header);
    if (!hp) return false;
    const QUrl o(QString::fromLatin1(origin).trimmed(), QUrl::StrictMode);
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

}  // namespace vantoli
