/*
 * Keeps one track list per playlist in a tab widget, with a totals line below, and applies the
 * playlist service's messages to them. A tab is found by its playlist id, stored as text in the
 * tab data; each handler looks the tab up, changes its list, and redraws the totals line if that
 * playlist is in front. What the listener does goes the other way, as
 * playlist_context_action_signal with a command name and a map of ids. Tab switches the service
 * asks for are made with signals blocked, so they are not sent back as the listener's choice.
 * While the listener is busy with input such a switch can be held in _held_forward until things
 * are quiet.
 */
#include "vantoli/ui/widgets/playlists_widget.h"

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTabWidget>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <exception>
#include <string>
#include <limits>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/ui/menus/main_window_context_menus.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/widgets/playlist_fast.h"
#include "vantoli/ui_bindings/core/ui_bus_router.h"

namespace vantoli {

namespace {

// Key for commands about one playlist, which carry its id as text. The play, drop and move
// commands carry a list of numbers under "PIDS" instead.
const QString PID = QStringLiteral("PID");

// How long an unanswered statistics request keeps further ones for its playlist back.
constexpr qint64 STATS_REQUEST_PATIENCE_MS = 1000;

// An invalid or null value counts as no entries, so the loops over a message's content simply do
// not run.
QVariantList as_list(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return {};
    return ui_values::to_list(v);
}

// The rows of a value, all or none: a row of the wrong shape or kind fails the whole batch, so no
// half of it is shown.
std::vector<TrackRow> rows_of(const QVariant& rows) {
    std::vector<TrackRow> out;
    // The type must match exactly: a typed item list is converted as one value, and anything else
    // is read as a generic list, row by row.
    if (rows.metaType() == QMetaType::fromType<QList<TrackListItem>>()) {
        return rows_of_items(rows.value<QList<TrackListItem>>());
    }
    const QVariantList list = as_list(rows);
    out.reserve(static_cast<size_t>(list.size()));
    for (const QVariant& r : list) out.push_back(TrackRow::from_value(r));
    return out;
}

// Tabs are matched by comparing id text, so numbers go through this one plain decimal form: 7
// becomes "7", and a tab stored as "07" would not be found.
QString pid_text(std::int64_t pid) { return QString::number(pid); }

}  // namespace

// For catch blocks after which the work goes on: the failure is logged and the caller continues
// with what does not depend on the failed part.
void MultiPlaylistsWidget::_warn(const char* what, const std::exception& e) const {
    log_line(_logger, LogLevel::Warning, "Playlist tabs: ", std::string(what) + ": " + e.what());
}

MultiPlaylistsWidget::MultiPlaylistsWidget(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("PlayListBaseHolder"));
    // Made without a parent; adding it to the layout at the end of the constructor gives it to
    // this widget, which then owns it.
    _tabs = new QTabWidget;
    _tabs->setAttribute(Qt::WA_StyledBackground, true);
    _tabs->setAutoFillBackground(false);
    _tabs->setObjectName(QStringLiteral("TabsHolderWidget"));
    _tabs->setTabsClosable(false);
    _tabs->setUsesScrollButtons(false);
    _tabs->setContextMenuPolicy(Qt::CustomContextMenu);
    // The tab widget and its bar both lead to show_tab_menu, each with a position in its own
    // coordinates; the slot tells them apart by sender().
    connect(_tabs, &QWidget::customContextMenuRequested, this, &MultiPlaylistsWidget::show_tab_menu);
    connect(_tabs, &QTabWidget::currentChanged, this, &MultiPlaylistsWidget::_on_current_tab_changed);

    // The tab widget's own page stack (Qt names it so).
    _pages = _tabs->findChild<QStackedWidget*>(QStringLiteral("qt_tabwidget_stackedwidget"), Qt::FindDirectChildrenOnly);
    _bar = _tabs->tabBar();
    _bar->setObjectName(QStringLiteral("TabBar"));
    _bar->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(_bar, &QWidget::customContextMenuRequested, this, &MultiPlaylistsWidget::show_tab_menu);
    // Lets eventFilter see the wheel before the bar handles it, so the tab steps are counted here.
    _bar->installEventFilter(this);

    _wheel_reset_timer = new QTimer(this);
    // Each wheel event on the bar that carries a delta restarts this timer, so a partly turned
    // step is forgotten 225 ms after the last one and does not add to a later, unrelated turn.
    _wheel_reset_timer->setSingleShot(true);
    _wheel_reset_timer->setInterval(225);
    connect(_wheel_reset_timer, &QTimer::timeout, this, [this] { _wheel_accum_y = 0; });

    playlist_tabs_menu = MenuBuilder::build_playlist_tabs_menu(this);
    // The settings object every track list reads, made now, with the window: made by the first
    // list, it would come while a bus answer builds the tabs, and write out first what the window
    // still holds unwritten (Qt does so whenever a settings object is made).
    shared_qsettings();

    total_duration_label = new QLabel(QString());
    total_duration_label->setObjectName(QStringLiteral("total_duration_label"));
    total_duration_label->setAlignment(Qt::AlignCenter | Qt::AlignVCenter);
    // The line is plain text: a phase or figure is never read as markup.
    total_duration_label->setTextFormat(Qt::PlainText);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_tabs);
    layout->addWidget(total_duration_label);

    _input_watch = new RecentInputWatch(this);
    // A pointer resting on a tab's rows is the listener reading them.
    if (_pages) _input_watch->add_reading_area(_pages);
}

// ---------------------------------------------------------------- tabs

