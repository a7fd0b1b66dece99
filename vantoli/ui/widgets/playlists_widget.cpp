#include "vantoli/ui/widgets/playlists_widget.h"

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "vantoli/core/bus_payload.h"
#include "vantoli/ui/menus/main_window_context_menus.h"
#include "vantoli/ui_bindings/core/ui_bus_router.h"

namespace vantoli {

namespace {

QString tabs_tr(const char* text, const char* disambiguation = nullptr, int n = -1) {
    return QCoreApplication::translate("MultiPlaylistsWidget", text, disambiguation, n);
}

const QString PID = QStringLiteral("PID");

// One row of the service: a TrackListItem, or its twelve values in order.
TrackRow row_of(const QVariant& v) {
    if (v.metaType() == QMetaType::fromType<TrackListItem>()) return TrackRow::from_item(v.value<TrackListItem>());
    const QVariantList r = ui_values::to_list(v);
    if (r.size() < 12) throw std::invalid_argument("a track row needs 12 values");
    using namespace payload;
    return TrackRow{to_int(r.at(0)),          to_text(r.at(1)),         to_int_or(r.at(2), 0),
                    to_text_or_empty(r.at(3)), to_text_or_empty(r.at(4)), to_text_or_empty(r.at(5)),
                    to_int_or(r.at(6), 0),    to_int_or(r.at(7), 0),    to_int_or(r.at(8), 0),
                    to_int_or(r.at(9), 0),    to_int_or(r.at(10), 0),   to_text_or_empty(r.at(11))};
}

// The rows of a value; a row that does not convert is left out, the others are kept.
std::vector<TrackRow> rows_of(const QVariant& rows) {
    std::vector<TrackRow> out;
    if (rows.metaType() == QMetaType::fromType<QList<TrackListItem>>()) {
        const QList<TrackListItem> typed = rows.value<QList<TrackListItem>>();
        out.reserve(static_cast<size_t>(typed.size()));
        for (const TrackListItem& it : typed) out.push_back(TrackRow::from_item(it));
        return out;
    }
    if (!rows.isValid() || rows.isNull()) return out;
    for (const QVariant& r : ui_values::to_list(rows)) {
        try {
            out.push_back(row_of(r));
        } catch (...) {
        }
    }
    return out;
}

}  // namespace

MultiPlaylistsWidget::MultiPlaylistsWidget(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("PlayListBaseHolder"));
    _tabs = new QTabWidget(this);
    _tabs->setDocumentMode(true);
    _tabs->setMovable(false);
    _tabs->setUsesScrollButtons(true);
    _stats_label = new QLabel(this);
    _stats_label->setObjectName(QStringLiteral("playlist_stats_label"));
    _stats_label->setContentsMargins(6, 2, 6, 2);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(_tabs, 1);
    layout->addWidget(_stats_label);

    playlist_tabs_menu = MenuBuilder::build_playlist_tabs_menu(this);

    _tabs->setContextMenuPolicy(Qt::CustomContextMenu);
    _tabs->tabBar()->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(_tabs, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) { show_tab_menu(p, false); });
    connect(_tabs->tabBar(), &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { show_tab_menu(p, true); });
    connect(_tabs, &QTabWidget::currentChanged, this, &MultiPlaylistsWidget::_on_current_changed);
}

// ---------------------------------------------------------------- tabs

int MultiPlaylistsWidget::_tab_index_of(std::int64_t pid) const {
    for (int i = 0; i < _tabs->count(); ++i)
        if (_tabs->tabBar()->tabData(i).toLongLong() == pid && _tabs->tabBar()->tabData(i).isValid()) return i;
    return -1;
}

QString MultiPlaylistsWidget::_widget_playlist_id(int index) const {
    if (index < 0 || index >= _tabs->count()) return QString();
    const QVariant data = _tabs->tabBar()->tabData(index);
    if (data.isValid()) return QString::number(data.toLongLong());
    if (QWidget* w = _tabs->widget(index)) return w->property("playlist_id").toString().trimmed();
    return QString();
}

