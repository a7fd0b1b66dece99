#pragma once

// Real pointer and keyboard input on the private X server: xdotool, run from another process
// while this one keeps handling its events.

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QPoint>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTest>
#include <QWidget>
#include <functional>

#include "support/desktop_widgets.h"

namespace vantoli::test {

inline bool have_xdotool() { return !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(); }

// Runs xdotool with `args`, handling this process's events until it is done; false when it could
// not run or failed.
inline bool xdotool(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForStarted(10000)) return false;
    while (p.state() != QProcess::NotRunning) QApplication::processEvents(QEventLoop::AllEvents, 10);
    QApplication::processEvents();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A left-button drag of the real pointer from `from` through `steps` even steps to `to` (global
// coordinates), the button pressed at `from` and released at `to`.
inline bool xdotool_drag(QPoint from, QPoint to, int steps = 8) {
    QStringList args{"mousemove", QString::number(from.x()), QString::number(from.y()), "sleep", "0.1",
                     "mousedown", "1"};
    for (int i = 1; i <= steps; ++i) {
        const QPoint p = from + (to - from) * i / steps;
        args << "sleep" << "0.03" << "mousemove" << QString::number(p.x()) << QString::number(p.y());
    }
    args << "sleep" << "0.1" << "mouseup" << "1";
    return xdotool(args);
}

// `count` left clicks of the real pointer (2: a double click, well within the double-click
// interval) at `at` in `w` (its centre by default).
inline bool xdotool_click(QWidget* w, QPoint at = QPoint(-1, -1), int count = 1) {
    if (at.x() < 0) at = w->rect().center();
    const QPoint g = w->mapToGlobal(at);
    QStringList args{"mousemove", QString::number(g.x()), QString::number(g.y()), "sleep", "0.05", "click"};
    if (count > 1) args << "--repeat" << QString::number(count) << "--delay" << "60";
    args << "1";
    return xdotool(args);
}

// Keys typed by the X server's keyboard into the window that has its input focus.
inline bool xdotool_type(const QString& text) {
    return xdotool({"type", "--clearmodifiers", "--delay", "15", text});
}

// One key or chord ("Return", "ctrl+a") by the X server's keyboard.
inline bool xdotool_key(const QString& keys) {
    return xdotool({"key", "--clearmodifiers", keys});
}

// Gives `w`'s window the X input focus, so typed keys go to it (with no window manager, nothing
// else moves the focus to a window that opens); false when it never became active.
inline bool focus_window(QWidget* w, int bound_ms = 10000) {
    QWidget* top = w->window();
    top->raise();
    top->activateWindow();
    QElapsedTimer t;
    t.start();
    while (!top->isActiveWindow()) {
        if (t.elapsed() > bound_ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// When the next popup menu opens, clicks its entry whose data (as text) is `cmd` with the real
// pointer; a menu without that entry (or a click that could not be made) is closed unchosen.
inline void xdotool_pick_from_next_menu(const QString& cmd) {
    when_shown([] { return QApplication::activePopupWidget(); },
               [cmd](QWidget* w) {
                   auto* menu = qobject_cast<QMenu*>(w);
                   if (!menu) return;
                   for (QAction* a : menu->actions()) {
                       if (a->data().toString() == cmd && a->isEnabled()) {
                           if (!xdotool_click(menu, menu->actionGeometry(a).center())) menu->close();
                           return;
                       }
                   }
                   menu->close();
               });
}

}  // namespace vantoli::test

namespace vantoli::test {

// In the open popup `menu`, clicks with the real pointer through the entries whose texts are
// `path` (a sub-menu's entry opens it, the last one is chosen); `seen` is shown each level as it
// opens, before its click. A level without the entry is closed unchosen.
inline void xdotool_pick_path_in(QMenu* menu, QStringList path, std::function<void(QMenu*)> seen) {
    QAction* entry = nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == path.value(0)) entry = a;
    if (!entry || !QTest::qWaitForWindowExposed(menu)) {
        menu->close();
        return;
    }
    if (seen) seen(menu);
    path.removeFirst();
    if (entry->menu() && !path.isEmpty()) {
        QMenu* sub = entry->menu();
        when_shown([sub]() -> QWidget* { return QApplication::activePopupWidget() == sub ? sub : nullptr; },
                   [sub, path, seen](QWidget*) { xdotool_pick_path_in(sub, path, seen); });
    }
    if (!xdotool_click(menu, menu->actionGeometry(entry).center())) menu->close();
}

// The same in the next popup menu that opens.
inline void xdotool_pick_path_in_next_popup(const QStringList& path, std::function<void(QMenu*)> seen = {}) {
    when_shown([] { return QApplication::activePopupWidget(); },
               [path, seen](QWidget* popup) {
                   if (auto* menu = qobject_cast<QMenu*>(popup))
                       xdotool_pick_path_in(menu, path, seen);
                   else
                       popup->close();
               });
}

}  // namespace vantoli::test
