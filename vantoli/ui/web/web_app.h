#pragma once

// The browser remote: an HTTP and WebSocket server on the local network that mirrors the
// playlists, transport, bookmarks and waveform to every open page and turns the pages' commands
// into bus requests through the same domain routers the desktop window uses.
//
// Threads. The server, its routes, its WebSockets and every frame sent run on one Qt event loop
// (the thread that created the application). The browser views are driven by their routers on
// the bus thread: each keeps its state as an immutable snapshot that an operation replaces
// whole, and hands frames that merely hold such snapshots to the broadcaster, which queues them
// to the server's loop; they are turned into JSON text there, once per frame. The bus thread
// never waits for a page and never serialises.
//
// The remote has no password: anyone who reaches the port can control playback. What it does
// refuse: requests whose Host is a name other than this machine's (a hostile name resolving to
// this address), WebSocket upgrades and POSTs whose Origin is another site, any path outside the
// route table, and any command outside the fixed table of the controller.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vantoli/core/event_bus.h"
#include "vantoli/core/json_text.h"
#include "vantoli/core/logger.h"
#include "vantoli/ui_bindings/core/bookmarks_router.h"
#include "vantoli/ui_bindings/core/coordinator_router.h"
#include "vantoli/ui_bindings/core/playlists_router.h"
#include "vantoli/ui_bindings/core/transport_router.h"
#include "vantoli/ui_bindings/core/ui_bus_handler.h"
#include "vantoli/ui_bindings/core/ui_bus_router.h"
#include "vantoli/ui_bindings/core/waveform_router.h"
#include "vantoli/ui_bindings/core/views.h"

class QWebSocket;
class QTimer;

namespace vantoli {

// What one server lets its pages do to it.
struct WebLimits {
    // A larger WebSocket message closes its connection.
    std::int64_t max_message_bytes = 64 * 1024;
    // Pages open at once; a further upgrade is closed at once.
    int max_pages = 64;
    // A page that lets more than this wait unsent is closed: Qt buffers instead of blocking.
    std::int64_t max_pending_bytes = 64LL * 1024 * 1024;
    // A page that drains nothing for this long while frames wait is closed.
    int stall_ms = 30000;
};

// ---------------------------------------------------------------- frames

// Builds a frame's data on the server thread from what the producer captured.
using FrameData = std::function<OrderedJson()>;
// Appends a frame's data as JSON text on the server thread, written straight from what the
// producer captured: for data too large to build as a JSON tree first.
using FrameWriter = std::function<void(std::string& out)>;

// One frame to the pages: {"type": typ, "data": data}, the data from `write` when it is set.
struct _WsMsg {
    std::string typ;
    FrameData data;
    std::uint64_t seq = 0;  // playlists snapshots only: its place among them
    FrameWriter write;
};

// Carries frames from any thread to every page connected to one server.
class _Broadcaster : public std::enable_shared_from_this<_Broadcaster> {
public:
    explicit _Broadcaster(WebLimits limits = {});
    ~_Broadcaster();
    _Broadcaster(const _Broadcaster&) = delete;
    _Broadcaster& operator=(const _Broadcaster&) = delete;

    // The object whose thread runs the server's loop; frames handed over before are dropped.
    void set_loop(QObject* loop);
    // The loop object is going away: every later hand-over fails with ClosedError.
    void close_loop();

    // Loop thread only.
    void add(QWebSocket* ws);
    void remove(QWebSocket* ws);
    std::size_t client_count() const { return _clients.size(); }

    // Any thread; returns at once. Pending playlists snapshots collapse to the newest, since
    // each is complete.
    void schedule_broadcast(const std::string& typ, FrameData data);
    void schedule_broadcast(const std::string& typ, OrderedJson data);
    void schedule_text(const std::string& typ, FrameWriter write);

    // Loop thread: sends one frame to every page, dropping pages whose send fails or that have
    // let too much wait.
    void broadcast(const _WsMsg& msg);
    // Loop thread: closes pages that have drained nothing for the stall time with frames waiting.
    void drop_stalled();

    // The frame's text: compact JSON, non-ASCII as UTF-8, invalid text replaced, non-finite
    // numbers as null.
    static std::string serialise(const std::string& typ, OrderedJson data);
    // The text of one frame as it goes to the pages.
    static std::string frame_text(const _WsMsg& msg);

