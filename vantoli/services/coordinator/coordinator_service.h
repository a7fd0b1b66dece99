#pragma once

// The playback coordinator: every play, pause, seek, next, previous, bookmark and stop command of
// the user interfaces, taken one at a time. A command that must know which track to play asks
// the playlists service (or first the bookmarks service) with a fresh correlation id and waits
// for the answer or its time-out before the next command runs; stop bypasses the queue.
//
// All of the coordinator's state changes on the bus thread: commands, answers, the transport's
// reports and the time-outs, which a timer thread of its own only posts back to the
// coordinator's target. The transport's finish of a track counts only for the track the
// coordinator last started and has not stopped since, so a finish that races a play, next or
// stop never moves playback on. While that track is the transport's, a plain play (play current
// or first) resumes it instead of picking a track and starting it over.
//
// After a start, and again after the listener's Stop, until a track has been played or the
// listener has sought, a plain play (play current or first, or a play of the selection) of the
// very track the resume point names (same playlist, track id and file) starts it where the resume
// point stands, not at its beginning: the coordinator asks the bookmarks service for the resume
// point once the track is resolved. (The resume point holds the stopped place by then: the
// program posts it as the Stop passes the bus, before any later command.)

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"

namespace vantoli {

class CoordinatorBusHandler;
class WorkerThread;

// The text of a play whose track is no longer in its playlist, sent in English: the desktop
// window translates it in the context "CoordinatorService" where it shows it.
inline constexpr const char* COORDINATOR_TRACK_NOT_FOUND_TEXT = QT_TRANSLATE_NOOP("CoordinatorService", "Track not found");
// The coordinator's other failures a listener reads, sent and translated the same way; a
// query's correlation number would tell them nothing, so none is added.
inline constexpr const char* COORDINATOR_TRACK_TIMEOUT_TEXT =
    QT_TRANSLATE_NOOP("CoordinatorService", "Track resolution timeout");
inline constexpr const char* COORDINATOR_BOOKMARK_TIMEOUT_TEXT =
    QT_TRANSLATE_NOOP("CoordinatorService", "Bookmark resolution timeout");
inline constexpr const char* COORDINATOR_BAD_BOOKMARK_TEXT =
    QT_TRANSLATE_NOOP("CoordinatorService", "Bookmark has no playlist/track");

// The time-outs of the coordinator's queries. Its thread only posts: when a query's time is up
// it posts the coordinator's internal time-out message to the coordinator's target, with the
// coordinator as sender, and posts it again every `repeat_sec` until the entry is cancelled, so
// a time-out lost on a full bus still arrives. The thread owns its state and may outlive this
// object by a moment.
class QueryTimer {
public:
    explicit QueryTimer(std::weak_ptr<EventBus> bus, double repeat_sec);
    // Ends the thread, waiting for it up to a second.
    ~QueryTimer();
    QueryTimer(const QueryTimer&) = delete;
    QueryTimer& operator=(const QueryTimer&) = delete;

    void schedule(std::int64_t corr_id, double seconds);
    // Only forgets the entry: a time-out already posted finds its query ended.
    void cancel(std::int64_t corr_id);

    struct State;

private:
    std::shared_ptr<State> _st;
    std::unique_ptr<WorkerThread> _thr;
};

class CoordinatorService : public std::enable_shared_from_this<CoordinatorService> {
public:
    static constexpr int DEFAULT_FIFO_MAX_SIZE = 32;
    static constexpr double DEFAULT_QUERY_TIMEOUT_SEC = 2.0;
    // A time-out message is posted again at this interval until its query has ended, so a time-out
    // lost on a full bus still arrives.
    static constexpr double TIMEOUT_REPOST_SEC = 1.0;

    // One waiting command.
    struct QueuedCommand {
        std::int64_t op = 0;
        QVariant payload;
    };

    // A track resolved for a plain play, waiting for the resume point.
    struct PendingPlay {
        std::int64_t playlist_id = 0;
        std::int64_t track_id = 0;
        QString path;
        QVariantMap meta;
    };

    // The one outstanding query. A bookmark play carries its bookmark id, and once the bookmark
    // is resolved, the start position (a fraction of the track). The resume point's lookup for
    // a plain play carries the track it found.
    struct ActiveQuery {
        std::int64_t corr_id = 0;
        std::int64_t origin_op = 0;
        std::int64_t requested_at_ms = 0;
        std::optional<std::int64_t> bookmark_id;
        std::optional<double> position;
        // The file a bookmark was made on; the track found for it must be that file.
        QString bookmark_path;
        std::optional<PendingPlay> pending;
    };

