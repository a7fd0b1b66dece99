#include "vantoli/services/playlist/playlists_bus_handler.h"

#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <vector>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/event.h"
#include "vantoli/core/file_checks.h"
#include "vantoli/core/task_group.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/playlist/playlists_core.h"
#include "vantoli/services/playlist/playlists_persistence.h"

namespace vantoli {

using namespace payload;

namespace {

// A flush request on its way serves the scanner's signals until it is delivered, or for this
// long: one that stays queued longer (a bus kept full) is joined by another.
constexpr std::int64_t FLUSH_REPOST_MS = 1000;

// The requests that only read the playlists. Their normalising steps (a default playlist made,
// an active one chosen where there is none) are the ones the state export takes as well, so
// they leave the exported state as it was. Anything not named here counts as a change.
bool leaves_state_alone(std::int64_t opcode) {
    switch (opcode) {
        case PL_EXPORT_STATE_BYTES:
        case PL_EXPORT_PLAYLIST_BYTES:
        case PL_GET_SNAPSHOT:
        case PL_GET_PLAYLISTS_PAGE:
        case PL_GET_TRACKS_PAGE:
        case PL_GET_PLAYLIST_STATS:
        case PL_GET_LAST_ADD_DIR:
        case PL_GET_TRACK_ROW:
        // A flush that merges nothing (a scan's progress alone) says so itself.
        case PL_INTERNAL_META_FLUSH:
        // A sort's steps only read; the one that applies the order says so itself.
        case PL_INTERNAL_SORT_STEP:
        case PL_INTERNAL_REPLY_STEP:
            return true;
        default:
            return false;
    }
}

// The requests that change the playlists but none of their tracks: a name, the active playlist,
// the modes, a new playlist (which has no tracks yet), or the current and playing track. A save
// after these shares the tracks of the save before instead of copying each again. Anything not
// named here counts as a change of tracks.
bool leaves_tracks_alone(std::int64_t opcode) {
    switch (opcode) {
        case PL_ADD_PLAYLIST:
        case PL_RENAME_PLAYLIST:
        case PL_SET_ACTIVE:
        case PL_SET_REPEAT_MODE:
        case PL_SET_PLAY_ORDER:
        case PL_RESOLVE_TRACK:
        case PL_PICK_CURRENT_OR_FIRST:
        case PL_PICK_NEXT:
        case PL_PICK_PREV:
        case PL_SELECT_TRACK:
        case PL_PICK_NEXT_AUTO:
        case PL_PEEK_NEXT_AUTO:
            return true;
        default:
            return false;
    }
}

// What someone waits for or saves from, among what the gateway publishes on the bus thread: a
// blob storage must copy before the playlists are written again, the state a save waits for, the
// end of a stored state's import (the launch waits for it), a track resolved for the coordinator,
// a snapshot (the launch, the periodic save, a remote), a playlist or tracks added (the launch
// waits for its own), a cache cleared and the playing track's cover. Sent on the bus thread,
// these never wait: a full queue takes them beyond its bound. The other events are replaced by
// the next one, or a user interface asks again.
bool must_arrive(std::int64_t opcode) {
    switch (opcode) {
        case ST_SET_ASIDE_BLOB:
        case PLE_STATE_BYTES:
        case PLE_STATE_IMPORTED:
        case PLE_TRACK_RESOLVED:
        case PLE_SNAPSHOT:
        case PLE_PLAYLIST_ADDED:
        case PLE_TRACKS_ADDED:
        case PLE_MEDIA_CACHE_CLEARED:
        case PLE_NOW_PLAYING_COVER:
            return true;
        default:
            return false;
    }
}

std::int64_t steady_ms() {
    return std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count());
}

QVariant rows_value(const std::vector<TrackListItem>& rows) {
    return QVariant::fromValue(QList<TrackListItem>(rows.begin(), rows.end()));
}

QVariantList stats_payload(std::int64_t pid, const PlaylistStats& s) {
    return QVariantList{qint(pid), qint(s.tracks), qint(s.dur_ms), qint(s.file_size)};
}

// The values of a payload that may be left empty: none for an empty one; anything that is no
// sequence fails.
QVariantList values_or_none(const QVariant& payload) {
    if (counts_as_empty(payload)) return {};
    auto tuple = as_tuple(payload);
    if (!tuple) throw TypeError("payload has no length");
    return std::move(*tuple);
}

}  // namespace

// What the two pump threads share with the gateway. The threads own it, so a pump left behind
// by a timed-out join never touches the gateway or the service.
struct PlaylistsBusHandler::Pumps {
    struct CoverRequest {
        std::int64_t seq = 0;
        NowPlayingCoverJob job;
    };

    std::weak_ptr<EventBus> bus;
    LoggerPtr logger;
    CancelToken stop;
    Event meta_evt;
    // When the flush request now on the bus was posted (steady milliseconds); 0 for none.
    std::atomic<std::int64_t> flush_posted_ms{0};

    std::mutex cover_m;
    std::condition_variable cover_cv;
    std::optional<CoverRequest> cover_req;  // the one request waiting; a newer one replaces it

    // Playlist files read for imports, by read id, until the bus thread takes them.
    struct ImportRead {
        bool is_file = false;
        std::vector<ImportItem> items;
        std::string error;
    };
    TaskGroup import_readers{stop};
    std::mutex import_m;
    std::map<std::int64_t, ImportRead> imports_read;
    // Imports started, and those not yet finished: an import finishes once the bus thread has
    // taken its items back and posted what follows from them.
    std::atomic<std::int64_t> imports_started{0};
    std::atomic<int> imports_pending{0};

    // Saves of the playlists state: copied on the bus thread, encoded by one "pl-state-save"
    // worker at a time in request order, and each request answered once its bytes are made. A
    // request finds the bytes of the newest save while the playlists have not changed since, or
    // joins the save of the same state under way.
    struct StateReply {
        std::int64_t target = 0;
        std::int64_t corr = 0;
    };
    struct StateSave {
        std::uint64_t generation = 0;
        StateExport job;
        std::vector<StateReply> replies;
    };
    struct RunningSave {
        std::uint64_t generation = 0;
        std::vector<StateReply> replies;
    };
    std::mutex save_m;
    std::deque<StateSave> saves_waiting;
    std::optional<RunningSave> save_running;
    bool save_worker = false;
    bool has_saved = false;
    std::uint64_t saved_generation = 0;
    QByteArray saved_bytes;
    // Never cancelled: a save runs to its end once it is asked for.
    TaskGroup state_savers;
    // The "pl-sort" workers: one at a time computes the order of keys the bus thread copied out,
    // and lets the copies go.
    TaskGroup sorters{stop};
    std::function<void()> sort_hook;  // for tests
    std::atomic<int> saves_pending{0};
    std::atomic<std::int64_t> saves_started{0};

    static void save_states(const std::shared_ptr<Pumps>& p) {
        for (;;) {
            StateExport job;
            std::uint64_t generation = 0;
            // The older copies are let go here, not on the bus thread.
            std::deque<StateSave> dropped;
            {
                std::lock_guard g(p->save_m);
                if (p->saves_waiting.empty()) {
                    p->save_worker = false;
                    return;
                }
                // Only the newest copy is encoded: the requests that came before it get the newer
                // state, which is what a save is for.
                RunningSave running;
                for (StateSave& s : p->saves_waiting)
                    for (const StateReply& r : s.replies) running.replies.push_back(r);
                running.generation = p->saves_waiting.back().generation;
                generation = running.generation;
                job = std::move(p->saves_waiting.back().job);
                p->save_running = std::move(running);
                dropped.swap(p->saves_waiting);
            }
            dropped.clear();
            QByteArray bytes;
            std::string error;
            try {
                bytes = job.run();
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = "unknown error";
            }
            job = StateExport();
            if (!error.empty())
                // As before on the bus thread: the requests go unanswered, so their saves are not
                // counted as done.
                log_line(p->logger, LogLevel::Warning, "[PLS-GW] ", "the playlists state could not be encoded: " + error);
            // The answers may wait for room on a full bus, so they go out with the lock let go
            // (the bus thread takes it). The save counts as running until the last of them is
            // out: meanwhile the bus thread adds a request for the same state to it (answered in
            // the next turn here) or queues a new save, and answers nothing at once, so storage
            // still gets the saves in order.
            for (;;) {
                std::vector<StateReply> replies;
                {
                    std::lock_guard g(p->save_m);
                    replies.swap(p->save_running->replies);
                    if (replies.empty()) {
                        p->save_running.reset();
                        if (error.empty()) {
                            p->has_saved = true;
                            p->saved_generation = generation;
                            p->saved_bytes = std::move(bytes);
                        }
                        break;
                    }
                }
                for (const StateReply& r : replies) {
                    if (error.empty())
                        p->post(BusMessage(r.target, PLE_STATE_BYTES, QVariantList{qint(STORE_KEY_PLAYLISTS), bytes}, r.corr,
                                           0, T_PLAYLISTS_SERVICE));
                    --p->saves_pending;
                }
            }
        }
    }

