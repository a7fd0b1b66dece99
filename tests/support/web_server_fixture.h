#pragma once

// A browser remote server on a real bus at 127.0.0.1 (an ephemeral port), on its own thread as
// beside the desktop window; HTTP through the program's libcurl client, WebSockets through Qt
// clients on the test's thread, and a tap that records every bus message.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QTest>
#include <QWebSocket>
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/bus_tap.h"
#include "support/wait.h"
#include "vantoli/backend/cache/http_client.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/json_text.h"
#include "vantoli/ui/web/web_launcher.h"

namespace vantoli::test {

struct HttpResult {
    int status = 0;
    std::string content_type;
    std::string allow;
    QByteArray body;
    OrderedJson json() const { return parse_json_text(std::string_view(body.constData(), size_t(body.size()))); }
};

// A Qt WebSocket client that keeps every text frame it gets.
class WsClient : public QObject {
public:
    QWebSocket ws;
    std::vector<OrderedJson> frames;
    std::vector<QString> texts;  // as they came over the wire
    bool closed = false;
    int close_code = -1;

    explicit WsClient(const QString& url, const QString& origin = QString()) : ws(origin) {
        QObject::connect(&ws, &QWebSocket::textMessageReceived, this, [this](const QString& t) {
            texts.push_back(t);
            const QByteArray u = t.toUtf8();
            frames.push_back(parse_json_text(std::string_view(u.constData(), size_t(u.size()))));
        });
        QObject::connect(&ws, &QWebSocket::disconnected, this, [this] {
            closed = true;
            close_code = ws.closeCode();
        });
        ws.open(QUrl(url));
    }
    // Each wait returns once its event has come (a page's own event, once the connection has
    // closed, after which it cannot come); the bound only ends a broken test.
    bool wait_connected() {
        return QTest::qWaitFor([this] { return ws.state() == QAbstractSocket::ConnectedState || closed; }, HANG_GUARD_MS) &&
               !closed;
    }
    bool wait_closed() { return QTest::qWaitFor([this] { return closed; }, HANG_GUARD_MS); }
    // Frames of one type, in order.
    std::vector<OrderedJson> of_type(const std::string& typ) const {
        std::vector<OrderedJson> out;
        for (const auto& f : frames)
            if (is_of_type(f, typ)) out.push_back(f);
        return out;
    }
    // How many frames of one type came, with nothing copied: a wait asks it at every turn, and a
    // copy of a whole library's frames at every turn costs far more than the frames did.
    std::size_t count(const std::string& typ) const {
        return static_cast<std::size_t>(
            std::count_if(frames.begin(), frames.end(), [&](const OrderedJson& f) { return is_of_type(f, typ); }));
    }
    bool wait_frames(const std::string& typ, std::size_t n) {
        return QTest::qWaitFor([&] { return count(typ) >= n || closed; }, HANG_GUARD_MS) && count(typ) >= n;
    }
    // A condition of the server's may still come true once the page has closed.
    bool wait_for(const std::function<bool()>& done) { return QTest::qWaitFor(done, HANG_GUARD_MS); }

private:
    static bool is_of_type(const OrderedJson& f, const std::string& typ) {
        const auto it = f.find("type");
        return it != f.end() && it->is_string() && it->get_ref<const std::string&>() == typ;
    }
};

// What the playlists, transport and bookmarks services answer the remote's first requests with, as
// a start's stored state would be: an empty Default playlist, the volumes at full, no bookmarks.
// From then on the remote greets pages and answers state reads at once (the playlists' and the
// bookmarks' answers are what it waits for).
inline void post_stored_state_answers(EventBus& bus) {
    const QVariantList no_playlists{QVariant(QVariantList{qlonglong(0), QStringLiteral("Default"), QVariantList{}})};
    bus.post(BusMessage(T_UI, PLE_SNAPSHOT, QVariantList{qlonglong(0), qlonglong(0), qlonglong(0), no_playlists}, 0, 0,
                        T_PLAYLISTS_SERVICE));
    bus.post(BusMessage(T_UI, TRE_STATE,
                        QVariantList{qlonglong(-1), 0, 0, qlonglong(48000), 0, 0, 0, 1.0, 1.0, qlonglong(0), qlonglong(0),
                                     qlonglong(2), 0},
                        0, 0, T_TRANSPORT));
    bus.post(BusMessage(T_UI, BME_STATE_CHANGED,
                        QVariantList{QVariantMap{{"version", 2}, {"next_id", 1}, {"bookmarks", QVariantList{}}},
                                     QStringLiteral("load")},
                        0, 0, T_BOOKMARKS_SERVICE));
}

class WebServerTest : public ::testing::Test {
protected:
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(100000);
    BusTap tap{*bus};
    std::unique_ptr<WebUiServerThread> server;
    int port = 0;
    LoggerPtr logger;  // the server's, when a test sets one before start()
    // No service answers here unless a test makes one: pages are greeted and the state read is
    // answered at once, with the views' empty records, unless a test about the start's wait for the
    // stored state sets this before start().
    bool wait_for_stored_state = false;

