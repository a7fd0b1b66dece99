#pragma once

// Helpers for tests of the desktop widgets: screenshots a person can look at, and driving the
// modal menus and dialogs a widget opens for itself (each helper arms a zero-delay timer that
// acts on the popup or dialog once its own event loop runs).

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QPointer>
#include <QDialog>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QRect>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QGuiApplication>
#include <QPointer>
#include <QString>
#include <QTest>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <functional>

#include "support/wait.h"

namespace vantoli::test {

// What the X server shows of `w` now: its area of the screen, as a listener sees it (a widget's
// own grab paints it anew and so cannot show a part that was left unpainted).
inline QImage on_screen(QWidget* w) {
    const QPoint at = w->mapToGlobal(QPoint(0, 0));
    QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    return screen->grabWindow(0, at.x(), at.y(), w->width(), w->height()).toImage();
}

// Whether two colours are the same within `tolerance` in each of red, green and blue.
inline bool same_colour(const QColor& a, const QColor& b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The contrast of two colours as the web's accessibility guidelines reckon it: 1 (none) to 21.
inline double contrast_ratio(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How far the most distinct pixel of `area` stands out from `background`: for text drawn there,
// the contrast of its ink (anti-aliased edges count less than the strokes' cores, so this is the
// strokes' contrast).
inline double ink_contrast(const QImage& image, const QRect& area, const QColor& background) {
    double best = 1.0;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            best = std::max(best, contrast_ratio(image.pixelColor(x, y), background));
    return best;
}

// Runs the GUI thread's events until `done` holds; false if it never did within the bound,
// which only limits a failing test.
inline bool run_gui_until(const std::function<bool()>& done, int bound_ms = HANG_GUARD_MS) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > bound_ms) return false;
        handle_events_or_sleep();
    }
    return true;
}

// Runs the GUI thread's events until the X server has exposed `w`'s window. Qt's own wait gives
// up after 5 s, which a loaded machine (four sanitizer suites at once) can pass before the first
// expose; the bound here only limits a failing test. False when `w` has no window yet.
inline bool wait_exposed(QWidget* w, int bound_ms = HANG_GUARD_MS) {
    if (!w) return false;
    const QPointer<QWindow> window = w->window()->windowHandle();
    if (!window) return false;
    return run_gui_until([&] { return !window || window->isExposed(); }, bound_ms) && window;
}

// The same until the window system has made `w`'s window the active one (Qt's own wait gives up
// after 5 s as well). False when `w` goes meanwhile.
inline bool wait_active(QWidget* w, int bound_ms = HANG_GUARD_MS) {
    const QPointer<QWidget> widget = w;
    if (!widget) return false;
    return run_gui_until([&] { return !widget || widget->isActiveWindow(); }, bound_ms) && widget;
}

// Runs the GUI thread's events until everything posted to it before the call has run (queued
// calls, and zero-delay timers, which Qt posts as queued calls): a call queued now runs after
// them. For checks that something a posted call would do was not done.
inline bool posted_events_delivered(int bound_ms = HANG_GUARD_MS) {
    QObject context;
    bool reached = false;
    QMetaObject::invokeMethod(&context, [&reached] { reached = true; }, Qt::QueuedConnection);
    return run_gui_until([&] { return reached; }, bound_ms);
}

// build-tests/desktop-artifacts/<name>.png; returns the file's path (empty when not saved).
inline QString save_screenshot(QWidget* w, const QString& name) {
    const QString dir = QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts");
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    w->ensurePolished();
    return w->grab().save(path) ? path : QString();
}