    static void read_import(const std::shared_ptr<Pumps>& p, std::int64_t seq, const QString& path,
                            const PlaylistFileReader& reader, const CancelToken& cancel) {
        ImportRead r;
        r.is_file = path_is_file(path);
        if (r.is_file) {
            try {
                r.items = reader(path);
            } catch (const std::exception& e) {
                r.error = e.what();
            } catch (...) {
                r.error = "cannot read the playlist file";
            }
            if (r.error.empty() && r.items.empty()) r.error = "Empty/unsupported playlist";
        }
        if (!cancel.cancelled()) {
            {
                std::lock_guard g(p->import_m);
                p->imports_read[seq] = std::move(r);
            }
            p->post(BusMessage(T_PLAYLISTS_SERVICE, PL_INTERNAL_IMPORT_READ, QVariantList{qint(seq)}, 0, 0,
                               T_PLAYLISTS_SERVICE));
        }
    }

    // What the pumps and workers post must arrive: a file read for an import (the import waits
    // for it), a cover found, a flush (the scans' tags and the sorts waiting for them), a save's
    // answer. On a full bus it waits for room, holding no lock, until `cancel` or the gateway
    // stops; on the bus thread it never waits.
    void post(BusMessage msg, const CancelToken* cancel = nullptr) {
        auto b = bus.lock();
        if (!b) return;
        const std::int64_t target = msg.target, opcode = msg.opcode;
        try {
            if (!b->post_until_queued(std::move(msg), cancel ? *cancel : stop) && !stop.cancelled() &&
                !(cancel && cancel->cancelled()))
                log_line(logger, LogLevel::Warning, "[PLS-GW] ",
                         "a message (target=" + std::to_string(target) + " opcode=" + std::to_string(opcode) +
                             ") was not sent: the bus has stopped");
        } catch (...) {
            // The bus never throws on a post; should it, the next signal posts again. The pumps
            // end on what escapes here, so even the line's own failure stays here.
            try {
                log_current_error(logger, LogLevel::Warning, "[PLS-GW] ",
                                  "a message (target=" + std::to_string(target) + " opcode=" + std::to_string(opcode) +
                                      ") could not be posted");
            } catch (...) {
                log_current_error(logger, LogLevel::Warning, "[PLS-GW] ", "a message could not be posted");
            }
        }
    }

    // One flush request at a time: signals that come while one waits are served by it, since
    // it reads the change list only when it is delivered.
    void request_flush() {
        const std::int64_t now = steady_ms();
        std::int64_t prev = flush_posted_ms.load();
        do {
            if (prev != 0 && now - prev < FLUSH_REPOST_MS) return;
        } while (!flush_posted_ms.compare_exchange_weak(prev, now));
        post(BusMessage(T_PLAYLISTS_SERVICE, PL_INTERNAL_META_FLUSH, QVariant(), 0, 0, T_PLAYLISTS_SERVICE));
    }

    static void meta_loop(const std::shared_ptr<Pumps>& p) {
        while (!p->stop.cancelled()) {
            p->meta_evt.wait();
            p->meta_evt.clear();
            if (p->stop.cancelled()) return;
            p->request_flush();
        }
    }

    static void cover_loop(const std::shared_ptr<Pumps>& p) {
        for (;;) {
            CoverRequest req;
            {
                std::unique_lock lk(p->cover_m);
                p->cover_cv.wait(lk, [&] { return p->stop.cancelled() || p->cover_req.has_value(); });
                if (p->stop.cancelled()) return;
                req = std::move(*p->cover_req);
                p->cover_req.reset();
            }
            FoundCover found;
            try {
                found = PlaylistsService::resolve_cover_job(req.job);
            } catch (...) {
                log_current_error(p->logger, LogLevel::Warning, "[PLS-GW] ", "the cover lookup failed");
                found = FoundCover{};  // a lookup that fails finds no cover
            }
            if (p->stop.cancelled()) return;
            p->post(BusMessage(T_PLAYLISTS_SERVICE, PL_INTERNAL_COVER_FOUND,
                               QVariantList{qint(req.seq), qint(req.job.playlist_id), qint(req.job.track_id), found.cover,
                                            found.remember},
                               0, 0, T_PLAYLISTS_SERVICE));
        }
    }
};

// The subscription reaches the gateway through this link; the gateway cuts it when it goes,
// after a delivery under way has ended.
struct PlaylistsBusHandler::Link {
    std::mutex m;
    PlaylistsBusHandler* h = nullptr;
};

// ---------------------------------------------------------------- construction

PlaylistsBusHandler::PlaylistsBusHandler(std::shared_ptr<EventBus> bus, PlaylistsService& service,
                                         PlaylistsCore& core, PlaylistsRuntime& runtime,
                                         std::shared_ptr<MetadataScanner> metadata, LoggerPtr logger,
                                         bool stored_state_follows)
    : _bus(std::move(bus)),
      _sender_id(T_PLAYLISTS_SERVICE),
      _svc(service),
      _core(core),
      _runtime(runtime),
      _metadata(std::move(metadata)),
      _logger(std::move(logger)),
      _pumps(std::make_shared<Pumps>()),
      _link(std::make_shared<Link>()) {
    _publish_fn = [this](std::int64_t target, std::int64_t opcode, const QVariant& payload, std::int64_t corr_id) {
        publish(target, opcode, payload, corr_id);
    };
    _pumps->bus = _bus;
    _pumps->logger = _logger;
    _link->h = this;
    _awaiting_stored_state = stored_state_follows;
    if (stored_state_follows)
        _storage_subscription = _bus->subscribe(T_STORAGE, [link = _link](const BusMessagePtr& msg) {
            std::lock_guard g(link->m);
            if (link->h) link->h->_on_storage(msg);
        });
    _subscription = _bus->subscribe(_sender_id, [link = _link](const BusMessagePtr& msg) {
        std::lock_guard g(link->m);
        if (link->h) link->h->on_msg(msg);
    });
    _log(LogLevel::Debug, "init sender_id '" + std::to_string(_sender_id) + "'");
    try {
        _svc.start();
    } catch (const std::exception& e) {
        // The scanner starts again with the first queued scan.
        _log(LogLevel::Debug, std::string("scanner start failed: ") + e.what());
    } catch (...) {
        _log(LogLevel::Debug, "scanner start failed");
    }
    try {
        _metadata->set_notify([p = _pumps] { p->meta_evt.set(); });
    } catch (...) {
        // Without the signal no flush follows a scan, so the lists never show what the scans
        // read; adding and playing are unaffected.
        log_current_error(_logger, LogLevel::Warning, "[PLS-GW] ", "the scanner's signal could not be registered");
    }
    _runtime.set_file_read_starter([this](const QString& path) { return _start_file_read(path, true); });
    _runtime.set_long_sort_starter([this](std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total,
                                          bool forced) { return _take_long_sort(pid, mode, corr, total, forced); });
    auto pumps = _pumps;
    _meta_thr.start("pl-meta-pump", [pumps] { Pumps::meta_loop(pumps); });
    _cover_thr.start("pl-cover-pump", [pumps] { Pumps::cover_loop(pumps); });
}

PlaylistsBusHandler::~PlaylistsBusHandler() {
    {
        std::lock_guard g(_link->m);
        _link->h = nullptr;
    }
    _runtime.set_file_read_starter({});
    _runtime.set_long_sort_starter({});
    _bus->unsubscribe(_sender_id, _subscription);
    if (_storage_subscription) _bus->unsubscribe(T_STORAGE, *_storage_subscription);
    if (!_shut_down) shutdown(0.5);
    try {
        _metadata->set_notify({});
    } catch (...) {
        // The signal only wakes a pump that has ended.
    }
}

void PlaylistsBusHandler::shutdown(double drain_timeout_sec) {
    _shut_down = true;
    if (!_held.empty())
        _log(LogLevel::Warning, std::to_string(_held.size()) +
                                    " playlist requests were never handled: the stored playlists they waited for never came");
    try {
        _pumps->stop.cancel();
        _pumps->meta_evt.set();
        {
            std::lock_guard g(_cover_lock);
            ++_cover_seq;  // a resolution under way is stale now
        }
        {
            std::lock_guard g(_pumps->cover_m);
            _pumps->cover_req.reset();
        }
        _pumps->cover_cv.notify_all();
    } catch (...) {
        // Signalling cannot fail short of memory; the joins below still bound the wait.
    }
    const double wait = std::max(0.0, drain_timeout_sec);
    _meta_thr.join_for(wait);
    _cover_thr.join_for(wait);
    // A reader inside a slow file is left to end alone: it owns what it touches.
    _pumps->import_readers.join_for(wait);
    // The quit has had its saves answered by now; a save asked for later ends alone, as it owns
    // what it encodes.
    _pumps->state_savers.join_for(wait);
    // A sort worker only computes on its own copies.
    _pumps->sorters.join_for(wait);
    try {
        _svc.stop();
    } catch (...) {
        // stop never fails; nothing is left to do here if it did.
    }
}

