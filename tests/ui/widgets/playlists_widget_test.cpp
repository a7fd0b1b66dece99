// The playlist tabs: snapshots and service events change the tabs without sending commands
// back, the listener's tab changes and tab menu choices leave as commands with their playlist,
// and the totals line follows statistics and progress.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include "support/desktop_widgets.h"
#include "vantoli/ui/widgets/playlists_widget.h"

namespace vantoli {
namespace {

TrackListItem item(std::int64_t id, const QString& title) {
    TrackListItem t;
    t.track_id = id;
    t.path = QStringLiteral("/books/%1.mp3").arg(id);
    t.title = title;
    t.artist = QStringLiteral("Narrator");
    t.dur_ms = 125000 + id * 1000;
    t.ext = QStringLiteral("mp3");
    return t;
}

QVariant snapshot_playlist(std::int64_t pid, const QString& name, const QList<TrackListItem>& rows) {
    return QVariant(QVariantList{QVariant::fromValue<qlonglong>(pid), name, QVariant::fromValue(rows)});
}

class MultiPlaylistsWidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        tabs.resize(560, 300);
        tabs.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&tabs));
    }
    void snapshot(std::int64_t active) {
        // Playlist 0 is listed last on purpose: its tab is kept first all the same.
        tabs.apply_snapshot(QVariantList{snapshot_playlist(3, "Dune", {item(31, "Dune 1"), item(32, "Dune 2")}),
                                         snapshot_playlist(7, "Emma", {item(71, "Emma 1")}),
                                         snapshot_playlist(9, "Kim", {}),
                                         snapshot_playlist(0, "Default", {item(1, "Intro")})},
                            active);
    }
    QStringList captions() const {
        QStringList out;
        for (int i = 0; i < tabs.tabs()->count(); ++i) out << tabs.tabs()->tabText(i);
        return out;
    }
    MultiPlaylistsWidget tabs;
    QSignalSpy commands{&tabs, &MultiPlaylistsWidget::playlist_context_action_signal};
};

TEST_F(MultiPlaylistsWidgetTest, ASnapshotRebuildsTheTabsSilentlyAndMakesTheActiveOneCurrent) {
    std::vector<std::int64_t> asked;
    tabs.request_playlist_stats = [&](std::int64_t pid) { asked.push_back(pid); };
    snapshot(7);
    EXPECT_EQ(captions(), (QStringList{"Default", "Dune", "Emma", "Kim"}));
    EXPECT_EQ(tabs.get_active_playlist_id(), QStringLiteral("7"));
    EXPECT_EQ(tabs._get_widget_by_pid(3)->_model->rows().size(), 2u);
    EXPECT_EQ(commands.count(), 0);
    // The totals are asked for on the next turn of the event loop, not inside the snapshot.
    EXPECT_TRUE(asked.empty());
    QTRY_COMPARE(asked.size(), size_t{1});
    EXPECT_EQ(asked.front(), 7);

    snapshot(0);  // a second snapshot replaces everything
    EXPECT_EQ(tabs.tabs()->count(), 4);
    EXPECT_EQ(tabs.get_active_playlist_id(), QStringLiteral("0"));
    EXPECT_EQ(commands.count(), 0);
}

TEST_F(MultiPlaylistsWidgetTest, ServiceEventsChangeTabsWithoutCommandsAndListenersChangesSendThem) {
    snapshot(3);
    tabs.add_playlist(7, "Emma (abridged)");  // known: only the caption changes
    tabs.add_playlist(12, "New");
    tabs.rename_playlist(9, "Kim II");
    tabs.rename_playlist(44, "nobody");
    EXPECT_EQ(captions(), (QStringList{"Default", "Dune", "Emma (abridged)", "Kim II", "New"}));
    tabs.set_active_playlist(9);
    EXPECT_EQ(tabs.get_active_playlist_id(), QStringLiteral("9"));
    tabs.remove_playlist(3);
    EXPECT_FALSE(tabs.get_tab_name_by_pid(3).has_value());
    EXPECT_EQ(tabs.get_tab_name_by_pid(9), std::optional<QString>(QStringLiteral("Kim II")));
    EXPECT_EQ(commands.count(), 0);

    tabs.tabs()->tabBar()->setCurrentIndex(0);  // the listener's choice
    ASSERT_EQ(commands.count(), 1);
    EXPECT_EQ(commands.at(0).at(0).toString(), QStringLiteral("CMD_SET_ACTIVE"));
    EXPECT_EQ(commands.at(0).at(1).toMap(), (QVariantMap{{"PID", QStringLiteral("0")}}));
}

