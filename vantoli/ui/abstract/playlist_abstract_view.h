#pragma once

// The playlists service's facade: every playlist event goes on to the window's playlist tabs;
// the end-of-playlist and play-order menus and the play-order button follow the service's modes;
// the adapter asks it about the tabs (active playlist, captions, selection). It keeps no state
// of its own but the hooks the adapter fills, which the router calls for the answers the adapter
// handles itself; a hook is offered only once it is set.

#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vantoli/ui/abstract/abstract_view.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli {

class MultiPlaylistsWidget;

class PlaylistsAbstractView : public AbstractView, public PlaylistsView {
public:
    explicit PlaylistsAbstractView(DesktopViewOwner& owner) : AbstractView(owner) {}

    struct Hooks {
        std::function<void(std::int64_t pid, const QString& fmt, const QString& name, const QByteArray& blob,
                           std::int64_t corr_id)>
            on_playlist_export;
        std::function<void(std::int64_t pid, const QString& path, std::int64_t corr_id)> on_last_add_dir;
        std::function<void(std::int64_t pid, std::int64_t entries, std::int64_t removed_bytes)> on_media_cache_cleared;
        std::function<void(std::int64_t pid, std::int64_t corr_id)> request_playlist_stats;
        // The tabs were built anew from a snapshot: what plays is to be marked in them again.
        std::function<void()> on_snapshot_applied;
    };
    Hooks hooks;

    bool offers(Op op) const override;

    void apply_snapshot(const QVariant& playlists, std::int64_t active_id, std::int64_t repeat_mode,
                        std::int64_t order_mode) override;
    void add_playlist(std::int64_t pid, const QString& name) override;
    void rename_playlist(std::int64_t pid, const QString& name) override;
    void remove_playlist(std::int64_t pid) override;
    void set_active_playlist(std::int64_t pid) override;
    void append_tracks(std::int64_t pid, const QList<TrackListItem>& items) override;
    void remove_tracks(std::int64_t pid, const std::vector<std::int64_t>& track_ids) override;
    void move_tracks(std::int64_t pid, const std::vector<std::int64_t>& moved_ids, std::int64_t dest_index) override;
    void reorder_tracks(std::int64_t pid, const std::vector<std::int64_t>& ordered_ids) override;
    void apply_tracks_meta(std::int64_t pid, const QVariant& items) override;
    void progress_event(const QVariantList& args) override;
    void sort_started(std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total) override;
    void sort_progress(std::int64_t pid, std::int64_t corr, std::int64_t done, std::int64_t total) override;
    void sort_order_chunk(std::int64_t pid, std::int64_t corr, std::int64_t cursor,
                          const std::vector<std::int64_t>& track_ids) override;
    void sort_done(std::int64_t pid, std::int64_t corr) override;
    void cover_set(const QVariant& cover_path) override;
    void on_playlist_stats(std::int64_t pid, std::int64_t tracks, std::int64_t dur_ms, std::int64_t size,
                           std::int64_t corr_id) override;
    void on_playlist_export(std::int64_t pid, const QString& fmt, const QString& name, const QByteArray& blob,
                            std::int64_t corr_id) override;
    void on_last_add_dir(std::int64_t pid, const QString& path, std::int64_t corr_id) override;
    void on_media_cache_cleared(std::int64_t pid, std::int64_t entries, std::int64_t removed_bytes) override;

    // Checks the end-of-playlist entry of the repeat mode (any mode but 0 to 3 counts as 0).
    void _sync_playlist_policies(std::int64_t repeat_mode = 0);
    // Checks the play-order entry of the order (1 shuffle, anything else sequential) and tints the
    // play-order button to match.
    void _sync_playlist_order(std::int64_t order_mode = 0);

    void set_filter_text(const QString& text);

    // The order `_sync_playlist_order` last applied, from a snapshot or a command alike: what
    // the play-order button's toggle switches from.
    std::int64_t _order_mode = 0;

    // The current tab's playlist id as decimal text; empty without a current tab.
    QString get_active_playlist_id();
    std::optional<QString> get_tab_name_by_pid(std::int64_t pid);
    std::vector<std::int64_t> get_selected_track_ids();
    std::vector<std::int64_t> get_unselected_track_ids();

private:
    MultiPlaylistsWidget& _tabs();
};

}  // namespace vantoli