std::int64_t PlaylistsBusHandler::cover_seq() const {
    std::lock_guard g(_cover_lock);
    return _cover_seq;
}

std::size_t PlaylistsBusHandler::pending_cache_requests() const {
    std::lock_guard g(_cache_request_lock);
    return _pending_cache_requests.size();
}

int PlaylistsBusHandler::imports_pending() const { return _pumps->imports_pending.load(); }
int PlaylistsBusHandler::state_saves_pending() const { return _pumps->saves_pending.load(); }
std::int64_t PlaylistsBusHandler::state_saves_started() const { return _pumps->saves_started.load(); }
std::int64_t PlaylistsBusHandler::imports_started() const { return _pumps->imports_started.load(); }

void PlaylistsBusHandler::set_sort_worker_hook(std::function<void()> hook) { _pumps->sort_hook = std::move(hook); }

bool PlaylistsBusHandler::meta_pump_running() const { return _meta_thr.running(); }
bool PlaylistsBusHandler::cover_pump_running() const { return _cover_thr.running(); }

// ---------------------------------------------------------------- publishing

void PlaylistsBusHandler::publish(std::int64_t target, std::int64_t opcode, const QVariant& payload,
                                  std::int64_t corr_id) {
    auto msg = make_message(target, opcode, payload, corr_id, 0, _sender_id);
    if (_logger) _log(LogLevel::Debug, msg->short_text(), " ->");
    if (must_arrive(opcode))
        _bus->post_until_queued(std::move(msg), _pumps->stop);
    else
        _bus->post(std::move(msg));
}

Publisher PlaylistsBusHandler::publisher() { return _publish_fn; }

void PlaylistsBusHandler::_log(LogLevel level, const std::string& msg, const std::string& direction) const {
    log_line(_logger, level, "[PLS-GW" + direction + "] ", msg);
}

void PlaylistsBusHandler::_post_flush_request() { _pumps->request_flush(); }

// The next step of an add, as of a sort, must arrive, or the work would wait for good; on the bus
// thread it goes in even on a full queue.
void PlaylistsBusHandler::_post_add_step() {
    _add_step_posted = true;
    _bus->post_until_queued(BusMessage(T_PLAYLISTS_SERVICE, PL_INTERNAL_ADD_CHUNK, QVariant(), 0, 0, _sender_id),
                            _pumps->stop);
}

std::int64_t PlaylistsBusHandler::_workflow_corr(const BusMessage& msg) {
    return msg.corr_id != 0 ? msg.corr_id : _runtime.alloc_corr();
}

// ---------------------------------------------------------------- dispatch

void PlaylistsBusHandler::on_msg(const BusMessagePtr& msg) {
    if (!msg) return;
    if (_logger) _log(LogLevel::Debug, msg->short_text(), " <-");
    // The user interfaces start while storage still reads the state file: a change they send
    // before the stored playlists arrive would be replaced by them, so it waits for them. Only
    // storage's own hand-over goes first.
    if (_awaiting_stored_state && !(msg->opcode == PL_IMPORT_STATE_BYTES && msg->sender == T_STORAGE)) {
        _held.push_back(msg);
        return;
    }
    // While an answer goes out a part at a time, only its own steps pass.
    if (_replying() && !(msg->opcode == PL_INTERNAL_REPLY_STEP && msg->sender == _sender_id)) {
        _held_for_reply.push_back(msg);
        return;
    }
    if (!leaves_state_alone(msg->opcode)) {
        ++_state_generation;
        if (!leaves_tracks_alone(msg->opcode)) ++_tracks_generation;
    }
    _dispatch(*msg);
}

// Storage hands the owner its stored state before it reports the load, so the report ends the
// wait whether a state came or not.
void PlaylistsBusHandler::_on_storage(const BusMessagePtr& msg) {
    if (!_awaiting_stored_state || !msg || msg->opcode != STE_BLOB_LOADED || msg->sender != T_STORAGE) return;
    if (msg->payload.toList().value(0).toLongLong() != STORE_KEY_PLAYLISTS) return;
    _release_held();
}

// A request delivered late: its failure is logged as the bus would have logged it, had it been
// delivered then.
void PlaylistsBusHandler::_deliver_held(const BusMessagePtr& m, const char* lead, const char* failed) {
    try {
        on_msg(m);
    } catch (const std::exception& e) {
        _log(LogLevel::Warning, lead + m->short_text() + failed + ": " + e.what());
    } catch (...) {
        _log(LogLevel::Warning, lead + m->short_text() + failed);
    }
}

void PlaylistsBusHandler::_release_held() {
    _awaiting_stored_state = false;
    std::vector<BusMessagePtr> held = std::move(_held);
    _held.clear();
    if (!held.empty())
        _log(LogLevel::Debug, std::to_string(held.size()) + " requests held for the stored playlists go on now");
    for (const BusMessagePtr& m : held) _deliver_held(m, "held request ", " failed");
}

void PlaylistsBusHandler::_dispatch(const BusMessage& msg) {
    switch (msg.opcode) {
        case MCE_CLEARED:
            if (msg.sender == T_MEDIA_CACHE) _finish_playlist_cache_clear(msg);
            return;
        case MCE_ERROR:
            if (msg.sender == T_MEDIA_CACHE) _fail_playlist_cache_clear(msg);
            return;
        case PL_INTERNAL_ADD_CHUNK:
            if (msg.sender != _sender_id) return;
            _add_step_posted = false;
            if (_runtime.run_add_step(_publish_fn)) _post_add_step();
            return;
        case PL_INTERNAL_IMPORT_READ:
            if (msg.sender == _sender_id) _on_import_read(msg);
            return;
        case PL_INTERNAL_SORT_STEP:
            if (msg.sender == _sender_id) _sort_step(msg);
            return;
        case PL_INTERNAL_COVER_FOUND:
            if (msg.sender == _sender_id) _on_cover_found(msg);
            return;
        case PL_INTERNAL_REPLY_STEP:
            if (msg.sender != _sender_id) return;
            if (_snapshot_reply) {
                _continue_snapshot();
            } else if (_save_copy) {
                _continue_save_copy();
            } else if (_pacing) {
                _pace_events();
            }
            return;
        case PL_INTERNAL_META_FLUSH: {
            // Signals from now on need a flush of their own.
            _pumps->flush_posted_ms = 0;
            bool changed = false;
            bool more = false;
            try {
                more = _runtime.on_meta_flush(_publish_fn, &changed);
            } catch (...) {
                // Whatever it merged before it failed is saved.
                ++_state_generation;
                ++_tracks_generation;
                throw;
            }
            if (changed) {
                ++_state_generation;
                ++_tracks_generation;
            }
            if (more) _post_flush_request();
            // A sort the flush handed over starts now, unless one is under way before it.
            _start_waiting_sort();
            return;
        }
        case PL_EXPORT_STATE_BYTES: return _export_state_bytes(msg);
        case PL_IMPORT_STATE_BYTES: return _import_state_bytes(msg);
        case PL_EXPORT_PLAYLIST_BYTES: return _export_playlist_bytes(msg);
        case PL_ADD_PLAYLIST:
            _add_playlist(exactly(msg.payload, 1).at(0), msg.corr_id);
            return;
        case PL_IMPORT_PLAYLIST_FILE: return _import_playlist_file(msg);
        case PL_REMOVE_PLAYLIST: return _remove_playlist(msg);
        case PL_REMOVE_ALL_PLAYLIST: return _remove_all_playlist();
        case PL_RENAME_PLAYLIST: return _rename_playlist(msg);
        case PL_SET_ACTIVE: return _set_active(msg);
        case PL_CLEAR_PLAYLIST: return _clear_playlist(msg);
        case PL_ADD_TRACKS: return _add_tracks(msg);
        case PL_REMOVE_TRACKS: return _remove_tracks(msg);
        case PL_REORDER_TRACKS: return _reorder_tracks(msg);
        case PL_MOVE_TRACKS: return _move_tracks(msg);
        case PL_SORT: return _sort(msg);
        case PL_RESCAN_ALL_TAG_METADATA: return _rescan_all_tag_metadata(msg);
        case PL_GET_SNAPSHOT: return _get_snapshot(msg);
        case PL_GET_PLAYLISTS_PAGE: return _get_playlists_page(msg);
        case PL_GET_TRACKS_PAGE: return _get_tracks_page(msg);
        case PL_GET_PLAYLIST_STATS: return _get_playlist_stats(msg);
        case PL_GET_TRACK_ROW: return _get_track_row(msg);
        case PL_GET_LAST_ADD_DIR: return _get_last_add_dir(msg);
        case PL_RESOLVE_TRACK: return _resolve_track(msg);
        case PL_CLEAR_MEDIA_CACHE: return _clear_media_cache(msg);
        case PL_PICK_CURRENT_OR_FIRST: return _answer_track(msg, _svc.pick_current_or_first(true));
        case PL_PICK_NEXT: return _answer_track(msg, _svc.pick_next());
        case PL_PICK_NEXT_AUTO: return _answer_track(msg, _svc.pick_next_auto());
        case PL_PEEK_NEXT_AUTO: return _peek_next_auto(msg);
        case PL_PICK_PREV: return _answer_track(msg, _svc.pick_prev());
        case PL_SELECT_TRACK: return _select_track(msg);
        case PL_SET_REPEAT_MODE: return _set_mode(msg, true);
        case PL_SET_PLAY_ORDER: return _set_mode(msg, false);
        default:
            return;
    }
}

