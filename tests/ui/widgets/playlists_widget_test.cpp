// The playlist tabs: snapshots, pages and playlist events change the tabs without sending commands
// back; the listener's tab changes, plays, drops, moves, wheel turns and tab menu choices leave as
// commands with their playlist; the playing row is marked in one tab only; the totals line follows
// statistics and progress.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <functional>
#include <limits>

#include "support/desktop_widgets.h"
#include "support/english_catalogue.h"
#include "vantoli/core/errors.h"
#include "vantoli/ui/widgets/playlists_widget.h"

namespace vantoli {
namespace {

using Ids = std::vector<std::int64_t>;

TrackListItem item(std::int64_t id, const QString& title) {
    TrackListItem t;
    t.track_id = id;
    t.path = QStringLiteral("/books/%1.mp3").arg(id);
    t.title = title;
    t.artist = QStringLiteral("Narrator");
    t.dur_ms = 125000 + id * 1000;
    t.ext = QStringLiteral("mp3");
    t.sample_rate = 44100;
    t.bitrate = 96000;
    t.channels = 1;
    t.file_size = 1500000 + id;
    return t;
}

QVariant pl_entry(std::int64_t pid, const QString& name, const QList<TrackListItem>& rows) {
    return QVariant(QVariantList{QVariant::fromValue<qlonglong>(pid), name, QVariant::fromValue(rows)});
}

class MultiPlaylistsWidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        tabs.request_playlist_stats = [this](std::int64_t pid) { asked.push_back(pid); };
        tabs.resize(600, 360);
        tabs.show();
        ASSERT_TRUE(test::wait_exposed(&tabs));
    }
    void snapshot(std::int64_t active) {
        tabs.apply_snapshot(QVariantList{pl_entry(0, "Default", {item(1, "Intro")}),
                                         pl_entry(3, "Dune", {item(31, "Dune 1"), item(32, "Dune 2"), item(33, "Dune 3")}),
                                         pl_entry(7, "Emma", {item(71, "Emma 1")}), pl_entry(9, "Kim", {})},
                            active);
    }
    QStringList captions() const {
        QStringList out;
        for (int i = 0; i < tabs.tabs()->count(); ++i) out << tabs.tabs()->tabText(i);
        return out;
    }
    PlaylistWidget* list(std::int64_t pid) const { return tabs._get_widget_by_pid(pid); }
    QRect row_rect(PlaylistWidget* w, int row) const { return w->view()->visualRect(w->view()->model()->index(row, 0)); }
    void click_row(PlaylistWidget* w, int row, Qt::KeyboardModifiers mods = {}) {
        QTest::mouseClick(w->view()->viewport(), Qt::LeftButton, mods, row_rect(w, row).center());
    }
    bool wheel_on_bar(int dy, QPoint pixel = QPoint()) {
        QWheelEvent e(QPointF(10, 5), tabs.bar()->mapToGlobal(QPoint(10, 5)), pixel, QPoint(0, dy), Qt::NoButton, {},
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(tabs.bar(), &e);
        return e.isAccepted();
    }
    QList<QPair<QString, QString>> sent() const {
        QList<QPair<QString, QString>> out;
        for (const auto& c : commands) out << qMakePair(c.at(0).toString(), c.at(1).toMap().value("PID").toString());
        return out;
    }
    Ids asked;
    MultiPlaylistsWidget tabs;
    QSignalSpy commands{&tabs, &MultiPlaylistsWidget::playlist_context_action_signal};
};

TEST_F(MultiPlaylistsWidgetTest, ASnapshotRebuildsEveryTabSilentlyAndMakesTheActiveOneCurrent) {
    tabs.set_filter_text(QStringLiteral("dune 2"));
    snapshot(7);
    EXPECT_EQ(captions(), (QStringList{"Default", "Dune", "Emma", "Kim"}));
    EXPECT_EQ(tabs.tab_playlist_ids(), (QStringList{"0", "3", "7", "9"}));
    EXPECT_EQ(tabs.get_active_playlist_id(), QStringLiteral("7"));
    EXPECT_EQ(commands.count(), 0);
    EXPECT_EQ(list(3)->_proxy_model->rowCount(), 1);  // every new list starts filtered
    EXPECT_EQ(list(3)->_model->rowCount(), 3);
    EXPECT_FALSE(list(3)->view()->has_more());
    // One statistics request while none is answered, and the line waits for it.
    EXPECT_EQ(asked, (Ids{7}));
    QApplication::sendPostedEvents();
    EXPECT_EQ(tabs.stats_label()->text(), QString(QChar(0x2026)));
    {
        // One track reads in the singular, as the program's English catalogue gives it.
        test::EnglishCatalogue english;
        ASSERT_TRUE(english.installed);
        tabs.on_playlist_stats(7, 1, 126000, 1500071);
        EXPECT_EQ(tabs.stats_label()->text(), QStringLiteral("1 track / 2:06 / 1.4 MB"));
    }

    // The same snapshot again replaces every list: nothing selected, nothing marked.
    const QPointer<PlaylistWidget> old = list(3);
    click_row(list(7), 0);
    snapshot(3);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old.isNull());
    EXPECT_TRUE(tabs.get_selected_track_ids().empty());
    EXPECT_EQ(commands.count(), 0);