PlaylistWidget* MultiPlaylistsWidget::_add_tab(std::int64_t pid, const QString& name) {
    auto* w = new PlaylistWidget(pid, _tabs);
    connect(w, &PlaylistWidget::tracks_context_action_signal, this,
            &MultiPlaylistsWidget::playlist_tracks_context_action_signal);
    connect(w, &PlaylistWidget::track_action_signal, this, &MultiPlaylistsWidget::playlist_context_action_signal);
    const int index = _tabs->addTab(w, name);
    _tabs->tabBar()->setTabData(index, QVariant::fromValue<qlonglong>(pid));
    if (!_filter.isEmpty()) w->set_filter_text(_filter);
    return w;
}

void MultiPlaylistsWidget::_remove_tab_by_index(int index) {
    QWidget* w = _tabs->widget(index);
    _tabs->removeTab(index);
    if (w) w->deleteLater();
}

void MultiPlaylistsWidget::_keep_default_first() {
    const int at = _tab_index_of(0);
    if (at > 0) _tabs->tabBar()->moveTab(at, 0);
}

void MultiPlaylistsWidget::_on_current_changed(int index) {
    if (index < 0) return;
    clear_selections(active_widget());
    if (PlaylistWidget* w = active_widget()) w->set_filter_text(_filter);
    const QString pid = _widget_playlist_id(index);
    if (!pid.isEmpty()) Q_EMIT playlist_context_action_signal(QStringLiteral("CMD_SET_ACTIVE"), QVariantMap{{PID, pid}});
}

void MultiPlaylistsWidget::apply_snapshot(const QVariant& playlists, std::int64_t active_id) {
    _stats.clear();
    _progress.clear();
    {
        // Only the tab widget's own signal is silenced: it keeps its pages in step with the bar
        // through the bar's signals.
        const QSignalBlocker block_tabs(_tabs);
        while (_tabs->count() > 0) _remove_tab_by_index(_tabs->count() - 1);
        const QVariantList list =
            playlists.isValid() && !playlists.isNull() ? ui_values::to_list(playlists) : QVariantList();
        for (const QVariant& element : list) {
            const QVariantList triple = payload::exactly(element, 3);
            PlaylistWidget* w = _add_tab(payload::to_int(triple.at(0)), payload::to_text_or_empty(triple.at(1)));
            w->set_tracks(rows_of(triple.at(2)));
        }
        _keep_default_first();
        const int at = _tab_index_of(active_id);
        if (at >= 0) _tabs->setCurrentIndex(at);
    }
    const std::int64_t active = _active_as_int();
    _render_stats_label(active);
    QTimer::singleShot(0, this, [this, active] { _ask_stats(active); });
}

void MultiPlaylistsWidget::add_playlist(std::int64_t pid, const QString& name) {
    const int at = _tab_index_of(pid);
    if (at >= 0) {
        _tabs->setTabText(at, name);
        return;
    }
    _add_tab(pid, name);
    _keep_default_first();
}

void MultiPlaylistsWidget::rename_playlist(std::int64_t pid, const QString& name) {
    const int at = _tab_index_of(pid);
    if (at >= 0) _tabs->setTabText(at, name);
}

void MultiPlaylistsWidget::remove_playlist(std::int64_t pid) {
    _stats.remove(pid);
    _progress.remove(pid);
    const int at = _tab_index_of(pid);
    if (at < 0) return;
    const QSignalBlocker block(_tabs);
    _remove_tab_by_index(at);
}

void MultiPlaylistsWidget::set_active_playlist(std::int64_t pid) {
    const int at = _tab_index_of(pid);
    if (at >= 0 && at != _tabs->currentIndex()) {
        if (PlaylistWidget* before = active_widget()) before->clear_playing_selection();
        const QSignalBlocker block(_tabs);
        _tabs->setCurrentIndex(at);
        if (PlaylistWidget* w = active_widget()) w->set_filter_text(_filter);
    }
    _render_stats_label(pid);
    _ask_stats(pid);
}

