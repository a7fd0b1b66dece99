// The built program's very first start in a home of its own, under a real window manager
// (openbox) on the private X server: with no window place stored yet, the about window that a new
// installation opens by itself stands centred over the main window, as it does at every later
// start.

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <cstdlib>
#include <optional>
#include <vector>

#include "support/program_windows.h"
#include "support/wait.h"

namespace vantoli {
namespace {

// The program's viewable client window whose name `name` is, as the window manager shows it.
std::optional<test::XTopLevel> first_start_window(long pid, const std::string& name) {
    for (const test::XTopLevel& w : test::x_client_windows())
        if (w.pid == pid && w.name == name && w.wm_state == 1 && w.viewable) return w;
    return std::nullopt;
}

QPoint middle_of(const test::XGeometry& g) { return {g.x + g.width / 2, g.y + g.height / 2}; }

TEST(ProgramFirstStart, TheAboutWindowOfANewInstallationOpensCentredOverTheMainWindow) {
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty()) << "openbox is missing";
    QProcess wm;
    wm.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    ASSERT_TRUE(wm.waitForStarted(HANG_GUARD_MS));
    ASSERT_TRUE(test::run_gui_until([] { return test::x_window_manager_running(); }));

    // A fresh home: the interface language only, no window settings, no about window seen.
    test::Profile p;
    QDir().mkpath(p.path(".config/vantoli"));
    QSettings(p.path(".config/vantoli/vantoli.conf"), QSettings::IniFormat).setValue("ui/locale", "en_US");
    test::EndProfileProcesses end{p};
    test::ProgramRun run(p, {"--ui", "qt"}, {.env = {{"QT_QPA_PLATFORM", "xcb"}}});
    const long pid = run.proc->processId();
    const auto explain = [&] {
        run.err += run.proc->readAllStandardError();
        return "windows:\n" + test::x_windows_report() + "program's errors:\n" + run.err.toStdString();
    };

    std::optional<test::XTopLevel> main, about;
    ASSERT_TRUE(test::run_gui_until([&] {
        main = first_start_window(pid, "VANTOLI");
        about = first_start_window(pid, "Vantoli - VANTOLI - About");
        return main && about;
    })) << explain();
    // Where they stand once nothing the program asked for is still on its way: the program has
    // handled its windows' maps (and sent what it does on them, as an activation) when it answers
    // a ping, and the window manager has carried that out when it answers a question sent after.
    test::XPing ping(main->id);
    ASSERT_TRUE(ping.sent());
    ASSERT_TRUE(test::run_gui_until([&] { return ping.answered(); })) << explain();
    ASSERT_TRUE(test::x_window_manager_caught_up()) << explain();
    const std::optional<test::XGeometry> main_at = test::x_window_geometry(main->id);
    const std::optional<test::XGeometry> about_at = test::x_window_geometry(about->id);
    ASSERT_TRUE(main_at && about_at) << explain();
    const QPoint d = middle_of(*about_at) - middle_of(*main_at);
    EXPECT_TRUE(std::abs(d.x()) <= 1 && std::abs(d.y()) <= 1)
        << "about window at " << about_at->x << "," << about_at->y << " " << about_at->width << "x" << about_at->height
        << ", main window at " << main_at->x << "," << main_at->y << " " << main_at->width << "x" << main_at->height;
    // Over it, not under: above it in the window manager's stack.
    std::vector<std::uintptr_t> stack;
    for (const test::XTopLevel& w : test::x_client_windows())
        if (w.id == main->id || w.id == about->id) stack.push_back(w.id);
    EXPECT_EQ(stack, (std::vector<std::uintptr_t>{main->id, about->id})) << "bottom first\n" << explain();
    // Both wholly on the screen.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    for (const auto& g : {main_at, about_at}) {
        if (!g) continue;
        EXPECT_TRUE(screen.contains(QRect(g->x, g->y, g->width, g->height))) << g->x << "," << g->y;
    }
    // The screen as the listener sees it, once both windows have painted themselves: something
    // drawn in each where the other does not lie (the desktop behind them is black).
    const QRect main_rect(main_at->x, main_at->y, main_at->width, main_at->height);
    const QRect about_rect(about_at->x, about_at->y, about_at->width, about_at->height);
    const auto painted = [](const QImage& shot, const QRect& in, const QRect& not_in) {
        for (int y = in.top(); y <= in.bottom(); y += 2)
            for (int x = in.left(); x <= in.right(); x += 2)
                if (!not_in.contains(x, y) && shot.valid(x, y) && qGray(shot.pixel(x, y)) > 40) return true;
        return false;
    };
    QImage screen_shot;
    EXPECT_TRUE(test::run_gui_until([&] {
        screen_shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        return painted(screen_shot, main_rect, about_rect) && painted(screen_shot, about_rect, main_rect);
    }));
    QDir().mkpath(QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts"));
    screen_shot.save(QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts/program_first_start_about.png"));

    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 0) << explain();
    wm.terminate();
    wm.waitForFinished(HANG_GUARD_MS);
}

}  // namespace
}  // namespace vantoli