    // Frames turned into text so far (each once, whatever the number of pages).
    std::uint64_t frames_serialised() const { return _serialised.load(); }

private:
    struct Loop {
        std::mutex m;
        QObject* target = nullptr;
    };
    struct Client {
        QPointer<QWebSocket> ws;
        std::shared_ptr<std::chrono::steady_clock::time_point> last_progress;
    };
    void _drop(QWebSocket* ws);
    void _schedule(_WsMsg msg);

    WebLimits _limits;
    std::atomic<std::shared_ptr<Loop>> _loop;
    std::vector<Client> _clients;
    std::atomic<std::uint64_t> _snapshot_seq{0};
    std::atomic<std::uint64_t> _serialised{0};
};

// ---------------------------------------------------------------- views

// What a track's row holds besides its id and path. Rows with equal details share one: tracks
// added before their tags are read all have the same, so a large add claims little memory.
struct WebTrackDetails {
    std::int64_t dur_ms = 0, sample_rate = 0, bitrate = 0, channels = 0, file_size = 0;
    QString title, artist, album;
    QString ext;
    QString technical_info;
    bool operator==(const WebTrackDetails&) const = default;
};

// One track as the pages get it.
struct WebTrackPayload {
    std::int64_t id = 0;
    QString path;
    std::shared_ptr<const WebTrackDetails> details;  // never null
};
// A piece of a playlist: tracks in order, and the range of their ids, so an update by id looks
// only into the pieces that may hold it (ids mostly grow as tracks are added).
class WebTrackChunk {
public:
    void reserve(std::size_t n) { _rows.reserve(n); }
    void push_back(WebTrackPayload&& t) {
        _min_id = _rows.empty() ? t.id : std::min(_min_id, t.id);
        _max_id = _rows.empty() ? t.id : std::max(_max_id, t.id);
        _rows.push_back(std::move(t));
    }
    // Replaces the row at `k`; the id range only widens, so it still holds every id here.
    void replace(std::size_t k, WebTrackPayload&& t) {
        _min_id = std::min(_min_id, t.id);
        _max_id = std::max(_max_id, t.id);
        _rows.at(k) = std::move(t);
    }

    std::size_t size() const { return _rows.size(); }
    bool empty() const { return _rows.empty(); }
    const WebTrackPayload& operator[](std::size_t k) const { return _rows[k]; }
    std::vector<WebTrackPayload>::const_iterator begin() const { return _rows.begin(); }
    std::vector<WebTrackPayload>::const_iterator end() const { return _rows.end(); }
    // Whether an id may be here (never false for an id that is).
    bool may_hold(std::int64_t id) const { return id >= _min_id && id <= _max_id; }
    std::int64_t min_id() const { return _min_id; }
    std::int64_t max_id() const { return _max_id; }

private:
    std::vector<WebTrackPayload> _rows;
    std::int64_t _min_id = 0, _max_id = 0;
};

struct WebPlaylistEntry {
    // Tracks per piece; every piece but the last is full.
    static constexpr std::size_t CHUNK_TRACKS = 512;

    std::int64_t id = 0;
    QString name;
    // Tracks in order, in shared pieces that never change once in a record: an edit copies only
    // the pieces it changes, and records before and after it share the others.
    std::vector<std::shared_ptr<const WebTrackChunk>> chunks;
    std::size_t track_count() const;
};

struct WebPlaylistsState {
    std::int64_t active_id = 0;
    std::vector<WebPlaylistEntry> playlists;
};
OrderedJson to_json(const WebPlaylistsState& s);
// Appends the same record as compact JSON text, exactly as to_json(s) would be dumped, written
// straight from the tracks: a 100,000-track record built as a JSON tree first costs several times
// as much.
void write_json(std::string& out, const WebPlaylistsState& s);

class WebPlaylistsView : public PlaylistsView {
public:
    explicit WebPlaylistsView(std::shared_ptr<_Broadcaster> bc);

    bool offers(Op op) const override;
    void apply_snapshot(const QVariant& playlists, std::int64_t active_id, std::int64_t repeat_mode,
                        std::int64_t order_mode) override;
    void add_playlist(std::int64_t pid, const QString& name) override;
    void rename_playlist(std::int64_t pid, const QString& name) override;
    void remove_playlist(std::int64_t pid) override;
    void set_active_playlist(std::int64_t pid) override;
    void append_tracks(std::int64_t pid, const QList<TrackListItem>& items) override;
    void apply_tracks_meta(std::int64_t pid, const QVariant& items) override;