void MultiPlaylistsWidget::clear_tracks(std::int64_t pid) {
    _stats.remove(pid);
    _progress.remove(pid);
    if (PlaylistWidget* w = _get_widget_by_pid(pid)) w->set_tracks({});
}

void MultiPlaylistsWidget::append_tracks(std::int64_t pid, const QList<TrackListItem>& items) {
    PlaylistWidget* w = _get_widget_by_pid(pid);
    if (!w) return;
    std::vector<TrackRow> rows;
    rows.reserve(static_cast<size_t>(items.size()));
    for (const TrackListItem& it : items) rows.push_back(TrackRow::from_item(it));
    w->append_tracks(std::move(rows));
    if (pid == _active_as_int()) _render_stats_label(pid);
}

void MultiPlaylistsWidget::apply_tracks_meta(std::int64_t pid, const QVariant& items) {
    PlaylistWidget* w = _get_widget_by_pid(pid);
    if (!w) return;
    try {
        w->apply_tracks_meta(rows_of(items));
    } catch (...) {
    }
    if (pid == _active_as_int()) _render_stats_label(pid);
}

void MultiPlaylistsWidget::remove_tracks(std::int64_t pid, const std::vector<std::int64_t>& track_ids) {
    if (PlaylistWidget* w = _get_widget_by_pid(pid)) w->remove_tracks(track_ids);
    _ask_stats(pid);
    if (pid == _active_as_int()) _render_stats_label(pid);
}

void MultiPlaylistsWidget::move_tracks(std::int64_t, const std::vector<std::int64_t>&, std::int64_t) {}

void MultiPlaylistsWidget::reorder_tracks(std::int64_t, const std::vector<std::int64_t>&) {}

void MultiPlaylistsWidget::progress_event(const QVariantList& args) {
    const std::int64_t pid = payload::to_int(args.value(0));
    const std::int64_t done = payload::to_int_or(args.value(3), 0);
    const std::int64_t total = payload::to_int_or(args.value(4), 0);
    if (total <= 0) {
        _progress.remove(pid);
    } else if (done >= total) {
        _progress.remove(pid);
        _ask_stats(pid);
    } else {
        _progress.insert(pid, Progress{payload::to_text_or_empty(args.value(2)), done, total});
    }
    if (pid == _active_as_int()) _render_stats_label(pid);
}

void MultiPlaylistsWidget::sort_started(std::int64_t, std::int64_t, std::int64_t, std::int64_t) {}
void MultiPlaylistsWidget::sort_progress(std::int64_t, std::int64_t, std::int64_t, std::int64_t) {}
void MultiPlaylistsWidget::sort_done(std::int64_t, std::int64_t) {}

void MultiPlaylistsWidget::sort_order_chunk(std::int64_t pid, std::int64_t, std::int64_t cursor,
                                            const std::vector<std::int64_t>& tracks_ids) {
    if (PlaylistWidget* w = _get_widget_by_pid(pid)) w->apply_sort(cursor, tracks_ids);
}

void MultiPlaylistsWidget::on_playlist_stats(std::int64_t pid, std::int64_t tracks, std::int64_t dur_ms,
                                             std::int64_t size, std::int64_t) {
    _stats.insert(pid, Stats{tracks, dur_ms, size});
    if (pid == _active_as_int()) _render_stats_label(pid);
}

void MultiPlaylistsWidget::set_filter_text(const QString& text) {
    _filter = text;
    if (PlaylistWidget* w = active_widget()) w->set_filter_text(text);
}

// ---------------------------------------------------------------- queries

QString MultiPlaylistsWidget::get_active_playlist_id() const { return _widget_playlist_id(_tabs->currentIndex()); }

QStringList MultiPlaylistsWidget::tab_playlist_ids() const {
    QStringList out;
    for (int i = 0; i < _tabs->count(); ++i) out << _widget_playlist_id(i);
    return out;
}

