#include "vantoli/ui/widgets/playlist_widget.h"

#include <QAction>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QSet>
#include <QUrl>
#include <QVBoxLayout>

#include "vantoli/ui/menus/main_window_context_menus.h"

namespace vantoli {

namespace {

const QString TRACK_IDS_MIME = QStringLiteral("application/x-vantoli-track-ids");

QString widget_tr(const char* text) { return QCoreApplication::translate("PlaylistWidget", text); }

QString display_title(const TrackRow& r) {
    if (!r.title.trimmed().isEmpty()) return r.title;
    const QString name = QFileInfo(r.path).fileName();
    return name.isEmpty() ? r.path : name;
}

bool is_web_path(const QString& p) {
    return p.startsWith(QLatin1String("http://")) || p.startsWith(QLatin1String("https://"));
}

}  // namespace

TrackRow TrackRow::from_item(const TrackListItem& i) {
    return TrackRow{i.track_id, i.path,        i.meta_ver, i.title,    i.artist,    i.album,
                    i.dur_ms,   i.sample_rate, i.bitrate,  i.channels, i.file_size, i.ext};
}

QString format_duration_ms(std::int64_t ms) {
    if (ms < 0) ms = 0;
    const std::int64_t s = ms / 1000;
    const std::int64_t h = s / 3600, m = (s / 60) % 60, sec = s % 60;
    if (h > 0)
        return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(sec, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(sec, 2, 10, QLatin1Char('0'));
}

QString format_size_bytes(std::int64_t n) {
    if (n <= 0) return QStringLiteral("0B");
    static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1024.0 && u < 4) {
        v /= 1024.0;
        ++u;
    }
    if (u == 0) return QStringLiteral("%1B").arg(n);
    return QStringLiteral("%1 %2").arg(v, 0, 'f', 1).arg(QLatin1String(units[u]));
}

QString track_info_text(const TrackRow& r) {
    QStringList parts;
    if (!r.ext.isEmpty()) parts << r.ext.toUpper();
    if (r.sample_rate > 0) parts << QStringLiteral("%1 kHz").arg(static_cast<double>(r.sample_rate) / 1000.0, 0, 'g', 4);
    if (r.bitrate > 0) parts << QStringLiteral("%1 kbps").arg(r.bitrate / 1000 > 0 ? r.bitrate / 1000 : r.bitrate);
    if (r.channels == 1)
        parts << widget_tr("mono");
    else if (r.channels == 2)
        parts << widget_tr("stereo");
    else if (r.channels > 2)
        parts << widget_tr("%1 ch").arg(r.channels);
    if (r.file_size > 0) parts << format_size_bytes(r.file_size);
    return parts.join(QStringLiteral(" | "));
}

// ---------------------------------------------------------------- TrackListModel

TrackListModel::TrackListModel(QObject* parent) : QAbstractTableModel(parent) {}

int TrackListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int TrackListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant TrackListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(_rows.size())) return {};
    const TrackRow& r = _rows[static_cast<size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            switch (index.column()) {
                case ColNumber: return index.row() + 1;
                case ColTitle: return display_title(r);
                case ColArtist: return r.artist;
                case ColDuration:
                    return is_web_path(r.path) && r.dur_ms <= 0 ? QStringLiteral("\u2014 \u2014")
                                                                : format_duration_ms(r.dur_ms);
                default: return {};
            }
        case Qt::ToolTipRole: return r.path;
        case Qt::TextAlignmentRole:
            if (index.column() == ColNumber || index.column() == ColDuration)
                return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
            return {};
        case Qt::FontRole:
            if (_playing && *_playing == r.track_id) {
                QFont f;
                f.setBold(true);
                return f;
            }
            return {};
        case Qt::ForegroundRole:
            if (_playing && *_playing == r.track_id) return QColor(0xD9, 0x74, 0x00);
            return {};
        case TrackIdRole: return QVariant::fromValue<qlonglong>(r.track_id);
        case PathRole: return r.path;
        case SearchTextRole:
            return QStringList{r.title, r.artist, r.album, r.path, r.ext, track_info_text(r)}
                .join(QLatin1Char('\n'))
                .toLower();
        default: return {};
    }
}

