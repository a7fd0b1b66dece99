// The browser remote's server application: routes, the WebSocket endpoint and the start-up.

#include "vantoli/ui/web/web_app.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>
#include <algorithm>
#include <utility>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"
#include "vantoli/ui/web/web_http_server.h"
#include "vantoli/ui/web/web_static.h"

namespace vantoli {

namespace {

const QByteArray JSON_TYPE = "application/json";
const QByteArray HTML_TYPE = "text/html; charset=utf-8";
const QByteArray PNG_TYPE = "image/png";


WebAnswer json_answer(int status, const OrderedJson& body) {
    return {status, JSON_TYPE, QByteArray::fromStdString(body.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace)),
            {}, {}};
}

WebAnswer detail(int status, const char* text) { return json_answer(status, OrderedJson{{"detail", text}}); }

QByteArray ok_body() { return QByteArray("{\"ok\":true}"); }

}  // namespace

// ---------------------------------------------------------------- the application

WebApp::WebApp(std::shared_ptr<EventBus> event_bus, LoggerPtr logger, WebOptions options)
    : _bus(std::move(event_bus)), _logger(std::move(logger)), _options(std::move(options)) {
    if (!_bus) throw TypeError("the browser interface needs an event bus");
    _local_host_name = QHostInfo::localHostName();
    _controller = std::make_unique<WebUiController>(_bus, _logger, _options.limits);
    _server = new WebHttpServer(
        _options.http, [this](const WebRequest& r) { return handle_request(r); },
        [this](QWebSocket* ws, QTcpSocket* socket) {
            ws->setParent(this);
            _accept(ws, socket);
        },
        this);
    _stall_timer = new QTimer(this);
    _stall_timer->setInterval(std::clamp(_options.limits.stall_ms / 4, 10, 1000));
    // It runs only while something waits for a page: a page that has taken everything cannot
    // stall, so with playback paused and the pages up to date the loop sleeps.
    connect(_stall_timer, &QTimer::timeout, this, [this] {
        if (!_controller->broadcaster->drop_stalled()) _stall_timer->stop();
    });
    _controller->broadcaster->set_on_waiting([this] {
        if (!_stall_timer->isActive()) _stall_timer->start();
    });
    _load_timer = new QTimer(this);
    _load_timer->setInterval(std::clamp(_options.limits.state_wait_ms / 8, 10, 1000));
    connect(_load_timer, &QTimer::timeout, this, [this] {
        // A request the full bus refused at the start is asked again once its answer is overdue.
        _controller->request_initial_state();
        _serve_waiting();
    });
    // The views tell of the stored state from their own threads; the loop takes it from there.
    std::weak_ptr<WebBroadcaster> bc = _controller->broadcaster;
    _controller->state_load->on_loaded([bc, this] {
        if (auto b = bc.lock()) b->run_on_loop([this] { _serve_waiting(); });
    });
    // A page that fell behind the playlists (a snapshot overtaken on its way) is brought up to date.
    std::weak_ptr<WebPlaylistsView> view = _controller->playlists_view;
    _controller->broadcaster->set_playlists_source([view] {
        auto v = view.lock();
        return v ? v->record()->snapshot_frame() : WsMessage{};
    });
}

WebApp::~WebApp() {
    // The views take nothing more, so they hand over no more frames; frames handed over from now
    // on fail instead of reaching an object that is going away; a text still being built is sent
    // nowhere, and its worker, stopped between two tracks, is given a moment to end.
    _controller->state_load->on_loaded(nullptr);
    _controller->broadcaster->set_on_waiting(nullptr);
    _controller->stop_views();
    _controller->broadcaster->close_loop();
    _controller->broadcaster->cancel_builders();
    _controller->broadcaster->join_builders(2.0);
    _reads.clear();
    _ungreeted.clear();
    const std::map<QWebSocket*, QHostAddress> pages = std::move(_pages);
    _pages.clear();
    for (const auto& page : pages) {
        QWebSocket* ws = page.first;
        ws->disconnect(this);
        _controller->broadcaster->remove(ws);
        delete ws;
    }
    delete _server;
    _server = nullptr;
}

