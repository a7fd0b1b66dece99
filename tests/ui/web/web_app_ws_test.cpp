// The browser remote's WebSocket side against a real server on 127.0.0.1: the greeting of a new
// page, commands and what ends a connection, upgrades that are refused, frames from service
// events, the reload, and the limits that keep one page, or one host, from holding the server.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include "support/control_thread.h"
#include "support/recording_logger.h"
#include "support/wait.h"
#include "support/web_server_fixture.h"
#include "vantoli/core/event.h"
#include "vantoli/domain/media_technical_info.h"
#include "vantoli/services/playlist/playlists_service.h"

namespace vantoli {
namespace {

using test::WsClient;

const std::vector<std::string> GREETING = {"playlists_snapshot", "transport_state", "bookmarks_state",
                                           "waveform_state"};

std::vector<std::string> types_of(const std::vector<OrderedJson>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.value("type", ""));
    return out;
}

// A WebSocket handshake written by hand, so the Host and Origin are exactly as given. Returns the
// status line of the answer and, once the server has closed, the close code it sent (-1: none).
struct RawUpgrade {
    QByteArray status_line;
    int close_code = -1;
    bool closed = false;
    bool greeted = false;  // the four states arrived
};

// One masked client frame carrying `payload` (under 126 bytes) with the given opcode.
QByteArray client_frame(quint8 opcode, const QByteArray& payload) {
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    QByteArray f;
    f += char(0x80 | opcode);
    f += char(0x80 | payload.size());
    f += QByteArray(mask, 4);
    for (qsizetype i = 0; i < payload.size(); ++i) f += char(payload[i] ^ mask[i % 4]);
    return f;
}

// The code of the first close frame the server sent after its answer's head in `in` (its frames
// are unmasked; a close frame, 0x88, carries two bytes of code); -1 while none has come whole.
int close_code_after_head(const QByteArray& in) {
    const qsizetype head_end = in.indexOf("\r\n\r\n");
    if (head_end < 0) return -1;
    const QByteArray frames = in.mid(head_end + 4);
    const auto* p = reinterpret_cast<const uchar*>(frames.constData());
    qsizetype at = 0;
    while (at + 2 <= frames.size()) {
        qsizetype len = p[at + 1] & 0x7f, head = 2;
        if (len == 126 && at + 4 <= frames.size()) {
            len = qFromBigEndian<quint16>(p + at + 2);
            head = 4;
        } else if (len == 127 && at + 10 <= frames.size()) {
            len = qsizetype(qFromBigEndian<quint64>(p + at + 2));
            head = 10;
        }
        if (p[at] == 0x88 && len >= 2 && at + head + 2 <= frames.size()) return qFromBigEndian<quint16>(p + at + head);
        at += head + len;
    }
    return -1;
}

// `after_handshake` is sent once the server has answered the upgrade.
RawUpgrade raw_upgrade(int port, const QByteArray& path, const QByteArray& host, const QByteArray& origin,
                       bool wait_close, const QByteArray& after_handshake = {}) {
    QTcpSocket s;
    s.connectToHost("127.0.0.1", quint16(port));
    RawUpgrade r;
    if (!s.waitForConnected(HANG_GUARD_MS)) return r;
    QByteArray req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.isEmpty()) req += "Origin: " + origin + "\r\n";
    req += "\r\n";
    s.write(req);
    QByteArray in;
    while (!in.contains("\r\n\r\n") && s.waitForReadyRead(HANG_GUARD_MS)) in += s.readAll();
    if (!after_handshake.isEmpty()) s.write(after_handshake);
    while (wait_close && s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(HANG_GUARD_MS)) in += s.readAll();
    // An accepted page is greeted: the last of its four states ends the wait.
    while (!wait_close && in.startsWith("HTTP/1.1 101") && !in.contains("\"type\":\"waveform_state\"") &&
           s.waitForReadyRead(HANG_GUARD_MS))
        in += s.readAll();
    in += s.readAll();
    r.greeted = in.contains("\"type\":\"waveform_state\"");
    r.closed = s.state() != QAbstractSocket::ConnectedState;
    r.status_line = in.left(in.indexOf("\r\n"));
    r.close_code = close_code_after_head(in);
    return r;
}

// A page opened by hand from the loopback address `from` (127.0.0.x are all this machine's), as
// a browser on another host opens one: greeted with its four states, or refused with a close
// frame. An accepted page stays open while the object lives.
struct PageFromAddress {
    std::unique_ptr<QTcpSocket> s = std::make_unique<QTcpSocket>();
    QByteArray in;
    bool greeted = false;
    int close_code = -1;

    PageFromAddress(const char* from, int port) {
        if (!s->bind(QHostAddress(QString::fromLatin1(from)))) return;
        s->connectToHost("127.0.0.1", quint16(port));
        if (!s->waitForConnected(HANG_GUARD_MS)) return;
        s->write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        const auto decided = [&] {
            greeted = in.contains("\"type\":\"waveform_state\"");
            close_code = close_code_after_head(in);
            return greeted || close_code >= 0;
        };
        while (!decided() && s->waitForReadyRead(HANG_GUARD_MS)) in += s->readAll();
    }
    bool open() const { return greeted && close_code < 0 && s->state() == QAbstractSocket::ConnectedState; }
    // Reads until `text` has come in a frame, or the connection ends.
    bool wait_text(const QByteArray& text) {
        while (!in.contains(text) && s->waitForReadyRead(HANG_GUARD_MS)) in += s->readAll();
        return in.contains(text);
    }
};

