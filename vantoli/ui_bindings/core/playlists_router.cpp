/*
 * Translates between the interface and the playlists service in both directions. Requests convert
 * their arguments, encode them with a wire struct if they have any, and post them through
 * _publish, so a failed conversion throws before anything is sent. Events run the other way
 * through on_bus_msg: the usual path checks that the view offers the call, checks the payload's
 * length, converts the values and calls the view. No playlist data is kept here, so the view
 * builds its picture from a snapshot and the changes after it.
 */
#include "vantoli/ui_bindings/core/playlists_router.h"

#include <QVariantList>
#include <algorithm>
#include <exception>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_api_payloads.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

using namespace payload;

namespace {

// The ids of an event: none or an empty value counts as no ids.
std::vector<std::int64_t> ids_or_none(const QVariant& v) {
    // Removals, moves, reorders and sort chunks read their ids through this, so an event without
    // ids still reaches the view, with an empty vector.
    if (counts_as_empty(v)) return {};
    return to_int_list(v);
}

// Placeholder rows for the (track id, path) pairs of an add. Pairs that cannot all be read give no
// rows at all: a view never shows part of an add it could not read.
QList<TrackListItem> placeholder_rows(const QVariant& pairs) {
    QList<TrackListItem> rows;
    if (counts_as_empty(pairs)) return rows;
    try {
        const QVariantList list = ui_values::to_list(pairs);
        rows.reserve(list.size());
        for (const QVariant& pair : list) {
            const QVariantList p = exactly(pair, 2);
            // Only the id and the path are filled in. Further details can reach the view later
            // through PLE_TRACKS_META_UPDATED.
            TrackListItem row;
            row.track_id = to_int(p.at(0));
            row.path = to_text(p.at(1));
            rows.append(std::move(row));
        }
    } catch (const Error&) {
        // If the third of three pairs lacks its path, exactly throws and the two rows already
        // built are dropped here; the caller then sees an empty list and does not call the view.
        rows.clear();
    }
    return rows;
}

std::int64_t sort_mode_of(const QVariant& mode) {
    // A mode that is not a string is not converted to one: a number, for instance, selects manual
    // order.
    if (mode.typeId() != QMetaType::QString) return PL_SORT_MODE_MANUAL;
    const QString name = mode.toString();
    if (name == QLatin1String("CMD_SORT_MANUAL")) return PL_SORT_MODE_MANUAL;
    if (name == QLatin1String("CMD_SORT_TRACK_NUM")) return PL_SORT_MODE_TRACKNO;
    if (name == QLatin1String("CMD_SORT_ARTIST")) return PL_SORT_MODE_ARTIST;
    if (name == QLatin1String("CMD_SORT_TITLE")) return PL_SORT_MODE_TITLE;
    if (name == QLatin1String("CMD_SORT_NAME")) return PL_SORT_MODE_NAME;
    if (name == QLatin1String("CMD_SORT_FOLDER_AND_NAME")) return PL_SORT_MODE_FOLDER_AND_NAME;
    // An unknown name falls back to manual order instead of throwing. The comparisons are exact,
    // case included: "CMD_SORT_TITLE" selects the title order, but "cmd_sort_title" ends here.
    return PL_SORT_MODE_MANUAL;
}

}  // namespace

// These are the same 21 opcodes that on_bus_msg has cases for; an event added to one place needs
// its counterpart in the other.
PlaylistsUIRouter::PlaylistsUIRouter(std::shared_ptr<PlaylistsView> view)
    : _view(std::move(view)),
      _op_filter{PLE_SNAPSHOT,          PLE_PLAYLIST_ADDED,     PLE_PLAYLIST_RENAMED,
                 PLE_PLAYLIST_REMOVED,  PLE_PLAYLIST_ALL_REMOVED, PLE_PLAYLIST_ACTIVE_CHANGED,
                 PLE_NOW_PLAYING_COVER, PLE_LAST_ADD_DIR,       PLE_PLAYLIST_STATS,
                 PLE_TRACKS_ADDED,      PLE_TRACKS_REMOVED,     PLE_TRACKS_MOVED,
                 PLE_TRACKS_REORDERED,  PLE_TRACKS_META_UPDATED, PLE_PROGRESS,
                 PLE_SORT_STARTED,      PLE_SORT_PROGRESS,      PLE_SORT_ORDER_CHUNK,
                 PLE_SORT_DONE,         PLE_PLAYLIST_BYTES,     PLE_MEDIA_CACHE_CLEARED} {}

