// The browser remote's HTTP side against a real server on 127.0.0.1: the route table, the page
// choice, the command route, the state read, and the Host and Origin checks that keep other
// sites from using the page's server.

#include <gtest/gtest.h>

#include <QFile>
#include <QHostInfo>
#include <QTemporaryDir>
#include <QTcpSocket>

#include "support/wait.h"
#include "support/web_server_fixture.h"
#include "vantoli/ui/web/web_static.h"

namespace vantoli {
namespace {

using test::HttpResult;

// An empty class that gives these tests a suite name of their own; the server, its port, the http
// helper and the record of posted messages come from WebServerTest.
class WebRoutes : public test::WebServerTest {};

// One answer read off a raw connection: its head, and the body its Content-Length announces
// (none for a HEAD, whatever it announces).
struct RawAnswer {
    QByteArray status_line;
    QByteArray head;
    // Stays -1 when the answer has no Content-Length. No body size equals that, so a missing
    // header fails the comparison with the body.
    qsizetype content_length = -1;
    QByteArray body;
};

class RawConnection {
public:
    // ASSERT macros cannot be used in a constructor, so the outcome is kept in connected for the
    // test to check before it asks anything.
    explicit RawConnection(int port) {
        s.connectToHost("127.0.0.1", quint16(port));
        connected = s.waitForConnected(HANG_GUARD_MS);
    }
    // Sends one request as the given bytes and reads its answer; the bytes after the answer stay
    // for the next one, so a body sent where none belongs shows as a broken next answer.
    RawAnswer ask(const QByteArray& request, bool head_only) {
        s.write(request);
        RawAnswer a;
        while (!in.contains("\r\n\r\n") && s.waitForReadyRead(HANG_GUARD_MS)) in += s.readAll();
        const qsizetype end = in.indexOf("\r\n\r\n");
        // The wait timed out or the connection closed before a whole head came. The empty answer
        // then fails the caller's check of the status line.
        if (end < 0) return a;
        // Keeps the line end of the last header, so the status line can be cut at a line end even
        // when no header follows it. With "HTTP/1.1 200 OK", one header "A: b" and the blank line,
        // end is 21: the head is 23 bytes, and 25 leave the buffer.
        a.head = in.left(end + 2);
        in.remove(0, end + 4);
        a.status_line = a.head.left(a.head.indexOf("\r\n"));
        // Header names may come in any case, so the line is lowered before the comparison. The
        // name with its colon is 15 characters long, and trimmed drops the carriage return that
        // splitting at the newline leaves behind.
        for (const QByteArray& line : a.head.split('\n'))
            if (line.toLower().startsWith("content-length:")) a.content_length = line.mid(15).trimmed().toLongLong();
        // A HEAD answer announces the length of the body it leaves out; waiting for those bytes
        // would last until the time-out.
        if (!head_only && a.content_length > 0) {
            while (in.size() < a.content_length && s.waitForReadyRead(HANG_GUARD_MS)) in += s.readAll();
            a.body = in.left(a.content_length);
            in.remove(0, a.content_length);
        }
        return a;
    }
    QTcpSocket s;
    QByteArray in;
    bool connected = false;
};

TEST_F(WebRoutes, HeadAnswersAsGetWithoutABodyAndTheConnectionGoesOn) {
    start();
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    struct Case {
        const char* path;
        const char* extra_header;
        const char* status;
    } cases[] = {
        {"/", "", "200"},
        {"/m", "", "200"},
        {"/api/v1/ping", "", "200"},
        {"/api/v1/state", "", "200"},
        {"/api/v1/ws", "", "200"},
        {"/api/v1/command", "", "405"},
        {"/_control/reload", "", "405"},
        {"/nowhere", "", "404"},
        {"/api/v1/state", "Host: attacker.example\r\n", "421"},
    };
    // One connection carries all nine cases, a HEAD and a GET each, so 18 answers in a row. The
    // refusals with 404, 405 and 421 must keep it open just as the pages do.
    RawConnection c(port);
    ASSERT_TRUE(c.connected);
    for (const Case& k : cases) {
        // A case's header takes the place of the usual Host line and is not added to it, so the
        // last case sends one Host, a foreign one.
        const QByteArray h = *k.extra_header ? QByteArray(k.extra_header) : host;
        const RawAnswer head = c.ask("HEAD " + QByteArray(k.path) + " HTTP/1.1\r\n" + h + "\r\n", true);
        EXPECT_TRUE(head.status_line.startsWith(QByteArray("HTTP/1.1 ") + k.status)) << k.path << ": " << head.status_line.constData();
        // The next answer on the connection starts right where the HEAD's head ended.
        const RawAnswer get = c.ask("GET " + QByteArray(k.path) + " HTTP/1.1\r\n" + h + "\r\n", false);
        EXPECT_TRUE(get.status_line.startsWith(QByteArray("HTTP/1.1 ") + k.status))
            << k.path << ": " << get.status_line.left(40).constData();
        EXPECT_EQ(head.content_length, get.content_length) << k.path;
        EXPECT_EQ(get.body.size(), get.content_length) << k.path;
    }
    // Bytes left here would be a body sent after a HEAD or more than a GET announced.
    EXPECT_TRUE(c.in.isEmpty()) << c.in.left(60).constData();
}

// Bytes a browser would never send unescaped, and an Upgrade header without the Connection that
// makes it one: each gets an answer, and the server goes on.
TEST_F(WebRoutes, RawRequestsOutsideWhatBrowsersSendGetAnAnswer) {
    start();
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    // The h2c case is a complete upgrade request, but for a protocol this server does not switch
    // to. HTTP lets a server ignore such an offer, so ping answers as usual. The Upgrade to /ws
    // without its Connection header is an ordinary GET and finds no page.
    struct Case {
        QByteArray request;
        const char* status;
    } cases[] = {
        {"GET /\xff\xfe HTTP/1.1\r\n" + host + "\r\n", "404"},
        {"GET /<script>alert(1)</script> HTTP/1.1\r\n" + host + "\r\n", "404"},
        {"GET /api/v1/ping HTTP/1.1\r\n" + host + "Upgrade: websocket\r\n\r\n", "200"},
        {"GET /ws HTTP/1.1\r\n" + host + "Upgrade: websocket\r\n\r\n", "404"},
        {"GET /api/v1/ping HTTP/1.1\r\n" + host + "Connection: keep-alive, Upgrade\r\nUpgrade: h2c\r\n\r\n", "200"},
        {"PUT /api/v1/ping HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", "405"},
        {"DELETE /api/v1/command HTTP/1.1\r\n" + host + "\r\n", "405"},
    };
    for (const Case& k : cases) {
        RawConnection c(port);
        ASSERT_TRUE(c.connected);
        const RawAnswer a = c.ask(k.request, false);
        EXPECT_TRUE(a.status_line.startsWith(QByteArray("HTTP/1.1 ") + k.status))
            << k.request.left(k.request.indexOf("\r\n")).toPercentEncoding(" /<>()").constData() << ": "
            << a.status_line.constData();
        // An answer must not repeat the markup from the requested path, not even in the text of an
        // error.
        EXPECT_FALSE(a.body.contains("<script>")) << a.body.constData();
    }
    EXPECT_EQ(http("GET", "/api/v1/ping").status, 200);
}

TEST_F(WebRoutes, EachPathAnswersItsMethodOnlyAndNothingElseIsServed) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString logo = dir.path() + "/logo.png";
    QFile f(logo);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The hex escape ends at P, which is no hex digit, so the file starts with the single byte
    // 0x89. These bytes are no real image: the content type in the table cannot come from decoding
    // them.
    f.write("\x89PNG-bytes");
    f.close();
    WebOptions o;
    o.logo_path = logo;
    start(o);

