#pragma once

// The browser remote's frames and their broadcaster: what goes from the player to the pages, and
// how it gets from any thread onto the server's loop and out to every connected page.
//
// Producers (the views on the bus thread, the server on its own loop) hand the broadcaster a
// frame type and something that builds the frame's data; the broadcaster queues it to the
// server's loop, where it is turned into JSON text once per frame and sent to every page. The bus
// thread never waits for a page and never serialises.

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vantoli/core/json_text.h"

class QWebSocket;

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

// A bus payload value as JSON: maps, sequences, texts, numbers, flags and none; bytes as UTF-8
// text; anything nested deeper than a page could need, or of another kind, as null.
OrderedJson json_of_variant(const QVariant& v);

}  // namespace vantoli
