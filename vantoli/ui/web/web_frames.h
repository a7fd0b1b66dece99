#pragma once

// The browser remote's frames and their broadcaster: what goes from the player to the pages, and
// how it gets from any thread onto the server's loop and out to every connected page.
//
// Producers (the views on the remote's own threads, the server on its own loop) hand the
// broadcaster a frame type and something that builds the frame's data; the broadcaster queues it
// to the server's loop, where it is turned into JSON text once per frame and sent to every page. No
// producer waits for a page, and the bus thread hands the views their events only.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantoli/core/logger.h"
#include "vantoli/core/json_text.h"
#include "vantoli/core/task_group.h"

class QTcpSocket;
class QWebSocket;

namespace vantoli {

// What one server lets its pages do to it.
struct WebLimits {
    // A larger WebSocket message closes its connection.
    std::int64_t max_message_bytes = 64 * 1024;
    // Pages open at once; a further upgrade is closed at once.
    int max_pages = 64;
    // Of those, pages from one peer address: a browser's tabs and windows of the remote fit, and
    // one host cannot hold the slots the others need. A further page from it is closed at once.
    int max_pages_per_peer = 16;
    // A page that lets more than this wait unsent is closed: Qt buffers instead of blocking.
    // What counts is what piles up: the frames waiting that nothing replaces, and what its socket
    // holds ahead of the frame it is taking now. That one frame and the one snapshot waiting
    // behind it do not count: each is one record's text at most, shared with every other page,
    // so two whole snapshots close together do not drop a page that drains.
    std::int64_t max_pending_bytes = 64LL * 1024 * 1024;
    // A page that drains nothing for this long while frames wait is closed.
    int stall_ms = 30000;
    // A page that connects, or a state read, before the player's stored state has reached the
    // views waits for it this long at most, then gets what the views hold (0: no wait). A large
    // library on a slow disk, on a busy machine, takes seconds.
    int state_wait_ms = 20000;
};

// Builds a frame's data on the server thread from what the producer captured.
using FrameData = std::function<OrderedJson()>;
// Appends a frame's data as JSON text on the server thread, written straight from what the
// producer captured: for data too large to build as a JSON tree first.
using FrameWriter = std::function<void(std::string& out)>;

// A frame's text, {"type": typ, "data": data}: built when first needed, on the server's loop,
// then shared by every page it goes to, as the very bytes that go on the wire.
class WebFrameText {
public:
    WebFrameText(std::string typ, FrameData data);
    WebFrameText(std::string typ, FrameWriter write);

    const std::string& typ() const { return _typ; }
    // The text as UTF-8, built anew at each call; throws what building the data throws.
    std::string utf8() const;
    // The frame as a page's socket takes it: one unmasked WebSocket text frame holding the text
    // (broken UTF-8 replaced). Built once, on whichever thread asks first; every page's socket
    // shares these bytes, none copies them. Empty when its data could not be built: such a frame
    // goes to no page.
    const QByteArray& wire();
    // The text the frame carries, as a page reads it.
    QByteArray payload();
    bool built() const;
    // Why the frame's data could not be built, to the first caller once it is built; empty for a
    // frame that was built, and for every later caller.
    std::string take_failure();

    // A frame large enough to hold up the server's loop (a whole playlists record) is built on
    // a worker of the broadcaster's, not on the loop.
    void build_apart() { _apart = true; }
    bool apart() const { return _apart; }
    // True for the first caller only: that one has the frame built.
    bool claim_build() { return !_claimed.exchange(true); }

private:
    void _write_text(std::string& out) const;

