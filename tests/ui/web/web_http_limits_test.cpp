// The browser remote's HTTP side against a real server on 127.0.0.1: what one client may hold of
// it. Requests past the size limits are refused before their body is read, connections idle or
// slow in sending their request are closed, connections past the cap make room or are turned
// away, a client that takes no answers is cut once they pile up, and every answer forbids other
// sites to frame it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTcpSocket>

#include "support/wait.h"
#include "support/web_server_fixture.h"
#include "vantoli/ui/web/web_app.h"

namespace vantoli {
namespace {

class WebHttpLimitsTest : public test::WebServerTest {
protected:
    std::size_t http_connections() {
        return server_value<std::size_t>([](WebApp& app) { return app.http_connection_count(); });
    }

    QByteArray host() const { return "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n"; }
};

// Everything a connection gets until the server ends it (or 20 s pass).
QByteArray read_to_end(QTcpSocket& s) {
    QByteArray in;
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(HANG_GUARD_MS)) in += s.readAll();
    return in + s.readAll();
}

TEST_F(WebHttpLimitsTest, RequestsPastTheLimitsAreRefusedBeforeTheirBodyIsRead) {
    WebOptions o;
    o.http.max_head_bytes = 4096;
    o.http.max_body_bytes = 1024;
    start(o);
    struct Case {
        QByteArray request;  // sent whole; no body follows
        const char* status;
    } cases[] = {
        // A body far past the limit is announced; nothing of it is sent, and the answer comes.
        {"POST /api/v1/command HTTP/1.1\r\n" + host() + "Content-Length: 1073741824\r\n\r\n", "413"},
        {"POST /api/v1/command HTTP/1.1\r\n" + host() + "Content-Length: 99999999999999999999999\r\n\r\n", "413"},
        {"POST /api/v1/command HTTP/1.1\r\n" + host() + "Content-Length: 1025\r\nExpect: 100-continue\r\n\r\n", "413"},
        {"POST /api/v1/command HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n", "411"},
        {"GET /api/v1/ping HTTP/1.1\r\n" + host() + "X-Pad: " + QByteArray(5000, 'x') + "\r\n\r\n", "431"},
        {"GET /api/v1/ping HTTP/1.1\r\n" + host() + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", "400"},
        {"GET /api/v1/ping HTTP/1.1\r\n" + host() + host() + "\r\n", "400"},
        {"GET /api/v1/ping HTTP/1.1\r\n" + host() + " folded\r\n\r\n", "400"},
        {"GET /api/v1/ping HTTP/2.0\r\n" + host() + "\r\n", "505"},
        {"GET  /api/v1/ping HTTP/1.1\r\n" + host() + "\r\n", "400"},
    };
    for (const Case& c : cases) {
        QTcpSocket s;
        s.connectToHost("127.0.0.1", quint16(port));
        ASSERT_TRUE(s.waitForConnected(HANG_GUARD_MS));
        s.write(c.request);
        const QByteArray answer = read_to_end(s);
        EXPECT_TRUE(answer.startsWith(QByteArray("HTTP/1.1 ") + c.status))
            << c.request.left(60).constData() << " -> " << answer.left(60).constData();
        EXPECT_TRUE(answer.contains("Connection: close\r\n"));
        EXPECT_FALSE(answer.contains("100 Continue"));
        EXPECT_NE(s.state(), QAbstractSocket::ConnectedState);  // the server ended it
    }
    // A body within the limit is read, with the "100 Continue" the client waits for.
    QTcpSocket s;
    s.connectToHost("127.0.0.1", quint16(port));
    ASSERT_TRUE(s.waitForConnected(HANG_GUARD_MS));
    const QByteArray body = R"({"cmd": "CMD_STOP"})";
    s.write("POST /api/v1/command HTTP/1.1\r\n" + host() + "Expect: 100-continue\r\nContent-Length: " +
            QByteArray::number(body.size()) + "\r\n\r\n");
    QByteArray in;
    while (!in.contains("\r\n\r\n") && s.waitForReadyRead(HANG_GUARD_MS)) in += s.readAll();
    EXPECT_EQ(in, "HTTP/1.1 100 Continue\r\n\r\n");
    s.write(body);
    while (!in.contains("{\"ok\":true}") && s.waitForReadyRead(HANG_GUARD_MS)) in += s.readAll();
    EXPECT_TRUE(in.contains("HTTP/1.1 200 OK"));
    EXPECT_EQ(posted(PB_CMD_STOP).size(), 1u);
    EXPECT_EQ(http("GET", "/api/v1/ping").status, 200);
}

TEST_F(WebHttpLimitsTest, IdleAndSlowConnectionsAreClosedAndTheServerGoesOn) {
    WebOptions o;
    o.http.idle_ms = 300;
    o.http.request_ms = 600;
    start(o);
    QTcpSocket idle, slow, kept;
    for (QTcpSocket* s : {&idle, &slow, &kept}) {
        s->connectToHost("127.0.0.1", quint16(port));
        ASSERT_TRUE(s->waitForConnected(HANG_GUARD_MS));
    }
    // One byte of the head now and then: the whole head is due within the request time.
    slow.write("G");
    // An answered request, then nothing: the idle time counts from the answer.
    kept.write("GET /api/v1/ping HTTP/1.1\r\n" + host() + "\r\n");
    QByteArray in;
    while (!in.contains("{\"ok\":true}") && kept.waitForReadyRead(HANG_GUARD_MS)) in += kept.readAll();
    ASSERT_TRUE(in.startsWith("HTTP/1.1 200 OK"));
    while (slow.state() == QAbstractSocket::ConnectedState) {
        slow.write("E");
        slow.waitForReadyRead(100);
    }
    for (QTcpSocket* s : {&idle, &kept}) EXPECT_TRUE(read_to_end(*s).isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return http_connections() == 0; }, HANG_GUARD_MS));
    EXPECT_EQ(http("GET", "/api/v1/ping").status, 200);