QVariant TrackListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case ColNumber: return QStringLiteral("#");
        case ColTitle: return widget_tr("Title");
        case ColArtist: return widget_tr("Artist");
        case ColDuration: return widget_tr("Time");
        default: return {};
    }
}

Qt::ItemFlags TrackListModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index) | Qt::ItemIsDropEnabled;
    if (index.isValid()) f |= Qt::ItemIsDragEnabled;
    return f;
}

QStringList TrackListModel::mimeTypes() const { return {TRACK_IDS_MIME, QStringLiteral("text/uri-list")}; }

QMimeData* TrackListModel::mimeData(const QModelIndexList& indexes) const {
    QStringList ids;
    QSet<int> seen;
    for (const QModelIndex& i : indexes) {
        if (!i.isValid() || seen.contains(i.row())) continue;
        seen.insert(i.row());
        ids << QString::number(_rows[static_cast<size_t>(i.row())].track_id);
    }
    auto* mime = new QMimeData;
    mime->setData(TRACK_IDS_MIME, ids.join(QLatin1Char(',')).toLatin1());
    return mime;
}

Qt::DropActions TrackListModel::supportedDropActions() const { return Qt::MoveAction | Qt::CopyAction; }

void TrackListModel::append_rows(std::vector<TrackRow> rows) {
    // A row already held, or repeated in the batch, is left out: the index has one place per id.
    std::vector<TrackRow> fresh;
    fresh.reserve(rows.size());
    QSet<std::int64_t> batch;
    for (TrackRow& r : rows) {
        if (_index.contains(r.track_id) || batch.contains(r.track_id)) continue;
        batch.insert(r.track_id);
        fresh.push_back(std::move(r));
    }
    if (fresh.empty()) return;
    const int first = static_cast<int>(_rows.size());
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(fresh.size()) - 1);
    // Sized up front only for a first fill: reserving exactly at every page would copy the rows
    // and rehash the index each time, a cost that grows with the list.
    if (_rows.empty()) {
        _rows.reserve(fresh.size());
        _index.reserve(static_cast<qsizetype>(fresh.size()));
    }
    for (TrackRow& r : fresh) {
        _index.insert(r.track_id, static_cast<int>(_rows.size()));
        _rows.push_back(std::move(r));
    }
    endInsertRows();
}

void TrackListModel::clear_rows() {
    beginResetModel();
    _rows.clear();
    _index.clear();
    endResetModel();
}

void TrackListModel::remove_ids(const std::vector<std::int64_t>& ids) {
    QSet<std::int64_t> gone;
    for (std::int64_t id : ids)
        if (_index.contains(id)) gone.insert(id);
    if (gone.isEmpty()) return;
    beginResetModel();
    std::erase_if(_rows, [&](const TrackRow& r) { return gone.contains(r.track_id); });
    _rebuild_index();
    endResetModel();
}

void TrackListModel::update_rows(const std::vector<TrackRow>& rows) {
    for (const TrackRow& r : rows) {
        auto it = _index.constFind(r.track_id);
        if (it == _index.constEnd()) continue;
        TrackRow& held = _rows[static_cast<size_t>(*it)];
        if (held.meta_ver > r.meta_ver) continue;
        held = r;
        Q_EMIT dataChanged(index(*it, 0), index(*it, ColumnCount - 1));
    }
}

