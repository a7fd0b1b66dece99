#include "vantoli/ui/tray/tray_controller.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <cstring>
#include <exception>

#include "vantoli/core/event_bus.h"
#include "vantoli/ui/menus/main_window_context_menus.h"
#include "vantoli/ui/tray/mini_player_window.h"
#include "vantoli/ui/web/web_launcher.h"

namespace vantoli {

namespace {

const char* const TRAY_ICON = ":/icons/icons/main_icon.png";

QString controller_tr(const char* text) { return QCoreApplication::translate("TrayController", text); }

QString command_of(const QAction* action) {
    const QVariantList data = action->data().toList();
    return data.isEmpty() ? QString() : data.first().toString();
}

}  // namespace

TrayController::TrayController(QWidget* main_window, LoggerPtr log)
    : QObject(main_window), logger(std::move(log)), _mw(main_window) {
    // The menu and the mini player exist with or without a tray: the window's wiring hands their
    // controls to the adapters either way.
    context_menu = MenuBuilder::build_tray_menu(nullptr);
    connect(context_menu, &QMenu::triggered, this, &TrayController::_on_menu_triggered);
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        _tray = new QSystemTrayIcon(QIcon(QString::fromLatin1(TRAY_ICON)), main_window);
        _tray->setToolTip(controller_tr("Vantoli"));
        _tray->setContextMenu(context_menu);
        connect(_tray, &QSystemTrayIcon::activated, this, &TrayController::_on_activated);
        connect(_tray, &QSystemTrayIcon::messageClicked, this, &TrayController::_on_message_clicked);
        // Qt makes a new window for the icon each time a tray host comes (and drops it when the
        // host goes): each is watched from its show, not only the one made now.
        QCoreApplication::instance()->installEventFilter(this);
        _tray->show();
        _watch_tray_windows();
    } else {
        log_line(logger, LogLevel::Warning, "TrayController: ",
                 "no system tray: the player runs without a tray icon, and minimising does not hide it");
    }
    _click_timer = new QTimer(this);
    _click_timer->setSingleShot(true);
    _click_timer->setInterval(SINGLE_CLICK_MS);
    connect(_click_timer, &QTimer::timeout, this, &TrayController::toggle_mini_player);
    mini = new MiniPlayerWindow(nullptr);
    connect(mini, &MiniPlayerWindow::show_main_requested, this, &TrayController::_show_main_from_mini);
    connect(mini, &MiniPlayerWindow::quit_requested, this, &TrayController::quit_app);
    if (main_window) connect(main_window, &QObject::destroyed, this, [this] { hide_icon(); });
}

TrayController::~TrayController() {
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
    delete mini;
    delete context_menu;
}

bool TrayController::has_tray() const {
    // The host can go away after the start (its process ends): a window hidden to a tray nobody
    // shows could not be brought back.
    return _tray && QSystemTrayIcon::isSystemTrayAvailable();
}

namespace {

bool is_tray_window(const QObject* o) {
    return o->isWidgetType() && std::strcmp(o->metaObject()->className(), "QSystemTrayIconSys") == 0;
}

}  // namespace

void TrayController::_watch_tray_windows() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (is_tray_window(w) && w->isVisible()) _watch_tray_window(w);
}

void TrayController::_watch_tray_window(QObject* w) {
    _tray_windows.removeAll(nullptr);
    if (!_tray_windows.contains(w)) _tray_windows.append(w);
}

bool TrayController::eventFilter(QObject* watched, QEvent* event) {
    // The application's filter: it sees every event of the GUI thread, and looks at shows and
    // hides only.
    const QEvent::Type type = event->type();
    if (type == QEvent::Show) {
        if (is_tray_window(watched)) _watch_tray_window(watched);
    } else if (type == QEvent::Hide && _tray_windows.removeAll(watched) > 0) {
        // Qt tells no one that the tray host went away, but hides the window it embedded there
        // (told by its address: Qt may hide it only as it destroys it, when its class can no
        // longer be told) and makes a new one once a host comes back.
        if (!is_quitting && !QSystemTrayIcon::isSystemTrayAvailable() && _mw && !_mw->isVisible()) {
            // A window hidden to a tray nobody shows could never be brought back, nor the player
            // quit from there: it comes back, and the program runs on.
            log_line(logger, LogLevel::Warning, "TrayController: ", "the tray has gone; the main window is shown again");
            show_main_window();
        }
    }
    return QObject::eventFilter(watched, event);
}

