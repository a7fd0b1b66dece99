#include "vantoli/services/coordinator/coordinator_service.h"

#include <QVariantList>
#include <QVariantMap>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <vector>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/core/worker_thread.h"
#include "vantoli/domain/bookmark_models.h"
#include "vantoli/services/coordinator/coordinator_bus_handler.h"
#include "vantoli/services/playlist/playlists_core.h"

namespace vantoli {

using namespace payload;

namespace {

const std::string LOG_TAG = "[COORD] ";

constexpr std::int64_t CORR_MAX = 2147483647;

// A track id that a play of the selection compares with 0: numbers only.
bool is_positive_number(const QVariant& v) {
    if (number_kind(v) == NumberKind::None) return false;
    return v.toDouble() > 0.0;
}

QString quoted(const QString& text) {
    QString out = text;
    out.replace(u'\\', QLatin1String("\\\\")).replace(u'\'', QLatin1String("\\'"));
    return u'\'' + out + u'\'';
}

}  // namespace

// ---------------------------------------------------------------- query timer

struct QueryTimer::State {
    using Clock = std::chrono::steady_clock;

    std::mutex m;
    std::condition_variable cv;
    std::map<std::int64_t, Clock::time_point> due;
    // Read under `m`; the close cancels before it takes `m` to wake the loop, so no wait misses it.
    CancelToken stop;
    std::weak_ptr<EventBus> bus;
    double repeat_sec = 1.0;

    static Clock::duration span(double seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
    }

