// The track list and the tabs over the whole application in the test's private HOME, with real
// input: chapters dropped from outside join the playlist and the line under the tabs shows the
// service's totals; a double click plays the chapter clicked (the list keeps its place) and Enter
// on a Ctrl-moved current row plays that row; typing narrows the list; a dragged row lands above
// its drop target in the list and in the service's playlist; Delete removes the selection through
// the service; three wheel notches over the tab bar switch one tab with one activation; closing
// the tabs to the right closes the playlists there.

#include <gtest/gtest.h>

#include <QDragEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QProcess>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "playlists_window_fixture.h"
#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/desktop_widgets.h"
#include "vantoli/app/app_context.h"

namespace vantoli {
namespace {

using Ids = std::vector<std::int64_t>;

class DesktopTracksE2e : public test::DesktopAppTest<test::PlaylistsTestWindow> {
protected:
    void SetUp() override {
        start_application();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(test::run_gui_until([&] { return tabs()->get_tab_name_by_pid(0).has_value(); }));
        w.win.window.resize(720, 640);
        w.win.window.show();
        ASSERT_TRUE(test::wait_exposed(&w.win.window));
    }

    MultiPlaylistsWidget* tabs() { return w.win.tabs; }
    PlaylistWidget* list(std::int64_t pid = 0) { return tabs()->_get_widget_by_pid(pid); }
    QWidget* port(std::int64_t pid = 0) { return list(pid)->view()->viewport(); }
    QRect row_rect(int row, std::int64_t pid = 0) {
        return list(pid)->view()->visualRect(list(pid)->view()->model()->index(row, 0));
    }
    std::int64_t id_at(int row, std::int64_t pid = 0) {
        return list(pid)->view()->model()->index(row, 0).data(TrackListModel::TrackIdRole).toLongLong();
    }
    // A drop as the window system delivers it: enter, move, drop.
    bool drop(QMimeData* mime, const QPoint& at) {
        QDragEnterEvent enter(at, Qt::MoveAction, mime, Qt::LeftButton, {});
        QApplication::sendEvent(port(), &enter);
        QDragMoveEvent move(at, Qt::MoveAction, mime, Qt::LeftButton, {});
        QApplication::sendEvent(port(), &move);
        QDropEvent dropped(at, Qt::MoveAction, mime, Qt::LeftButton, {});
        QApplication::sendEvent(port(), &dropped);
        return dropped.isAccepted();
    }
    std::optional<std::int64_t> playing() {
        if (!tabs()->current_playing_track) return std::nullopt;
        return tabs()->current_playing_track->value("tid").toLongLong();
    }
    std::size_t sent_to_service(std::int64_t opcode) {
        w.settle();
        return w.tap->matching([opcode](const BusMessage& m) { return m.sender == T_UI && m.opcode == opcode; }).size();
    }
};

TEST_F(DesktopTracksE2e, ChaptersAreDroppedPlayedFilteredMovedAndRemovedThroughTheService) {
    QList<QUrl> urls;
    for (int i = 1; i <= 5; ++i) {
        AudioParams p;
        p.seconds = 20.0;
        p.silence = true;
        p.file_name = QStringLiteral("chapter%1.wav").arg(i);
        p.tags.title = QStringLiteral("Chapter %1").arg(i);
        urls << QUrl::fromLocalFile(generate_audio(dir.path(), p));
    }
    // Dropped from outside, with a web address the list leaves out.
    QMimeData files;
    urls << QUrl(QStringLiteral("https://example.org/not-a-file.mp3"));
    files.setUrls(urls);
    ASSERT_TRUE(drop(&files, QPoint(20, 20)));
    ASSERT_TRUE(test::run_gui_until([&] { return list()->_model->rowCount() == 5; }));
    ASSERT_TRUE(test::run_gui_until([&] { return tabs()->stats_label()->text().startsWith(QStringLiteral("5 tracks / ")); }))
        << tabs()->stats_label()->text().toStdString();

    // A second playlist through the service: its tab comes after Default.
    w.bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_PLAYLIST, QVariantList{"Second"}, 0, T_UI, T_CLI));
    ASSERT_TRUE(test::run_gui_until([&] { return tabs()->tabs()->count() == 2; }));
    EXPECT_EQ(tabs()->tabs()->tabText(0), QStringLiteral("Default"));
    // The service makes a new playlist the active one; the listener goes back to Default.
    ASSERT_TRUE(test::run_gui_until([&] { return tabs()->get_active_playlist_id() != QLatin1String("0"); }));
    QTest::mouseClick(tabs()->bar(), Qt::LeftButton, {}, tabs()->bar()->tabRect(0).center());
    ASSERT_TRUE(test::run_gui_until([&] { return tabs()->get_active_playlist_id() == QLatin1String("0") && w.settle(); }));

