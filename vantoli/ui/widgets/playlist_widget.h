#pragma once

// One playlist's track list: its rows keyed by track id with the playing mark, the list view with
// its gliding wheel, the row painter, the search filter, and the widget that joins them and turns
// plays, the Delete key, the menu, drags and drops into signals. Virtual throughout: one view over
// one model with one painter, whatever the length of the playlist.

#include <QAbstractListModel>
#include <QFont>
#include <QFontMetrics>
#include <QHash>
#include <QListView>
#include <QPen>
#include <QSortFilterProxyModel>
#include <QString>
#include <QStyledItemDelegate>
#include <QVariantMap>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vantoli/domain/playlist_models.h"
#include "vantoli/ui/widgets/playlist_fast.h"

class QMenu;
class QPropertyAnimation;
class QTimer;
class QSettings;

namespace vantoli {

struct TrackRow {
    std::int64_t track_id = 0;
    QString path;
    std::int64_t meta_ver = 0;
    QString title;
    QString artist;
    QString album;
    std::int64_t dur_ms = 0;
    std::int64_t sample_rate = 0;
    std::int64_t bitrate = 0;
    std::int64_t channels = 0;
    std::int64_t file_size = 0;
    QString ext;

    // The technical line once made (fmt_info): the search would otherwise build it for every row
    // at every keystroke. It moves with its row and goes when the row's fields are rewritten.
    mutable QString _info;

    static TrackRow from_item(const TrackListItem& item);
    // Twelve values in the order above (a list, or a TrackListItem); ValueError or TypeError for
    // another shape or a value of the wrong kind.
    static TrackRow from_value(const QVariant& value);
    bool operator==(const TrackRow& o) const {
        return track_id == o.track_id && path == o.path && meta_ver == o.meta_ver && title == o.title &&
               artist == o.artist && album == o.album && dur_ms == o.dur_ms && sample_rate == o.sample_rate &&
               bitrate == o.bitrate && channels == o.channels && file_size == o.file_size && ext == o.ext;
    }
};

// The rows of items, in their order (TrackRow::from_item each).
std::vector<TrackRow> rows_of_items(const QList<TrackListItem>& items);

// The last component of a path by the Windows rules on every platform: both separators, a drive
// ("C:") or UNC prefix ("\\server\share", "\\?\UNC\server\share") never part of it, nothing else
// changed (a URL keeps its escapes and query).
QString _basename(const QString& path);
// The technical line of a row ("LOCAL :: MP3 :: 44.1kHz :: 128kbps :: 2ch :: 6.10MB"); empty for
// no row. The painter draws it, the filter searches it, the track lookup returns it.
QString fmt_info(const TrackRow* row);
inline QString fmt_info(const TrackRow& row) { return fmt_info(&row); }

class TrackListModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int TrackIdRole = Qt::UserRole + 1;
    static constexpr int PathRole = Qt::UserRole + 2;
    static constexpr int MetaVerRole = Qt::UserRole + 3;
    static constexpr int PlayingRole = Qt::UserRole + 4;
    // Why the track could not be played, for a track that failed and has not played since; none
    // for every other.
    static constexpr int FailedRole = Qt::UserRole + 5;
    static inline const QString MIME = QStringLiteral("application/x-vantoli-trackids");

    explicit TrackListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    Qt::DropActions supportedDropActions() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;

    // One insertion for the whole batch; an id already held becomes a further row, and the index
    // names the newest.
    void append_items(std::vector<TrackRow> rows);
    void append_items(const QList<TrackListItem>& items);
    // Rewrites held rows whose metadata is not older; one dataChanged per run of neighbouring rows.
    void update_items(const std::vector<TrackRow>& rows);
    // One reset, whatever goes; nothing at all for no ids.
    void remove_ids(const std::vector<std::int64_t>& track_ids);
    void clear();
    // Places one sort chunk; an order left as it was signals nothing.
    void apply_sort_chunk(std::int64_t cursor, const std::vector<std::int64_t>& track_ids);
    // Moves the rows of `moved_ids` (in that order) to `dest` of the list without them; one reset.
    void _move_ids_in_model(const std::vector<std::int64_t>& moved_ids, std::int64_t dest);
    // The service's order after a move or reorder; true when the rows changed. Ids not held are
    // skipped, rows the order does not name keep their place after it.
    bool apply_order(const std::vector<std::int64_t>& ordered_ids);

    // A track that starts playing is no longer a failed one.
    void set_playing_track_id(std::optional<std::int64_t> track_id);
    std::optional<std::int64_t> playing_track_id() const { return _playing_tid; }
    // Marks a track that could not be played, with the reason; like the playing mark it is held
    // by id, so it outlives every change of the rows and marks a row that arrives later.
    void set_track_failed(std::int64_t track_id, const QString& reason);
    std::optional<QString> failure_of(std::int64_t track_id) const;

    // The held record, valid until the next change of the rows; none outside the rows.
    const TrackRow* get_row(std::int64_t row_index) const;
    const TrackRow* get_row_by_track_id(std::int64_t track_id) const;
    int position_of(std::int64_t track_id) const { return _index.value(track_id, -1); }
    const playlist_fast::RowStore<TrackRow>& rows() const { return _rows; }