// Runs `act` on the first widget `find` returns, looking again at each turn of the event loop
// (the popup or dialog appears inside its own nested loop, maybe only after further events).
inline void when_shown(std::function<QWidget*()> find, std::function<void(QWidget*)> act) {
    auto* timer = new QTimer;
    timer->setInterval(2);
    QObject::connect(timer, &QTimer::timeout, [timer, find = std::move(find), act = std::move(act)] {
        QWidget* w = find();
        if (!w || !w->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        act(w);
    });
    timer->start();
}

// When the next popup menu opens, picks its entry whose data (as text) is `cmd`; an empty `cmd`
// closes the menu without a choice.
inline void pick_from_next_menu(const QString& cmd) {
    when_shown([] { return QApplication::activePopupWidget(); },
               [cmd](QWidget* w) {
                   auto* menu = qobject_cast<QMenu*>(w);
                   if (!menu) return;
                   if (!cmd.isEmpty()) {
                       for (QAction* a : menu->actions()) {
                           if (a->data().toString() == cmd && a->isEnabled()) {
                               menu->setActiveAction(a);
                               QTest::keyClick(menu, Qt::Key_Return);
                               return;
                           }
                       }
                   }
                   menu->close();
               });
}

// A modal window once it is the active window: shown is not yet active, and until the window
// system has activated it, the focus a dialog gives on opening is not set.
inline QWidget* active_modal_window() {
    QWidget* w = QApplication::activeModalWidget();
    return w && w->isActiveWindow() ? w : nullptr;
}

// When the next modal dialog opens, hands it to `act` (which closes it somehow); a dialog that
// stays open after `act` is rejected, so a test never hangs on it.
inline void with_next_dialog(std::function<void(QDialog*)> act) {
    when_shown([] { return active_modal_window(); },
               [act = std::move(act)](QWidget* w) {
                   QPointer<QDialog> d = qobject_cast<QDialog*>(w);
                   if (!d) return;
                   act(d);
                   // `act` may have destroyed the dialog.
                   if (d && d->isVisible()) d->reject();
               });
}

// When the next file dialog opens, hands it to `act`, as `with_next_dialog` does; a message box
// shown meanwhile is left to the hook waiting for it. (Both hooks poll: the one that looks first
// would otherwise take whichever window came up.)
inline void with_next_file_dialog(std::function<void(QFileDialog*)> act) {
    when_shown([] { return qobject_cast<QFileDialog*>(active_modal_window()); },
               [act = std::move(act)](QWidget* w) {
                   QPointer<QFileDialog> d = qobject_cast<QFileDialog*>(w);
                   if (!d) return;
                   act(d);
                   if (d && d->isVisible()) d->reject();
               });
}

// When the next modal dialog is shown, as Qt knows it (on a display without a window manager
// nothing makes it the active window, which `with_next_dialog` waits for): hands it to `act`, and
// rejects it after if `act` did not close it.
inline void on_next_dialog(std::function<void(QDialog*)> act) {
    when_shown([]() -> QWidget* { return qobject_cast<QDialog*>(QApplication::activeModalWidget()); },
               [act = std::move(act)](QWidget* w) {
                   QPointer<QDialog> d = qobject_cast<QDialog*>(w);
                   if (!d) return;
                   d->activateWindow();
                   act(d);
                   if (d && d->isVisible()) d->reject();
               });
}

// When the next message box opens, hands it to `act` (and closes it after, if `act` did not);
// other modal windows open meanwhile (a progress dialog) are left alone.
inline void with_next_message_box(std::function<void(QMessageBox*)> act) {
    when_shown([] { return qobject_cast<QMessageBox*>(active_modal_window()); },
               [act = std::move(act)](QWidget* w) {
                   QPointer<QMessageBox> box = qobject_cast<QMessageBox*>(w);
                   act(box);
                   if (box && box->isVisible()) box->reject();
               });
}

// Picks entries in Qt's file dialog the way a listener does: in the given folder, the names go
// into its name field, then Return. (As one paste: typed key by key, the dialog's own completion
// would select and rewrite the field while it is typed.) Several names are written quoted.
inline void type_into_file_dialog(QDialog* d, const QString& dir, const QString& typed) {
    auto* fd = qobject_cast<QFileDialog*>(d);
    if (!fd) return;
    fd->setOption(QFileDialog::DontConfirmOverwrite, true);
    fd->setDirectory(dir);
    auto* edit = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!edit) return;
    // The name replaces what the field offered in one edit: cleared first, the field would be
    // empty for a moment, and Qt's dialog, completing an empty name, selects the folder itself
    // (which a field without the focus then keeps selected over the typed name).
    edit->setFocus();
    edit->selectAll();
    edit->insert(typed);
    QTest::keyClick(edit, Qt::Key_Return);
}

}  // namespace vantoli::test

