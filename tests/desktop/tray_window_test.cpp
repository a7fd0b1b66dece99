// The tray on the private X server with a real tray host (trayer) and the real pointer (xdotool):
// a click shows the mini player at the bottom right of the screen under the pointer, a double
// click brings the main window back, with two monitors (xrandr) it opens on the one under the
// pointer and outlives that monitor's removal, a tray host that dies leaves minimising as it is
// without one; and through the real main window the menu's "Web interface" (the page opened, the open
// pages told to reload) and "Exit" (the state saved, the application quit).

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "support/bus_tap.h"
#include "support/xdotool.h"
#include "support/desktop_widgets.h"
#include "support/web_server_fixture.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/tray/mini_player_window.h"
#include "vantoli/ui/tray/tray_controller.h"
#include "vantoli/ui/windows/main_window.h"

namespace vantoli {
namespace {

// A tray host on the private display while it lives: trayer at the top left of the screen.
class TrayHost {
public:
    bool start() {
        _p.start(QStringLiteral("trayer"), {"--edge", "top", "--align", "left", "--widthtype", "pixel", "--width",
                                            "64", "--heighttype", "pixel", "--height", "24"});
        if (!_p.waitForStarted(HANG_GUARD_MS)) return false;
        return test::run_gui_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); });
    }
    // Ends the host as a crash would, without a goodbye to its clients.
    void kill() {
        if (_p.state() == QProcess::NotRunning) return;
        _p.kill();
        _p.waitForFinished(HANG_GUARD_MS);
    }
    ~TrayHost() {
        if (_p.state() == QProcess::NotRunning) return;
        _p.terminate();
        if (!_p.waitForFinished(HANG_GUARD_MS)) kill();
    }

private:
    QProcess _p;
};

// Runs xdotool with `args` while this process goes on handling its events, until the input it
// made has reached this process.
void tray_xdotool(const QStringList& args) { ASSERT_TRUE(test::xdotool(args)) << args.join(' ').toStdString(); }

// The window's own INI file and the native store's web keys start empty and are removed after.
struct TrayTestStores {
    TrayTestStores() { clear(); }
    ~TrayTestStores() { clear(); }
    void clear() {
        QFile::remove(qsettings()->fileName());
        QSettings native;
        native.remove("web_ui");
    }
};

// A bus with a tap; the tap goes before the bus shuts down.
struct TrayTestBus {
    TrayTestBus() : bus(std::make_shared<EventBus>(10000)) { tap = std::make_unique<test::BusTap>(*bus); }
    ~TrayTestBus() {
        tap.reset();
        bus->shutdown(2.0);
    }
    std::shared_ptr<EventBus> bus;
    std::unique_ptr<test::BusTap> tap;
};

// Clicks on the icon meant to be apart are sent more than the double-click interval apart: on a
// busy machine the next one can otherwise follow the last within it, and the two make a double
// click that brings the main window up over the icon, under the next click.
void wait_out_double_click() { QTest::qWait(QApplication::doubleClickInterval() + 100); }

QRect tray_icon_rect(const TrayController& tray) { return tray._tray ? tray._tray->geometry() : QRect(); }

// Whether the icon's own window is embedded in the tray host and shown there: before that, the
// pointer over its place reaches the host's panel, not the icon.
bool tray_icon_exposed() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (QByteArray(w->metaObject()->className()) == "QSystemTrayIconSys" && w->windowHandle() &&
            w->windowHandle()->isExposed())
            return true;
    return false;
}