    // The current state, whole; never changes once handed out.
    std::shared_ptr<const WebPlaylistsState> state() const { return _state.load(); }
    void _emit_snapshot();

    // One row (a TrackListItem, or a sequence read by position) as the pages get it; throws for
    // a row that is too short or whose values do not convert.
    static WebTrackPayload _track_payload(const QVariant& item);
    static WebTrackPayload _track_payload(const TrackListItem& item);

private:
    void _replace(std::shared_ptr<const WebPlaylistsState> s);

    std::shared_ptr<_Broadcaster> _bc;
    std::atomic<std::shared_ptr<const WebPlaylistsState>> _state;
};

struct WebDeviceEntry {
    QString name, api;
    std::int64_t max_out = 0;
    std::int64_t device_index = -1;
};

struct WebTransportState {
    enum class Extra { backends, selected_backend_id, backend_switching };

    std::int64_t device_index = -1, samplerate = 0, resample = 0;
    std::int64_t gain_a = 0, gain_b = 0, mute_a = 0, mute_b = 0;
    std::shared_ptr<const std::vector<WebDeviceEntry>> devices;
    double pos_norm = 0.0;
    std::int64_t duration_ms = 0;
    std::int64_t play_pid = 0, play_tid = 0;
    QString play_path;
    std::int64_t play_state = 0;
    double play_pos = 0.0;
    std::int64_t play_dur_ms = 0;
    // Keys that join the record when first received, in that order.
    std::vector<Extra> extras;
    QVariantList backends;
    QString selected_backend_id;
    bool backend_switching = false;
};
OrderedJson to_json(const WebTransportState& s);

class WebTransportView : public TransportView {
public:
    explicit WebTransportView(std::shared_ptr<_Broadcaster> bc);

    bool offers(Op op) const override;
    void set_play_progress(const QVariant& position, const QVariant& duration_ms, const QVariant& channels,
                           const QVariant& rms_dbfs, const QVariant& peak_dbfs, const QVariant& rms_hold_dbfs,
                           const QVariant& peak_hold_dbfs, const QVariant& frame_index) override;
    void sync_audio_menu_state(const AudioMenuState& menu) override;
    void on_playback_state_changed(std::int64_t pid, std::int64_t tid, const QString& path, std::int64_t state,
                                   double pos, std::int64_t dur_ms) override;

    std::int64_t get_mute_a() const { return _mute_a; }
    std::int64_t get_mute_b() const { return _mute_b; }
    std::shared_ptr<const WebTransportState> state() const { return _state.load(); }

private:
    std::shared_ptr<_Broadcaster> _bc;
    std::int64_t _progress_div = 10;
    std::int64_t _progress_msg_cnt = 0;
    std::int64_t _mute_a = 0, _mute_b = 0;
    std::atomic<std::shared_ptr<const WebTransportState>> _state;
};

struct WebBookmarksState {
    std::int64_t version = 2;
    std::int64_t next_id = 1;
    QVariantList bookmarks;       // the records as the service sent them
    QVariant last_playing_bookmark;  // a record, or none
};
OrderedJson to_json(const WebBookmarksState& s);

class WebBookmarksView : public BookmarksView {
public:
    explicit WebBookmarksView(std::shared_ptr<_Broadcaster> bc);

    bool offers(Op op) const override;
    void set_state(const QVariant& state) override;

    std::shared_ptr<const WebBookmarksState> state() const { return _state.load(); }

private:
    std::shared_ptr<_Broadcaster> _bc;
    std::atomic<std::shared_ptr<const WebBookmarksState>> _state;
};

struct WebWaveformState {
    QString wave_id;
    std::int64_t points = 0;
    std::int64_t duration_ms = 0;
    bool has_chunks = false;
    std::optional<QString> path;  // joins the record with the first wave
};
OrderedJson to_json(const WebWaveformState& s);

class WebWaveformView : public WaveFormView {
public:
    explicit WebWaveformView(std::shared_ptr<_Broadcaster> bc);

    bool offers(Op op) const override;
    void set_state(const QVariant& state, const QVariant& reason) override;
    void begin_wave(const QVariant& wave_id, const QVariant& path, const QVariant& points,
                    const QVariant& duration_ms) override;
    void apply_chunk(const QVariant& wave_id, const QVariant& start, const QVariant& mins,
                     const QVariant& maxs) override;
    void finish_wave(const QVariant& wave_id) override;
    void show_error(const QVariant& message) override;

