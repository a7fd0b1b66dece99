/*
 * Turns pointer movement along a borderless window's edges into resize cursors and geometry
 * changes. A left press picks an edge and records the pointer and geometry; later moves rebuild
 * the rectangle from that record until a release clears the direction. Between drags, the widget's
 * own move handler, a filter on the native window and a timer all feed the same cursor logic. The
 * event overrides pass their events on to the docking base, whose timers are also woken by this
 * window's moves and resizes.
 */
#include "vantoli/ui/windows/frameless_window.h"

#include <QCursor>
#include <QHideEvent>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QRect>
#include <QResizeEvent>
#include <QShowEvent>

namespace vantoli {

// ---------------------------------------------------------------------------------------------
// Frameless frame

FramelessResizableWindow::FramelessResizableWindow(QWidget* parent) : DockingSuitableWindow(parent) {
    setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    setMouseTracking(true);
    setMinimumSize(200, 150);
    // Qt holds back the resize event of a hidden window until it is shown, so resizeEvent finds
    // both timers made, and the first event is the one _resizing_started lets pass without calling
    // the width hooks.
    resize(600, 400);
    // Started by a pointer move into a band or by a resize press, stopped by its own tick once
    // neither holds.
    _cursor_track_timer = new QTimer(this);
    _cursor_track_timer->setInterval(250);
    connect(_cursor_track_timer, &QTimer::timeout, this, [this] { _track_cursor_near_edges(); });
    _resize_end_timer = new QTimer(this);
    _resize_end_timer->setSingleShot(true);
    connect(_resize_end_timer, &QTimer::timeout, this, [this] { _resize_finished(); });
}

// Bottom corners are tested before sides, and sides before top and bottom, so a top corner counts
// as a side. At 600 by 400 with margin 3, (598, 398) gives BottomRight, (2, 2) gives Left and
// (300, 3) gives Top. A point outside the window can match too, so the poll must check rect()
// first.
FramelessResizableWindow::Direction FramelessResizableWindow::_get_resize_direction(const QPoint& pos,
                                                                                   std::optional<int> margin) const {
    const int m = margin ? std::max(0, *margin) : _resize_margin;
    const int w = width(), h = height(), x = pos.x(), y = pos.y();
    if (x >= w - m && y >= h - m) return ResizeDirection::BottomRight;
    if (x <= m && y >= h - m) return ResizeDirection::BottomLeft;
    if (x >= w - m) return ResizeDirection::Right;
    if (x <= m) return ResizeDirection::Left;
    if (y <= m) return ResizeDirection::Top;
    if (y >= h - m) return ResizeDirection::Bottom;
    return std::nullopt;
}

void FramelessResizableWindow::_resize_window(const QPoint& global_pos) {
    if (!_mouse_pos || !_resize_direction) return;
    // Measured from the press, not from the last move: under a window manager the geometry a
    // move reads may not yet hold the one the move before asked for, and the edge would fall
    // behind the pointer by every step it missed.
    const QPoint d = global_pos - _resize_press_pos;
    QRect r = _resize_press_geometry;
    const ResizeDirection dir = *_resize_direction;
    const bool right = dir == ResizeDirection::BottomRight || dir == ResizeDirection::Right;
    const bool bottom = dir == ResizeDirection::BottomRight || dir == ResizeDirection::BottomLeft ||
                        dir == ResizeDirection::Bottom;
    const bool left = dir == ResizeDirection::BottomLeft || dir == ResizeDirection::Left;
    const bool top = dir == ResizeDirection::Top;
    if (right) r.setWidth(r.width() + d.x());
    if (bottom) r.setHeight(r.height() + d.y());
    // setLeft and setTop keep the opposite edge in place, so the size changes by the reverse
    // amount: dragging the left edge 20 px to the right takes a width of 600 to 580.
    if (left) r.setLeft(r.left() + d.x());
    if (top) r.setTop(r.top() + d.y());
    // Qt holds the size to the window's minimum: with the constructor's 200 px, a right edge
    // dragged 500 px inward from a width of 600 asks for 100 and gets 200.
    setGeometry(r);
    _mouse_pos = global_pos;
}

void FramelessResizableWindow::_set_resize_cursor_direction(Direction direction) {
    _cursor_resize_direction = direction;
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (direction) {
        switch (*direction) {
        case ResizeDirection::BottomRight: shape = Qt::SizeFDiagCursor; break;
        case ResizeDirection::BottomLeft: shape = Qt::SizeBDiagCursor; break;
        case ResizeDirection::Right:
        case ResizeDirection::Left: shape = Qt::SizeHorCursor; break;
        case ResizeDirection::Top:
        case ResizeDirection::Bottom: shape = Qt::SizeVerCursor; break;
        }
    }
    // Child widgets without a cursor of their own show this one too, so it appears even where they
    // cover the edge.
    setCursor(shape);
}

void FramelessResizableWindow::_update_cursor(const QPoint& pos) {
    if (isMaximized() || isFullScreen()) {
        _set_resize_cursor_direction(std::nullopt);
        return;
    }
    Direction d;
    if (!_cursor_resize_direction) {
        d = _get_resize_direction(pos, _resize_margin);
    } else {
        // A direction already shown is kept within the wider band, while a different one must lie
        // inside the plain margin. With hysteresis 2, margin 3 and width 600, Right stays down to
        // x = 595 but first appears at 597. At the default of 0 both bands are the same.
        d = _get_resize_direction(pos, _resize_margin + _resize_hysteresis);
        if (d != _cursor_resize_direction) d = _get_resize_direction(pos, _resize_margin);
    }
    _set_resize_cursor_direction(d);
}

void FramelessResizableWindow::_track_cursor_near_edges() {
    if (!isVisible() || isMinimized()) {
        _cursor_track_timer->stop();
        return;
    }
    if (isMaximized() || isFullScreen()) {
        if (_cursor_resize_direction) _set_resize_cursor_direction(std::nullopt);
        _cursor_track_timer->stop();
        return;
    }
    // The timer keeps running through a drag without touching the cursor, so the first tick after
    // the release can clear it if the pointer ended up outside.
    if (_resizing) return;
    const QPoint p = mapFromGlobal(QCursor::pos());
    if (rect().contains(p)) {
        _update_cursor(p);
    } else if (_cursor_resize_direction) {
        _set_resize_cursor_direction(std::nullopt);
    }
    if (!_cursor_resize_direction) _cursor_track_timer->stop();
}

void FramelessResizableWindow::_pointer_moved_over_window(const QPoint& pos) {
    if (_resizing) return;  // the press started the poll; the drag's own moves resize
    if (isMaximized() || isFullScreen()) {
        if (_cursor_resize_direction) _set_resize_cursor_direction(std::nullopt);
        return;
    }
    // Most moves are far from every edge with no resize cursor shown: nothing to do for them.
    const int band = _resize_margin + (_cursor_resize_direction ? _resize_hysteresis : 0);
    if (!_cursor_resize_direction && !_get_resize_direction(pos, band)) return;
    _update_cursor(pos);
    if (!_cursor_resize_direction)
        _cursor_track_timer->stop();
    else if (!_cursor_track_timer->isActive())
        _cursor_track_timer->start();
}

void FramelessResizableWindow::_watch_native_window() {
    QWindow* native = windowHandle();
    if (!native || native == _watched_window) return;
    if (_watched_window) _watched_window->removeEventFilter(this);
    _watched_window = native;
    native->installEventFilter(this);
}

bool FramelessResizableWindow::eventFilter(QObject* watched, QEvent* event) {
    // The docking base installs this same filter on editor windows, so the watched object is
    // compared before the event is taken as a pointer move.
    if (watched == _watched_window && event->type() == QEvent::MouseMove)
        _pointer_moved_over_window(static_cast<QMouseEvent*>(event)->position().toPoint());
    // Without this call editor windows would no longer wake the docking timers; its result also
    // lets the pointer move travel on to the child widgets.
    return DockingSuitableWindow::eventFilter(watched, event);
}

void FramelessResizableWindow::showEvent(QShowEvent* event) {
    // The native window exists from the first show on, and is made anew when the flags change.
    _watch_native_window();
    DockingSuitableWindow::showEvent(event);
}

void FramelessResizableWindow::hideEvent(QHideEvent* event) {
    _cursor_track_timer->stop();
    DockingSuitableWindow::hideEvent(event);
}

void FramelessResizableWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange && isMinimized()) _cursor_track_timer->stop();
    DockingSuitableWindow::changeEvent(event);
}