int WebApp::listen(const QString& host, int port) {
    const QString failed = QStringLiteral("Failed to listen on %1:%2").arg(host).arg(port);
    QHostAddress address;
    if (host.trimmed().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        address = QHostAddress(QHostAddress::LocalHost);
    } else if (!address.setAddress(host.trimmed())) {
        const QHostInfo info = QHostInfo::fromName(host.trimmed());
        const auto addresses = info.addresses();
        const auto v4 = std::find_if(addresses.begin(), addresses.end(), [](const QHostAddress& a) {
            return a.protocol() == QAbstractSocket::IPv4Protocol;
        });
        if (v4 == addresses.end()) throw Error(failed.toStdString());
        address = *v4;
    }
    if (port < 0 || port > 65535) throw Error(failed.toStdString());
    const quint16 bound = _server->listen(address, static_cast<quint16>(port));
    if (bound == 0) throw Error(failed.toStdString());

    // Start-up: frames may flow from now on, and the rest of the system learns the page is up.
    _controller->broadcaster->set_loop(this);
    try {
        _bus->post(BusMessage(T_UI, UI_EV_WEB_READY, QVariantList{}, 0, 0, T_UI));
    } catch (const std::exception& e) {
        log_line(_logger, LogLevel::Warning, "[WEB] ", std::string("announcing the server failed: ") + e.what());
    }
    return bound;
}

QString WebApp::_logo_path() const {
    if (!_options.logo_path.isEmpty()) return _options.logo_path;
    const QString base = QCoreApplication::applicationDirPath();
    return QFileInfo(base + "/ui/resources/images/web_vantoli_logo.png").canonicalFilePath();
}

WebAnswer WebApp::_state_answer(const WebPlaylistsRecord& playlists) const {
    // The playlists' record as its cached text, without a copy per answer; the small records
    // through the dump. Together the same text as one object dumped whole.
    auto dump = [](const OrderedJson& o) { return o.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); };
    WebAnswer a{200, JSON_TYPE, QByteArray("{\"playlists\":"), {}, {}};
    a.more_body.append(playlists.json());
    const std::string rest = ",\"transport\":" + dump(to_json(*_controller->transport_view->state())) +
                             ",\"bookmarks\":" + dump(to_json(*_controller->bookmarks_view->state())) +
                             ",\"waveform\":" + dump(to_json(*_controller->waveform_view->state())) +
                             ",\"state_notices\":" + dump(to_json(*_controller->state_notice_view->state())) +
                             ",\"add_notices\":" + dump(to_json(*_controller->add_notice_view->state())) + "}";
    a.more_body.append(QByteArray::fromStdString(rest));
    return a;
}

bool WebApp::_state_in() const { return _options.limits.state_wait_ms <= 0 || _controller->state_load->loaded(); }

WebAnswer WebApp::_state_read() {
    const std::shared_ptr<const WebPlaylistsRecord> record = _controller->playlists_view->record();
    const bool in = _state_in();
    if (in && (record->json_built() || !record->built_apart())) return _state_answer(*record);
    auto later = std::make_shared<WebLaterAnswer>();
    _reads.push_back(StateRead{later, record->version(),
                               Clock::now() + std::chrono::milliseconds(_options.limits.state_wait_ms), in});
    if (!in) {
        // The state requests a page's connection makes; a read made first asks as well.
        _controller->request_initial_state();
        _watch_load();
    }
    _serve_reads();
    return WebAnswer::given_later(later);
}

void WebApp::_watch_load() {
    if (!_load_timer->isActive()) _load_timer->start();
}

void WebApp::_serve_waiting() {
    const auto now = Clock::now();
    const bool in = _state_in();
    bool overdue = false;
    std::vector<Ungreeted> still;
    for (const Ungreeted& u : std::exchange(_ungreeted, {})) {
        if (!_pages.count(u.ws)) continue;  // gone meanwhile
        if (!in && now < u.until) {
            still.push_back(u);
            continue;
        }
        overdue = overdue || !in;
        if (!u.socket) {
            _end(u.ws, QWebSocketProtocol::CloseCodeGoingAway);
            continue;
        }
        _greet(u.ws, u.socket.data());
    }
    _ungreeted = std::move(still);
    for (StateRead& r : _reads) {
        if (r.due || (!in && now < r.until)) continue;
        overdue = overdue || !in;
        r.due = true;
    }
    if (overdue && !_load_overdue_told) {
        _load_overdue_told = true;
        log_line(_logger, LogLevel::Warning, "[WEB] ",
                 "the player's stored state has not reached the remote in " +
                     std::to_string(_options.limits.state_wait_ms) + " ms; pages and state reads get what it holds");
    }
    _serve_reads();
    const bool waiting = !_ungreeted.empty() ||
                         std::any_of(_reads.begin(), _reads.end(), [](const StateRead& r) { return !r.due; });
    if (!waiting) _load_timer->stop();
}