// A page that completes its handshake and then never reads again: a plain socket with a small
// receive buffer, so the server's side of it fills soon. Returns its descriptor, -1 on failure.
int open_page_that_never_reads(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char hello[] = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::send(fd, hello, sizeof(hello) - 1, 0) != ssize_t(sizeof(hello) - 1)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// 400 rows with long paths: a snapshot frame of about 100 KB.
QVariant big_playlists_payload(int serial) {
    QList<TrackListItem> rows;
    for (int i = 1; i <= 400; ++i) {
        TrackListItem t;
        t.track_id = i;
        t.path = QString("/music/book/chapter-%1-with-a-long-enough-name.mp3").arg(i);
        rows << t;
    }
    return QVariantList{qlonglong(serial), qlonglong(0), qlonglong(0),
                        QVariantList{QVariant(QVariantList{qlonglong(1), "Big", QVariant::fromValue(rows)})}};
}

// A page on a thread of its own, which can stop reading for a while: its loop then takes nothing
// from its connection, as a phone's page busy with a frame takes nothing. It keeps the text of
// the last playlists snapshot and counts the frames it got by type.
class PageOnItsOwnThread {
public:
    explicit PageOnItsOwnThread(const QString& url) {
        _thread.run([this, url] {
            _ws = new QWebSocket();
            QObject::connect(_ws, &QWebSocket::textMessageReceived, [this](const QString& t) {
                const qsizetype end = t.indexOf('"', 9);
                const std::string type = t.mid(9, end - 9).toStdString();
                std::lock_guard g(_m);
                ++_counts[type];
                _order.push_back(type);
                if (type == "playlists_snapshot") _last_snapshot = t;
            });
            QObject::connect(_ws, &QWebSocket::disconnected, [this] { _closed.store(true); });
            _ws->open(QUrl(url));
        });
    }
    ~PageOnItsOwnThread() {
        resume();
        _thread.run([this] { delete _ws; });
    }
    void pause() {
        _gate = std::make_shared<std::promise<void>>();
        std::shared_future<void> open = _gate->get_future().share();
        _thread.dispatcher()([open] { open.wait(); });
    }
    void resume() {
        if (_gate) _gate->set_value();
        _gate.reset();
    }
    std::size_t count(const std::string& type) {
        std::lock_guard g(_m);
        return _counts[type];
    }
    QString last_snapshot() {
        std::lock_guard g(_m);
        return _last_snapshot;
    }
    // The types of the frames it got, in order.
    std::vector<std::string> order() {
        std::lock_guard g(_m);
        return _order;
    }
    bool closed() const { return _closed.load(); }

private:
    test::ControlThread _thread;
    QWebSocket* _ws = nullptr;
    std::shared_ptr<std::promise<void>> _gate;
    std::mutex _m;
    std::map<std::string, std::size_t> _counts;
    std::vector<std::string> _order;
    QString _last_snapshot;
    std::atomic<bool> _closed{false};
};

class WebSockets : public test::WebServerTest {
protected:
    std::size_t pages() { return server_value<std::size_t>([](WebApp& app) { return app.page_count(); }); }
    std::uint64_t serialised() {
        return server_value<std::uint64_t>([](WebApp& app) { return app.controller().broadcaster->frames_serialised(); });
    }
};

TEST_F(WebSockets, NewPageAloneIsGreetedWithTheFourStatesAndRequestsAreNotRepeatedWhileUnanswered) {
    start();
    // The remote asked once when it started, so its records follow the services before any page.
    const std::vector<std::int64_t> requests{PL_GET_SNAPSHOT,  TR_CMD_REQUEST_BACKENDS, TR_CMD_REQUEST_DEVICES,
                                             TR_CMD_REQUEST_STATE, BM_REQUEST_STATE,   WF_REQUEST_STATE};
    for (std::int64_t op : requests) EXPECT_EQ(posted(op).size(), 1u) << op;
    WsClient first(ws_url());
    ASSERT_TRUE(first.wait_connected());
    ASSERT_TRUE(first.wait_for([&] { return first.frames.size() >= 4; }));
    EXPECT_EQ(types_of(first.frames), GREETING);
    EXPECT_EQ(first.frames[0]["data"], OrderedJson::parse(R"({"active_id": 0, "playlists": []})"));
    EXPECT_EQ(first.frames[3]["data"].dump(), R"({"wave_id":"","points":0,"duration_ms":0,"has_chunks":false})");
    // Those requests are still unanswered: the page's connection asks nothing again.
    for (std::int64_t op : requests) EXPECT_EQ(posted(op).size(), 1u) << op;

    // No service answers here: a second page asks nothing again, and the first is not greeted anew.
    WsClient second(ws_url());
    ASSERT_TRUE(second.wait_connected());
    ASSERT_TRUE(second.wait_for([&] { return second.frames.size() >= 4; }));
    EXPECT_EQ(types_of(second.frames), GREETING);
    // A frame after everything the second page caused: what the first page got before it is in.
    post_event(TRE_PROGRESS, QVariantList{0.5, qlonglong(1000), 2, QVariantList{}, QVariantList{}, QVariantList{},
                                          QVariantList{}, qlonglong(0)});
    ASSERT_TRUE(first.wait_frames("transport_progress", 1));
    EXPECT_EQ(first.frames.size(), 5u);
    for (std::int64_t op : {PL_GET_SNAPSHOT, TR_CMD_REQUEST_STATE, BM_REQUEST_STATE, WF_REQUEST_STATE})
        EXPECT_EQ(posted(op).size(), 1u) << op;
}

// The playlists a page shows, rebuilt from the frames it got as the page script does.
OrderedJson page_playlists(const WsClient& page) {
    OrderedJson state = OrderedJson::object();
    for (const OrderedJson& f : page.frames) {
        const std::string type = f.value("type", "");
        if (type == "playlists_snapshot") {
            state = f["data"];
        } else if (type == "playlist_tracks_added" || type == "playlist_tracks_updated") {
            for (OrderedJson& pl : state["playlists"]) {
                if (pl["id"] != f["data"]["pid"]) continue;
                for (const OrderedJson& t : f["data"]["tracks"]) {
                    if (type == "playlist_tracks_added") {
                        pl["tracks"].push_back(t);
                        continue;
                    }
                    for (std::size_t k = pl["tracks"].size(); k-- > 0;)
                        if (pl["tracks"][k]["id"] == t["id"]) {
                            pl["tracks"][k] = t;
                            break;
                        }
                }
                break;
            }
        }
    }
    return state;
}

// A page connecting again and again costs the playlists service nothing and the other pages
// nothing: it is greeted from the record the views keep, which no request rebuilds while it is
// current.
TEST_F(WebSockets, PagesConnectingAgainAndAgainRebuildNoSnapshot) {
    PlaylistsService playlists(bus, nullptr);
    start();
    WsClient first(ws_url());
    ASSERT_TRUE(first.wait_connected());
    // The service's answer to the one request (the greeting may already hold it), and every frame
    // before a frame sent after it.
    ASSERT_TRUE(tap.wait_opcode(PLE_SNAPSHOT));
    qlonglong marker = 0;
    auto everything_in = [&](WsClient& page) {
        ++marker;
        post_event(TRE_PROGRESS, QVariantList{0.5, qlonglong(1000), 2, QVariantList{}, QVariantList{}, QVariantList{},
                                              QVariantList{}, marker});
        return page.wait_for([&] {
            const auto p = page.of_type("transport_progress");
            return !p.empty() && p.back()["data"]["duration_ms"] == 1000 && p.size() >= std::size_t(marker);
        });
    };
    ASSERT_TRUE(everything_in(first));
    const std::size_t snapshots = first.of_type("playlists_snapshot").size();
    EXPECT_LE(snapshots, 2u);  // the greeting, and the answer unless the greeting held it
    std::uint64_t version = 0;
    server->run_on_server([&](WebApp& app) { version = app.controller().playlists_view->record()->version(); });

    for (int i = 0; i < 20; ++i) {
        WsClient page(ws_url());
        ASSERT_TRUE(page.wait_connected());
        ASSERT_TRUE(page.wait_frames("waveform_state", 1));
        EXPECT_EQ(page.of_type("playlists_snapshot").at(0)["data"]["playlists"].size(), 1u);  // Default
        page.ws.close();
        ASSERT_TRUE(page.wait_closed());
    }
    ASSERT_TRUE(everything_in(first));
    EXPECT_EQ(posted(PL_GET_SNAPSHOT).size(), 1u);
    EXPECT_EQ(first.of_type("playlists_snapshot").size(), snapshots);
    std::uint64_t after = 0;
    server->run_on_server([&](WebApp& app) { after = app.controller().playlists_view->record()->version(); });
    EXPECT_EQ(after, version);

    // A removal the record takes itself; a move, whose indices are the service's, leaves it
    // behind, and the remote asks once more at once, with no page connecting.
    post_event(PLE_TRACKS_REMOVED, QVariantList{qlonglong(0), QVariantList{qlonglong(1)}});
    ASSERT_TRUE(everything_in(first));  // the views have taken it in
    EXPECT_EQ(posted(PL_GET_SNAPSHOT).size(), 1u);
    post_event(PLE_TRACKS_MOVED, QVariantList{qlonglong(0), QVariantList{qlonglong(1)}, qlonglong(0)});
    EXPECT_TRUE(tap.wait_count(
        [](const BusMessage& m) { return m.sender == T_UI && m.opcode == PL_GET_SNAPSHOT; }, 2));
    ASSERT_TRUE(everything_in(first));
    EXPECT_EQ(posted(PL_GET_SNAPSHOT).size(), 2u);
}

// A playlist growing by many adds reaches the pages as its new and changed rows only; a page that
// connects midway gets the record as it is then and the changes after it, nothing twice.
TEST_F(WebSockets, GrowingPlaylistReachesEveryPageAsRowChanges) {
    start();
    WsClient early(ws_url());
    ASSERT_TRUE(early.wait_connected());
    ASSERT_TRUE(early.wait_frames("waveform_state", 1));
    post_event(PLE_PLAYLIST_ADDED, QVariantList{qlonglong(3), QString("Book")});
    std::unique_ptr<WsClient> midway;
    std::int64_t next_id = 1;
    for (int add = 0; add < 40; ++add) {
        QVariantList pairs;
        for (int k = 0; k < 50; ++k, ++next_id)
            pairs << QVariant(QVariantList{qlonglong(next_id), QString("/books/b/%1.mp3").arg(next_id)});
        bus->post(BusMessage(T_UI, PLE_TRACKS_ADDED, QVariantList{qlonglong(3), pairs}));
        if (add % 2 == 1) {
            // Tags for the tracks of the add before, one of them twice.
            QVariantList rows;
            for (std::int64_t id = next_id - 100; id < next_id - 50; ++id)
                rows << QVariant(QVariantList{qlonglong(id), QString("/books/b/%1.mp3").arg(id), 1, QString("Chapter %1").arg(id),
                                              "Author", "Book", qlonglong(60000), 44100, 128, 2, qlonglong(1000), "mp3"});
            rows << rows.front();
            bus->post(BusMessage(T_UI, PLE_TRACKS_META_UPDATED, QVariantList{qlonglong(3), rows}));
        }
        if (add == 20) {
            // Greeted before the adds after it are posted, while those before may still be on
            // their way: its handshake goes out only while this thread runs its events.
            midway = std::make_unique<WsClient>(ws_url());
            ASSERT_TRUE(midway->wait_connected());
            ASSERT_TRUE(midway->wait_frames("waveform_state", 1));
        }
    }
    // The views take the events in on a thread of their own: the record holds every add once the
    // state read shows the last.
    OrderedJson want;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        want = http("GET", "/api/v1/state").json()["playlists"];
        return want["playlists"][0]["tracks"].size() == 2000u;
    }, HANG_GUARD_MS)) << want.dump().substr(0, 400);
    for (WsClient* p : {&early, midway.get()}) {
        EXPECT_TRUE(p->wait_for([&] { return page_playlists(*p) == want; }));
        // After its greeting, the playlists came as changes, not whole.
        EXPECT_EQ(p->of_type("playlists_snapshot").size(), p == &early ? 2u : 1u);  // the greeting, the add
    }
    EXPECT_EQ(early.of_type("playlist_tracks_added").size(), 40u);
}

// A command message of exactly `bytes` bytes.
QString message_of_size(const char* cmd, qsizetype bytes) {
    const QString head = QString(R"({"cmd": "%1", "pad": ")").arg(cmd);
    const QString tail = R"("})";
    return head + QString(bytes - head.size() - tail.size(), 'x') + tail;
}