    // An entry of the wrong shape ends the rebuild there; the tabs built so far stay.
    EXPECT_THROW(tabs.apply_snapshot(QVariantList{pl_entry(0, "Default", {}), QVariantList{1, "two"}}, 0), ValueError);
    EXPECT_EQ(captions(), (QStringList{"Default"}));
    // Rows of the wrong shape or kind leave that list empty, the others full.
    tabs.apply_snapshot(QVariantList{QVariantList{0, "Default", QVariantList{QVariant(QVariantList{1, "/a.mp3"})}},
                                     QVariantList{4, "Four", QVariantList{QVariant(QVariantList{41, "/b.mp3", 0, "t", "", "", 0, 0, 0, 0, 0, ""})}},
                                     QVariantList{5, "Five", QVariantList{QVariant(QVariantList{"x", "/c.mp3", 0, "", "", "", 0, 0, 0, 0, 0, ""})}}},
                        4);
    EXPECT_EQ(list(0)->_model->rowCount(), 0);
    EXPECT_EQ(list(4)->_model->rowCount(), 1);
    EXPECT_EQ(list(5)->_model->rowCount(), 0);
    EXPECT_THROW(tabs.apply_snapshot(QVariantList{}, 0), ValueError);
    EXPECT_EQ(tabs.tabs()->count(), 0);
    EXPECT_EQ(commands.count(), 0);
}

TEST_F(MultiPlaylistsWidgetTest, PlaylistEventsAdjustSingleTabsAndTheirCurrentTabChangesAreAnnounced) {
    tabs.add_playlist(5, "Five");  // the first tab: current, announced with its id
    ASSERT_EQ(sent(), (QList<QPair<QString, QString>>{{"CMD_SET_ACTIVE", "5"}}));
    tabs.add_playlist(0, "Default");  // id 0 goes first; the current tab's index moves
    tabs.add_playlist(6, "Six");
    EXPECT_EQ(captions(), (QStringList{"Default", "Five", "Six"}));
    tabs.add_playlist(6, "Sixth");  // known: renamed in place
    tabs.rename_playlist(6, "Six!");
    tabs.rename_playlist(42, "nobody");
    EXPECT_EQ(captions(), (QStringList{"Default", "Five", "Six!"}));
    EXPECT_EQ(tabs.get_tab_name_by_pid(0), QStringLiteral("Default"));
    EXPECT_FALSE(tabs.get_tab_name_by_pid(42).has_value());
    commands.clear();

    tabs.on_playlist_stats(5, 3, 1000, 10);
    tabs.remove_playlist(5);  // the current one: its right neighbour is announced
    EXPECT_EQ(sent(), (QList<QPair<QString, QString>>{{"CMD_SET_ACTIVE", "6"}}));
    EXPECT_FALSE(tabs._stats.contains(5));
    commands.clear();

    // Made active by the service: silent, every selection cleared, the filter not handed over.
    tabs.set_filter_text(QStringLiteral("nothing matches"));
    tabs.append_tracks(0, {item(1, "Intro"), item(2, "Outro")});
    tabs.set_active_playlist(0);
    EXPECT_EQ(tabs.get_active_playlist_id(), QStringLiteral("0"));
    EXPECT_EQ(list(0)->_proxy_model->rowCount(), 2);
    EXPECT_EQ(commands.count(), 0);
    // A listener's click on a tab hands the search over and is announced.
    QTest::mouseClick(tabs.bar(), Qt::LeftButton, {}, tabs.bar()->tabRect(1).center());
    EXPECT_EQ(sent(), (QList<QPair<QString, QString>>{{"CMD_SET_ACTIVE", "6"}}));
    QTest::mouseClick(tabs.bar(), Qt::LeftButton, {}, tabs.bar()->tabRect(0).center());
    EXPECT_EQ(list(0)->_proxy_model->rowCount(), 0);

    // Lookups by text: blanks around match, a leading zero does not.
    EXPECT_EQ(tabs._find_tab_index_by_pid(QStringLiteral(" 6 ")), 1);
    EXPECT_EQ(tabs._find_tab_index_by_pid(QStringLiteral("06")), -1);
    EXPECT_EQ(tabs._find_tab_index_by_pid(QString()), -1);
    EXPECT_TRUE(tabs._tab_playlist_id(-1).isEmpty());
    EXPECT_TRUE(tabs._tab_playlist_id(2).isEmpty());
    // The last tab removed: announced with no playlist.
    commands.clear();
    tabs.remove_playlist(6);
    tabs.remove_playlist(0);
    EXPECT_EQ(sent().last(), (QPair<QString, QString>{"CMD_SET_ACTIVE", ""}));
    EXPECT_THROW(tabs.set_active_playlist(0), ValueError);
}