    // With no client left the loop's timers rest; the next connection brings the limits back.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !timers_running(); }, HANG_GUARD_MS)) << "an idle remote keeps waking";
    QTcpSocket later;
    later.connectToHost("127.0.0.1", quint16(port));
    ASSERT_TRUE(later.waitForConnected(HANG_GUARD_MS));
    EXPECT_TRUE(read_to_end(later).isEmpty());
    EXPECT_NE(later.state(), QAbstractSocket::ConnectedState) << "an idle connection after a rest stays open";
}

TEST_F(WebHttpLimitsTest, ConnectionsPastTheCapMakeRoomByClosingTheLongestIdle) {
    WebOptions o;
    o.http.max_connections = 4;
    start(o);
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 12; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost("127.0.0.1", quint16(port));
        ASSERT_TRUE(idle.back()->waitForConnected(HANG_GUARD_MS));
    }
    // A request still gets through, and the server never holds more than its cap.
    EXPECT_EQ(http("GET", "/api/v1/ping").status, 200);
    EXPECT_LE(http_connections(), 4u);
    // The first ones were closed to make room.
    EXPECT_TRUE(read_to_end(*idle.front()).isEmpty());
    EXPECT_NE(idle.front()->state(), QAbstractSocket::ConnectedState);
    // A page keeps its place once open: the cap counts plain HTTP and handshakes only.
    test::WsClient page(ws_url());
    ASSERT_TRUE(page.wait_connected());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(http("GET", "/api/v1/ping").status, 200);
    EXPECT_FALSE(page.closed);
}

