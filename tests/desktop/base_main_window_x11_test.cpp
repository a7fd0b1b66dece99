// The bare main window on the private X server, with no window manager: the title drag and the
// edge resize move and size the real X window by geometry, the toolbar buttons open their menus
// as real popups, and screenshots of the window and of an open menu as the screen shows them.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <functional>
#include <memory>

#include "support/desktop_widgets.h"
#include "support/x_events.h"
#include "vantoli/ui/windows/base_main_window.h"
#include "vantoli/ui/windows/main_window_styles.h"

namespace vantoli {
namespace {

// A shown, dark-styled window at a known place. Each test builds its own, so a move or resize in
// one cannot shift the numbers in another.
struct XMainWindow {
    XMainWindow() : w(std::make_unique<Main_Window>("x11")) {
        const StyleSheetText sheet = read_style_sheet(style_path_for_id(STYLE_DARK, QString()));
        w->setStyleSheet(sheet.text);
        w->move(40, 30);
        w->show();
        EXPECT_TRUE(test::wait_exposed(w.get()));
        // The move may take effect only after events have been handled. The tests compute from
        // (40, 30), so they must not start before it holds.
        EXPECT_TRUE(test::run_gui_until([&] { return w->pos() == QPoint(40, 30); }));
    }
    std::unique_ptr<Main_Window> w;
};

// On another Qt platform plugin the geometry checks below would pass or fail without an X server
// taking part.
TEST(MainWindowX11, RunsOnTheXcbPlatform) { EXPECT_EQ(QGuiApplication::platformName(), "xcb"); }

TEST(MainWindowX11, TitleDragMovesTheXWindowByThePointersTravel) {
    XMainWindow x;
    Main_Window& w = *x.w;
    const QPoint at(20, 10);
    // The press point is kept in screen coordinates because the label travels with the window.
    // Each later point is mapped back from it, using the label's position at that moment.
    const QPoint g0 = w.label_title->mapToGlobal(at);
    QTest::mousePress(w.label_title, Qt::LeftButton, {}, at);
    QTest::mouseMove(w.label_title, w.label_title->mapFromGlobal(g0 + QPoint(60, 45)));
    // (40, 30) plus the travel of (60, 45). The wait also matters for the next mapFromGlobal,
    // which needs the window at its new place.
    ASSERT_TRUE(test::run_gui_until([&] { return w.pos() == QPoint(100, 75); })) << w.pos().x() << "," << w.pos().y();
    // Travel is measured from the press, not from the last move: 40 + 90 = 130 and 30 + 50 = 80.
    // Adding it to (100, 75) would give (190, 125).
    QTest::mouseMove(w.label_title, w.label_title->mapFromGlobal(g0 + QPoint(90, 50)));
    ASSERT_TRUE(test::run_gui_until([&] { return w.pos() == QPoint(130, 80); })) << w.pos().x() << "," << w.pos().y();
    QTest::mouseRelease(w.label_title, Qt::LeftButton, {}, w.label_title->mapFromGlobal(g0 + QPoint(90, 50)));
    // The release must leave no override cursor behind, as that would apply to the whole
    // application.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    // The X server agrees: the window's frame is where the window says.
    EXPECT_EQ(w.windowHandle()->framePosition(), QPoint(130, 80));
}

TEST(MainWindowX11, BottomRightBandResizesTheXWindow) {
    XMainWindow x;
    Main_Window& w = *x.w;
    const QSize before = w.size();
    // Two pixels in from the corner. Widget coordinates stay valid through the drag because the
    // top left corner does not move.
    const QPoint grip(w.width() - 2, w.height() - 2);
    QTest::mousePress(&w, Qt::LeftButton, {}, grip);
    QTest::mouseMove(&w, grip + QPoint(40, 30));
    QTest::mouseRelease(&w, Qt::LeftButton, {}, grip + QPoint(40, 30));
    ASSERT_TRUE(test::run_gui_until([&] { return w.size() == before + QSize(40, 30); }))
        << w.width() << "x" << w.height();
    EXPECT_EQ(w.pos(), QPoint(40, 30));
    // The layout follows: the title bar spans the new width.
    EXPECT_TRUE(test::run_gui_until([&] { return w.title_widget->width() == w.width() - 4; }));
}

TEST(MainWindowX11, ToolbarButtonsOpenTheirMenusBelowThemAndTheAudioMenuIsPictured) {
    XMainWindow x;
    Main_Window& w = *x.w;
    // The qualified name picks the play_order_button member of the base class Ui_MAIN.
    for (QPushButton* b : {w.files_add_button, w.playlist_playlistmenu_button, w.Ui_MAIN::play_order_button,
                           w.audio_device_button}) {
        SCOPED_TRACE(b->objectName().toStdString());
        QMenu* shown = nullptr;
        QRect geometry;
        // Set up before the click, since a button's menu can run its own event loop and hold up
        // mouseClick until the callback closes it.
        test::when_shown([] { return QApplication::activePopupWidget(); },
                         [&](QWidget* popup) {
                             shown = qobject_cast<QMenu*>(popup);
                             // Copied while the menu is open, for the placement check after it has
                             // closed.
                             geometry = popup->geometry();
                             if (shown && b == w.audio_device_button) {
                                 // Lets the menu paint before the picture is taken.
                                 QApplication::processEvents();
                                 QScreen* screen = popup->screen();
                                 const QRect area = geometry.united(w.geometry());
                                 // Window 0 means the whole screen. The menu is a separate X
                                 // window, so the picture is cut from the screen, over the area
                                 // that covers both.
                                 const QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(),
                                                                         area.height());
                                 shot.save(QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts/"
                                                          "main_window_x11_audio_menu.png"));
                             }
                             popup->close();
                         });
        QTest::mouseClick(b, Qt::LeftButton);
        ASSERT_TRUE(test::run_gui_until([&] { return shown != nullptr; }));
        EXPECT_EQ(shown, b->menu());
        // Qt places a button's menu under the button, or above it when the screen ends first.
        const QRect button(b->mapToGlobal(QPoint(0, 0)), b->size());
        // QRect::bottom() is the last row inside the rectangle: a button at y 10 with height 30
        // has bottom 39, and a menu touching it starts at 40.
        EXPECT_TRUE(geometry.top() == button.bottom() + 1 || geometry.bottom() == button.top() - 1)
            << geometry.top() << " vs " << button.bottom();
    }
}

TEST(MainWindowX11, ScreenshotOfTheBareDarkWindowAsTheScreenShowsIt) {
    XMainWindow x;
    x.w->track_info_update("SAMPLE ARTIST", "Sample album", "Chapter 2", "44 kHz : 128 kbps : 3.20 MB");
    // The picture is read back from the screen, so drawing has to be finished first.
    ASSERT_TRUE(test::x_screen_settled());
    const QPixmap shot = x.w->screen()->grabWindow(x.w->winId());
    ASSERT_FALSE(shot.isNull());
    // A pixmap's size is in device pixels and the widget's is not, so this equality expects a
    // scale factor of 1.
    EXPECT_EQ(shot.size(), x.w->size());
    EXPECT_TRUE(shot.save(QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts/main_window_x11_dark.png")));
}

}  // namespace
}  // namespace vantoli
