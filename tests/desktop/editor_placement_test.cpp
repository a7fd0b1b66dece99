// Plug-in editor windows reopened on the private X server: a docked window comes back docked at
// its side, with the fixture's editor opened inside it again by its X11 id, and keeps following
// the main window; placement keys a listener may have edited by hand neither crash nor misplace
// the window.

#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "support/desktop_widgets.h"
#include "support/vst_fixtures.h"
#include "vantoli/services/vst/vst_service.h"
#include "vantoli/ui/windows/base_main_window.h"
#include "vantoli/ui/windows/hostling_window.h"

namespace vantoli {
namespace {

// The main window with its placement keys for the test's plug-in ids removed before and after.
struct PlacementWindow {
    PlacementWindow() {
        clear();
        main.setGeometry(460, 60, 867, 640);
        main.show();
        EXPECT_TRUE(test::wait_exposed(&main));
    }
    ~PlacementWindow() { clear(); }
    void clear() {
        for (const char* id : {"1", "2", "3"})
            for (const char* key : {"plugin_window_docked_", "plugin_window_relative_pos_", "plugin_window_dock_side_",
                                    "plugin_window_pos_"})
                main.settings->remove(QString::fromLatin1(key) + QString::fromLatin1(id));
        main.settings->sync();
    }
    // Opens the window as the chain window does once the editor reported its size.
    HostlingWindow* open(const QString& id) {
        main.show_plugin_window_by_id(id);
        HostlingWindow* w = main.hostling_window(id);
        if (!w) return nullptr;
        w->set_editor_size(420, 240);
        w->show();
        EXPECT_TRUE(test::wait_exposed(w));
        return w;
    }
    QPoint left_place(const QWidget& editor) const {
        return QPoint(main.geometry().left() - editor.width(), main.geometry().top());
    }
    QPoint bottom_place() const { return QPoint(main.geometry().left(), main.geometry().bottom()); }
    Main_Window main{"test"};
};

TEST(EditorPlacement, ADockedEditorWindowReopensDockedAtItsSideWithItsEditorAndFollowsTheWindow) {
    QTemporaryDir dir;
    const std::string plugin = test::copy_vst_fixture("vst_editor", dir.path());
    VstService svc;
    svc.add_plugin(plugin);
    PlacementWindow p;
    HostlingWindow* editor = p.open("1");
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(svc.open_editor(0, static_cast<std::int64_t>(editor->get_editor_hwnd())));
    // Moved within reach of the left place: the next docking tick snaps it there.
    editor->move(p.left_place(*editor) + QPoint(12, 10));
    ASSERT_TRUE(test::run_gui_until([&] { return editor->_is_docked; }));
    ASSERT_EQ(editor->_dock_side, QString("left"));
    ASSERT_EQ(editor->pos(), p.left_place(*editor));

    // Closed as the listener closes it (the editor first), then the main window moves on.
    ASSERT_TRUE(svc.close_editor(0));
    p.main.close_plugin_window_by_id("1");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(p.main.hostling_window("1"), nullptr);
    EXPECT_TRUE(p.main.settings->value("plugin_window_docked_1").toBool());
    EXPECT_EQ(p.main.settings->value("plugin_window_dock_side_1").toString(), "left");
    p.main.move(p.main.pos() + QPoint(80, 30));
    ASSERT_TRUE(test::run_gui_until([&] { return p.main.pos() == QPoint(540, 90); }));

    // Reopened: docked on the left of where the main window now is, the editor inside again.
    HostlingWindow* again = p.open("1");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->_is_docked);
    EXPECT_EQ(again->_dock_side, QString("left"));
    ASSERT_TRUE(test::run_gui_until([&] { return again->pos() == p.left_place(*again); }))
        << again->pos().x() << "," << again->pos().y();
    ASSERT_TRUE(svc.open_editor(0, static_cast<std::int64_t>(again->get_editor_hwnd())));
    p.main.move(p.main.pos() + QPoint(-60, 20));
    ASSERT_TRUE(test::run_gui_until([&] { return again->pos() == p.left_place(*again); }));
    EXPECT_TRUE(again->_is_docked);
    test::save_screenshot(again, "editor_reopened_docked");
    EXPECT_TRUE(svc.close_editor(0));
    p.main.close_plugin_window_by_id("1");
}

TEST(EditorPlacement, HandEditedPlacementKeysGiveAPlainWindowOrOneThatStaysWhereItWasPut) {
    PlacementWindow p;
    // A relative position that is no point: the window is neither docked nor moved by it.
    p.main.settings->setValue("plugin_window_docked_2", true);
    p.main.settings->setValue("plugin_window_relative_pos_2", "(3, x");
    p.main.settings->setValue("plugin_window_dock_side_2", "left");
    HostlingWindow* broken = p.open("2");
    ASSERT_NE(broken, nullptr);
    EXPECT_FALSE(broken->_is_docked);
    EXPECT_FALSE(broken->_dock_side.has_value());
    // The ticks of its showing leave it loose where it is, far from every snap place, and rest.
    const QPoint broken_at = broken->pos();
    const QPointer<QTimer> broken_timer = p.main._dock_timers.value("2");
    ASSERT_TRUE(broken_timer);
    ASSERT_TRUE(test::run_gui_until([&] { return !p.main._dock_fast_mode && !broken_timer->isActive(); }));
    EXPECT_FALSE(broken->_is_docked);
    EXPECT_EQ(broken->pos(), broken_at);
    // Saved again as a loose window at its place.
    p.main.close_plugin_window_by_id("2");
    EXPECT_FALSE(p.main.settings->value("plugin_window_docked_2").toBool());
    EXPECT_EQ(p.main.settings->value("plugin_window_pos_2").toPoint(), broken_at);

    // A side that names none of the four: docked at its stored offset, and held there, since no
    // side gives it a place to follow to.
    p.main.settings->setValue("plugin_window_docked_3", true);
    p.main.settings->setValue("plugin_window_relative_pos_3", "(-420, 16)");
    p.main.settings->setValue("plugin_window_dock_side_3", "middle");
    HostlingWindow* middle = p.open("3");
    ASSERT_NE(middle, nullptr);
    EXPECT_TRUE(middle->_is_docked);
    EXPECT_EQ(middle->_dock_side, QString("middle"));
    const QPoint placed = p.main.pos() + QPoint(-420, 16);
    EXPECT_EQ(middle->pos(), placed);
    QSignalSpy middle_ticks(p.main._dock_timers.value("3").data(), &QTimer::timeout);
    p.main.move(p.main.pos() + QPoint(50, 0));
    ASSERT_TRUE(test::run_gui_until([&] { return middle_ticks.count() >= 1 && !p.main._dock_fast_mode; }));
    EXPECT_EQ(middle->pos(), placed);
    // Dragged by the listener, it is loose again and docks where it is brought.
    middle->move(p.bottom_place() + QPoint(5, 8));
    Q_EMIT middle->move_event_signal();
    ASSERT_TRUE(test::run_gui_until([&] { return middle->_is_docked && middle->_dock_side == QString("bottom"); }));
    EXPECT_EQ(middle->pos(), p.bottom_place());
    p.main.close_plugin_window_by_id("3");
    EXPECT_EQ(p.main.settings->value("plugin_window_dock_side_3").toString(), "bottom");
}

}  // namespace
}  // namespace vantoli