PlaylistWidget* MultiPlaylistsWidget::add_tab(const QString& playlist_id, const QString& name) {
    // Made where the tab keeps it: each of its widgets takes the window's style as it is made.
    // Made apart and moved there, every one of them would be styled and polished over again.
    auto* list = new PlaylistWidget(_pages);
    // The first tab becomes current while it is added; its id is stored first, so the change is
    // announced with the playlist it names rather than with none (which would read as Default).
    const bool was_blocked = _tabs->signalsBlocked();
    // Compared after the insert to learn whether the new tab became current: in an empty widget
    // the index goes from -1 to 0, while a second tab leaves it at 0.
    const int before = _tabs->currentIndex();
    int index = -1;
    {
        const QSignalBlocker block(_tabs);
        index = _tabs->addTab(list, name);
        _set_tab_playlist_id(index, playlist_id);
    }
    // The blocker above swallowed currentChanged, so its handler is called by hand. If the caller
    // had already blocked the signals, as apply_snapshot does, the change stays unannounced.
    if (!was_blocked && _tabs->currentIndex() != before) _on_current_tab_changed(_tabs->currentIndex());
    try {
        list->set_playlist_id(BusInt(playlist_id));
    } catch (const std::exception& e) {
        _warn("a tab's playlist id", e);
    }
    // set_filter_text reaches only the tab in front, so a new list is given the current search
    // text here.
    list->set_filter_text(_filter_text);
    // Outside the contract (no decimal id) the tab stays, and the failure reaches the caller here.
    const std::int64_t pid = BusInt(playlist_id);
    // The id is captured by value, so the list's requests keep naming the right playlist when tabs
    // are moved or renamed. With this widget as context, the connection ends when either object
    // goes.
    connect(list, &PlaylistWidget::play_requested_signal, this,
            [this, pid, list](qlonglong tid) { _on_user_play_requested(pid, list, tid); });
    connect(list, &PlaylistWidget::add_tracks_requested_signal, this, [this, pid](const QStringList& paths) {
        Q_EMIT playlist_context_action_signal(
            QStringLiteral("CMD_DROP"), QVariantMap{{QStringLiteral("PIDS"), QVariantList{QVariant::fromValue<qlonglong>(pid)}},
                                                    {QStringLiteral("PATHS"), QStringList(paths)}});
    });
    // The ids are rewrapped one by one because the command map carries generic values; their order
    // is kept, and dest is passed on as the list gave it.
    connect(list, &PlaylistWidget::move_requested_signal, this, [this, pid](const QList<qlonglong>& ids, int dest) {
        QVariantList tids;
        for (qlonglong id : ids) tids << QVariant::fromValue<qlonglong>(id);
        Q_EMIT playlist_context_action_signal(
            QStringLiteral("CMD_TRACKS_MOVE"),
            QVariantMap{{QStringLiteral("PIDS"), QVariantList{QVariant::fromValue<qlonglong>(pid)}},
                        {QStringLiteral("TIDS"), tids},
                        {QStringLiteral("DEST"), dest}});
    });
    connect(list, &PlaylistWidget::tracks_context_action_signal, this,
            &MultiPlaylistsWidget::playlist_tracks_context_action_signal);
    list->view()->installEventFilter(this);
    return list;
}

// Reads the tab data alone. An index out of range, such as the -1 of an empty tab widget, gives an
// empty id rather than a failure.
QString MultiPlaylistsWidget::_tab_playlist_id(int index) const {
    if (index < 0 || index >= _tabs->count()) return QString();
    const QVariant data = _bar->tabData(index);
    if (!data.isValid() || data.isNull()) return QString();
    return data.toString().trimmed();
}

// Prefers the tab data and falls back to the page's own "playlist_id" property when the tab
// carries no id. Lookups go through here, so either place is enough to find a tab.
QString MultiPlaylistsWidget::_widget_playlist_id(int index) const {
    if (index < 0 || index >= _tabs->count()) return QString();
    const QString id = _tab_playlist_id(index);
    if (!id.isEmpty()) return id;
    if (const QWidget* page = _tabs->widget(index)) return page->property("playlist_id").toString().trimmed();
    return QString();
}

void MultiPlaylistsWidget::_set_tab_playlist_id(int index, const QString& playlist_id) {
    if (index >= 0 && index < _tabs->count()) {
        // Tab data belongs to the tab and travels with it through moveTab, so reordering needs no
        // update of the ids.
        _bar->setTabData(index, playlist_id);
        return;
    }
    if (QWidget* page = _tabs->widget(index)) page->setProperty("playlist_id", playlist_id);
}

// A linear scan that returns the first match, or -1 for a blank or unknown id. Indexes shift when
// tabs are added, moved or removed, so callers look them up again instead of keeping them.
int MultiPlaylistsWidget::_find_tab_index_by_pid(const QString& playlist_id) const {
    const QString id = playlist_id.trimmed();
    if (id.isEmpty()) return -1;
    for (int i = 0; i < _tabs->count(); ++i)
        if (_widget_playlist_id(i) == id) return i;
    return -1;
}

int MultiPlaylistsWidget::get_tab_index_by_pid(std::int64_t pid) const { return _find_tab_index_by_pid(pid_text(pid)); }

// Gives null both for an unknown playlist and for a page that is not a PlaylistWidget. Handlers of
// service messages rely on this to ignore playlists that have no tab.
PlaylistWidget* MultiPlaylistsWidget::_get_widget_by_pid(const QString& playlist_id) const {
    const int at = _find_tab_index_by_pid(playlist_id);
    return at < 0 ? nullptr : qobject_cast<PlaylistWidget*>(_tabs->widget(at));
}

PlaylistWidget* MultiPlaylistsWidget::_get_widget_by_pid(std::int64_t playlist_id) const {
    return _get_widget_by_pid(pid_text(playlist_id));
}

PlaylistWidget* MultiPlaylistsWidget::active_widget() const {
    return qobject_cast<PlaylistWidget*>(_tabs->currentWidget());
}

QString MultiPlaylistsWidget::get_active_playlist_id() const { return _widget_playlist_id(_tabs->currentIndex()); }

// Zero is also the answer when there is no current id, so it cannot be told from playlist 0. An id
// that is not a number makes BusInt throw, and that reaches the caller.
std::int64_t MultiPlaylistsWidget::_active_id() const {
    const QString id = get_active_playlist_id();
    return id.isEmpty() ? 0 : BusInt(id).value();
}

