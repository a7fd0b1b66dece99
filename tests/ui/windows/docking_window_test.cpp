// Docking of shell windows to the main window, one tick at a time.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <memory>

#include "support/wait.h"
#include "vantoli/ui/windows/base_main_window.h"
#include "vantoli/ui/windows/base_window.h"

namespace vantoli {
namespace {

struct DockFixture {
    DockFixture() : main(std::make_unique<Main_Window>("x")) {
        main->setGeometry(400, 300, 900, 660);
        main->show();
        editor = new BaseWindow(std::nullopt, "EQ", main.get());
        editor->resize(300, 200);
        editor->show();
        main->hostling_windows.insert("7", editor);
        main->_dock_motion_idle();  // showing moved the window; start from the idle cadence
    }
    QRect m() const { return main->geometry(); }
    std::unique_ptr<Main_Window> main;
    BaseWindow* editor = nullptr;
};

TEST(Docking, AWindowNearASnapPlaceDocksAndFollowsTheMainWindow) {
    DockFixture f;
    const QRect m = f.m();
    // 20 px (Manhattan) from the bottom place: within the 30 px snap distance.
    f.editor->move(m.left() + 12, m.bottom() + 8);
    f.main->start_docking_sync(" 7 ");
    ASSERT_TRUE(f.main->_dock_timers.contains("7"));
    QPointer<QTimer> timer = f.main->_dock_timers["7"];
    // The start runs the ticks that dock it, then the timer rests.
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 10);
    QTRY_VERIFY_WITH_TIMEOUT(!f.main->_dock_fast_mode && !timer->isActive(), HANG_GUARD_MS);
    EXPECT_TRUE(f.editor->_is_docked);
    EXPECT_EQ(f.editor->_dock_side, QString("bottom"));
    EXPECT_EQ(f.editor->pos(), QPoint(m.left(), m.bottom()));
    EXPECT_EQ(f.editor->_dock_pos, QPoint(m.left(), m.bottom()));

    // The main window moves: the timers tick and bring the editor along; the place it snapped at
    // stays its reference. 180 ms after the last motion they rest again.
    f.main->move(f.main->pos() + QPoint(100, 50));
    EXPECT_TRUE(f.main->_dock_fast_mode);
    EXPECT_TRUE(timer->isActive());
    QTRY_COMPARE_WITH_TIMEOUT(f.editor->pos(), QPoint(f.m().left(), f.m().bottom()), HANG_GUARD_MS);
    EXPECT_EQ(f.editor->_dock_pos, QPoint(m.left(), m.bottom()));
    QTRY_VERIFY_WITH_TIMEOUT(!timer->isActive(), HANG_GUARD_MS);

    // Made 40 px taller by its bottom edge, which does not move the window: the editor goes down
    // with the edge.
    f.main->resize(f.main->width(), f.main->height() + 40);
    EXPECT_TRUE(timer->isActive());
    QTRY_COMPARE_WITH_TIMEOUT(f.editor->pos(), QPoint(f.m().left(), f.m().bottom()), HANG_GUARD_MS);
    QTRY_VERIFY_WITH_TIMEOUT(!timer->isActive(), HANG_GUARD_MS);

