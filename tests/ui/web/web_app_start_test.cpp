// The browser remote before the player's stored state is in: a page that connects and a state read
// made then wait for the services' first answers instead of being shown the views' empty records,
// and are served from what the views hold once the wait has lasted long enough.

#include <gtest/gtest.h>

#include <QTcpSocket>
#include <memory>
#include <string>

#include "support/recording_logger.h"
#include "support/wait.h"
#include "support/web_server_fixture.h"

namespace vantoli {
namespace {

using test::WsClient;

// A request written on a connection of its own, its answer read as it comes, on this thread's
// loop: the test goes on while the remote has not answered.
struct RawRequests {
    QTcpSocket socket;
    QByteArray in;

    RawRequests(int port, const QByteArray& requests) {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { in += socket.readAll(); });
        socket.connectToHost("127.0.0.1", quint16(port));
        socket.write(requests);
    }
    // The bodies of the answers that have come whole, in order.
    std::vector<QByteArray> bodies() const {
        std::vector<QByteArray> out;
        qsizetype at = 0;
        for (;;) {
            const qsizetype head_end = in.indexOf("\r\n\r\n", at);
            if (head_end < 0) return out;
            const QByteArray head = in.mid(at, head_end - at).toLower();
            const qsizetype len_at = head.indexOf("content-length:");
            if (len_at < 0) return out;
            const qsizetype len = head.mid(len_at + 15, head.indexOf("\r\n", len_at) - len_at - 15).trimmed().toLongLong();
            if (in.size() < head_end + 4 + len) return out;
            out.push_back(in.mid(head_end + 4, len));
            at = head_end + 4 + len;
        }
    }
};

OrderedJson json_of(const QByteArray& body) {
    return parse_json_text(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
}

class WebStart : public test::WebServerTest {
protected:
    std::size_t waiting() { return server_value<std::size_t>([](WebApp& app) { return app.waiting_for_state(); }); }
    // The remote as a start finds it: it waits for the stored state; a page is open on it.
    std::unique_ptr<WsClient> start_waiting(WebOptions o) {
        wait_for_stored_state = true;
        start(o);
        auto page = std::make_unique<WsClient>(ws_url());
        EXPECT_TRUE(page->wait_connected());
        return page;
    }
    // The answers a start brings the remote, as the services give them once their stored state
    // is in: a playlist "Book" of two chapters, the transport's volumes at 0.4; then one bookmark.
    void post_stored_playlists_and_volumes() {
        QVariantList rows;
        for (qlonglong id : {qlonglong(11), qlonglong(12)})
            rows << QVariant(QVariantList{id, QString("/books/b/%1.mp3").arg(id), 1, QString("Chapter %1").arg(id), "",
                                          "", qlonglong(1000), 44100, 64, 1, qlonglong(100), "mp3"});
        const QVariantList lists{QVariant(QVariantList{qlonglong(0), QString("Default"), QVariantList{}}),
                                 QVariant(QVariantList{qlonglong(3), QString("Book"), rows})};
        bus->post(BusMessage(T_UI, PLE_SNAPSHOT, QVariantList{qlonglong(3), qlonglong(0), qlonglong(0), lists}));
        bus->post(BusMessage(T_UI, TRE_STATE,
                             QVariantList{qlonglong(-1), 0, 0, qlonglong(48000), 0, 0, 0, 0.4, 0.4, qlonglong(0),
                                          qlonglong(0), qlonglong(2), 0}));
    }
    void post_stored_bookmarks() {
        bus->post(BusMessage(
            T_UI, BME_STATE_CHANGED,
            QVariantList{QVariantMap{{"version", 2},
                                     {"next_id", 2},
                                     {"bookmarks", QVariantList{QVariantMap{{"bookmark_id", 1}, {"track_id", 12}}}}},
                         QString("load")}));
    }
};

// Until the playlists and the bookmarks have answered, the page is not greeted and the read not
// answered, however long that takes (an idle connection is closed meanwhile, the waiting one is
// not); then both have the whole stored library, and the page's first frame is its library.
TEST_F(WebStart, APageAndAStateReadBeforeTheStoredStateGetItOnceItIsIn) {
    WebOptions o;
    o.http.idle_ms = 100;
    const std::unique_ptr<WsClient> opened = start_waiting(o);
    WsClient& page = *opened;
    // A read, and a ping behind it on the same connection: answered in that order.
    RawRequests reads(port, "GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                            "GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return waiting() == 2; }, HANG_GUARD_MS));
    QTcpSocket idle;
    idle.connectToHost("127.0.0.1", quint16(port));
    ASSERT_TRUE(idle.waitForConnected(HANG_GUARD_MS));
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle.state() == QAbstractSocket::UnconnectedState; }, HANG_GUARD_MS));
    EXPECT_EQ(reads.socket.state(), QAbstractSocket::ConnectedState);
    EXPECT_TRUE(reads.in.isEmpty());

    // The playlists alone (and the transport, which answers before its stored settings are in)
    // are not the library: both still wait once the views hold them.
    post_stored_playlists_and_volumes();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return server_value<std::size_t>([](WebApp& app) { return app.controller().playlists_view->state()->playlists.size(); }) == 2;
    }, HANG_GUARD_MS));
    EXPECT_EQ(waiting(), 2u);
    EXPECT_TRUE(page.frames.empty());
    post_stored_bookmarks();
    ASSERT_TRUE(page.wait_frames("waveform_state", 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reads.bodies().size() == 2; }, HANG_GUARD_MS)) << reads.in.constData();
    EXPECT_EQ(waiting(), 0u);
    const OrderedJson state = json_of(reads.bodies()[0]);
    ASSERT_EQ(state["playlists"]["playlists"].size(), 2u) << state.dump();
    EXPECT_EQ(state["playlists"]["playlists"][1]["name"], "Book");
    EXPECT_EQ(state["playlists"]["playlists"][1]["tracks"].size(), 2u);
    EXPECT_EQ(state["bookmarks"]["bookmarks"].size(), 1u);
    EXPECT_EQ(reads.bodies()[1], QByteArray("{\"ok\":true}"));

    // Greeted with the library and the bookmark from the first frame on.
    ASSERT_GE(page.frames.size(), 4u);
    EXPECT_EQ(page.frames[0]["type"], "playlists_snapshot");
    EXPECT_EQ(page.frames[0]["data"]["playlists"].size(), 2u);
    for (const auto& f : page.of_type("bookmarks_state")) EXPECT_EQ(f["data"]["bookmarks"].size(), 1u);

    // From then on nothing waits.
    RawRequests later(port, "GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return later.bodies().size() == 1; }, HANG_GUARD_MS));
    EXPECT_EQ(json_of(later.bodies()[0])["playlists"], state["playlists"]);
}

// Services that never answer do not keep a page or a read waiting for good: once the wait has
// lasted long enough, they get what the views hold, and the log says why once.
TEST_F(WebStart, AStoredStateThatNeverComesEndsTheWaitWithWhatTheViewsHold) {
    auto log = std::make_shared<test::RecordingLogger>();
    logger = log;
    WebOptions o;
    o.limits.state_wait_ms = 300;
    const std::unique_ptr<WsClient> opened = start_waiting(o);
    WsClient& page = *opened;
    RawRequests reads(port, "GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(page.wait_frames("waveform_state", 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reads.bodies().size() == 1; }, HANG_GUARD_MS));
    EXPECT_EQ(json_of(reads.bodies()[0])["playlists"], OrderedJson::parse(R"({"active_id": 0, "playlists": []})"));
    EXPECT_EQ(page.frames[0]["data"], OrderedJson::parse(R"({"active_id": 0, "playlists": []})"));
    EXPECT_EQ(log->matching(LogLevel::Warning, "[WEB] the player's stored state has not reached the remote").size(), 1u);
    EXPECT_EQ(waiting(), 0u);
}

}  // namespace
}  // namespace vantoli