TEST(TrayOnTheDesktop, AClickShowsTheMiniPlayerAtTheBottomRightAndADoubleClickTheWindow) {
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        << "xdotool is missing; scripts/install-deps.sh installs it";
    TrayHost host;
    ASSERT_TRUE(host.start()) << "trayer did not start a tray on the private display";
    TrayTestStores stores;
    TrayTestBus b;
    VantoliWindow window(b.bus);
    TrayController& tray = *window.tray;
    ASSERT_TRUE(tray.has_tray());
    ASSERT_TRUE(test::run_gui_until([&] { return tray_icon_exposed() && !tray_icon_rect(tray).isEmpty(); }));
    const QPoint icon = tray_icon_rect(tray).center();
    QScreen* under = QGuiApplication::screenAt(icon);
    ASSERT_NE(under, nullptr);
    const QRect area = under->availableGeometry();

    tray.mini->track_info_update("The Narrator", "A Generated Book", "Chapter 2", QString());
    tray.mini->set_playback_state(TR_STATE_PLAYING);
    tray_xdotool({"mousemove", QString::number(icon.x()), QString::number(icon.y()), "click", "1"});
    ASSERT_TRUE(test::run_gui_until([&] {
        return tray.mini->isVisible() && tray.mini->frameGeometry().bottomRight() == area.bottomRight() - QPoint(12, 12);
    })) << "mini player " << (tray.mini->isVisible() ? "shown" : "hidden") << " at " << tray.mini->frameGeometry().x()
        << "," << tray.mini->frameGeometry().y() << ", icon at " << icon.x() << "," << icon.y();
    EXPECT_FALSE(window.isVisible());
    ASSERT_TRUE(test::wait_exposed(tray.mini));
    test::save_screenshot(tray.mini, "tray_mini_player");
    under->grabWindow(0).save(QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts/tray_mini_player_screen.png"));

    // A click on the icon while the mini player shows hides it at once.
    wait_out_double_click();
    tray_xdotool({"click", "1"});
    ASSERT_TRUE(test::run_gui_until([&] { return !tray.mini->isVisible(); }));

    // A double click: the main window, and no mini player from its first click.
    wait_out_double_click();
    tray_xdotool({"click", "--repeat", "2", "--delay", "60", "1"});
    ASSERT_TRUE(test::run_gui_until([&] { return window.isVisible(); }));
    ASSERT_TRUE(test::run_gui_until([&] { return !tray._click_timer->isActive(); }));
    EXPECT_FALSE(tray.mini->isVisible());
    tray.hide_icon();
}

// The one information balloon over the real tray: shown once, and a click on it brings the mini
// player at once (on some platforms the balloon eats the first click after the window went).
TEST(TrayOnTheDesktop, TheBalloonShowsOnceAndAClickOnItShowsTheMiniPlayer) {
    TrayHost host;
    ASSERT_TRUE(host.start()) << "trayer did not start a tray on the private display";
    TrayTestStores stores;
    TrayTestBus b;
    VantoliWindow window(b.bus);
    TrayController& tray = *window.tray;
    ASSERT_TRUE(test::run_gui_until([&] { return tray_icon_exposed() && !tray_icon_rect(tray).isEmpty(); }));
    auto balloon = []() -> QWidget* {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (QByteArray(w->metaObject()->className()) == "QBalloonTip" && w->isVisible()) return w;
        return nullptr;
    };
    tray.show_info_once("Vantoli keeps playing here");
    ASSERT_TRUE(test::run_gui_until([&] { return balloon() != nullptr; }));
    EXPECT_TRUE(balloon()->findChildren<QLabel*>().size() >= 1);
    // The balloon goes by itself after a second, so a click on it is sent as the icon reports it
    // (a click within that second would race a busy machine), with a single click held back.
    tray._on_activated(QSystemTrayIcon::Trigger);
    Q_EMIT tray._tray->messageClicked();
    ASSERT_TRUE(test::run_gui_until([&] { return tray.mini->isVisible(); }));
    EXPECT_FALSE(tray._click_timer->isActive());
    ASSERT_TRUE(test::run_gui_until([&] { return balloon() == nullptr; }));

    tray.show_info_once("a second one");
    QCoreApplication::sendPostedEvents();
    QApplication::processEvents();
    EXPECT_EQ(balloon(), nullptr) << "one balloon per run";
    tray.mini->hide();
    tray.hide_icon();
}

// A tray host that goes away: the window no longer hides itself when minimised, since nothing
// would bring it back.
TEST(TrayOnTheDesktop, WhenTheTrayHostDiesMinimisingNoLongerHidesTheWindow) {
    TrayHost host;
    ASSERT_TRUE(host.start()) << "trayer did not start a tray on the private display";
    TrayTestStores stores;
    TrayTestBus b;
    VantoliWindow window(b.bus);
    ASSERT_TRUE(window.tray->has_tray());
    window.show();
    ASSERT_TRUE(test::wait_exposed(&window));

    host.kill();
    ASSERT_TRUE(test::run_gui_until([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }));
    EXPECT_FALSE(window.tray->has_tray());
    window.showMinimized();
    ASSERT_TRUE(test::run_gui_until([&] { return window.isMinimized(); }));
    // The hide to the tray would come on the next turn of the loop, from a posted call.
    for (int turn = 0; turn < 3; ++turn) {
        QCoreApplication::sendPostedEvents();
        QApplication::processEvents();
    }
    EXPECT_TRUE(window.isVisible()) << "hidden to a tray that no longer exists";
    window.tray->show_main_window();
    ASSERT_TRUE(test::run_gui_until([&] { return window.isVisible() && !window.isMinimized(); }));
}

// Catches the address the desktop would hand the browser.
class TrayUrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl& url) { urls << url; }
};