    // A double click plays that chapter: marked, the list where it was.
    const std::int64_t second = id_at(1);
    const int scrolled = list()->view()->verticalScrollBar()->value();
    test::double_click(port(), row_rect(1).center());
    ASSERT_TRUE(test::run_gui_until([&] { return playing() == second; }));
    EXPECT_TRUE(list()->view()->model()->index(1, 0).data(TrackListModel::PlayingRole).toBool());
    EXPECT_EQ(list()->view()->verticalScrollBar()->value(), scrolled);

    // Enter on a current row moved with Ctrl (the selection left behind) plays that row.
    QTest::mouseClick(port(), Qt::LeftButton, {}, row_rect(0).center());
    QTest::keyClick(list()->view(), Qt::Key_Down, Qt::ControlModifier);
    QTest::keyClick(list()->view(), Qt::Key_Down, Qt::ControlModifier);
    const std::int64_t third = id_at(2);
    QTest::keyClick(list()->view(), Qt::Key_Return);
    ASSERT_TRUE(test::run_gui_until([&] { return playing() == third; }));
    test::save_screenshot(&w.win.window, QStringLiteral("desktop_tracks_playing"));

    // Typing narrows the list.
    QTest::keyClicks(w.win.search, QStringLiteral("chapter4"));
    ASSERT_TRUE(test::run_gui_until([&] { return list()->view()->model()->rowCount() == 1; }));
    test::save_screenshot(&w.win.window, QStringLiteral("desktop_tracks_filtered"));
    w.win.search->clear();
    ASSERT_TRUE(test::run_gui_until([&] { return list()->view()->model()->rowCount() == 5; }));

    // The first row dragged onto the gap above the fourth lands between the third and the fourth,
    // in the list and in the service's playlist.
    const Ids before = list()->get_tracks_ids();
    const Ids expected{before[1], before[2], before[0], before[3], before[4]};
    QTest::mouseClick(port(), Qt::LeftButton, {}, row_rect(0).center());
    std::unique_ptr<QMimeData> own(list()->_model->mimeData({list()->_model->index(0, 0)}));
    ASSERT_TRUE(drop(own.get(), row_rect(3).topLeft() + QPoint(20, 1)));
    EXPECT_EQ(list()->get_tracks_ids(), expected);
    ASSERT_TRUE(test::run_gui_until([&] { return sent_to_service(PL_MOVE_TRACKS) == 1; }));
    w.main_router->request_initial_state();  // a fresh snapshot: the service's own order
    ASSERT_TRUE(test::run_gui_until([&] { return list() && list()->get_tracks_ids() == expected; }));

    // Delete removes the selection through the service.
    QTest::mouseClick(port(), Qt::LeftButton, {}, row_rect(4).center());
    QTest::keyClick(list()->view(), Qt::Key_Delete);
    ASSERT_TRUE(test::run_gui_until([&] { return list()->_model->rowCount() == 4; }));
    EXPECT_EQ(list()->get_tracks_ids(), (Ids{expected[0], expected[1], expected[2], expected[3]}));

    // Three notches over the tab bar towards the last tab: one switch, one activation.
    const std::size_t activations = sent_to_service(PL_SET_ACTIVE);
    QTabBar* bar = tabs()->bar();
    for (int i = 0; i < 3; ++i) {
        QWheelEvent e(QPointF(10, 5), bar->mapToGlobal(QPoint(10, 5)), QPoint(), QPoint(0, -120), Qt::NoButton, {},
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(bar, &e);
    }
    EXPECT_EQ(tabs()->tabs()->currentIndex(), 1);
    ASSERT_TRUE(test::run_gui_until([&] { return sent_to_service(PL_SET_ACTIVE) == activations + 1; }));
    test::save_screenshot(&w.win.window, QStringLiteral("desktop_tracks_second_tab"));

    // "Close Playlist's to the right" from Default's tab closes Second.
    test::pick_from_next_menu(QStringLiteral("CMD_CLOSE_TABS_RIGHT"));
    test::right_click(bar, bar->tabRect(0).center());
    ASSERT_TRUE(test::run_gui_until([&] { return tabs()->tabs()->count() == 1; }));
    EXPECT_EQ(tabs()->tabs()->tabText(0), QStringLiteral("Default"));
}

}  // namespace
}  // namespace vantoli