TEST_F(WebSockets, CommandsAreDispatchedAndMalformedMessagesEndOnlyTheirConnection) {
    start();
    WsClient bystander(ws_url());
    ASSERT_TRUE(bystander.wait_connected());
    const qsizetype limit = WebLimits{}.max_message_bytes;

    struct Case {
        QString text;
        bool ends;
    } cases[] = {
        {"plain words, not JSON", false},
        {R"({"cmd": "CMD_PAUSE"})", false},
        {R"({"cmd": "cmd_pause"})", false},
        {R"({"cmd": "VST_CMD_LOAD_PLUGIN", "data": {"PATH": "/tmp/x.so"}})", false},
        {R"({"CMD": "CMD_SEEK", "DATA": "0.25"})", false},
        {R"({"cmd": "CMD_AUDIO_DEVICE_SELECT", "data": {"DEVICE_INDEX": 0}})", false},
        {R"({"cmd": "CMD_TRACK_PLAY", "data": {"PIDS": [0], "TIDS": [7]}})", false},
        {QString(30000, '[') + QString(30000, ']'), false},  // too deep to read: not JSON
        {R"({"cmd": "TR_CMD_SET_GUI_DISPATCHER"})", false},
        {message_of_size("CMD_STOP", limit), false},
        {"[1]", true},
        {"42", true},
        {R"({"cmd": "CMD_SET_ACTIVE", "data": {"PID": "three"}})", true},
        {R"({"cmd": "CMD_TRACK_PLAY", "data": {"PIDS": 3, "TIDS": [1]}})", true},
        {R"({"cmd": "CMD_PAUSE", "pad": ")" + QString(64 * 1024, 'x') + R"("})", true},
        {message_of_size("CMD_STOP", limit + 1), true},
        {QString(50000, '[') + QString(50000, ']'), true},  // past the size limit before any reading
        {R"({"cmd": "CMD_SET_ACTIVE", "data": {"PID": [2]}})", true},
    };
    for (const Case& c : cases) {
        WsClient page(ws_url());
        ASSERT_TRUE(page.wait_connected());
        const std::size_t nexts = posted(PB_CMD_NEXT).size();
        page.ws.sendTextMessage(c.text);
        // Handled after the message, on the same connection, unless the message ended it.
        page.ws.sendTextMessage(R"({"cmd": "CMD_NEXT"})");
        if (c.ends) {
            EXPECT_TRUE(page.wait_closed()) << c.text.left(60).toStdString();
            EXPECT_EQ(posted(PB_CMD_NEXT).size(), nexts) << c.text.left(60).toStdString();
        } else {
            EXPECT_TRUE(page.wait_for([&] { return posted(PB_CMD_NEXT).size() == nexts + 1; }))
                << c.text.left(60).toStdString();
            EXPECT_FALSE(page.closed) << c.text.left(60).toStdString();
        }
    }
    // A binary frame ends its connection too.
    WsClient binary(ws_url());
    ASSERT_TRUE(binary.wait_connected());
    binary.ws.sendBinaryMessage("\x01\x02");
    EXPECT_TRUE(binary.wait_closed());

    EXPECT_FALSE(bystander.closed);
    ASSERT_TRUE(bystander.wait_for([&] { return pages() == 1; }));

    EXPECT_EQ(posted(PB_CMD_PAUSE).size(), 1u);
    EXPECT_EQ(posted(PB_CMD_STOP).size(), 1u);  // the message of exactly the limit
    const auto seeks = posted(PB_CMD_SEEK);
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_DOUBLE_EQ(seeks[0]->payload.toList().at(0).toDouble(), 0.25);
    // Device 0 is a real device, and the Default playlist (id 0) plays.
    const auto select = posted(TR_CMD_SELECT_DEVICE);
    ASSERT_EQ(select.size(), 1u);
    EXPECT_EQ(select[0]->payload.toList().at(0).toLongLong(), 0);
    const auto play = posted(PB_CMD_PLAY_SELECTED);
    ASSERT_EQ(play.size(), 1u);
    EXPECT_EQ(play[0]->payload.toList(), (QVariantList{qlonglong(0), qlonglong(7)}));
    EXPECT_TRUE(posted(PL_SET_ACTIVE).empty());
}

TEST_F(WebSockets, UpgradesElsewhereOrFromOtherSitesAreClosedBeforeAnyState) {
    WebOptions o;
    o.limits.max_pages = 2;
    start(o);
    const QByteArray self = "127.0.0.1:" + QByteArray::number(port);
    struct Case {
        QByteArray path, host, origin;
        bool accepted;
        bool handshake = true;  // false: the connection ends without one
    } cases[] = {
        {"/ws", self, "", true},
        {"/ws", self, "http://" + self, true},
        {"/ws", "localhost:" + QByteArray::number(port), "http://localhost:" + QByteArray::number(port), true},
        {"/api/v1/ping", self, "", false},
        {"/ws/", self, "", false},
        {"/", self, "", false},
        {"/ws", self, "http://127.0.0.1:" + QByteArray::number(port + 1), false},
        {"/ws", self, "http://evil.example", false},
        {"/ws", self, "null", false},
        {"/ws", "evil.example:" + QByteArray::number(port), "", false},
        {"/ws", "", "", false, false},  // a Host that names nothing
        {"/ws", "evil.example:" + QByteArray::number(port), "http://evil.example:" + QByteArray::number(port), false},
    };
    for (const Case& c : cases) {
        const std::size_t requests_before = posted(PL_GET_SNAPSHOT).size();
        const RawUpgrade r = raw_upgrade(port, c.path, c.host, c.origin, !c.accepted);
        EXPECT_EQ(r.status_line.startsWith("HTTP/1.1 101"), c.handshake) << r.status_line.constData();
        if (!c.handshake) {
            EXPECT_TRUE(r.closed);
            EXPECT_EQ(posted(PL_GET_SNAPSHOT).size(), requests_before) << c.host.constData();
        } else if (c.accepted) {
            EXPECT_TRUE(r.greeted) << c.path.constData() << " " << c.origin.constData();
        } else {
            EXPECT_FALSE(r.greeted);
            EXPECT_TRUE(r.closed);
            EXPECT_EQ(r.close_code, 1008) << c.path.constData() << " " << c.host.constData() << " " << c.origin.constData();
            EXPECT_EQ(posted(PL_GET_SNAPSHOT).size(), requests_before) << c.path.constData();
        }
    }

    // Text that is not UTF-8 is no text: its connection ends and its command is not carried out.
    const std::size_t nexts = posted(PB_CMD_NEXT).size();
    const RawUpgrade bad_text =
        raw_upgrade(port, "/ws", self, "", true, client_frame(0x1, "{\"cmd\": \"CMD_NEXT\", \"x\": \"\xff\"}"));
    EXPECT_TRUE(bad_text.closed);
    EXPECT_EQ(bad_text.close_code, 1007);
    EXPECT_EQ(posted(PB_CMD_NEXT).size(), nexts);

    // Pages beyond the limit are turned away while the others stay.
    WsClient a(ws_url()), b(ws_url());
    ASSERT_TRUE(a.wait_connected());
    ASSERT_TRUE(b.wait_connected());
    ASSERT_TRUE(a.wait_for([&] { return pages() == 2; }));
    WsClient c(ws_url());
    ASSERT_TRUE(c.wait_closed());
    EXPECT_EQ(c.close_code, 1008);
    EXPECT_EQ(c.ws.closeReason(), "too many pages open");
    EXPECT_FALSE(a.closed);
    EXPECT_FALSE(b.closed);
}

// One host asks for every page slot: it holds its own share of them and no more, each other host
// still gets its share beside it (pages that stay, and hear the player), and past the whole cap a
// page is refused whatever its address. A page the host closes frees its place for its next one.
TEST_F(WebSockets, OneAddressHoldsItsShareOfThePagesAndOtherAddressesStillGetTheirs) {
    start();
    const WebLimits limits;
    ASSERT_LT(limits.max_pages_per_peer, limits.max_pages);
    std::vector<std::unique_ptr<PageFromAddress>> first;
    for (int i = 0; i < limits.max_pages; ++i) first.push_back(std::make_unique<PageFromAddress>("127.0.0.1", port));
    int held = 0;
    for (const auto& page : first) {
        if (page->open()) {
            ++held;
            continue;
        }
        EXPECT_EQ(page->close_code, 1008);
        EXPECT_TRUE(page->in.contains("too many pages open from this address")) << page->in.right(60).constData();
    }
    EXPECT_EQ(held, limits.max_pages_per_peer);

    // The other hosts take the slots left, each its share.
    std::vector<std::unique_ptr<PageFromAddress>> others;
    for (int host = 2; int(others.size()) + held < limits.max_pages; ++host) {
        const std::string from = "127.0.0." + std::to_string(host);
        for (int i = 0; i < limits.max_pages_per_peer && int(others.size()) + held < limits.max_pages; ++i) {
            others.push_back(std::make_unique<PageFromAddress>(from.c_str(), port));
            ASSERT_TRUE(others.back()->open()) << from << " page " << i << ": " << others.back()->in.right(60).constData();
        }
    }
    EXPECT_EQ(pages(), std::size_t(limits.max_pages));
    // Full: a host with none open is refused by the whole cap.
    PageFromAddress late("127.0.0.200", port);
    EXPECT_EQ(late.close_code, 1008);
    EXPECT_TRUE(late.in.contains("too many pages open")) << late.in.right(60).constData();

    // A page the first host closes makes room for its next one.
    const auto kept = std::find_if(first.begin(), first.end(), [](const auto& page) { return page->open(); });
    ASSERT_NE(kept, first.end());
    (*kept)->s->abort();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pages() == std::size_t(limits.max_pages - 1); }, HANG_GUARD_MS));
    PageFromAddress again("127.0.0.1", port);
    EXPECT_TRUE(again.open()) << again.in.right(60).constData();

    // The other hosts' pages stayed, and hear the player.
    post_event(TRE_ERROR, QVariantList{QString("the pages of every host hear this")});
    for (const auto& page : others) {
        EXPECT_TRUE(page->wait_text("the pages of every host hear this"));
        EXPECT_TRUE(page->open());
    }
}