QAction* tray_action(QMenu* menu, const char* cmd) {
    for (QAction* a : menu->actions()) {
        const QVariantList data = a->data().toList();
        if (!data.isEmpty() && data.first().toString() == QLatin1String(cmd)) return a;
    }
    return nullptr;
}

// Chooses `action` in the tray menu opened on the screen, with a real click on its row.
void tray_choose(QMenu* menu, QAction* action) {
    menu->popup(QPoint(40, 40));
    ASSERT_TRUE(test::wait_exposed(menu)) << action->text().toStdString();
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
    ASSERT_TRUE(test::run_gui_until([&] { return !menu->isVisible(); }));
}

// Every entry of the tray menu, clicked: the playback ones reach the coordinator over the bus, the
// window ones show and hide.
TEST(TrayOnTheDesktop, EachTrayMenuEntryClickedDoesItsCommand) {
    TrayTestStores stores;
    TrayTestBus b;
    VantoliWindow window(b.bus);
    TrayController& tray = *window.tray;
    int quits = 0;
    tray.quit_application = [&] { ++quits; };
    QMenu* menu = tray.context_menu;
    auto to_coordinator = [&] {
        b.tap->settle();
        std::vector<std::int64_t> ops;
        for (const auto& m : b.tap->matching([](const BusMessage& m) { return m.target == T_PLAYBACK; }))
            ops.push_back(m->opcode);
        return ops;
    };
    const std::vector<std::int64_t> before = to_coordinator();
    const struct {
        const char* cmd;
        std::int64_t opcode;
    } playback[] = {{"CMD_PLAY", PB_CMD_PLAY_CURRENT_OR_FIRST},
                    {"CMD_PAUSE", PB_CMD_PAUSE},
                    {"CMD_PREV", PB_CMD_PREV},
                    {"CMD_NEXT", PB_CMD_NEXT},
                    {"CMD_STOP", PB_CMD_STOP}};
    std::vector<std::int64_t> expected = before;
    for (const auto& c : playback) {
        SCOPED_TRACE(c.cmd);
        tray_choose(menu, tray_action(menu, c.cmd));
        expected.push_back(c.opcode);
        EXPECT_TRUE(b.tap->wait_count([](const BusMessage& m) { return m.target == T_PLAYBACK; },
                                      expected.size()));
    }
    EXPECT_EQ(to_coordinator(), expected);

    tray_choose(menu, tray_action(menu, "CMD_SHOW_MAIN_WINDOW"));
    ASSERT_TRUE(test::wait_exposed(&window));
    EXPECT_EQ(tray_action(menu, "CMD_SHOW_MAIN_WINDOW")->text(), "Hide window");
    tray_choose(menu, tray_action(menu, "CMD_SHOW_MINI_PLAYER"));
    ASSERT_TRUE(test::run_gui_until([&] { return tray.mini->isVisible(); }));
    tray_choose(menu, tray_action(menu, "CMD_SHOW_MINI_PLAYER"));
    EXPECT_FALSE(tray.mini->isVisible());
    tray_choose(menu, tray_action(menu, "CMD_EXIT"));
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(to_coordinator(), expected) << "window commands post nothing to the coordinator";
}