    // A known path with the wrong method gives 405, an unknown path 404 whatever the method. Paths
    // must match exactly, so /m/ is not /m, and the page's file name is no path either.
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* type;
    } cases[] = {
        {"GET", "/assets/web_vantoli_logo.png", 200, "image/png"},
        {"GET", "/", 200, "text/html; charset=utf-8"},
        {"GET", "/m", 200, "text/html; charset=utf-8"},
        {"GET", "/api/v1/ping", 200, "application/json"},
        {"GET", "/api/v1/state", 200, "application/json"},
        {"GET", "/api/v1/ws", 200, "application/json"},
        {"POST", "/_control/reload", 200, "application/json"},
        // A HEAD is the GET without its body (the raw test below shows no body is sent).
        {"HEAD", "/assets/web_vantoli_logo.png", 200, "image/png"},
        {"HEAD", "/", 200, "text/html; charset=utf-8"},
        {"HEAD", "/m", 200, "text/html; charset=utf-8"},
        {"HEAD", "/api/v1/ping", 200, "application/json"},
        {"HEAD", "/api/v1/state", 200, "application/json"},
        {"HEAD", "/api/v1/ws", 200, "application/json"},
        {"HEAD", "/_control/reload", 405, "application/json"},
        {"HEAD", "/api/v1/command", 405, "application/json"},
        {"HEAD", "/openapi.json", 404, "application/json"},
        {"GET", "/api/v1/command", 405, "application/json"},
        {"POST", "/api/v1/ping", 405, "application/json"},
        {"POST", "/", 405, "application/json"},
        {"GET", "/_control/reload", 405, "application/json"},
        {"GET", "/ws", 404, "application/json"},  // no upgrade: no page
        {"GET", "/openapi.json", 404, "application/json"},
        {"GET", "/index_desktop.html", 404, "application/json"},
        {"GET", "/m/", 404, "application/json"},
        {"GET", "/%3Cscript%3Ealert(1)%3C/script%3E", 404, "application/json"},
        {"GET", "/%FF%FE", 404, "application/json"},
        {"GET", "/../etc/passwd", 404, "application/json"},
    };
    for (const Case& c : cases) {
        const HttpResult r = http(c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.content_type, c.type) << c.method << " " << c.path;
        if (c.status == 405) {
            // The refused method tells which kind of route it met: a POST is refused only where
            // GET and HEAD work, and a refused GET or HEAD met a route that takes POST.
            EXPECT_EQ(r.allow, std::string(c.method) == "POST" ? "GET, HEAD" : "POST") << c.method << " " << c.path;
        }
    }
    EXPECT_EQ(http("GET", "/assets/web_vantoli_logo.png").body, QByteArray("\x89PNG-bytes"));
    EXPECT_EQ(http("GET", "/api/v1/ping").json(), OrderedJson::parse(R"({"ok": true})"));
    // Compared byte for byte, unlike the ping answer above, so the order of the keys and the lack
    // of spaces count too.
    EXPECT_EQ(http("GET", "/api/v1/ws").body, QByteArray(R"({"path":"/ws","proto":"vantoli-ws-v1"})"));
    // The server goes on after all of them.
    EXPECT_EQ(http("GET", "/api/v1/ping").status, 200);
}