    void _rebuild_index();
    // Whether every row's technical line is made (the search reads them all).
    bool info_lines_ready() const;

    playlist_fast::RowStore<TrackRow> _rows;
    playlist_fast::TrackIndex _index;

Q_SIGNALS:
    void movedRequested(const QList<qlonglong>& track_ids, int dest);

private:
    // Rows that come without their technical line get it in short slices while the GUI thread is
    // idle, so the first search keystroke on a long list finds every line made.
    void _schedule_info_lines();
    void _make_info_lines_slice();

    // Emits dataChanged of `roles` for the row holding the track, if any.
    void _track_changed(std::int64_t track_id, const QList<int>& roles);

    std::optional<std::int64_t> _playing_tid;
    QHash<std::int64_t, QString> _failed;
    QTimer* _info_timer;
    std::size_t _info_cursor = 0;
};

// The list view: the settings of a long virtual list of equal rows, the has-more flag, a gliding
// wheel, and the drops (local files are reported, the list's own rows go to the model).
//
// With the row painter, every row has one fixed height, so a row's place is its number times that
// height: the view works out places, the rows on screen and the row under a point from that
// alone. QListView would lay out every row of the list (a pass over all of them, milliseconds on
// a long list) after each page of rows that comes in, each reset and each width change, and again
// at the first question about a place after any of them; here a layout only sets the scroll
// range. Another painter, or a layout that is not one plain column, keeps QListView's own.
class TrackListView : public QListView {
    Q_OBJECT
public:
    explicit TrackListView(QWidget* parent = nullptr);

    void set_has_more(bool has_more) { _has_more = has_more; }
    bool has_more() const { return _has_more; }
    QPropertyAnimation* wheel_animation() const { return _wheel_anim; }

    QRect visualRect(const QModelIndex& index) const override;
    QModelIndex indexAt(const QPoint& point) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    void doItemsLayout() override;
    // The first and the last row on screen, from the row height and the scroll position; an empty
    // range (first above last) when no row is.
    std::pair<int, int> rows_on_screen() const;

Q_SIGNALS:
    void filesDropped(const QStringList& paths);

protected:
    void dataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right,
                     const QList<int>& roles = QList<int>()) override;
    void resizeEvent(QResizeEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    // A double click whose first press this list did not have (it went to the tab shown before,
    // which the window then put behind this one) was aimed at another list: it is a plain press
    // here, never a play of whatever row lies under the pointer.
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void updateGeometries() override;
    void paintEvent(QPaintEvent* e) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    int verticalOffset() const override;
    int horizontalOffset() const override;

private:
    bool _fixed_row_height() const;
    int _row_height() const;
    int _row_count() const;
    // The row at `y` of the viewport, or -1 where there is none.
    int _row_at(int y) const;
    QModelIndex _index_of_row(int row) const;
    // Runs a layout that is due: with fixed rows it only sets the scroll range, so the questions
    // about places answer for every row the model has, as QListView's do.
    void _layout_if_due() const;

    mutable int _row_h = 0;  // measured at each layout; 0 until the first

    bool _has_more = false;
    // Whether a press has reached the list since it was last shown.
    bool _pressed_since_shown = false;
    QPropertyAnimation* _wheel_anim;
    int _wheel_anim_step_mult = 3;
};

// Paints every row itself: number, title and duration, the technical line, the selected, playing
// and failed marks, in the palette of the window's style. A failed row says so in words on its
// second line, so the mark does not rest on its colour alone.
class TrackItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit TrackItemDelegate(QObject* parent = nullptr, QSettings* settings = nullptr);

    void set_style_colors();
    void _set_default_colors();
    void _set_dark_colors();
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    QSettings* settings;
    int _pad_x = 8;
    int _pad_top = 0;
    int _h = 44;
    int _right_pad = 24;
    int _gap_x = 10;
    int _gap_y = 20;
    QColor _back_color, _back_alt_color, _text_color, _text_dimmed_color, _text_accent_color,
        _text_accent_dimmed_color, _accent_select, _accent_play, _play_left_bar_color;
    // The texts of a selected row that is not playing: on the light list's pale orange the accent
    // white does not read, so they are dark there; the dark list keeps its accent colours.
    QColor _text_select_color, _text_select_dimmed_color;
    // A track that could not be played: a red tint over the row, a red bar at its left and its
    // reason in red on the second line.
    QColor _accent_failed, _failed_left_bar_color, _text_failed_color;
    QPen _pen_divider;

private:
    void _update_fonts(const QFont& font) const;

    mutable QString _cached_font_key;
    mutable QFont _fnt_title;
    mutable QFontMetrics _fm_title{QFont()};
    mutable QFont _fnt_info;
};

// Hides the rows that do not contain the search text in their title (or file name), artist, album,
// path, format or technical line; never sorts.
class TrackFilterProxyModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit TrackFilterProxyModel(QObject* parent = nullptr);

    void set_filter_text(const QString& text);
    const QString& filter_text() const { return _filter_text; }
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

private:
    QString _filter_text;
    bool _filter_ascii = false;
};