// A peer holds no more than its own cap: at the cap a connection of its own that is idle gives
// way, and with none idle the new one is turned away, while another peer is served. A request
// line that does not end is cut at its own time, long before the time of a whole request.
TEST_F(WebHttpLimitsTest, OnePeerHoldsItsOwnCapAndAnUnendedRequestLineIsCutFirst) {
    WebOptions o;
    o.http.max_connections = 8;
    o.http.max_connections_per_peer = 3;
    o.http.idle_ms = 60000;
    o.http.request_line_ms = 300;
    o.http.request_ms = 60000;
    start(o);
    const auto connect_from = [&](const char* from) {
        auto s = std::make_unique<QTcpSocket>();
        EXPECT_TRUE(s->bind(QHostAddress(QString::fromLatin1(from))));
        s->connectToHost("127.0.0.1", quint16(port));
        EXPECT_TRUE(s->waitForConnected(HANG_GUARD_MS));
        return s;
    };
    std::vector<std::unique_ptr<QTcpSocket>> own;
    for (int i = 0; i < 4; ++i) own.push_back(connect_from("127.0.0.1"));
    EXPECT_TRUE(read_to_end(*own[0]).isEmpty());
    EXPECT_NE(own[0]->state(), QAbstractSocket::ConnectedState) << "the peer's idle connection did not give way";
    own.erase(own.begin());
    // Three requests under way (their heads read, their bodies awaited): none gives way, so the
    // peer's next connection is refused.
    const QByteArray body = R"({"cmd": "CMD_STOP"})";
    for (auto& s : own) {
        s->write("POST /api/v1/command HTTP/1.1\r\n" + host() + "Expect: 100-continue\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\n\r\n");
        QByteArray in;
        while (!in.contains("\r\n\r\n") && s->waitForReadyRead(HANG_GUARD_MS)) in += s->readAll();
        ASSERT_EQ(in, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    auto refused = connect_from("127.0.0.1");
    EXPECT_TRUE(read_to_end(*refused).isEmpty());
    EXPECT_NE(refused->state(), QAbstractSocket::ConnectedState);

    // Another peer is served beside them; its request line that never ends is cut.
    auto other = connect_from("127.0.0.2");
    other->write("GET /api/v1/ping HTTP/1.1\r\n" + host() + "\r\n");
    QByteArray in;
    while (!in.contains("{\"ok\":true}") && other->waitForReadyRead(HANG_GUARD_MS)) in += other->readAll();
    EXPECT_TRUE(in.startsWith("HTTP/1.1 200")) << in.left(60).constData();
    auto unended = connect_from("127.0.0.2");
    unended->write("GET /api/v1/pi");
    EXPECT_TRUE(read_to_end(*unended).isEmpty());
    EXPECT_NE(unended->state(), QAbstractSocket::ConnectedState);
    // The first peer's requests are still let finish.
    for (auto& s : own) {
        s->write(body);
        QByteArray answer;
        while (!answer.contains("{\"ok\":true}") && s->waitForReadyRead(HANG_GUARD_MS)) answer += s->readAll();
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(60).constData();
    }
}

// Pages count against the pages' cap alone: with every page open that may be, and more than the
// connection cap of them, requests are still answered. A handshake holds a slot only while it is
// under way: one the WebSocket side refuses ends at once, one whose head never ends is cut after
// the request time.
TEST_F(WebHttpLimitsTest, OpenPagesHoldNoConnectionSlotAndHandshakesEndInTheirTime) {
    WebOptions o;
    o.http.max_connections = 4;
    o.http.request_ms = 500;
    o.http.idle_ms = 300;  // the HTTP client's kept connection goes soon
    o.limits.max_pages = 10;
    start(o);
    std::vector<std::unique_ptr<test::WsClient>> pages;
    for (int i = 0; i < o.limits.max_pages; ++i) {
        pages.push_back(std::make_unique<test::WsClient>(ws_url()));
        ASSERT_TRUE(pages.back()->wait_connected()) << "page " << i;
    }
    std::size_t open = 0;
    server->run_on_server([&open](WebApp& app) { open = app.page_count(); });
    EXPECT_EQ(open, std::size_t(o.limits.max_pages));
    EXPECT_EQ(http_connections(), 0u);
    for (int i = 0; i < 2 * o.http.max_connections; ++i) EXPECT_EQ(http("GET", "/api/v1/ping").status, 200);
    // One more page is turned away by the pages' cap, and the others stay.
    test::WsClient extra(ws_url());
    ASSERT_TRUE(extra.wait_closed());
    EXPECT_EQ(http("GET", "/api/v1/ping").status, 200);
    for (const auto& p : pages) EXPECT_FALSE(p->closed);

    const QByteArray upgrade = "GET /ws HTTP/1.1\r\n" + host() + "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    // Refused by the WebSocket side (no key): answered and closed.
    QTcpSocket refused;
    refused.connectToHost("127.0.0.1", quint16(port));
    ASSERT_TRUE(refused.waitForConnected(HANG_GUARD_MS));
    refused.write(upgrade + "Sec-WebSocket-Version: 13\r\n\r\n");
    read_to_end(refused);
    EXPECT_NE(refused.state(), QAbstractSocket::ConnectedState);
    // Half a handshake, then nothing: cut once the request time has passed.
    QTcpSocket half;
    half.connectToHost("127.0.0.1", quint16(port));
    ASSERT_TRUE(half.waitForConnected(HANG_GUARD_MS));
    half.write(upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
    EXPECT_TRUE(read_to_end(half).isEmpty());
    EXPECT_NE(half.state(), QAbstractSocket::ConnectedState);
    EXPECT_TRUE(QTest::qWaitFor([&] { return http_connections() == 0; }, HANG_GUARD_MS));
    for (const auto& p : pages) EXPECT_FALSE(p->closed);
}

// A client that sends requests without ever reading their answers holds at most the cap of them.
TEST_F(WebHttpLimitsTest, ClientThatTakesNoAnswersIsCutAtTheUnsentCap) {
    WebOptions o;
    o.http.max_unsent_bytes = 1024 * 1024;
    o.http.send_stall_ms = 60000;  // only the cap may end it
    start(o);
    // A state of about 300 KB.
    QList<TrackListItem> rows;
    for (int i = 1; i <= 1000; ++i) {
        TrackListItem t;
        t.track_id = i;
        t.path = QString("/music/book/chapter-%1-with-a-long-enough-name-to-fill-the-state.mp3").arg(i);
        rows << t;
    }
    post_event(PLE_SNAPSHOT, QVariantList{qlonglong(1), qlonglong(0), qlonglong(0),
                                          QVariantList{QVariant(QVariantList{qlonglong(1), "Big", QVariant::fromValue(rows)})}});
    // Once the views have taken it in, on their own thread.
    qsizetype one = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (one = http("GET", "/api/v1/state").body.size()) > 200 * 1024; }, HANG_GUARD_MS))
        << one;

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    QByteArray requests;
    for (int i = 0; i < 40; ++i) requests += "GET /api/v1/state HTTP/1.1\r\n" + host() + "\r\n";
    ASSERT_EQ(::send(fd, requests.constData(), size_t(requests.size()), 0), ssize_t(requests.size()));
    // The server gives up on it: the connection is gone from the server, and reading it ends.
    EXPECT_TRUE(QTest::qWaitFor([&] { return http_connections() == 0; }, HANG_GUARD_MS));
    const timeval cap{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &cap, sizeof(cap));
    char buf[65536];
    qint64 got = 0;
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) got += n;
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
    EXPECT_LT(got, 40 * one);
    ::close(fd);
    EXPECT_EQ(http("GET", "/api/v1/ping").status, 200);
}

TEST_F(WebHttpLimitsTest, EveryAnswerForbidsFramingByOtherSites) {
    start();
    for (const char* request : {"GET / HTTP/1.1\r\n", "GET /m HTTP/1.1\r\n", "GET /api/v1/state HTTP/1.1\r\n",
                                "GET /nowhere HTTP/1.1\r\n", "POST /api/v1/command HTTP/1.1\r\nContent-Length: 2000000\r\n"}) {
        QTcpSocket s;
        s.connectToHost("127.0.0.1", quint16(port));
        ASSERT_TRUE(s.waitForConnected(HANG_GUARD_MS));
        s.write(QByteArray(request) + host() + "Connection: close\r\n\r\n");
        const QByteArray answer = read_to_end(s);
        const QByteArray head = answer.left(answer.indexOf("\r\n\r\n"));
        EXPECT_TRUE(head.contains("\r\nX-Frame-Options: SAMEORIGIN")) << request;
        EXPECT_TRUE(head.contains("\r\nContent-Security-Policy: frame-ancestors 'self'")) << request;
    }
}

}  // namespace
}  // namespace vantoli