// One entry per tab, in tab order; a tab without an id gives an empty string, so positions in the
// result match tab indexes.
QStringList MultiPlaylistsWidget::tab_playlist_ids() const {
    QStringList out;
    for (int i = 0; i < _tabs->count(); ++i) out << _widget_playlist_id(i);
    return out;
}

std::optional<QString> MultiPlaylistsWidget::get_tab_name_by_pid(std::int64_t pid) const {
    const int at = _find_tab_index_by_pid(pid_text(pid));
    if (at < 0) return std::nullopt;
    return _tabs->tabText(at);
}

// Whether the removal is announced is up to the caller: taking away the current tab makes Qt emit
// currentChanged unless _tabs is blocked at that moment.
void MultiPlaylistsWidget::_remove_tab_by_index(int index, bool) {
    // Fetched before removeTab, after which the same index names the next tab. removeTab does not
    // delete the page, so it is deleted below, and only from the event loop, in case one of its
    // own signals led here.
    QWidget* page = _tabs->widget(index);
    if (index < 0 || index >= _tabs->count()) return;
    _tabs->removeTab(index);
    if (page) page->deleteLater();
}

void MultiPlaylistsWidget::clear_tabs(bool emit_signals) {
    while (_tabs->count() > 0) _remove_tab_by_index(0, emit_signals);
}

// Switches without currentChanged, so no CMD_SET_ACTIVE goes out and the steps of
// _on_current_tab_changed do not run. Only _tabs is blocked; its bar and page stack still talk to
// each other, so the shown page does change. A blank, unknown or already current id does nothing.
void MultiPlaylistsWidget::_set_current_tab_by_pid_silent(const QString& playlist_id) {
    const QString id = playlist_id.trimmed();
    if (id.isEmpty() || get_active_playlist_id() == id) return;
    const int at = _find_tab_index_by_pid(id);
    if (at < 0) return;
    const QSignalBlocker block(_tabs);
    _tabs->setCurrentIndex(at);
}

// Runs for switches that are announced: a click, a wheel step, the removal of the current tab, or
// the direct call from add_tab.
void MultiPlaylistsWidget::_on_current_tab_changed(int index) {
    // The listener went where they wanted: nothing is brought forward over their choice.
    _drop_held_forward();
    _clear_selection();
    // The search text was given only to the tab that was in front when it was typed, so the tab
    // coming forward catches up now.
    _apply_filter_to_active_widget();
    // When the last tab is gone the index is -1 and the id goes out as empty text.
    Q_EMIT playlist_context_action_signal(QStringLiteral("CMD_SET_ACTIVE"), QVariantMap{{PID, _tab_playlist_id(index)}});
}

// Turns a list's play request into CMD_TRACK_PLAY. If the list asks for no scrolling, the playlist
// and track are remembered, so that set_now_playing leaves the view where it is when the same
// track is announced.
void MultiPlaylistsWidget::_on_user_play_requested(std::int64_t pid, PlaylistWidget* widget, std::int64_t tid) {
    try {
        const QString active = get_active_playlist_id();
        // The list's suppress flag is consumed only when its playlist is the one in front, since
        // only then can the announcement arrive without a tab switch.
        if (!active.isEmpty() && BusInt(active).value() == pid) {
            if (widget->consume_suppress_scroll_once()) _suppress_scroll_once = {pid_text(pid), tid};
        }
    } catch (const std::exception&) {
        _suppress_scroll_once = {pid_text(pid), tid};
    }
    // The chapter asked for comes first (the coordinator plays the first), then the rest of the
    // selection: Enter on a current row that is not selected plays that row.
    QVariantList tids{QVariant::fromValue<qlonglong>(tid)};
    // The asked-for track is skipped here because it already leads the list: track 5 with 3, 5 and
    // 8 selected goes out as 5, 3, 8.
    for (std::int64_t id : widget->get_selected_track_ids())
        if (id != tid) tids << QVariant::fromValue<qlonglong>(id);
    Q_EMIT playlist_context_action_signal(
        QStringLiteral("CMD_TRACK_PLAY"),
        QVariantMap{{QStringLiteral("PIDS"), QVariantList{QVariant::fromValue<qlonglong>(pid)}}, {QStringLiteral("TIDS"), tids}});
}

// ---------------------------------------------------------------- the service's state

void MultiPlaylistsWidget::apply_snapshot(const QVariant& playlists, std::int64_t active_id) {
    // Held for the whole rebuild, so emptying the tabs, adding new ones and choosing the active
    // one announce nothing. add_tab sees the block and skips its own call of the handler as well.
    const QSignalBlocker block(_tabs);
    clear_tabs(false);
    // Totals, progress and pending requests belong to the tabs just removed. A leftover in-flight
    // entry would also hold back the first request for a rebuilt tab with the same id.
    _stats.clear();
    _progress.clear();
    _stats_in_flight.clear();
    for (const QVariant& entry : as_list(playlists)) {
        const QVariantList triple = payload::exactly(entry, 3);
        const std::int64_t pid = payload::to_int(triple.at(0));
        PlaylistWidget* list = add_tab(pid_text(pid), payload::to_text_or_empty(triple.at(1)));
        try {
            // The service's item list is filled in steps; any other shape of rows is read whole
            // here, so a row of the wrong kind fails the tab's rows before any is shown.
            if (triple.at(2).metaType() == QMetaType::fromType<QList<TrackListItem>>()) {
                list->fill_items(triple.at(2).value<QList<TrackListItem>>());
                continue;
            }
            list->clear_tracks();
            std::vector<TrackRow> rows = rows_of(triple.at(2));
            const auto total = static_cast<std::int64_t>(rows.size());
            // The rows are the whole playlist, so they go in as a single page that is also the
            // last: total equals the row count and done is 1.
            list->apply_tracks_page(std::move(rows), total, 1);
        } catch (const std::exception& e) {
            _warn("a playlist's rows in the snapshot", e);
        }
    }
    set_active_playlist(active_id);
    // The totals line is drawn once more from the event loop, after this message has been handled.
    // With this widget as context, the call is dropped if the widget is gone by then.
    QTimer::singleShot(0, this, [this, active_id] { _render_stats_label(active_id); });
}