namespace vantoli::test {

// A right click as the window system delivers it: the press (which may select what is under it),
// the context-menu request, then the release. QTest's own click sends no context-menu event.
inline void right_click(QWidget* w, const QPoint& at, Qt::KeyboardModifiers mods = {}) {
    const QPointer<QWidget> alive(w);
    QTest::mousePress(w, Qt::RightButton, mods, at);
    if (!alive) return;
    QContextMenuEvent menu(QContextMenuEvent::Mouse, at, w->mapToGlobal(at), mods);
    QApplication::sendEvent(w, &menu);
    if (alive) QTest::mouseRelease(w, Qt::RightButton, mods, at);
}

// A double click as a listener makes it: a click, then the second press as a double click.
inline void double_click(QWidget* w, const QPoint& at) {
    QTest::mouseClick(w, Qt::LeftButton, {}, at);
    QTest::mouseDClick(w, Qt::LeftButton, {}, at);
}

// The entry of `menu` (or of its sub-menus) whose data is the pair (cmd, {"VALUE": value}), or
// whose data is the text `cmd` when no value is given.
inline QAction* menu_entry(QMenu* menu, const QString& cmd, const QVariant& value = QVariant()) {
    for (QAction* a : menu->actions()) {
        if (a->menu()) {
            if (QAction* found = menu_entry(a->menu(), cmd, value)) return found;
            continue;
        }
        const QVariantList pair = a->data().toList();
        if (value.isValid() && pair.size() == 2 && pair.at(0).toString() == cmd && pair.at(1).toMap().value("VALUE") == value)
            return a;
        if (!value.isValid() && a->data().toString() == cmd) return a;
    }
    return nullptr;
}

// When the next popup opens, picks the entry `choose` finds in it with the keyboard, through its
// sub-menu when it sits in one, as a listener does; no entry closes the menu without a choice.
// `seen` is shown each level of the menu as it opens, before the pick (for screenshots). For
// menus a widget builds afresh at each showing, which a test cannot hold before they open.
inline void pick_in_next_popup(std::function<QAction*(QMenu*)> choose, std::function<void(QMenu*)> seen = {}) {
    when_shown([] { return QApplication::activePopupWidget(); },
               [choose = std::move(choose), seen = std::move(seen)](QWidget* popup) {
                   auto* menu = qobject_cast<QMenu*>(popup);
                   QAction* entry = menu ? choose(menu) : nullptr;
                   if (!entry) {
                       popup->close();
                       return;
                   }
                   if (seen) seen(menu);
                   if (menu->actions().contains(entry)) {
                       menu->setActiveAction(entry);
                       QTest::keyClick(menu, Qt::Key_Return);
                       return;
                   }
                   for (QAction* sub : menu->actions()) {
                       if (!sub->menu() || !sub->menu()->actions().contains(entry)) continue;
                       menu->setActiveAction(sub);
                       when_shown([sub] { return QApplication::activePopupWidget() == sub->menu() ? sub->menu() : nullptr; },
                                  [entry, seen](QWidget* submenu) {
                                      auto* inner = static_cast<QMenu*>(submenu);
                                      if (seen) seen(inner);
                                      inner->setActiveAction(entry);
                                      QTest::keyClick(inner, Qt::Key_Return);
                                  });
                       QTest::keyClick(menu, Qt::Key_Right);
                       return;
                   }
                   popup->close();
               });
}

// When the popup `top` opens, picks `entry` in it (see above); a null entry closes the menu.
inline void pick_in_next_popup(QMenu* top, QAction* entry) {
    pick_in_next_popup([top, entry](QMenu* menu) { return menu == top ? entry : nullptr; });
}

}  // namespace vantoli::test