TEST_F(MultiPlaylistsWidgetTest, TrackEventsReachOnlyTheirTab) {
    snapshot(3);
    tabs.append_tracks(3, {item(33, "Dune 3"), item(34, "Dune 4")});
    tabs.append_tracks(55, {item(551, "lost")});
    tabs.remove_tracks(3, {31});
    tabs.sort_order_chunk(3, 1, 0, {34, 33});
    std::vector<std::int64_t> ids;
    for (const TrackRow& r : tabs._get_widget_by_pid(3)->_model->rows()) ids.push_back(r.track_id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{34, 33, 32}));
    tabs.apply_tracks_meta(3, QVariant::fromValue(QList<TrackListItem>{item(32, "Dune, part two")}));
    EXPECT_EQ(tabs._get_widget_by_pid(3)->_model->row_by_id(32)->title, QStringLiteral("Dune, part two"));
    // Rows as plain value lists, one of them short: the good one is applied.
    tabs.apply_tracks_meta(3, QVariantList{QVariantList{33, "/books/33.mp3", 1, "Dune III", "", "", 0, 0, 0, 0, 0, ""},
                                           QVariantList{34, "/x"}});
    EXPECT_EQ(tabs._get_widget_by_pid(3)->_model->row_by_id(33)->title, QStringLiteral("Dune III"));

    tabs._get_widget_by_pid(3)->view()->selectRow(1);
    EXPECT_EQ(tabs.get_selected_track_ids(), (std::vector<std::int64_t>{33}));
    EXPECT_EQ(tabs.get_unselected_track_ids(), (std::vector<std::int64_t>{34, 32}));

    tabs.set_now_playing("32", "7");  // no such track there: the tab switches, nothing is marked
    EXPECT_EQ(tabs.get_active_playlist_id(), QStringLiteral("7"));
    tabs.set_now_playing("32", "3");
    ASSERT_TRUE(tabs.current_playing_track.has_value());
    EXPECT_EQ(tabs.current_playing_track->value("pid").toString(), QStringLiteral("3"));
    EXPECT_EQ(tabs.current_playing_track->value("tid").toLongLong(), 32);
    const auto view = tabs.get_track_view_by_id(" 3 ", "32");
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->first.title, QStringLiteral("Dune, part two"));
    EXPECT_FALSE(tabs.get_track_view_by_id("3", "").has_value());
    EXPECT_FALSE(tabs.get_track_view_by_id("3", "x").has_value());
    EXPECT_EQ(commands.count(), 0);
}

TEST_F(MultiPlaylistsWidgetTest, TheTotalsLineShowsStatisticsOrTheRunningJob) {
    std::vector<std::int64_t> asked;
    tabs.request_playlist_stats = [&](std::int64_t pid) { asked.push_back(pid); };
    snapshot(3);
    tabs.on_playlist_stats(3, 12, 3723000, 5 * 1048576);
    EXPECT_TRUE(tabs.stats_label()->text().contains(QStringLiteral("1:02:03")));
    EXPECT_TRUE(tabs.stats_label()->text().contains(QStringLiteral("5.0 MB")));
    tabs.progress_event(QVariantList{3, 0, "add", 4, 10});
    EXPECT_TRUE(tabs.stats_label()->text().contains(QStringLiteral("4 of 10")));
    test::save_screenshot(&tabs, QStringLiteral("playlist_tabs_progress"));
    asked.clear();
    tabs.progress_event(QVariantList{3, 0, "add", 10, 10});  // done: fresh totals are asked for
    EXPECT_EQ(asked, (std::vector<std::int64_t>{3}));
    EXPECT_TRUE(tabs.stats_label()->text().contains(QStringLiteral("1:02:03")));
    tabs.on_playlist_stats(7, 1, 1000, 10);  // another playlist's totals leave the line alone
    EXPECT_TRUE(tabs.stats_label()->text().contains(QStringLiteral("1:02:03")));
    EXPECT_THROW(tabs.progress_event(QVariantList{"three", 0, "add", 1, 2}), std::exception);
    EXPECT_EQ(tabs.get_active_playlist_id(), QStringLiteral("3"));
    tabs.set_filter_text(QStringLiteral("dune 2"));
    EXPECT_EQ(tabs.active_widget()->view()->model()->rowCount(), 1);
    test::save_screenshot(&tabs, QStringLiteral("playlist_tabs"));
}

TEST_F(MultiPlaylistsWidgetTest, TheTabMenuSendsItsChoiceWithThePlaylistUnderThePointer) {
    snapshot(0);
    QSignalSpy menu_triggered(tabs.playlist_tabs_menu, &QMenu::triggered);
    QTabBar* bar = tabs.tabs()->tabBar();
    auto open_over = [&](int index, const QString& cmd) {
        commands.clear();
        test::pick_from_next_menu(cmd);
        tabs.show_tab_menu(index >= 0 ? bar->tabRect(index).center() : QPoint(bar->width() - 2, 2), true);
    };
    struct Case {
        int over;
        const char* cmd;
        QList<QPair<QString, QString>> sent;
    };
    const std::vector<Case> cases{
        {1, "CMD_CLOSE_TABS_RIGHT", {{"CMD_CLOSE", "7"}, {"CMD_CLOSE", "9"}}},
        {3, "CMD_CLOSE_TABS_RIGHT", {}},
        {2, "CMD_RENAME", {{"CMD_RENAME", "7"}}},  // not the current tab: its own id
        {1, "CMD_SAVE", {{"CMD_SAVE", "3"}}},
        {1, "CMD_CLOSE", {{"CMD_CLOSE", "3"}}},
        {2, "CMD_NEW", {{"CMD_NEW", "7"}}},
        {-1, "CMD_OPEN", {{"CMD_OPEN", "0"}}},
        {-1, "CMD_CLEAR_ALL", {{"CMD_CLEAR_ALL", "0"}}},
        {-1, "CMD_CLOSE", {}},  // disabled away from a tab
        {1, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " over " + std::to_string(c.over));
        open_over(c.over, QString::fromLatin1(c.cmd));
        QList<QPair<QString, QString>> sent;
        for (const auto& call : commands) sent.append({call.at(0).toString(), call.at(1).toMap().value("PID").toString()});
        EXPECT_EQ(sent, c.sent);
    }
    // Each choice went out once: the menu's own signal stayed silent while it was shown here.
    EXPECT_EQ(menu_triggered.count(), 0);
    EXPECT_FALSE(tabs.playlist_tabs_menu->signalsBlocked());
    // The tabs themselves changed nothing: closing is the service's to do.
    EXPECT_EQ(tabs.tabs()->count(), 4);
}

}  // namespace
}  // namespace vantoli