// Brings the tabs in line with a playlist list sent in pages. A page with reset starts a new
// round, each page adds its ids to the seen set and the order, and the page with done equal to 1
// removes the tabs the round did not name. Known tabs keep their widgets and rows and are only
// renamed and moved.
void MultiPlaylistsWidget::apply_playlists_page(const QVariant& items, std::int64_t active_id, bool reset,
                                                std::int64_t done) {
    const QSignalBlocker block(_tabs);
    if (reset) {
        _pl_sync_seen.clear();
        _pl_sync_order.clear();
        _pl_sync_in_progress = true;
    }
    // Taken before the loop, because the loop itself lengthens _pl_sync_order. After a first page
    // of 50 playlists base is 50, so the third entry of the next page belongs at index 52.
    const auto base = static_cast<int>(_pl_sync_order.size());
    int off = 0;
    for (const QVariant& entry : as_list(items)) {
        const QVariantList triple = payload::exactly(entry, 3);
        const std::int64_t pid = payload::to_int(triple.at(0));
        const int desired = base + off++;
        _pl_sync_seen.insert(pid);
        _pl_sync_order.append(pid);
        const QString name = payload::to_text_or_empty(triple.at(1));
        int idx = _find_tab_index_by_pid(pid_text(pid));
        if (idx < 0) {
            add_tab(pid_text(pid), name);
            // add_tab returns the widget, not its place, so the new tab's index is looked up
            // before it is moved.
            idx = _find_tab_index_by_pid(pid_text(pid));
        } else {
            _tabs->setTabText(idx, name);
        }
        if (idx >= 0 && idx != desired && desired < _tabs->count()) _bar->moveTab(idx, desired);
    }
    // The removal needs a round opened by reset: a last page arriving without one removes no tabs,
    // although its ids alone would make the others look gone.
    if (done == 1 && _pl_sync_in_progress) {
        _pl_sync_in_progress = false;
        int i = 0;
        while (i < _tabs->count()) {
            // A tab whose id is not a whole number cannot be in the seen set and is removed too.
            // The index advances only when a tab stays, because after a removal the next tab has
            // moved into the same place.
            const auto id = parse_whole_number(_widget_playlist_id(i));
            if (!id || !_pl_sync_seen.contains(*id))
                _remove_tab_by_index(i, false);
            else
                ++i;
        }
    }
    // Done on each page, not just the last, so the active tab comes forward as soon as the page
    // that creates it has been applied. The signals are still blocked here.
    const int idx = _find_tab_index_by_pid(pid_text(active_id));
    if (idx >= 0 && idx != _tabs->currentIndex()) _tabs->setCurrentIndex(idx);
}

// An id that already has a tab is only renamed, so a repeated message makes no second tab and
// leaves the rows alone.
void MultiPlaylistsWidget::add_playlist(std::int64_t pid, const QString& name) {
    const int at = _find_tab_index_by_pid(pid_text(pid));
    if (at >= 0) {
        _tabs->setTabText(at, name);
        return;
    }
    add_tab(pid_text(pid), name);
    // Playlist 0 is kept in the first place: added behind three tabs it gets index 3 and is moved
    // to 0.
    if (pid == 0) {
        const int now = _find_tab_index_by_pid(pid_text(pid));
        if (now > 0) _bar->moveTab(now, 0);
    }
}

void MultiPlaylistsWidget::rename_playlist(std::int64_t pid, const QString& name) {
    const int at = _find_tab_index_by_pid(pid_text(pid));
    if (at >= 0) _tabs->setTabText(at, name);
}

void MultiPlaylistsWidget::remove_playlist(std::int64_t pid) {
    const int at = _find_tab_index_by_pid(pid_text(pid));
    if (at >= 0) _remove_tab_by_index(at, false);
    // Dropped even when no tab was found, so a later playlist with this id does not start with old
    // totals, old progress or a request thought to be pending.
    _stats.remove(pid);
    _progress.remove(pid);
    _stats_in_flight.remove(pid);
}

// The service's wish for an active playlist is carried out at once, or held if it means another
// existing tab while the listener is busy. It throws when there is no tab with an id.
void MultiPlaylistsWidget::set_active_playlist(std::int64_t pid) {
    const QString current = get_active_playlist_id();
    // Without a tab there is no current playlist to compare with: nothing to switch or render.
    if (current.isEmpty()) throw ValueError("no playlist tab to make active");
    const bool other = BusInt(current).value() != pid;
    if (other && _input_watch->busy() && _get_widget_by_pid(pid)) {
        _hold_forward(pid_text(pid), true, std::nullopt);
        return;
    }
    // A held switch can have two causes, the active playlist and a playing track. Only the first
    // is settled here; a waiting track keeps the hold alive.
    if (_held_forward && _held_forward->active) {
        // The service's active playlist is settled here now, one way or the other.
        _held_forward->active = false;
        if (!_held_forward->tid) _drop_held_forward();
    }
    _make_active(pid);
}

void MultiPlaylistsWidget::_make_active(std::int64_t pid) {
    if (BusInt(get_active_playlist_id()).value() != pid) {
        // The silent switch does not run _on_current_tab_changed, so the selection is cleared here
        // instead.
        _clear_selection();
        _set_current_tab_by_pid_silent(pid_text(pid));
    }
    // A failure to draw the line is logged and does not keep the totals from being requested
    // below.
    try {
        _render_stats_label(pid);
    } catch (const std::exception& e) {
        _warn("the totals line", e);
    }
    // Drawing the line may have asked already, when no totals were known; _ask_stats then finds
    // that request in flight and sends no second one.
    _ask_stats(pid);
}