TEST_F(WebSockets, ServiceEventsBecomeFramesForEveryPageWithTextAsItIs) {
    start();
    WsClient p1(ws_url()), p2(ws_url());
    ASSERT_TRUE(p1.wait_connected());
    ASSERT_TRUE(p2.wait_connected());
    // Both greetings have passed (a pending snapshot may give way to the newer one).
    ASSERT_TRUE(p1.wait_for([&] { return p1.of_type("waveform_state").size() >= 1 && p2.of_type("waveform_state").size() >= 1; }));

    TrackListItem t;
    t.track_id = 5;
    t.path = "/music/<img src=x onerror=alert(1)>.mp3";
    t.title = "Глава 1";
    t.dur_ms = 20000;
    t.sample_rate = 44100;
    t.bitrate = 128;
    t.channels = 2;
    t.file_size = 320000;
    t.ext = "MP3";
    const QVariant rows = QVariant::fromValue(QList<TrackListItem>{t});
    post_event(PLE_SNAPSHOT, QVariantList{qlonglong(0), qlonglong(0), qlonglong(0),
                                          QVariantList{QVariant(QVariantList{qlonglong(0), "Default", rows})}});
    post_event(TRE_PROGRESS, QVariantList{0.25, qlonglong(20000), 2, QVariantList{}, QVariantList{}, QVariantList{},
                                          QVariantList{}, qlonglong(7)});
    post_event(TRE_PLAYBACK_STATE_CHANGED,
               QVariantList{qlonglong(0), qlonglong(5), t.path, qlonglong(1), 0.25, qlonglong(20000)});
    post_event(TRE_DEVICES_LIST, QVariantList{QVariant(QVariantList{QVariant(QVariantList{"Null", "ALSA", 2, 0}),
                                                                    QVariant(QVariantList{"Other", "ALSA", 2, QVariant()})})});
    post_event(WFE_WAVE_STARTED, QVariantList{"w1", t.path, qlonglong(4), qlonglong(20000)});
    post_event(WFE_WAVE_CHUNK, QVariantList{"w1", 0, QVariantList{-0.5, std::nan("")}, QVariantList{0.5, 1.0}});
    post_event(WFE_WAVE_CHUNK, QVariantList{"other", 0, QVariantList{-1.0}, QVariantList{1.0}});
    post_event(WFE_WAVE_DONE, QVariantList{"w1"});

    for (WsClient* p : {&p1, &p2}) {
        ASSERT_TRUE(p->wait_frames("waveform_done", 1));
        // The playlists' snapshot is built off the bus thread, so the other areas' frames may pass it.
        ASSERT_TRUE(p->wait_for([p] {
            const auto snaps = p->of_type("playlists_snapshot");
            return !snaps.empty() && !snaps.back()["data"]["playlists"].empty();
        }));
        const OrderedJson snap = p->of_type("playlists_snapshot").back()["data"];
        OrderedJson want = OrderedJson::parse(R"({"active_id": 0, "playlists": [{"id": 0, "name": "Default",
            "tracks": [{"id": 5, "path": "/music/<img src=x onerror=alert(1)>.mp3", "title": "Глава 1",
                        "artist": "", "album": "", "dur_ms": 20000, "sample_rate": 44100, "bitrate": 128,
                        "channels": 2, "file_size": 320000, "ext": "MP3", "technical_info": ""}]}]})");
        want["playlists"][0]["tracks"][0]["technical_info"] =
            format_media_technical_info(t.path, "MP3", 44100, 128, 2, 320000, 20000).toStdString();
        EXPECT_EQ(snap.dump(), want.dump());
        EXPECT_EQ(p->of_type("transport_progress").back()["data"].dump(), R"({"pos_norm":0.25,"duration_ms":20000})");
        EXPECT_EQ(p->of_type("transport_playback_state").back()["data"]["tid"], 5);
        EXPECT_EQ(p->of_type("transport_devices").back()["data"].dump(),
                  R"({"devices":[{"name":"Null","api":"ALSA","max_out":2,"device_index":0,"default":false},)"
                  R"({"name":"Other","api":"ALSA","max_out":2,"device_index":-1,"default":false}]})");
        const auto chunks = p->of_type("waveform_chunk");
        ASSERT_EQ(chunks.size(), 1u);  // the other wave's chunk is dropped
        // A peak that is no number arrives as null, which the pages read as 0.
        EXPECT_EQ(chunks[0]["data"].dump(), R"({"wave_id":"w1","start":0,"mins":[-0.5,null],"maxs":[0.5,1.0]})");
        EXPECT_EQ(p->of_type("waveform_done").back()["data"].dump(),
                  R"({"wave_id":"w1","points":4,"duration_ms":20000,"has_chunks":true})");
    }
    // Text outside ASCII travels as itself, not escaped.
    bool found = false;
    for (const QString& text : p1.texts) found = found || text.contains(QString("Глава 1"));
    EXPECT_TRUE(found);

    // A new page is greeted with the states gathered so far, the waveform's included.
    WsClient late(ws_url());
    ASSERT_TRUE(late.wait_connected());
    ASSERT_TRUE(late.wait_frames("waveform_state", 1));
    EXPECT_EQ(late.of_type("waveform_state")[0]["data"].dump(),
              R"({"wave_id":"w1","points":4,"duration_ms":20000,"has_chunks":true,"path":"/music/<img src=x onerror=alert(1)>.mp3"})");
    EXPECT_EQ(late.of_type("transport_state")[0]["data"]["devices"].size(), 2u);
}

// The stored playlists may reach the playlists service only after a page has asked for them (the
// page opened while they were being read): the page and the state read are shown them once the
// service has taken them, without asking again.
TEST_F(WebSockets, APageOpenedBeforeTheStoredPlaylistsArriveIsShownThem) {
    QByteArray stored;
    {
        PlaylistsService earlier(LoggerPtr{});
        earlier.add_playlist("Книга 1");
        stored = earlier.export_state_bytes();
    }
    PlaylistsService playlists(bus, nullptr);
    start();
    WsClient page(ws_url());
    ASSERT_TRUE(page.wait_connected());
    const auto shows_book = [&page] {
        for (const OrderedJson& f : page.of_type("playlists_snapshot"))
            for (const OrderedJson& pl : f["data"]["playlists"])
                if (pl["name"] == "Книга 1") return true;
        return false;
    };
    // The service's answer to the page, before its stored state: the Default playlist alone.
    ASSERT_TRUE(page.wait_for([&] {
        const auto snaps = page.of_type("playlists_snapshot");
        return !snaps.empty() && snaps.back()["data"]["playlists"].size() == 1;
    }));

    // What storage does with the stored state at start.
    bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_IMPORT_STATE_BYTES, QVariantList{stored}, 0, 0, T_STORAGE));
    ASSERT_TRUE(tap.wait_opcode(PLE_STATE_IMPORTED));
    EXPECT_TRUE(page.wait_for(shows_book));
    EXPECT_TRUE(http("GET", "/api/v1/state").body.contains("Книга 1"));
}