    std::shared_ptr<const WebWaveformState> state() const { return _state.load(); }

private:
    std::shared_ptr<_Broadcaster> _bc;
    QString _wave_id;
    std::int64_t _points = 0;
    std::int64_t _duration_ms = 0;
    bool _has_any_chunk = false;
    std::atomic<std::shared_ptr<const WebWaveformState>> _state;
};

// A bus payload value as JSON: maps, sequences, texts, numbers, flags and none; bytes as UTF-8
// text; anything nested deeper than a page could need, or of another kind, as null.
OrderedJson json_of_variant(const QVariant& v);

// ---------------------------------------------------------------- controller

// The browser remote as one more user interface on the UI target: its gateway, routers, views
// and broadcaster, and the fixed table of commands a page may send.
class WebUiController {
public:
    explicit WebUiController(std::shared_ptr<EventBus> event_bus, LoggerPtr logger = nullptr, WebLimits limits = {});
    WebUiController(const WebUiController&) = delete;
    WebUiController& operator=(const WebUiController&) = delete;

    // Asks the playlists, transport, bookmarks and waveform services for their state.
    void request_initial_state();
    // Carries out one command of the table; any other name does nothing. `data` is an object
    // (none or empty counts as {}). Throws ValueError or TypeError, before posting anything, for
    // an argument that does not convert.
    void dispatch_cmd(const std::string& cmd, const OrderedJson& data);

    std::shared_ptr<EventBus> event_bus;
    std::shared_ptr<_Broadcaster> broadcaster;
    std::shared_ptr<UiBusHandler> bus_handler;
    std::unique_ptr<UiBusRouter> bus_router;
    std::shared_ptr<WebPlaylistsView> playlists_view;
    std::shared_ptr<WebTransportView> transport_view;
    std::shared_ptr<WebBookmarksView> bookmarks_view;
    std::shared_ptr<WebWaveformView> waveform_view;
    std::shared_ptr<PlaylistsUIRouter> playlists_router;
    std::shared_ptr<TransportUIRouter> transport_router;
    std::shared_ptr<CoordinatorUIRouter> coordinator_router;
    std::shared_ptr<BookmarksUIRouter> bookmarks_router;
    std::shared_ptr<WaveFormUIRouter> waveform_router;
};

// The command and its arguments a page's message or POST body names ("cmd"/"CMD",
// "data"/"DATA"; a bare value becomes {"VALUE": value}); none when it names no command. Throws
// TypeError for a value that is no JSON object.
struct WebCommand {
    std::string cmd;
    OrderedJson data;
};
std::optional<WebCommand> normalise_command(const OrderedJson& message);

// ---------------------------------------------------------------- server application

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

struct WebOptions {
    WebLimits limits;
    // The logo file; empty: "ui/resources/images/web_vantoli_logo.png" beside the program.
    QString logo_path;
};

class WebHttpServer;

class WebApp : public QObject {
    Q_OBJECT
public:
    WebApp(std::shared_ptr<EventBus> event_bus, LoggerPtr logger, WebOptions options);
    ~WebApp() override;

    // Binds the server, then (only then) lets frames flow and posts UI_EV_WEB_READY. Returns the
    // port listened on; Error "Failed to listen on <host>:<port>" when it cannot bind.
    int listen(const QString& host, int port);

    // Answers one plain HTTP request (not an upgrade).
    WebAnswer handle_request(const WebRequest& request);
    // Handles one text message of a page; false when the page's connection is to end.
    bool handle_ws_text(const QString& text);

    WebUiController& controller() { return *_controller; }
    std::size_t page_count() const { return _pages.size(); }

    static constexpr const char* TITLE = "Vantoli Web UI";

private:
    void _on_ws_pending();
    void _accept(QWebSocket* ws);
    void _end(QWebSocket* ws, int close_code, const QString& reason = QString());
    QByteArray _state_json() const;
    QString _logo_path() const;

    std::shared_ptr<EventBus> _bus;
    LoggerPtr _logger;
    WebOptions _options;
    QString _local_host_name;
    std::unique_ptr<WebUiController> _controller;
    WebHttpServer* _server = nullptr;
    QTimer* _stall_timer = nullptr;
    std::set<QWebSocket*> _pages;
};

// Creates the application on the calling thread, which then runs its event loop. The controller
// follows the bus at once; frames flow once `listen` has succeeded.
std::unique_ptr<WebApp> create_web_app(std::shared_ptr<EventBus> event_bus, LoggerPtr logger = nullptr,
                                       WebOptions options = {});

}  // namespace vantoli
