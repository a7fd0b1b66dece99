#pragma once

// Real pointer input on the private X server: xdotool, run from another process while this one
// keeps handling its events.

#include <QApplication>
#include <QPoint>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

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

}  // namespace vantoli::test