void TrackListModel::apply_sort_chunk(std::int64_t cursor, const std::vector<std::int64_t>& ids) {
    if (cursor < 0) cursor = 0;
    if (ids.empty()) return;
    if (cursor >= static_cast<std::int64_t>(_rows.size())) return;
    QSet<std::int64_t> seen;
    std::vector<TrackRow> ordered;
    std::int64_t removed_before = 0;
    for (std::int64_t id : ids) {
        auto it = _index.constFind(id);
        if (it == _index.constEnd() || seen.contains(id)) continue;
        seen.insert(id);
        ordered.push_back(_rows[static_cast<size_t>(*it)]);
        if (*it < cursor) ++removed_before;
    }
    if (ordered.empty()) return;
    std::int64_t insert_at = std::max<std::int64_t>(0, cursor - removed_before);
    std::vector<TrackRow> rest;
    rest.reserve(_rows.size());
    for (TrackRow& r : _rows)
        if (!seen.contains(r.track_id)) rest.push_back(std::move(r));
    insert_at = std::min<std::int64_t>(insert_at, static_cast<std::int64_t>(rest.size()));
    std::vector<TrackRow> out;
    out.reserve(rest.size() + ordered.size());
    out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.begin() + insert_at));
    out.insert(out.end(), std::make_move_iterator(ordered.begin()), std::make_move_iterator(ordered.end()));
    out.insert(out.end(), std::make_move_iterator(rest.begin() + insert_at), std::make_move_iterator(rest.end()));
    beginResetModel();
    _rows = std::move(out);
    _rebuild_index();
    endResetModel();
}

const TrackRow* TrackListModel::row_by_id(std::int64_t track_id) const {
    auto it = _index.constFind(track_id);
    return it == _index.constEnd() ? nullptr : &_rows[static_cast<size_t>(*it)];
}

int TrackListModel::position_of(std::int64_t track_id) const { return _index.value(track_id, -1); }

void TrackListModel::set_playing_id(std::optional<std::int64_t> track_id) {
    if (_playing == track_id) return;
    const std::optional<std::int64_t> before = _playing;
    _playing = track_id;
    if (before) _emit_row_changed(*before);
    if (track_id) _emit_row_changed(*track_id);
}

void TrackListModel::_emit_row_changed(std::int64_t track_id) {
    const int pos = position_of(track_id);
    if (pos >= 0) Q_EMIT dataChanged(index(pos, 0), index(pos, ColumnCount - 1));
}

void TrackListModel::_rebuild_index() {
    _index.clear();
    _index.reserve(static_cast<qsizetype>(_rows.size()));
    for (size_t i = 0; i < _rows.size(); ++i) _index.insert(_rows[i].track_id, static_cast<int>(i));
}

// ---------------------------------------------------------------- TrackTableView

TrackTableView::TrackTableView(QWidget* parent) : QTableView(parent) {
    setAcceptDrops(true);
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    setDropIndicatorShown(true);
}

void TrackTableView::dragEnterEvent(QDragEnterEvent* e) {
    if (e->mimeData()->hasUrls() || e->mimeData()->hasFormat(TRACK_IDS_MIME))
        e->acceptProposedAction();
    else
        e->ignore();
}

void TrackTableView::dragMoveEvent(QDragMoveEvent* e) {
    if (e->mimeData()->hasUrls() || e->mimeData()->hasFormat(TRACK_IDS_MIME))
        e->acceptProposedAction();
    else
        e->ignore();
}

void TrackTableView::dropEvent(QDropEvent* e) {
    const bool own = e->source() == this;
    if (!handle_drop(e->mimeData(), e->position().toPoint(), e->source())) {
        e->ignore();
        return;
    }
    // A move is the service's to make and report; nothing moves here before that.
    if (own) e->setDropAction(Qt::IgnoreAction);
    e->accept();
}

bool TrackTableView::handle_drop(const QMimeData* mime, const QPoint& pos, const QObject* source) {
    if (source == this && mime->hasFormat(TRACK_IDS_MIME)) {
        const auto* proxy = qobject_cast<const QSortFilterProxyModel*>(model());
        const QModelIndex at = indexAt(pos);
        int dest = -1;
        if (at.isValid()) dest = proxy ? proxy->mapToSource(at).row() : at.row();
        if (dest < 0) dest = proxy ? proxy->sourceModel()->rowCount() : model()->rowCount();
        Q_EMIT tracks_dragged(dest);
        return true;
    }
    if (!mime->hasUrls()) return false;
    QStringList paths;
    for (const QUrl& u : mime->urls())
        if (u.isLocalFile()) paths << u.toLocalFile();
    if (!paths.isEmpty()) Q_EMIT files_dropped(paths);
    return true;
}