std::int64_t MultiPlaylistsWidget::_active_as_int() const {
    const QString id = get_active_playlist_id();
    return id.isEmpty() ? 0 : id.toLongLong();
}

std::optional<QString> MultiPlaylistsWidget::get_tab_name_by_pid(std::int64_t pid) const {
    const int at = _tab_index_of(pid);
    if (at < 0) return std::nullopt;
    return _tabs->tabText(at);
}

std::vector<std::int64_t> MultiPlaylistsWidget::get_selected_track_ids() const {
    const PlaylistWidget* w = active_widget();
    return w ? w->get_selected_track_ids() : std::vector<std::int64_t>{};
}

std::vector<std::int64_t> MultiPlaylistsWidget::get_unselected_track_ids() const {
    const PlaylistWidget* w = active_widget();
    return w ? w->get_unselected_track_ids() : std::vector<std::int64_t>{};
}

PlaylistWidget* MultiPlaylistsWidget::active_widget() const {
    return qobject_cast<PlaylistWidget*>(_tabs->currentWidget());
}

PlaylistWidget* MultiPlaylistsWidget::_get_widget_by_pid(std::int64_t playlist_id) const {
    const int at = _tab_index_of(playlist_id);
    return at < 0 ? nullptr : qobject_cast<PlaylistWidget*>(_tabs->widget(at));
}

std::optional<std::pair<TrackRow, QString>> MultiPlaylistsWidget::get_track_view_by_id(const QString& playlist_id,
                                                                                      const QString& track_id) const {
    const QString p = playlist_id.trimmed(), t = track_id.trimmed();
    if (p.isEmpty() || t.isEmpty()) return std::nullopt;
    bool ok_p = false, ok_t = false;
    const std::int64_t pid = p.toLongLong(&ok_p), tid = t.toLongLong(&ok_t);
    if (!ok_p || !ok_t) return std::nullopt;
    const PlaylistWidget* w = _get_widget_by_pid(pid);
    return w ? w->get_track_by_id(tid) : std::nullopt;
}

void MultiPlaylistsWidget::set_now_playing(const QString& track_id, const QString& playlist_id) {
    bool ok = false;
    const std::int64_t pid = playlist_id.trimmed().toLongLong(&ok);
    bool switched = false;
    if (ok) {
        const int at = _tab_index_of(pid);
        if (at >= 0 && at != _tabs->currentIndex()) {
            const QSignalBlocker block(_tabs);
            _tabs->setCurrentIndex(at);
            switched = true;
        }
    }
    PlaylistWidget* w = active_widget();
    if (!w) return;
    bool tid_ok = false;
    const std::int64_t tid = track_id.trimmed().toLongLong(&tid_ok);
    clear_selections(w);
    w->set_now_playing(tid_ok ? tid : 0, switched);
    current_playing_track =
        QVariantMap{{QStringLiteral("pid"), playlist_id.trimmed()}, {QStringLiteral("tid"), QVariant::fromValue<qlonglong>(tid_ok ? tid : 0)}};
}

void MultiPlaylistsWidget::clear_selections(PlaylistWidget* exclude_widget) {
    for (int i = 0; i < _tabs->count(); ++i) {
        auto* w = qobject_cast<PlaylistWidget*>(_tabs->widget(i));
        if (w && w != exclude_widget) w->clear_playing_selection();
    }
    current_playing_track.reset();
}

void MultiPlaylistsWidget::set_style_colors() {
    for (int i = 0; i < _tabs->count(); ++i)
        if (auto* w = qobject_cast<PlaylistWidget*>(_tabs->widget(i))) w->set_style_colors();
}

// ---------------------------------------------------------------- statistics

void MultiPlaylistsWidget::_ask_stats(std::int64_t pid) {
    if (!request_playlist_stats) return;
    try {
        request_playlist_stats(pid);
    } catch (...) {
        // Totals are a nicety: a request that cannot be posted leaves the label as it is.
    }
}