// The pages and the state read follow the tracks the playlists service holds, from the start and
// through every change it makes: a clear and an add (what a second start of the program does to
// the Default playlist), a move and a new order. A page never lists a track the service no
// longer has, which a click would only stop playback for.
TEST_F(WebSockets, PagesFollowThePlaylistTheServiceHolds) {
    QTemporaryDir dir;
    QVariantList first, second;
    for (const char* name : {"a1.mp3", "a2.mp3", "a3.mp3", "b1.mp3", "b2.mp3"}) {
        QFile f(dir.path() + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        (name[0] == 'a' ? first : second) << f.fileName();
    }
    PlaylistsService playlists(bus, nullptr);
    start();
    // No page yet: the state read already lists the Default playlist.
    ASSERT_TRUE(QTest::qWaitFor([&] { return http("GET", "/api/v1/state").body.contains("\"name\":\"Default\""); },
                                HANG_GUARD_MS));

    WsClient page(ws_url());
    ASSERT_TRUE(page.wait_connected());
    const auto shown = [&page] {
        std::vector<std::string> names;
        const OrderedJson state = page_playlists(page);
        if (!state.contains("playlists")) return names;
        for (const OrderedJson& pl : state["playlists"])
            if (pl["id"] == 0)
                for (const OrderedJson& t : pl["tracks"])
                    names.push_back(QFileInfo(QString::fromStdString(t["path"].get<std::string>())).fileName().toStdString());
        return names;
    };
    const auto shows = [&](std::vector<std::string> want) {
        EXPECT_TRUE(page.wait_for([&] { return shown() == want; })) << ::testing::PrintToString(shown());
    };
    auto to_service = [&](std::int64_t op, const QVariantList& payload) {
        bus->post(BusMessage(T_PLAYLISTS_SERVICE, op, payload, 0, 0, T_CLI));
    };

    to_service(PL_ADD_TRACKS, {qlonglong(0), first});
    shows({"a1.mp3", "a2.mp3", "a3.mp3"});
    // A second start: the Default playlist is cleared and gets the new files.
    to_service(PL_CLEAR_PLAYLIST, {qlonglong(0)});
    to_service(PL_ADD_TRACKS, {qlonglong(0), second});
    shows({"b1.mp3", "b2.mp3"});
    // The ids come from the rows the page lists, not from the tap: the bus hands a message to the
    // remote before the tap, so the page may show the add before the tap has recorded it.
    std::vector<qlonglong> ids;
    OrderedJson listed = page_playlists(page);
    for (const OrderedJson& pl : listed["playlists"])
        if (pl["id"] == 0)
            for (const OrderedJson& t : pl["tracks"]) ids.push_back(t["id"].get<qlonglong>());
    ASSERT_EQ(ids.size(), 2u);
    to_service(PL_MOVE_TRACKS, {qlonglong(0), QVariantList{ids[1]}, qlonglong(0)});
    shows({"b2.mp3", "b1.mp3"});
    to_service(PL_REORDER_TRACKS, {qlonglong(0), QVariantList{ids[0], ids[1]}});
    shows({"b1.mp3", "b2.mp3"});
    EXPECT_TRUE(http("GET", "/api/v1/state").body.contains("b2.mp3"));
    EXPECT_FALSE(http("GET", "/api/v1/state").body.contains("a1.mp3"));
}

// The volumes and mutes the transport holds reach every page and the state read; what fails in
// the transport or the coordinator reaches the pages as an error to show.
TEST_F(WebSockets, PagesGetTheTransportsVolumesAndErrors) {
    start();
    WsClient p1(ws_url()), p2(ws_url());
    ASSERT_TRUE(p1.wait_connected());
    ASSERT_TRUE(p2.wait_connected());
    ASSERT_TRUE(p1.wait_frames("waveform_state", 1));
    ASSERT_TRUE(p2.wait_frames("waveform_state", 1));
    // device, names, rate, resample, block, capacity, gain a, gain b, mute a, mute b, decode, out
    const auto state = [](double a, double b, int mute_a) {
        return QVariantList{qlonglong(-1), "", "", 48000, 1, 512, 16, a, b, mute_a, 0, 2, 2};
    };
    post_event(TRE_STATE, state(0.35, 1.5, 1));
    for (WsClient* p : {&p1, &p2}) {
        ASSERT_TRUE(p->wait_for([&] {
            const auto f = p->of_type("transport_state");
            return !f.empty() && f.back()["data"]["gain_a"] == 0.35;
        }));
        const OrderedJson last = p->of_type("transport_state").back()["data"];
        EXPECT_EQ(last["gain_b"], 1.5);
        EXPECT_EQ(last["mute_a"], 1);
        EXPECT_EQ(last["mute_b"], 0);
    }
    const OrderedJson read = http("GET", "/api/v1/state").json()["transport"];
    EXPECT_EQ(read["gain_a"], 0.35);
    EXPECT_EQ(read["gain_b"], 1.5);
    EXPECT_EQ(read["mute_a"], 1);

    post_event(TRE_ERROR, QVariantList{QString("Не удалось открыть аудиофайл")});
    post_event(PBE_ERROR, QVariantList{QString("Track not found (5)")});
    for (WsClient* p : {&p1, &p2}) {
        ASSERT_TRUE(p->wait_frames("playback_error", 2));
        const auto errors = p->of_type("playback_error");
        EXPECT_EQ(errors[0]["data"].dump(), R"({"message":"Не удалось открыть аудиофайл"})");
        EXPECT_EQ(errors[1]["data"].dump(), R"x({"message":"Track not found (5)"})x");
    }
}

// Saved state the program could not read: an open page hears of each file as storage puts it
// aside, a page opened later is greeted with the list, and the state read holds it, each entry
// with the listener's text naming where the file now lies.
TEST_F(WebSockets, PagesHearOfSavedStatePutAsideAndTheStateReadHoldsIt) {
    start();
    EXPECT_EQ(posted(ST_REQUEST_SET_ASIDE).size(), 1u);
    WsClient open_page(ws_url());
    ASSERT_TRUE(open_page.wait_connected());
    ASSERT_TRUE(open_page.wait_frames("waveform_state", 1));
    EXPECT_TRUE(open_page.of_type("state_notices").empty()) << "nothing to say: no frame";

    const QString state_file = "/home/l/.local/share/Vantoli/data/state-unreadable-2024-03-09-070502.bin";
    const QString bookmarks = "/home/l/.local/share/Vantoli/data/bookmarks-unreadable-2024-03-09-070502.bin";
    // The answer to the remote's question at start, then an announcement; each file once.
    bus->post(BusMessage(T_UI, STE_SET_ASIDE_LIST, QVariantList{QVariant(QVariantList{QVariant(QVariantList{0, state_file})})},
                         0, 0, T_STORAGE));
    bus->post(BusMessage(T_UI, STE_SET_ASIDE, QVariantList{0, state_file}, 0, 0, T_STORAGE));
    bus->post(BusMessage(T_UI, STE_SET_ASIDE, QVariantList{2, bookmarks}, 0, 0, T_STORAGE));
    ASSERT_TRUE(tap.settle());
    ASSERT_TRUE(open_page.wait_frames("state_notices", 2));
    const OrderedJson last = open_page.of_type("state_notices").back()["data"]["notices"];
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0]["kind"], "state_file");
    EXPECT_EQ(last[0]["path"], state_file.toStdString());
    EXPECT_EQ(last[0]["message"], ("The saved playlists, bookmarks and settings could not be read. The damaged file "
                                   "was moved to " + state_file + ", and the player starts afresh.").toStdString());
    EXPECT_EQ(last[1]["kind"], "bookmarks");
    EXPECT_NE(last[1]["message"].get<std::string>().find(bookmarks.toStdString()), std::string::npos);

    WsClient later(ws_url());
    ASSERT_TRUE(later.wait_connected());
    ASSERT_TRUE(later.wait_frames("state_notices", 1));
    EXPECT_EQ(later.of_type("state_notices")[0]["data"]["notices"], last);
    EXPECT_EQ(http("GET", "/api/v1/state").json()["state_notices"]["notices"], last);
    EXPECT_EQ(open_page.of_type("state_notices").size(), 2u);
}

// What became of a damaged state file, and a state that cannot be saved at all, reach the pages
// as notices of their own kinds, with the listener's texts; the second word that the state is
// not saved (the answer to the remote's question) adds nothing. The word that nothing is saved
// can come before the answer that names the files put aside (a save fails before the remote's
// question is answered): the list reads the same either way, what was put aside first.
TEST_F(WebSockets, PagesHearWhatBecameOfTheStateFileAndThatTheStateIsNotSaved) {
    start();
    WsClient page(ws_url());
    ASSERT_TRUE(page.wait_connected());
    ASSERT_TRUE(page.wait_frames("waveform_state", 1));
    const QString restored = "/home/l/.local/share/Vantoli/data/state-unreadable-2024-03-09-070502.bin";
    const QString replaced = "/home/l/.local/share/Vantoli/data/state-unreadable-2024-03-09-081500.bin";
    const QString state = "/home/l/.local/share/Vantoli/data/state.bin";
    const QVariantList not_saving{NOT_SAVING_FOLDER_IN_PLACE, state, "cannot read: Is a directory"};
    bus->post(BusMessage(T_UI, STE_NOT_SAVING, not_saving, 0, 0, T_STORAGE));
    bus->post(BusMessage(T_UI, STE_SET_ASIDE, QVariantList{SET_ASIDE_STATE_FILE_RESTORED, restored}, 0, 0, T_STORAGE));
    bus->post(BusMessage(T_UI, STE_SET_ASIDE, QVariantList{SET_ASIDE_STATE_FILE_REPLACED, replaced}, 0, 0, T_STORAGE));
    bus->post(BusMessage(T_UI, STE_NOT_SAVING, not_saving, 0, 0, T_STORAGE));
    ASSERT_TRUE(tap.settle());
    ASSERT_TRUE(page.wait_frames("state_notices", 3));
    const OrderedJson last = page.of_type("state_notices").back()["data"]["notices"];
    ASSERT_EQ(last.size(), 3u);
    EXPECT_EQ(last[0]["kind"], "state_file_restored");
    EXPECT_EQ(last[0]["message"], ("The saved playlists, bookmarks and settings could not be read. The damaged file "
                                   "was moved to " + restored + ", and the state of the save before it was restored.")
                                      .toStdString());
    EXPECT_EQ(last[1]["kind"], "state_file_replaced");
    EXPECT_NE(last[1]["message"].get<std::string>().find("was found damaged. It was moved to " + replaced.toStdString()),
              std::string::npos);
    EXPECT_EQ(last[2]["kind"], "not_saved");
    EXPECT_EQ(last[2]["path"], state.toStdString());
    EXPECT_EQ(last[2]["message"], ("The playlists, bookmarks and settings are not being saved: a folder stands where "
                                   "their file " + state + " belongs. Move the folder away to have them saved again.")
                                      .toStdString());
    EXPECT_EQ(http("GET", "/api/v1/state").json()["state_notices"]["notices"], last);
}