void TrackTableView::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        Q_EMIT enter_pressed();
        return;
    }
    if (e->key() == Qt::Key_Delete) {
        Q_EMIT delete_pressed();
        return;
    }
    QTableView::keyPressEvent(e);
}

// ---------------------------------------------------------------- PlaylistWidget

PlaylistWidget::PlaylistWidget(std::int64_t playlist_id, QWidget* parent)
    : QWidget(parent), _model(new TrackListModel(this)), _playlist_id(playlist_id) {
    setProperty("playlist_id", QString::number(playlist_id));
    _proxy = new QSortFilterProxyModel(this);
    _proxy->setSourceModel(_model);
    _proxy->setFilterRole(TrackListModel::SearchTextRole);
    _proxy->setFilterCaseSensitivity(Qt::CaseInsensitive);
    _view = new TrackTableView(this);
    _view->setModel(_proxy);
    _view->setSelectionBehavior(QAbstractItemView::SelectRows);
    _view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _view->setShowGrid(false);
    _view->setWordWrap(false);
    _view->setAlternatingRowColors(true);
    _view->verticalHeader()->hide();
    _view->verticalHeader()->setDefaultSectionSize(22);
    _view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Fixed widths for the number and time columns: fitting them to their contents would measure
    // up to a thousand rows at every change of the list.
    QHeaderView* header = _view->horizontalHeader();
    header->setSectionResizeMode(TrackListModel::ColTitle, QHeaderView::Stretch);
    const QFontMetrics fm(_view->font());
    header->setSectionResizeMode(TrackListModel::ColNumber, QHeaderView::Fixed);
    header->resizeSection(TrackListModel::ColNumber, fm.horizontalAdvance(QStringLiteral("000000")) + 8);
    header->setSectionResizeMode(TrackListModel::ColDuration, QHeaderView::Fixed);
    header->resizeSection(TrackListModel::ColDuration, fm.horizontalAdvance(QStringLiteral("00:00:00")) + 12);
    header->resizeSection(TrackListModel::ColArtist, 140);
    _view->setContextMenuPolicy(Qt::CustomContextMenu);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_view);

    _track_menu = MenuBuilder::build_playlist_track_menus(this);

    connect(_view, &QWidget::customContextMenuRequested, this, &PlaylistWidget::_show_track_menu);
    connect(_view, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex&) { _play_current(); });
    connect(_view, &TrackTableView::enter_pressed, this, &PlaylistWidget::_play_current);
    connect(_view, &TrackTableView::delete_pressed, this, [this] {
        Q_EMIT tracks_context_action_signal(QStringLiteral("CMD_TRACKS_REMOVE_SELECTED"), _selection_args());
    });
    connect(_view, &TrackTableView::files_dropped, this, [this](const QStringList& paths) {
        Q_EMIT track_action_signal(QStringLiteral("CMD_DROP"),
                                   QVariantMap{{QStringLiteral("PIDS"), QVariantList{QVariant::fromValue<qlonglong>(_playlist_id)}},
                                               {QStringLiteral("PATHS"), paths}});
    });
    connect(_view, &TrackTableView::tracks_dragged, this, [this](int dest) {
        QVariantList tids;
        for (std::int64_t id : get_selected_track_ids()) tids << QVariant::fromValue<qlonglong>(id);
        Q_EMIT track_action_signal(QStringLiteral("CMD_TRACKS_MOVE"),
                                   QVariantMap{{QStringLiteral("PIDS"), QVariantList{QVariant::fromValue<qlonglong>(_playlist_id)}},
                                               {QStringLiteral("TIDS"), tids},
                                               {QStringLiteral("DEST"), dest}});
    });
}

std::vector<std::int64_t> PlaylistWidget::get_selected_track_ids() const {
    std::vector<std::int64_t> out;
    const QItemSelectionModel* sel = _view->selectionModel();
    if (!sel) return out;
    for (const QModelIndex& i : sel->selectedRows()) {
        const QModelIndex src = _proxy->mapToSource(i);
        if (src.isValid()) out.push_back(_model->_rows[static_cast<size_t>(src.row())].track_id);
    }
    return out;
}