void FramelessResizableWindow::_toggle_max_restore() {
    if (isMaximized()) {
        showNormal();
    } else {
        showMaximized();
    }
}

void FramelessResizableWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        _mouse_pos = event->globalPosition().toPoint();
        // A maximised or full-screen window shows no resize cursor, and its edges do not resize.
        if (isMaximized() || isFullScreen()) {
            _resize_direction.reset();
        } else {
            _resize_direction = _get_resize_direction(event->position().toPoint());
        }
        _resizing = _resize_direction.has_value();
        _resize_press_pos = *_mouse_pos;
        _resize_press_geometry = geometry();
        if (_resizing) _cursor_track_timer->start();
    }
    DockingSuitableWindow::mousePressEvent(event);
}

void FramelessResizableWindow::mouseReleaseEvent(QMouseEvent* event) {
    // The cursor stays as it is here; the next move or poll tick works it out for the new
    // geometry.
    _resizing = false;
    _resize_direction.reset();
    DockingSuitableWindow::mouseReleaseEvent(event);
}

void FramelessResizableWindow::mouseMoveEvent(QMouseEvent* event) {
    if (_resizing) {
        _resize_window(event->globalPosition().toPoint());
    } else {
        _update_cursor(event->position().toPoint());
    }
    DockingSuitableWindow::mouseMoveEvent(event);
}

void FramelessResizableWindow::moveEvent(QMoveEvent* event) {
    _dock_motion_ping();
    DockingSuitableWindow::moveEvent(event);
}

void FramelessResizableWindow::resizeEvent(QResizeEvent* event) {
    // A docked editor follows an edge that moves without moving the window (right, bottom).
    _dock_motion_ping();
    DockingSuitableWindow::resizeEvent(event);
    if (!_resizing_started) {
        _resizing_started = true;
        return;
    }
    // A change of height alone calls neither hook. Each width change restarts the single-shot
    // timer, so changes at 0, 50 and 120 ms give three calls of _resize_width_changed and one of
    // _resize_finished at about 320 ms.
    if (event->oldSize().width() != event->size().width()) {
        _resize_width_changed();
        _resize_end_timer->start(200);
    }
}

}  // namespace vantoli