void WebApp::_serve_reads() {
    if (_reads.empty()) return;
    if (_state_in())
        for (StateRead& r : _reads) r.due = true;
    const std::shared_ptr<const WebPlaylistsRecord> record = _controller->playlists_view->record();
    const bool text_ready = record->json_built() || !record->built_apart();
    bool to_build = false;
    std::vector<StateRead> still;
    for (StateRead& r : std::exchange(_reads, {})) {
        if (!r.due) {
            still.push_back(std::move(r));
        } else if (text_ready) {
            r.answer->give(_state_answer_or_failure(*record));
        } else {
            to_build = true;
            still.push_back(std::move(r));
        }
    }
    _reads = std::move(still);
    if (!to_build || _building) return;
    // A large record's text is built on a worker: the loop goes on serving pages and requests.
    _building = record;
    if (!_controller->broadcaster->build_apart([record] { (void)record->json(); }, [this, record] { _built(record); })) {
        // No worker to be had (the remote is ending): built here, or failing at once.
        _built(record);
    }
}

WebAnswer WebApp::_state_answer_or_failure(const WebPlaylistsRecord& playlists) const {
    try {
        return _state_answer(playlists);
    } catch (...) {
        // A text that could not be built (the remote is ending, or memory ran out): the read is
        // answered all the same.
        log_current_error(_logger, LogLevel::Warning, "[WEB] ", "the state read could not be answered");
        return detail(500, "Internal Server Error");
    }
}

void WebApp::_built(const std::shared_ptr<const WebPlaylistsRecord>& record) {
    if (_building == record) _building.reset();
    const WebAnswer answer = _state_answer_or_failure(*record);
    // Each read that came while this record, or one before it, was current is answered with it;
    // a read that came after a newer one waits for that one's text.
    std::vector<StateRead> still;
    for (StateRead& r : std::exchange(_reads, {})) {
        if (r.due && r.version <= record->version())
            r.answer->give(answer);
        else
            still.push_back(std::move(r));
    }
    _reads = std::move(still);
    _serve_reads();
}

std::size_t WebApp::http_connection_count() const { return _server ? _server->connection_count() : 0; }

bool WebApp::timers_running() const {
    return _stall_timer->isActive() || _load_timer->isActive() || (_server && _server->sweeping());
}