    // Opcodes a page may cause the browser remote to post, and nothing else.
    static const std::set<std::int64_t>& allowed_opcodes() {
        static const std::set<std::int64_t> ops = {
            PB_CMD_PLAY_SELECTED, PB_CMD_PLAY_CURRENT_OR_FIRST, PB_CMD_NEXT, PB_CMD_PREV, PB_CMD_STOP, PB_CMD_PAUSE,
            PB_CMD_SEEK, PB_CMD_PLAY_BOOKMARK, TR_CMD_REQUEST_STATE, TR_CMD_REQUEST_DEVICES, TR_CMD_SELECT_DEVICE,
            TR_CMD_SET_VOLUME, TR_CMD_SET_VOLUME_BACK, TR_CMD_SET_MUTE, TR_CMD_SET_BACK_MUTE,
            TR_CMD_SET_OUTPUT_SAMPLE_RATE, TR_CMD_SET_RESAMPLE_ENABLED, TR_CMD_REQUEST_BACKENDS, TR_CMD_SET_BACKEND,
            PL_SET_ACTIVE, PL_GET_SNAPSHOT, BM_REQUEST_STATE, BM_DELETE, BM_CLEAR, WF_REQUEST_STATE, UI_EV_WEB_READY,
            ST_REQUEST_SET_ASIDE, CLI_REQUEST_LEFT_OUT};
        return ops;
    }

    void start(WebOptions options = {}) {
        if (!wait_for_stored_state) options.limits.state_wait_ms = 0;
        server = std::make_unique<WebUiServerThread>(bus, logger, "127.0.0.1", 0, std::move(options));
        port = server->start_listening();
        ASSERT_GT(port, 0);
        ASSERT_TRUE(tap.wait_opcode(UI_EV_WEB_READY));
    }

    void TearDown() override {
        if (server) server->stop();
        server.reset();
        ASSERT_TRUE(tap.settle());
        // Whatever the test sent, the browser remote posted nothing outside its table.
        for (const auto& m : tap.matching([](const BusMessage& m) { return m.sender == T_UI; }))
            EXPECT_TRUE(allowed_opcodes().count(m->opcode)) << "posted opcode " << m->opcode;
        bus->shutdown(2.0);
    }

    // What `read` makes of the application, read on the server's loop.
    template <typename T>
    T server_value(const std::function<T(WebApp&)>& read) {
        T value{};
        server->run_on_server([&](WebApp& app) { value = read(app); });
        return value;
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    // Whether a timer of the server's loop runs (the connection sweeper, the pages' stall check).
    bool timers_running() {
        bool running = true;
        server->run_on_server([&running](WebApp& app) { running = app.timers_running(); });
        return running;
    }
    QString ws_url(const QString& path = "/ws") const { return QString("ws://127.0.0.1:%1%2").arg(port).arg(path); }

    HttpResult http(const std::string& method, const std::string& path, const std::string& body = {},
                    std::vector<std::pair<std::string, std::string>> headers = {}) const {
        HttpRequest r(base() + path, method);
        r.body = body;
        r.headers = std::move(headers);
        r.fail_on_error_status = false;
        r.follow_redirects = false;
        r.set_timeout(20);
        const HttpFetchResult f = http_fetch(r, 64 * 1024 * 1024);
        HttpResult out;
        out.status = f.status;
        out.content_type = f.headers.value_or("content-type");
        out.allow = f.headers.value_or("allow");
        out.body = f.body;
        return out;
    }

    // What the browser remote posted with `opcode` since the test began.
    std::vector<BusMessagePtr> posted(std::int64_t opcode) {
        EXPECT_TRUE(tap.settle());
        return tap.matching([opcode](const BusMessage& m) { return m.sender == T_UI && m.opcode == opcode; });
    }
    // Every command message the remote posted (state requests and the ready event left out).
    std::vector<BusMessagePtr> commands() {
        EXPECT_TRUE(tap.settle());
        static const std::set<std::int64_t> requests = {PL_GET_SNAPSHOT, TR_CMD_REQUEST_BACKENDS,
                                                        TR_CMD_REQUEST_DEVICES, TR_CMD_REQUEST_STATE,
                                                        BM_REQUEST_STATE, WF_REQUEST_STATE, UI_EV_WEB_READY,
                                                        ST_REQUEST_SET_ASIDE, CLI_REQUEST_LEFT_OUT};
        return tap.matching([](const BusMessage& m) { return m.sender == T_UI && !requests.count(m.opcode); });
    }
    void post_event(std::int64_t opcode, const QVariant& payload) {
        bus->post(BusMessage(T_UI, opcode, payload));
        ASSERT_TRUE(tap.settle());
    }
};

}  // namespace vantoli::test