TEST_F(MultiPlaylistsWidgetTest, PagedPlaylistsMoveAndSweepTabsWithoutAnnouncingThem) {
    tabs.apply_snapshot(QVariantList{pl_entry(1, "A", {item(11, "a")}), pl_entry(2, "B", {}), pl_entry(3, "C", {})}, 1);
    commands.clear();
    tabs.apply_playlists_page(QVariantList{QVariantList{3, "C", 0}, QVariantList{1, "A", 1}}, 3, true, 1);
    EXPECT_EQ(captions(), (QStringList{"C", "A"}));
    EXPECT_EQ(tabs.get_active_playlist_id(), QStringLiteral("3"));
    EXPECT_EQ(list(1)->_model->rowCount(), 1);  // existing tabs keep their rows
    EXPECT_EQ(commands.count(), 0);
    // Pages continue where the last one ended; done 1 without a reset sweeps nothing.
    tabs.apply_playlists_page(QVariantList{QVariant(QVariantList{4, "D", 0})}, 3, true, 0);
    tabs.apply_playlists_page(QVariantList{QVariant(QVariantList{1, "A", 0})}, 3, false, 1);
    EXPECT_EQ(captions(), (QStringList{"D", "A"}));
    tabs.apply_playlists_page(QVariantList{QVariant(QVariantList{7, "G", 0})}, 7, false, 1);
    EXPECT_EQ(captions(), (QStringList{"D", "A", "G"}));
    EXPECT_THROW(tabs.apply_playlists_page(QVariantList{QVariant(QVariantList{"x", "bad", 0})}, 0), ValueError);
    EXPECT_FALSE(tabs.tabs()->signalsBlocked());
    EXPECT_EQ(commands.count(), 0);

    // Track pages, removals, moves and sort chunks reach their own tab; a playlist without a
    // tab changes nothing.
    tabs.clear_tracks(7);
    tabs.apply_tracks_page(7, QVariant::fromValue(QList<TrackListItem>{item(71, "x"), item(72, "y")}), 5, 0);
    EXPECT_TRUE(list(7)->view()->has_more());
    tabs.apply_tracks_page(7, QVariantList{QVariant(QVariantList{73, "/z.mp3", 0, "z", "", "", 0, 0, 0, 0, 0, ""})}, 5, 1);
    EXPECT_EQ(list(7)->get_tracks_ids(), (Ids{71, 72, 73}));
    tabs.sort_order_chunk(7, 0, 0, {73, 71});
    EXPECT_EQ(list(7)->get_tracks_ids(), (Ids{73, 71, 72}));
    tabs.move_tracks(7, {72}, 0);
    EXPECT_EQ(list(7)->get_tracks_ids(), (Ids{72, 73, 71}));
    tabs.reorder_tracks(7, {71, 72, 73});
    EXPECT_EQ(list(7)->get_tracks_ids(), (Ids{71, 72, 73}));
    tabs.remove_tracks(7, {72});
    EXPECT_EQ(list(7)->get_tracks_ids(), (Ids{71, 73}));
    for (std::int64_t nobody : {42LL, -1LL}) {
        tabs.append_tracks(nobody, {item(1, "x")});
        tabs.sort_order_chunk(nobody, 0, 0, {1});
        tabs.remove_tracks(nobody, {1});
        tabs.move_tracks(nobody, {1}, 0);
        tabs.clear_tracks(nobody);
    }
    EXPECT_EQ(list(7)->get_tracks_ids(), (Ids{71, 73}));
}

TEST_F(MultiPlaylistsWidgetTest, ThePlayCommandCarriesTheChapterAskedForFirst) {
    snapshot(3);
    commands.clear();
    PlaylistWidget* dune = list(3);
    // The listener selects Dune 1, then moves the current row with Ctrl+Down to Dune 3 and presses
    // Enter: that chapter is the one to play, whatever is selected.
    click_row(dune, 0);
    QTest::keyClick(dune->view(), Qt::Key_Down, Qt::ControlModifier);
    QTest::keyClick(dune->view(), Qt::Key_Down, Qt::ControlModifier);
    QTest::keyClick(dune->view(), Qt::Key_Return);
    ASSERT_EQ(commands.count(), 1);
    EXPECT_EQ(commands.at(0).at(0).toString(), QStringLiteral("CMD_TRACK_PLAY"));
    const QVariantMap args = commands.at(0).at(1).toMap();
    EXPECT_EQ(args.value("PIDS").toList(), (QVariantList{3LL}));
    EXPECT_EQ(args.value("TIDS").toList(), (QVariantList{33LL, 31LL}));
    EXPECT_EQ(tabs._suppress_scroll_once, (std::pair<QString, std::int64_t>{"3", 33}));

    // Nothing selected: the double-clicked chapter alone.
    dune->clear_all_selections();
    commands.clear();
    test::double_click(dune->view()->viewport(), row_rect(dune, 1).center());
    ASSERT_EQ(commands.count(), 1);
    EXPECT_EQ(commands.at(0).at(1).toMap().value("TIDS").toList().first().toLongLong(), 32);
}

TEST_F(MultiPlaylistsWidgetTest, DropsMovesAndTrackCommandsLeaveWithTheirPlaylist) {
    snapshot(3);
    commands.clear();
    QSignalSpy track_cmds(&tabs, &MultiPlaylistsWidget::playlist_tracks_context_action_signal);
    PlaylistWidget* dune = list(3);
    Q_EMIT dune->view()->filesDropped({"/books/new.mp3"});
    Q_EMIT dune->add_tracks_requested_signal({});
    Q_EMIT dune->_model->movedRequested({32, 31}, 1);
    ASSERT_EQ(commands.count(), 3);
    EXPECT_EQ(commands.at(0).at(0).toString(), QStringLiteral("CMD_DROP"));
    EXPECT_EQ(commands.at(0).at(1).toMap().value("PATHS").toStringList(), (QStringList{"/books/new.mp3"}));
    EXPECT_EQ(commands.at(0).at(1).toMap().value("PIDS").toList(), (QVariantList{3LL}));
    EXPECT_TRUE(commands.at(1).at(1).toMap().value("PATHS").toStringList().isEmpty());
    EXPECT_EQ(commands.at(2).at(0).toString(), QStringLiteral("CMD_TRACKS_MOVE"));
    EXPECT_EQ(commands.at(2).at(1).toMap().value("TIDS").toList(), (QVariantList{32LL, 31LL}));
    EXPECT_EQ(commands.at(2).at(1).toMap().value("DEST").toInt(), 1);
    click_row(dune, 1);
    QTest::keyClick(dune->view(), Qt::Key_Delete);
    ASSERT_EQ(track_cmds.count(), 1);
    EXPECT_EQ(track_cmds.at(0).at(0).toString(), QStringLiteral("CMD_TRACKS_REMOVE_SELECTED"));
    EXPECT_EQ(track_cmds.at(0).at(1).toMap().value("TIDS").toList(), (QVariantList{32LL}));
}