void MultiPlaylistsWidget::clear_tracks(std::int64_t pid) {
    if (PlaylistWidget* list = _get_widget_by_pid(pid)) list->clear_tracks();
    _stats.remove(pid);
    _progress.remove(pid);
    // Blanked directly: _render_stats_label would find no totals, ask the service and show an
    // ellipsis for a list known to be empty.
    if (_active_id() == pid) total_duration_label->setText(QString());
}

void MultiPlaylistsWidget::append_tracks(std::int64_t pid, const QList<TrackListItem>& items) {
    PlaylistWidget* list = _get_widget_by_pid(pid);
    if (!list || items.isEmpty()) return;
    list->append_tracks(items);
    if (_active_id() == pid) _render_stats_label(pid);
}

void MultiPlaylistsWidget::apply_tracks_page(std::int64_t pid, const QVariant& items, std::int64_t total,
                                             std::int64_t done) {
    PlaylistWidget* list = _get_widget_by_pid(pid);
    if (!list) return;
    try {
        // Rows are converted before the list is touched, so a bad page leaves the list as it was.
        // The totals line is still refreshed afterwards.
        list->apply_tracks_page(rows_of(items), total, done);
    } catch (const std::exception& e) {
        _warn("a page of rows", e);
    }
    if (_active_id() == pid) _render_stats_label(pid);
}

void MultiPlaylistsWidget::apply_tracks_meta(std::int64_t pid, const QVariant& items) {
    PlaylistWidget* list = _get_widget_by_pid(pid);
    if (!list) return;
    std::vector<TrackRow> rows;
    try {
        rows = rows_of(items);
    } catch (const std::exception& e) {
        _warn("refreshed rows", e);
        return;
    }
    if (rows.empty()) return;
    list->apply_tracks_meta(rows);
    if (_active_id() == pid) _render_stats_label(pid);
}

void MultiPlaylistsWidget::remove_tracks(std::int64_t pid, const std::vector<std::int64_t>& track_ids) {
    if (PlaylistWidget* list = _get_widget_by_pid(pid)) list->remove_tracks(track_ids);
    // Asked whether or not the playlist is in front, since the stored totals no longer fit. Until
    // the answer comes, the line goes on showing the old figures.
    _ask_stats(pid);
    if (_active_id() == pid) {
        try {
            _render_stats_label(pid);
        } catch (const std::exception& e) {
            _warn("the totals line", e);
        }
    }
}

void MultiPlaylistsWidget::move_tracks(std::int64_t pid, const std::vector<std::int64_t>& moved_track_ids,
                                       std::int64_t dest_index) {
    if (PlaylistWidget* list = _get_widget_by_pid(pid)) list->apply_tracks_moved(moved_track_ids, dest_index);
}

void MultiPlaylistsWidget::reorder_tracks(std::int64_t pid, const std::vector<std::int64_t>& ordered_track_ids) {
    if (PlaylistWidget* list = _get_widget_by_pid(pid)) list->apply_tracks_reordered(ordered_track_ids);
}

void MultiPlaylistsWidget::progress_event(const QVariantList& args) {
    // QVariantList::value gives an invalid value past the end, so a short argument list does not
    // fail on the index itself. Position 0 is the playlist, 2 the phase text, 3 the done count and
    // 4 the total.
    const std::int64_t pid = payload::to_int(args.value(0));
    const std::int64_t done = payload::to_int_or(args.value(3), 0);
    const std::int64_t total = payload::to_int_or(args.value(4), 0);
    // A total of zero or less ends the progress without a result. Reaching the total ends it and
    // asks for fresh totals: 40 of 100 is stored and shown, 100 of 100 is removed and triggers the
    // request.
    if (total <= 0) {
        _progress.remove(pid);
    } else if (done >= total) {
        _progress.remove(pid);
        _ask_stats(pid);
    } else {
        _progress.insert(pid, Progress{payload::to_text_or_empty(args.value(2)), done, total});
    }
    if (_active_id() == pid) _render_stats_label(pid);
}

// Start, progress and end of a sort change nothing here; the rows take their new order from
// sort_order_chunk.
void MultiPlaylistsWidget::sort_started(std::int64_t, std::int64_t, std::int64_t, std::int64_t) {}
void MultiPlaylistsWidget::sort_progress(std::int64_t, std::int64_t, std::int64_t, std::int64_t) {}
void MultiPlaylistsWidget::sort_done(std::int64_t, std::int64_t) {}

void MultiPlaylistsWidget::sort_order_chunk(std::int64_t pid, std::int64_t, std::int64_t cursor,
                                            const std::vector<std::int64_t>& tracks_ids) {
    if (PlaylistWidget* list = _get_widget_by_pid(pid)) list->apply_sort(cursor, tracks_ids);
}

void MultiPlaylistsWidget::on_playlist_stats(std::int64_t pid, std::int64_t tracks, std::int64_t dur_ms,
                                             std::int64_t size, std::int64_t) {
    _stats.insert(pid, Stats{tracks, dur_ms, size});
    // The answer frees the playlist for its next request at once, without waiting for the patience
    // time to run out.
    _stats_in_flight.remove(pid);
    if (_active_id() == pid) _render_stats_label(pid);
}

// ---------------------------------------------------------------- search, style, selection

void MultiPlaylistsWidget::set_filter_text(const QString& text) {
    // Kept because only the tab in front is filtered now; the others receive the text when they
    // come forward, and new tabs when they are made.
    _filter_text = text;
    _apply_filter_to_active_widget();
}

void MultiPlaylistsWidget::_apply_filter_to_active_widget() {
    if (PlaylistWidget* list = active_widget()) list->set_filter_text(_filter_text);
}

void MultiPlaylistsWidget::set_style_colors() {
    for (int i = 0; i < _tabs->count(); ++i)
        if (auto* list = qobject_cast<PlaylistWidget*>(_tabs->widget(i))) {
            list->set_style_colors();
            // Schedules a repaint, so rows already drawn pick up the new colours.
            list->view()->viewport()->update();
        }
}