TEST_F(WebRoutes, MissingLogoFileIsAServerErrorNotACrash) {
    WebOptions o;
    o.logo_path = "/nonexistent/web_vantoli_logo.png";
    // The server starts even though the logo is missing; the error comes with the request for it
    // and stays with that one route.
    start(o);
    EXPECT_EQ(http("GET", "/assets/web_vantoli_logo.png").status, 500);
    EXPECT_EQ(http("GET", "/api/v1/ping").status, 200);
}

TEST_F(WebRoutes, PageChoiceFollowsTheViewParameterThenTheUserAgent) {
    start();
    const QByteArray desktop = INDEX_HTML_DESKTOP(), mobile = INDEX_HTML_MOBILE();
    ASSERT_FALSE(desktop.isEmpty());
    // If the two pages were equal, the comparisons below would pass whichever page was chosen.
    ASSERT_NE(desktop, mobile);
    // The view parameter is trimmed and read in any case, so %20Mobile%20 means mobile, and m and
    // d are its short forms. An unknown or empty value, such as tablet, leaves the choice to the
    // User-Agent, and without one the desktop page is served. The path /m gives the mobile page
    // even with view=desktop.
    struct Case {
        const char* path;
        const char* ua;
        bool mobile;
    } cases[] = {
        {"/", "", false},
        {"/?view=%20Mobile%20", "", true},
        {"/?view=m", "", true},
        {"/?view=desktop", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)", false},
        {"/?view=D", "Android", false},
        {"/?view=tablet", "Mozilla/5.0 (Linux; Android 14)", true},
        {"/?view=", "Mozilla/5.0 (iPad)", true},
        {"/", "Mozilla/5.0 (X11; Linux x86_64) Chrome/120", false},
        {"/m", "Mozilla/5.0 (X11; Linux x86_64)", true},
        {"/m?view=desktop", "", true},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> h;
        if (*c.ua) h.emplace_back("User-Agent", c.ua);
        const HttpResult r = http("GET", c.path, {}, h);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.body, c.mobile ? mobile : desktop) << c.path << " / " << c.ua;
    }
}