// ---------------------------------------------------------------- state and playlist bytes

// The bus thread only copies what the blob holds; the encoding, most of a save's cost with many
// tracks, runs on the save worker, which answers. While nothing has changed since the last save
// its very bytes are handed out again at once, or the save of this state under way answers this
// request as well.
void PlaylistsBusHandler::_export_state_bytes(const BusMessage& msg) {
    const Pumps::StateReply reply{msg.reply_to != 0 ? msg.reply_to : T_STORAGE, msg.corr_id};
    if (_stored_state_withheld) {
        if (reply.target != T_STORAGE)
            publish(reply.target, PLE_STATE_BYTES, QVariantList{qint(STORE_KEY_PLAYLISTS), QVariant()}, reply.corr);
        return;
    }
    auto& p = *_pumps;
    {
        std::unique_lock g(p.save_m);
        const bool busy = p.save_running || !p.saves_waiting.empty();
        if (!busy && p.has_saved && p.saved_generation == _state_generation) {
            const QByteArray bytes = p.saved_bytes;
            g.unlock();
            publish(reply.target, PLE_STATE_BYTES, QVariantList{qint(STORE_KEY_PLAYLISTS), bytes}, reply.corr);
            return;
        }
        std::vector<Pumps::StateReply>* same = nullptr;
        if (!p.saves_waiting.empty()) {
            if (p.saves_waiting.back().generation == _state_generation) same = &p.saves_waiting.back().replies;
        } else if (p.save_running && p.save_running->generation == _state_generation) {
            same = &p.save_running->replies;
        }
        if (same) {
            same->push_back(reply);
            ++p.saves_started;
            ++p.saves_pending;
            return;
        }
    }
    auto copy = std::make_unique<SaveCopy>();
    copy->generation = _state_generation;
    copy->reply_target = reply.target;
    copy->reply_corr = reply.corr;
    copy->copy = _svc.begin_state_export(_copied_tracks_generation == _tracks_generation);
    _save_copy = std::move(copy);
    // A long list is copied a step at a time, the other requests waiting.
    _continue_save_copy();
}

void PlaylistsBusHandler::_continue_save_copy() {
    try {
        if (!_save_copy->copy->step(_core.state(), SAVE_COPY_STEP)) {
            _post_reply_step();
            return;
        }
        const std::unique_ptr<SaveCopy> done = std::move(_save_copy);
        _copied_tracks_generation = _tracks_generation;
        _queue_state_save(done->generation, _svc.finish_state_export(*done->copy), done->reply_target, done->reply_corr);
    } catch (...) {
        // No answer then, as a save that failed in one go gives none; the held requests go on.
        _save_copy.reset();
        _end_reply();
        throw;
    }
    _end_reply();
}

void PlaylistsBusHandler::_queue_state_save(std::uint64_t generation, StateExport job, std::int64_t reply_target,
                                            std::int64_t reply_corr) {
    auto& p = *_pumps;
    Pumps::StateSave save{generation, std::move(job), {Pumps::StateReply{reply_target, reply_corr}}};
    bool start = false;
    {
        std::lock_guard g(p.save_m);
        p.saves_waiting.push_back(std::move(save));
        ++p.saves_started;
        ++p.saves_pending;
        start = !p.save_worker;
        p.save_worker = true;
    }
    if (!start) return;
    auto pumps = _pumps;
    if (p.state_savers.start("pl-state-save", [pumps](const CancelToken&) { Pumps::save_states(pumps); })) return;
    // No thread: the saves waiting are encoded here, as they always were before.
    _log(LogLevel::Warning, "no save worker; the playlists state is encoded on the bus thread");
    Pumps::save_states(pumps);
}

void PlaylistsBusHandler::_import_state_bytes(const BusMessage& msg) {
    const QByteArray data = to_bytes(exactly(msg.payload, 1).at(0));
    const bool stored = msg.sender == T_STORAGE;
    const BlobRead read = _svc.import_stored_state(data);
    const bool ok = read.read_at_all();
    // The jobs were about playlists and tracks that the import replaced.
    if (ok) _runtime.drop_jobs();
    // Only storage hands over the state file's bytes; anything else is a file the listener chose,
    // which stays where it is. Stored bytes that cannot be read, or only in part, go back to
    // storage, which keeps a copy beside the state file before it writes the playlists again and
    // tells the listener what was left out and where; the playlists are saved as they are from
    // now on. Bytes that could not be read for want of memory are no damage: they are neither
    // copied nor written over this session.
    if (stored && read.unavailable()) {
        _stored_state_withheld = true;
        _log(LogLevel::Error, "the stored playlists could not be read (" + read.why +
                                  "); they are kept as stored and not saved this session");
    }
    QVariantList aside{qint(STORE_KEY_PLAYLISTS), data};
    if (!read.lost.isEmpty()) aside.append(QVariant(read.lost));
    if (stored && read.owes_copy() && !data.isEmpty())
        publish(T_STORAGE, ST_SET_ASIDE_BLOB, aside, msg.corr_id);
    publish(T_UI, PLE_STATE_IMPORTED, QVariantList{qint(ok ? 1 : 0)}, msg.corr_id);
    // Whatever came while the stored state was on its way applies to it now.
    if (_awaiting_stored_state && msg.sender == T_STORAGE) _release_held();
}

void PlaylistsBusHandler::_export_playlist_bytes(const BusMessage& msg) {
    const QVariantList t = exactly(msg.payload, 2);
    const std::int64_t pid = to_int_or(t.at(0), 0);
    const QString fmt = to_text_or_empty(t.at(1));
    const ExportedPlaylist out = _svc.export_playlist_bytes(pid, fmt);
    publish(msg.reply_to != 0 ? msg.reply_to : T_UI, PLE_PLAYLIST_BYTES,
            QVariantList{qint(out.playlist_id), fmt, out.name, out.bytes}, msg.corr_id);
}

// ---------------------------------------------------------------- editing

// The announcement repeats the request's correlation id, so the one who asked can tell its
// playlist from one that someone else created meanwhile.
std::int64_t PlaylistsBusHandler::_add_playlist(const QVariant& name, std::int64_t corr) {
    const QString requested = to_text_or_empty(name);
    const std::int64_t pid = _svc.add_playlist(requested);
    const Playlist* p = _core.find_playlist(pid);
    publish(T_UI, PLE_PLAYLIST_ADDED, QVariantList{qint(pid), p ? p->name : requested}, corr);
    if (_svc.set_active(pid)) publish(T_UI, PLE_PLAYLIST_ACTIVE_CHANGED, QVariantList{qint(pid)}, 0);
    return pid;
}

void PlaylistsBusHandler::_import_playlist_file(const BusMessage& msg) {
    QString name;
    QString path;
    QString last_dir;
    try {
        const QVariantList t = values_or_none(msg.payload);
        if (t.size() >= 1) name = to_text_or_empty(t.at(0));
        if (t.size() >= 2) path = to_text_or_empty(t.at(1));
        if (t.size() >= 3) last_dir = to_text_or_empty(t.at(2));
    } catch (...) {
        name.clear();  // an unreadable payload still makes an empty playlist
        path.clear();
        last_dir.clear();
    }
    const std::int64_t pid = _add_playlist(name, msg.corr_id);
    if (path.isEmpty()) return;
    const std::int64_t corr = _workflow_corr(msg);
    // The file is read on a worker of its own; its tracks are added once it is back. Without a
    // worker (the gateway is shutting down) the add reads it, as a plain add would.
    if (is_playlist_like(path) && _start_file_read(path, false, pid, corr, last_dir) != 0) return;
    if (_runtime.on_add_tracks(pid, QStringList{path}, corr, _publish_fn, last_dir) && !_add_step_posted)
        _post_add_step();
}

