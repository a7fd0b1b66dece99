// Where the desktop window's secondary windows open, under a window manager (openbox) on the
// private X server, opened with the real pointer (xdotool) on the real window wired to the real
// services: the about, effects-chain and book library windows, which keep no place of their own,
// open centred over the main window (within its screen), wherever the main window stands; one the
// listener dragged elsewhere opens again where it was left.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <functional>
#include <memory>

#include "support/desktop_app_window.h"
#include "support/desktop_widgets.h"
#include "support/xdotool.h"
#include "support/xvfb.h"
#include "vantoli/ui/windows/about_window.h"
#include "vantoli/ui/windows/book_library_window.h"
#include "vantoli/ui/windows/vst_window.h"

namespace vantoli {
namespace {

// When the next popup menu opens, clicks the entry that reads `text` with the real pointer (a
// click that leaves the menu open fails and closes it).
void click_next_menu_entry(const QString& text) { test::xdotool_pick_path_in_next_popup({text}); }

QPoint root_position(const QWidget* w) {
    int x = -1, y = -1;
    if (!test::x_root_position(w->winId(), &x, &y)) return {-1, -1};
    return {x, y};
}

class WindowPlacement : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
        wm.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        ASSERT_TRUE(wm.waitForStarted(HANG_GUARD_MS)) << "openbox is missing; scripts/install-deps.sh installs it";
        ASSERT_TRUE(test::run_gui_until([] { return test::x_window_manager_running(); }));
        test::use_test_audio();
        test::wipe_program_home();
        app = std::make_unique<test::DesktopAppWindow>(QSize(880, 660));
        ASSERT_TRUE(app->started);
        ASSERT_TRUE(test::run_gui_until([&] { return test::x_wm_state(app->window->winId()) == 1; }));
    }
    void TearDown() override {
        if (app) app->quit();
        wm.terminate();
        wm.waitForFinished(HANG_GUARD_MS);
        test::wipe_program_home();
    }

    // Puts the main window at `at`, as the X server and Qt both have it.
    void place_main(QPoint at) {
        app->window->move(at);
        ASSERT_TRUE(test::run_gui_until([&] {
            return root_position(app->window.get()) == at && app->window->frameGeometry().topLeft() == at;
        })) << root_position(app->window.get()).x() << "," << root_position(app->window.get()).y();
    }

    // Centred over the main window, moved into the screen where it would stand out of it.
    QPoint centred_over_main(const QWidget* w) const {
        const QRect main = app->window->frameGeometry();
        const QRect screen = app->window->screen()->availableGeometry();
        QRect placed(QPoint(0, 0), w->size());
        placed.moveCenter(main.center());
        QPoint at = placed.topLeft();
        at.setX(std::clamp(at.x(), screen.left(), std::max(screen.left(), screen.right() + 1 - w->width())));
        at.setY(std::clamp(at.y(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - w->height())));
        return at;
    }

    // Opens a window with `open`, waits until the window manager shows it, and checks its place.
    void expect_centred(const char* name, QWidget* (*find)(VantoliWindow&), const std::function<void()>& open) {
        SCOPED_TRACE(name);
        open();
        QWidget* w = nullptr;
        ASSERT_TRUE(test::run_gui_until([&] {
            w = find(*app->window);
            return w && w->isVisible() && test::x_wm_state(w->winId()) == 1;
        }));
        const QPoint expected = centred_over_main(w);
        // The window manager may place a new window in more than one step.
        EXPECT_TRUE(test::run_gui_until([&] { return root_position(w) == expected; }))
            << "at " << root_position(w).x() << "," << root_position(w).y() << ", expected " << expected.x() << ","
            << expected.y() << " (main window " << app->window->frameGeometry().x() << ","
            << app->window->frameGeometry().y() << " " << app->window->width() << "x" << app->window->height()
            << ", window " << w->width() << "x" << w->height() << ")";
        QApplication::processEvents();
        QDir().mkpath(QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts"));
        app->window->screen()->grabWindow(0).save(QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts/placement_") +
                                                  QString::fromLatin1(name) + QStringLiteral(".png"));
    }

    QProcess wm;
    std::unique_ptr<test::DesktopAppWindow> app;
};

QWidget* about_of(VantoliWindow& w) {
    for (AboutWindow* a : w.findChildren<AboutWindow*>())
        if (a->isVisible()) return a;
    return nullptr;
}
QWidget* chain_of(VantoliWindow& w) { return w.vst_window(); }
QWidget* library_of(VantoliWindow& w) { return w.book_library_window(); }

TEST_F(WindowPlacement, WindowsWithoutAPlaceOpenCentredOverTheMainWindowAndADraggedOneStaysWhereItWasLeft) {
    VantoliWindow& main = *app->window;
    ASSERT_NO_FATAL_FAILURE(place_main(QPoint(120, 70)));
    ASSERT_NO_FATAL_FAILURE(expect_centred("about", about_of, [&] {
        click_next_menu_entry(QCoreApplication::translate("MainMenuButtonMenu", "About"));
        ASSERT_TRUE(test::xdotool_click(main.main_menu_button));
    }));
    if (QWidget* about = about_of(main)) {
        const std::uintptr_t id = about->winId();
        about->close();
        ASSERT_TRUE(test::run_gui_until([&] { return test::x_wm_state(id) != 1; }));
    }

    ASSERT_NO_FATAL_FAILURE(place_main(QPoint(20, 40)));
    ASSERT_NO_FATAL_FAILURE(expect_centred("effects_chain", chain_of, [&] {
        ASSERT_TRUE(test::xdotool_click(main.vst_open_window_button));
    }));
    // Dragged by its title bar, closed and opened again: where the listener left it.
    VSTWindow* chain = main.vst_window();
    const QPoint grab = chain->label_title->mapToGlobal(QPoint(12, chain->label_title->height() / 2));
    const QPoint left_at = root_position(chain) + QPoint(-60, 50);
    ASSERT_TRUE(test::xdotool_drag(grab, grab + QPoint(-60, 50)));
    ASSERT_TRUE(test::run_gui_until([&] { return root_position(chain) == left_at; }))
        << root_position(chain).x() << "," << root_position(chain).y() << ", expected " << left_at.x() << "," << left_at.y();
    ASSERT_TRUE(test::xdotool_click(main.vst_open_window_button));
    ASSERT_TRUE(test::run_gui_until([&] { return !chain->isVisible(); }));
    ASSERT_TRUE(test::xdotool_click(main.vst_open_window_button));
    ASSERT_TRUE(test::run_gui_until([&] { return chain->isVisible() && test::x_wm_state(chain->winId()) == 1; }));
    EXPECT_TRUE(test::run_gui_until([&] { return root_position(chain) == left_at; }))
        << root_position(chain).x() << "," << root_position(chain).y();
    const std::uintptr_t chain_id = chain->winId();
    chain->close();
    ASSERT_TRUE(test::run_gui_until([&] { return test::x_wm_state(chain_id) != 1; }));

    ASSERT_NO_FATAL_FAILURE(place_main(QPoint(60, 20)));
    ASSERT_NO_FATAL_FAILURE(expect_centred("book_library", library_of, [&] {
        test::xdotool_pick_from_next_menu(QStringLiteral("UI_OPEN_BOOK_LIBRARY"));
        ASSERT_TRUE(test::xdotool_click(main.files_add_button));
    }));
    main.book_library_window()->close();
}

}  // namespace
}  // namespace vantoli