void MultiPlaylistsWidget::_render_stats_label(std::int64_t pid) {
    if (auto p = _progress.constFind(pid); p != _progress.constEnd()) {
        const QString phase = p->phase == QLatin1String("scan") ? tabs_tr("Scanning") : tabs_tr("Adding");
        _stats_label->setText(tabs_tr("%1: %2 of %3").arg(phase).arg(p->done).arg(p->total));
        return;
    }
    if (auto s = _stats.constFind(pid); s != _stats.constEnd()) {
        _stats_label->setText(tabs_tr("%n track(s)", nullptr, static_cast<int>(s->tracks)) + QStringLiteral("  \u2022  ") +
                              format_duration_ms(s->dur_ms) + QStringLiteral("  \u2022  ") +
                              format_size_bytes(s->size));
        return;
    }
    const PlaylistWidget* w = _get_widget_by_pid(pid);
    const int n = w ? static_cast<int>(w->_model->rows().size()) : 0;
    _stats_label->setText(tabs_tr("%n track(s)", nullptr, n));
}

// ---------------------------------------------------------------- tab menu

void MultiPlaylistsWidget::show_tab_menu(const QPoint& pos, bool from_bar) {
    QTabBar* bar = _tabs->tabBar();
    const QPoint global = from_bar ? bar->mapToGlobal(pos) : _tabs->mapToGlobal(pos);
    const QPoint hit = from_bar ? pos : bar->mapFrom(_tabs, pos);
    const int index = bar->tabAt(hit);
    const bool over_tab = index != -1;
    const QString pid = over_tab ? _widget_playlist_id(index) : QString();
    const QString active = get_active_playlist_id();

    static const QStringList tab_cmds{QStringLiteral("CMD_RENAME"), QStringLiteral("CMD_CLOSE"),
                                      QStringLiteral("CMD_CLOSE_TABS_RIGHT"), QStringLiteral("CMD_SAVE"),
                                      QStringLiteral("CMD_CLEAR_ALL"), QStringLiteral("CMD_CLEAR_MEDIA_CACHE")};
    static const QStringList playlist_cmds{QStringLiteral("CMD_CLOSE"), QStringLiteral("CMD_RENAME"),
                                           QStringLiteral("CMD_SAVE"), QStringLiteral("CMD_CLEAR_MEDIA_CACHE")};
    for (QAction* a : playlist_tabs_menu->actions()) {
        const QString cmd = a->data().toString();
        if (cmd.isEmpty()) continue;
        if (!over_tab && tab_cmds.contains(cmd))
            a->setEnabled(cmd == QLatin1String("CMD_CLEAR_ALL") && _tabs->count() > 1);
        else
            a->setEnabled(true);
    }
    // The adapter also listens to this menu; while it is shown from here the choice leaves only
    // below, with its playlist.
    playlist_tabs_menu->blockSignals(true);
    QAction* chosen = playlist_tabs_menu->exec(global);
    const QString cmd = chosen ? chosen->data().toString() : QString();
    if (chosen) {
        if (cmd == QLatin1String("CMD_CLOSE_TABS_RIGHT") && over_tab) {
            QStringList right;
            for (int i = index + 1; i < _tabs->count(); ++i) {
                const QString id = _widget_playlist_id(i);
                if (!id.isEmpty()) right << id;
            }
            for (const QString& id : right)
                Q_EMIT playlist_context_action_signal(QStringLiteral("CMD_CLOSE"), QVariantMap{{PID, id}});
        } else if (playlist_cmds.contains(cmd)) {
            const QString target = pid.isEmpty() ? active : pid;
            if (!target.isEmpty()) Q_EMIT playlist_context_action_signal(cmd, QVariantMap{{PID, target}});
        } else if (!cmd.isEmpty()) {
            Q_EMIT playlist_context_action_signal(cmd, QVariantMap{{PID, pid.isEmpty() ? active : pid}});
        }
    }
    playlist_tabs_menu->blockSignals(false);
}

}  // namespace vantoli
