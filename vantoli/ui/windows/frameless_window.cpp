#include "vantoli/ui/windows/frameless_window.h"

#include <QCursor>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QRect>
#include <QResizeEvent>

namespace vantoli {

// ---------------------------------------------------------------------------------------------
// Frameless frame

FramelessResizableWindow::FramelessResizableWindow(QWidget* parent) : DockingSuitableWindow(parent) {
    setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    setMouseTracking(true);
    setMinimumSize(200, 150);
    resize(600, 400);
    _cursor_track_timer = new QTimer(this);
    _cursor_track_timer->setInterval(250);
    connect(_cursor_track_timer, &QTimer::timeout, this, [this] { _track_cursor_near_edges(); });
    _cursor_track_timer->start();
    _resize_end_timer = new QTimer(this);
    _resize_end_timer->setSingleShot(true);
    connect(_resize_end_timer, &QTimer::timeout, this, [this] { _resize_finished(); });
}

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
    if (left) r.setLeft(r.left() + d.x());
    if (top) r.setTop(r.top() + d.y());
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
        d = _get_resize_direction(pos, _resize_margin + _resize_hysteresis);
        if (d != _cursor_resize_direction) d = _get_resize_direction(pos, _resize_margin);
    }
    _set_resize_cursor_direction(d);
}

void FramelessResizableWindow::_track_cursor_near_edges() {
    if (!isVisible() || isMinimized()) return;
    if (isMaximized() || isFullScreen()) {
        if (_cursor_resize_direction) _set_resize_cursor_direction(std::nullopt);
        return;
    }
    if (_resizing) return;
    const QPoint p = mapFromGlobal(QCursor::pos());
    if (rect().contains(p)) {
        _update_cursor(p);
    } else if (_cursor_resize_direction) {
        _set_resize_cursor_direction(std::nullopt);
    }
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
    }
    DockingSuitableWindow::mousePressEvent(event);
}

void FramelessResizableWindow::mouseReleaseEvent(QMouseEvent* event) {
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
    DockingSuitableWindow::resizeEvent(event);
    if (!_resizing_started) {
        _resizing_started = true;
        return;
    }
    if (event->oldSize().width() != event->size().width()) {
        _resize_width_changed();
        _resize_end_timer->start(200);
    }
}

}  // namespace vantoli
