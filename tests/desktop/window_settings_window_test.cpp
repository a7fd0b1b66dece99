// The window's settings by their public names, on the real program's window on the private X
// server: what the listener changed (the window dragged by its title with the X server's own
// pointer) is on disk once its state is saved, and a state edited by hand comes back when it is
// restored.

#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTest>

#include "support/desktop_app_window.h"
#include "support/xdotool.h"
#include "vantoli/ui/qsettings.h"

namespace vantoli {
namespace {

TEST(WindowSettingsOnTheDesktop, TheSavedStateHoldsWhatTheListenerChangedAndARestoredOneComesBack) {
    ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
    test::wipe_program_home();
    test::DesktopAppWindow app;
    ASSERT_TRUE(app.started);
    VantoliWindow& w = *app.window;
    const QByteArray placed = w.saveGeometry();
    const QPoint start = w.pos();

    // Dragged by its title 70 px right and 50 px down.
    const QPoint grip = w.label_title->mapToGlobal(w.label_title->rect().center());
    ASSERT_TRUE(test::xdotool_drag(grip, grip + QPoint(70, 50)));
    ASSERT_TRUE(test::run_gui_until([&] { return w.pos() == start + QPoint(70, 50); })) << w.pos().x() << "," << w.pos().y();
    w.save_ui_state();
    {
        // Read from the file itself, as the next start reads it.
        QSettings disk(qsettings()->fileName(), QSettings::IniFormat);
        EXPECT_EQ(disk.value("geometry").toByteArray(), w.saveGeometry());
        EXPECT_NE(disk.value("geometry").toByteArray(), placed);
        EXPECT_EQ(disk.value("ui/style_id").toString(), QStringLiteral("default"));
        EXPECT_EQ(disk.value("default_cover").toString(), w.default_cover_res_path);
    }

    // Edited by hand: the first place, another default cover and style.
    {
        QSettings disk(qsettings()->fileName(), QSettings::IniFormat);
        disk.setValue("geometry", placed);
        disk.setValue("default_cover", QStringLiteral("/covers/mine.png"));
        disk.setValue("ui/style_id", QStringLiteral("dark"));
        disk.setValue("ui/custom_style_path", QStringLiteral("/styles/mine.qss"));
        disk.sync();
    }
    w.restore_ui_state();
    EXPECT_TRUE(test::run_gui_until([&] { return w.pos() == start; })) << w.pos().x() << "," << w.pos().y();
    EXPECT_EQ(w.default_cover_res_path, QStringLiteral("/covers/mine.png"));
    // The style read back is the one the window keeps: its next save writes it again.
    w.save_ui_state();
    {
        QSettings disk(qsettings()->fileName(), QSettings::IniFormat);
        EXPECT_EQ(disk.value("ui/style_id").toString(), QStringLiteral("dark"));
        EXPECT_EQ(disk.value("ui/custom_style_path").toString(), QStringLiteral("/styles/mine.qss"));
    }
    test::save_screenshot(&w, QStringLiteral("window_settings_restored"));
}

}  // namespace
}  // namespace vantoli