std::int64_t PlaylistsBusHandler::_start_file_read(const QString& path, bool for_add, std::int64_t pid,
                                                   std::int64_t corr, const QString& last_dir) {
    if (_shut_down) return 0;
    const std::int64_t seq = ++_import_seq;
    auto pumps = _pumps;
    const PlaylistFileReader reader = _svc.playlist_file_reader();
    _pending_imports[seq] = PendingImport{pid, corr, path, last_dir, for_add};
    ++pumps->imports_started;
    ++pumps->imports_pending;
    if (pumps->import_readers.start("pl-import", [pumps, seq, path, reader](const CancelToken& cancel) {
            Pumps::read_import(pumps, seq, path, reader, cancel);
        }))
        return seq;
    _pending_imports.erase(seq);
    --pumps->imports_pending;
    return 0;
}

void PlaylistsBusHandler::_on_import_read(const BusMessage& msg) {
    const std::int64_t seq = to_int(exactly(msg.payload, 1).at(0));
    const auto pending = _pending_imports.find(seq);
    if (pending == _pending_imports.end()) return;
    const PendingImport imp = pending->second;
    _pending_imports.erase(pending);
    // Counted finished only after what it posts, so whoever sees the count drop and then waits for
    // the bus finds those messages delivered.
    struct Finished {
        Pumps& p;
        ~Finished() { --p.imports_pending; }
    } finished{*_pumps};
    Pumps::ImportRead read;
    {
        std::lock_guard g(_pumps->import_m);
        const auto it = _pumps->imports_read.find(seq);
        if (it == _pumps->imports_read.end()) return;
        read = std::move(it->second);
        _pumps->imports_read.erase(it);
    }
    if (imp.for_add) {
        // The add may be gone with its playlist; what was read then goes nowhere.
        if (!_runtime.awaits_file_read(seq)) return;
        // A file gone since is read again by the add, which then adds it as it is.
        if (read.is_file) _svc.put_read_playlist_file(imp.path, std::move(read.items), std::move(read.error));
        if (_runtime.file_read_back(seq) && !_add_step_posted) _post_add_step();
        return;
    }
    // A path that names no file goes in as it is, as in any add.
    if (read.is_file) _svc.put_read_playlist_file(imp.path, std::move(read.items), std::move(read.error));
    if (_runtime.on_add_tracks(imp.pid, QStringList{imp.path}, imp.corr, _publish_fn, imp.last_dir) && !_add_step_posted)
        _post_add_step();
}

void PlaylistsBusHandler::_remove_playlist(const BusMessage& msg) {
    const std::int64_t pid = to_int(exactly(msg.payload, 1).at(0));
    if (_svc.remove_playlist(pid)) publish(T_UI, PLE_PLAYLIST_REMOVED, QVariantList{qint(pid)}, 0);
}

void PlaylistsBusHandler::_remove_all_playlist() {
    if (_svc.remove_all_playlist()) publish(T_UI, PLE_PLAYLIST_ALL_REMOVED, QVariantList{}, 0);
}

void PlaylistsBusHandler::_rename_playlist(const BusMessage& msg) {
    const QVariantList t = exactly(msg.payload, 2);
    const std::int64_t pid = to_int(t.at(0));
    const QString name = to_text_or_empty(t.at(1));
    if (_svc.rename_playlist(pid, name)) publish(T_UI, PLE_PLAYLIST_RENAMED, QVariantList{qint(pid), name}, 0);
}

void PlaylistsBusHandler::_set_active(const BusMessage& msg) {
    const std::int64_t pid = to_int(exactly(msg.payload, 1).at(0));
    if (!_svc.set_active(pid)) return;
    publish(T_UI, PLE_PLAYLIST_ACTIVE_CHANGED, QVariantList{qint(pid)}, 0);
    try {
        publish(T_UI, PLE_PLAYLIST_STATS, stats_payload(pid, _svc.playlist_stats(pid)), msg.corr_id);
    } catch (...) {
        // The statistics are a courtesy; the change itself has been announced.
        log_current_error(_logger, LogLevel::Warning, "[PLS-GW] ",
                          "the statistics of playlist " + std::to_string(pid) + " could not be sent");
    }
}

void PlaylistsBusHandler::_clear_playlist(const BusMessage& msg) {
    const std::int64_t pid = to_int(exactly(msg.payload, 1).at(0));
    const Playlist* p = _core.find_playlist(pid);
    if (!p || p->tracks.empty()) return;
    const std::vector<std::int64_t> ids = _svc.playlist_track_ids(pid);
    _svc.remove_tracks(pid, ids);
    publish(T_UI, PLE_TRACKS_REMOVED, QVariantList{qint(pid), qint_list(ids)}, 0);
}

void PlaylistsBusHandler::_add_tracks(const BusMessage& msg) {
    std::int64_t pid = 0;
    QVariant raw_paths;
    QString last_dir;
    try {
        const QVariantList t = values_or_none(msg.payload);
        if (t.size() >= 1) pid = to_int_or(t.at(0), 0);
        if (t.size() >= 2 && !counts_as_empty(t.at(1))) raw_paths = t.at(1);
        if (t.size() >= 3) last_dir = to_text_or_empty(t.at(2));
    } catch (...) {
        pid = 0;  // an unreadable payload adds nothing to the Default playlist
        raw_paths = QVariant();
        last_dir.clear();
    }
    QVariantList entries;
    if (raw_paths.isValid()) {
        // A value that is no sequence of entries (a number, a bare text) fails the request.
        auto list = as_tuple(raw_paths);
        if (!list) throw TypeError("the entries to add are not a sequence");
        entries = std::move(*list);
    }
    const std::int64_t corr = _workflow_corr(msg);
    if (_runtime.on_add_tracks(pid, std::move(entries), corr, _publish_fn, last_dir, msg.corr_id) && !_add_step_posted)
        _post_add_step();
}

void PlaylistsBusHandler::_remove_tracks(const BusMessage& msg) {
    const QVariantList t = exactly(msg.payload, 2);
    const std::vector<std::int64_t> ids = to_int_list(t.at(1));
    const std::int64_t pid = to_int(t.at(0));
    if (_svc.remove_tracks(pid, ids) != 0) publish(T_UI, PLE_TRACKS_REMOVED, QVariantList{qint(pid), qint_list(ids)}, 0);
}

void PlaylistsBusHandler::_reorder_tracks(const BusMessage& msg) {
    const QVariantList t = exactly(msg.payload, 2);
    const std::vector<std::int64_t> ids = to_int_list(t.at(1));
    const std::int64_t pid = to_int(t.at(0));
    if (_svc.reorder_tracks(pid, ids)) publish(T_UI, PLE_TRACKS_REORDERED, QVariantList{qint(pid), qint_list(ids)}, 0);
}

void PlaylistsBusHandler::_move_tracks(const BusMessage& msg) {
    const QVariantList t = exactly(msg.payload, 3);
    const std::int64_t pid = to_int(t.at(0));
    const std::vector<std::int64_t> ids = counts_as_empty(t.at(1)) ? std::vector<std::int64_t>{} : to_int_list(t.at(1));
    if (ids.empty()) return;
    const std::int64_t dest = to_int(t.at(2));
    if (_svc.move_tracks(pid, ids, dest))
        publish(T_UI, PLE_TRACKS_MOVED, QVariantList{qint(pid), qint_list(ids), qint(dest)}, 0);
}

// ---------------------------------------------------------------- sort and rescan

// One sort request. Its keys are copied out of the playlist a step at a time while other requests
// are handled in between; a change of the playlist's tracks or of their keys in the meantime (its
// stamp moved on, or another playlist stands under its id) starts the copy again, so the order
// applied is always that of the playlist as it stands.
struct PlaylistsBusHandler::SortTask {
    std::int64_t pid = 0;
    std::int64_t mode = 0;
    std::int64_t corr = 0;
    std::int64_t total = 0;
    // A request, or a job the runtime kept waiting for keys and handed over once they came or
    // the scan ended.
    SortKind kind = SortKind::Request;
    std::int64_t serial = 0;  // of the copy under way; steps of an earlier one are stale; 0 before
    const Playlist* playlist = nullptr;
    std::uint64_t stamp = 0;
    std::size_t next = 0;
    bool computing = false;  // the worker has the copies
    // A track lacked its key: the tracks that lack one are being looked for, a step at a time.
    bool collecting = false;
    std::vector<ScanItem> missing;
    int restarts = 0;
    // Filled by the worker: the order, and the order events to send.
    struct Work {
        PlaylistSortWork sort;
        std::vector<QVariantList> chunks;
        // A forced sort puts tracks without their key first instead of waiting for them.
        Work(std::int64_t mode, bool every_key, std::size_t n) : sort(mode, every_key, n) {}
    };
    std::shared_ptr<Work> work;
};