bool PlaylistsUIRouter::op_filter(std::int64_t op) const {
    return std::find(_op_filter.begin(), _op_filter.end(), op) != _op_filter.end();
}

bool PlaylistsUIRouter::_publish(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id) const {
    return _publish_to(T_PLAYLISTS_SERVICE, opcode, payload, corr_id);
}

// ---------------------------------------------------------------- requests

void PlaylistsUIRouter::request_initial_state() { _publish(PL_GET_SNAPSHOT, QVariantList{}); }

void PlaylistsUIRouter::request_add_playlist(const UiArg& name) {
    _publish(PL_ADD_PLAYLIST, wire::AddPlaylist{to_text(name.value())}.encode());
}

void PlaylistsUIRouter::request_import_playlist_file(const UiArg& name, const UiArg& path, const UiArg& last_dir) {
    // Only last_dir may be left empty, and then travels as an empty text; name and path go through
    // the conversion that has no such fallback.
    _publish(PL_IMPORT_PLAYLIST_FILE,
             wire::ImportPlaylistFile{to_text(name.value()), to_text(path.value()), to_text_or_empty(last_dir.value())}
                 .encode());
}

void PlaylistsUIRouter::request_rename_playlist(const UiArg& pid, const UiArg& name) {
    // Values in braces are evaluated from left to right, so an id that does not convert throws
    // before the name is looked at.
    _publish(PL_RENAME_PLAYLIST, wire::RenamePlaylist{to_int(pid.value()), to_text(name.value())}.encode());
}

void PlaylistsUIRouter::request_remove_playlist(const UiArg& pid) {
    _publish(PL_REMOVE_PLAYLIST, wire::PlaylistId{to_int(pid.value())}.encode());
}

void PlaylistsUIRouter::request_remove_all_playlist() { _publish(PL_REMOVE_ALL_PLAYLIST, QVariantList{}); }

void PlaylistsUIRouter::request_set_active(const UiArg& pid) {
    _publish(PL_SET_ACTIVE, wire::PlaylistId{to_int(pid.value())}.encode());
}

void PlaylistsUIRouter::request_get_last_add_dir(const UiArg& pid, const UiArg& corr_id) {
    // The two numbers are treated differently: a bad pid throws and nothing is sent, while a
    // correlation id that cannot be read becomes 0 and the request still goes out. The stats,
    // rescan and export requests follow the same rule.
    _publish(PL_GET_LAST_ADD_DIR, wire::PlaylistIdOrActive{to_int(pid.value())}.encode(), to_int_or(corr_id.value(), 0));
}

void PlaylistsUIRouter::request_get_playlist_stats(const UiArg& pid, const UiArg& corr_id) {
    _publish(PL_GET_PLAYLIST_STATS, wire::PlaylistIdOrActive{to_int(pid.value())}.encode(), to_int_or(corr_id.value(), 0));
}

void PlaylistsUIRouter::request_rescan_all_tag_metadata(const UiArg& pid, const UiArg& corr_id) {
    _publish(PL_RESCAN_ALL_TAG_METADATA, wire::PlaylistIdOrActive{to_int(pid.value())}.encode(), to_int_or(corr_id.value(), 0));
}

void PlaylistsUIRouter::request_add_tracks(const UiArg& pid, const UiArg& paths, const UiArg& last_dir) {
    // The paths only have to form a list; its elements go into the payload without a check of
    // their own here.
    const wire::AddTracks add{to_int(pid.value()), ui_values::to_list(paths.value()), to_text_or_empty(last_dir.value())};
    _publish(PL_ADD_TRACKS, add.encode());
}

