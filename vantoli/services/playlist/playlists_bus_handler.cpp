#include "vantoli/services/playlist/playlists_bus_handler.h"

#include <QStringList>
#include <QVariantMap>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_api_payloads.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/memory_release.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/playlist/playlists_core.h"

namespace vantoli {

using namespace payload;

namespace {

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

QVariant rows_value(const std::vector<TrackListItem>& rows) {
    return QVariant::fromValue(QList<TrackListItem>(rows.begin(), rows.end()));
}

QVariantList stats_payload(std::int64_t pid, const PlaylistStats& s) {
    return QVariantList{qint(pid), qint(s.tracks), qint(s.dur_ms), qint(s.file_size)};
}

}  // namespace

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
    : _metadata(std::move(metadata)),
      _ctx(std::move(bus), service, core, runtime, std::move(logger)),
      _meta(_ctx.workers),
      _cover(_ctx),
      _pacing(_ctx),
      _imports(_ctx),
      _state_save(_ctx, _pacing),
      _snapshot(_ctx, _pacing, _cover),
      _sorts(_ctx, _pacing, _meta),
      _cache_clear(_ctx),
      _memory_release(_ctx.workers->stop, _ctx.logger),
      _link(std::make_shared<Link>()) {
    _pacing.set_on_end([this] { _end_reply(); });
    _link->h = this;
    _awaiting_stored_state = stored_state_follows;
    if (stored_state_follows)
        _storage_subscription = _ctx.bus->subscribe(T_STORAGE, [link = _link](const BusMessagePtr& msg) {
            std::lock_guard g(link->m);
            if (link->h) link->h->_on_storage(msg);
        });
    _subscription = _ctx.bus->subscribe(_ctx.sender_id, [link = _link](const BusMessagePtr& msg) {
        std::lock_guard g(link->m);
        if (link->h) link->h->on_msg(msg);
    });
    _ctx.log(LogLevel::Debug, "init sender_id '" + std::to_string(_ctx.sender_id) + "'");
    try {
        _ctx.svc.start();
    } catch (const std::exception& e) {
        // The scanner starts again with the first queued scan.
        _ctx.log(LogLevel::Debug, std::string("scanner start failed: ") + e.what());
    } catch (...) {
        _ctx.log(LogLevel::Debug, "scanner start failed");
    }
    try {
        _metadata->set_notify(_meta.notifier());
    } catch (...) {
        // Without the signal no flush follows a scan, so the lists never show what the scans
        // read; adding and playing are unaffected.
        log_current_error(_ctx.logger, LogLevel::Warning, "[PLS-GW] ", "the scanner's signal could not be registered");
    }
    _ctx.runtime.set_file_read_starter([this](const QString& path) { return _imports.start_read(path, true); });
    _ctx.runtime.set_long_sort_starter([this](std::int64_t pid, std::int64_t mode, std::int64_t corr,
                                              std::int64_t total, bool forced) {
        return _sorts.take(pid, mode, corr, total, forced);
    });
    _meta.start();
    _cover.start();
}

PlaylistsBusHandler::~PlaylistsBusHandler() {
    {
        std::lock_guard g(_link->m);
        _link->h = nullptr;
    }
    _ctx.runtime.set_file_read_starter({});
    _ctx.runtime.set_long_sort_starter({});
    _ctx.bus->unsubscribe(_ctx.sender_id, _subscription);
    if (_storage_subscription) _ctx.bus->unsubscribe(T_STORAGE, *_storage_subscription);
    if (!_ctx.shut_down) shutdown(0.5);
    try {
        _metadata->set_notify({});
    } catch (...) {
        // The signal only wakes a pump that has ended.
    }
}

void PlaylistsBusHandler::shutdown(double drain_timeout_sec) {
    _ctx.shut_down = true;
    if (!_held.empty())
        _ctx.log(LogLevel::Warning, std::to_string(_held.size()) +
                                        " playlist requests were never handled: the stored playlists they waited for never came");
    try {
        _ctx.workers->stop.cancel();
        _meta.wake();
        _cover.stop();
    } catch (...) {
        // Signalling cannot fail short of memory; the joins below still bound the wait.
    }
    const double wait = std::max(0.0, drain_timeout_sec);
    _meta.join_for(wait);
    _cover.join_for(wait);
    // A reader inside a slow file is left to end alone: it owns what it touches.
    _imports.join_for(wait);
    _state_save.join_for(wait);
    _sorts.join_for(wait);
    _memory_release.join_for(wait);
    try {
        _ctx.svc.stop();
    } catch (...) {
        // stop never fails; nothing is left to do here if it did.
    }
}

// ---------------------------------------------------------------- publishing

void PlaylistsBusHandler::publish(std::int64_t target, std::int64_t opcode, const QVariant& payload,
                                  std::int64_t corr_id) {
    _ctx.publish(target, opcode, payload, corr_id);
}

Publisher PlaylistsBusHandler::publisher() { return _ctx.publisher; }

// ---------------------------------------------------------------- dispatch

void PlaylistsBusHandler::on_msg(const BusMessagePtr& msg) {
    if (!msg) return;
    if (_ctx.logger) _ctx.log(LogLevel::Debug, msg->short_text(), " <-");
    // The user interfaces start while storage still reads the state file: a change they send
    // before the stored playlists arrive would be replaced by them, so it waits for them. Only
    // storage's own hand-over goes first.
    if (_awaiting_stored_state && !(msg->opcode == PL_IMPORT_STATE_BYTES && msg->sender == T_STORAGE)) {
        _held.push_back(msg);
        return;
    }
    // While an answer goes out a part at a time, only its own steps pass.
    if (_pacing.hold(msg)) return;
    if (!leaves_state_alone(msg->opcode)) {
        ++_ctx.state_generation;
        if (!leaves_tracks_alone(msg->opcode)) ++_ctx.tracks_generation;
    }
    _dispatch(*msg);
}

// Storage hands the owner its stored state before it reports the load, so the report ends the
// wait whether a state came or not.
void PlaylistsBusHandler::_on_storage(const BusMessagePtr& msg) {
    if (!_awaiting_stored_state || !msg || msg->opcode != STE_BLOB_LOADED || msg->sender != T_STORAGE) return;
    if (wire::BlobLoaded::decode(msg->payload).key != STORE_KEY_PLAYLISTS) return;
    _release_held();
}

// A request delivered late: its failure is logged as the bus would have logged it, had it been
// delivered then.
void PlaylistsBusHandler::_deliver_held(const BusMessagePtr& m, const char* lead, const char* failed) {
    try {
        on_msg(m);
    } catch (const std::exception& e) {
        _ctx.log(LogLevel::Warning, lead + m->short_text() + failed + ": " + e.what());
    } catch (...) {
        _ctx.log(LogLevel::Warning, lead + m->short_text() + failed);
    }
}

void PlaylistsBusHandler::_release_held() {
    _awaiting_stored_state = false;
    std::vector<BusMessagePtr> held = std::move(_held);
    _held.clear();
    if (!held.empty())
        _ctx.log(LogLevel::Debug, std::to_string(held.size()) + " requests held for the stored playlists go on now");
    for (const BusMessagePtr& m : held) _deliver_held(m, "held request ", " failed");
}

void PlaylistsBusHandler::_end_reply() {
    _sorts.start_waiting();
    _pacing.release_held([this](const BusMessagePtr& m) { _deliver_held(m, "request ", " held behind an answer failed"); });
}

void PlaylistsBusHandler::_dispatch(const BusMessage& msg) {
    switch (msg.opcode) {
        case MCE_CLEARED:
            if (msg.sender == T_MEDIA_CACHE) _cache_clear.finish(msg);
            return;
        case MCE_ERROR:
            if (msg.sender == T_MEDIA_CACHE) _cache_clear.fail(msg);
            return;
        case PL_INTERNAL_ADD_CHUNK:
        case PL_INTERNAL_IMPORT_READ:
        case PL_INTERNAL_SORT_STEP:
        case PL_INTERNAL_COVER_FOUND:
        case PL_INTERNAL_REPLY_STEP:
            if (msg.sender == _ctx.sender_id) _dispatch_internal(msg);
            return;
        case PL_INTERNAL_META_FLUSH: return _meta_flush();
        case PL_EXPORT_STATE_BYTES: return _state_save.request_export(msg);
        case PL_IMPORT_STATE_BYTES: return _import_state_bytes(msg);
        case PL_EXPORT_PLAYLIST_BYTES: return _export_playlist_bytes(msg);
        case PL_ADD_PLAYLIST:
            _add_playlist(wire::AddPlaylist::decode(msg.payload).name, msg.corr_id);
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
        case PL_GET_SNAPSHOT: return _snapshot.request(msg);
        case PL_GET_PLAYLISTS_PAGE: return _get_playlists_page(msg);
        case PL_GET_TRACKS_PAGE: return _get_tracks_page(msg);
        case PL_GET_PLAYLIST_STATS: return _get_playlist_stats(msg);
        case PL_GET_TRACK_ROW: return _get_track_row(msg);
        case PL_GET_LAST_ADD_DIR: return _get_last_add_dir(msg);
        case PL_RESOLVE_TRACK: return _resolve_track(msg);
        case PL_CLEAR_MEDIA_CACHE: return _clear_media_cache(msg);
        case PL_PICK_CURRENT_OR_FIRST:
            return _answer_track(msg, [this] { return _ctx.svc.pick_current_or_first(true); });
        case PL_PICK_NEXT: return _answer_track(msg, [this] { return _ctx.svc.pick_next(); });
        case PL_PICK_NEXT_AUTO: return _answer_track(msg, [this] { return _ctx.svc.pick_next_auto(); });
        case PL_PEEK_NEXT_AUTO: return _peek_next_auto(msg);
        case PL_PICK_PREV: return _answer_track(msg, [this] { return _ctx.svc.pick_prev(); });
        case PL_SELECT_TRACK: return _select_track(msg);
        case PL_SET_REPEAT_MODE: return _set_mode(msg, true);
        case PL_SET_PLAY_ORDER: return _set_mode(msg, false);
        default:
            return;
    }
}

void PlaylistsBusHandler::_dispatch_internal(const BusMessage& msg) {
    switch (msg.opcode) {
        case PL_INTERNAL_ADD_CHUNK:
            _ctx.add_step_posted = false;
            if (_ctx.runtime.run_add_step(_ctx.publisher)) _ctx.post_add_step();
            return;
        case PL_INTERNAL_IMPORT_READ: return _imports.on_read(msg);
        case PL_INTERNAL_SORT_STEP: return _sorts.on_step(msg);
        case PL_INTERNAL_COVER_FOUND: return _cover.on_found(msg);
        case PL_INTERNAL_REPLY_STEP: return _reply_step();
        default:
            return;
    }
}

void PlaylistsBusHandler::_reply_step() {
    using Answer = PlaylistsAnswerPacing::Answer;
    if (_pacing.busy_with(Answer::Snapshot)) {
        _snapshot.next_step();
    } else if (_pacing.busy_with(Answer::SaveCopy)) {
        _state_save.continue_copy();
    } else if (_pacing.busy_with(Answer::Events)) {
        _pacing.pace();
    } else if (_pacing.busy_with(Answer::StateLoad)) {
        _state_save.finish_import();
    }
}

void PlaylistsBusHandler::_meta_flush() {
    // Signals from now on need a flush of their own.
    _meta.flush_arrived();
    bool changed = false;
    bool more = false;
    try {
        more = _ctx.runtime.on_meta_flush(_ctx.publisher, &changed);
    } catch (...) {
        // Whatever it merged before it failed is saved.
        _ctx.note_tracks_changed();
        throw;
    }
    if (changed) _ctx.note_tracks_changed();
    if (more) _meta.request_flush();
    if (_ctx.runtime.take_memory_to_release()) _release_memory();
    // A sort the flush handed over starts now, unless one is under way before it.
    _sorts.start_waiting();
}

void PlaylistsBusHandler::_release_memory() {
    // One at a time: a release under way gives back what a second would.
    if (_memory_release.running() > 0) return;
    if (!_memory_release.start("pl-give-back", [](const CancelToken&) { release_free_memory(); }))
        _ctx.log(LogLevel::Debug, "the freed memory was not given back: no thread could be started");
}

// ---------------------------------------------------------------- state and playlist bytes

void PlaylistsBusHandler::_import_state_bytes(const BusMessage& msg) {
    _state_save.import(msg);
    // Whatever came while the stored state was on its way applies to it now.
    if (_awaiting_stored_state && msg.sender == T_STORAGE) _release_held();
}

void PlaylistsBusHandler::_export_playlist_bytes(const BusMessage& msg) {
    const auto [pid, fmt] = wire::ExportPlaylistBytes::decode(msg.payload);
    const ExportedPlaylist out = _ctx.svc.export_playlist_bytes(pid, fmt);
    publish(msg.reply_to != 0 ? msg.reply_to : T_UI, PLE_PLAYLIST_BYTES,
            QVariantList{qint(out.playlist_id), fmt, out.name, out.bytes}, msg.corr_id);
}

// ---------------------------------------------------------------- editing

// The announcement repeats the request's correlation id, so the one who asked can tell its
// playlist from one that someone else created meanwhile.
std::int64_t PlaylistsBusHandler::_add_playlist(const QString& requested, std::int64_t corr) {
    const std::int64_t pid = _ctx.svc.add_playlist(requested);
    const Playlist* p = _ctx.core.find_playlist(pid);
    publish(T_UI, PLE_PLAYLIST_ADDED, QVariantList{qint(pid), p ? p->name : requested}, corr);
    if (_ctx.svc.set_active(pid)) publish(T_UI, PLE_PLAYLIST_ACTIVE_CHANGED, QVariantList{qint(pid)}, 0);
    return pid;
}

void PlaylistsBusHandler::_import_playlist_file(const BusMessage& msg) {
    const auto [name, path, last_dir] = wire::ImportPlaylistFile::decode(msg.payload);
    const std::int64_t pid = _add_playlist(name, msg.corr_id);
    if (path.isEmpty()) return;
    const std::int64_t corr = _ctx.workflow_corr(msg);
    // The file is read on a worker of its own; its tracks are added once it is back. Without a
    // worker (the gateway is shutting down) the add reads it, as a plain add would.
    if (is_playlist_like(path) && _imports.start_read(path, false, pid, corr, last_dir) != 0) return;
    _ctx.continue_add(_ctx.runtime.on_add_tracks(pid, QStringList{path}, corr, _ctx.publisher, last_dir));
}

void PlaylistsBusHandler::_remove_playlist(const BusMessage& msg) {
    const std::int64_t pid = wire::PlaylistId::decode(msg.payload).playlist_id;
    if (_ctx.svc.remove_playlist(pid)) publish(T_UI, PLE_PLAYLIST_REMOVED, QVariantList{qint(pid)}, 0);
}

void PlaylistsBusHandler::_remove_all_playlist() {
    if (_ctx.svc.remove_all_playlist()) publish(T_UI, PLE_PLAYLIST_ALL_REMOVED, QVariantList{}, 0);
}

void PlaylistsBusHandler::_rename_playlist(const BusMessage& msg) {
    const auto [pid, name] = wire::RenamePlaylist::decode(msg.payload);
    if (_ctx.svc.rename_playlist(pid, name)) publish(T_UI, PLE_PLAYLIST_RENAMED, QVariantList{qint(pid), name}, 0);
}

void PlaylistsBusHandler::_set_active(const BusMessage& msg) {
    const std::int64_t pid = wire::PlaylistId::decode(msg.payload).playlist_id;
    if (!_ctx.svc.set_active(pid)) return;
    publish(T_UI, PLE_PLAYLIST_ACTIVE_CHANGED, QVariantList{qint(pid)}, 0);
    try {
        publish(T_UI, PLE_PLAYLIST_STATS, stats_payload(pid, _ctx.svc.playlist_stats(pid)), msg.corr_id);
    } catch (...) {
        // The statistics are a courtesy; the change itself has been announced.
        log_current_error(_ctx.logger, LogLevel::Warning, "[PLS-GW] ",
                          "the statistics of playlist " + std::to_string(pid) + " could not be sent");
    }
}

void PlaylistsBusHandler::_clear_playlist(const BusMessage& msg) {
    const std::int64_t pid = wire::PlaylistId::decode(msg.payload).playlist_id;
    const Playlist* p = _ctx.core.find_playlist(pid);
    if (!p || p->tracks.empty()) return;
    const std::vector<std::int64_t> ids = _ctx.svc.playlist_track_ids(pid);
    _ctx.svc.remove_tracks(pid, ids);
    publish(T_UI, PLE_TRACKS_REMOVED, QVariantList{qint(pid), qint_list(ids)}, 0);
}

void PlaylistsBusHandler::_add_tracks(const BusMessage& msg) {
    auto [pid, entries, last_dir] = wire::AddTracks::decode(msg.payload);
    const std::int64_t corr = _ctx.workflow_corr(msg);
    _ctx.continue_add(_ctx.runtime.on_add_tracks(pid, std::move(entries), corr, _ctx.publisher, last_dir, msg.corr_id));
}

void PlaylistsBusHandler::_remove_tracks(const BusMessage& msg) {
    const auto [pid, ids] = wire::PlaylistTracks::decode(msg.payload);
    if (_ctx.svc.remove_tracks(pid, ids) != 0) publish(T_UI, PLE_TRACKS_REMOVED, QVariantList{qint(pid), qint_list(ids)}, 0);
}

void PlaylistsBusHandler::_reorder_tracks(const BusMessage& msg) {
    const auto [pid, ids] = wire::PlaylistTracks::decode(msg.payload);
    if (_ctx.svc.reorder_tracks(pid, ids)) publish(T_UI, PLE_TRACKS_REORDERED, QVariantList{qint(pid), qint_list(ids)}, 0);
}

void PlaylistsBusHandler::_move_tracks(const BusMessage& msg) {
    const auto [pid, ids, dest] = wire::MoveTracks::decode(msg.payload);
    if (ids.empty()) return;
    if (_ctx.svc.move_tracks(pid, ids, dest))
        publish(T_UI, PLE_TRACKS_MOVED, QVariantList{qint(pid), qint_list(ids), qint(dest)}, 0);
}

// ---------------------------------------------------------------- sort and rescan

void PlaylistsBusHandler::_sort(const BusMessage& msg) {
    const auto [pid, mode] = wire::Sort::decode(msg.payload);
    _sorts.request(pid, mode, _ctx.workflow_corr(msg));
}

void PlaylistsBusHandler::_rescan_all_tag_metadata(const BusMessage& msg) {
    const std::int64_t pid = wire::PlaylistIdOrActive::decode(msg.payload).playlist_id;
    _ctx.runtime.on_rescan_all_tag_metadata(pid, _ctx.workflow_corr(msg), _ctx.publisher);
}

// ---------------------------------------------------------------- queries and settings

void PlaylistsBusHandler::_get_playlists_page(const BusMessage& msg) {
    const auto [cursor, limit] = wire::PlaylistsPageRequest::decode(msg.payload);
    const PlaylistsPage page = _ctx.svc.playlists_page(cursor, limit);
    publish(T_UI, PLE_PLAYLISTS_PAGE,
            QVariantList{qint(page.next_cursor), QVariant::fromValue(QList<PlaylistRow>(page.rows.begin(), page.rows.end())),
                         qint(page.active_id), qint(page.done)},
            0);
}

void PlaylistsBusHandler::_get_tracks_page(const BusMessage& msg) {
    const auto [pid, cursor, limit] = wire::TracksPageRequest::decode(msg.payload);
    const TracksPage page = _ctx.svc.tracks_page(pid, cursor, limit);
    publish(T_UI, PLE_TRACKS_PAGE,
            QVariantList{qint(pid), qint(page.next_cursor), rows_value(page.rows), qint(page.done), qint(page.total)}, 0);
    _ctx.runtime.prefetch_metadata_for_track_items(page.rows);
}

void PlaylistsBusHandler::_get_playlist_stats(const BusMessage& msg) {
    const std::int64_t pid = wire::PlaylistIdOrActive::decode(msg.payload).playlist_id;
    publish(msg.reply_to != 0 ? msg.reply_to : T_UI, PLE_PLAYLIST_STATS, stats_payload(pid, _ctx.svc.playlist_stats(pid)),
            msg.corr_id);
}

void PlaylistsBusHandler::_get_track_row(const BusMessage& msg) {
    const auto [pid, tid] = wire::TrackInPlaylist::decode(msg.payload);
    QVariantList answer{qint(pid), qint(tid)};
    if (const std::optional<TrackListItem> row = _ctx.svc.track_row(pid, tid)) answer.append(QVariant::fromValue(*row));
    publish(msg.reply_to != 0 ? msg.reply_to : T_UI, PLE_TRACK_ROW, answer, msg.corr_id);
}

void PlaylistsBusHandler::_get_last_add_dir(const BusMessage& msg) {
    const std::int64_t pid = wire::PlaylistIdOrActive::decode(msg.payload).playlist_id;
    publish(msg.reply_to != 0 ? msg.reply_to : T_UI, PLE_LAST_ADD_DIR, QVariantList{qint(pid), _ctx.svc.get_last_add_dir(pid)},
            msg.corr_id);
}

void PlaylistsBusHandler::_set_mode(const BusMessage& msg, bool repeat) {
    const std::int64_t mode = wire::Mode::decode(msg.payload).mode;
    if (repeat)
        _ctx.svc.set_repeat_mode(mode);
    else
        _ctx.svc.set_play_order(mode);
}

// ---------------------------------------------------------------- resolution and navigation

QVariantList PlaylistsBusHandler::_with_playback_metadata(const ResolvedTrack& answer) const {
    if (answer.path.isEmpty() || answer.track_id <= 0) return QVariantList{qint(0), qint(0), QString()};
    QVariantList out{qint(answer.playlist_id), qint(answer.track_id), answer.path};
    PlaybackMetadata meta;
    try {
        meta = _ctx.svc.track_playback_metadata(answer.playlist_id, answer.track_id);
    } catch (...) {
        log_current_error(_ctx.logger, LogLevel::Warning, "[PLS-GW] ",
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

void PlaylistsBusHandler::_answer_track(const BusMessage& msg, const std::function<ResolvedTrack()>& choose,
                                        bool resolution) {
    _ctx.svc.begin_missing_watch();
    ResolvedTrack answer;
    try {
        answer = choose();
    } catch (...) {
        _ctx.svc.end_missing_watch();
        throw;
    }
    const std::vector<ResolvedTrack> missing = _ctx.svc.end_missing_watch();
    QVariantList payload = _with_playback_metadata(answer);
    // The track asked for is there, its file is not: named, so the asker knows it was told of.
    if (resolution && !answer.found() && !missing.empty())
        payload = QVariantList{qint(missing.front().playlist_id), qint(missing.front().track_id), QString()};
    publish(msg.reply_to != 0 ? msg.reply_to : T_UI, PLE_TRACK_RESOLVED, payload, msg.corr_id);
    if (missing.empty()) return;
    wire::TracksMissing told;
    for (const ResolvedTrack& m : missing) told.tracks.push_back({m.playlist_id, m.track_id, m.path});
    _ctx.log(LogLevel::Warning, "not played, the file is gone: " + missing.front().path.toStdString() +
                                    (missing.size() > 1 ? " and " + std::to_string(missing.size() - 1) + " more" : ""));
    publish(T_UI, PLE_TRACKS_MISSING, told.encode());
}

void PlaylistsBusHandler::_resolve_track(const BusMessage& msg) {
    const wire::ResolveTrack asked = wire::ResolveTrack::decode(msg.payload);
    _answer_track(msg, [&] { return _ctx.svc.resolve_track(asked.track_id, asked.playlist_id, asked.hint); }, true);
}

void PlaylistsBusHandler::_peek_next_auto(const BusMessage& msg) {
    const auto [src_pid, src_tid] = wire::PeekNextAuto::decode(msg.payload);
    QVariantList out{qint(src_pid), qint(src_tid)};
    out.append(_with_playback_metadata(_ctx.svc.peek_next_auto(src_pid, src_tid)));
    publish(msg.reply_to != 0 ? msg.reply_to : T_TRANSPORT, PLE_NEXT_PEEKED, out, msg.corr_id);
}

void PlaylistsBusHandler::_select_track(const BusMessage& msg) {
    const auto [pid, tid] = wire::TrackInPlaylist::decode(msg.payload);
    const std::int64_t target = msg.reply_to != 0 ? msg.reply_to : T_PLAYBACK;
    if (!_ctx.svc.set_current_track(tid, pid)) {
        publish(target, PLE_TRACK_SELECTED, QVariantList{qint(0), qint(0), QString()}, msg.corr_id);
        return;
    }
    const ResolvedTrack r = _ctx.svc.resolve_track(tid, pid);
    publish(target, PLE_TRACK_SELECTED, QVariantList{qint(r.playlist_id), qint(r.track_id), r.path}, msg.corr_id);
    try {
        _cover.request(r.playlist_id, r.track_id, r.path);
    } catch (...) {
        // The selection stands without a cover.
        log_current_error(_ctx.logger, LogLevel::Warning, "[PLS-GW] ",
                          "the cover of track " + std::to_string(r.track_id) + " could not be asked for");
    }
}

// ---------------------------------------------------------------- media-cache clearing

void PlaylistsBusHandler::_clear_media_cache(const BusMessage& msg) {
    const std::int64_t pid = wire::ClearMediaCache::decode(msg.payload).playlist_id;
    _cache_clear.request(pid, msg.reply_to != 0 ? msg.reply_to : T_UI, msg.corr_id);
}

}  // namespace vantoli