void PlaylistsBusHandler::_sort(const BusMessage& msg) {
    const QVariantList t = exactly(msg.payload, 2);
    const std::int64_t pid = to_int(t.at(0));
    const std::int64_t mode = to_int(t.at(1));
    const std::int64_t corr = _workflow_corr(msg);
    const Playlist* p = _core.find_playlist(pid);
    const auto total = p ? static_cast<std::int64_t>(p->tracks.size()) : std::int64_t{0};
    publish(T_UI, PLE_SORT_STARTED, QVariantList{qint(pid), qint(mode), qint(corr), qint(total)}, 0);
    auto task = std::make_shared<SortTask>();
    task->pid = pid;
    task->mode = mode;
    task->corr = corr;
    task->total = total;
    _sorts.push_back(std::move(task));
    // Behind a sort under way a request waits its turn, so the sorts end in request order.
    _start_waiting_sort();
}

// ---------------------------------------------------------------- sorting a long playlist

void PlaylistsBusHandler::_post_sort_step() {
    const std::int64_t serial = _sorts.empty() ? 0 : _sorts.front()->serial;
    _bus->post_until_queued(BusMessage(T_PLAYLISTS_SERVICE, PL_INTERNAL_SORT_STEP, QVariantList{qint(serial), qint(0)},
                                       0, 0, _sender_id),
                            _pumps->stop);
}

void PlaylistsBusHandler::_start_waiting_sort() {
    if (!_sorts.empty() && _sorts.front()->serial == 0) _run_sorts();
}

// Runs the sorts in order until one has to wait for its steps.
void PlaylistsBusHandler::_run_sorts() {
    while (!_sorts.empty() && !_pacing) {
        SortTask& task = *_sorts.front();
        if (_begin_sort(task)) return;
        _sorts.pop_front();
    }
}

// Starts the copy of the task's keys; false when the sort was done (or found not ready) at once.
bool PlaylistsBusHandler::_begin_sort(SortTask& task) {
    const Playlist* p = _core.find_playlist(task.pid);
    if (!p || p->tracks.size() < SORT_OFF_THREAD_MIN || _shut_down || task.restarts > SORT_MAX_RESTARTS) {
        // A waiting job moves on at flushes; one is asked for so it never waits for a scanner signal.
        const Publisher out = _pacing_publisher();
        bool waits = false;
        switch (task.kind) {
            case SortKind::Request: waits = _runtime.on_sort_request(task.pid, task.mode, task.corr, task.total, out); break;
            case SortKind::Ready: waits = _runtime.finish_ready_sort(task.pid, task.mode, task.corr, task.total, out); break;
            case SortKind::Forced: _runtime.finish_forced_sort(task.pid, task.mode, task.corr, task.total, out); break;
        }
        if (waits) _post_flush_request();
        _pace_events();
        if (p && p->tracks.size() >= 2) {
            ++_state_generation;
            ++_tracks_generation;
        }
        return false;
    }
    task.serial = ++_sort_serial;
    task.playlist = p;
    task.stamp = p->tracks_stamp;
    task.next = 0;
    task.computing = false;
    task.collecting = false;
    task.missing.clear();
    task.work = std::make_shared<SortTask::Work>(task.mode, task.kind != SortKind::Forced, p->tracks.size());
    _post_sort_step();
    return true;
}

void PlaylistsBusHandler::_sort_step(const BusMessage& msg) {
    const QVariantList t = msg.payload.toList();
    const std::int64_t serial = t.value(0).toLongLong();
    if (_sorts.empty()) return;
    const bool computed = t.value(1).toLongLong() != 0;
    SortTask& task = *_sorts.front();
    if (serial != task.serial || computed != task.computing) return;  // a step of an earlier copy
    Playlist* p = _core.find_playlist(task.pid);
    if (p != task.playlist || !p || p->tracks_stamp != task.stamp) {
        // The playlist changed under the copy: the sort starts again from what is there now.
        ++task.restarts;
        if (!_begin_sort(task)) {
            _sorts.pop_front();
            _run_sorts();
        }
        return;
    }
    if (task.collecting) {
        const std::size_t to = std::min(p->tracks.size(), task.next + SORT_GATHER_STEP);
        for (std::size_t i = task.next; i < to; ++i) {
            const TrackRef& t = *p->tracks[i];
            if (t.sort_key_for_mode(task.mode).isEmpty()) task.missing.emplace_back(t.track_id, t.path);
        }
        task.next = to;
        if (task.next < p->tracks.size()) {
            _post_sort_step();
            return;
        }
        // The sort waits for a scan, as a short playlist's would.
        if (_runtime.wait_for_missing_keys(task.pid, task.mode, task.corr, task.total, std::move(task.missing),
                                           _publish_fn))
            _post_flush_request();
        _sorts.pop_front();
        _run_sorts();
        return;
    }
    const std::shared_ptr<SortTask::Work> work = task.work;
    if (!computed) {
        const std::size_t to = std::min(p->tracks.size(), task.next + SORT_GATHER_STEP);
        if (!work->sort.gather(*p, task.next, to)) {
            // A track lacks its key: the sort waits for a scan, as a short playlist's would.
            task.work.reset();
            if (task.kind == SortKind::Ready) {
                // Its keys had come, so a track added since lacks one: it waits for the scan's end.
                _runtime.wait_again_for_scan(task.pid, task.mode, task.corr, task.total);
                _post_flush_request();
                _sorts.pop_front();
                _run_sorts();
            } else {
                // The tracks lacking their key are looked for from the first, a step at a time.
                task.collecting = true;
                task.next = 0;
                task.missing.clear();
                _post_sort_step();
            }
            return;
        }
        task.next = to;
        if (task.next < p->tracks.size()) {
            _post_sort_step();
            return;
        }
        task.computing = true;
        ++_sorts_started;
        auto pumps = _pumps;
        const std::int64_t pid = task.pid, corr = task.corr, sender = _sender_id;
        const auto compute = [work, pid, corr] {
            work->sort.compute();
            const std::vector<std::int64_t> ids = work->sort.sorted_ids();
            work->sort.release_keys();
            const std::size_t size = PlaylistsRuntime::ORDER_CHUNK;
            for (std::size_t offset = 0; offset < ids.size(); offset += size) {
                const std::size_t end = std::min(ids.size(), offset + size);
                work->chunks.push_back(QVariantList{
                    qint(pid), qint(corr), qint(static_cast<std::int64_t>(offset)),
                    payload::qint_list(std::vector<std::int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(offset),
                                                                 ids.begin() + static_cast<std::ptrdiff_t>(end)))});
            }
        };
        const BusMessage done(T_PLAYLISTS_SERVICE, PL_INTERNAL_SORT_STEP, QVariantList{qint(task.serial), qint(1)}, 0, 0,
                              sender);
        if (pumps->sorters.start("pl-sort", [pumps, compute, done](const CancelToken& cancel) {
                if (pumps->sort_hook) pumps->sort_hook();
                compute();
                pumps->post(done, &cancel);
            }))
            return;
        // No worker: the order is computed here.
        compute();
    }
    // The playlist is as its keys were copied: the order goes in at once.
    _core.apply_sort_order(*p, work->sort.order());
    ++_state_generation;
    ++_tracks_generation;
    for (QVariantList& chunk : work->chunks) _paced.push_back({T_UI, PLE_SORT_ORDER_CHUNK, std::move(chunk), 0});
    work->chunks.clear();
    _paced.push_back({T_UI, PLE_SORT_DONE, QVariantList{qint(task.pid), qint(task.corr)}, 0});
    _sorts.pop_front();
    _pace_events();
    _run_sorts();
}

bool PlaylistsBusHandler::_take_long_sort(std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total,
                                          bool forced) {
    const Playlist* p = _core.find_playlist(pid);
    if (!p || p->tracks.size() < SORT_OFF_THREAD_MIN || _shut_down) return false;
    auto task = std::make_shared<SortTask>();
    task->kind = forced ? SortKind::Forced : SortKind::Ready;
    task->pid = pid;
    task->mode = mode;
    task->corr = corr;
    task->total = total;
    // Started once the flush that hands it over is done (the runtime is in the middle of it).
    _sorts.push_back(std::move(task));
    return true;
}

// ---------------------------------------------------------------- pacing a sort's events