std::vector<std::int64_t> MultiPlaylistsWidget::get_selected_track_ids() const {
    const PlaylistWidget* list = active_widget();
    return list ? list->get_selected_track_ids() : std::vector<std::int64_t>{};
}

std::vector<std::int64_t> MultiPlaylistsWidget::get_unselected_track_ids() const {
    PlaylistWidget* list = active_widget();
    return list ? list->get_visible_unselected_track_ids() : std::vector<std::int64_t>{};
}

std::optional<std::pair<TrackRow, QString>> MultiPlaylistsWidget::get_track_view_by_id(const QString& playlist_id,
                                                                                      const QString& track_id) const {
    const QString p = playlist_id.trimmed(), t = track_id.trimmed();
    if (p.isEmpty() || t.isEmpty()) return std::nullopt;
    const PlaylistWidget* list = _get_widget_by_pid(p);
    if (!list) return std::nullopt;
    const auto view = list->get_track_view_by_id(t);
    // A track the list does not hold has no row to describe; the caller falls back to its path.
    if (!view || !view->first) return std::nullopt;
    return std::make_pair(*view->first, view->second);
}

std::optional<std::int64_t> MultiPlaylistsWidget::get_now_playing() const {
    // Asks the tab in front, which need not be the one playing; the playing pair is kept in
    // current_playing_track.
    const PlaylistWidget* list = active_widget();
    return list ? list->get_now_playing() : std::nullopt;
}

std::optional<std::vector<std::int64_t>> MultiPlaylistsWidget::get_current_playlist_tracks_ids() const {
    const PlaylistWidget* list = active_widget();
    // No tab at all gives no value, while a tab without rows gives an empty list, so the caller
    // can tell the two apart.
    if (!list) return std::nullopt;
    return list->get_tracks_ids();
}

// Marks the playing track, bringing its playlist's tab forward unless the listener is busy. The
// view is centred on the row after a tab switch, left alone if the listener started the track from
// a list that asked for that, and otherwise moved only as "ensure_visible" requires.
void MultiPlaylistsWidget::set_now_playing(const QString& track_id, const QString& playlist_id) {
    const QString pid = playlist_id.trimmed();
    std::int64_t tid = 0;
    try {
        tid = BusInt(track_id);
    } catch (const std::exception&) {
        // An unreadable track id becomes 0 and the call goes on, so the earlier playing marks are
        // still taken away.
        tid = 0;
    }
    const QString active = get_active_playlist_id().trimmed();
    // A blank playlist id means no switch: the track is marked in whichever tab is in front.
    const bool switched = !pid.isEmpty() && pid != active;
    if (switched && _input_watch->busy()) {
        // The listener aims at a row of the tab they look at: the playing tab is not brought
        // forward under their hand. The playing row is marked in its own tab, and no other tab
        // marks one; the rest waits for the tab to come forward.
        if (PlaylistWidget* playing = _get_widget_by_pid(pid)) {
            playing->set_now_playing(tid, QStringLiteral("none"), false);
            for (int i = 0; i < _tabs->count(); ++i) {
                auto* list = qobject_cast<PlaylistWidget*>(_tabs->widget(i));
                if (list && list != playing) list->clear_playing_selection();
            }
            current_playing_track =
                QVariantMap{{QStringLiteral("pid"), pid}, {QStringLiteral("tid"), QVariant::fromValue<qlonglong>(tid)}};
            // The marks and current_playing_track are already up to date, so only the tab switch
            // and its scrolling wait. If the playlist has no tab, this branch is passed over and
            // nothing is held.
            _hold_forward(pid, false, tid);
            return;
        }
    }
    // This announcement replaces whatever was waiting; otherwise an older held switch could later
    // pull its tab over the one chosen now.
    _drop_held_forward();
    if (switched) _set_current_tab_by_pid_silent(pid);
    PlaylistWidget* list = active_widget();
    if (!list) return;
    QString policy = QStringLiteral("ensure_visible");
    bool clear_prev = true;
    if (switched) {
        policy = QStringLiteral("center");
        clear_prev = false;
    } else if (!_suppress_scroll_once.first.isEmpty() &&
               BusInt(_suppress_scroll_once.first).value() == (active.isEmpty() ? 0 : BusInt(active).value()) &&
               _suppress_scroll_once.second == tid) {
        // Both playlist and track must match. With playlist 3 and track 42 remembered, the
        // announcement of 42 in 3 does not scroll and uses the pair up; one for track 43 scrolls
        // as usual and leaves the pair in place.
        policy = QStringLiteral("none");
        clear_prev = false;
        _suppress_scroll_once = {QString(), 0};
    }
    list->set_now_playing(tid, policy, clear_prev);
    // Must come before the assignment below, because clear_selections resets
    // current_playing_track. This list is excluded so that the playing mark just set survives.
    clear_selections(list);
    current_playing_track = QVariantMap{{QStringLiteral("pid"), pid}, {QStringLiteral("tid"), QVariant::fromValue<qlonglong>(tid)}};
}

// Holds one tab at a time: a request for another tab replaces the earlier one, while requests for
// the same tab are merged. Playlist 3 held as active, then track 42 playing in 3, becomes one
// entry with both, and the newest track wins.
void MultiPlaylistsWidget::_hold_forward(const QString& pid, bool active, std::optional<std::int64_t> tid) {
    HeldForward held{pid, active, tid};
    // What waited for this same tab still does.
    if (_held_forward && _held_forward->pid == pid) {
        held.active = held.active || _held_forward->active;
        if (!held.tid) held.tid = _held_forward->tid;
    }
    _held_forward = held;
    _input_watch->when_quiet([this] { _release_forward(); });
}

void MultiPlaylistsWidget::_drop_held_forward() {
    _held_forward.reset();
    // The waiting callback is withdrawn together with the entry, so the two do not get out of
    // step.
    _input_watch->cancel();
}