class PlaylistWidget : public QWidget {
    Q_OBJECT
public:
    explicit PlaylistWidget(QWidget* parent = nullptr);

    TrackListView* view() const { return _view; }
    bool consume_suppress_scroll_once();
    void set_playlist_id(std::int64_t pid) { _pid = pid; }
    std::int64_t playlist_id() const { return _pid; }

    void clear_tracks();
    // Replaces the rows with the items. A long list is converted in slices across GUI events and
    // enters the model at once when the last slice is done, so no single event holds the GUI
    // thread for the whole list; whatever changes or reads the rows before that finishes the
    // fill first, so later changes apply to the whole list in the order they came.
    void fill_items(const QList<TrackListItem>& items);
    // Whether rows given to fill_items are still being converted.
    bool filling() const { return _fill_pending; }
    // Adds a page after the rows held; more rows are expected exactly while `done` is 0.
    void apply_tracks_page(const QList<TrackListItem>& items, std::int64_t total, std::int64_t done);
    void apply_tracks_page(std::vector<TrackRow> rows, std::int64_t total, std::int64_t done);
    void append_tracks(const QList<TrackListItem>& items);
    void append_tracks(std::vector<TrackRow> rows);
    void apply_tracks_meta(const std::vector<TrackRow>& rows);
    void remove_tracks(const std::vector<std::int64_t>& track_ids);
    void apply_sort(std::int64_t cursor, const std::vector<std::int64_t>& track_ids);
    // The service's echo of a move and its reorders: its order is taken where it differs, so the
    // echo of this list's own drag changes nothing.
    void apply_tracks_moved(const std::vector<std::int64_t>& moved_ids, std::int64_t dest_index);
    void apply_tracks_reordered(const std::vector<std::int64_t>& ordered_ids);
    void set_filter_text(const QString& text);

    std::vector<std::int64_t> get_selected_track_ids() const;
    QStringList get_selected_track_path() const;
    std::vector<std::int64_t> get_tracks_ids() const;
    // The ids of the rows shown and not selected, in list order; rows the filter hides are left out.
    std::vector<std::int64_t> get_visible_unselected_track_ids();
    void clear_all_selections();
    void clear_playing_selection();
    bool _is_track_selected(std::int64_t track_id) const;
    // `scroll_policy`: "center", "none" or "ensure_visible" (any other text).
    void set_now_playing(std::optional<std::int64_t> track_id, const QString& scroll_policy = QString(),
                         bool clear_prev_selection = false);
    std::optional<std::int64_t> get_now_playing() const { return _now_playing_tid; }
    // Marks the track as one that could not be played and brings its row into view.
    void set_track_failed(std::int64_t track_id, const QString& reason);
    // The held row of a track (the newest of a repeated id), also while a fill is in steps; valid
    // until the next change of the rows or, during a fill, the next lookup.
    const TrackRow* row_by_id(std::int64_t track_id) const;
    // (held row or none, technical line); none when `track_id` is no integer.
    std::optional<std::pair<const TrackRow*, QString>> get_track_view_by_id(const QString& track_id) const;
    void set_style_colors();

    bool eventFilter(QObject* obj, QEvent* event) override;

    std::int64_t _pid = 0;
    std::optional<std::int64_t> _now_playing_tid;
    QSettings* settings;
    TrackListModel* _model;
    TrackFilterProxyModel* _proxy_model;
    TrackItemDelegate* _delegate;
    TrackListView* _view;
    QMenu* playlist_track_menu;
    bool _suppress_scroll_once = false;

Q_SIGNALS:
    void play_requested_signal(qlonglong track_id);
    void add_tracks_requested_signal(const QStringList& paths);
    void move_requested_signal(const QList<qlonglong>& track_ids, int dest);
    void tracks_context_action_signal(const QString& cmd, const QVariantMap& args);

private:
    void _on_double_click(const QModelIndex& index);
    void _on_context_menu(const QPoint& pos);
    QVariantMap _command_args(const std::vector<std::int64_t>& ids, const QStringList& paths) const;
    // While the track menu runs its loop, and whether a selection clear waits for its end.
    bool _in_track_menu = false;
    bool _clear_after_track_menu = false;
    std::optional<std::int64_t> _track_id_at(const QModelIndex& proxy_index) const;
    // Scrolls the track's row by the policy of set_now_playing, when the filter shows it; while a
    // fill is in steps the scroll waits for the rows, in the order asked.
    void _scroll_to_track(std::int64_t track_id, const QString& policy);
    void _scroll_now(std::int64_t track_id, const QString& policy);

    // A fill in steps: the items (implicitly shared with the snapshot), the rows converted so far
    // and the scrolls asked for meanwhile.
    void _fill_step();
    void _finish_fill();
    void _drop_fill();
    QList<TrackListItem> _fill_items;
    std::vector<TrackRow> _fill_rows;
    std::vector<std::pair<std::int64_t, QString>> _fill_scrolls;
    bool _fill_pending = false;
    QTimer* _fill_timer;
    // The one row a lookup converted ahead of the fill.
    mutable std::optional<TrackRow> _fill_probe;
};

}  // namespace vantoli