Publisher PlaylistsBusHandler::_pacing_publisher() {
    return [this](std::int64_t target, std::int64_t opcode, const QVariant& payload, std::int64_t corr) {
        _paced.push_back({target, opcode, payload, corr});
    };
}

void PlaylistsBusHandler::_pace_events() {
    std::size_t sent = 0;
    while (!_paced.empty() && sent < ORDER_PACE) {
        PacedEvent& e = _paced.front();
        auto msg = make_message(e.target, e.opcode, e.payload, e.corr, 0, _sender_id);
        if (_logger) _log(LogLevel::Debug, msg->short_text(), " ->");
        // A full queue keeps the event here, for the step behind to try again.
        if (!_bus->post(std::move(msg))) break;
        _paced.pop_front();
        ++sent;
    }
    if (!_paced.empty()) {
        _pacing = true;
        _post_reply_step();
        return;
    }
    if (!_pacing) return;
    _pacing = false;
    _end_reply();
}

// What waited behind an answer goes on: first the sorts asked for before it, then the rest in
// arrival order, until one of them answers a part at a time again.
void PlaylistsBusHandler::_end_reply() {
    _start_waiting_sort();
    while (!_replying() && !_held_for_reply.empty()) {
        const BusMessagePtr m = std::move(_held_for_reply.front());
        _held_for_reply.pop_front();
        _deliver_held(m, "request ", " held behind an answer failed");
    }
}

void PlaylistsBusHandler::_post_reply_step() {
    // On the bus thread: never waits, and goes in even on a full queue, so the answer goes on.
    _bus->post_until_queued(BusMessage(T_PLAYLISTS_SERVICE, PL_INTERNAL_REPLY_STEP, QVariant(), 0, 0, _sender_id),
                            _pumps->stop);
}

void PlaylistsBusHandler::_rescan_all_tag_metadata(const BusMessage& msg) {
    const std::int64_t pid = to_int_or(exactly(msg.payload, 1).at(0), 0);
    _runtime.on_rescan_all_tag_metadata(pid, _workflow_corr(msg), _publish_fn);
}

// ---------------------------------------------------------------- queries and settings

void PlaylistsBusHandler::_get_snapshot(const BusMessage& msg) {
    const std::int64_t target = msg.reply_to != 0 ? msg.reply_to : T_UI;
    auto reply = std::make_unique<SnapshotReply>();
    reply->target = target;
    reply->corr = msg.corr_id;
    reply->snap = _core.snapshot_head();
    _snapshot_reply = std::move(reply);
    // A short list is answered at once; a long one a step at a time, the other requests waiting.
    _continue_snapshot();
}

void PlaylistsBusHandler::_continue_snapshot() {
    try {
        if (!_snapshot_step()) _post_reply_step();
    } catch (...) {
        // No answer then, as a request that failed in one go gives none; the held requests go on.
        _snapshot_reply.reset();
        _end_reply();
        throw;
    }
}

// Makes the rows of up to SNAPSHOT_STEP more tracks; at the last, sends the snapshot and lets the
// requests held meanwhile go on. Returns whether it is done.
bool PlaylistsBusHandler::_snapshot_step() {
    SnapshotReply& r = *_snapshot_reply;
    const auto& playlists = _core.state()._playlists;
    std::size_t budget = SNAPSHOT_STEP;
    while (r.playlist < r.snap.playlists.size()) {
        const Playlist& p = *playlists[r.playlist];
        const std::size_t to = std::min(p.tracks.size(), r.next + budget);
        PlaylistsCore::snapshot_rows(p, r.next, to, r.snap.playlists[r.playlist].rows);
        budget -= to - r.next;
        r.next = to;
        if (r.next < p.tracks.size()) return false;
        ++r.playlist;
        r.next = 0;
        if (budget == 0 && r.playlist < r.snap.playlists.size()) return false;
    }
    const std::unique_ptr<SnapshotReply> done = std::move(_snapshot_reply);
    _send_snapshot(done->snap, done->target, done->corr);
    _end_reply();
    return true;
}

void PlaylistsBusHandler::_send_snapshot(const PlaylistsSnapshot& snap, std::int64_t target, std::int64_t corr) {
    QVariantList playlists;
    playlists.reserve(static_cast<qsizetype>(snap.playlists.size()));
    for (const SnapshotPlaylist& p : snap.playlists)
        playlists.append(QVariant(QVariantList{qint(p.playlist_id), p.name, QVariant::fromValue(p.rows)}));
    publish(target, PLE_SNAPSHOT, QVariantList{qint(snap.active_id), qint(snap.repeat_mode), qint(snap.order_mode), playlists},
            corr);
    try {
        publish(target, PLE_PLAYLIST_STATS, stats_payload(snap.active_id, _svc.playlist_stats(snap.active_id)), corr);
    } catch (...) {
        // The snapshot has gone out; the statistics are left out.
        log_current_error(_logger, LogLevel::Warning, "[PLS-GW] ",
                          "the statistics of playlist " + std::to_string(snap.active_id) + " could not be sent");
    }
    // A user interface asks for the snapshot as it starts: one that starts while a track plays
    // missed the cover announced with the track's start.
    if (target == T_UI) {
        std::optional<QVariantList> cover;
        {
            std::lock_guard g(_cover_lock);
            cover = _now_playing_cover;
        }
        if (cover) publish(T_UI, PLE_NOW_PLAYING_COVER, *cover, 0);
    }
}

void PlaylistsBusHandler::_get_playlists_page(const BusMessage& msg) {
    const QVariantList t = exactly(msg.payload, 2);
    const PlaylistsPage page = _svc.playlists_page(to_int(t.at(0)), to_int(t.at(1)));
    publish(T_UI, PLE_PLAYLISTS_PAGE,
            QVariantList{qint(page.next_cursor), QVariant::fromValue(QList<PlaylistRow>(page.rows.begin(), page.rows.end())),
                         qint(page.active_id), qint(page.done)},
            0);
}

void PlaylistsBusHandler::_get_tracks_page(const BusMessage& msg) {
    const QVariantList t = exactly(msg.payload, 3);
    const std::int64_t pid = to_int(t.at(0));
    const TracksPage page = _svc.tracks_page(pid, to_int(t.at(1)), to_int(t.at(2)));
    publish(T_UI, PLE_TRACKS_PAGE,
            QVariantList{qint(pid), qint(page.next_cursor), rows_value(page.rows), qint(page.done), qint(page.total)}, 0);
    _runtime.prefetch_metadata_for_track_items(page.rows);
}

void PlaylistsBusHandler::_get_playlist_stats(const BusMessage& msg) {
    const std::int64_t pid = to_int_or(exactly(msg.payload, 1).at(0), 0);
    publish(msg.reply_to != 0 ? msg.reply_to : T_UI, PLE_PLAYLIST_STATS, stats_payload(pid, _svc.playlist_stats(pid)),
            msg.corr_id);
}

void PlaylistsBusHandler::_get_track_row(const BusMessage& msg) {
    const QVariantList ids = exactly(msg.payload, 2);
    const std::int64_t pid = to_int(ids.at(0));
    const std::int64_t tid = to_int(ids.at(1));
    QVariantList answer{qint(pid), qint(tid)};
    if (const std::optional<TrackListItem> row = _svc.track_row(pid, tid)) answer.append(QVariant::fromValue(*row));
    publish(msg.reply_to != 0 ? msg.reply_to : T_UI, PLE_TRACK_ROW, answer, msg.corr_id);
}

void PlaylistsBusHandler::_get_last_add_dir(const BusMessage& msg) {
    const std::int64_t pid = to_int_or(exactly(msg.payload, 1).at(0), 0);
    publish(msg.reply_to != 0 ? msg.reply_to : T_UI, PLE_LAST_ADD_DIR, QVariantList{qint(pid), _svc.get_last_add_dir(pid)},
            msg.corr_id);
}

void PlaylistsBusHandler::_set_mode(const BusMessage& msg, bool repeat) {
    QVariant value = qint(0);
    if (auto t = as_tuple(msg.payload); t && t->size() == 1) value = t->at(0);
    const std::int64_t mode = to_int(value);
    if (repeat)
        _svc.set_repeat_mode(mode);
    else
        _svc.set_play_order(mode);
}

// ---------------------------------------------------------------- resolution and navigation

