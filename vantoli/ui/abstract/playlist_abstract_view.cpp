/*
 * Carries playlist events to the tabs widget and keeps the mode menus and the play-order button in
 * step with it. Events reach the tabs through one accessor that insists on the widget, while the
 * queries about tabs and selection answer empty without it. A snapshot is the one event that
 * touches everything: tabs first, then the two modes, then the hook. Answers meant for the adapter
 * bypass the tabs and go to its hooks.
 */
#include "vantoli/ui/abstract/playlist_abstract_view.h"

#include <QAction>
#include <QMenu>

#include "vantoli/core/bus_payload.h"
#include "vantoli/ui/behaviors/button_behavior.h"
#include "vantoli/ui/widgets/playlists_widget.h"

namespace vantoli {

namespace {

// Gives the command text that the matching menu entry carries as its data, which is how check_only
// finds the entry. Mode 2 gives CMD_POLICY_END_REPEAT; 0 and an unknown value such as 7 both give
// CMD_POLICY_END_STOP.
QString repeat_command(std::int64_t mode) {
    switch (mode) {
        case 1: return QStringLiteral("CMD_POLICY_END_NEXT");
        case 2: return QStringLiteral("CMD_POLICY_END_REPEAT");
        case 3: return QStringLiteral("CMD_POLICY_REPEAT_TRACK");
        default: return QStringLiteral("CMD_POLICY_END_STOP");
    }
}

// Check marks only: the adapters listen to triggered entries, so nothing goes out as a command.
void check_only(QMenu* menu, const QString& wanted) {
    // Every checkable entry is written, not just the wanted one, so the old mark goes even if the
    // menu has no exclusive group. If no entry carries the wanted text, all end up unchecked.
    // Entries that cannot be checked, such as separators, are passed over.
    for (QAction* a : menu->actions()) {
        if (!a->isCheckable()) continue;
        a->setChecked(a->data().toString() == wanted);
    }
}

}  // namespace

bool PlaylistsAbstractView::offers(Op op) const {
    // A std::function converts to false while empty, so the answer changes as soon as the adapter
    // fills the hook. Events without a hook are offered at all times.
    switch (op) {
        case Op::on_playlist_export: return static_cast<bool>(hooks.on_playlist_export);
        case Op::on_last_add_dir: return static_cast<bool>(hooks.on_last_add_dir);
        case Op::on_media_cache_cleared: return static_cast<bool>(hooks.on_media_cache_cleared);
        default: return true;
    }
}

// For events, which have no meaning without the tabs. The reference is fetched anew on each call
// and not stored, so it cannot outlive the widget between events.
MultiPlaylistsWidget& PlaylistsAbstractView::_tabs() { return need(_owner.playlist_tabs(), "playlist_tabs"); }

void PlaylistsAbstractView::apply_snapshot(const QVariant& playlists, std::int64_t active_id, std::int64_t repeat_mode,
                                           std::int64_t order_mode) {
    // The tabs come first: without them the update ends here, with the menus and the hook
    // untouched. The hook comes last because it marks the playing track in tabs that must already
    // be rebuilt.
    _tabs().apply_snapshot(playlists, active_id);
    _sync_playlist_policies(repeat_mode);
    _sync_playlist_order(order_mode);
    if (hooks.on_snapshot_applied) hooks.on_snapshot_applied();
}

void PlaylistsAbstractView::add_playlist(std::int64_t pid, const QString& name) { _tabs().add_playlist(pid, name); }
void PlaylistsAbstractView::rename_playlist(std::int64_t pid, const QString& name) {
    _tabs().rename_playlist(pid, name);
}
void PlaylistsAbstractView::remove_playlist(std::int64_t pid) { _tabs().remove_playlist(pid); }
void PlaylistsAbstractView::set_active_playlist(std::int64_t pid) { _tabs().set_active_playlist(pid); }
void PlaylistsAbstractView::append_tracks(std::int64_t pid, const QList<TrackListItem>& items) {
    _tabs().append_tracks(pid, items);
}
void PlaylistsAbstractView::remove_tracks(std::int64_t pid, const std::vector<std::int64_t>& track_ids) {
    _tabs().remove_tracks(pid, track_ids);
}
void PlaylistsAbstractView::move_tracks(std::int64_t pid, const std::vector<std::int64_t>& moved_ids,
                                        std::int64_t dest_index) {
    _tabs().move_tracks(pid, moved_ids, dest_index);
}
void PlaylistsAbstractView::reorder_tracks(std::int64_t pid, const std::vector<std::int64_t>& ordered_ids) {
    _tabs().reorder_tracks(pid, ordered_ids);
}
void PlaylistsAbstractView::apply_tracks_meta(std::int64_t pid, const QVariant& items) {
    _tabs().apply_tracks_meta(pid, items);
}
void PlaylistsAbstractView::progress_event(const QVariantList& args) { _tabs().progress_event(args); }
void PlaylistsAbstractView::sort_started(std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total) {
    _tabs().sort_started(pid, mode, corr, total);
}
void PlaylistsAbstractView::sort_progress(std::int64_t pid, std::int64_t corr, std::int64_t done, std::int64_t total) {
    _tabs().sort_progress(pid, corr, done, total);
}
void PlaylistsAbstractView::sort_order_chunk(std::int64_t pid, std::int64_t corr, std::int64_t cursor,
                                             const std::vector<std::int64_t>& track_ids) {
    _tabs().sort_order_chunk(pid, corr, cursor, track_ids);
}
void PlaylistsAbstractView::sort_done(std::int64_t pid, std::int64_t corr) { _tabs().sort_done(pid, corr); }
void PlaylistsAbstractView::on_playlist_stats(std::int64_t pid, std::int64_t tracks, std::int64_t dur_ms,
                                              std::int64_t size, std::int64_t corr_id) {
    _tabs().on_playlist_stats(pid, tracks, dur_ms, size, corr_id);
}

void PlaylistsAbstractView::cover_set(const QVariant& cover_path) {
    // An empty or unreadable path shows the default cover.
    QString path;
    // The path arrives as an untyped value, and a failed conversion must not stop the cover
    // update: the empty path still goes to the window, so the previous track's cover does not
    // stay.
    try {
        path = payload::to_text_or_empty(cover_path);
    } catch (...) {
        path.clear();
    }
    _owner.track_image_set(path);
}

void PlaylistsAbstractView::on_playlist_export(std::int64_t pid, const QString& fmt, const QString& name,
                                               const QByteArray& blob, std::int64_t corr_id) {
    // Checked again here although offers already reports it, because calling an empty
    // std::function throws.
    if (hooks.on_playlist_export) hooks.on_playlist_export(pid, fmt, name, blob, corr_id);
}

void PlaylistsAbstractView::on_last_add_dir(std::int64_t pid, const QString& path, std::int64_t corr_id) {
    if (hooks.on_last_add_dir) hooks.on_last_add_dir(pid, path, corr_id);
}

void PlaylistsAbstractView::on_media_cache_cleared(std::int64_t pid, std::int64_t entries, std::int64_t removed_bytes) {
    if (hooks.on_media_cache_cleared) hooks.on_media_cache_cleared(pid, entries, removed_bytes);
}

void PlaylistsAbstractView::_sync_playlist_policies(std::int64_t repeat_mode) {
    QMenu* menu = _owner.playlist_policy_menu();
    // The policy menu is optional, so a window without it still gets the rest of a snapshot.
    if (!menu) return;
    check_only(menu, repeat_command(repeat_mode));
}

void PlaylistsAbstractView::_sync_playlist_order(std::int64_t order_mode) {
    // Stored before the menu is looked up, so the toggle knows the order even in a window without
    // that menu. The value is narrowed to 0 or 1: an order of 2 is kept as 0 and shown as
    // sequential.
    _order_mode = order_mode == 1 ? 1 : 0;
    QMenu* menu = _owner.play_order_menu();
    if (!menu) return;
    const bool shuffle = order_mode == 1;
    check_only(menu, shuffle ? QStringLiteral("CMD_PLAY_ORDER_SHUFFLE") : QStringLiteral("CMD_PLAY_ORDER_SEQ"));
    IconButtonBehavior* behavior = _owner.play_order_btn_behavior();
    // The button is reached only when the menu exists, and a window without the button behaviour
    // still has its menu checked.
    if (!behavior) return;
    behavior->revert_colors(shuffle);
    behavior->reset_to_default(true);
}

void PlaylistsAbstractView::set_filter_text(const QString& text) { _tabs().set_filter_text(text); }

QString PlaylistsAbstractView::get_active_playlist_id() {
    // This and the three queries below read the accessor directly instead of going through _tabs,
    // so asking in a window without tabs gives an empty answer and not a failed update.
    MultiPlaylistsWidget* tabs = _owner.playlist_tabs();
    return tabs ? tabs->get_active_playlist_id() : QString();
}

std::optional<QString> PlaylistsAbstractView::get_tab_name_by_pid(std::int64_t pid) {
    MultiPlaylistsWidget* tabs = _owner.playlist_tabs();
    return tabs ? tabs->get_tab_name_by_pid(pid) : std::nullopt;
}

std::vector<std::int64_t> PlaylistsAbstractView::get_selected_track_ids() {
    MultiPlaylistsWidget* tabs = _owner.playlist_tabs();
    return tabs ? tabs->get_selected_track_ids() : std::vector<std::int64_t>{};
}

std::vector<std::int64_t> PlaylistsAbstractView::get_unselected_track_ids() {
    MultiPlaylistsWidget* tabs = _owner.playlist_tabs();
    return tabs ? tabs->get_unselected_track_ids() : std::vector<std::int64_t>{};
}

}  // namespace vantoli
