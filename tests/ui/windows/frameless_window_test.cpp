// The frameless frame's hooks and cursor, and the plug-in editor window's drag.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "support/desktop_widgets.h"
#include "vantoli/ui/windows/base_main_window.h"
#include "vantoli/ui/windows/hostling_window.h"

namespace vantoli {
namespace {

// A bare frame that counts its two hooks.
struct CountingFrame : FramelessResizableWindow {
    int width_changes = 0;
    int finished = 0;
    void _resize_width_changed() override { ++width_changes; }
    void _resize_finished() override { ++finished; }
};

TEST(FramelessFrame, WidthChangesRunTheHooksAndHeightOnlyChangesDoNot) {
    CountingFrame f;
    EXPECT_EQ(f.size(), QSize(600, 400));
    EXPECT_EQ(f.minimumSize(), QSize(200, 150));
    EXPECT_EQ(f.windowFlags(), Qt::FramelessWindowHint | Qt::Window);
    f.show();
    ASSERT_TRUE(test::wait_exposed(&f));
    EXPECT_EQ(f.width_changes, 0);  // the first showing's resize runs no hook
    f.resize(600, 480);
    QApplication::processEvents();
    EXPECT_EQ(f.width_changes, 0);
    EXPECT_FALSE(f._resize_end_timer->isActive());
    for (int w = 610; w <= 650; w += 10) f.resize(w, 480);
    EXPECT_EQ(f.width_changes, 5);
    QTRY_COMPARE_WITH_TIMEOUT(f.finished, 1, HANG_GUARD_MS);  // once, after the last change settled
    // Only the settle timer reports a finish, and it is not running again.
    EXPECT_FALSE(f._resize_end_timer->isActive());
    EXPECT_EQ(f.finished, 1);
}

TEST(FramelessFrame, TheCursorShowsTheBandAndTheArrowWhileMaximised) {
    CountingFrame f;
    f.show();
    ASSERT_TRUE(test::wait_exposed(&f));
    f._update_cursor(QPoint(599, 399));
    EXPECT_EQ(f.cursor().shape(), Qt::SizeFDiagCursor);
    f._update_cursor(QPoint(0, 200));
    EXPECT_EQ(f.cursor().shape(), Qt::SizeHorCursor);
    f._update_cursor(QPoint(300, 200));
    EXPECT_EQ(f.cursor().shape(), Qt::ArrowCursor);
    f._update_cursor(QPoint(300, 0));
    EXPECT_EQ(f.cursor().shape(), Qt::SizeVerCursor);
    f._toggle_max_restore();
    ASSERT_TRUE(f.isMaximized());
    f._update_cursor(QPoint(0, 200));
    EXPECT_EQ(f.cursor().shape(), Qt::ArrowCursor);
    EXPECT_FALSE(f._cursor_resize_direction.has_value());
    // No cursor shows a band there, and a press in one starts no resize.
    QTest::mousePress(&f, Qt::LeftButton, {}, QPoint(1, 200));
    EXPECT_FALSE(f._resizing);
    QTest::mouseRelease(&f, Qt::LeftButton, {}, QPoint(1, 200));
    f._toggle_max_restore();
    EXPECT_FALSE(f.isMaximized());
}

TEST(HostlingWindow, DraggingItsTitleMovesItUndocksItAndReportsTheMove) {
    HostlingWindow w("EQ", "4");
    w.move(100, 100);
    w.show();
    ASSERT_TRUE(test::wait_exposed(&w));
    w._is_docked = true;
    w._dock_side = QString("bottom");
    QSignalSpy moved(&w, &HostlingWindow::move_event_signal);
    QLabel* title = w.label_title;
    const QPoint g0 = title->mapToGlobal(QPoint(5, 5));
    QTest::mousePress(title, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(w._dock_pos, QPoint(100, 100));  // a press on a docked window records its place
    QTest::mouseMove(title, title->mapFromGlobal(g0 + QPoint(30, 20)));
    QTest::mouseRelease(title, Qt::LeftButton, {}, title->mapFromGlobal(g0 + QPoint(30, 20)));
    EXPECT_EQ(w.pos(), QPoint(130, 120));
    EXPECT_FALSE(w._is_docked);
    EXPECT_FALSE(w._dock_side.has_value());
    EXPECT_GE(moved.count(), 1);
}

}  // namespace
}  // namespace vantoli