QVariantList PlaylistsBusHandler::_with_playback_metadata(const ResolvedTrack& answer) const {
    if (answer.path.isEmpty() || answer.track_id <= 0) return QVariantList{qint(0), qint(0), QString()};
    QVariantList out{qint(answer.playlist_id), qint(answer.track_id), answer.path};
    PlaybackMetadata meta;
    try {
        meta = _svc.track_playback_metadata(answer.playlist_id, answer.track_id);
    } catch (...) {
        log_current_error(_logger, LogLevel::Warning, "[PLS-GW] ",
                          "the stored facts of track " + std::to_string(answer.track_id) + " could not be read");
        meta = PlaybackMetadata{};  // no facts: the transport finds them in the file
    }
    if (!meta.empty()) {
        QVariantMap m;
        m.insert(QStringLiteral("dur_ms"), qint(meta.dur_ms));
        m.insert(QStringLiteral("sample_rate"), qint(meta.sample_rate));
        m.insert(QStringLiteral("bitrate"), qint(meta.bitrate));
        m.insert(QStringLiteral("channels"), qint(meta.channels));
        out.append(m);
    }
    return out;
}

void PlaylistsBusHandler::_answer_track(const BusMessage& msg, const ResolvedTrack& answer) {
    publish(msg.reply_to != 0 ? msg.reply_to : T_UI, PLE_TRACK_RESOLVED, _with_playback_metadata(answer), msg.corr_id);
}

void PlaylistsBusHandler::_resolve_track(const BusMessage& msg) {
    std::optional<QVariant> pid_value;
    QVariant tid_value = qint(0);
    QString hint;
    try {
        auto t = as_tuple(msg.payload);
        if (!t) throw TypeError("payload is not a sequence");
        if (t->size() == 1) {
            tid_value = t->at(0);
        } else {
            if (t->size() < 2) throw ValueError("too few values");
            pid_value = t->at(0);
            tid_value = t->at(1);
            if (t->size() >= 3) hint = to_text_or_empty(t->at(2));
        }
    } catch (...) {
        pid_value.reset();  // an unreadable payload asks for track 0, which finds nothing
        tid_value = qint(0);
        hint.clear();
    }
    const std::int64_t tid = to_int(tid_value);
    const std::optional<std::int64_t> pid = pid_value ? std::optional<std::int64_t>(to_int(*pid_value)) : std::nullopt;
    _answer_track(msg, _svc.resolve_track(tid, pid, hint));
}

void PlaylistsBusHandler::_peek_next_auto(const BusMessage& msg) {
    QVariant a = qint(0);
    QVariant b = qint(0);
    if (auto t = as_tuple(msg.payload); t && t->size() >= 2) {
        a = t->at(0);
        b = t->at(1);
    }
    const std::int64_t src_pid = to_int(a);
    const std::int64_t src_tid = to_int(b);
    QVariantList out{qint(src_pid), qint(src_tid)};
    out.append(_with_playback_metadata(_svc.peek_next_auto(src_pid, src_tid)));
    publish(msg.reply_to != 0 ? msg.reply_to : T_TRANSPORT, PLE_NEXT_PEEKED, out, msg.corr_id);
}

void PlaylistsBusHandler::_select_track(const BusMessage& msg) {
    const QVariantList t = exactly(msg.payload, 2);
    const std::int64_t pid = to_int(t.at(0));
    const std::int64_t tid = to_int(t.at(1));
    const std::int64_t target = msg.reply_to != 0 ? msg.reply_to : T_PLAYBACK;
    if (!_svc.set_current_track(tid, pid)) {
        publish(target, PLE_TRACK_SELECTED, QVariantList{qint(0), qint(0), QString()}, msg.corr_id);
        return;
    }
    const ResolvedTrack r = _svc.resolve_track(tid, pid);
    publish(target, PLE_TRACK_SELECTED, QVariantList{qint(r.playlist_id), qint(r.track_id), r.path}, msg.corr_id);
    try {
        _request_now_playing_cover(r.playlist_id, r.track_id, r.path);
    } catch (...) {
        // The selection stands without a cover.
        log_current_error(_logger, LogLevel::Warning, "[PLS-GW] ",
                          "the cover of track " + std::to_string(r.track_id) + " could not be asked for");
    }
}

// ---------------------------------------------------------------- now-playing cover

void PlaylistsBusHandler::_request_now_playing_cover(std::int64_t playlist_id, std::int64_t track_id,
                                                     const QString& path) {
    std::optional<QString> immediate;
    {
        std::lock_guard g(_cover_lock);
        const std::int64_t seq = ++_cover_seq;
        _now_playing_cover.reset();
        {
            std::lock_guard q(_pumps->cover_m);
            _pumps->cover_req.reset();
        }
        immediate = _svc.immediate_now_playing_cover(playlist_id, track_id, path);
        if (immediate) _now_playing_cover = QVariantList{qint(playlist_id), qint(track_id), *immediate};
        if (!immediate) {
            Pumps::CoverRequest req{seq, _svc.now_playing_cover_job(playlist_id, track_id, path)};
            {
                std::lock_guard q(_pumps->cover_m);
                _pumps->cover_req = std::move(req);
            }
            _pumps->cover_cv.notify_all();
            return;
        }
    }
    publish(T_UI, PLE_NOW_PLAYING_COVER, QVariantList{qint(playlist_id), qint(track_id), *immediate}, 0);
}

void PlaylistsBusHandler::_on_cover_found(const BusMessage& msg) {
    auto t = as_tuple(msg.payload);
    if (!t || t->size() != 5) return;
    const std::int64_t seq = to_int(t->at(0));
    const std::int64_t pid = to_int(t->at(1));
    const std::int64_t tid = to_int(t->at(2));
    const QString cover = t->at(3).toString();
    {
        std::lock_guard g(_cover_lock);
        // Only the newest selection's cover is stored and shown.
        if (seq != _cover_seq) return;
        _now_playing_cover = QVariantList{qint(pid), qint(tid), cover};
    }
    if (t->at(4).toBool()) _svc.store_found_cover(tid, cover);
    publish(T_UI, PLE_NOW_PLAYING_COVER, QVariantList{qint(pid), qint(tid), cover}, 0);
}

// ---------------------------------------------------------------- media-cache clearing

void PlaylistsBusHandler::_clear_media_cache(const BusMessage& msg) {
    QVariant value = qint(0);
    if (auto t = as_tuple(msg.payload); t && t->size() == 1) value = t->at(0);
    const std::int64_t pid = to_int_or(value, 0);
    _request_playlist_cache_clear(pid, msg.reply_to != 0 ? msg.reply_to : T_UI, msg.corr_id);
}

void PlaylistsBusHandler::_request_playlist_cache_clear(std::int64_t pid, std::int64_t reply_target,
                                                        std::int64_t corr_id) {
    QVariantList urls;
    for (const QString& u : _svc.playlist_media_urls(pid)) urls.append(u);
    std::int64_t request_id = 0;
    {
        std::lock_guard g(_cache_request_lock);
        request_id = ++_cache_request_seq;
        _pending_cache_requests[request_id] = {pid, reply_target, corr_id};
    }
    // Its request waits for the cache's answer, so the command must arrive.
    _bus->post_until_queued(BusMessage(T_MEDIA_CACHE, MC_CMD_CLEAR, QVariantList{urls, QVariantList{}}, request_id,
                                       _sender_id, _sender_id),
                            _pumps->stop);
}

void PlaylistsBusHandler::_finish_playlist_cache_clear(const BusMessage& msg) {
    std::tuple<std::int64_t, std::int64_t, std::int64_t> entry;
    {
        std::lock_guard g(_cache_request_lock);
        auto it = _pending_cache_requests.find(msg.corr_id);
        if (it == _pending_cache_requests.end()) return;
        entry = it->second;
        _pending_cache_requests.erase(it);
    }
    const auto [pid, reply_target, corr] = entry;
    QVariantMap result;
    if (auto t = as_tuple(msg.payload); t && t->size() == 1) {
        if (!is_map(t->at(0))) return;  // no result to report; the request has been answered by the cache
        result = map_copy(t->at(0));
    }
    publish(reply_target, PLE_MEDIA_CACHE_CLEARED,
            QVariantList{qint(pid), qint(to_int_or(result.value(QStringLiteral("removed_entries")), 0)),
                         qint(to_int_or(result.value(QStringLiteral("removed_bytes")), 0))},
            corr);
}

void PlaylistsBusHandler::_fail_playlist_cache_clear(const BusMessage& msg) {
    std::tuple<std::int64_t, std::int64_t, std::int64_t> entry;
    {
        std::lock_guard g(_cache_request_lock);
        auto it = _pending_cache_requests.find(msg.corr_id);
        if (it == _pending_cache_requests.end()) return;
        entry = it->second;
        _pending_cache_requests.erase(it);
    }
    const std::int64_t reply_target = std::get<1>(entry);
    const std::int64_t corr = std::get<2>(entry);
    QString text = QStringLiteral("Media cache operation failed");
    if (auto t = as_tuple(msg.payload); t && t->size() == 1) text = to_text_or_empty(t->at(0));
    publish(reply_target, MCE_ERROR, QVariantList{text}, corr);
}

}  // namespace vantoli