    std::string _typ;
    FrameData _data;
    FrameWriter _write;
    bool _apart = false;
    std::atomic<bool> _claimed{false};
    std::mutex _lock;  // held while the frame is built
    // Written once, before `_built` is set; read without the lock once it is, so a page never
    // waits on the lock while a worker builds the frame.
    std::optional<QByteArray> _wire;
    qsizetype _header = 0;  // the frame header's length within _wire
    std::string _failure;   // written with _wire
    std::atomic<bool> _failure_taken{false};
    std::atomic<bool> _built{false};
};

// One frame to the pages.
struct WsMessage {
    std::shared_ptr<WebFrameText> text;
    // Playlists frames only: the version of the playlists record a page holds once it has this
    // frame, and for a change of rows (not a whole snapshot) the version it applies to. A page
    // already at `version` or past it skips the frame; a page at another version than `base` gets
    // the current snapshot instead.
    std::uint64_t version = 0;
    std::uint64_t base = 0;

    static WsMessage of(const std::string& typ, FrameData data);
    static WsMessage of(const std::string& typ, OrderedJson data);
    static WsMessage written(const std::string& typ, FrameWriter write);
    const std::string& typ() const { return text->typ(); }
    bool is_snapshot() const { return version != 0 && base == 0; }
};

// Carries frames from any thread to every page connected to one server. Each page has a queue of
// its own: a frame goes to its socket once the frames before it have mostly left, so a page that
// reads slowly holds at most one snapshot waiting (a newer one replaces it, and the row changes
// before it), and a page that lets too much wait, or drains nothing for the stall time, is closed.
// A frame's bytes are built once and handed to every page's socket as they are, without a copy;
// a whole playlists record is built on a worker (thread "VantoliWebText"), so the loop goes on
// serving requests and other pages meanwhile, and the page's frames of other areas go past it
// (its playlists frames wait for it, in order). A frame of another area is queued ahead of the
// playlists' frames already waiting: a Pause's new state never waits behind a library's rows.
class WebBroadcaster : public std::enable_shared_from_this<WebBroadcaster> {
public:
    // A frame lost to a failure is logged to `logger`.
    explicit WebBroadcaster(WebLimits limits = {}, LoggerPtr logger = {});
    ~WebBroadcaster();
    WebBroadcaster(const WebBroadcaster&) = delete;
    WebBroadcaster& operator=(const WebBroadcaster&) = delete;

    // The object whose thread runs the server's loop; frames handed over before are dropped.
    void set_loop(QObject* loop);
    // The loop object is going away: every later hand-over fails with ClosedError, and a frame
    // still being built apart is sent nowhere.
    void close_loop();
    // Waits up to `seconds` for the frames being built apart; true when none is.
    bool join_builders(double seconds);
    // Stops the builds under way (a playlists record's text that sees the token ends between its
    // tracks) and refuses new ones: the remote is ending.
    void cancel_builders();
    // What a build of a playlists record's text looks at (see WebPlaylistsRecord).
    const CancelToken& builders_token() const { return _builders.token(); }
    // Runs `build` on a worker of the broadcaster's (thread "VantoliWebText"), then `then` on the
    // server's loop, unless the loop has closed meanwhile; false, with neither run, when no worker
    // can be had (the builders stopped, no thread). What both capture must be theirs to keep: the
    // worker may outlive the loop.
    bool build_apart(std::function<void()> build, std::function<void()> then);
    // Any thread: runs `task` on the server's loop later; dropped before the loop is set and once
    // it has closed.
    void run_on_loop(std::function<void()> task);
    // The current playlists record as a snapshot frame, for a page that has fell behind it.
    void set_playlists_source(std::function<WsMessage()> source);

    // Loop thread only. A page is its WebSocket and the socket under it: frames, built once,
    // are written to that socket as they stand, while the WebSocket reads and closes.
    void add(QWebSocket* ws, QTcpSocket* socket);
    void remove(QWebSocket* ws);
    std::size_t client_count() const { return _pages.size(); }
    // Adds a page and queues the frames to it alone (its greeting).
    void greet(QWebSocket* ws, QTcpSocket* socket, const std::vector<WsMessage>& frames);
    // The most that waits for any one page, in its queue and in its socket.
    std::int64_t largest_pending() const;
    // Frames queued to pages and not yet handed to their sockets, all pages together.
    std::size_t frames_waiting() const;