TEST(TrayOnTheDesktop, WebInterfaceOpensThePageAndOpenPagesReload) {
    TrayTestStores stores;
    TrayTestBus b;
    VantoliWindow window(b.bus);
    // A free loopback port to ask for.
    int port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    {
        QSettings native;
        native.setValue("web_ui/bind_host", "127.0.0.1");
        native.setValue("web_ui/port", port);
    }
    TrayUrlCatcher browser;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
    QAction* web = tray_action(window.tray->context_menu, "CMD_SHOW_WEB_UI");
    ASSERT_NE(web, nullptr);
    web->trigger();
    ASSERT_EQ(browser.urls.size(), 1);
    const QUrl page_url = browser.urls.front();
    EXPECT_EQ(page_url.host(), "127.0.0.1");
    EXPECT_EQ(page_url.path(), "/");
    EXPECT_EQ(QSettings().value("web_ui/port").toInt(), page_url.port());

    // The page is greeted, and so hears of the reload, once the services have answered with
    // their stored state, as they do at a start.
    test::post_stored_state_answers(*b.bus);
    test::WsClient page(QStringLiteral("ws://127.0.0.1:%1/ws").arg(page_url.port()));
    ASSERT_TRUE(page.wait_connected());
    ASSERT_TRUE(page.wait_frames("waveform_state", 1));
    web->trigger();
    ASSERT_EQ(browser.urls.size(), 2);
    EXPECT_EQ(browser.urls.back(), page_url);
    ASSERT_TRUE(page.wait_frames("reload", 1));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
}

TEST(TrayOnTheDesktop, ExitSavesTheWindowsStateAndQuits) {
    TrayTestStores stores;
    TrayTestBus b;
    VantoliWindow window(b.bus);
    window.show();
    ASSERT_TRUE(test::wait_exposed(&window));
    window.tray->toggle_mini_player();
    QTimer::singleShot(0, &window, [&] { tray_action(window.tray->context_menu, "CMD_EXIT")->trigger(); });
    // Bounds a failing test only: without the quit the loop would run on.
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    bound.start(HANG_GUARD_MS);
    const int rc = QApplication::exec();
    bound.stop();
    window.tray->mini->hide();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(window._quit_prepared);
    EXPECT_TRUE(window.tray->is_quitting);
    QSettings stored(qsettings()->fileName(), QSettings::IniFormat);
    EXPECT_FALSE(stored.value("geometry").toByteArray().isEmpty());
    EXPECT_EQ(stored.value("ui/style_id").toString(), "default");
}

// Two monitors side by side on the private screen (xrandr), each half of it; the one monitor
// of the whole screen again when the object goes.
class TwoMonitors {
public:
    static bool xrandr(const QStringList& args) { return QProcess::execute(QStringLiteral("xrandr"), args) == 0; }
    bool set() {
        _set = true;
        return xrandr({"--setmonitor", "VLEFT", "512/135x768/203+0+0", "screen"}) &&
               xrandr({"--setmonitor", "VRIGHT", "512/135x768/203+512+0", "none"}) &&
               test::run_gui_until([] { return QGuiApplication::screens().size() == 2; });
    }
    bool remove(const char* name) {
        return xrandr({"--delmonitor", name}) &&
               test::run_gui_until([] { return QGuiApplication::screens().size() == 1; });
    }
    ~TwoMonitors() {
        if (!_set) return;
        xrandr({"--delmonitor", "VRIGHT"});
        xrandr({"--delmonitor", "VLEFT"});
        test::run_gui_until([] {
            return QGuiApplication::screens().size() == 1 &&
                   QGuiApplication::primaryScreen()->geometry() == QRect(0, 0, 1024, 768);
        });
    }

private:
    bool _set = false;
};

QPoint mini_corner(const TrayController& tray) { return tray.mini->frameGeometry().bottomRight(); }

