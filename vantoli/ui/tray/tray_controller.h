#pragma once

// The desktop window's place in the notification area: the tray icon with its tool tip and menu,
// the mini player a single click shows or hides, and the window, browser-interface and exit
// commands of the menu (the playback commands of the menu are the coordinator adapter's).
//
// The tray is optional: where the platform offers no system tray (a bare X server, a desktop
// without a notification area) the controller still makes the menu and the mini player, has no
// icon, and logs one warning; minimising the main window then does not hide it. A tray host that
// goes away later counts as none until another comes, and a main window hidden to it is shown
// again, however often hosts come and go. GUI thread only.

#include <QList>
#include <QStringList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QUrl>
#include <functional>
#include <memory>

#include "vantoli/core/logger.h"

class QAction;
class QMenu;
class QTimer;
class QWidget;

namespace vantoli {

class EventBus;
class MiniPlayerWindow;

class TrayController : public QObject {
    Q_OBJECT

public:
    // How long a single click on the icon is held back, so that a double click can cancel it.
    // The tray menu's commands the controller handles itself (the menu is the coordinator's
    // command source too, which knows none of them).
    static QStringList handled_commands();
    static constexpr int SINGLE_CLICK_MS = 200;

    // A child of `main_window`, which it shows, hides and quits.
    explicit TrayController(QWidget* main_window, LoggerPtr logger = nullptr);
    ~TrayController() override;

    // True while the icon exists and a tray host shows it; false without a system tray, or once
    // the tray host has gone.
    bool has_tray() const;

    // Hides a visible main window, shows a hidden one.
    void toggle_main_window();
    // Clears a minimised state, shows, raises and activates the main window.
    void show_main_window();
    // Hides a visible mini player, shows a hidden one at the bottom right of the pointer's screen.
    void toggle_mini_player();
    // The main window's quit when it offers one (`quit_application`), else the controller's own.
    void quit_app();
    // One information balloon per controller lifetime.
    void show_info_once(const QString& text = QString());
    // Hides the icon, if any.
    void hide_icon();

    // The main window's quit operation; unset: the controller quits the application itself.
    std::function<void()> quit_application;
    // Where the browser interface started from the menu joins the program.
    std::shared_ptr<EventBus> event_bus;
    LoggerPtr logger;
    // Opens the browser interface's page; unset: the default browser.
    std::function<void(const QUrl&)> open_url;

    // True once the program began to quit; a minimise then no longer hides the main window.
    bool is_quitting = false;
    // The icon; none without a system tray. A child of the main window.
    QPointer<QSystemTrayIcon> _tray;
    // The icon's menu, owned by the controller (no Qt parent, so none of the main window's).
    QMenu* context_menu = nullptr;
    // The mini player, a top-level window owned by the controller, hidden until asked for.
    MiniPlayerWindow* mini = nullptr;
    // Holds back a single click on the icon (single shot, SINGLE_CLICK_MS).
    QTimer* _click_timer = nullptr;

    // The icon's and the menu's events, as Qt delivers them (public for the tests' clicks).
    void _on_menu_triggered(QAction* action);
    void _on_activated(QSystemTrayIcon::ActivationReason reason);
    void _on_message_clicked();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _watch_tray_windows();
    void _watch_tray_window(QObject* window);
    void _show_web_ui();
    void _show_main_from_mini();

    QPointer<QWidget> _mw;
    bool _info_shown = false;
    // The icon's windows Qt has shown in a tray host, one per host it met.
    QList<QPointer<QObject>> _tray_windows;
};

}  // namespace vantoli
