// A plug-in editor docked to the main window with the real pointer (xdotool): the editor fixture
// opens its editor inside a shell window's container, the shell dragged within reach of a snap
// place docks there, follows the main window's title drag, and comes loose from a drag step of
// its undock threshold.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "support/desktop_widgets.h"
#include "support/vst_fixtures.h"
#include "support/xdotool.h"
#include "vantoli/services/vst/vst_service.h"
#include "vantoli/ui/windows/base_main_window.h"
#include "vantoli/ui/windows/hostling_window.h"
#include "vantoli/ui/windows/main_window_styles.h"

namespace vantoli {
namespace {

QPoint left_place(const QWidget& main, const QWidget& editor) {
    return QPoint(main.geometry().left() - editor.width(), main.geometry().top());
}

TEST(DockingWithTheRealPointer, AnEditorDocksFollowsTheWindowAndComesLoose) {
    ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
    QTemporaryDir dir;
    const std::string plugin = test::copy_vst_fixture("vst_editor", dir.path());
    VstService svc;
    svc.add_plugin(plugin);

    Main_Window main("test");
    main.setStyleSheet(read_style_sheet(style_path_for_id(STYLE_DEFAULT, QString())).text);
    // Room on its left for an editor window as wide as its title row.
    main.setGeometry(500, 60, 867, 640);
    main.show();
    ASSERT_TRUE(test::wait_exposed(&main));
    auto* editor = new HostlingWindow("EDITOR", "1", &main);
    editor->setGeometry(20, 420, 420, 240);
    editor->show();
    ASSERT_TRUE(test::wait_exposed(editor));
    main.hostling_windows.insert("1", editor);
    QObject::connect(editor, &BaseWindow::move_event_signal, &main, [&main] { main._on_child_moved("1"); });
    main.snap_distance = 30;
    main.start_docking_sync("1");
    // The fixture's editor, a window of its own X connection, inside the shell's container.
    ASSERT_TRUE(svc.open_editor(0, static_cast<std::int64_t>(editor->get_editor_hwnd())));

    // Dragged by its title until its corner is 29 px (Manhattan) from the left place: it docks.
    const QPoint near = left_place(main, *editor) + QPoint(15, 14);
    QLabel* title = editor->label_title;
    const QPoint grab = title->mapToGlobal(title->rect().center());
    ASSERT_TRUE(test::xdotool_drag(grab, grab + (near - editor->pos()), 10));
    ASSERT_TRUE(test::run_gui_until([&] { return editor->_is_docked; }));
    EXPECT_EQ(editor->_dock_side, QString("left"));
    EXPECT_EQ(editor->pos(), left_place(main, *editor));
    // The screen as it shows: the fixture's own editor window is no Qt widget, so grab() leaves
    // it out.
    {
        const QRect both = editor->frameGeometry().united(main.frameGeometry()).intersected(QRect(0, 0, 1024, 768));
        ASSERT_TRUE(test::x_screen_settled());
        QGuiApplication::primaryScreen()
            ->grabWindow(0, both.x(), both.y(), both.width(), both.height())
            .save(QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts/docked_editor.png"));
    }

    // The main window dragged 60 px by its title: the editor goes along.
    const QPoint main_grab = main.label_title->mapToGlobal(main.label_title->rect().center());
    ASSERT_TRUE(test::xdotool_drag(main_grab, main_grab + QPoint(60, 0), 10));
    ASSERT_EQ(main.pos().x(), 560);
    ASSERT_TRUE(test::run_gui_until([&] { return editor->pos() == left_place(main, *editor); }));
    EXPECT_TRUE(editor->_is_docked);

    // A 3 px step is held; one step of 12 px pulls it loose and moves it by all of it.
    const QPoint docked_at = editor->pos();
    bool docked_at_report = true;
    QObject::connect(editor, &BaseWindow::move_event_signal, editor,
                     [&] { docked_at_report = editor->_is_docked; });
    QSignalSpy moved(editor, &BaseWindow::move_event_signal);
    const QPoint g = title->mapToGlobal(title->rect().center());
    // Each step returns once this process has handled its input: the held step has been seen
    // when the window is looked at.
    ASSERT_TRUE(test::xdotool_steps({test::move_step(g), {{"mousedown", "1"}, {}}, test::move_step(g - QPoint(3, 0))}));
    EXPECT_EQ(editor->pos(), docked_at);
    EXPECT_EQ(moved.count(), 0);
    ASSERT_TRUE(test::xdotool_steps({test::move_step(g - QPoint(12, 0)), {{"mouseup", "1"}, {}}}));
    ASSERT_GE(moved.count(), 1);
    EXPECT_FALSE(docked_at_report);
    // Still within reach of its place: the next tick docks it again; a drag farther away leaves it
    // loose.
    ASSERT_TRUE(test::run_gui_until([&] { return editor->_is_docked; }));
    const QPoint g2 = title->mapToGlobal(title->rect().center());
    const QPoint loose_at = left_place(main, *editor) + QPoint(-40, 90);
    const QPointer<QTimer> timer = main._dock_timers.value("1");
    ASSERT_TRUE(timer);
    ASSERT_TRUE(test::xdotool_drag(g2, g2 + QPoint(-40, 90), 1));
    // The drag's ticks have run once the timers rest: the window stays where it was left.
    ASSERT_TRUE(test::run_gui_until([&] { return editor->pos() == loose_at && !timer->isActive(); }))
        << editor->pos().x() << "," << editor->pos().y();
    EXPECT_FALSE(editor->_is_docked);

    EXPECT_TRUE(svc.close_editor(0));
}

}  // namespace
}  // namespace vantoli
