// The frameless frame's hooks and cursor, and the plug-in editor window's presets and drag.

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
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    EXPECT_EQ(f.width_changes, 0);  // the first showing's resize runs no hook
    f.resize(600, 480);
    QApplication::processEvents();
    EXPECT_EQ(f.width_changes, 0);
    EXPECT_FALSE(f._resize_end_timer->isActive());
    for (int w = 610; w <= 650; w += 10) f.resize(w, 480);
    EXPECT_EQ(f.width_changes, 5);
    QTRY_COMPARE_WITH_TIMEOUT(f.finished, 1, 5000);  // once, after the last change settled
    QTest::qWait(250);
    EXPECT_EQ(f.finished, 1);
}

TEST(FramelessFrame, TheCursorShowsTheBandAndTheArrowWhileMaximised) {
    CountingFrame f;
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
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

TEST(HostlingWindow, PresetsAndCloseSignalTheirPluginId) {
    HostlingWindow w("", "");
    EXPECT_EQ(w.plugin_id, "-1");
    EXPECT_EQ(w.windowTitle(), "Vantoli - VANTOLI - VST");
    EXPECT_EQ(w.title_label()->text(), "VANTOLI - VST");
    w.set_presets({"Warm", " ", "Bright"}, QString("Bright"));
    ASSERT_EQ(w.preset_box()->count(), 3);  // default entry, then the named ones
    EXPECT_EQ(w.preset_box()->currentText(), "Bright");
    EXPECT_TRUE(w.delete_preset_button()->isEnabled());
    QSignalSpy deleted(&w, &HostlingWindow::delete_preset_signal), closed(&w, &HostlingWindow::close_event_signal);
    w.delete_preset_button()->click();
    ASSERT_EQ(deleted.count(), 1);
    EXPECT_EQ(deleted.at(0).at(1).toString(), "Bright");
    w.resize(420, 240);
    EXPECT_FALSE(test::save_screenshot(&w, "hostling_window").isEmpty());
    w.set_presets({"Warm"}, QString("Gone"));
    EXPECT_EQ(w.preset_box()->currentIndex(), 0);
    EXPECT_FALSE(w.delete_preset_button()->isEnabled());
    w.show();
    w.close();
    ASSERT_EQ(closed.count(), 1);
    EXPECT_EQ(closed.at(0).at(0).toString(), "-1");
}

TEST(HostlingWindow, DraggingItsTitleMovesItUndocksItAndReportsTheMove) {
    HostlingWindow w("EQ", "4");
    w.move(100, 100);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w._is_docked = true;
    w._dock_side = QString("bottom");
    QSignalSpy moved(&w, &HostlingWindow::move_event_signal);
    QLabel* title = w.title_label();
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

TEST(HostlingWindow, SavingAPresetAsksItsNameAndABlankNameSavesNothing) {
    HostlingWindow w("EQ", "5");
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QSignalSpy saved(&w, &HostlingWindow::save_preset_signal);
    for (const char* typed : {"  Warm room ", "   "}) {
        test::with_next_dialog([typed](QDialog* d) {
            auto* edit = d->findChild<QLineEdit*>("lineEdit_name");
            ASSERT_NE(edit, nullptr);
            edit->setText(QString::fromLatin1(typed));
            d->accept();
        });
        w.save_preset_button()->click();
    }
    ASSERT_EQ(saved.count(), 1);
    EXPECT_EQ(saved.at(0).at(0).toString(), "5");
    EXPECT_EQ(saved.at(0).at(1).toString(), "Warm room");
}

TEST(HostlingWindow, OpensItsEditorOnceTheContainerHasAHandleAndTheCallbackIsSet) {
    HostlingWindow w("EQ", "3");
    int opened = 0;
    w.on_ready_to_open = [&opened] { ++opened; };
    QTRY_COMPARE_WITH_TIMEOUT(opened, 1, 5000);
    EXPECT_NE(w.get_editor_hwnd(), 0u);
    QTest::qWait(120);  // further checks would have come by now
    EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace vantoli
