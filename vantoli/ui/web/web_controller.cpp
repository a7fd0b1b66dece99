// The browser remote's controller: its place on the bus, and the fixed table of page commands.

#include "vantoli/ui/web/web_controller.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/ui_bindings/core/ui_bus_handler.h"

namespace vantoli {

namespace {

// null, false, a zero, "", [] and {}.
bool json_empty(const OrderedJson& v) {
    switch (v.type()) {
        case OrderedJson::value_t::null:
            return true;
        case OrderedJson::value_t::boolean:
            return !v.get<bool>();
        case OrderedJson::value_t::number_integer:
            return v.get<std::int64_t>() == 0;
        case OrderedJson::value_t::number_unsigned:
            return v.get<std::uint64_t>() == 0;
        case OrderedJson::value_t::number_float:
            return v.get<double>() == 0.0;
        case OrderedJson::value_t::string:
            return v.get_ref<const std::string&>().empty();
        case OrderedJson::value_t::array:
        case OrderedJson::value_t::object:
            return v.empty();
        default:
            return false;
    }
}

// A whole number: integers stay, reals are cut toward zero, flags give 0 or 1, texts must spell
// a whole number.
std::int64_t json_int(const OrderedJson& v) {
    switch (v.type()) {
        case OrderedJson::value_t::boolean:
            return v.get<bool>() ? 1 : 0;
        case OrderedJson::value_t::number_integer:
            return v.get<std::int64_t>();
        case OrderedJson::value_t::number_unsigned: {
            const std::uint64_t u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw ValueError("integer out of range");
            return static_cast<std::int64_t>(u);
        }
        case OrderedJson::value_t::number_float: {
            const double d = std::trunc(v.get<double>());
            // 2^63 itself does not fit.
            if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
                throw ValueError("cannot convert float to integer");
            return static_cast<std::int64_t>(d);
        }
        case OrderedJson::value_t::string: {
            const std::string& s = v.get_ref<const std::string&>();
            if (auto n = parse_whole_number(QString::fromStdString(s))) return *n;
            throw ValueError("invalid literal for int() with base 10: '" + s + "'");
        }
        default:
            throw TypeError(std::string("int() argument must be a string or a number, not '") + v.type_name() + "'");
    }
}

// A real: numbers and flags as they are, texts must spell a number.
double json_float(const OrderedJson& v) {
    switch (v.type()) {
        case OrderedJson::value_t::boolean:
            return v.get<bool>() ? 1.0 : 0.0;
        case OrderedJson::value_t::number_integer:
        case OrderedJson::value_t::number_unsigned:
        case OrderedJson::value_t::number_float:
            return v.get<double>();
        case OrderedJson::value_t::string: {
            const std::string t = strip_blanks_utf8(v.get_ref<const std::string&>());
            double d = 0.0;
            const char* b = t.data();
            const char* e = b + t.size();
            if (!t.empty() && *b == '+') ++b;
            const auto [ptr, ec] = std::from_chars(b, e, d);
            if (t.empty() || ec != std::errc() || ptr != e)
                throw ValueError("could not convert string to float: '" + v.get<std::string>() + "'");
            return d;
        }
        default:
            throw TypeError(std::string("float() argument must be a string or a real number, not '") + v.type_name() +
                            "'");
    }
}

// A value's text form.
QString json_text(const OrderedJson& v) {
    if (v.is_string()) return QString::fromStdString(v.get<std::string>());
    if (v.is_boolean()) return v.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    if (v.is_number_float()) return QString::fromStdString(format_float_repr(v.get<double>()));
    return QString::fromStdString(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

const OrderedJson* member(const OrderedJson& data, const char* key) {
    if (!data.is_object()) return nullptr;
    const auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
}

std::int64_t int_arg(const OrderedJson& data, const char* key, std::int64_t fallback) {
    const OrderedJson* v = member(data, key);
    if (!v || json_empty(*v)) return fallback;
    return json_int(*v);
}

// The first element of a list argument: none when the list is absent or empty, 0 when that
// element is empty. TypeError for a value that is no list.
std::optional<std::int64_t> first_of_list(const OrderedJson& data, const char* key) {
    const OrderedJson* v = member(data, key);
    if (!v || json_empty(*v)) return std::nullopt;
    if (!v->is_array()) throw TypeError(std::string(key) + " must be a list, not '" + v->type_name() + "'");
    const OrderedJson& first = v->front();
    return json_empty(first) ? 0 : json_int(first);
}

enum Area { PLAYLISTS, TRANSPORT, BOOKMARKS, WAVEFORM, AREAS };

}  // namespace

struct WebUiController::Asked {
    std::mutex lock;  // leaf
    std::optional<std::chrono::steady_clock::time_point> since[AREAS];
    bool playlists_current = false;

    // Whether to ask for the area now; when so, it counts as asked from now on.
    bool take(Area a) {
        std::lock_guard g(lock);
        if (a == PLAYLISTS && playlists_current) return false;
        const auto now = std::chrono::steady_clock::now();
        if (since[a] && now - *since[a] < std::chrono::milliseconds(ANSWER_WAIT_MS)) return false;
        since[a] = now;
        return true;
    }
    void answered(Area a) {
        std::lock_guard g(lock);
        since[a].reset();
        if (a == PLAYLISTS) playlists_current = true;
    }
    void playlists_behind() {
        std::lock_guard g(lock);
        playlists_current = false;
    }
};

namespace {

// Follows, on the remote's views thread, what the browser's requests got back and what leaves the playlists
// record behind the service. The playlists service may say that its whole state was replaced (the
// stored state at start, or an import) without sending it: pages that had asked before, and the
// state read, would go on showing the playlists from before (a page opened while the stored
// playlists were still being read showed none at all), so the browser asks for them again. Moves
// and sorts, whose indices are the service's own, leave the record behind too and are followed
// the same way once they are done, so the open pages never list tracks where they no longer are.
// (Removals and new orders the view applies itself.)
class AnswerFollower final : public DomainRouter {
public:
    AnswerFollower(std::shared_ptr<WebUiController::Asked> asked, std::shared_ptr<PlaylistsUIRouter> playlists)
        : _asked(std::move(asked)), _playlists(std::move(playlists)) {}
    bool op_filter(std::int64_t op) const override {
        switch (op) {
            case PLE_SNAPSHOT:
            case PLE_STATE_IMPORTED:
            case PLE_TRACKS_MOVED:
            case PLE_SORT_ORDER_CHUNK:
            case PLE_SORT_DONE:
            case TRE_STATE:
            case BME_STATE_CHANGED:
            case WFE_STATE:
                return true;
            default:
                return false;
        }
    }
    void request_initial_state() override {}
    void on_bus_msg(const BusMessage& m) override {
        switch (m.opcode) {
            case PLE_SNAPSHOT:
                return _asked->answered(PLAYLISTS);
            case PLE_STATE_IMPORTED:
            case PLE_TRACKS_MOVED:
            case PLE_SORT_DONE:
                _asked->playlists_behind();
                if (_asked->take(PLAYLISTS)) _playlists->request_initial_state();
                return;
            case TRE_STATE:
                return _asked->answered(TRANSPORT);
            case BME_STATE_CHANGED:
                return _asked->answered(BOOKMARKS);
            case WFE_STATE:
                return _asked->answered(WAVEFORM);
            default:
                return _asked->playlists_behind();
        }
    }

private:
    std::shared_ptr<WebUiController::Asked> _asked;
    std::shared_ptr<PlaylistsUIRouter> _playlists;
};

// Routers whose events are carried out on one of the remote's threads, in the order the bus
// delivered them. On the bus thread this only hands the event over, a copy of the message (its
// payload shared, not copied), so nothing the views do holds the bus.
class OnViewsThread final : public DomainRouter {
public:
    OnViewsThread(std::vector<DomainRouterPtr> routers, ControlDispatcher post, LoggerPtr logger, bool warn_slow)
        : _routers(std::make_shared<const std::vector<DomainRouterPtr>>(std::move(routers))),
          _post(std::move(post)),
          _logger(std::move(logger)),
          _warn_slow(warn_slow) {}

    bool op_filter(std::int64_t op) const override {
        for (const DomainRouterPtr& r : *_routers)
            if (r && r->op_filter(op)) return true;
        return false;
    }
    void request_initial_state() override {
        for (const DomainRouterPtr& r : *_routers)
            if (r) r->request_initial_state();
    }
    void on_bus_msg(const BusMessage& m) override {
        auto msg = std::make_shared<const BusMessage>(m);
        try {
            _post([routers = _routers, msg, logger = _logger, warn_slow = _warn_slow] {
                deliver(*routers, *msg, logger, warn_slow);
            });
        } catch (const ClosedError&) {
            // The remote is ending: its views take nothing more.
        }
    }

private:
    // As the gateway delivers on the desktop window's thread: each router that takes the event,
    // in order; one that fails ends the walk for this event, logged as the gateway's failures are.
    static void deliver(const std::vector<DomainRouterPtr>& routers, const BusMessage& msg, const LoggerPtr& logger,
                        bool warn_slow) {
        const auto begun = std::chrono::steady_clock::now();
        try {
            for (const DomainRouterPtr& r : routers)
                if (r && r->op_filter(msg.opcode)) r->on_bus_msg(msg);
        } catch (...) {
            log_current_error(logger, LogLevel::Error, "", "UiBusGateway callback failed");
        }
        if (!warn_slow) return;
        // Worded and bounded as the bus's own slow-handler warning: a long delivery here is a late
        // Pause on the pages.
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        if (sec > EventBus::SLOW_HANDLER_SEC)
            log_line(logger, LogLevel::Warning, "[WEB] ",
                     "handler of target " + std::to_string(msg.target) + " opcode " + std::to_string(msg.opcode) +
                         " took " + std::to_string(static_cast<long long>(sec * 1000.0)) + " ms on the remote's thread");
    }

    std::shared_ptr<const std::vector<DomainRouterPtr>> _routers;
    ControlDispatcher _post;
    LoggerPtr _logger;
    bool _warn_slow;
};

}  // namespace

WebUiController::WebUiController(std::shared_ptr<EventBus> bus, LoggerPtr logger, WebLimits limits)
    : event_bus(std::move(bus)) {
    broadcaster = std::make_shared<WebBroadcaster>(limits, logger);
    state_load = std::make_shared<WebStateLoad>();
    bus_handler = std::make_shared<UiBusHandler>(event_bus, T_UI, logger);
    bus_router = std::make_unique<UiBusRouter>(bus_handler, logger);
    playlists_view = std::make_shared<WebPlaylistsView>(broadcaster, state_load);
    transport_view = std::make_shared<WebTransportView>(broadcaster);
    bookmarks_view = std::make_shared<WebBookmarksView>(broadcaster, state_load);
    waveform_view = std::make_shared<WebWaveformView>(broadcaster);
    playlists_router = std::make_shared<PlaylistsUIRouter>(playlists_view);
    transport_router = std::make_shared<TransportUIRouter>(transport_view);
    coordinator_view = std::make_shared<WebCoordinatorView>(broadcaster);
    coordinator_router = std::make_shared<CoordinatorUIRouter>(coordinator_view);
    bookmarks_router = std::make_shared<BookmarksUIRouter>(bookmarks_view);
    waveform_router = std::make_shared<WaveFormUIRouter>(waveform_view);
    state_notice_view = std::make_shared<WebStateNoticeView>(broadcaster);
    state_notice_router = std::make_shared<StateNoticeUIRouter>(state_notice_view);
    add_notice_view = std::make_shared<WebAddNoticeView>(broadcaster);
    add_notice_router = std::make_shared<AddNoticeUIRouter>(add_notice_view);
    // No router for the effects chain, the book library or the media cache: their events are
    // dropped here, and the transport is never handed a GUI dispatcher by the browser.
    _asked = std::make_shared<Asked>();
    const std::vector<DomainRouterPtr> lists{playlists_router};
    const std::vector<DomainRouterPtr> views{transport_router,    coordinator_router, bookmarks_router,
                                             waveform_router,     state_notice_router, add_notice_router,
                                             std::make_shared<AnswerFollower>(_asked, playlists_router)};
    // Each router posts through the gateway, from whichever thread it runs on; it holds the
    // gateway weakly, as the main router's own publish does.
    std::weak_ptr<UiBusHandler> gateway = bus_handler;
    const QueuedPublishFn publish = [gateway](std::int64_t target, std::int64_t opcode, const QVariant& payload,
                                              std::int64_t corr_id) {
        if (auto g = gateway.lock()) return g->post(target, opcode, payload, corr_id);
        return false;
    };
    for (const auto* group : {&lists, &views})
        for (const DomainRouterPtr& r : *group) r->set_publish(publish);
    _lists = std::make_unique<ControlTaskThread>("VantoliWebLists", logger);
    _views = std::make_unique<ControlTaskThread>("VantoliWebViews", logger);
    // A large snapshot is expected to take its time on the playlists' thread; on the other a long
    // delivery is a fault, and is logged.
    bus_router->attach_routers({std::make_shared<OnViewsThread>(lists, _lists->dispatcher(), logger, false),
                                std::make_shared<OnViewsThread>(views, _views->dispatcher(), logger, true)});
    // The state read and the first page show what the services hold, not the views' empty
    // records: the Default playlist, the real volumes, from the start.
    request_initial_state();
    // Asked once: storage announces every later file it puts aside to every interface.
    state_notice_router->request_initial_state();
    // So is the launch service: it announces each later add's left-out files to every interface.
    add_notice_router->request_initial_state();
}

WebUiController::~WebUiController() { stop_views(); }

void WebUiController::stop_views(double seconds) {
    if (_lists) _lists->stop(seconds);
    if (_views) _views->stop(seconds);
}

void WebUiController::request_initial_state() {
    if (_asked->take(PLAYLISTS)) playlists_router->request_initial_state();
    if (_asked->take(TRANSPORT)) transport_router->request_initial_state();
    if (_asked->take(BOOKMARKS)) bookmarks_router->request_initial_state();
    if (_asked->take(WAVEFORM)) waveform_router->request_initial_state();
}

void WebUiController::dispatch_cmd(const std::string& cmd, const OrderedJson& data_in) {
    static const OrderedJson EMPTY = OrderedJson::object();
    const OrderedJson& data = json_empty(data_in) ? EMPTY : data_in;
    if (!data.is_object()) throw TypeError(std::string("command data must be an object, not '") + data.type_name() + "'");

    // The whole of what a page may ask: nothing outside these rows reaches the bus.
    if (cmd == "CMD_PLAY") return coordinator_router->request_play();
    if (cmd == "CMD_PAUSE") return coordinator_router->request_pause();
    if (cmd == "CMD_STOP") return coordinator_router->request_stop();
    if (cmd == "CMD_NEXT") return coordinator_router->request_next();
    if (cmd == "CMD_PREV") return coordinator_router->request_prev();
    if (cmd == "CMD_SEEK") {
        const OrderedJson* v = member(data, "VALUE");
        const double pos = (!v || json_empty(*v)) ? 0.0 : json_float(*v);
        return coordinator_router->request_seek(pos);
    }
    if (cmd == "CMD_AUDIO_DEVICES_RESCAN") return transport_router->request_rescan_audiodevices();
    if (cmd == "CMD_AUDIO_DEVICE_SELECT") {
        // Device 0 is a real device: only an absent or null index means none.
        const OrderedJson* v = member(data, "DEVICE_INDEX");
        const std::int64_t index = (!v || v->is_null()) ? -1 : json_int(*v);
        return transport_router->request_select_device_index(index);
    }
    if (cmd == "CMD_PLAYBACK_BACKEND_SELECT") {
        const OrderedJson* v = member(data, "BACKEND_ID");
        const QString id = (!v || json_empty(*v)) ? QString() : json_text(*v);
        return transport_router->request_select_backend(id);
    }
    if (cmd == "CMD_AUDIO_SAMPLERATE") return transport_router->request_set_samplerate(int_arg(data, "VALUE", 0));
    if (cmd == "CMD_VOLUME_A") {
        transport_router->request_set_volume(int_arg(data, "VALUE", 0));
        return;
    }
    if (cmd == "CMD_VOLUME_B") {
        transport_router->request_set_volume_back(int_arg(data, "VALUE", 0));
        return;
    }
    if (cmd == "CMD_MUTE_A") return transport_router->request_set_mute(-1);
    if (cmd == "CMD_MUTE_B") return transport_router->request_set_mute_back(-1);
    if (cmd == "CMD_SET_ACTIVE") return playlists_router->request_set_active(int_arg(data, "PID", 0));
    if (cmd == "CMD_TRACK_PLAY") {
        // The Default playlist is id 0: any pid a page names counts; a track id is always > 0.
        const std::optional<std::int64_t> pid = first_of_list(data, "PIDS");
        const std::optional<std::int64_t> tid = first_of_list(data, "TIDS");
        if (pid && tid && *tid > 0) coordinator_router->request_play_track(*pid, *tid);
        return;
    }
    if (cmd == "CMD_BOOKMARK_PLAY") {
        const std::int64_t id = int_arg(data, "ID", 0);
        if (id != 0) coordinator_router->request_play_bookmark(id);
        return;
    }
    if (cmd == "CMD_BOOKMARK_REMOVE") {
        const std::int64_t id = int_arg(data, "ID", 0);
        if (id != 0) bookmarks_router->request_delete(QString::number(id));
        return;
    }
    if (cmd == "CMD_BOOKMARK_CLEAR") return bookmarks_router->request_clear();
    // Any other name: nothing.
}

std::optional<WebCommand> normalise_command(const OrderedJson& message) {
    if (!message.is_object())
        throw TypeError(std::string("a command must be a JSON object, not '") + message.type_name() + "'");
    const OrderedJson* cmd = member(message, "cmd");
    if (!cmd || json_empty(*cmd)) cmd = member(message, "CMD");
    const OrderedJson* data = member(message, "data");
    if (!data || json_empty(*data)) data = member(message, "DATA");
    WebCommand out;
    if (!data || json_empty(*data))
        out.data = OrderedJson::object();
    else if (data->is_object())
        out.data = *data;
    else
        out.data = OrderedJson{{"VALUE", *data}};
    if (!cmd || json_empty(*cmd)) return std::nullopt;
    out.cmd = json_text(*cmd).toStdString();
    return out;
}

}  // namespace vantoli