void MultiPlaylistsWidget::_release_forward() {
    if (!_held_forward) return;
    // Taken out before acting, because set_now_playing below drops or refills _held_forward
    // itself. The local copy keeps both parts of the request alive until they are done.
    const HeldForward held = *std::exchange(_held_forward, std::nullopt);
    if (held.active) {
        try {
            _make_active(BusInt(held.pid).value());
        } catch (const std::exception& e) {
            _warn("the active playlist", e);
        }
    }
    // Comes after the activation on purpose: if that already brought the tab forward,
    // set_now_playing sees no switch and only ensures the row is visible; with a track alone it
    // switches and centres.
    if (held.tid) set_now_playing(QString::number(*held.tid), held.pid);
}

// A blank or unknown playlist or an unreadable track id is ignored. Unlike in set_now_playing, an
// unreadable id does not become 0, as there would be no row to mark.
void MultiPlaylistsWidget::set_track_failed(const QString& track_id, const QString& playlist_id,
                                            const QString& reason) {
    const QString p = playlist_id.trimmed();
    if (p.isEmpty()) return;
    PlaylistWidget* list = _get_widget_by_pid(p);
    if (!list) return;
    std::int64_t tid = 0;
    try {
        tid = BusInt(track_id);
    } catch (const std::exception&) {
        return;  // no track to mark
    }
    list->set_track_failed(tid, reason);
}

// Takes the playing marks off the other tabs and the row selection off all of them, and forgets
// the playing track. A caller that wants to keep a playing track must store it afterwards.
void MultiPlaylistsWidget::clear_selections(PlaylistWidget* exclude_widget) {
    // Nothing plays any more (or the tabs were marked anew): no playing tab waits to come
    // forward; the playlists service's active one still does.
    if (_held_forward) {
        _held_forward->tid.reset();
        if (!_held_forward->active) _drop_held_forward();
    }
    for (int i = 0; i < _tabs->count(); ++i) {
        auto* list = qobject_cast<PlaylistWidget*>(_tabs->widget(i));
        if (list && list != exclude_widget) list->clear_playing_selection();
    }
    _clear_selection();
    current_playing_track.reset();
}

void MultiPlaylistsWidget::_clear_selection() {
    for (int i = 0; i < _tabs->count(); ++i)
        if (auto* list = qobject_cast<PlaylistWidget*>(_tabs->widget(i))) list->clear_all_selections();
}

// ---------------------------------------------------------------- totals line

void MultiPlaylistsWidget::_ask_stats(std::int64_t pid) {
    // Without a request callback no totals are asked for, and nothing is recorded as in flight.
    if (!request_playlist_stats) return;
    // One request per playlist in flight: a large add reports progress hundreds of times, and each
    // would otherwise post another statistics request while the first is still unanswered.
    if (auto it = _stats_in_flight.find(pid); it != _stats_in_flight.end() && it->elapsed() < STATS_REQUEST_PATIENCE_MS)
        return;
    // Stored before the call, so an answer that arrives during the call finds the entry and
    // removes it. A request at 0 ms holds back one at 400 ms; if still unanswered, one at 1200 ms
    // goes out and restarts the clock.
    QElapsedTimer since;
    since.start();
    _stats_in_flight.insert(pid, since);
    try {
        request_playlist_stats(pid);
    } catch (const std::exception& e) {
        // Nothing was asked, so the next attempt need not wait for the patience time.
        _stats_in_flight.remove(pid);
        _warn("asking for a playlist's totals", e);
    }
}

QString MultiPlaylistsWidget::_fmt_time_ms(std::int64_t ms) { return playlist_fast::fmt_ms(ms); }

QString MultiPlaylistsWidget::_fmt_size(std::int64_t bytes) {
    // fmt_size can return empty text, which would leave the line ending in a bare slash.
    const QString text = playlist_fast::fmt_size(bytes);
    return text.isEmpty() ? QStringLiteral("0B") : text;
}

// Running progress comes before totals, and totals before the ellipsis. The line is shared by all
// the tabs, so most callers first check that pid is the active playlist.
void MultiPlaylistsWidget::_render_stats_label(std::int64_t pid) {
    if (auto p = _progress.constFind(pid); p != _progress.constEnd() && p->total > 0 && p->done < p->total) {
        // With 40 of 100 done, the line reads as the phase text followed by ": 40/100".
        total_duration_label->setText(p->phase + QStringLiteral(": ") + QString::number(p->done) + QLatin1Char('/') +
                                      QString::number(p->total));
        return;
    }
    const auto s = _stats.constFind(pid);
    if (s == _stats.constEnd()) {
        // The ellipsis stands in until the answer reaches on_playlist_stats, which draws the line
        // again if the playlist is still in front.
        _ask_stats(pid);
        total_duration_label->setText(QStringLiteral("\u2026"));
        return;
    }
    if (s->tracks == 0) {
        total_duration_label->setText(QString());
        return;
    }
    // The count in the plural form of the listener's language, English too ("1 track / 0:42 /
    // 1.5 KB", "12 tracks / ...").
    const QString count = count_text(s->tracks, [](int n) {
        return QCoreApplication::translate("MultiPlaylistsWidget", "%n tracks", nullptr, n);
    });
    total_duration_label->setText(count + QStringLiteral(" / ") + _fmt_time_ms(s->dur_ms) + QStringLiteral(" / ") +
                                  _fmt_size(s->size));
}

// ---------------------------------------------------------------- wheel over the tab bar

bool MultiPlaylistsWidget::eventFilter(QObject* obj, QEvent* event) {
    // A true result keeps the event from the bar; other events, and those from the lists' views,
    // go on to the base class.
    if (obj == _bar && event->type() == QEvent::Wheel) return _wheel_on_bar(static_cast<QWheelEvent*>(event));
    return QWidget::eventFilter(obj, event);
}

