/*
 * Passes bookmark state, errors and filter text to the bookmarks widget, and builds the snapshot
 * for a new bookmark from the playlist tabs and the wave widget. A snapshot takes either the
 * selected or the playing track, then adds a position and the row's metadata.
 */
#include "vantoli/ui/abstract/bookmarks_abstract_view.h"

#include <algorithm>

#include "vantoli/core/bus_payload.h"
#include "vantoli/domain/bookmark_snapshot.h"
#include "vantoli/ui/widgets/bookmarks_widget.h"
#include "vantoli/ui/widgets/playlists_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"

namespace vantoli {

void BookmarksAbstractView::set_state(const QVariant& state) { need(base_view, "bookmarks_widget").set_state(state); }

void BookmarksAbstractView::show_error(const QString& message) {
    need(base_view, "bookmarks_widget").show_error(message);
}

// Without a widget the text is dropped silently, whereas the two calls above throw TypeError.
void BookmarksAbstractView::set_filter_text(const QString& text) {
    if (base_view) base_view->set_filter_text(text);
}

// With last_playing set, only the playing record counts; otherwise the first selected track wins
// and the playing one is the fallback. Both ways need an active playlist widget, and an empty
// result means there is nothing to bookmark.
std::optional<QVariantMap> BookmarksAbstractView::build_snapshot_from_active_playlist_selection(bool last_playing) {
    MultiPlaylistsWidget* tabs = _owner.playlist_tabs();
    if (!tabs) return std::nullopt;
    PlaylistWidget* active = tabs->active_widget();
    if (!active) return std::nullopt;

    std::int64_t sel_pid = 0;
    std::optional<std::int64_t> sel_tid;
    try {
        // A blank id counts as playlist 0. Any other text that is no integer throws into the catch
        // below, which drops the selection, so the playing track can still be used.
        const QString id = tabs->get_active_playlist_id().trimmed();
        bool ok = id.isEmpty();
        sel_pid = id.isEmpty() ? 0 : id.toLongLong(&ok);
        if (!ok) throw ValueError("playlist id is no integer");
        const std::vector<std::int64_t> selected = active->get_selected_track_ids();
        if (!selected.empty()) sel_tid = selected.front();
    } catch (...) {
        sel_pid = 0;
        sel_tid.reset();
    }

    // The playing record; after a stop there is none.
    std::optional<std::int64_t> play_tid;
    std::int64_t play_pid = 0;
    PlaylistWidget* play_list = nullptr;
    if (const auto& rec = tabs->current_playing_track) {
        play_pid = payload::to_int(rec->value(QStringLiteral("pid")));
        play_tid = payload::to_int(rec->value(QStringLiteral("tid")));
        play_list = tabs->_get_widget_by_pid(play_pid);
    } else if (last_playing) {
        // Returning here guarantees that play_tid is set when the last_playing branch below
        // dereferences it.
        return std::nullopt;
    }

    double position = 0.0;
    if (WaveWidget* wave = _owner.wave_widget()) {
        const double p = wave->get_play_position();
        if (p == p) position = p;  // NaN stays 0
    }
    position = std::max(0.0, std::min(1.0, position));

    std::int64_t pid = 0, tid = 0;
    PlaylistWidget* list = nullptr;
    if (last_playing) {
        pid = play_pid;
        tid = *play_tid;
        list = play_list;
    } else if (sel_tid && *sel_tid > 0) {
        pid = sel_pid;
        tid = *sel_tid;
        list = active;
        const bool is_playing = play_tid && *play_tid == *sel_tid && play_pid == sel_pid;
        // The wave position belongs to the playing track. If track 7 of playlist 3 plays at 0.4
        // and track 7 of playlist 2 is selected, the playlists differ and the bookmark starts at
        // 0.
        if (!is_playing) position = 0.0;
    } else {
        if (!play_tid || *play_tid <= 0 || play_pid < 0 || !play_list) return std::nullopt;
        pid = play_pid;
        tid = *play_tid;
        list = play_list;
    }

    QVariantMap meta;
    // A missing list or row leaves the metadata empty, and the snapshot is still built.
    if (list) {
        if (const TrackRow* r = list->row_by_id(tid)) {
            meta = bookmark_track_metadata(BookmarkTrackRow{r->title, r->artist, r->album, r->dur_ms, r->path, r->ext,
                                                            r->bitrate, r->sample_rate, r->channels, r->file_size});
        }
    }
    return bookmark_snapshot(pid, tid, position, meta);
}

}  // namespace vantoli