    // The listener moves it away: undocked, and the ticks far from every place leave it so.
    f.editor->move(f.m().center());
    f.main->_on_child_moved("7");
    EXPECT_FALSE(f.editor->_is_docked);
    EXPECT_TRUE(timer->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!timer->isActive(), HANG_GUARD_MS);
    EXPECT_FALSE(f.editor->_is_docked);
    EXPECT_FALSE(f.editor->_dock_side.has_value());
    EXPECT_EQ(f.editor->pos(), f.m().center());
}

// Docked on the top or the left, the editor's place hangs on its own size: an editor that grows
// (its plug-in asked for more room) moves up or left with no motion of the main window.
TEST(Docking, AnEditorThatChangesSizeKeepsItsSideAndTheTimersRestAfter) {
    DockFixture f;
    f.editor->_is_docked = true;
    f.editor->_dock_side = QString("top");
    f.main->start_docking_sync("7");
    QPointer<QTimer> timer = f.main->_dock_timers["7"];
    QTRY_COMPARE_WITH_TIMEOUT(f.editor->pos(), QPoint(f.m().left(), f.m().top() - f.editor->height()), HANG_GUARD_MS);
    QTRY_VERIFY_WITH_TIMEOUT(!timer->isActive(), HANG_GUARD_MS);
    f.editor->resize(f.editor->width(), f.editor->height() + 60);
    EXPECT_TRUE(timer->isActive());
    QTRY_COMPARE_WITH_TIMEOUT(f.editor->pos(), QPoint(f.m().left(), f.m().top() - f.editor->height()), HANG_GUARD_MS);
    QTRY_VERIFY_WITH_TIMEOUT(!timer->isActive(), HANG_GUARD_MS);
    // Hidden and shown again (as the tray brings it back): the ticks run for the show too.
    f.editor->hide();
    QTRY_VERIFY_WITH_TIMEOUT(!timer->isActive(), HANG_GUARD_MS);
    f.editor->show();
    EXPECT_TRUE(timer->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!timer->isActive(), HANG_GUARD_MS);
}

TEST(Docking, SnapPlacesAreTriedLeftRightTopBottomAndOnlyStrictlyWithinTheDistance) {
    DockFixture f;
    const QRect m = f.m();
    const int w = f.editor->width(), h = f.editor->height();
    struct Case {
        QPoint at;
        const char* side;
        QPoint docked_at;
    };
    const Case cases[] = {
        {{m.left() - w + 29, m.top()}, "left", {m.left() - w, m.top()}},
        {{m.right() + 20, m.top() + 9}, "right", {m.right(), m.top()}},
        {{m.right() + 20, m.top() + 10}, nullptr, {}},  // 30 from the right place
        {{m.left() + 5, m.top() - h - 5}, "top", {m.left(), m.top() - h}},
        {{m.left(), m.bottom() + 29}, "bottom", {m.left(), m.bottom()}},
        {{m.left(), m.bottom() + 30}, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.side ? c.side : "none");
        f.editor->_is_docked = false;
        f.editor->move(c.at);
        f.main->_update_dock_position("7");
        if (c.side) {
            EXPECT_TRUE(f.editor->_is_docked);
            EXPECT_EQ(f.editor->_dock_side, QString(c.side));
            EXPECT_EQ(f.editor->pos(), c.docked_at);
        } else {
            EXPECT_FALSE(f.editor->_is_docked);
            EXPECT_EQ(f.editor->pos(), c.at);
        }
    }
}

// A window that is in range of the left place and nearer the top one still docks on the left:
// the first side in order wins.
TEST(Docking, TheFirstSideInRangeWinsOverANearerLaterOne) {
    DockFixture f;
    f.editor->setFixedSize(20, 20);  // both places within reach needs a small window
    const QRect m = f.m();
    // Left place (m.left-20, m.top), top place (m.left, m.top-20): the corner between them.
    f.editor->move(m.left() - 8, m.top() - 14);  // left: 12+14 = 26; top: 8+6 = 14
    f.main->_update_dock_position("7");
    EXPECT_EQ(f.editor->_dock_side, QString("left"));
    EXPECT_EQ(f.editor->pos(), QPoint(m.left() - 20, m.top()));
}

TEST(Docking, AnUnknownSideIsNotMovedAndRightDockingOverlapsTheLastColumn) {
    DockFixture f;
    f.editor->_is_docked = true;
    f.editor->_dock_side = QString("middle");
    f.editor->move(10, 10);
    f.main->_update_dock_position("7");
    EXPECT_EQ(f.editor->pos(), QPoint(10, 10));
    EXPECT_TRUE(f.editor->_is_docked);
    f.editor->_dock_side = QString("right");
    f.main->_update_dock_position("7");
    EXPECT_EQ(f.editor->geometry().left(), f.m().right());
    EXPECT_EQ(f.editor->geometry().top(), f.m().top());
}

TEST(Docking, TimersAreReplacedAndEndWithTheirWindowOrTheirId) {
    DockFixture f;
    f.main->start_docking_sync("7");
    QPointer<QTimer> first = f.main->_dock_timers["7"];
    f.main->start_docking_sync("7");
    QPointer<QTimer> second = f.main->_dock_timers["7"];
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_FALSE(first->isActive());
    EXPECT_TRUE(second->isActive());
    f.main->start_docking_sync("  ");  // blank ids do nothing
    EXPECT_EQ(f.main->_dock_timers.size(), 1);
    // Not in the registry: no timer is made; an earlier one of the id is stopped and forgotten,
    // so no motion starts it again.
    f.main->start_docking_sync("8");
    EXPECT_FALSE(f.main->_dock_timers.contains("8"));
    f.main->hostling_windows.remove("7");
    f.main->start_docking_sync("7");
    EXPECT_FALSE(f.main->_dock_timers.contains("7"));
    f.main->_dock_motion_ping();
    EXPECT_FALSE(second->isActive());
    f.main->hostling_windows.insert("7", f.editor);
    f.main->start_docking_sync("7");
    second = f.main->_dock_timers["7"];

    // An id that left the registry stops its timer at its next tick.
    f.main->hostling_windows.remove("7");
    f.main->_update_dock_position("7");
    EXPECT_FALSE(f.main->_dock_timers.contains("7"));
    EXPECT_FALSE(second->isActive());

    // A timer dies with its window; a cadence change then skips its entry.
    f.main->hostling_windows.insert("7", f.editor);
    f.main->start_docking_sync("7");
    delete f.editor;
    EXPECT_TRUE(f.main->_dock_timers.contains("7"));
    EXPECT_TRUE(f.main->_dock_timers["7"].isNull());
    f.main->_dock_motion_ping();
    f.main->_update_dock_position("7");  // a null entry in the registry: nothing happens
    EXPECT_TRUE(f.main->hostling_windows.contains("7"));
}

// Docked below by the main window: no snap test, no reference place; the docking keeps it there.
TEST(Docking, DockingBelowMarksAndPlacesAWindowOnceItExists) {
    DockFixture f;
    f.editor->move(5, 5);
    EXPECT_FALSE(f.main->_dock_plugin_window_bottom(" 9 "));
    EXPECT_FALSE(f.main->_dock_plugin_window_bottom(" "));
    EXPECT_TRUE(f.main->_dock_plugin_window_bottom(" 7 "));
    EXPECT_TRUE(f.editor->_is_docked);
    EXPECT_EQ(f.editor->_dock_side, QString("bottom"));
    EXPECT_FALSE(f.editor->_dock_pos.has_value());
    EXPECT_EQ(f.editor->pos(), QPoint(f.m().left(), f.m().bottom()));
    f.main->start_docking_sync("7");
    f.main->move(f.main->pos() + QPoint(30, 20));
    f.main->_update_dock_position("7");
    EXPECT_EQ(f.editor->pos(), QPoint(f.m().left(), f.m().bottom()));

    // The wait docks a window that appears while it runs, and gives up on one that never does.
    const int timers_before = static_cast<int>(f.main->findChildren<QTimer*>(Qt::FindDirectChildrenOnly).size());
    auto* late = new BaseWindow(std::nullopt, "LATE", f.main.get());
    late->move(1, 1);
    f.main->_dock_plugin_window_bottom_when_ready("8");
    f.main->_dock_plugin_window_bottom_when_ready("never");
    QTimer::singleShot(120, late, [&f, late] { f.main->hostling_windows.insert("8", late); });
    QTRY_VERIFY_WITH_TIMEOUT(late->_is_docked, HANG_GUARD_MS);
    EXPECT_EQ(late->pos(), QPoint(f.m().left(), f.m().bottom()));
    // Both waits end: their timers go.
    QTRY_COMPARE_WITH_TIMEOUT(static_cast<int>(f.main->findChildren<QTimer*>(Qt::FindDirectChildrenOnly).size()),
                              timers_before, HANG_GUARD_MS);
}

}  // namespace
}  // namespace vantoli