void TrayController::hide_icon() {
    if (_tray) _tray->hide();
}

void TrayController::toggle_main_window() {
    if (!_mw) return;
    if (_mw->isVisible())
        _mw->hide();
    else
        show_main_window();
}

void TrayController::show_main_window() {
    if (!_mw) return;
    // A window that hid itself when minimised keeps the flag; shown first, some platforms paint
    // it minimised for a moment.
    const Qt::WindowStates state = _mw->windowState();
    if (state & Qt::WindowMinimized) {
        _mw->setWindowState(state & ~Qt::WindowMinimized);
        _mw->showNormal();
    } else {
        _mw->show();
    }
    _mw->raise();
    _mw->activateWindow();
}

void TrayController::toggle_mini_player() { mini->toggle_bottom_right(); }

void TrayController::_show_main_from_mini() {
    mini->hide();
    show_main_window();
}

void TrayController::quit_app() {
    if (quit_application) {
        quit_application();
        return;
    }
    is_quitting = true;
    hide_icon();
    QCoreApplication::quit();
}

void TrayController::show_info_once(const QString& text) {
    if (_info_shown) return;
    _info_shown = true;
    if (_tray) _tray->showMessage(QStringLiteral("Vantoli"), text, QSystemTrayIcon::NoIcon, 1000);
}

void TrayController::_on_activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) {
        if (mini->isVisible())
            mini->hide();
        else
            _click_timer->start();  // a running timer starts over
    } else if (reason == QSystemTrayIcon::DoubleClick) {
        // The single click that came first must not show the mini player after all.
        _click_timer->stop();
        mini->hide();
        show_main_window();
    }
}

void TrayController::_on_message_clicked() {
    // On some platforms the balloon eats the first click after the window went to the tray.
    _click_timer->stop();
    mini->show_bottom_right();
}

QStringList TrayController::handled_commands() {
    return {QStringLiteral("CMD_SHOW_MAIN_WINDOW"), QStringLiteral("CMD_SHOW_MINI_PLAYER"),
            QStringLiteral("CMD_SHOW_WEB_UI"), QStringLiteral("CMD_EXIT")};
}

void TrayController::_on_menu_triggered(QAction* action) {
    const QString cmd = command_of(action);
    if (cmd == QLatin1String("CMD_SHOW_MAIN_WINDOW")) {
        // The title names what the next choice does.
        const bool visible = _mw && _mw->isVisible();
        action->setText(visible ? controller_tr("Show window") : controller_tr("Hide window"));
        toggle_main_window();
    } else if (cmd == QLatin1String("CMD_SHOW_MINI_PLAYER")) {
        toggle_mini_player();
    } else if (cmd == QLatin1String("CMD_SHOW_WEB_UI")) {
        _show_web_ui();
    } else if (cmd == QLatin1String("CMD_EXIT")) {
        quit_app();
    }
}

void TrayController::_show_web_ui() {
    try {
        open_web_ui(event_bus, logger, open_url);
    } catch (const std::exception& e) {
        // The same warning the main menu gives: the listener chose it and must learn why nothing opens.
        log_line(logger, LogLevel::Warning, "TrayController: ", std::string("web interface: ") + e.what());
        QMessageBox::warning(_mw, QCoreApplication::translate("MainMenuButtonMenu", "Web interface"),
                             QCoreApplication::translate("MainMenuButtonMenu", "Failed to start Web UI: {err}")
                                 .replace(QStringLiteral("{err}"), QString::fromUtf8(e.what())));
    }
}

}  // namespace vantoli
