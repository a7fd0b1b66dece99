#pragma once

// The playlist tabs: one tab per playlist, each a track list, with the line of totals below them.
// The tabs change only when the playlists service says so (its snapshot, its playlist and track
// events, pushed here by the playlists view); what the listener does with them leaves as commands
// on the two signals, with playlist and track ids, never tab positions.

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "vantoli/core/logger.h"
#include "vantoli/domain/playlist_models.h"
#include "vantoli/ui/behaviors/recent_input.h"
#include "vantoli/ui/widgets/playlist_widget.h"

class QLabel;
class QMenu;
class QTabBar;
class QStackedWidget;
class QTabWidget;
class QTimer;

namespace vantoli {

class MultiPlaylistsWidget : public QWidget {
    Q_OBJECT
public:
    explicit MultiPlaylistsWidget(QWidget* parent = nullptr);

    // Where the tabs report an update they had to leave out (a warning each).
    void set_logger(LoggerPtr logger) { _logger = std::move(logger); }

    // ---- tabs and their playlists (ids as decimal text; the empty text is none)
    PlaylistWidget* add_tab(const QString& playlist_id, const QString& name);
    QString _tab_playlist_id(int index) const;
    QString _widget_playlist_id(int index) const;
    void _set_tab_playlist_id(int index, const QString& playlist_id);
    int _find_tab_index_by_pid(const QString& playlist_id) const;
    int get_tab_index_by_pid(std::int64_t pid) const;
    PlaylistWidget* _get_widget_by_pid(const QString& playlist_id) const;
    PlaylistWidget* _get_widget_by_pid(std::int64_t playlist_id) const;
    PlaylistWidget* active_widget() const;
    QString get_active_playlist_id() const;
    // Every tab's playlist id, in tab order (empty for a tab without one).
    QStringList tab_playlist_ids() const;
    std::optional<QString> get_tab_name_by_pid(std::int64_t pid) const;
    void _remove_tab_by_index(int index, bool emit_signal = false);
    void clear_tabs(bool emit_signals = false);
    void _set_current_tab_by_pid_silent(const QString& playlist_id);

    // ---- the service's state, pushed by the playlists view
    // `playlists`: (playlist id, name, rows) triples, the rows TrackListItems or twelve-value lists.
    void apply_snapshot(const QVariant& playlists, std::int64_t active_id);
    // Entries (playlist id, name, track count); `reset` starts a paged rebuild, `done` 1 ends it.
    void apply_playlists_page(const QVariant& items, std::int64_t active_id, bool reset = true, std::int64_t done = 1);
    void add_playlist(std::int64_t pid, const QString& name);
    void rename_playlist(std::int64_t pid, const QString& name);
    void remove_playlist(std::int64_t pid);
    // Held back as the playing tab is while the listener works in another (`set_now_playing`).
    void set_active_playlist(std::int64_t pid);
    void set_active_playlist_id(std::int64_t pid) { set_active_playlist(pid); }
    void clear_tracks(std::int64_t pid);
    void append_tracks(std::int64_t pid, const QList<TrackListItem>& items);
    void apply_tracks_page(std::int64_t pid, const QVariant& items, std::int64_t total = 0, std::int64_t done = 1);
    void apply_tracks_meta(std::int64_t pid, const QVariant& items);
    void remove_tracks(std::int64_t pid, const std::vector<std::int64_t>& track_ids);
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