// Both pages run one script kept in a file of its own and written into each page by the build; a
// page that lost it, or kept the build's marker instead, would load as controls that do nothing.
TEST_F(WebRoutes, EachServedPageCarriesTheSharedScriptOnceInItsScriptElement) {
    QFile f(QStringLiteral(VANTOLI_TEST_WEB_SCRIPT));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << VANTOLI_TEST_WEB_SCRIPT;
    const QByteArray script = f.readAll();
    // A script that is empty or cut down to almost nothing would make the searches below
    // meaningless.
    ASSERT_GT(script.size(), 1000);
    start();
    for (const char* path : {"/?view=d", "/m"}) {
        const HttpResult r = http("GET", path);
        ASSERT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body.count(script), 1) << path;
        // The element must hold the script and nothing else: it begins after one newline and the
        // closing tag follows its last byte.
        EXPECT_TRUE(r.body.contains("<script>\n" + script + "</script>")) << path;
        EXPECT_FALSE(r.body.contains("@include")) << path;
    }
}

TEST_F(WebRoutes, HostMustNameThisMachineOrTheRequestGetsNoState) {
    start();
    const std::string own = QHostInfo::localHostName().toStdString();
    // The name in the header decides, since each request reaches the same server. Accepted are IP
    // addresses, localhost in any case and this machine's own name, alone or with .local, and the
    // port may differ from the server's. Refused are names that only begin with an accepted one, a
    // port that is no number, and an IPv6 address without its brackets.
    struct Case {
        std::string host;
        int status;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(port), 200},
        {"localhost:" + std::to_string(port), 200},
        {"LOCALHOST", 200},
        {"192.168.1.20:8765", 200},
        {"[::1]:" + std::to_string(port), 200},
        {own, 200},
        {own + ".local:8765", 200},
        {"attacker.example:" + std::to_string(port), 421},
        {"localhost.attacker.example", 421},
        {own + ".attacker.example", 421},
        {"127.0.0.1:notaport", 421},
        {"::1", 421},
    };
    for (const Case& c : cases) {
        for (const char* path : {"/api/v1/state", "/"}) {
            const HttpResult r = http("GET", path, {}, {{"Host", c.host}});
            EXPECT_EQ(r.status, c.status) << c.host << " " << path;
            if (c.status != 200) {
                EXPECT_FALSE(r.body.contains("playlists")) << c.host;
            }
        }
    }
    // A request without any Host header names nothing.
    QTcpSocket raw;
    raw.connectToHost("127.0.0.1", quint16(port));
    ASSERT_TRUE(raw.waitForConnected(HANG_GUARD_MS));
    // Written by hand as HTTP/1.0, the version that does not require a Host header; a missing name
    // must be refused just like a foreign one.
    raw.write("GET /api/v1/state HTTP/1.0\r\n\r\n");
    QByteArray answer;
    while (!answer.contains("\r\n\r\n") && raw.waitForReadyRead(HANG_GUARD_MS)) answer += raw.readAll();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 421") || answer.startsWith("HTTP/1.0 421")) << answer.constData();
}