TEST_F(MultiPlaylistsWidgetTest, RemoveUnselectedTakesOnlyTheRowsTheSearchShows) {
    snapshot(3);
    tabs.set_filter_text(QStringLiteral("dune"));
    click_row(list(3), 0);
    EXPECT_EQ(tabs.get_unselected_track_ids(), (Ids{32, 33}));
    // With the search narrowed to one chapter, the chapters it hides are not "unselected".
    tabs.set_filter_text(QStringLiteral("dune 2"));
    EXPECT_EQ(tabs.get_unselected_track_ids(), (Ids{32}));
    click_row(list(3), 0);
    EXPECT_TRUE(tabs.get_unselected_track_ids().empty());
    EXPECT_EQ(tabs.get_selected_track_ids(), (Ids{32}));
}

TEST_F(MultiPlaylistsWidgetTest, NowPlayingMarksOneTabScrollsByPolicyAndClearsSelections) {
    snapshot(0);
    std::vector<TrackListItem> many;
    QList<TrackListItem> rows;
    for (int i = 0; i < 200; ++i) rows << item(1000 + i, QStringLiteral("Long %1").arg(i));
    tabs.append_tracks(3, rows);
    click_row(list(0), 0);
    commands.clear();
    // The listener has let the tabs be since that click (the next test holds the tab back).
    tabs.input_watch().set_quiet_ms(0);

    // Another playlist: switched to silently, the row centred.
    tabs.set_now_playing(QStringLiteral("1150"), QStringLiteral("3"));
    EXPECT_EQ(tabs.get_active_playlist_id(), QStringLiteral("3"));
    EXPECT_EQ(commands.count(), 0);
    PlaylistWidget* dune = list(3);
    const QModelIndex at = dune->_proxy_model->mapFromSource(dune->_model->index(dune->_model->position_of(1150), 0));
    EXPECT_TRUE(at.data(TrackListModel::PlayingRole).toBool());
    EXPECT_LE(std::abs(dune->view()->visualRect(at).center().y() - dune->view()->viewport()->rect().center().y()), 44);
    EXPECT_TRUE(tabs.get_selected_track_ids().empty());
    EXPECT_TRUE(list(0)->get_selected_track_ids().empty());
    EXPECT_EQ(tabs.current_playing_track->value("pid").toString(), QStringLiteral("3"));
    EXPECT_EQ(tabs.current_playing_track->value("tid").toLongLong(), 1150);

    // The listener's own double click: the list stays where it is.
    const QModelIndex visible = dune->view()->indexAt(QPoint(20, 100));
    const std::int64_t chosen = visible.data(TrackListModel::TrackIdRole).toLongLong();
    test::double_click(dune->view()->viewport(), dune->view()->visualRect(visible).center());
    const int before = dune->view()->verticalScrollBar()->value();
    tabs.set_now_playing(QString::number(chosen), QStringLiteral("3"));
    EXPECT_EQ(dune->view()->verticalScrollBar()->value(), before);
    EXPECT_EQ(tabs._suppress_scroll_once.first, QString());
    EXPECT_TRUE(visible.data(TrackListModel::PlayingRole).toBool());

    // Another tab's mark goes; a track id that is no number clears every mark.
    tabs.set_now_playing(QStringLiteral("1"), QStringLiteral("0"));
    EXPECT_FALSE(dune->_model->playing_track_id().has_value());
    tabs.set_now_playing(QStringLiteral("x"), QStringLiteral("0"));
    EXPECT_EQ(tabs.current_playing_track->value("tid").toLongLong(), 0);
    EXPECT_FALSE(list(0)->_model->playing_track_id().has_value());
    tabs.clear_selections();
    EXPECT_FALSE(tabs.current_playing_track.has_value());
    EXPECT_EQ(tabs.get_now_playing(), 0);

    const auto view = tabs.get_track_view_by_id(QStringLiteral(" 3 "), QStringLiteral("1150"));
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->first.title, QStringLiteral("Long 150"));
    EXPECT_EQ(view->second, QStringLiteral("LOCAL :: MP3 :: 44.1kHz :: 96kbps :: 1ch :: 1.43MB"));
    for (const auto& [p, t] : std::vector<std::pair<const char*, const char*>>{{"3", ""}, {"", "1"}, {"3", "x"}, {"42", "1"}, {"3", "9999"}})
        EXPECT_FALSE(tabs.get_track_view_by_id(QString::fromLatin1(p), QString::fromLatin1(t)).has_value()) << p << "/" << t;
}