QStringList PlaylistWidget::get_selected_paths() const {
    QStringList out;
    for (std::int64_t id : get_selected_track_ids())
        if (const TrackRow* r = _model->row_by_id(id)) out << r->path;
    return out;
}

std::vector<std::int64_t> PlaylistWidget::get_unselected_track_ids() const {
    const std::vector<std::int64_t> selected = get_selected_track_ids();
    const QSet<std::int64_t> chosen(selected.begin(), selected.end());
    std::vector<std::int64_t> out;
    for (const TrackRow& r : _model->_rows)
        if (!chosen.contains(r.track_id)) out.push_back(r.track_id);
    return out;
}

void PlaylistWidget::set_tracks(std::vector<TrackRow> rows) {
    _model->clear_rows();
    _model->append_rows(std::move(rows));
}

void PlaylistWidget::append_tracks(std::vector<TrackRow> rows) { _model->append_rows(std::move(rows)); }

void PlaylistWidget::remove_tracks(const std::vector<std::int64_t>& ids) { _model->remove_ids(ids); }

void PlaylistWidget::apply_tracks_meta(const std::vector<TrackRow>& rows) { _model->update_rows(rows); }

void PlaylistWidget::apply_sort(std::int64_t cursor, const std::vector<std::int64_t>& tracks_ids) {
    _model->apply_sort_chunk(cursor, tracks_ids);
}

void PlaylistWidget::set_filter_text(const QString& text) { _proxy->setFilterFixedString(text.trimmed().toLower()); }

void PlaylistWidget::set_now_playing(std::int64_t track_id, bool center) {
    _model->set_playing_id(track_id);
    const int pos = _model->position_of(track_id);
    if (pos < 0) return;
    const QModelIndex at = _proxy->mapFromSource(_model->index(pos, 0));
    if (at.isValid())
        _view->scrollTo(at, center ? QAbstractItemView::PositionAtCenter : QAbstractItemView::EnsureVisible);
}

void PlaylistWidget::clear_playing_selection() {
    _model->set_playing_id(std::nullopt);
    if (_view->selectionModel()) _view->selectionModel()->clearSelection();
}

std::optional<std::pair<TrackRow, QString>> PlaylistWidget::get_track_by_id(std::int64_t track_id) const {
    const TrackRow* r = _model->row_by_id(track_id);
    if (!r) return std::nullopt;
    return std::make_pair(*r, track_info_text(*r));
}

void PlaylistWidget::set_style_colors() { _view->viewport()->update(); }

QVariantMap PlaylistWidget::_selection_args() const {
    QVariantList tids;
    for (std::int64_t id : get_selected_track_ids()) tids << QVariant::fromValue<qlonglong>(id);
    return QVariantMap{{QStringLiteral("PIDS"), QVariantList{QVariant::fromValue<qlonglong>(_playlist_id)}},
                       {QStringLiteral("TIDS"), tids},
                       {QStringLiteral("PATHS"), get_selected_paths()}};
}

void PlaylistWidget::_show_track_menu(const QPoint& pos) {
    QAction* chosen = _track_menu->exec(_view->viewport()->mapToGlobal(pos));
    if (!chosen) return;
    const QString cmd = chosen->data().toString();
    if (!cmd.isEmpty()) Q_EMIT tracks_context_action_signal(cmd, _selection_args());
}

void PlaylistWidget::_play_current() {
    const QModelIndex cur = _proxy->mapToSource(_view->currentIndex());
    if (!cur.isValid()) return;
    const std::int64_t tid = _model->_rows[static_cast<size_t>(cur.row())].track_id;
    Q_EMIT track_action_signal(QStringLiteral("CMD_TRACK_PLAY"),
                               QVariantMap{{QStringLiteral("PIDS"), QVariantList{QVariant::fromValue<qlonglong>(_playlist_id)}},
                                           {QStringLiteral("TIDS"), QVariantList{QVariant::fromValue<qlonglong>(tid)}}});
}

}  // namespace vantoli