void PlaylistsUIRouter::request_remove_tracks(const UiArg& pid, const UiArg& track_ids) {
    _publish(PL_REMOVE_TRACKS, wire::PlaylistTracks{to_int(pid.value()), to_int_list(track_ids.value())}.encode());
}

void PlaylistsUIRouter::request_clear_tracks(const UiArg& pid) {
    _publish(PL_CLEAR_PLAYLIST, wire::PlaylistId{to_int(pid.value())}.encode());
}

void PlaylistsUIRouter::request_clear_media_cache(const UiArg& pid) {
    _publish(PL_CLEAR_MEDIA_CACHE, wire::ClearMediaCache{to_int(pid.value())}.encode());
}

void PlaylistsUIRouter::request_move_tracks(const UiArg& pid, const UiArg& moved_track_ids, const UiArg& dest_index) {
    // The destination must be a whole number but is not held against a range, since the router
    // does not know how many tracks the playlist has.
    const wire::MoveTracks move{to_int(pid.value()), to_int_list(moved_track_ids.value()), to_int(dest_index.value())};
    _publish(PL_MOVE_TRACKS, move.encode());
}

void PlaylistsUIRouter::request_sort(const UiArg& pid, const UiArg& mode) {
    // The mode arrives as a command name and leaves as a number. A name that sort_mode_of does not
    // know still posts a sort, in manual order.
    _publish(PL_SORT, wire::Sort{to_int(pid.value()), sort_mode_of(mode.value())}.encode());
}

void PlaylistsUIRouter::request_export_playlist(const UiArg& pid, const UiArg& fmt, const UiArg& corr_id) {
    // The export comes back as PLE_PLAYLIST_BYTES, whose correlation id on_bus_msg passes to the
    // view, so the caller can tell which request it belongs to. An empty fmt is sent as an empty
    // text.
    _publish(PL_EXPORT_PLAYLIST_BYTES, wire::ExportPlaylistBytes{to_int(pid.value()), to_text_or_empty(fmt.value())}.encode(), to_int_or(corr_id.value(), 0));
}

void PlaylistsUIRouter::request_import_state_bytes(const UiArg& blob, const UiArg& corr_id) {
    _publish(PL_IMPORT_STATE_BYTES, wire::ImportStateBytes{to_bytes(blob.value())}.encode(), to_int_or(corr_id.value(), 0));
}

void PlaylistsUIRouter::request_set_repeat_mode(const UiArg& mode) {
    // Any whole number is posted: neither this request nor the play order one below compares the
    // mode with a list of known values.
    _publish(PL_SET_REPEAT_MODE, wire::Mode{to_int(mode.value())}.encode());
}

void PlaylistsUIRouter::request_set_play_order(const UiArg& mode) {
    _publish(PL_SET_PLAY_ORDER, wire::Mode{to_int(mode.value())}.encode());
}

// ---------------------------------------------------------------- events