// A play in another playlist while the listener works in the tab they look at: the playlists
// service makes that playlist active and its track plays, as at a chapter change; the playing row
// is marked in its own tab, which stays behind with their selection kept until they have let the
// tabs be for the quiet interval; then it comes forward as ever. A stop before then leaves the
// service's active playlist to come forward; the listener's own change of tab leaves nothing to.
TEST_F(MultiPlaylistsWidgetTest, WhileTheListenerWorksInATabThePlayingTabWaitsToComeForward) {
    snapshot(7);
    QList<TrackListItem> rows;
    for (int i = 0; i < 200; ++i) rows << item(1000 + i, QStringLiteral("Long %1").arg(i));
    tabs.append_tracks(3, rows);
    tabs.input_watch().set_quiet_ms(60000);
    const auto on_tab = [&](std::int64_t pid) {
        QTest::mouseClick(tabs.bar(), Qt::LeftButton, {}, tabs.bar()->tabRect(tabs.get_tab_index_by_pid(pid)).center());
    };
    const auto held_forward_by_input = [&](std::int64_t tid) {
        click_row(list(7), 0);
        tabs.set_active_playlist(3);
        tabs.set_now_playing(QString::number(tid), QStringLiteral("3"));
        EXPECT_EQ(tabs.get_active_playlist_id(), QStringLiteral("7"));
        EXPECT_EQ(tabs.held_forward(), std::make_optional(MultiPlaylistsWidget::HeldForward{QStringLiteral("3"), true, tid}));
        EXPECT_EQ(list(3)->_model->playing_track_id(), std::make_optional(tid));
        EXPECT_EQ(tabs.get_selected_track_ids(), (Ids{71})) << "the listener's selection went";
        EXPECT_EQ(tabs.current_playing_track->value("tid").toLongLong(), tid);
        EXPECT_TRUE(tabs.input_watch().waiting());
    };

    held_forward_by_input(1150);
    if (HasFailure()) return;
    // The listener lets the tabs be: the playing tab comes forward with its row in view.
    const auto commands_before = commands.count();
    tabs.input_watch().set_quiet_ms(0);
    EXPECT_EQ(tabs.get_active_playlist_id(), QStringLiteral("3"));
    EXPECT_FALSE(tabs.held_forward().has_value());
    PlaylistWidget* long_list = list(3);
    const QModelIndex at =
        long_list->_proxy_model->mapFromSource(long_list->_model->index(long_list->_model->position_of(1150), 0));
    EXPECT_TRUE(long_list->view()->viewport()->rect().contains(long_list->view()->visualRect(at)));
    EXPECT_TRUE(tabs.get_selected_track_ids().empty());
    EXPECT_EQ(commands.count(), commands_before) << "the tab came forward with a command";

    // Playback stops while the tab is held back: the service's active playlist still comes
    // forward, with no row marked as playing.
    tabs.input_watch().set_quiet_ms(60000);
    on_tab(7);
    tabs.set_active_playlist(7);
    ASSERT_EQ(tabs.get_active_playlist_id(), QStringLiteral("7"));
    held_forward_by_input(1151);
    tabs.clear_selections();
    EXPECT_EQ(tabs.held_forward(), std::make_optional(MultiPlaylistsWidget::HeldForward{QStringLiteral("3"), true, {}}));
    tabs.input_watch().set_quiet_ms(0);
    EXPECT_EQ(tabs.get_active_playlist_id(), QStringLiteral("3"));
    EXPECT_FALSE(list(3)->_model->playing_track_id().has_value());

    // The listener goes to another tab themselves: it stays, with what they do there.
    tabs.input_watch().set_quiet_ms(60000);
    on_tab(7);
    tabs.set_active_playlist(7);
    held_forward_by_input(1152);
    on_tab(9);
    EXPECT_FALSE(tabs.held_forward().has_value());
    EXPECT_FALSE(tabs.input_watch().waiting());
    tabs.input_watch().set_quiet_ms(0);
    EXPECT_EQ(tabs.get_active_playlist_id(), QStringLiteral("9"));
    EXPECT_EQ(list(3)->_model->playing_track_id(), std::make_optional<std::int64_t>(1152));

    // A menu open on the tabs holds the rows it was opened on: it counts as work.
    QMenu menu;
    menu.addAction(QStringLiteral("entry"));
    menu.popup(tabs.mapToGlobal(QPoint(20, 20)));
    ASSERT_TRUE(test::run_gui_until([&] { return QApplication::activePopupWidget() == &menu; }));
    tabs.set_now_playing(QStringLiteral("1153"), QStringLiteral("3"));
    EXPECT_EQ(tabs.get_active_playlist_id(), QStringLiteral("9"));
    menu.close();
    ASSERT_TRUE(test::run_gui_until([&] { return tabs.get_active_playlist_id() == QStringLiteral("3"); }));
}