    static void loop(const std::shared_ptr<State>& self) {
        std::unique_lock lk(self->m);
        while (!self->stop.cancelled()) {
            if (self->due.empty()) {
                self->cv.wait(lk);
                continue;
            }
            auto first = std::min_element(self->due.begin(), self->due.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
            const auto now = Clock::now();
            if (now < first->second) {
                // A copy: a cancel while this waits erases the entry, and the wait reads its
                // deadline again on waking.
                const Clock::time_point deadline = first->second;
                self->cv.wait_until(lk, deadline);
                continue;
            }
            std::vector<std::int64_t> fire;
            for (auto& [corr, when] : self->due)
                if (when <= now) {
                    fire.push_back(corr);
                    when = now + span(self->repeat_sec);
                }
            lk.unlock();
            if (auto b = self->bus.lock())
                for (std::int64_t corr : fire)
                    b->post(BusMessage(T_PLAYBACK, PB_INTERNAL_QUERY_TIMEOUT, QVariantList{qint(corr)}, corr, 0,
                                       T_PLAYBACK));
            lk.lock();
        }
    }
};

QueryTimer::QueryTimer(std::weak_ptr<EventBus> bus, double repeat_sec)
    : _st(std::make_shared<State>()), _thr(std::make_unique<WorkerThread>()) {
    _st->bus = std::move(bus);
    _st->repeat_sec = repeat_sec;
    auto st = _st;
    _thr->start("CoordinatorTimer", [st] { State::loop(st); });
}

QueryTimer::~QueryTimer() {
    _st->stop.cancel();
    {
        std::lock_guard g(_st->m);
        _st->due.clear();
    }
    _st->cv.notify_all();
    // The thread only waits and posts; should it not end in time it ends on its own, with the
    // state it owns.
    _thr->join_for(1.0);
}

void QueryTimer::schedule(std::int64_t corr_id, double seconds) {
    {
        std::lock_guard g(_st->m);
        _st->due[corr_id] = State::Clock::now() + State::span(seconds);
    }
    _st->cv.notify_all();
}

void QueryTimer::cancel(std::int64_t corr_id) {
    std::lock_guard g(_st->m);
    _st->due.erase(corr_id);
}

std::shared_ptr<CoordinatorService> CoordinatorService::create(std::shared_ptr<EventBus> event_bus, LoggerPtr logger,
                                                               int fifo_max_size, double query_resolution_timeout_sec) {
    std::shared_ptr<CoordinatorService> svc(
        new CoordinatorService(std::move(logger), fifo_max_size, query_resolution_timeout_sec));
    svc->_timer = std::make_unique<QueryTimer>(event_bus, TIMEOUT_REPOST_SEC);
    svc->_bus_handler = std::make_unique<CoordinatorBusHandler>(std::move(event_bus), svc->weak_from_this(), svc->_logger);
    return svc;
}

CoordinatorService::CoordinatorService(LoggerPtr logger, int fifo_max_size, double timeout_sec)
    : _fifo_max(std::max(4, fifo_max_size)),
      _timeout_sec(timeout_sec),
      _logger(std::move(logger)) {}

CoordinatorService::~CoordinatorService() {
    _bus_handler.reset();
    _timer.reset();
}

// ---------------------------------------------------------------- state for tests

std::size_t CoordinatorService::queued_count() const {
    std::lock_guard g(_lock);
    return _q.size();
}

std::optional<CoordinatorService::ActiveQuery> CoordinatorService::active() const {
    std::lock_guard g(_lock);
    return _active;
}

std::optional<std::pair<std::int64_t, std::int64_t>> CoordinatorService::playing() const {
    std::lock_guard g(_lock);
    return _playing;
}

bool CoordinatorService::resume_armed() const {
    std::lock_guard g(_lock);
    return _resume_armed;
}

void CoordinatorService::_set_last_corr(std::int64_t corr) {
    std::lock_guard g(_lock);
    _next_corr = corr;
}

// ---------------------------------------------------------------- queue

void CoordinatorService::_enqueue(std::int64_t op, QVariant payload) {
    std::lock_guard g(_lock);
    // A full queue loses its newest waiting command, never the one arriving.
    if (static_cast<int>(_q.size()) >= _fifo_max) _q.pop_back();
    _q.push_back(QueuedCommand{op, std::move(payload)});
}

void CoordinatorService::on_command(std::int64_t op, const QVariant& payload) {
    if (op == PB_CMD_STOP) {
        _critical_stop();
        {
            // The listener stopped: the resume point keeps the place, and the next plain play of
            // that track starts there, as the first one after a start does.
            std::lock_guard g(_lock);
            _resume_armed = true;
        }
        return;
    }
    _enqueue(op, payload);
    _process_if_idle();
}

void CoordinatorService::_process_if_idle() {
    // Commands that start no query run one after another until one starts a query.
    for (;;) {
        QueuedCommand item;
        {
            std::lock_guard g(_lock);
            if (_active || _q.empty()) return;
            item = std::move(_q.front());
            _q.pop_front();
        }
        try {
            _execute(item);
        } catch (const std::exception& e) {
            // A command that fails is lost; the ones behind it still run.
            _log(LogLevel::Error, "command op=" + std::to_string(item.op) + " failed: " + e.what());
        } catch (...) {
            _log(LogLevel::Error, "command op=" + std::to_string(item.op) + " failed");
        }
    }
}

void CoordinatorService::_execute(const QueuedCommand& item) {
    const std::int64_t op = item.op;
    switch (op) {
        case PB_CMD_PAUSE:
            _cmd_transport(TR_CMD_PAUSE, QVariantList{});
            return;
        case PB_CMD_SEEK: {
            double pos = 0.0;
            if (auto t = as_tuple(item.payload); t && t->size() == 1)
                if (auto f = to_float(t->at(0))) pos = std::clamp(*f, 0.0, 1.0);
            {
                // The listener chose a place: the resume point no longer speaks for the next play.
                std::lock_guard g(_lock);
                _resume_armed = false;
            }
            _cmd_transport(TR_CMD_SEEK, QVariantList{pos});
            return;
        }
        case PB_CMD_PLAY_SELECTED: {
            auto t = as_tuple(item.payload);
            // A track id that is missing, 0 or less, or no number leaves playback alone.
            if (!t || t->size() != 2 || !is_positive_number(t->at(1))) return;
            _send_stop();
            _start_track_query(PL_RESOLVE_TRACK, QVariantList{t->at(0), t->at(1)}, op);
            return;
        }
        case PB_CMD_PLAY_BOOKMARK: {
            std::int64_t bid = 0;
            if (auto t = as_tuple(item.payload); t && t->size() == 1) {
                try {
                    bid = to_int(t->at(0));
                } catch (...) {
                    bid = 0;  // an id that does not convert is no bookmark: the command is ignored
                }
            }
            if (bid <= 0) return;
            _send_stop();
            _start_bookmark_query(bid);
            return;
        }
        case PB_CMD_PLAY_CURRENT_OR_FIRST: {
            // A plain play never costs the listener the place: while the track last started is
            // still the transport's, a paused one resumes where it stopped and a playing one
            // goes on. Only with nothing started does it pick a track, from its beginning.
            bool holding = false;
            {
                std::lock_guard g(_lock);
                holding = _playing.has_value();
            }
            if (holding) {
                _cmd_transport(TR_CMD_RESUME, QVariantList{});
                return;
            }
            _send_stop();
            _start_track_query(PL_PICK_CURRENT_OR_FIRST, QVariantList{}, op);
            return;
        }
        case PB_CMD_NEXT:
            _send_stop();
            _start_track_query(PL_PICK_NEXT, QVariantList{}, op);
            return;
        case PB_CMD_PREV:
            _send_stop();
            _start_track_query(PL_PICK_PREV, QVariantList{}, op);
            return;
        case PB_CMD_NEXT_AUTO:
            // The transport stopped itself when it reported the end of the track.
            _start_track_query(PL_PICK_NEXT_AUTO, QVariantList{}, op);
            return;
        default:
            _log(LogLevel::Warning, "ignore unknown op=" + std::to_string(op));
            return;
    }
}

// ---------------------------------------------------------------- queries

std::int64_t CoordinatorService::_alloc_corr() {
    std::lock_guard g(_lock);
    std::int64_t c = _next_corr + 1;
    if (c > CORR_MAX) c = 1;
    _next_corr = c;
    return c;
}

std::int64_t CoordinatorService::_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void CoordinatorService::_set_active(ActiveQuery active) {
    std::optional<ActiveQuery> old;
    {
        std::lock_guard g(_lock);
        old = std::exchange(_active, std::move(active));
    }
    if (old) _timer->cancel(old->corr_id);
}

void CoordinatorService::_start_track_query(std::int64_t pl_opcode, const QVariant& pl_payload, std::int64_t origin_op,
                                            std::optional<std::int64_t> bookmark_id, std::optional<double> position,
                                            const QString& bookmark_path) {
    const std::int64_t corr = _alloc_corr();
    _set_active(ActiveQuery{corr, origin_op, _now_ms(), bookmark_id, position, bookmark_path, std::nullopt});
    _cmd_playlists(pl_opcode, pl_payload, corr);
    _timer->schedule(corr, _timeout_sec);
}

void CoordinatorService::_start_bookmark_query(std::int64_t bookmark_id) {
    const std::int64_t corr = _alloc_corr();
    _set_active(ActiveQuery{corr, PB_CMD_PLAY_BOOKMARK, _now_ms(), bookmark_id, std::nullopt, QString(), std::nullopt});
    _cmd_bookmarks(BM_RESOLVE, QVariantList{qint(bookmark_id)}, corr, true);
    _timer->schedule(corr, _timeout_sec);
}

void CoordinatorService::_start_resume_lookup(std::int64_t origin_op, PendingPlay play) {
    const std::int64_t corr = _alloc_corr();
    _set_active(ActiveQuery{corr, origin_op, _now_ms(), std::nullopt, std::nullopt, QString(), std::move(play)});
    _cmd_bookmarks(BM_RESOLVE, QVariantList{qint(LAST_PLAYING_BOOKMARK_ID)}, corr, true);
    _timer->schedule(corr, _timeout_sec);
}

std::optional<CoordinatorService::ActiveQuery> CoordinatorService::_take_matching(std::int64_t corr_id) {
    std::optional<ActiveQuery> rec;
    {
        std::lock_guard g(_lock);
        if (!_active || _active->corr_id != corr_id) return std::nullopt;
        rec = std::exchange(_active, std::nullopt);
    }
    _timer->cancel(rec->corr_id);
    return rec;
}

void CoordinatorService::_on_timeout(std::int64_t corr_id) {
    auto rec = _take_matching(corr_id);
    if (!rec) {
        // The query has ended already: its time-out is no longer wanted.
        _timer->cancel(corr_id);
        return;
    }
    _send_stop();
    if (rec->origin_op == PB_CMD_PLAY_BOOKMARK) {
        // No answer is no verdict on the bookmark: it keeps its state.
        const std::int64_t bid = rec->bookmark_id.value_or(0);
        _emit_ui(PBE_PLAYBACK_START_FAILED,
                 QVariantList{qint(bid), QStringLiteral("RESOLVE_TIMEOUT"), QString::fromUtf8(COORDINATOR_BOOKMARK_TIMEOUT_TEXT)},
                 corr_id);
    } else {
        _emit_ui(PBE_ERROR, QVariantList{QString::fromUtf8(COORDINATOR_TRACK_TIMEOUT_TEXT)}, corr_id);
    }
    _process_if_idle();
}

void CoordinatorService::_critical_stop() {
    std::optional<ActiveQuery> old;
    {
        std::lock_guard g(_lock);
        old = std::exchange(_active, std::nullopt);
        _q.clear();
    }
    if (old) _timer->cancel(old->corr_id);
    _send_stop();
}

// ---------------------------------------------------------------- answers

void CoordinatorService::on_track_resolved(std::int64_t corr_id, const QVariant& payload) {
    _handle_track_resolved(corr_id, payload);
}

void CoordinatorService::on_bookmark_resolved(std::int64_t corr_id, const QVariant& payload) {
    auto t = as_tuple(payload);
    if (!t || t->size() != 1) return;  // unreadable: the query's time-out ends it
    _handle_bookmark_resolved(corr_id, map_copy(t->at(0)));
}

void CoordinatorService::on_bookmark_resolve_failed(std::int64_t corr_id, const QVariant& payload) {
    auto t = as_tuple(payload);
    if (!t || t->size() != 3) return;
    std::int64_t bid = 0;
    try {
        bid = to_int(t->at(0));
    } catch (...) {
        return;  // no bookmark id: unreadable, the time-out ends the query
    }
    auto text = [](const QVariant& v) {
        try {
            return to_text_or_empty(v);
        } catch (...) {
            return QString();
        }
    };
    _handle_bookmark_resolve_failed(corr_id, bid, text(t->at(1)), text(t->at(2)));
}

void CoordinatorService::_handle_track_resolved(std::int64_t corr_id, const QVariant& payload) {
    std::int64_t pid = 0;
    std::int64_t tid = 0;
    QString path;
    QVariantMap meta;
    if (auto t = as_tuple(payload); t && t->size() >= 3) {
        try {
            pid = to_int(t->at(0));
            tid = to_int(t->at(1));
        } catch (...) {
            return;  // ids that are no integers: unreadable, the time-out ends the query
        }
        try {
            path = to_text_or_empty(t->at(2));
        } catch (...) {
            path.clear();  // a path that is no text names no track
        }
        if (t->size() >= 4) meta = map_copy(t->at(3));
    }

    // A track asked for whose file is gone comes back with its ids and no path: the playlists
    // service has told the user interfaces of it.
    const bool told_missing = path.isEmpty() && tid > 0;

    auto rec = _take_matching(corr_id);
    if (!rec) return;
    const std::int64_t origin = rec->origin_op;
    const bool bookmark_play = origin == PB_CMD_PLAY_BOOKMARK;
    const std::int64_t bid = bookmark_play ? rec->bookmark_id.value_or(0) : 0;

    // The playlists find a bookmark's track by its file first and fall back to its id alone. A
    // track id is reused once its track is gone (the playlists were saved before the track was
    // added, and the program was killed before the next save), so the id alone may name another
    // file, which would then play from the bookmark's position: a bookmark that knows its file
    // plays that file or nothing.
    if (bookmark_play && !path.isEmpty() && !rec->bookmark_path.isEmpty() &&
        !PlaylistsCore::_same_track_path(path, rec->bookmark_path)) {
        _log(LogLevel::Warning, "bookmark " + std::to_string(bid) + " names track " + std::to_string(tid) +
                                    ", which is another file now; it is not played");
        path.clear();
    }

    if (path.isEmpty()) {
        _send_stop();
        const QString not_found = QString::fromUtf8(COORDINATOR_TRACK_NOT_FOUND_TEXT);
        if (bookmark_play) {
            if (bid > 0) _cmd_bookmarks(BM_INVALIDATE, QVariantList{qint(bid), QStringLiteral("TRACK_NOT_FOUND")});
            if (!told_missing)
                _emit_ui(PBE_PLAYBACK_START_FAILED, QVariantList{qint(bid), QStringLiteral("TRACK_NOT_FOUND"), not_found},
                         corr_id);
        } else if (origin == PB_CMD_PLAY_SELECTED && !told_missing) {
            // The track the listener chose has left its playlist.
            _emit_ui(PBE_ERROR, QVariantList{not_found}, corr_id);
        }
        // Any other play that finds nothing has come to the end of the playlist (or to an empty
        // one): playback stops quietly, the stopped state is all there is to say.
        _process_if_idle();
        return;
    }

    // The first plain play after a start may be of the track listening stopped in: the resume
    // point decides where it starts.
    const bool plain_play = origin == PB_CMD_PLAY_CURRENT_OR_FIRST || origin == PB_CMD_PLAY_SELECTED;
    bool ask_resume_point = false;
    if (plain_play && tid > 0) {
        std::lock_guard g(_lock);
        ask_resume_point = _resume_armed;
    }
    if (ask_resume_point) {
        _start_resume_lookup(origin, PendingPlay{pid, tid, path, meta});
        return;
    }

    if (bookmark_play && bid > 0) _cmd_bookmarks(BM_RESTORE, QVariantList{qint(bid)});
    _play(pid, tid, path, meta, bookmark_play ? rec->position : std::nullopt);
}

void CoordinatorService::_play(std::int64_t pid, std::int64_t tid, const QString& path, const QVariantMap& meta,
                               std::optional<double> position) {
    if (pid >= 0 && tid > 0) {
        _cmd_playlists(PL_SET_ACTIVE, QVariantList{qint(pid)});
        _cmd_playlists(PL_SELECT_TRACK, QVariantList{qint(pid), qint(tid)});
    }
    QVariantList play{qint(pid), qint(tid), path};
    if (position) {
        play.append(std::clamp(*position, 0.0, 1.0));
        if (!meta.isEmpty()) play.append(meta);
    } else if (!meta.isEmpty()) {
        play.append(0.0);
        play.append(meta);
    }
    {
        std::lock_guard g(_lock);
        _playing = std::make_pair(pid, tid);
        // A track has played: from now on plays start where the commands say.
        _resume_armed = false;
    }
    _cmd_transport(TR_CMD_PLAY, play);
    _process_if_idle();
}

// The resume point's answer for a plain play: the track starts where the resume point stands
// when the resume point names it (its playlist, its id and its file), else at its beginning. No
// resume point at all is no failure of the play.
void CoordinatorService::_finish_resume_lookup(const ActiveQuery& rec, const QVariantMap* resume_point) {
    const PendingPlay& p = *rec.pending;
    std::optional<double> at;
    if (resume_point) {
        const QVariantMap& rp = *resume_point;
        auto text = [](const QVariant& v) {
            try {
                return to_text_or_empty(v);
            } catch (...) {
                return QString();
            }
        };
        // Read as a bookmark play reads them: a missing playlist is the Default one (0).
        std::int64_t rp_pid = 0;
        std::int64_t rp_tid = 0;
        try {
            rp_pid = to_int_or(rp.value(QStringLiteral("playlist_id")), 0);
            rp_tid = to_int_or(rp.value(QStringLiteral("track_id")), 0);
        } catch (...) {
            rp_tid = 0;  // a resume point that cannot be read names no track
        }
        QString rp_path;
        const QVariant tm = rp.value(QStringLiteral("track_metadata"));
        if (is_map(tm)) rp_path = text(map_copy(tm).value(QStringLiteral("path")));
        if (rp_path.isEmpty()) rp_path = text(rp.value(QStringLiteral("path")));
        // The file decides as well: a track id is reused once its track is gone.
        if (rp_pid == p.playlist_id && rp_tid == p.track_id && PlaylistsCore::_same_track_path(p.path, rp_path))
            at = std::clamp(to_float(rp.value(QStringLiteral("position"))).value_or(0.0), 0.0, 1.0);
    }
    _play(p.playlist_id, p.track_id, p.path, p.meta, at);
}

void CoordinatorService::_handle_bookmark_resolved(std::int64_t corr_id, const QVariantMap& bm) {
    auto rec = _take_matching(corr_id);
    if (!rec) return;
    if (rec->pending) {
        _finish_resume_lookup(*rec, &bm);
        return;
    }
    const std::int64_t ctx_bid = rec->bookmark_id.value_or(0);

    std::int64_t bid = ctx_bid;
    const QVariant raw_bid = bm.value(QStringLiteral("bookmark_id"));
    if (!counts_as_empty(raw_bid)) {
        try {
            bid = to_int(raw_bid);
        } catch (...) {
            bid = ctx_bid;  // the bookmark asked for is the one the command named
        }
    }

    // A bookmark whose playlist or track cannot be read counts as one without them.
    std::int64_t pid = 0;
    std::int64_t tid = 0;
    try {
        pid = to_int_or(bm.value(QStringLiteral("playlist_id")), 0);
        tid = to_int_or(bm.value(QStringLiteral("track_id")), 0);
    } catch (...) {
        pid = 0;
        tid = 0;
    }

    auto text = [](const QVariant& v) {
        try {
            return to_text_or_empty(v);
        } catch (...) {
            return QString();
        }
    };
    QString path_hint;
    const QVariant tm = bm.value(QStringLiteral("track_metadata"));
    if (is_map(tm)) path_hint = text(map_copy(tm).value(QStringLiteral("path")));
    if (path_hint.isEmpty()) path_hint = text(bm.value(QStringLiteral("path")));

    double pos = 0.0;
    if (auto f = to_float(bm.value(QStringLiteral("position")))) pos = std::clamp(*f, 0.0, 1.0);

    if (pid < 0 || tid <= 0) {
        _emit_ui(PBE_PLAYBACK_START_FAILED,
                 QVariantList{qint(bid), QStringLiteral("BAD_BOOKMARK"), QString::fromUtf8(COORDINATOR_BAD_BOOKMARK_TEXT)},
                 corr_id);
        if (bid > 0) _cmd_bookmarks(BM_INVALIDATE, QVariantList{qint(bid), QStringLiteral("BAD_BOOKMARK")});
        _process_if_idle();
        return;
    }
    QVariantList query{qint(pid), qint(tid)};
    if (!path_hint.isEmpty()) query.append(path_hint);
    _start_track_query(PL_RESOLVE_TRACK, query, PB_CMD_PLAY_BOOKMARK, bid, pos, path_hint);
}

void CoordinatorService::_handle_bookmark_resolve_failed(std::int64_t corr_id, std::int64_t bid,
                                                         const QString& reason, const QString& msg) {
    auto rec = _take_matching(corr_id);
    if (!rec) return;
    if (rec->pending) {
        _finish_resume_lookup(*rec, nullptr);
        return;
    }
    if (bid <= 0 && rec->bookmark_id) bid = *rec->bookmark_id;
    const QString code = reason.isEmpty() ? QStringLiteral("RESOLVE_FAILED") : reason;
    _emit_ui(PBE_PLAYBACK_START_FAILED, QVariantList{qint(bid), code, msg}, corr_id);
    if (bid > 0) _cmd_bookmarks(BM_INVALIDATE, QVariantList{qint(bid), code});
    _process_if_idle();
}

// ---------------------------------------------------------------- transport reports

void CoordinatorService::on_transport_finished(const QVariant& payload) {
    auto t = as_tuple(payload);
    if (!t || t->size() < 2) return;
    std::pair<std::int64_t, std::int64_t> ids;
    try {
        ids = {to_int(t->at(0)), to_int(t->at(1))};
    } catch (...) {
        return;
    }
    {
        std::lock_guard g(_lock);
        // Only the end of the track last started, not stopped since, moves playback on; a
        // finish that crossed a play, next or stop belongs to a track that is gone.
        if (!_playing || *_playing != ids) return;
        _playing.reset();
        if (static_cast<int>(_q.size()) >= _fifo_max) _q.pop_back();
        _q.push_back(QueuedCommand{PB_CMD_NEXT_AUTO, QVariantList{}});
    }
    _process_if_idle();
}

void CoordinatorService::on_transport_error(std::int64_t, const QVariant& payload) {
    auto t = as_tuple(payload);
    if (!t || t->size() != 1) return;
    QString message;
    try {
        message = to_text(t->at(0));
    } catch (...) {
        message = QStringLiteral("?");
    }
    _log(LogLevel::Error, "transport error: " + quoted(message).toStdString());
    _critical_stop();
}

// ---------------------------------------------------------------- senders

void CoordinatorService::_publish(std::int64_t target, std::int64_t opcode, const QVariant& payload,
                                  std::int64_t corr_id, std::int64_t reply_to) {
    if (_bus_handler) _bus_handler->publish(target, opcode, payload, corr_id, reply_to);
}

void CoordinatorService::_emit_ui(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id) {
    _publish(T_UI, opcode, payload, corr_id, 0);
}

void CoordinatorService::_cmd_playlists(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id) {
    _publish(T_PLAYLISTS_SERVICE, opcode, payload, corr_id, T_PLAYBACK);
}

void CoordinatorService::_cmd_bookmarks(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id,
                                        bool reply_to_playback) {
    _publish(T_BOOKMARKS_SERVICE, opcode, payload, corr_id, reply_to_playback ? T_PLAYBACK : 0);
}

void CoordinatorService::_cmd_transport(std::int64_t opcode, const QVariant& payload) {
    if (opcode == TR_CMD_STOP) {
        std::lock_guard g(_lock);
        _playing.reset();
    }
    _publish(T_TRANSPORT, opcode, payload, 0, 0);
}

void CoordinatorService::_send_stop() {
    _cmd_transport(TR_CMD_STOP, QVariantList{});
}

void CoordinatorService::_log(LogLevel level, const std::string& msg) const {
    log_line(_logger, level, LOG_TAG, msg);
}

}  // namespace vantoli
