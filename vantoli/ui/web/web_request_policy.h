#pragma once

// What the browser remote's server accepts from the network: a request as the routes read it, the
// answer they give, and the checks that keep pages of other sites from using the server. The
// remote has no password: anyone who reaches the port can control playback. What it does refuse:
// requests whose Host is a name other than this machine's (a hostile name resolving to this
// address), WebSocket upgrades and POSTs whose Origin is another site, any path outside the route
// table, and any command outside the fixed table of the controller.

#include <QByteArray>
#include <QString>
#include <string>

namespace vantoli {

// One HTTP request as the routes read it.
struct WebRequest {
    std::string method;  // "GET", "POST", ...
    QString path;        // decoded
    QString view;        // the "view" query parameter
    QByteArray host, origin, user_agent;  // headers, empty when absent
    bool has_host = false;
    QByteArray body;
};

struct WebAnswer {
    int status = 200;
    QByteArray content_type;
    QByteArray body;
    QByteArray allow;  // for 405
};

// Whether a Host header (with or without a port) names this machine in a way no outside name can
// take: an IP literal, "localhost", or the machine's own name with or without ".local".
bool web_host_allowed(const QByteArray& host_header, const QString& local_host_name);
// Whether an Origin header is absent or names exactly the host and port the request was sent to.
bool web_origin_allowed(const QByteArray& origin, const QByteArray& host_header);

}  // namespace vantoli
