#include "vantoli/ui/tray/tray_controller.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include "support/desktop_widgets.h"
#include "support/recording_logger.h"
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

// Offscreen there is no system tray: the start goes on with the menu and mini player, no icon,
// and one warning.
TEST(TrayController, WithoutASystemTrayTheMenuAndMiniPlayerStillWork) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    QWidget main;
    auto log = std::make_shared<test::RecordingLogger>();
    auto* tray = new TrayController(&main, log);
    EXPECT_FALSE(tray->has_tray());
    // One warning, its tag set off from its text.
    EXPECT_EQ(log->matching(LogLevel::Warning, "TrayController: no system tray").size(), 1u);
    EXPECT_EQ(log->lines().size(), 1u);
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

// The icon's activations, as steps: 'S' a single click, 'D' a double click, 'W' the held-back
// single click firing. The main window starts hidden.
TEST(TrayController, ASingleClickWaitsForADoubleClickThatMayCancelIt) {
    const struct {
        const char* steps;
        bool mini_visible;
        bool main_visible;
        int fired;
    } cases[] = {
        {"SD", false, true, 0},   // the double click cancels the pending single click
        {"SW", true, false, 1},   // the mini player comes when the click is not followed
        {"SWD", false, true, 1},  // a late double click hides it again and shows the window
        {"SSW", true, false, 1},  // two single clicks toggle once, after the second
        {"SWS", false, false, 1}, // a single click on a shown mini player hides it at once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps);
        QWidget main;
        auto* tray = new TrayController(&main);
        QSignalSpy fired(tray->_click_timer, &QTimer::timeout);
        for (const char* step = c.steps; *step; ++step) {
            if (*step == 'S') tray->_on_activated(QSystemTrayIcon::Trigger);
            if (*step == 'D') tray->_on_activated(QSystemTrayIcon::DoubleClick);
            if (*step == 'W') {
                ASSERT_TRUE(fired.wait(HANG_GUARD_MS));
            }
        }
        EXPECT_FALSE(tray->_click_timer->isActive()) << "nothing left pending";
        EXPECT_EQ(tray->mini->isVisible(), c.mini_visible);
        EXPECT_EQ(main.isVisible(), c.main_visible);
        EXPECT_EQ(fired.count(), c.fired);
    }
}

TEST(TrayController, TheMiniPlayersButtonsAndTheBalloonReachTheController) {
    QWidget main;
    auto* tray = new TrayController(&main);
    int quits = 0;
    tray->quit_application = [&] { ++quits; };
    // A click on the balloon shows the mini player at once, cancelling a held-back click.
    tray->_on_activated(QSystemTrayIcon::Trigger);
    tray->_on_message_clicked();
    EXPECT_TRUE(tray->mini->isVisible());
    EXPECT_FALSE(tray->_click_timer->isActive());
    ASSERT_TRUE(test::wait_exposed(tray->mini));

    QTest::mouseClick(tray->mini->btn_show_main, Qt::LeftButton);
    EXPECT_FALSE(tray->mini->isVisible());
    EXPECT_TRUE(main.isVisible());
    QTest::mouseClick(tray->mini->btn_close_player, Qt::LeftButton);
    EXPECT_EQ(quits, 1);
}

// Actions the menu's owner may add, with data of any shape: only a list that begins with a
// command counts; nothing else does anything or fails.
TEST(TrayController, ActionDataOfAnyShapeIsIgnoredUnlessItNamesACommand) {
    QWidget main;
    auto* tray = new TrayController(&main);
    int quits = 0;
    tray->quit_application = [&] { ++quits; };
    const QVariant shapes[] = {QVariant(),
                               QVariant(42),
                               QVariant(QStringLiteral("CMD_EXIT")),
                               QVariant(QVariantMap{{"CMD_EXIT", 1}}),
                               QVariant(QVariantList{}),
                               QVariant(QVariantList{QVariant(QVariantList{QStringLiteral("CMD_EXIT")})}),
                               QVariant(QVariantList{QStringLiteral("CMD_UNKNOWN"), QVariantMap{}}),
                               QVariant(QByteArray("\xff\xfe"))};
    for (const QVariant& data : shapes) {
        QAction* a = tray->context_menu->addAction(QStringLiteral("odd"));
        a->setData(data);
        a->trigger();
    }
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(tray->mini->isVisible());
    EXPECT_FALSE(main.isVisible());
    QAction* a = tray->context_menu->addAction(QStringLiteral("exit, with no arguments"));
    a->setData(QVariantList{QStringLiteral("CMD_EXIT")});
    a->trigger();
    EXPECT_EQ(quits, 1);
}

// A stored port that is no port: the listener who chose "Web interface" is told, nothing opens.
TEST(TrayController, WebInterfaceWithABadStoredPortWarns) {
    for (const QVariant& stored : {QVariant(70000), QVariant(QStringLiteral("abc")), QVariant(-1)}) {
        SCOPED_TRACE(stored.toString().toStdString());
        QWidget main;
        auto log = std::make_shared<test::RecordingLogger>();
        auto* tray = new TrayController(&main, log);
        int opened = 0;
        tray->open_url = [&](const QUrl&) { ++opened; };
        QSettings().setValue("web_ui/port", stored);
        QString title, text;
        test::when_shown([] { return QApplication::activeModalWidget(); },
                         [&](QWidget* w) {
                             auto* box = qobject_cast<QMessageBox*>(w);
                             if (box) {
                                 title = box->windowTitle();
                                 text = box->text();
                             }
                             w->close();
                         });
        action_of(tray->context_menu, "CMD_SHOW_WEB_UI")->trigger();
        EXPECT_EQ(title, "Web interface");
        EXPECT_TRUE(text.startsWith("Failed to start Web UI: ")) << text.toStdString();
        EXPECT_TRUE(text.contains(stored.toString())) << text.toStdString();
        EXPECT_EQ(opened, 0);
        EXPECT_EQ(log->matching(LogLevel::Warning, "TrayController").size(), 2u);  // no tray, then this
    }
    QSettings().remove("web_ui/port");
}

}  // namespace
}  // namespace vantoli