    // ---- search, style, selection and now playing
    void set_filter_text(const QString& text);
    void _apply_filter_to_active_widget();
    void set_style_colors();
    std::vector<std::int64_t> get_selected_track_ids() const;
    // The active list's shown rows that are not selected; rows the search hides stay out, so a
    // removal of the unselected never takes what the listener cannot see.
    std::vector<std::int64_t> get_unselected_track_ids() const;
    // (row, technical line) of a held track; none when either id is empty or not held.
    std::optional<std::pair<TrackRow, QString>> get_track_view_by_id(const QString& playlist_id,
                                                                    const QString& track_id) const;
    std::optional<std::int64_t> get_now_playing() const;
    std::optional<std::vector<std::int64_t>> get_current_playlist_tracks_ids() const;
    // While the listener is at work in the tabs (`input_watch`), a track of another tab than the
    // one they look at is marked in its tab, which is brought forward (and the selections cleared,
    // as ever when it is) only once they have let the tabs be for a moment.
    void set_now_playing(const QString& track_id, const QString& playlist_id);
    // The listener's input in the tabs; the window adds the parts beside them that act on the
    // current tab (its playlist toolbar).
    RecentInputWatch& input_watch() { return *_input_watch; }
    // A tab that waits to be brought forward: the playlists service made it the active one, or a
    // track of it plays (or both). The listener's own change of tab drops it: they chose.
    struct HeldForward {
        QString pid;
        bool active = false;
        std::optional<std::int64_t> tid;
        bool operator==(const HeldForward&) const = default;
    };
    std::optional<HeldForward> held_forward() const { return _held_forward; }
    // Marks the track of that playlist's tab as one that could not be played; no selection
    // changes, and the mark stays until the track plays.
    void set_track_failed(const QString& track_id, const QString& playlist_id, const QString& reason);
    void clear_selections(PlaylistWidget* exclude_widget = nullptr);
    void _clear_selection();

    // ---- totals line, wheel and tab menu
    void _render_stats_label(std::int64_t pid);
    static QString _fmt_time_ms(std::int64_t ms);
    static QString _fmt_size(std::int64_t bytes);
    bool eventFilter(QObject* obj, QEvent* event) override;
    // Opens the tab menu at `pos` of the widget that asked (the tab bar, else the tab widget).
    void show_tab_menu(const QPoint& pos);

    // {"pid": text, "tid": integer} of the playing track, none when nothing plays.
    std::optional<QVariantMap> current_playing_track;
    // Asks the playlists service for a playlist's totals; unset, nothing is asked.
    std::function<void(std::int64_t)> request_playlist_stats;

    QMenu* playlist_tabs_menu;
    QLabel* total_duration_label;
    QTabWidget* tabs() const { return _tabs; }
    QTabBar* bar() const { return _bar; }
    QLabel* stats_label() const { return total_duration_label; }

    std::int64_t _wheel_accum_y = 0;
    int _wheel_threshold = 360;
    QTimer* _wheel_reset_timer;
    QString _filter_text;
    std::pair<QString, std::int64_t> _suppress_scroll_once;
    struct Stats {
        std::int64_t tracks = 0, dur_ms = 0, size = 0;
    };
    struct Progress {
        QString phase;
        std::int64_t done = 0, total = 0;
    };
    QHash<std::int64_t, Stats> _stats;
    QHash<std::int64_t, Progress> _progress;
    QSet<std::int64_t> _pl_sync_seen;
    QList<std::int64_t> _pl_sync_order;
    bool _pl_sync_in_progress = false;

Q_SIGNALS:
    void playlist_context_action_signal(const QString& cmd, const QVariantMap& args);
    void playlist_tracks_context_action_signal(const QString& cmd, const QVariantMap& args);

private:
    void _warn(const char* what, const std::exception& e) const;
    void _on_current_tab_changed(int index);
    void _on_user_play_requested(std::int64_t pid, PlaylistWidget* widget, std::int64_t tid);
    void _ask_stats(std::int64_t pid);
    std::int64_t _active_id() const;
    bool _wheel_on_bar(QWheelEvent* e);
    void _hold_forward(const QString& pid, bool active, std::optional<std::int64_t> tid);
    void _drop_held_forward();
    void _release_forward();
    void _make_active(std::int64_t pid);

    QTabWidget* _tabs;
    // Where the tab widget keeps its pages; none when Qt keeps them elsewhere.
    QStackedWidget* _pages = nullptr;
    QTabBar* _bar;
    LoggerPtr _logger;
    // Statistics asked for and not answered yet: at most one request per playlist is in flight.
    QHash<std::int64_t, QElapsedTimer> _stats_in_flight;
    RecentInputWatch* _input_watch;
    std::optional<HeldForward> _held_forward;
};

}  // namespace vantoli
