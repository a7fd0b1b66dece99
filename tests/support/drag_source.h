#pragma once

// Another program that drags files onto a window, as a file manager does: this test binary
// started again as a drag source on the same X display. Its small window starts a drag of the
// files as soon as the pointer is pressed on it; the real pointer (xdotool) then carries them.
// The child answers the target's requests for the data until it is let go.

#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QStringList>
#include <optional>

namespace vantoli::test {

// In the child: runs the drag source when the first argument asks for it, and returns its exit
// status (0 when a window accepted the drop); nothing otherwise. Call at the top of main, before
// anything else of the test program starts.
std::optional<int> run_drag_source_if_requested(int argc, char** argv);

class DragSourceProcess {
public:
    DragSourceProcess() = default;
    ~DragSourceProcess();
    DragSourceProcess(const DragSourceProcess&) = delete;
    DragSourceProcess& operator=(const DragSourceProcess&) = delete;

    // Starts the child with its window at `where` (global coordinates) offering `files`, and
    // handles this process's events until the child's window is shown; false when it never was.
    bool start(const QStringList& files, const QRect& where);
    // Handles this process's events until the child's drag has ended: whether a window took the
    // drop; nothing when the child never said.
    std::optional<bool> wait_dropped();
    // Lets the child go (it stays to hand the dropped data to the window that asks for it) and
    // handles this process's events until it has ended; its exit status, or nothing when it did
    // not end normally.
    std::optional<int> wait_finished();
    // Where to press to start the drag.
    QPoint press_point() const { return _where.center(); }

private:
    bool _read_until(const QByteArray& wanted);

    QProcess _child;
    QRect _where;
    QByteArray _out;
};

}  // namespace vantoli::test