WebAnswer WebApp::handle_request(const WebRequest& r) {
    // A name other than this machine's may be a hostile one resolving here: nothing is served.
    if (!web_host_allowed(r.host, _local_host_name))
        return json_answer(421, OrderedJson{{"ok", false}, {"error", "misdirected request"}});

    struct Route {
        const char* path;
        const char* method;
    };
    static const Route routes[] = {
        {"/assets/web_vantoli_logo.png", "GET"}, {"/", "GET"}, {"/m", "GET"}, {"/_control/reload", "POST"},
        {"/api/v1/ping", "GET"}, {"/api/v1/state", "GET"}, {"/api/v1/command", "POST"}, {"/api/v1/ws", "GET"},
    };
    const Route* route = nullptr;
    for (const Route& rt : routes)
        if (r.path == QLatin1String(rt.path)) route = &rt;
    if (!route) return detail(404, "Not Found");
    // A HEAD is answered as the GET of the same path; the server leaves the body out.
    const std::string method = r.method == "HEAD" ? std::string("GET") : r.method;
    if (method != route->method) {
        WebAnswer a = detail(405, "Method Not Allowed");
        a.allow = std::string_view(route->method) == "GET" ? "GET, HEAD" : route->method;
        return a;
    }
    if (r.method == "POST" && !web_origin_allowed(r.origin, r.host))
        return json_answer(403, OrderedJson{{"ok", false}, {"error", "forbidden origin"}});

    const QString path = r.path;
    if (path == QLatin1String("/assets/web_vantoli_logo.png")) {
        QFile f(_logo_path());
        if (!f.open(QIODevice::ReadOnly)) return detail(500, "Internal Server Error");
        return {200, PNG_TYPE, f.readAll(), {}, {}};
    }
    if (path == QLatin1String("/")) {
        const QString view = r.view.toLower().trimmed();
        if (view == QLatin1String("mobile") || view == QLatin1String("m")) return {200, HTML_TYPE, INDEX_HTML_MOBILE(), {}, {}};
        if (view == QLatin1String("d") || view == QLatin1String("desktop"))
            return {200, HTML_TYPE, INDEX_HTML_DESKTOP(), {}, {}};
        const QByteArray ua = r.user_agent.toLower();
        for (const char* word : {"mobile", "android", "iphone", "ipad", "ipod"})
            if (ua.contains(word)) return {200, HTML_TYPE, INDEX_HTML_MOBILE(), {}, {}};
        return {200, HTML_TYPE, INDEX_HTML_DESKTOP(), {}, {}};
    }
    if (path == QLatin1String("/m")) return {200, HTML_TYPE, INDEX_HTML_MOBILE(), {}, {}};
    if (path == QLatin1String("/_control/reload")) {
        try {
            _controller->broadcaster->schedule_broadcast("reload", OrderedJson::object());
        } catch (...) {
            // The pages simply are not told; the answer is the same.
        }
        return {200, JSON_TYPE, ok_body(), {}, {}};
    }
    if (path == QLatin1String("/api/v1/ping")) return {200, JSON_TYPE, ok_body(), {}, {}};
    if (path == QLatin1String("/api/v1/state")) return _state_read();
    if (path == QLatin1String("/api/v1/ws"))
        return json_answer(200, OrderedJson{{"path", "/ws"}, {"proto", "vantoli-ws-v1"}});
    // "/api/v1/command"
    OrderedJson body = OrderedJson::object();
    const std::string_view text(r.body.constData(), static_cast<std::size_t>(r.body.size()));
    try {
        // A browser's JSON.stringify writes standard JSON only: the bare words the program's own
        // files allow (NaN, Infinity) are no command of a page's.
        body = parse_json_text(text, JsonSyntax::Standard);
    } catch (...) {
        body = OrderedJson::object();  // no JSON counts as no command
    }
    if (!body.is_object()) return detail(500, "Internal Server Error");
    const std::optional<WebCommand> c = normalise_command(body);
    if (!c) return json_answer(400, OrderedJson{{"ok", false}, {"error", "missing cmd"}});
    try {
        _controller->dispatch_cmd(c->cmd, c->data);
    } catch (...) {
        // As on a page's socket: the page gets its answer, the log says why.
        log_current_error(_logger, LogLevel::Warning, "[WEB] ", "command refused");
        return detail(500, "Internal Server Error");
    }
    return {200, JSON_TYPE, ok_body(), {}, {}};
}