// What the command line's adds could not open: the remote asks the launch service at start, an
// open page hears of each add once (the answer and the announcement may both bring it), a page
// opened later is greeted with the list, and the state read holds it, with the listener's text.
TEST_F(WebSockets, PagesHearOfWhatAnAddCouldNotOpenAndTheStateReadHoldsIt) {
    start();
    EXPECT_EQ(posted(CLI_REQUEST_LEFT_OUT).size(), 1u);
    WsClient open_page(ws_url());
    ASSERT_TRUE(open_page.wait_connected());
    ASSERT_TRUE(open_page.wait_frames("waveform_state", 1));
    EXPECT_TRUE(open_page.of_type("add_notices").empty()) << "nothing to say: no frame";

    const QString fffd = QString(QChar(0xFFFD));
    // The first says why its first name was left out; the second, as a launch service that says
    // no more of its names, nothing.
    const QVariantList first{1, 2, QVariantList{"/books/A/caf" + fffd + ".mp3", "/books/A/05.mp3"},
                             QVariantList{LEFT_OUT_NAME_NOT_TEXT, ""}};
    QVariantList many_names;
    for (int i = 1; i <= 10; ++i) many_names << QStringLiteral("/books/B/%1.mp3").arg(i);
    const QVariantList second{2, 12, many_names};
    bus->post(BusMessage(T_UI, CLIE_LEFT_OUT_LIST, QVariantList{QVariant(QVariantList{QVariant(first)})}, 0, 0, T_CLI));
    bus->post(BusMessage(T_UI, CLIE_LEFT_OUT, first, 0, 0, T_CLI));
    bus->post(BusMessage(T_UI, CLIE_LEFT_OUT, second, 0, 0, T_CLI));
    ASSERT_TRUE(tap.settle());
    ASSERT_TRUE(open_page.wait_frames("add_notices", 2));
    const OrderedJson last = open_page.of_type("add_notices").back()["data"]["notices"];
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0]["count"], 2);
    EXPECT_EQ(last[0]["names"][0], ("/books/A/caf" + fffd + ".mp3").toStdString());
    EXPECT_EQ(last[0]["message"], ("These could not be opened and were not added:\n/books/A/caf" + fffd +
                                   ".mp3 (its name cannot be read in this system's file names)\n/books/A/05.mp3")
                                      .toStdString());
    EXPECT_EQ(last[1]["count"], 12);
    EXPECT_EQ(last[1]["names"].size(), 10u);
    const std::string message = last[1]["message"];
    EXPECT_EQ(message.substr(message.rfind('\n') + 1), "and 2 more");

    WsClient later(ws_url());
    ASSERT_TRUE(later.wait_connected());
    ASSERT_TRUE(later.wait_frames("add_notices", 1));
    EXPECT_EQ(later.of_type("add_notices")[0]["data"]["notices"], last);
    EXPECT_EQ(http("GET", "/api/v1/state").json()["add_notices"]["notices"], last);
    EXPECT_EQ(open_page.of_type("add_notices").size(), 2u);
}

TEST_F(WebSockets, ReloadReachesEveryPageAndWithoutPagesNothingIsSerialised) {
    start();
    const std::uint64_t before = serialised();
    EXPECT_EQ(http("POST", "/_control/reload", "{}").json(), OrderedJson::parse(R"({"ok": true})"));
    // The reload's task has run by the time a second request is answered on the same loop.
    EXPECT_EQ(http("GET", "/api/v1/ping").status, 200);
    EXPECT_EQ(serialised(), before);

    WsClient a(ws_url()), b(ws_url());
    ASSERT_TRUE(a.wait_connected());
    ASSERT_TRUE(b.wait_connected());
    ASSERT_TRUE(a.wait_for([&] { return a.of_type("waveform_state").size() >= 1 && b.of_type("waveform_state").size() >= 1; }));
    EXPECT_EQ(http("POST", "/_control/reload", "").status, 200);
    for (WsClient* p : {&a, &b}) {
        ASSERT_TRUE(p->wait_frames("reload", 1));
        EXPECT_EQ(p->texts.back(), QString(R"({"type":"reload","data":{}})"));
    }
}

TEST_F(WebSockets, AFrameWhoseDataCannotBeBuiltIsLoggedOnceAndTheFramesAfterItStillArrive) {
    auto log = std::make_shared<test::RecordingLogger>();
    logger = log;
    start();
    WsClient a(ws_url()), b(ws_url());
    ASSERT_TRUE(a.wait_connected());
    ASSERT_TRUE(b.wait_connected());
    ASSERT_TRUE(a.wait_for([&] { return a.of_type("waveform_state").size() >= 1 && b.of_type("waveform_state").size() >= 1; }));
    ASSERT_TRUE(server->run_on_server([](WebApp& app) {
        WebBroadcaster& out = *app.controller().broadcaster;
        out.schedule_broadcast("broken", FrameData([]() -> OrderedJson { throw std::runtime_error("no rows to show"); }));
        out.schedule_broadcast("after", OrderedJson::object());
    }));
    // Frames reach a page in order: once the later one is there, the broken one was dealt with.
    for (WsClient* p : {&a, &b}) {
        ASSERT_TRUE(p->wait_frames("after", 1));
        EXPECT_TRUE(p->of_type("broken").empty());
    }
    EXPECT_EQ(log->matching(LogLevel::Warning, "[WEB] a \"broken\" frame"),
              std::vector<std::string>{"[WEB] a \"broken\" frame could not be built and went to no page: no rows to show"})
        << "one line for the frame, whatever the number of pages";
}

// A whole library's snapshot whose text a worker still builds holds back the playlists' frames
// behind it, never the other areas': a Pause's new state reaches the page first.
TEST_F(WebSockets, OtherAreasFramesGoPastASnapshotStillBeingBuilt) {
    start();
    WsClient page(ws_url());
    ASSERT_TRUE(page.wait_connected());
    ASSERT_TRUE(page.wait_frames("waveform_state", 1));
    auto gate = std::make_shared<Event>();
    struct LetGo {
        Event& e;
        ~LetGo() { e.set(); }
    } let_go{*gate};
    WsMessage library = WsMessage::written("playlists_snapshot", [gate](std::string& out) {
        gate->wait();  // the text takes as long as the test wants
        out += R"({"active_id":0,"playlists":[{"id":0,"name":"Built","tracks":[]}]})";
    });
    library.version = 1000;
    library.text->build_apart();
    WsMessage change = WsMessage::written("playlist_tracks_added", [](std::string& out) { out += R"({"pid":0,"tracks":[]})"; });
    change.version = 1001;
    change.base = 1000;
    ASSERT_TRUE(server->run_on_server([&](WebApp& app) {
        WebBroadcaster& out = *app.controller().broadcaster;
        out.schedule(library);
        out.schedule(change);
        out.schedule_broadcast("transport_playback_state", OrderedJson{{"state", TR_STATE_PAUSED}});
    }));
    ASSERT_TRUE(page.wait_frames("transport_playback_state", 1));
    EXPECT_EQ(page.of_type("playlists_snapshot").size(), 1u);  // the greeting's
    EXPECT_TRUE(page.of_type("playlist_tracks_added").empty());
    gate->set();
    ASSERT_TRUE(page.wait_frames("playlist_tracks_added", 1));
    const std::vector<std::string> types = types_of(page.frames);
    const std::vector<std::string> last(types.end() - 3, types.end());
    EXPECT_EQ(last, (std::vector<std::string>{"transport_playback_state", "playlists_snapshot", "playlist_tracks_added"}));
    EXPECT_EQ(page.of_type("playlists_snapshot").back()["data"]["playlists"][0]["name"], "Built");
}

