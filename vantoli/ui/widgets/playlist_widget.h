#pragma once

// One playlist's track list: its rows keyed by track id, the list view that shows them, its
// filter, its context menu, and the commands it sends (play, drop, move, the menu's commands).

#include <QAbstractTableModel>
#include <QHash>
#include <QPointer>
#include <QSortFilterProxyModel>
#include <QString>
#include <QTableView>
#include <QVariantMap>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vantoli/domain/playlist_models.h"

class QMenu;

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

    static TrackRow from_item(const TrackListItem& item);
    bool operator==(const TrackRow&) const = default;
};

// "1:02:03" or "4:05"; "0:00" for nothing.
QString format_duration_ms(std::int64_t ms);
// "1.5 MB", "512 KB", "0B".
QString format_size_bytes(std::int64_t bytes);
// The technical line of a row: format, sample rate, bit rate, channels, size.
QString track_info_text(const TrackRow& row);

class TrackListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ColNumber, ColTitle, ColArtist, ColDuration, ColumnCount };
    static constexpr int TrackIdRole = Qt::UserRole + 1;
    static constexpr int PathRole = Qt::UserRole + 2;
    static constexpr int SearchTextRole = Qt::UserRole + 3;

    explicit TrackListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDropActions() const override;

    // Rows are appended in one insertion; a row whose id is already held is left out.
    void append_rows(std::vector<TrackRow> rows);
    void clear_rows();
    void remove_ids(const std::vector<std::int64_t>& ids);
    // Replaces the held rows of these ids, unless the held row's metadata is newer.
    void update_rows(const std::vector<TrackRow>& rows);
    // Places a sort chunk: `ids` belong at positions cursor, cursor + 1, ... of the new order;
    // only rows this model holds move.
    void apply_sort_chunk(std::int64_t cursor, const std::vector<std::int64_t>& ids);

    const TrackRow* row_by_id(std::int64_t track_id) const;
    int position_of(std::int64_t track_id) const;
    const std::vector<TrackRow>& rows() const { return _rows; }

    // The playing mark follows the track id, so it survives reorders.
    void set_playing_id(std::optional<std::int64_t> track_id);
    std::optional<std::int64_t> playing_id() const { return _playing; }

    std::vector<TrackRow> _rows;
    QHash<std::int64_t, int> _index;

private:
    void _rebuild_index();
    void _emit_row_changed(std::int64_t track_id);

    std::optional<std::int64_t> _playing;
};

// The list view itself: files dropped from outside and tracks dragged inside reach the widget
// as commands.
class TrackTableView : public QTableView {
    Q_OBJECT
public:
    explicit TrackTableView(QWidget* parent = nullptr);

    // What a drop at `pos` (viewport coordinates) does: the list's own rows ask for a move to the
    // row there (the end below the last row), local files from elsewhere are reported; true when
    // the drop was taken.
    bool handle_drop(const QMimeData* mime, const QPoint& pos, const QObject* source);

Q_SIGNALS:
    void files_dropped(const QStringList& paths);
    void tracks_dragged(int dest_row);
    void enter_pressed();
    void delete_pressed();

protected:
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
};

class PlaylistWidget : public QWidget {
    Q_OBJECT
public:
    explicit PlaylistWidget(std::int64_t playlist_id, QWidget* parent = nullptr);

    std::int64_t playlist_id() const { return _playlist_id; }

    // Selected rows' ids in the selection model's order; the other rows' ids in list order.
    std::vector<std::int64_t> get_selected_track_ids() const;
    QStringList get_selected_paths() const;
    std::vector<std::int64_t> get_unselected_track_ids() const;

    void set_tracks(std::vector<TrackRow> rows);
    void append_tracks(std::vector<TrackRow> rows);
    void remove_tracks(const std::vector<std::int64_t>& ids);
    void apply_tracks_meta(const std::vector<TrackRow>& rows);
    void apply_sort(std::int64_t cursor, const std::vector<std::int64_t>& tracks_ids);
    void set_filter_text(const QString& text);

    // Marks the track as playing and scrolls to it: centred when asked, else just into view.
    void set_now_playing(std::int64_t track_id, bool center);
    void clear_playing_selection();
    // (row, technical line) of a held track.
    std::optional<std::pair<TrackRow, QString>> get_track_by_id(std::int64_t track_id) const;
    void set_style_colors();

    TrackListModel* _model;
    TrackTableView* view() const { return _view; }
    QMenu* track_menu() const { return _track_menu; }

Q_SIGNALS:
    // The context menu's and the Delete key's commands with {"PIDS", "TIDS", "PATHS"}.
    void tracks_context_action_signal(const QString& cmd, const QVariantMap& args);
    // Plays, drops and moves, which the tabs pass on as their own commands.
    void track_action_signal(const QString& cmd, const QVariantMap& args);

private:
    QVariantMap _selection_args() const;
    void _show_track_menu(const QPoint& pos);
    void _play_current();

    std::int64_t _playlist_id;
    TrackTableView* _view;
    QSortFilterProxyModel* _proxy;
    QMenu* _track_menu;
};

}  // namespace vantoli