TEST_F(WebRoutes, PostFromAPageOfAnotherSiteIsForbiddenAndDispatchesNothing) {
    start();
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    // Origin is compared with the host and port the request itself was sent to; the scheme does
    // not count, so https passes. An address without a port stands for port 80 under http and does
    // not match. No Origin at all is accepted, but the word null, which browsers send for a page
    // without a usable origin, is refused.
    struct Case {
        std::string origin;
        int status;
    } cases[] = {
        {"", 200},
        {self, 200},
        {"http://localhost:" + std::to_string(port), 403},  // another host name than the request's
        {"http://127.0.0.1:" + std::to_string(port + 1), 403},
        {"http://127.0.0.1", 403},
        {"https://127.0.0.1:" + std::to_string(port), 200},  // same host and port
        {"null", 403},
        {"http://evil.example", 403},
        {"file://", 403},
    };
    int allowed = 0;
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> h;
        if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
        const HttpResult r = http("POST", "/api/v1/command", R"({"cmd": "CMD_STOP"})", h);
        EXPECT_EQ(r.status, c.status) << c.origin;
        if (c.status == 403) {
            EXPECT_EQ(r.json(), OrderedJson::parse(R"({"ok": false, "error": "forbidden origin"})"));
        } else {
            ++allowed;
        }
        const HttpResult reload = http("POST", "/_control/reload", "{}", h);
        EXPECT_EQ(reload.status, c.status) << c.origin;
    }
    // Three of the nine origins are allowed, so exactly three stops may have been posted; a fourth
    // would mean that a refused request was carried out before its 403.
    EXPECT_EQ(posted(PB_CMD_STOP).size(), std::size_t(allowed));
}

TEST_F(WebRoutes, CommandRouteNormalisesLikeThePagesAndRefusesWhatIsNoCommand) {
    start();
    // Text that is no JSON, or an object without a command, gives 400. JSON that is no object, or
    // data a command cannot use, gives 500. An empty or null cmd falls back to CMD, and an empty
    // data to DATA. An unknown name still gives 200, and names are case-sensitive, so cmd_play is
    // unknown.
    struct Case {
        std::string body;
        int status;
    } cases[] = {
        {"", 400},
        {"not json", 400},
        {"{}", 400},
        {R"({"cmd": ""})", 400},
        {R"({"cmd": null, "CMD": 0})", 400},
        {"[1, 2]", 500},
        {"7", 500},
        {R"({"CMD": "CMD_PLAY"})", 200},
        {R"({"cmd": "", "CMD": "CMD_STOP"})", 200},
        {R"({"cmd": "CMD_SEEK", "data": 0.5})", 200},
        {R"({"cmd": "CMD_SEEK", "data": 0})", 200},
        {R"({"cmd": "CMD_SEEK", "data": [], "DATA": {"VALUE": 1}})", 200},
        {R"({"cmd": "cmd_play"})", 200},           // unknown: nothing, but the answer is the same
        {R"({"cmd": "VST_CMD_LOAD_PLUGIN"})", 200},  // not in the table: nothing reaches the bus
        {R"({"cmd": "CMD_VOLUME_B", "data": {"VALUE": "loud"}})", 500},
        {R"({"cmd": "CMD_TRACK_PLAY", "data": {"PIDS": 3, "TIDS": [1]}})", 500},
        {R"({"cmd": "CMD_SET_ACTIVE", "data": {"PID": "three"}})", 500},
        {"{\"cmd\": \"CMD_STOP\xff\"}", 400},  // not UTF-8: no JSON
        {R"({"cmd": "CMD_SEEK", "data": NaN})", 400},  // the stored files' bare words are no page's JSON
        {R"({"cmd": "CMD_VOLUME_B", "data": {"VALUE": Infinity}})", 400},
        {std::string(60000, '[') + std::string(60000, ']'), 400},
    };
    // The last body is an array nested 60000 deep, well formed but refused with 400. It stands at
    // the end of the table, and the request after the loop shows that the server is still there.
    for (const Case& c : cases)
        EXPECT_EQ(http("POST", "/api/v1/command", c.body).status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(http("POST", "/api/v1/command", "{}").json(),
              OrderedJson::parse(R"({"ok": false, "error": "missing cmd"})"));

    std::vector<std::pair<std::int64_t, QVariant>> got;
    for (const auto& m : commands()) got.emplace_back(m->opcode, m->payload);
    // Five of the seven bodies answered with 200 reach the bus, in the order they were sent; the
    // unknown command, the plug-in command and all refused bodies leave no trace. CMD_PLAY arrives
    // as play current or first, and the three seeks carry 0.5, 0 and the 1 taken from DATA.
    const std::vector<std::pair<std::int64_t, QVariant>> want = {
        {PB_CMD_PLAY_CURRENT_OR_FIRST, QVariantList{}},
        {PB_CMD_STOP, QVariantList{}},
        {PB_CMD_SEEK, QVariantList{0.5}},
        {PB_CMD_SEEK, QVariantList{0.0}},
        {PB_CMD_SEEK, QVariantList{1.0}},
    };
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << i;
        EXPECT_EQ(got[i].second.toList().size(), want[i].second.toList().size()) << i;
        if (!want[i].second.toList().isEmpty()) {
            EXPECT_DOUBLE_EQ(got[i].second.toList().at(0).toDouble(), want[i].second.toList().at(0).toDouble()) << i;
        }
    }
}

