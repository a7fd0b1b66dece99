#include "vantoli/ui/windows/frameless_window.h"

#include <QCursor>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QRect>
#include <QResizeEvent>
#include <array>
#include <utility>

#include "vantoli/ui/windows/hostling_window.h"

namespace vantoli {

// ---------------------------------------------------------------------------------------------
// Docking

DockingSuitableWindow::DockingSuitableWindow(QWidget* parent) : QWidget(parent) {
    _dock_motion_debounce = new QTimer(this);
    _dock_motion_debounce->setSingleShot(true);
    connect(_dock_motion_debounce, &QTimer::timeout, this, [this] { _dock_motion_idle(); });
}

HostlingWindow* DockingSuitableWindow::_docking_child(const QString&) { return nullptr; }

void DockingSuitableWindow::start_docking_sync(const QString& cid, QWidget*) {
    const QString id = cid.trimmed();
    if (id.isEmpty()) return;
    if (auto it = _dock_timers.find(id); it != _dock_timers.end() && *it) (*it)->stop();
    HostlingWindow* child = _docking_child(id);
    if (!child) return;
    auto* timer = new QTimer(child);
    connect(timer, &QTimer::timeout, this, [this, id] { _update_dock_position(id); });
    timer->start(_dock_timer_interval_ms());
    _dock_timers.insert(id, timer);
}

void DockingSuitableWindow::_on_child_moved(const QString& plugin_id) {
    if (HostlingWindow* child = _docking_child(plugin_id.trimmed()); child && child->_is_docked) {
        child->_is_docked = false;
        child->_dock_side.reset();
    }
    _dock_motion_ping();
}

void DockingSuitableWindow::_dock_motion_ping() {
    _dock_fast_mode = true;
    _apply_dock_timer_interval_all();
    _dock_motion_debounce->start(180);
}

void DockingSuitableWindow::_dock_motion_idle() {
    _dock_fast_mode = false;
    _apply_dock_timer_interval_all();
}

void DockingSuitableWindow::_apply_dock_timer_interval_all() {
    const int target = _dock_timer_interval_ms();
    const auto timers = _dock_timers.values();
    for (const QPointer<QTimer>& t : timers) {
        if (t && t->interval() != target) t->setInterval(target);
    }
}

void DockingSuitableWindow::_update_dock_position(const QString& plugin_id) {
    const QString id = plugin_id.trimmed();
    if (id.isEmpty()) return;
    HostlingWindow* child = _docking_child(id);
    if (!child) {
        if (auto it = _dock_timers.find(id); it != _dock_timers.end()) {
            if (*it) (*it)->stop();
            _dock_timers.erase(it);
        }
        return;
    }
    const QRect m = geometry();
    const QRect c = child->geometry();
    const int w = child->width(), h = child->height();
    const std::array<std::pair<const char*, QPoint>, 4> snaps{{
        {"left", QPoint(m.left() - w, m.top())},
        {"right", QPoint(m.right(), m.top())},
        {"top", QPoint(m.left(), m.top() - h)},
        {"bottom", QPoint(m.left(), m.bottom())},
    }};
    if (child->_is_docked) {
        for (const auto& [side, target] : snaps) {
            if (child->_dock_side && *child->_dock_side == QLatin1String(side)) {
                if (child->pos() != target) child->move(target);
                break;
            }
        }
        return;
    }
    for (const auto& [side, target] : snaps) {
        if ((c.topLeft() - target).manhattanLength() < snap_distance) {
            child->_is_docked = true;
            child->_dock_side = QString::fromLatin1(side);
            child->_dock_pos = target;
            child->move(target);
            return;
        }
    }
    child->_is_docked = false;
    child->_dock_side.reset();
}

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
    const QPoint d = global_pos - *_mouse_pos;
    QRect r = geometry();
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
        _resize_direction = _get_resize_direction(event->position().toPoint());
        _resizing = _resize_direction.has_value();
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