void PlaylistsUIRouter::on_bus_msg(const BusMessage& msg) {
    const QVariant& pl = msg.payload;
    switch (msg.opcode) {
        case PLE_SNAPSHOT: {
            // Checked before the payload is touched, so for a view without this call even a
            // malformed snapshot is ignored and does not throw. The other cases that call the view
            // start the same way.
            if (!_has(PlaylistsView::Op::apply_snapshot)) return;
            const QVariantList t = ui_values::to_list(pl);
            // Four is a minimum, not an exact count as in the cases that use exactly: a fifth
            // value would be accepted and ignored.
            if (t.size() < 4) throw ValueError("snapshot needs 4 values, got " + std::to_string(t.size()));
            // A snapshot without its modes is shown as repeat 0, sequential order.
            const std::int64_t active = to_int(t.at(0)), repeat = to_int_or(t.at(1), 0), order = to_int_or(t.at(2), 0);
            // The playlists are the fourth value of the payload but the first argument of the
            // call, and they are passed on unconverted. The active id, unlike the two modes, has
            // no fallback and throws if it cannot be read.
            _view->apply_snapshot(t.at(3), active, repeat, order);
            return;
        }
        case PLE_PLAYLIST_ADDED: {
            if (!_has(PlaylistsView::Op::add_playlist)) return;
            const QVariantList t = exactly(pl, 2);
            // Converting the id in its own statement fixes the order, which C++ leaves open for
            // call arguments: if both values are bad, the error is the id's.
            const std::int64_t pid = to_int(t.at(0));
            _view->add_playlist(pid, to_text(t.at(1)));
            return;
        }
        case PLE_PLAYLIST_RENAMED: {
            if (!_has(PlaylistsView::Op::rename_playlist)) return;
            const QVariantList t = exactly(pl, 2);
            const std::int64_t pid = to_int(t.at(0));
            _view->rename_playlist(pid, to_text(t.at(1)));
            return;
        }
        case PLE_PLAYLIST_REMOVED: {
            if (!_has(PlaylistsView::Op::remove_playlist)) return;
            _view->remove_playlist(to_int(exactly(pl, 1).at(0)));
            return;
        }
        // There is no view check here: the request is posted even for a view without
        // apply_snapshot, and the snapshot it brings then stops at that case's own check.
        case PLE_PLAYLIST_ALL_REMOVED:
            // The view learns the new state from the snapshot this brings.
            request_initial_state();
            return;
        case PLE_PLAYLIST_ACTIVE_CHANGED: {
            if (!_has(PlaylistsView::Op::set_active_playlist)) return;
            _view->set_active_playlist(to_int(exactly(pl, 1).at(0)));
            return;
        }
        case PLE_TRACKS_ADDED: {
            if (!_has(PlaylistsView::Op::append_tracks)) return;
            const QVariantList t = exactly(pl, 2);
            const std::int64_t pid = to_int(t.at(0));
            const QList<TrackListItem> rows = placeholder_rows(t.at(1));
            // No rows means no call, both for an add without pairs and for one whose pairs could
            // not all be read.
            if (!rows.isEmpty()) _view->append_tracks(pid, rows);
            return;
        }
        case PLE_TRACKS_REMOVED: {
            if (!_has(PlaylistsView::Op::remove_tracks)) return;
            const QVariantList t = exactly(pl, 2);
            const std::int64_t pid = to_int(t.at(0));
            _view->remove_tracks(pid, ids_or_none(t.at(1)));
            return;
        }
        case PLE_TRACKS_MOVED: {
            if (!_has(PlaylistsView::Op::move_tracks)) return;
            const QVariantList t = exactly(pl, 3);
            const std::int64_t pid = to_int(t.at(0));
            const std::vector<std::int64_t> ids = ids_or_none(t.at(1));
            // All three values are converted before the call, so a destination that cannot be read
            // leaves the view's order untouched.
            const std::int64_t dest = to_int(t.at(2));
            _view->move_tracks(pid, ids, dest);
            return;
        }
        case PLE_TRACKS_REORDERED: {
            if (!_has(PlaylistsView::Op::reorder_tracks)) return;
            const QVariantList t = exactly(pl, 2);
            const std::int64_t pid = to_int(t.at(0));
            _view->reorder_tracks(pid, ids_or_none(t.at(1)));
            return;
        }
        case PLE_TRACKS_META_UPDATED: {
            if (!_has(PlaylistsView::Op::apply_tracks_meta)) return;
            const QVariantList t = exactly(pl, 2);
            // Only the playlist id is converted. The metadata goes to the view in the form it came
            // in, so reading it is the view's task.
            _view->apply_tracks_meta(to_int(t.at(0)), t.at(1));
            return;
        }
        case PLE_PROGRESS: {
            if (!_has(PlaylistsView::Op::progress_event)) return;
            // The one case that passes on the whole list without checking its length or contents:
            // the view has to be ready for any number of values.
            _view->progress_event(ui_values::to_list(pl));
            return;
        }
        case PLE_SORT_STARTED: {
            if (!_has(PlaylistsView::Op::sort_started)) return;
            const QVariantList t = exactly(pl, 4);
            // The four numbers keep the payload's order in the call. They are converted from first
            // to last, so the first bad one decides the error.
            const std::int64_t a = to_int(t.at(0)), b = to_int(t.at(1)), c = to_int(t.at(2)), d = to_int(t.at(3));
            _view->sort_started(a, b, c, d);
            return;
        }
        case PLE_SORT_PROGRESS: {
            if (!_has(PlaylistsView::Op::sort_progress)) return;
            const QVariantList t = exactly(pl, 4);
            const std::int64_t a = to_int(t.at(0)), b = to_int(t.at(1)), c = to_int(t.at(2)), d = to_int(t.at(3));
            _view->sort_progress(a, b, c, d);
            return;
        }
        case PLE_SORT_ORDER_CHUNK: {
            if (!_has(PlaylistsView::Op::sort_order_chunk)) return;
            const QVariantList t = exactly(pl, 4);
            // The correlation number is the payload's second value here and in PLE_SORT_DONE, not
            // msg.corr_id as in the export, folder and stats answers.
            const std::int64_t pid = to_int(t.at(0)), corr = to_int(t.at(1)), cursor = to_int(t.at(2));
            // Chunks are not joined here: every one is passed on at once with its cursor, which
            // leaves putting the order together to the view.
            _view->sort_order_chunk(pid, corr, cursor, ids_or_none(t.at(3)));
            return;
        }
        case PLE_SORT_DONE: {
            if (!_has(PlaylistsView::Op::sort_done)) return;
            const QVariantList t = exactly(pl, 2);
            const std::int64_t pid = to_int(t.at(0)), corr = to_int(t.at(1));
            _view->sort_done(pid, corr);
            return;
        }
        case PLE_PLAYLIST_BYTES: {
            if (!_has(PlaylistsView::Op::on_playlist_export)) return;
            const QVariantList t = exactly(pl, 4);
            const std::int64_t pid = to_int(t.at(0));
            // The format and the name may be empty and then reach the view as empty texts; the id
            // and the bytes have no such fallback.
            const QString fmt = to_text_or_empty(t.at(1));
            const QString name = to_text_or_empty(t.at(2));
            const QByteArray blob = to_bytes(t.at(3));
            _view->on_playlist_export(pid, fmt, name, blob, msg.corr_id);
            return;
        }
        case PLE_MEDIA_CACHE_CLEARED: {
            if (!_has(PlaylistsView::Op::on_media_cache_cleared)) return;
            const QVariantList t = exactly(pl, 3);
            const std::int64_t pid = to_int(t.at(0)), entries = to_int(t.at(1)), bytes = to_int(t.at(2));
            _view->on_media_cache_cleared(pid, entries, bytes);
            return;
        }
        case PLE_NOW_PLAYING_COVER: {
            if (!_has(PlaylistsView::Op::cover_set)) return;
            // Three values are required although only the last is used; the first two are neither
            // converted nor passed on, and the cover goes out unconverted.
            _view->cover_set(exactly(pl, 3).at(2));
            return;
        }
        case PLE_LAST_ADD_DIR: {
            if (!_has(PlaylistsView::Op::on_last_add_dir)) return;
            const QVariantList t = exactly(pl, 2);
            // An id that cannot be read becomes 0 instead of an error, so the view still gets an
            // answer for the correlation id it may be waiting on.
            const std::int64_t pid = to_int_or(t.at(0), 0);
            _view->on_last_add_dir(pid, to_text_or_empty(t.at(1)), msg.corr_id);
            return;
        }
        case PLE_PLAYLIST_STATS: {
            if (!_has(PlaylistsView::Op::on_playlist_stats)) return;
            const QVariantList t = exactly(pl, 4);
            // Each value falls back to 0 by itself: if only the second and fourth of (5, ?, 300,
            // ?) are unreadable, the view gets 5, 0, 300 and 0. The payload must still have
            // exactly four values.
            const std::int64_t pid = to_int_or(t.at(0), 0), tracks = to_int_or(t.at(1), 0),
                               dur = to_int_or(t.at(2), 0), size = to_int_or(t.at(3), 0);
            _view->on_playlist_stats(pid, tracks, dur, size, msg.corr_id);
            return;
        }
        default:
            return;
    }
}

}  // namespace vantoli
