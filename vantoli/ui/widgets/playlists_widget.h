#pragma once

// The playlist tabs: one tab per playlist, each a track list, with the line of totals below
// them. The tabs change only when the playlists service says so; what the listener does with
// them leaves as commands on the two signals.

#include <QHash>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "vantoli/domain/playlist_models.h"
#include "vantoli/ui/widgets/playlist_widget.h"

class QLabel;
class QMenu;
class QTabBar;
class QTabWidget;

namespace vantoli {

class MultiPlaylistsWidget : public QWidget {
    Q_OBJECT
public:
    explicit MultiPlaylistsWidget(QWidget* parent = nullptr);

    // `playlists`: a list of (playlist id, name, rows), the rows a QList<TrackListItem>. The tabs
    // are rebuilt without a tab-change command and the active playlist's tab made current.
    void apply_snapshot(const QVariant& playlists, std::int64_t active_id);
    void add_playlist(std::int64_t pid, const QString& name);
    void rename_playlist(std::int64_t pid, const QString& name);
    void remove_playlist(std::int64_t pid);
    void set_active_playlist(std::int64_t pid);
    void clear_tracks(std::int64_t pid);
    void append_tracks(std::int64_t pid, const QList<TrackListItem>& items);
    void apply_tracks_meta(std::int64_t pid, const QVariant& items);
    void remove_tracks(std::int64_t pid, const std::vector<std::int64_t>& track_ids);
    // The track lists take no moves or reorders of their own; the next snapshot shows them.
    void move_tracks(std::int64_t pid, const std::vector<std::int64_t>& moved_track_ids, std::int64_t dest_index);
    void reorder_tracks(std::int64_t pid, const std::vector<std::int64_t>& ordered_track_ids);
    // (playlist id, correlation id, phase, done, total).
    void progress_event(const QVariantList& args);
    void sort_started(std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total);
    void sort_progress(std::int64_t pid, std::int64_t corr, std::int64_t received, std::int64_t total);
    void sort_order_chunk(std::int64_t pid, std::int64_t corr, std::int64_t cursor,
                          const std::vector<std::int64_t>& tracks_ids);
    void sort_done(std::int64_t pid, std::int64_t corr);
    void on_playlist_stats(std::int64_t pid, std::int64_t tracks, std::int64_t dur_ms, std::int64_t size,
                           std::int64_t corr_id = 0);
    void set_filter_text(const QString& text);

    // The current tab's playlist id as decimal text; empty without a current tab.
    QString get_active_playlist_id() const;
    // Every tab's playlist id as decimal text, in tab order (empty for a tab without one).
    QStringList tab_playlist_ids() const;
    std::optional<QString> get_tab_name_by_pid(std::int64_t pid) const;
    std::vector<std::int64_t> get_selected_track_ids() const;
    std::vector<std::int64_t> get_unselected_track_ids() const;
    PlaylistWidget* active_widget() const;
    PlaylistWidget* _get_widget_by_pid(std::int64_t playlist_id) const;
    // (row, technical line) of a track; none when either id is empty or not held.
    std::optional<std::pair<TrackRow, QString>> get_track_view_by_id(const QString& playlist_id,
                                                                    const QString& track_id) const;
    void set_now_playing(const QString& track_id, const QString& playlist_id);
    void clear_selections(PlaylistWidget* exclude_widget = nullptr);
    void set_style_colors();
    // Opens the tab menu at `pos` of the tab bar; a choice leaves as a command with the playlist.
    void show_tab_menu(const QPoint& pos, bool from_bar = true);

    // {"pid": text, "tid": integer} of the playing track, none when nothing plays.
    std::optional<QVariantMap> current_playing_track;
    // Asked for a playlist's totals when the tabs want fresh ones; unset, nothing is asked.
    std::function<void(std::int64_t)> request_playlist_stats;

    QMenu* playlist_tabs_menu;
    QTabWidget* tabs() const { return _tabs; }
    QLabel* stats_label() const { return _stats_label; }

Q_SIGNALS:
    void playlist_context_action_signal(const QString& cmd, const QVariantMap& args);
    void playlist_tracks_context_action_signal(const QString& cmd, const QVariantMap& args);

private:
    struct Stats {
        std::int64_t tracks = 0, dur_ms = 0, size = 0;
    };
    struct Progress {
        QString phase;
        std::int64_t done = 0, total = 0;
    };

    int _tab_index_of(std::int64_t pid) const;
    QString _widget_playlist_id(int index) const;
    PlaylistWidget* _add_tab(std::int64_t pid, const QString& name);
    void _remove_tab_by_index(int index);
    void _keep_default_first();
    void _on_current_changed(int index);
    void _render_stats_label(std::int64_t pid);
    void _ask_stats(std::int64_t pid);
    std::int64_t _active_as_int() const;

    QTabWidget* _tabs;
    QLabel* _stats_label;
    QString _filter;
    QHash<std::int64_t, Stats> _stats;
    QHash<std::int64_t, Progress> _progress;
};

}  // namespace vantoli