// A page that takes in a growing library has its rows waiting; a Pause's new state goes ahead of
// them, and the rows still come whole and in their order.
TEST_F(WebSockets, AnotherAreasFrameGoesAheadOfThePlaylistsRowsAPageHasWaiting) {
    start();
    WsClient other(ws_url());
    PageOnItsOwnThread page(ws_url());
    ASSERT_TRUE(other.wait_connected());
    ASSERT_TRUE(other.wait_for([&] { return page.count("waveform_state") == 1 && pages() == 2; }));
    post_event(PLE_PLAYLIST_ADDED, QVariantList{qlonglong(3), QString("Book")});
    ASSERT_TRUE(other.wait_frames("playlists_snapshot", 2));
    ASSERT_TRUE(other.wait_for([&] { return page.count("playlists_snapshot") == 2; }));
    page.pause();
    // Tens of megabytes of rows, far more than the page's socket and the system's buffers hold:
    // most wait in its queue. The page that reads has them all, so the one that does not has them
    // waiting, before the Pause's state comes.
    // (Long paths: what costs is the bytes, not the rows, which the sanitizers make slow.)
    const int adds = 25;
    const QString folder = "/books/" + QString(900, 'b') + "/chapter ";
    std::int64_t next_id = 1;
    for (int add = 0; add < adds; ++add) {
        QVariantList pairs;
        for (int k = 0; k < 1000; ++k, ++next_id)
            pairs << QVariant(QVariantList{qlonglong(next_id), folder + QString::number(next_id) + ".mp3"});
        bus->post(BusMessage(T_UI, PLE_TRACKS_ADDED, QVariantList{qlonglong(3), pairs}));
    }
    // The bound only keeps a failing run from hanging: tens of megabytes take a while under the
    // sanitizers.
    ASSERT_TRUE(QTest::qWaitFor([&] { return other.count("playlist_tracks_added") == std::size_t(adds); }, 180000));
    bus->post(BusMessage(T_UI, TRE_PLAYBACK_STATE_CHANGED,
                         QVariantList{qlonglong(3), qlonglong(1), folder + "1.mp3",
                                      qlonglong(TR_STATE_PAUSED), 0.5, qlonglong(60000)}));
    ASSERT_TRUE(other.wait_frames("transport_playback_state", 1));
    page.resume();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return page.count("playlist_tracks_added") == std::size_t(adds) && page.count("transport_playback_state") == 1;
    }, HANG_GUARD_MS));
    const std::vector<std::string> got = page.order();
    const auto pause_at = std::find(got.begin(), got.end(), "transport_playback_state");
    const auto last_rows = std::find(got.rbegin(), got.rend(), "playlist_tracks_added").base() - 1;
    EXPECT_LT(pause_at, last_rows) << "the Pause's state waited behind every row";
    EXPECT_EQ(std::count(got.begin(), got.end(), "playlists_snapshot"), 2);  // no row was lost
}

// An import hands the loop tens of thousands of row changes at once; a Pause's state handed over
// behind them is the page's next frame all the same, not the frame after them all.
TEST_F(WebSockets, APauseHandedOverBehindManyRowChangesIsThePagesNextFrame) {
    start();
    WsClient page(ws_url());
    ASSERT_TRUE(page.wait_connected());
    ASSERT_TRUE(page.wait_frames("waveform_state", 1));
    const auto bc = server_value<std::shared_ptr<WebBroadcaster>>([](WebApp& app) { return app.controller().broadcaster; });
    const std::uint64_t base =
        server_value<std::uint64_t>([](WebApp& app) { return app.controller().playlists_view->record()->version(); });
    const std::size_t greeted = page.frames.size();

    // The loop is held while everything is handed over, as a busy loop is during an import.
    auto held = std::make_shared<Event>(), release = std::make_shared<Event>();
    struct LetGo {
        Event& e;
        ~LetGo() { e.set(); }
    } let_go{*release};
    bc->run_on_loop([held, release] {
        held->set();
        release->wait();
    });
    ASSERT_TRUE(held->wait_for(HANG_GUARD_SEC));
    // Far more than the page's socket takes in one go.
    const int changes = 3000;
    const std::string path(1000, 'p');
    for (int i = 0; i < changes; ++i) {
        WsMessage m = WsMessage::of("playlist_tracks_added", OrderedJson{{"pid", 0}, {"path", path}});
        m.version = base + std::uint64_t(i) + 1;
        m.base = base + std::uint64_t(i);
        bc->schedule(std::move(m));
    }
    bc->schedule_broadcast("transport_playback_state", OrderedJson{{"state", TR_STATE_PAUSED}});
    release->set();

    ASSERT_TRUE(page.wait_for([&] { return page.frames.size() == greeted + changes + 1; }));
    EXPECT_EQ(page.frames[greeted]["type"], "transport_playback_state");
    // The row changes all came, in their order.
    EXPECT_EQ(page.of_type("playlist_tracks_added").size(), std::size_t(changes));
}

TEST_F(WebSockets, SlowPageHoldsOneSnapshotWaitingAndIsClosedOnceOtherFramesPileUp) {
    WebOptions o;
    // Far above what the page that reads has waiting at any time (one snapshot of ~100 KB).
    o.limits.max_pending_bytes = 2 * 1024 * 1024;
    // Only the page cap may close a page here: the page that never reads drains nothing for as
    // long as the snapshots take, which on a loaded machine is past the stall time.
    o.limits.stall_ms = 1 << 30;
    start(o);
    WsClient good(ws_url());
    ASSERT_TRUE(good.wait_connected());
    const int stalled = open_page_that_never_reads(port);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(good.wait_for([&] { return pages() == 2; }));
    auto largest_pending = [&] {
        std::int64_t n = 0;
        server->run_on_server([&n](WebApp& app) { n = app.controller().broadcaster->largest_pending(); });
        return n;
    };
    int sent = 0;
    auto progress = [&] {
        post_event(TRE_PROGRESS, QVariantList{0.5, qlonglong(1000), 2, QVariantList{}, QVariantList{}, QVariantList{},
                                              QVariantList{}, qlonglong(sent)});
        ++sent;
        good.wait_for([&] { return good.count("transport_progress") >= std::size_t(sent); });
    };

    // Snapshots, five times what the page may have waiting: each replaces the one before it in
    // the slow page's queue, so the page stays.
    for (int i = 0; i < 50; ++i) {
        post_event(PLE_SNAPSHOT, big_playlists_payload(i));
        progress();
    }
    EXPECT_EQ(pages(), 2u);
    EXPECT_LT(largest_pending(), 1024 * 1024);

    // Waveform chunks of ~200 KB each: these all wait, until the slow page is closed.
    QVariantList peaks;
    for (int i = 0; i < 20000; ++i) peaks << 0.123456789;
    post_event(WFE_WAVE_STARTED, QVariantList{"w", "/a.mp3", qlonglong(20000), qlonglong(1000)});
    int chunks = 0;
    while (pages() == 2 && chunks < 100) {
        post_event(WFE_WAVE_CHUNK, QVariantList{"w", 0, peaks, peaks});
        ++chunks;
        progress();
    }
    ASSERT_TRUE(good.wait_for([&] { return pages() == 1; }));
    ASSERT_TRUE(good.wait_frames("transport_progress", std::size_t(sent)));
    ASSERT_TRUE(good.wait_frames("waveform_chunk", std::size_t(chunks)));
    const auto got = good.of_type("transport_progress");
    ASSERT_EQ(got.size(), std::size_t(sent));
    for (int i = 0; i < sent; ++i) EXPECT_EQ(got[std::size_t(i)]["data"]["duration_ms"], 1000);
    EXPECT_EQ(good.of_type("playlists_snapshot").back()["data"]["playlists"][0]["tracks"].size(), 400u);
    EXPECT_FALSE(good.closed);
    ::close(stalled);
}