// With two monitors the mini player opens in the corner of the one under the pointer, whichever
// way it is asked for (the icon, the tray menu); the pointer's monitor removed, it comes back on
// the one that is left.
TEST(TrayOnTheDesktop, WithTwoMonitorsTheMiniPlayerOpensOnTheOneUnderThePointerAndOutlivesItsRemoval) {
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        << "xdotool is missing; scripts/install-deps.sh installs it";
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("xrandr")).isEmpty())
        << "xrandr is missing; scripts/install-deps.sh installs it (x11-xserver-utils)";
    TwoMonitors monitors;
    ASSERT_TRUE(monitors.set()) << "the private X server took no second monitor";
    TrayHost host;
    ASSERT_TRUE(host.start()) << "trayer did not start a tray on the private display";
    TrayTestStores stores;
    TrayTestBus b;
    VantoliWindow window(b.bus);
    TrayController& tray = *window.tray;
    ASSERT_TRUE(test::run_gui_until([&] { return tray_icon_exposed() && !tray_icon_rect(tray).isEmpty(); }));
    const QPoint icon = tray_icon_rect(tray).center();
    QScreen* icon_screen = QGuiApplication::screenAt(icon);
    ASSERT_NE(icon_screen, nullptr);
    QScreen* other = QGuiApplication::screens().value(QGuiApplication::screens().indexOf(icon_screen) == 0 ? 1 : 0);
    ASSERT_NE(other, icon_screen);
    tray.mini->track_info_update("The Narrator", "A Generated Book", "Chapter 2", QString());

    // A click on the icon: the corner of the icon's monitor, not of the whole screen.
    tray_xdotool({"mousemove", QString::number(icon.x()), QString::number(icon.y()), "click", "1"});
    const QPoint first_corner = icon_screen->availableGeometry().bottomRight() - QPoint(12, 12);
    ASSERT_TRUE(test::run_gui_until([&] { return tray.mini->isVisible() && mini_corner(tray) == first_corner; }))
        << mini_corner(tray).x() << "," << mini_corner(tray).y();
    tray.mini->hide();

    // The pointer on the other monitor, "Mini player" chosen there in the tray menu.
    const QPoint there = other->geometry().center();
    tray_xdotool({"mousemove", QString::number(there.x()), QString::number(there.y())});
    QMenu* menu = tray.context_menu;
    menu->popup(there);
    ASSERT_TRUE(test::wait_exposed(menu));
    QAction* mini_entry = tray_action(menu, "CMD_SHOW_MINI_PLAYER");
    ASSERT_NE(mini_entry, nullptr);
    // Clicked once the menu has settled where the X server has it (a place read as it was exposed
    // can still move) and has taken the pointer over the entry for hovering it.
    ASSERT_TRUE(test::xdotool_click_entry_closing(menu, mini_entry));
    const QPoint second_corner = other->availableGeometry().bottomRight() - QPoint(12, 12);
    ASSERT_TRUE(test::run_gui_until([&] { return tray.mini->isVisible() && mini_corner(tray) == second_corner; }))
        << (tray.mini->isVisible() ? "shown" : "hidden") << " at " << mini_corner(tray).x() << "," << mini_corner(tray).y()
        << ", the menu " << (menu->isVisible() ? "open" : "closed");
    QApplication::processEvents();
    QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, 1024, 768).save(
        QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts/tray_mini_player_two_monitors.png"));

    // The monitor it shows on goes away (the pointer stays over where it was): the player is
    // still there to hide, and shown again it lands in the corner of the monitor that is left.
    const bool other_is_right = other->geometry().x() > 0;
    ASSERT_TRUE(monitors.remove(other_is_right ? "VRIGHT" : "VLEFT"));
    QScreen* left = QGuiApplication::primaryScreen();
    tray.toggle_mini_player();
    EXPECT_FALSE(tray.mini->isVisible());
    tray.toggle_mini_player();
    const QPoint last_corner = left->availableGeometry().bottomRight() - QPoint(12, 12);
    ASSERT_TRUE(test::run_gui_until([&] { return tray.mini->isVisible() && mini_corner(tray) == last_corner; }))
        << mini_corner(tray).x() << "," << mini_corner(tray).y();
    tray.mini->hide();
    tray.hide_icon();
}

}  // namespace
}  // namespace vantoli

#include "tray_window_test.moc"