TEST_F(MultiPlaylistsWidgetTest, TheTotalsLineShowsTheRunningJobThenTheServicesTotals) {
    snapshot(3);
    QApplication::sendPostedEvents();
    struct Case {
        const char* name;
        std::function<void()> event;
        QString text;
    };
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
    const std::vector<Case> cases{
        {"totals", [&] { tabs.on_playlist_stats(3, 12, 3723000, 1536); }, "12 tracks / 1:02:03 / 1.5 KB"},
        {"an add running wins", [&] { tabs.progress_event({3, 0, "add", 40, 512}); }, "add: 40/512"},
        {"the add done", [&] { tabs.progress_event({3, 0, "add", 512, 512}); }, "12 tracks / 1:02:03 / 1.5 KB"},
        {"a scan without a phase", [&] { tabs.progress_event({3, 0, QVariant(), 3, 10}); }, ": 3/10"},
        {"done above total", [&] { tabs.progress_event({3, 0, "scan", 11, 10}); }, "12 tracks / 1:02:03 / 1.5 KB"},
        {"negative total", [&] { tabs.progress_event({3, 0, "scan", -1, -5}); }, "12 tracks / 1:02:03 / 1.5 KB"},
        {"huge progress", [&] { tabs.progress_event({3, 0, "add", qlonglong(big - 1), qlonglong(big)}); },
         QStringLiteral("add: %1/%2").arg(big - 1).arg(big)},
        {"huge totals", [&] { tabs.progress_event({3, 0, "add", 0, 0}); tabs.on_playlist_stats(3, big, big, big); },
         QStringLiteral("%1 tracks / 2562047788015:12:55 / 8388608.0 TB").arg(big)},
        {"negative totals", [&] { tabs.on_playlist_stats(3, -4, -1, -1); }, "-4 tracks / 0:00 / 0 B"},
        {"no tracks", [&] { tabs.on_playlist_stats(3, 0, 99, 99); }, ""},
        {"another playlist's event", [&] { tabs.on_playlist_stats(7, 5, 5, 5); tabs.progress_event({7, 0, "add", 1, 2}); }, ""},
        {"cleared", [&] { tabs.on_playlist_stats(3, 2, 2, 2); tabs.clear_tracks(3); }, ""},
    };
    for (const Case& c : cases) {
        c.event();
        EXPECT_EQ(tabs.stats_label()->text(), c.text) << c.name;
    }
    // The other playlist's figures were kept and show once it is the active one.
    tabs.set_active_playlist(7);
    EXPECT_EQ(tabs.stats_label()->text(), QStringLiteral("add: 1/2"));
    EXPECT_THROW(tabs.progress_event({QStringLiteral("x"), 0, "add", 1, 2}), ValueError);
}

TEST_F(MultiPlaylistsWidgetTest, StatisticsAreAskedForOnceWhileARequestIsInFlight) {
    snapshot(3);
    asked.clear();
    // A large add: hundreds of finished batches would each ask again.
    for (int i = 0; i < 300; ++i) {
        tabs.progress_event({3, 0, "add", 512, 512});
        tabs.remove_tracks(3, {});
    }
    EXPECT_TRUE(asked.empty());  // the snapshot's own request is still unanswered
    tabs.on_playlist_stats(3, 3, 1, 1);  // answered: the next request goes out
    tabs.remove_tracks(3, {31});
    tabs.remove_tracks(3, {32});
    EXPECT_EQ(asked, (Ids{3}));
    tabs.remove_tracks(7, {71});  // per playlist
    EXPECT_EQ(asked, (Ids{3, 7}));
    // Unanswered for a second: asked again.
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return t.elapsed() > 1000; }, 5000));
    tabs.remove_tracks(3, {});
    EXPECT_EQ(asked, (Ids{3, 7, 3}));
}

TEST_F(MultiPlaylistsWidgetTest, TheWheelOverTheTabBarSwitchesOneTabPerThreeNotches) {
    snapshot(7);
    commands.clear();
    // Three notches towards the first tab: one step, one announcement.
    EXPECT_TRUE(wheel_on_bar(120));
    EXPECT_TRUE(wheel_on_bar(120));
    EXPECT_EQ(tabs.tabs()->currentIndex(), 2);
    EXPECT_TRUE(wheel_on_bar(120));
    EXPECT_EQ(tabs.tabs()->currentIndex(), 1);
    EXPECT_EQ(sent(), (QList<QPair<QString, QString>>{{"CMD_SET_ACTIVE", "3"}}));
    EXPECT_EQ(tabs._wheel_accum_y, 0);
    // A pause drops what was piled up.
    EXPECT_TRUE(wheel_on_bar(240));
    QSignalSpy reset(tabs._wheel_reset_timer, &QTimer::timeout);
    ASSERT_TRUE(reset.wait(2000));
    EXPECT_EQ(tabs._wheel_accum_y, 0);
    // 720 at once: two steps, stopped at the first tab; 500 leaves 140.
    EXPECT_TRUE(wheel_on_bar(720));
    EXPECT_EQ(tabs.tabs()->currentIndex(), 0);
    EXPECT_TRUE(wheel_on_bar(-500));
    EXPECT_EQ(tabs.tabs()->currentIndex(), 1);
    EXPECT_EQ(tabs._wheel_accum_y, -140);
    // A touchpad's pixel delta counts when there is no angle.
    tabs._wheel_accum_y = 0;
    EXPECT_TRUE(wheel_on_bar(0, QPoint(0, -400)));
    EXPECT_EQ(tabs.tabs()->currentIndex(), 2);
    EXPECT_FALSE(wheel_on_bar(0));
    // Forged deltas of 2^31 - 1, again and again: the sum stays in range, the tab at the edge.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(wheel_on_bar(std::numeric_limits<int>::max()));
    EXPECT_EQ(tabs.tabs()->currentIndex(), 0);
    EXPECT_LT(std::abs(tabs._wheel_accum_y), 360);
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(wheel_on_bar(-std::numeric_limits<int>::max()));
    EXPECT_EQ(tabs.tabs()->currentIndex(), 3);
    EXPECT_LT(std::abs(tabs._wheel_accum_y), 360);
    // One tab: the bar's own handling.
    tabs.apply_snapshot(QVariantList{pl_entry(0, "Default", {})}, 0);
    EXPECT_FALSE(wheel_on_bar(720));
}