// Adds up wheel movement and steps through the tabs once per full threshold. With a threshold of
// 240, a delta of 120 only adds up and a second one moves one tab. An event with no vertical
// movement, or with one tab or none, is left to the bar.
bool MultiPlaylistsWidget::_wheel_on_bar(QWheelEvent* e) {
    if (_tabs->count() <= 1) return false;
    std::int64_t dy = e->angleDelta().y();
    // Some devices report only pixel movement, so that is used when the angle is zero.
    if (dy == 0) dy = e->pixelDelta().y();
    if (dy == 0) return false;
    // In 64 bits, and what is left stays below the threshold, so forged deltas repeated forever
    // neither wrap nor pile up.
    _wheel_accum_y += dy;
    _wheel_reset_timer->start();
    const std::int64_t thr = _wheel_threshold > 0 ? _wheel_threshold : 240;
    const std::int64_t steps = (_wheel_accum_y < 0 ? -_wheel_accum_y : _wheel_accum_y) / thr;
    // Not enough for a step yet, but the event is still consumed, or the bar would also act on it.
    if (steps == 0) {
        e->accept();
        return true;
    }
    // Turning up gives a positive sum and goes to the previous tab, turning down to the next. A
    // sum of -500 at a threshold of 240 makes two steps forward and leaves -20.
    const int direction = _wheel_accum_y > 0 ? -1 : 1;
    for (std::int64_t i = 0; i < steps; ++i) {
        const int cur = _tabs->currentIndex();
        const int next = std::clamp(cur + direction, 0, _tabs->count() - 1);
        // Stops at the first or last tab without wrapping round. The steps not taken are still
        // subtracted below, so they do not turn into movement later.
        if (next == cur) break;
        // Signals are not blocked here, so each step is announced like a click, and a held tab
        // switch is dropped.
        _tabs->setCurrentIndex(next);
    }
    if (_wheel_accum_y > 0)
        _wheel_accum_y -= steps * thr;
    else
        _wheel_accum_y += steps * thr;
    e->accept();
    return true;
}

// ---------------------------------------------------------------- tab menu

void MultiPlaylistsWidget::show_tab_menu(const QPoint& pos) {
    const bool from_bar = sender() == _bar;
    const QPoint global = from_bar ? _bar->mapToGlobal(pos) : _tabs->mapToGlobal(pos);
    // tabAt needs the bar's own coordinates, so a position that came from the tab widget is mapped
    // first.
    const QPoint hit = from_bar ? pos : _bar->mapFrom(_tabs, pos);
    const int index = _bar->tabAt(hit);
    const bool over_tab = index != -1;
    // Empty when the click was beside the tabs; the commands below then fall back on the active
    // playlist.
    const QString pid = over_tab ? _widget_playlist_id(index) : QString();
    const QString active = get_active_playlist_id();

    static const QStringList tab_cmds{QStringLiteral("CMD_RENAME"),     QStringLiteral("CMD_CLOSE"),
                                      QStringLiteral("CMD_CLOSE_TABS_RIGHT"), QStringLiteral("CMD_SAVE"),
                                      QStringLiteral("CMD_CLEAR_ALL"),  QStringLiteral("CMD_CLEAR_MEDIA_CACHE")};
    static const QStringList playlist_cmds{QStringLiteral("CMD_CLOSE"), QStringLiteral("CMD_RENAME"),
                                           QStringLiteral("CMD_SAVE"), QStringLiteral("CMD_CLEAR_MEDIA_CACHE")};
    for (QAction* a : playlist_tabs_menu->actions()) {
        const QString cmd = a->data().toString();
        // Entries without a command, such as separators, keep their state. The menu is reused, so
        // the others are set afresh each time: away from a tab, the tab commands are off, except
        // CMD_CLEAR_ALL while there is more than one tab.
        if (cmd.isEmpty()) continue;
        if (!over_tab && tab_cmds.contains(cmd))
            a->setEnabled(cmd == QLatin1String("CMD_CLEAR_ALL") && _tabs->count() > 1);
        else
            a->setEnabled(true);
    }
    // The playlists adapter also listens to this menu; while it is shown from here the choice
    // leaves only below, with its playlist.
    const QPointer<QMenu> menu(playlist_tabs_menu);
    const QPointer<MultiPlaylistsWidget> alive(this);
    menu->blockSignals(true);
    QAction* chosen = menu->exec(global);
    // The menu's own event loop may have handled a snapshot or this window's end.
    if (!alive || !menu) return;
    // Closing the menu without a choice gives a null action; nothing is sent, but the signals
    // still have to be unblocked at the end.
    const QString cmd = chosen ? chosen->data().toString() : QString();
    if (chosen) {
        if (cmd == QLatin1String("CMD_CLOSE_TABS_RIGHT") && over_tab) {
            // The ids are collected before anything is sent, because handling a close may remove
            // tabs and shift the indexes still to be read.
            QStringList right;
            for (int i = index + 1; i < _tabs->count(); ++i) {
                const QString id = _widget_playlist_id(i);
                if (!id.isEmpty()) right << id;
            }
            for (const QString& id : right) {
                // A receiver of the previous close may have ended this widget, so that is checked
                // before each one.
                if (!alive) return;
                Q_EMIT playlist_context_action_signal(QStringLiteral("CMD_CLOSE"), QVariantMap{{PID, id}});
            }
        } else if (playlist_cmds.contains(cmd)) {
            const QString target = pid.isEmpty() ? active : pid;
            // These commands need a playlist to act on and are not sent without one; the commands
            // in the branch below go out even with an empty id.
            if (!target.isEmpty()) Q_EMIT playlist_context_action_signal(cmd, QVariantMap{{PID, target}});
        } else {
            Q_EMIT playlist_context_action_signal(cmd, QVariantMap{{PID, pid.isEmpty() ? active : pid}});
        }
    }
    // Both objects are checked again, since receivers of the signals above may have deleted them.
    // Left blocked, the menu would stay silent for its other listeners.
    if (alive && menu) menu->blockSignals(false);
}

}  // namespace vantoli
