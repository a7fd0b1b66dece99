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
#include <QDropEvent>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <vector>

#include "support/desktop_widgets.h"
#include "support/x_events.h"

namespace vantoli::test {

inline bool have_xdotool() { return !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(); }

// Runs xdotool with `args`, handling this process's events until it is done and the input it made
// has reached this process's widgets; false when it could not run or failed.
inline bool xdotool(const QStringList& args) { return xdotool_steps({{args, {}}}); }

// The real pointer moved to `at` (global coordinates), once this process has seen it arrive.
inline bool xdotool_move(QPoint at) {
    return xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
}

inline XInputStep move_step(QPoint at) { return {{"mousemove", QString::number(at.x()), QString::number(at.y())}, {}}; }

// A left-button drag of the real pointer from `from` through `steps` even steps to `to` (global
// coordinates), the button pressed at `from` and released at `to`. Each step is made once this
// process has handled the one before, as a hand follows what the window does; when `taken` is
// given, each step after the press also waits until `taken` holds for the point the step before
// went to (a drag from another program is carried to this process's windows one answered
// position at a time: the other program sends no position while it waits for the answer to the
// one before, and sends none again for the point where the pointer then stays).
inline bool xdotool_drag(QPoint from, QPoint to, int steps = 8, std::function<bool(QPoint)> taken = {}) {
    std::vector<XInputStep> input{move_step(from), {{"mousedown", "1"}, {}}};
    QPoint before = from;
    const auto after = [&](XInputStep step) {
        if (taken) step.ready = [taken, before] { return taken(before); };
        input.push_back(std::move(step));
    };
    for (int i = 1; i <= steps; ++i) {
        const QPoint p = from + (to - from) * i / steps;
        after(move_step(p));
        before = p;
    }
    after({{"mouseup", "1"}, {}});
    return xdotool_steps(input);
}

// A left-button drag from `from` through `steps` even steps to `to` (global coordinates) as one
// quick gesture: xdotool runs to its end while this process handles no events, so the window gets
// the whole drag at once, as from a hand quicker than the window's own timers (a resize's settle
// notice, 200 ms after its last step). Returns once the window has handled it.
inline bool xdotool_drag_at_once(QPoint from, QPoint to, int steps = 8) {
    QStringList args{"mousemove", QString::number(from.x()), QString::number(from.y()), "mousedown", "1"};
    for (int i = 1; i <= steps; ++i) {
        const QPoint p = from + (to - from) * i / steps;
        args << "mousemove" << QString::number(p.x()) << QString::number(p.y());
    }
    args << "mouseup" << "1";
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForStarted(10000)) return false;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(5000);
        return false;
    }
    const bool ran = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    return x_events_handled() && ran;
}

// The points (global coordinates) where this process's windows were told of a drag from another
// program, as they were told: each such position has been answered by the time it is listed.
class DragPositionsTold : public QObject {
public:
    DragPositionsTold() { QCoreApplication::instance()->installEventFilter(this); }
    ~DragPositionsTold() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool told(QPoint global) const { return std::find(_told.begin(), _told.end(), global) != _told.end(); }

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        // The window hears of every position first, whether a widget there takes drops or not.
        if (e->type() == QEvent::DragEnter || e->type() == QEvent::DragMove)
            if (auto* w = qobject_cast<QWindow*>(o))
                _told.push_back(w->mapToGlobal(static_cast<QDropEvent*>(e)->position().toPoint()));
        return false;
    }

private:
    std::vector<QPoint> _told;
};

// `count` left clicks of the real pointer (2: a double click, well within the double-click
// interval) at `at` in `w` (its centre by default).
inline bool xdotool_click(QWidget* w, QPoint at = QPoint(-1, -1), int count = 1) {
    if (at.x() < 0) at = w->rect().center();
    QStringList click{"click"};
    if (count > 1) click << "--repeat" << QString::number(count) << "--delay" << "60";
    click << "1";
    // The press comes once the window has seen the pointer arrive.
    return xdotool_steps({move_step(w->mapToGlobal(at)), {click, {}}});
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
