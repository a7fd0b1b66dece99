#pragma once

// Real pointer and keyboard input on the private X server: xdotool, run from another process
// while this one keeps handling its events.

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMenu>
#include <QPoint>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QDropEvent>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/desktop_widgets.h"
#include "support/wait.h"
#include "support/x_events.h"
#include "support/xvfb.h"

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
    if (!p.waitForStarted(HANG_GUARD_MS)) return false;
    if (!p.waitForFinished(HANG_GUARD_MS)) {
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

// Why the window of `w` is not yet at its final place, for a click or a picture: empty once it
// is exposed, every layout it had pending has been applied, and the X server has it exactly where
// Qt put it (a move or a resize Qt asked for has been carried out and its notice handled here). A
// window shown a moment ago can still be moved or grown by its own layout: a press at a place read
// before then lands beside its button, and a picture shows it half laid out.
inline QString not_settled(QWidget* w) {
    if (!w) return QStringLiteral("the widget is gone");
    QWidget* top = w->window();
    if (!w->isVisible()) return QStringLiteral("%1 is not shown").arg(w->objectName());
    if (!top->windowHandle() || !top->windowHandle()->isExposed()) return QStringLiteral("its window is not exposed");
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (!x_screen_settled()) return QStringLiteral("the X server did not answer");
    const QRect qt = top->geometry();
    const auto x = x_window_geometry(static_cast<std::uintptr_t>(top->winId()));
    if (!x) return QStringLiteral("the X server has no such window");
    if (QRect(x->x, x->y, x->width, x->height) != qt)
        return QStringLiteral("the X server has the window at %1,%2 %3x%4, Qt at %5,%6 %7x%8")
            .arg(x->x).arg(x->y).arg(x->width).arg(x->height)
            .arg(qt.x()).arg(qt.y()).arg(qt.width()).arg(qt.height());
    return {};
}

// Why the real pointer could not be trusted yet to land on `w` at `at` (its coordinates): empty
// once its window has settled (above) and `w` is what Qt finds at that point.
inline QString not_placed_for_click(QWidget* w, QPoint at) {
    if (QString why = not_settled(w); !why.isEmpty()) return why;
    const QPoint global = w->mapToGlobal(at);
    QWidget* found = QApplication::widgetAt(global);
    if (found != w && !w->isAncestorOf(found))
        return QStringLiteral("Qt finds %1 at %2,%3, not %4")
            .arg(found ? QString::fromLatin1(found->metaObject()->className()) + u' ' + found->objectName() : QStringLiteral("nothing"))
            .arg(global.x()).arg(global.y()).arg(w->objectName());
    return {};
}

// Handles events until `w`'s window has settled (see `not_settled`); empty then, else why not
// when the bound (which only limits a failing test) ran out.
inline QString wait_settled(QWidget* w, int bound_ms = HANG_GUARD_MS) {
    const QPointer<QWidget> alive(w);
    QString why;
    QElapsedTimer waited;
    waited.start();
    while (!(why = alive ? not_settled(w) : QStringLiteral("the widget is gone")).isEmpty()) {
        if (!alive || waited.elapsed() > bound_ms) return why;
        handle_events_or_sleep();
    }
    return {};
}

// Why the real pointer, where it now is, would not press `w` at `at`: empty when the X server has
// it there inside `w`'s window, and Qt finds `w` under it.
inline QString pointer_not_over(QWidget* w, QPoint at) {
    if (!w) return QStringLiteral("the widget is gone");
    const QPoint global = w->mapToGlobal(at);
    const auto pointer = x_pointer();
    if (!pointer) return QStringLiteral("the X server did not answer");
    const auto top = static_cast<std::uintptr_t>(w->window()->winId());
    if (QPoint(pointer->x, pointer->y) != global)
        return QStringLiteral("the pointer is at %1,%2, not %3,%4").arg(pointer->x).arg(pointer->y).arg(global.x()).arg(global.y());
    if (std::find(pointer->windows.begin(), pointer->windows.end(), top) == pointer->windows.end())
        return QStringLiteral("the X server has another window than %1's under the pointer").arg(w->objectName());
    QWidget* found = QApplication::widgetAt(global);
    if (found != w && !w->isAncestorOf(found)) return QStringLiteral("Qt finds another widget under the pointer");
    return {};
}

// Where the real pointer is and what lies under it, against where `w` is, for a failure's message.
inline std::string pointer_story(QWidget* w) {
    QString out;
    if (const auto p = x_pointer()) {
        const QPoint at(p->x, p->y);
        QWidget* found = QApplication::widgetAt(at);
        const bool in_window = w && std::find(p->windows.begin(), p->windows.end(),
                                              static_cast<std::uintptr_t>(w->window()->winId())) != p->windows.end();
        out = QStringLiteral("pointer at %1,%2, %3 the window's X window; Qt finds %4 there")
                  .arg(at.x()).arg(at.y())
                  .arg(in_window ? QStringLiteral("inside") : QStringLiteral("outside"))
                  .arg(found ? QString::fromLatin1(found->metaObject()->className()) + u' ' + found->objectName()
                             : QStringLiteral("nothing"));
    }
    if (w) {
        const QRect qt = w->window()->geometry();
        out += QStringLiteral("; window at %1,%2 %3x%4 for Qt").arg(qt.x()).arg(qt.y()).arg(qt.width()).arg(qt.height());
        if (const auto x = x_window_geometry(static_cast<std::uintptr_t>(w->window()->winId())))
            out += QStringLiteral(", %1,%2 %3x%4 for the X server").arg(x->x).arg(x->y).arg(x->width).arg(x->height);
        if (auto* menu = qobject_cast<QMenu*>(w->window()))
            out += QStringLiteral("; active entry \"%1\"").arg(menu->activeAction() ? menu->activeAction()->text() : QString());
    }
    if (QWidget* popup = QApplication::activePopupWidget())
        out += QStringLiteral("; open popup %1").arg(QString::fromLatin1(popup->metaObject()->className()));
    return out.toStdString();
}

// A left click of the real pointer at `at` in `w` (its centre by default), made once `w` is placed
// for it, the pointer has arrived over it, and `hovered` (when given) holds: what the widget does
// with the pointer over its target before a press (a menu makes the entry under it its active
// one, and triggers on release only the active entry). An empty result, else why no click was
// made.
inline QString xdotool_placed_click(QWidget* w, QPoint at = QPoint(-1, -1), std::function<bool()> hovered = {},
                                    int bound_ms = HANG_GUARD_MS) {
    if (!w) return QStringLiteral("the widget is gone");
    if (at.x() < 0) at = w->rect().center();
    const QPointer<QWidget> alive(w);
    QString why;
    QElapsedTimer waited;
    waited.start();
    // Each look handles the events that came meanwhile: a layout or a move still to come arrives.
    while (alive && !(why = not_placed_for_click(w, at)).isEmpty()) {
        if (waited.elapsed() > bound_ms) return QStringLiteral("never placed for a click: ") + why;
        handle_events_or_sleep();
    }
    if (!alive) return QStringLiteral("the widget went before the click");
    if (!xdotool_steps({move_step(w->mapToGlobal(at))})) return QStringLiteral("xdotool could not move the pointer");
    if (!alive) return QStringLiteral("the widget went before the click");
    if (!(why = pointer_not_over(w, at)).isEmpty()) return QStringLiteral("after the move, ") + why;
    if (hovered && !run_gui_until([&] { return !alive || hovered(); }, bound_ms))
        return QStringLiteral("the pointer over the target was never taken for hovering it: ") +
               QString::fromStdString(alive ? pointer_story(w) : std::string());
    if (!alive) return QStringLiteral("the widget went before the click");
    if (!xdotool_steps({XInputStep{{"click", "1"}, {}}})) return QStringLiteral("xdotool could not click");
    return {};
}

// Closes the popup menu or dialog `shell` that a test's click left open: a menu with every popup
// open (the menus it was opened from), a dialog by its rejection.
inline void close_left_open(QWidget* shell) {
    if (auto* d = qobject_cast<QDialog*>(shell)) {
        d->reject();
    } else if (qobject_cast<QMenu*>(shell)) {
        // With every menu it was opened from: the first one's loop is the one to end.
        for (int open = 0; open < 16; ++open) {
            QWidget* popup = QApplication::activePopupWidget();
            if (!popup) break;
            popup->close();
        }
        shell->close();
    } else {
        shell->close();
    }
}

// A click of the real pointer at `at` in `w` (its centre by default) that is to close the popup
// menu or modal dialog `w` sits in, from inside that one's own event loop (a click that missed
// would leave the loop running for ever, and every wait of the test below it with it): placed as
// `xdotool_placed_click` places it; when no click could be made, or the menu or dialog is still
// open after it, that is a test failure, with why, and the menu or dialog is closed unchosen so
// the loop ends. True when the click closed it.
inline bool xdotool_click_closing(QWidget* w, QPoint at = QPoint(-1, -1), std::function<bool()> hovered = {},
                                  int bound_ms = HANG_GUARD_MS) {
    if (!w) {
        ADD_FAILURE() << "no widget to click";
        return false;
    }
    const QPointer<QWidget> shell(w->window());
    const QString name = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
    const QString why = xdotool_placed_click(w, at, std::move(hovered), bound_ms);
    if (!why.isEmpty()) {
        ADD_FAILURE() << "no click on " << name.toStdString() << ": " << why.toStdString();
        if (shell && shell->isVisible()) close_left_open(shell);
        return false;
    }
    // The press and release have been handled by now (the click's marker came back behind them),
    // and with what they posted, a click that reached its target has closed the shell.
    posted_events_delivered(bound_ms);
    if (!shell || !shell->isVisible()) return true;
    ADD_FAILURE() << "the click on " << name.toStdString() << " left " << shell->metaObject()->className() << " \""
                  << shell->windowTitle().toStdString() << "\" open: " << pointer_story(w);
    close_left_open(shell);
    return false;
}

// The entry `entry` of the open popup `menu` clicked with the real pointer, once the pointer
// over it has made it the menu's active entry; the menu is to close (see `xdotool_click_closing`).
inline bool xdotool_click_entry_closing(QMenu* menu, QAction* entry) {
    const QPointer<QMenu> m(menu);
    return xdotool_click_closing(menu, menu->actionGeometry(entry).center(),
                                 [m, entry] { return m && m->activeAction() == entry; });
}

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
// else moves the focus to a window that opens); false when it never became active. Done once the
// X server has the focus there and this process has handled the focus events up to then: Qt can
// still count a window active whose focus has gone meanwhile (to a dialog shown and hidden
// again before its own focus events came), and a focus-out on its way ends the application's
// activation later, closing every popup menu open then.
inline bool focus_window(QWidget* w, int bound_ms = HANG_GUARD_MS) {
    QWidget* top = w->window();
    top->raise();
    top->activateWindow();
    const auto id = static_cast<std::uintptr_t>(top->winId());
    QElapsedTimer t;
    t.start();
    for (;;) {
        const auto focus = x_input_focus();
        // The focus events the X server made before the question are handled after this.
        if (focus && *focus == id && x_events_handled() && top->isActiveWindow()) return true;
        if (t.elapsed() > bound_ms) return false;
        handle_events_or_sleep();
    }
}

// When the next popup menu opens, clicks its entry whose data (as text) is `cmd` with the real
// pointer; a menu without that entry (or a click that missed) is a failure, and the menu is
// closed unchosen.
inline void xdotool_pick_from_next_menu(const QString& cmd) {
    when_shown([] { return QApplication::activePopupWidget(); },
               [cmd](QWidget* w) {
                   auto* menu = qobject_cast<QMenu*>(w);
                   if (!menu) return;
                   for (QAction* a : menu->actions()) {
                       if (a->data().toString() == cmd && a->isEnabled()) {
                           xdotool_click_entry_closing(menu, a);
                           return;
                       }
                   }
                   ADD_FAILURE() << "the menu has no entry " << cmd.toStdString();
                   close_left_open(menu);
               });
}

}  // namespace vantoli::test