    // Builds the service and its bus gateway, which subscribes to the coordinator's target at
    // once. The queue bound is at least 4.
    static std::shared_ptr<CoordinatorService> create(std::shared_ptr<EventBus> event_bus,
                                                      LoggerPtr logger = {},
                                                      int fifo_max_size = DEFAULT_FIFO_MAX_SIZE,
                                                      double query_resolution_timeout_sec = DEFAULT_QUERY_TIMEOUT_SEC);
    // Leaves the bus and ends the timer thread.
    ~CoordinatorService();
    CoordinatorService(const CoordinatorService&) = delete;
    CoordinatorService& operator=(const CoordinatorService&) = delete;

    // --- entries, called by the gateway on the bus thread ---
    void on_command(std::int64_t op, const QVariant& payload);
    void on_track_resolved(std::int64_t corr_id, const QVariant& payload);
    void on_bookmark_resolved(std::int64_t corr_id, const QVariant& payload);
    void on_bookmark_resolve_failed(std::int64_t corr_id, const QVariant& payload);
    void on_transport_finished(const QVariant& payload);
    void on_transport_error(std::int64_t corr_id, const QVariant& payload);
    void _on_timeout(std::int64_t corr_id);

    // --- state, for logs and tests ---
    int fifo_max() const { return _fifo_max; }
    double timeout_sec() const { return _timeout_sec; }
    std::size_t queued_count() const;
    std::optional<ActiveQuery> active() const;
    // The (playlist id, track id) of the last play sent and not stopped or finished since.
    std::optional<std::pair<std::int64_t, std::int64_t>> playing() const;
    // Whether the next plain play of the resume point's track starts where it stands: true from
    // the start, and from a Stop, until a track is played or a seek is made.
    bool resume_armed() const;
    // Sets the correlation id issued last, so the next one is its successor.
    void _set_last_corr(std::int64_t corr);
    CoordinatorBusHandler& bus_handler() { return *_bus_handler; }

private:
    CoordinatorService(LoggerPtr logger, int fifo_max_size, double timeout_sec);

    void _process_if_idle();
    void _execute(const QueuedCommand& item);
    void _start_track_query(std::int64_t pl_opcode, const QVariant& pl_payload, std::int64_t origin_op,
                            std::optional<std::int64_t> bookmark_id = std::nullopt,
                            std::optional<double> position = std::nullopt, const QString& bookmark_path = QString());
    void _start_bookmark_query(std::int64_t bookmark_id);
    void _start_resume_lookup(std::int64_t origin_op, PendingPlay play);
    void _finish_resume_lookup(const ActiveQuery& rec, const QVariantMap* resume_point);
    // Makes the track's playlist active, selects it and starts it (at `position` when given).
    void _play(std::int64_t pid, std::int64_t tid, const QString& path, const QVariantMap& meta,
               std::optional<double> position);
    void _set_active(ActiveQuery active);
    std::optional<ActiveQuery> _take_matching(std::int64_t corr_id);
    void _critical_stop();
    void _enqueue(std::int64_t op, QVariant payload);
    std::int64_t _alloc_corr();
    static std::int64_t _now_ms();
    void _log(LogLevel level, const std::string& msg) const;

    void _handle_track_resolved(std::int64_t corr_id, const QVariant& payload);
    void _handle_bookmark_resolved(std::int64_t corr_id, const QVariantMap& bm);
    void _handle_bookmark_resolve_failed(std::int64_t corr_id, std::int64_t bid, const QString& reason,
                                         const QString& msg);

    // Senders; every message goes out through the gateway with the coordinator as sender.
    void _publish(std::int64_t target, std::int64_t opcode, const QVariant& payload = QVariant(),
                  std::int64_t corr_id = 0, std::int64_t reply_to = 0);
    void _emit_ui(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id = 0);
    void _cmd_playlists(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id = 0);
    void _cmd_bookmarks(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id = 0,
                        bool reply_to_playback = false);
    // Every stop the coordinator sends also forgets the track it last started.
    void _cmd_transport(std::int64_t opcode, const QVariant& payload);
    void _send_stop();

    std::unique_ptr<CoordinatorBusHandler> _bus_handler;
    const int _fifo_max;
    const double _timeout_sec;
    mutable std::mutex _lock;  // guards _q, _active, _playing and _resume_armed
    std::deque<QueuedCommand> _q;
    std::optional<ActiveQuery> _active;
    std::optional<std::pair<std::int64_t, std::int64_t>> _playing;
    bool _resume_armed = true;
    std::int64_t _next_corr = 1;
    LoggerPtr _logger;
    std::unique_ptr<QueryTimer> _timer;
};

}  // namespace vantoli