TEST_F(MultiPlaylistsWidgetTest, TheTabMenuSendsItsChoiceWithThePlaylistUnderThePointer) {
    snapshot(3);
    commands.clear();
    QSignalSpy menu_triggered(tabs.playlist_tabs_menu, &QMenu::triggered);
    QTabBar* bar = tabs.bar();
    // A right click over tab `index` (-1: the tab widget beside the tabs), choosing `cmd`.
    const auto choose = [&](int index, const QString& cmd) {
        commands.clear();
        test::pick_from_next_menu(cmd);
        if (index >= 0)
            test::right_click(bar, bar->tabRect(index).center());
        else
            test::right_click(tabs.tabs(), QPoint(tabs.tabs()->width() - 4, bar->height() / 2));
        return sent();
    };
    using Sent = QList<QPair<QString, QString>>;
    struct Case {
        int index;
        const char* cmd;
        Sent expected;
    };
    const std::vector<Case> cases{
        {1, "CMD_CLOSE_TABS_RIGHT", {{"CMD_CLOSE", "7"}, {"CMD_CLOSE", "9"}}},
        {3, "CMD_CLOSE_TABS_RIGHT", {}},
        {2, "CMD_RENAME", {{"CMD_RENAME", "7"}}},  // not the current tab: its own id
        {1, "CMD_SAVE", {{"CMD_SAVE", "3"}}},
        {0, "CMD_CLOSE", {{"CMD_CLOSE", "0"}}},
        {2, "CMD_NEW", {{"CMD_NEW", "7"}}},
        {-1, "CMD_OPEN", {{"CMD_OPEN", "3"}}},
        {-1, "CMD_CLEAR_ALL", {{"CMD_CLEAR_ALL", "3"}}},
        {-1, "CMD_CLOSE", {}},  // disabled away from a tab
        {1, "", {}},            // dismissed
    };
    for (const Case& c : cases) EXPECT_EQ(choose(c.index, QString::fromLatin1(c.cmd)), c.expected) << c.index << c.cmd;
    EXPECT_EQ(menu_triggered.count(), 0);
    EXPECT_FALSE(tabs.playlist_tabs_menu->signalsBlocked());
    EXPECT_EQ(tabs.tabs()->count(), 4);

    // A tab whose id is empty is left out of the expansion.
    tabs.bar()->setTabData(3, QString());
    EXPECT_EQ(choose(1, "CMD_CLOSE_TABS_RIGHT"), (Sent{{"CMD_CLOSE", "7"}}));

    // Screenshots: the tab bar with several playlists, and its menu open.
    EXPECT_FALSE(test::save_screenshot(&tabs, QStringLiteral("playlist_tabs")).isEmpty());
    QString shot;
    test::when_shown([] { return QApplication::activePopupWidget(); }, [&](QWidget* menu) {
        shot = test::save_screenshot(menu, QStringLiteral("playlist_tabs_menu"));
        menu->close();
    });
    test::right_click(bar, bar->tabRect(1).center());
    EXPECT_FALSE(shot.isEmpty());
}

TEST_F(MultiPlaylistsWidgetTest, ASnapshotOrTheWindowsEndDuringAMenuLeavesNothingDangling) {
    auto* owner = new QWidget;
    auto* inner = new MultiPlaylistsWidget(owner);
    inner->apply_snapshot(QVariantList{pl_entry(0, "Default", {item(1, "Intro")}), pl_entry(3, "Dune", {item(31, "Dune 1")})}, 0);
    owner->resize(400, 300);
    owner->show();
    ASSERT_TRUE(test::wait_exposed(owner));
    QSignalSpy inner_cmds(inner, &MultiPlaylistsWidget::playlist_tracks_context_action_signal);

    // The track menu open while a snapshot replaces its list, then a choice.
    PlaylistWidget* page = inner->active_widget();
    const QPointer<PlaylistWidget> gone(page);
    test::when_shown([] { return QApplication::activePopupWidget(); }, [&](QWidget* menu) {
        inner->apply_snapshot(QVariantList{pl_entry(0, "Default", {})}, 0);
        QTimer::singleShot(0, menu, [menu] { QTest::keyClick(menu, Qt::Key_Down); QTest::keyClick(menu, Qt::Key_Return); });
    });
    // Asked for as the right button asks; the button's release would go to a list gone by then.
    Q_EMIT page->view()->customContextMenuRequested(QPoint(30, 10));
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
    EXPECT_EQ(inner_cmds.count(), 0);

    // The tab menu open while the whole window goes.
    const QPointer<MultiPlaylistsWidget> alive(inner);
    test::when_shown([] { return QApplication::activePopupWidget(); }, [&](QWidget*) { owner->deleteLater(); });
    Q_EMIT inner->bar()->customContextMenuRequested(inner->bar()->tabRect(0).center());
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());
}


// A snapshot of long lists: each tab's rows are made across GUI events, and every event that comes
// meanwhile leaves the tabs as it leaves tabs whose rows were made at once (the same rows, order,
// marks and scroll).
class LongSnapshotTest : public ::testing::Test {
protected:
    static constexpr int kRows = 12000;
    struct Tabs {
        MultiPlaylistsWidget widget;
        Tabs() {
            widget.resize(600, 360);
            widget.show();
        }
        bool filling() const {
            for (int i = 0; i < widget.tabs()->count(); ++i)
                if (auto* l = qobject_cast<PlaylistWidget*>(widget.tabs()->widget(i)); l && l->filling()) return true;
            return false;
        }
        // Per tab: caption, rows (id and title), playing track, scroll; then the current tab.
        QStringList state() const {
            QStringList out;
            for (int i = 0; i < widget.tabs()->count(); ++i) {
                auto* l = qobject_cast<PlaylistWidget*>(widget.tabs()->widget(i));
                QString rows;
                for (const TrackRow& r : l->_model->rows()) rows += QString::number(r.track_id) + ':' + r.title + ';';
                out << widget.tabs()->tabText(i) << rows
                    << QString::number(l->_model->playing_track_id().value_or(-1))
                    << QString::number(l->view()->verticalScrollBar()->value());
            }
            out << widget.get_active_playlist_id();
            return out;
        }
    };
    static QList<TrackListItem> long_list(std::int64_t first) {
        QList<TrackListItem> rows;
        for (int i = 0; i < kRows; ++i) rows << item(first + i, QStringLiteral("Part %1").arg(first + i));
        return rows;
    }
    // The service's shape (an item list per playlist), or one value per row, which is read at once.
    static QVariant snapshot(bool items) {
        QVariantList out;
        for (const auto& [pid, name] : std::vector<std::pair<std::int64_t, QString>>{{1, "Odyssey"}, {2, "Iliad"}}) {
            const QList<TrackListItem> rows = long_list(pid * 100000);
            if (items) {
                out << pl_entry(pid, name, rows);
                continue;
            }
            QVariantList values;
            for (const TrackListItem& r : rows) values << QVariant::fromValue(r);
            out << QVariant(QVariantList{QVariant::fromValue<qlonglong>(pid), name, values});
        }
        return out;
    }
};