namespace vantoli::test {

// In the open popup `menu`, clicks with the real pointer through the entries whose texts are
// `path` (a sub-menu's entry opens it, the last one is chosen); `seen` is shown each level as it
// opens, before its click. A level without the entry, a sub-menu that does not open, or a last
// click that leaves the menu open is a failure, and the menu is closed unchosen.
inline void xdotool_pick_path_in(QMenu* menu, QStringList path, std::function<void(QMenu*)> seen) {
    QAction* entry = nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == path.value(0)) entry = a;
    if (!entry) {
        ADD_FAILURE() << "the menu has no entry " << path.value(0).toStdString();
        close_left_open(menu);
        return;
    }
    if (const QString why = wait_settled(menu); !why.isEmpty()) {
        ADD_FAILURE() << "the menu never settled: " << why.toStdString();
        close_left_open(menu);
        return;
    }
    if (seen) seen(menu);
    path.removeFirst();
    if (!entry->menu() || path.isEmpty()) {
        xdotool_click_entry_closing(menu, entry);
        return;
    }
    QMenu* sub = entry->menu();
    const QPointer<QMenu> top(menu);
    const QString why = xdotool_placed_click(menu, menu->actionGeometry(entry).center(),
                                             [top, entry] { return top && top->activeAction() == entry; });
    if (!why.isEmpty()) {
        ADD_FAILURE() << "no click on " << entry->text().toStdString() << ": " << why.toStdString();
        if (top) close_left_open(top);
        return;
    }
    if (!run_gui_until([sub] { return QApplication::activePopupWidget() == sub && sub->isVisible(); })) {
        ADD_FAILURE() << "the click on " << entry->text().toStdString() << " did not open its sub-menu";
        if (top) close_left_open(top);
        return;
    }
    xdotool_pick_path_in(sub, path, seen);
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