// The remote asks the services for their state once when it starts, not at each read: the
// records fill from their answers (none here), and a read only gives them.
TEST_F(WebRoutes, StateReadGivesTheViewsRecordsWithoutAskingTheServices) {
    start();
    EXPECT_EQ(posted(PL_GET_SNAPSHOT).size(), 1u);
    const OrderedJson s = http("GET", "/api/v1/state").json();
    // Compared as written text and not value by value, so the order of the keys and the difference
    // between 0 and 0.0 are part of what the page is promised.
    EXPECT_EQ(s.dump(), OrderedJson::parse(R"({
        "playlists": {"active_id": 0, "playlists": []},
        "transport": {"device_index": -1, "samplerate": 0, "resample": 0, "gain_a": 0.0, "gain_b": 0.0,
                      "mute_a": 0, "mute_b": 0, "devices": [], "pos_norm": 0.0, "duration_ms": 0,
                      "play_pid": 0, "play_tid": 0, "play_path": "", "play_state": 0, "play_pos": 0.0,
                      "play_dur_ms": 0},
        "bookmarks": {"version": 2, "next_id": 1, "bookmarks": [], "last_playing_bookmark": null},
        "waveform": {"wave_id": "", "points": 0, "duration_ms": 0, "has_chunks": false},
        "state_notices": {"notices": []},
        "add_notices": {"notices": []}})")
                          .dump());
    EXPECT_EQ(posted(PL_GET_SNAPSHOT).size(), 1u);

    // Service events reach the record before any page connects (on the views' own thread: the
    // read shows them once they are in).
    post_event(PLE_PLAYLIST_ADDED, QVariantList{qlonglong(0), QString("Плейлист <b>")});
    post_event(PLE_PLAYLIST_ACTIVE_CHANGED, QVariantList{qlonglong(0)});
    HttpResult after;
    // The events are taken in on another thread, so one read could come too early; the state is
    // read again until the name shows. The last answer is kept outside the lambda for the failure
    // message and the check below.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        after = http("GET", "/api/v1/state");
        // Searched in the raw body: the Cyrillic letters must arrive as UTF-8 and the angle
        // brackets unchanged, with no escapes in their place.
        return after.body.contains("\"name\":\"Плейлист <b>\"");
    }, HANG_GUARD_MS)) << after.body.constData();
    EXPECT_EQ(after.json()["playlists"]["playlists"][0]["id"], 0);
}

}  // namespace
}  // namespace vantoli
