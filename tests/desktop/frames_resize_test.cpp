// The frameless frame resized by its edges and bottom corners with the real pointer (xdotool),
// under a window manager: down to its 200 x 150 minimum; and the desktop window, whose drags store
// its geometry once each, when they have come to rest.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include "support/desktop_widgets.h"
#include "support/xdotool.h"
#include "support/xvfb.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/windows/about_window.h"
#include "vantoli/ui/windows/frameless_window.h"
#include "vantoli/ui/windows/main_window.h"

namespace vantoli {
namespace {

// The desktop window, counting the stores of its geometry.
class CountingWindow : public VantoliWindow {
public:
    using VantoliWindow::VantoliWindow;
    int geometry_saves = 0;

protected:
    void _resize_finished() override {
        ++geometry_saves;
        VantoliWindow::_resize_finished();
    }
};

// A window manager on the private display. It takes a window in (reparents it into its frame) a
// while after the window is shown, and a drag the pointer began before that ends there: the drags
// wait until it has.
struct WindowManager {
    WindowManager() {
        process.start("openbox", {"--sm-disable"});
        started = process.waitForStarted(HANG_GUARD_MS);
    }
    // Until the manager has taken a window in (given it its state), its edges are not the
    // window's yet.
    static bool manages(const QWidget& w) {
        return test::run_gui_until([&] { return test::x_wm_state(w.winId()) == 1; });
    }
    ~WindowManager() {
        process.terminate();
        process.waitForFinished(HANG_GUARD_MS);
    }
    QProcess process;
    bool started = false;
};

// The bare frame, counting its settled-resize notices.
class CountingFrame : public FramelessResizableWindow {
public:
    int geometry_saves = 0;
    void _resize_finished() override { ++geometry_saves; }
};

struct ResizeCase {
    const char* name;
    QPoint grab;  // in window coordinates
    QPoint by;
    QRect expected;
};

// Each case from the start geometry `s`: the real pointer drags the grabbed point by `by`.
template <typename Window>
void run_resize_cases(Window& w, const QRect& s, const std::vector<ResizeCase>& cases) {
    for (const ResizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        w.setGeometry(s);
        ASSERT_TRUE(test::run_gui_until([&] { return w.geometry() == s && !w._resize_end_timer->isActive(); }))
            << w.geometry().x() << "," << w.geometry().y() << " " << w.width() << "x" << w.height();
        // Qt has the new geometry at once; the pointer meets the window where the X server has
        // it, once the window manager has carried the change out.
        const test::XGeometry wanted{s.x(), s.y(), s.width(), s.height()};
        ASSERT_TRUE(test::run_gui_until([&] { return test::x_window_geometry(w.winId()) == wanted; }))
            << "the X server does not have the window at its start geometry";
        w.geometry_saves = 0;
        const QPoint from = w.mapToGlobal(c.grab);
        // One quick drag: its steps all come within the settle notice's 200 ms.
        ASSERT_TRUE(test::xdotool_drag_at_once(from, from + c.by));
        ASSERT_TRUE(test::run_gui_until([&] { return w.geometry() == c.expected; }))
            << "geometry " << w.geometry().x() << "," << w.geometry().y() << " " << w.width() << "x" << w.height();
        // Once the settled-resize notice has run, nothing is left to store the geometry again.
        ASSERT_TRUE(test::run_gui_until([&] { return !w._resize_end_timer->isActive() && !w._resizing; }));
        QApplication::processEvents();
        EXPECT_EQ(w.geometry_saves, c.expected.width() != s.width() ? 1 : 0);
    }
}

TEST(FramelessResize, TheFramesEdgesAndCornersResizeItDownToItsMinimum) {
    ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
    WindowManager wm;
    ASSERT_TRUE(wm.started) << "openbox (or xprop) is missing or did not start; scripts/install-deps.sh installs them";
    CountingFrame w;
    w.show();
    ASSERT_TRUE(test::wait_exposed(&w));
    ASSERT_TRUE(WindowManager::manages(w)) << "state " << test::x_wm_state(w.winId());
    const QRect s(150, 120, 600, 400);
    run_resize_cases(w, s,
                     {
                         {"right edge", {599, 200}, {50, 0}, QRect(150, 120, 650, 400)},
                         {"bottom edge", {300, 399}, {0, -60}, QRect(150, 120, 600, 340)},
                         {"bottom-right corner to the minimum", {599, 399}, {-550, -380}, QRect(150, 120, 200, 150)},
                         // Past the minimum the left edge pushes the whole window right.
                         {"left edge past the minimum", {1, 200}, {450, 0}, QRect(600, 120, 200, 400)},
                         {"bottom-left corner", {1, 399}, {-40, 30}, QRect(110, 120, 640, 430)},
                         {"top edge", {300, 1}, {0, -50}, QRect(150, 70, 600, 450)},
                     });
}

// The real window's form holds it at 867 x 640 at least; its drags store "geometry" once each.
TEST(FramelessResize, TheDesktopWindowResizesToItsFormsMinimumAndStoresTheGeometryOnce) {
    ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
    WindowManager wm;
    ASSERT_TRUE(wm.started) << "openbox (or xprop) is missing or did not start; scripts/install-deps.sh installs them";
    const QString ini = qsettings()->fileName();
    QFile::remove(ini);
    // No first-start about window: it opens over the frame once the frame is on the screen, and
    // takes the focus from under a drag that began meanwhile.
    qsettings()->setValue("ui/about_install_token", build_presentation_token("dev"));
    qsettings()->sync();
    auto bus = std::make_shared<EventBus>(10000);
    {
        CountingWindow w(bus);
        w.show();
        ASSERT_TRUE(test::wait_exposed(&w));
        ASSERT_TRUE(WindowManager::manages(w));
        const QRect s(60, 40, 900, 660);
        run_resize_cases(w, s,
                         {
                             {"right edge", {899, 300}, {60, 0}, QRect(60, 40, 960, 660)},
                             {"bottom-right corner to the minimum", {899, 659}, {-300, -200}, QRect(60, 40, 867, 640)},
                             {"left edge", {1, 300}, {-40, 0}, QRect(20, 40, 940, 660)},
                             {"bottom-left corner", {1, 659}, {20, 50}, QRect(80, 40, 880, 710)},
                         });
        EXPECT_EQ(qsettings()->value("geometry").toByteArray(), w.saveGeometry());
        test::save_screenshot(&w, "main_window_resized");
    }
    bus->shutdown(2.0);
    QFile::remove(ini);
}

// The idle window asks the X server for nothing: the pointer poll runs only while the pointer is
// in an edge band or a resize runs, and not while the window is hidden or minimised; the band
// still shows the resize cursor, the poll clears it when the pointer leaves the window straight
// from a band, and a drag from it still resizes.
TEST(FramelessResize, ThePointerPollRunsOnlyInAnEdgeBandWhichStillShowsTheResizeCursor) {
    ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
    const QString ini = qsettings()->fileName();
    QFile::remove(ini);
    // No first-start about window over the frame: the pointer's moves must reach the frame.
    qsettings()->setValue("ui/about_install_token", build_presentation_token("dev"));
    qsettings()->sync();
    auto bus = std::make_shared<EventBus>(10000);
    {
        CountingWindow w(bus);
        w.setGeometry(60, 40, 900, 660);
        w.show();
        ASSERT_TRUE(test::wait_exposed(&w));
        QTimer* poll = w._cursor_track_timer;
        const auto pointer_to = [&](QPoint local) {
            const QPoint g = w.mapToGlobal(local);
            return test::xdotool({"mousemove", QString::number(g.x()), QString::number(g.y())});
        };
        const auto shows = [&](Qt::CursorShape shape, bool polling) {
            return test::run_gui_until([&] { return w.cursor().shape() == shape && poll->isActive() == polling; });
        };
        const int right = w.width() - 2, bottom = w.height() - 2;
        const int row = 300;

        EXPECT_FALSE(poll->isActive());
        ASSERT_TRUE(pointer_to({450, 300}));
        EXPECT_TRUE(shows(Qt::ArrowCursor, false));
        // Into the right band: the resize cursor, and the poll while it shows.
        ASSERT_TRUE(pointer_to({right, row}));
        EXPECT_TRUE(shows(Qt::SizeHorCursor, true));
        ASSERT_TRUE(pointer_to({right, bottom}));
        EXPECT_TRUE(shows(Qt::SizeFDiagCursor, true));
        // Back inside: the arrow, and the poll stops.
        ASSERT_TRUE(pointer_to({right - 40, row}));
        EXPECT_TRUE(shows(Qt::ArrowCursor, false));
        // Out of the window straight from a band: the poll clears the cursor, then stops.
        ASSERT_TRUE(pointer_to({300, bottom}));
        EXPECT_TRUE(shows(Qt::SizeVerCursor, true));
        ASSERT_TRUE(pointer_to({300, w.height() + 40}));
        EXPECT_TRUE(shows(Qt::ArrowCursor, false));

        // A drag from the band still resizes; the poll runs while it does and stops after.
        const QRect before = w.geometry();
        const QPoint grab = w.mapToGlobal(QPoint(right, row));
        ASSERT_TRUE(pointer_to({right, row}));
        ASSERT_TRUE(shows(Qt::SizeHorCursor, true));
        ASSERT_TRUE(test::xdotool({"mousedown", "1"}));
        EXPECT_TRUE(test::run_gui_until([&] { return w._resizing && poll->isActive(); }));
        const QPoint to = grab + QPoint(40, 0);
        ASSERT_TRUE(test::xdotool({"mousemove", QString::number(to.x()), QString::number(to.y())}));
        EXPECT_TRUE(test::run_gui_until([&] { return w.width() == before.width() + 40; })) << w.width();
        EXPECT_TRUE(poll->isActive());
        ASSERT_TRUE(test::xdotool({"mouseup", "1"}));
        EXPECT_TRUE(test::run_gui_until([&] { return !w._resizing; }));
        ASSERT_TRUE(pointer_to({450, 300}));
        EXPECT_TRUE(shows(Qt::ArrowCursor, false));

        // Hidden, or minimised, with the pointer in a band: no poll.
        ASSERT_TRUE(pointer_to({w.width() - 2, row}));
        ASSERT_TRUE(shows(Qt::SizeHorCursor, true));
        w.hide();
        EXPECT_FALSE(poll->isActive());
        w.show();
        ASSERT_TRUE(test::wait_exposed(&w));
        ASSERT_TRUE(pointer_to({450, 300}));
        ASSERT_TRUE(pointer_to({w.width() - 2, row}));
        ASSERT_TRUE(shows(Qt::SizeHorCursor, true));
        w.showMinimized();
        EXPECT_TRUE(test::run_gui_until([&] { return w.isMinimized(); }));
        EXPECT_FALSE(poll->isActive());
        w.showNormal();
    }
    bus->shutdown(2.0);
    QFile::remove(ini);
}

}  // namespace
}  // namespace vantoli