TEST_F(LongSnapshotTest, EventsDuringTheFillApplyInOrderAsOnRowsMadeAtOnce) {
    TrackListItem renamed = item(200050, QStringLiteral("Renamed"));
    renamed.meta_ver = 3;
    const QList<TrackListItem> more{item(900001, "Extra 1"), item(900002, "Extra 2")};
    struct Case {
        const char* name;
        std::function<void(MultiPlaylistsWidget&)> events;
    };
    const std::vector<Case> cases{
        {"nothing", [](MultiPlaylistsWidget&) {}},
        {"rows removed", [](MultiPlaylistsWidget& t) { t.remove_tracks(2, {200000, 206000, 211999}); }},
        {"rows moved then reordered",
         [](MultiPlaylistsWidget& t) {
             t.move_tracks(2, {211990, 200010}, 2);
             t.reorder_tracks(1, {100005, 100004});
         }},
        {"metadata refreshed", [&](MultiPlaylistsWidget& t) { t.apply_tracks_meta(2, QVariant::fromValue(QList<TrackListItem>{renamed})); }},
        {"rows added then removed",
         [&](MultiPlaylistsWidget& t) {
             t.append_tracks(1, more);
             t.remove_tracks(1, {100000});
         }},
        {"playing row centred, then a hidden tab's",
         [](MultiPlaylistsWidget& t) {
             t.set_now_playing(QStringLiteral("207000"), QStringLiteral("2"));
             t.set_now_playing(QStringLiteral("109000"), QStringLiteral("1"));
         }},
        {"failed row brought into view", [](MultiPlaylistsWidget& t) { t.set_track_failed("208000", "2", "gone"); }},
        {"tab cleared", [](MultiPlaylistsWidget& t) { t.clear_tracks(2); }},
        {"snapshot replaced",
         [](MultiPlaylistsWidget& t) { t.apply_snapshot(QVariantList{pl_entry(4, "Aeneid", {item(1, "One")})}, 4); }},
    };
    // Made once: every case gets the same two snapshots, and making them costs more than a case.
    const QVariant items = snapshot(true), values = snapshot(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tabs stepped, whole;
        ASSERT_TRUE(test::wait_exposed(&stepped.widget));
        ASSERT_TRUE(test::wait_exposed(&whole.widget));
        stepped.widget.apply_snapshot(items, 2);
        whole.widget.apply_snapshot(values, 2);
        // The delivery returned with the rows still to make, and the rows read at once are whole.
        ASSERT_TRUE(stepped.filling());
        ASSERT_FALSE(whole.filling());
        c.events(stepped.widget);
        c.events(whole.widget);
        ASSERT_TRUE(test::run_gui_until([&] { return !stepped.filling(); }));
        QApplication::processEvents();
        EXPECT_EQ(stepped.state(), whole.state());
    }
}

TEST_F(LongSnapshotTest, LookupsDuringTheFillSeeTheWholeList) {
    Tabs tabs;
    ASSERT_TRUE(test::wait_exposed(&tabs.widget));
    tabs.widget.apply_snapshot(snapshot(true), 1);
    ASSERT_TRUE(tabs.filling());
    // A lookup made while the rows are made: the playing track's title, the list to play from.
    const auto view = tabs.widget.get_track_view_by_id(QStringLiteral("2"), QStringLiteral("211000"));
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->first.title, QStringLiteral("Part 211000"));
    EXPECT_FALSE(tabs.widget.get_track_view_by_id(QStringLiteral("2"), QStringLiteral("100000")).has_value());
    const auto ids = tabs.widget.get_current_playlist_tracks_ids();
    ASSERT_TRUE(ids.has_value());
    ASSERT_EQ(ids->size(), static_cast<size_t>(kRows));
    EXPECT_EQ(ids->front(), 100000);
    EXPECT_EQ(ids->back(), 100000 + kRows - 1);
    // Removing the unselected needs what the search shows: the rows are made first.
    tabs.widget.set_filter_text(QStringLiteral("part 10001"));
    EXPECT_EQ(tabs.widget.get_unselected_track_ids(), (Ids{100010, 100011, 100012, 100013, 100014, 100015, 100016, 100017, 100018, 100019}));
    EXPECT_TRUE(test::run_gui_until([&] { return !tabs.filling(); }));
    EXPECT_EQ(tabs.widget._get_widget_by_pid(2)->_model->rows().size(), static_cast<size_t>(kRows));
}

}  // namespace
}  // namespace vantoli