// A whole library is one snapshot of many megabytes (100,000 tracks: over 40 MB against the
// default 64 MiB cap). A page still taking one in (a sort) when the next comes (a move) holds both,
// and stays: neither piles up, as the next snapshot replaces the one waiting. A page that takes
// nothing at all is closed once other frames pile up behind them past the page cap. The library
// and the cap are scaled down together (one snapshot well past what the kernel's socket buffers
// absorb and under the cap, two over it), so the sanitizer build does not spend minutes writing
// and reading texts that show nothing more.
TEST_F(WebSockets, PageTakingInAWholeLibraryStaysThroughTheNextSnapshotAndOneThatNeverReadsIsClosed) {
    constexpr int LIBRARY_TRACKS = 25000;
    constexpr std::int64_t PAGE_CAP = 16LL * 1024 * 1024;
    WebOptions o;
    o.limits.stall_ms = 1 << 30;  // only the page cap may close a page here
    o.limits.max_pending_bytes = PAGE_CAP;
    start(o);
    PageOnItsOwnThread slow(ws_url());
    ASSERT_TRUE(QTest::qWaitFor([&] { return slow.count("waveform_state") == 1; }, HANG_GUARD_MS));
    const int never = open_page_that_never_reads(port);
    ASSERT_GE(never, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pages() == 2; }, HANG_GUARD_MS));
    // A page that reads as fast as frames come: it has each snapshot's text built at once.
    PageOnItsOwnThread fast(ws_url());
    ASSERT_TRUE(QTest::qWaitFor([&] { return fast.count("waveform_state") == 1; }, HANG_GUARD_MS));
    auto frames_waiting = [&] {
        std::size_t n = 0;
        server->run_on_server([&n](WebApp& app) { n = app.controller().broadcaster->frames_waiting(); });
        return n;
    };

    QList<TrackListItem> rows;
    rows.reserve(LIBRARY_TRACKS);
    for (int i = 1; i <= LIBRARY_TRACKS; ++i) {
        TrackListItem t;
        t.track_id = i;
        t.path = QString("/home/listener/audiobooks/Some Rather Long Author Name/Some Rather Long Book Title "
                         "In Several Words/Part %1 - a chapter title that goes on.mp3").arg(i);
        t.title = QString("Chapter %1 of Some Rather Long Book Title").arg(i);
        t.artist = "Some Rather Long Author Name";
        t.album = "Some Rather Long Book Title In Several Words";
        t.dur_ms = 1234567;
        t.sample_rate = 44100;
        t.bitrate = 128;
        t.channels = 2;
        t.file_size = 12345678;
        t.ext = "MP3";
        rows << t;
    }
    const QVariantList library{qlonglong(1), qlonglong(0), qlonglong(0),
                               QVariantList{QVariant(QVariantList{qlonglong(1), "Library", QVariant::fromValue(rows)})}};
    rows.clear();

    // The first snapshot is handed to both pages' sockets while the slow page takes nothing.
    slow.pause();
    post_event(PLE_SNAPSHOT, library);
    ASSERT_TRUE(QTest::qWaitFor([&] { return frames_waiting() == 0; }, HANG_GUARD_MS));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fast.count("playlists_snapshot") == 2; }, HANG_GUARD_MS));
    std::int64_t snapshot_bytes = 0;
    server->run_on_server([&](WebApp& app) {
        snapshot_bytes = app.controller().playlists_view->record()->snapshot_frame().text->wire().size();
    });
    ASSERT_GT(snapshot_bytes, 8 * 1024 * 1024);
    ASSERT_LT(snapshot_bytes, PAGE_CAP);
    ASSERT_GT(2 * snapshot_bytes, PAGE_CAP);
    // The second waits behind it for the two that take nothing now.
    post_event(PLE_SNAPSHOT, library);
    EXPECT_TRUE(QTest::qWaitFor([&] { return frames_waiting() == 2; }, HANG_GUARD_MS));
    EXPECT_EQ(pages(), 3u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fast.count("playlists_snapshot") == 3; }, HANG_GUARD_MS));

    // The slow page reads again and gets the record as it is now; frames that only pile up for
    // the page that never reads close it at the cap, and the other page keeps up with them.
    slow.resume();
    QVariantList peaks;
    for (int i = 0; i < 20000; ++i) peaks << 0.123456789;
    post_event(WFE_WAVE_STARTED, QVariantList{"w", "/a.mp3", qlonglong(20000), qlonglong(1000)});
    std::size_t chunks = 0;
    while (pages() == 3 && chunks < 1000) {
        post_event(WFE_WAVE_CHUNK, QVariantList{"w", 0, peaks, peaks});
        ++chunks;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return (slow.count("waveform_chunk") == chunks && fast.count("waveform_chunk") == chunks) ||
                         slow.closed() || fast.closed(); },
            HANG_GUARD_MS));
    }
    EXPECT_EQ(pages(), 2u);
    EXPECT_FALSE(slow.closed());
    EXPECT_FALSE(fast.closed());
    EXPECT_TRUE(fast.last_snapshot() == slow.last_snapshot());
    EXPECT_LE(slow.count("playlists_snapshot"), 3u);  // the greeting's, then one or both of the library's
    QString now;
    server->run_on_server(
        [&](WebApp& app) { now = QString::fromUtf8(app.controller().playlists_view->record()->snapshot_frame().text->payload()); });
    EXPECT_TRUE(slow.last_snapshot() == now) << "the slow page does not show the library as it is";
    // Its cap reached, the page that never reads was cut off.
    const timeval cap{20, 0};
    ::setsockopt(never, SOL_SOCKET, SO_RCVTIMEO, &cap, sizeof(cap));
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::recv(never, buf, sizeof(buf), 0)) > 0) {
    }
    const int err = errno;
    EXPECT_TRUE(n == 0 || err == ECONNRESET) << std::strerror(err);
    ::close(never);
}

// The pages' stall check runs only while something waits for a page: an open page that has
// taken every frame cannot stall, so a paused remote with its pages up to date has no timer
// running; a page that stops reading brings the check back, and its drop ends it again.
TEST_F(WebSockets, TheStallCheckRunsOnlyWhileFramesWaitForAPage) {
    WebOptions o;
    o.limits.stall_ms = 400;
    o.limits.max_pending_bytes = std::int64_t(1) << 40;  // only the stall time closes a page here
    start(o);
    EXPECT_FALSE(timers_running()) << "a remote with no client has nothing to watch";
    WsClient page(ws_url());
    ASSERT_TRUE(page.wait_connected());
    ASSERT_TRUE(page.wait_for([&] { return pages() == 1; }));
    EXPECT_TRUE(page.wait_for([&] { return !timers_running(); })) << "a page with nothing waiting is watched";
    post_event(TRE_PROGRESS, QVariantList{0.5, qlonglong(1000), 2, QVariantList{}, QVariantList{}, QVariantList{},
                                          QVariantList{}, qlonglong(1)});
    ASSERT_TRUE(page.wait_frames("transport_progress", 1));
    EXPECT_TRUE(page.wait_for([&] { return !timers_running(); })) << "the check goes on once the frame is taken";

    const int stalled = open_page_that_never_reads(port);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(page.wait_for([&] { return pages() == 2; }));
    int sent = 0;
    bool watched = false;
    // Until its buffers are full and it has drained nothing for the stall time.
    while (pages() == 2 && sent < 1000) {
        post_event(PLE_SNAPSHOT, big_playlists_payload(sent++));
        page.wait_for([&] { return page.count("playlists_snapshot") >= std::size_t(sent); });
        watched = watched || timers_running();
    }
    EXPECT_TRUE(watched) << "frames wait for a page that reads nothing, and nothing watches it";
    ASSERT_EQ(pages(), 1u) << "the page that reads nothing stays";
    EXPECT_TRUE(page.wait_for([&] { return !timers_running(); })) << "the check goes on after the drop";
    EXPECT_FALSE(page.closed);
    ::close(stalled);
}

TEST_F(WebSockets, PageThatDrainsNothingWhileFramesWaitIsClosedAfterTheStallTime) {
    WebOptions o;
    o.limits.stall_ms = 1000;
    // Beyond anything this test sends: only the stall time can close the page.
    o.limits.max_pending_bytes = std::int64_t(1) << 40;
    start(o);
    WsClient good(ws_url());
    ASSERT_TRUE(good.wait_connected());
    const int stalled = open_page_that_never_reads(port);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(good.wait_for([&] { return pages() == 2; }));

    // Frames one at a time, each read by the good page before the next, until the stalled page's
    // buffers are full and it has drained nothing for the stall time.
    int sent = 0;
    while (pages() == 2 && sent < 1000) {
        post_event(PLE_SNAPSHOT, big_playlists_payload(sent));
        post_event(TRE_PROGRESS, QVariantList{sent / 10000.0, qlonglong(1000), 2, QVariantList{}, QVariantList{},
                                              QVariantList{}, QVariantList{}, qlonglong(sent)});
        ++sent;
        good.wait_for([&] { return good.count("transport_progress") >= std::size_t(sent); });
    }
    ASSERT_TRUE(good.wait_for([&] { return pages() == 1; }));
    std::size_t clients = 0;
    server->run_on_server([&clients](WebApp& app) { clients = app.controller().broadcaster->client_count(); });
    EXPECT_EQ(clients, 1u);

    // The page that reads got every frame, in order, and stays.
    ASSERT_TRUE(good.wait_frames("transport_progress", std::size_t(sent)));
    const auto progress = good.of_type("transport_progress");
    ASSERT_EQ(progress.size(), std::size_t(sent));
    for (int i = 0; i < sent; ++i) EXPECT_EQ(progress[std::size_t(i)]["data"]["pos_norm"], i / 10000.0) << i;
    EXPECT_EQ(good.of_type("playlists_snapshot").back()["data"]["playlists"][0]["tracks"].size(), 400u);
    EXPECT_FALSE(good.closed);
    // The server cut the stalled page off: once read, its socket ends with a reset or an end.
    const timeval cap{20, 0};
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVTIMEO, &cap, sizeof(cap));
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::recv(stalled, buf, sizeof(buf), 0)) > 0) {
    }
    const int err = errno;
    EXPECT_TRUE(n == 0 || err == ECONNRESET) << std::strerror(err);
    ::close(stalled);
}

}  // namespace
}  // namespace vantoli
