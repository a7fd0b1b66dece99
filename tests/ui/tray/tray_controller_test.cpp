#include "vantoli/ui/tray/tray_controller.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QWidget>

#include "vantoli/ui/tray/mini_player_window.h"

namespace vantoli {
namespace {

QAction* action_of(QMenu* menu, const char* cmd) {
    for (QAction* a : menu->actions()) {
        const QVariantList data = a->data().toList();
        if (!data.isEmpty() && data.first().toString() == QLatin1String(cmd)) return a;
    }
    return nullptr;
}

TEST(TrayMenu, HeaderThenNineCommandsEachWithAnEmptyArgumentDictionary) {
    std::unique_ptr<QMenu> menu(build_tray_menu());
    QStringList cmds, texts;
    for (QAction* a : menu->actions()) {
        const QVariantList data = a->data().toList();
        if (data.isEmpty()) continue;
        cmds << data.first().toString();
        texts << a->text();
        EXPECT_EQ(data.value(1).toMap(), QVariantMap{});
    }
    EXPECT_EQ(cmds, (QStringList{"CMD_SHOW_MAIN_WINDOW", "CMD_PLAY", "CMD_PAUSE", "CMD_PREV", "CMD_NEXT", "CMD_STOP",
                                 "CMD_SHOW_MINI_PLAYER", "CMD_SHOW_WEB_UI", "CMD_EXIT"}));
    EXPECT_EQ(texts.first(), "Main window");
    EXPECT_EQ(texts.last(), "Exit");
}

// Offscreen there is no system tray: the start goes on with the menu and mini player, no icon.
TEST(TrayController, WithoutASystemTrayTheMenuAndMiniPlayerStillWork) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    QWidget main;
    auto* tray = new TrayController(&main);
    EXPECT_FALSE(tray->has_tray());
    EXPECT_EQ(tray->_tray, nullptr);
    ASSERT_NE(tray->context_menu, nullptr);
    ASSERT_NE(tray->mini, nullptr);
    EXPECT_FALSE(tray->mini->isVisible());
    EXPECT_FALSE(tray->is_quitting);
    tray->hide_icon();
    tray->show_info_once("nothing to show it on");

    // "Main window" names what its next choice does.
    main.show();
    QAction* main_action = action_of(tray->context_menu, "CMD_SHOW_MAIN_WINDOW");
    ASSERT_NE(main_action, nullptr);
    main_action->trigger();
    EXPECT_FALSE(main.isVisible());
    EXPECT_EQ(main_action->text(), "Show window");
    main_action->trigger();
    EXPECT_TRUE(main.isVisible());
    EXPECT_EQ(main_action->text(), "Hide window");

    // A minimised window comes back shown normally.
    main.showMinimized();
    tray->show_main_window();
    EXPECT_FALSE(main.windowState() & Qt::WindowMinimized);
    EXPECT_TRUE(main.isVisible());

    action_of(tray->context_menu, "CMD_SHOW_MINI_PLAYER")->trigger();
    EXPECT_TRUE(tray->mini->isVisible());
    tray->toggle_mini_player();
    EXPECT_FALSE(tray->mini->isVisible());

    // "Exit" runs the window's quit and nothing else.
    int quits = 0;
    tray->quit_application = [&] { ++quits; };
    action_of(tray->context_menu, "CMD_EXIT")->trigger();
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(tray->is_quitting);
    // The header row carries no command and does nothing.
    tray->context_menu->actions().first()->trigger();
    EXPECT_EQ(quits, 1);
}

TEST(TrayController, OwnQuitMarksQuittingWhenTheWindowOffersNone) {
    QWidget main;
    auto* tray = new TrayController(&main);
    tray->quit_app();
    EXPECT_TRUE(tray->is_quitting);
    // The quit request is in the loop's queue; nothing runs it here.
    QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::Quit);
}

}  // namespace
}  // namespace vantoli