    // Any thread; returns at once. A playlists snapshot that a newer one overtakes before the loop
    // gets to it is dropped, since each is complete.
    void schedule(WsMessage msg);
    void schedule_broadcast(const std::string& typ, FrameData data);
    void schedule_broadcast(const std::string& typ, OrderedJson data);
    void schedule_text(const std::string& typ, FrameWriter write);

    // Loop thread: queues one frame to every page, dropping pages that have let too much wait.
    void broadcast(const WsMessage& msg);
    // Loop thread: closes pages that have drained nothing for the stall time with frames waiting.
    // True when a page still has something waiting, so the next check is due; false when none
    // has, and nothing can stall until a frame waits again (`on_waiting` tells when).
    bool drop_stalled();
    // Loop thread: runs when something begins to wait for a page while no check is due, so the
    // stall check runs only while a page may stall and an idle remote sleeps.
    void set_on_waiting(std::function<void()> on_waiting) { _on_waiting = std::move(on_waiting); }

    // The frame's text: compact JSON, non-ASCII as UTF-8, invalid text replaced, non-finite
    // numbers as null.
    static std::string serialise(const std::string& typ, OrderedJson data);
    // The text of one frame as it goes to the pages.
    static std::string frame_text(const WsMessage& msg);

    // Frames turned into text so far (each once, whatever the number of pages).
    std::uint64_t frames_serialised() const { return _serialised.load(); }

private:
    // The loop and the frames handed over to it, not yet queued to the pages: one turn of the loop
    // takes them, the other areas' first, so a Pause's new state never waits in the loop's events
    // behind the tens of thousands of row changes an import brings.
    struct Loop {
        std::mutex m;
        QObject* target = nullptr;
        std::deque<WsMessage> others, playlists;
        bool turn_posted = false;  // a turn is among the loop's events
    };
    struct Queued {
        std::shared_ptr<WebFrameText> text;
        bool playlists = false;
        bool snapshot = false;   // a whole playlists record: the next one replaces it
        std::int64_t bytes = 0;  // known once built; 0 before
    };
    struct Page;
    Page* _page(QWebSocket* ws);
    // `ahead_of_playlists`: a frame of another area goes ahead of the playlists' frames waiting
    // behind the other areas' last one (broadcasts); a greeting's frames keep their order.
    void _queue(Page& p, const WsMessage& msg, bool ahead_of_playlists);
    void _queue_snapshot(Page& p, const WsMessage& msg);
    bool _pump(Page& p);
    void _pump_all();
    // Posts the loop's next turn over the frames handed over; `loop.m` held.
    void _post_turn(const std::shared_ptr<Loop>& loop);
    // Loop thread: queues the frames handed over to the pages for a few milliseconds, the other
    // areas' first; what is left goes on a later turn, after the loop's other events.
    void _take_handed_over(const std::shared_ptr<Loop>& loop);
    // Loop thread: broadcast(), its failure logged and the frame lost alone.
    void _broadcast_logged(const WsMessage& msg);
    // Has a frame built on a worker; the pages waiting for it go on once it is. True when the
    // frame is ready now.
    bool _build_apart(const std::shared_ptr<WebFrameText>& text);
    void _drop(QWebSocket* ws);
    std::shared_ptr<Loop> _current_loop() const;
    void _log_lost(WebFrameText& text) const;

    std::function<void()> _on_waiting;
    // Whether a stall check is due: something waited for a page at the last look.
    bool _watching = false;
    WebLimits _limits;
    LoggerPtr _logger;
    mutable std::mutex _loop_lock;  // leaf: only around reading or replacing _loop
    std::shared_ptr<Loop> _loop;
    std::function<WsMessage()> _playlists_source;
    std::vector<std::unique_ptr<Page>> _pages;
    TaskGroup _builders;
    std::atomic<std::uint64_t> _latest_snapshot{0};
    std::atomic<std::uint64_t> _serialised{0};
};

// A bus payload value as JSON: maps, sequences, texts, numbers, flags and none; bytes as UTF-8
// text; anything nested deeper than a page could need, or of another kind, as null.
OrderedJson json_of_variant(const QVariant& v);

}  // namespace vantoli