bool WebApp::handle_ws_text(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    OrderedJson message;
    try {
        message = parse_json_text(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())),
                                  JsonSyntax::Standard);
    } catch (...) {
        return true;  // not JSON: ignored, the page stays
    }
    if (!message.is_object()) return false;
    try {
        const std::optional<WebCommand> c = normalise_command(message);
        if (c) _controller->dispatch_cmd(c->cmd, c->data);
    } catch (const std::exception& e) {
        log_line(_logger, LogLevel::Warning, "[WEB] ", std::string("command refused: ") + e.what());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- WebSockets

void WebApp::_end(QWebSocket* ws, int close_code, const QString& reason) {
    _controller->broadcaster->remove(ws);
    _pages.erase(ws);
    std::erase_if(_ungreeted, [ws](const Ungreeted& u) { return u.ws == ws; });
    ws->disconnect(this);
    connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
    if (ws->state() == QAbstractSocket::UnconnectedState) {
        ws->deleteLater();
        return;
    }
    ws->close(static_cast<QWebSocketProtocol::CloseCode>(close_code), reason);
    // A peer that never answers the close is cut off.
    QTimer::singleShot(5000, ws, [ws] { ws->abort(); });
}

void WebApp::_accept(QWebSocket* ws, QTcpSocket* socket) {
    if (!socket) {
        // Frames go to the socket under the page; one whose socket is not known gets none.
        log_line(_logger, LogLevel::Warning, "[WEB] ", "a page whose connection cannot be told was closed");
        _end(ws, QWebSocketProtocol::CloseCodeBadOperation);
        return;
    }
    // Qt upgrades on any path: only "/ws", from a page of this server, is a page.
    const QUrl url = ws->requestUrl();
    // The request's Host header, as the handshake turned it into the address.
    QByteArray host = url.host().contains(':') ? "[" + url.host().toLatin1() + "]" : url.host().toLatin1();
    if (url.port() >= 0) host += ":" + QByteArray::number(url.port());
    if (url.path() != QLatin1String("/ws") || !web_host_allowed(host, _local_host_name) ||
        !web_origin_allowed(ws->origin().toUtf8(), host)) {
        _end(ws, QWebSocketProtocol::CloseCodePolicyViolated);
        return;
    }
    // One host's pages first, as its connections are: what it holds never keeps another out.
    const QHostAddress peer = WebHttpServer::peer_key(socket->peerAddress());
    const auto from_peer = std::count_if(_pages.begin(), _pages.end(), [&](const auto& p) { return p.second == peer; });
    if (from_peer >= std::max(1, _options.limits.max_pages_per_peer)) {
        _end(ws, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too many pages open from this address"));
        return;
    }
    if (static_cast<int>(_pages.size()) >= _options.limits.max_pages) {
        _end(ws, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too many pages open"));
        return;
    }
    ws->setMaxAllowedIncomingMessageSize(static_cast<quint64>(_options.limits.max_message_bytes));
    ws->setMaxAllowedIncomingFrameSize(static_cast<quint64>(_options.limits.max_message_bytes));
    _pages.emplace(ws, peer);

    connect(ws, &QWebSocket::textMessageReceived, this, [this, ws](const QString& text) {
        if (!_pages.count(ws)) return;
        if (!handle_ws_text(text)) _end(ws, QWebSocketProtocol::CloseCodePolicyViolated);
    });
    connect(ws, &QWebSocket::binaryMessageReceived, this, [this, ws](const QByteArray&) {
        if (_pages.count(ws)) _end(ws, QWebSocketProtocol::CloseCodeDatatypeNotSupported);
    });
    connect(ws, &QWebSocket::disconnected, this, [this, ws] {
        _controller->broadcaster->remove(ws);
        _pages.erase(ws);
        std::erase_if(_ungreeted, [ws](const Ungreeted& u) { return u.ws == ws; });
        ws->deleteLater();
    });

    try {
        _controller->request_initial_state();
    } catch (const std::exception& e) {
        log_line(_logger, LogLevel::Warning, "[WEB] ", std::string("greeting a page failed: ") + e.what());
        _end(ws, QWebSocketProtocol::CloseCodeGoingAway);
        return;
    }
    if (_state_in()) return _greet(ws, socket);
    // Greeted once the services have handed over their stored state: not with the empty records
    // the views hold before.
    _ungreeted.push_back(
        Ungreeted{ws, QPointer<QTcpSocket>(socket), Clock::now() + std::chrono::milliseconds(_options.limits.state_wait_ms)});
    _watch_load();
}

void WebApp::_greet(QWebSocket* ws, QTcpSocket* socket) {
    try {
        auto& c = *_controller;
        // The new page alone is greeted, from the views' current records; the playlists' record
        // goes as the frame it already has, shared with every page, so a greeting costs no more
        // than sending it.
        std::vector<WsMessage> greeting{c.playlists_view->record()->snapshot_frame(),
                                        WsMessage::of("transport_state", to_json(*c.transport_view->state())),
                                        WsMessage::of("bookmarks_state", to_json(*c.bookmarks_view->state())),
                                        WsMessage::of("waveform_state", to_json(*c.waveform_view->state()))};
        // Saved state that could not be read this session: a page opened later learns of it too.
        const auto notices = c.state_notice_view->state();
        if (!notices->notices.empty()) greeting.push_back(WsMessage::of("state_notices", to_json(*notices)));
        // And what the command line's adds could not open.
        const auto left_out = c.add_notice_view->state();
        if (!left_out->notices.empty()) greeting.push_back(WsMessage::of("add_notices", to_json(*left_out)));
        // The chapters that could not be played and have not played since, oldest first.
        for (const WebFailedTrack& f : *c.transport_view->failed_tracks())
            greeting.push_back(WsMessage::of("playback_failed", to_json(f)));
        c.broadcaster->greet(ws, socket, greeting);
    } catch (const std::exception& e) {
        log_line(_logger, LogLevel::Warning, "[WEB] ", std::string("greeting a page failed: ") + e.what());
        _end(ws, QWebSocketProtocol::CloseCodeGoingAway);
    }
}

std::unique_ptr<WebApp> create_web_app(std::shared_ptr<EventBus> event_bus, LoggerPtr logger, WebOptions options) {
    return std::make_unique<WebApp>(std::move(event_bus), std::move(logger), std::move(options));
}

}  // namespace vantoli
