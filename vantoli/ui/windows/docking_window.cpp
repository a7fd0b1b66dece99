#include "vantoli/ui/windows/docking_window.h"

#include <QEvent>
#include <QRect>
#include <array>

namespace vantoli {

// ---------------------------------------------------------------------------------------------
// Registry of editor windows

int HostlingRegistry::index_of(const QString& plugin_id) const {
    for (std::size_t i = 0; i < _items.size(); ++i) {
        if (_items[i].first == plugin_id) return static_cast<int>(i);
    }
    return -1;
}

BaseWindow* HostlingRegistry::value(const QString& plugin_id) const {
    const int i = index_of(plugin_id);
    return i < 0 ? nullptr : _items[static_cast<std::size_t>(i)].second.data();
}

void HostlingRegistry::insert(const QString& plugin_id, BaseWindow* window) {
    const int i = index_of(plugin_id);
    if (i >= 0) {
        _items[static_cast<std::size_t>(i)].second = window;
    } else {
        _items.emplace_back(plugin_id, window);
    }
}

void HostlingRegistry::remove(const QString& plugin_id) {
    const int i = index_of(plugin_id);
    if (i >= 0) _items.erase(_items.begin() + i);
}

QStringList HostlingRegistry::keys() const {
    QStringList out;
    out.reserve(size());
    for (const auto& item : _items) out << item.first;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Docking

DockingSuitableWindow::DockingSuitableWindow(QWidget* parent) : QWidget(parent) {
    _dock_motion_debounce = new QTimer(this);
    _dock_motion_debounce->setSingleShot(true);
    connect(_dock_motion_debounce, &QTimer::timeout, this, [this] { _dock_motion_idle(); });
}

void DockingSuitableWindow::start_docking_sync(const QString& plugin_id) {
    const QString id = plugin_id.trimmed();
    if (id.isEmpty()) return;
    if (auto it = _dock_timers.find(id); it != _dock_timers.end()) {
        if (*it) (*it)->stop();
        // Every registered timer runs with the next motion: one without its window must not.
        _dock_timers.erase(it);
    }
    BaseWindow* child = hostling_windows.value(id);
    if (!child) return;
    // The timer is the editor window's child: it ends with the window.
    auto* timer = new QTimer(child);
    timer->setInterval(_dock_fast_ms);
    connect(timer, &QTimer::timeout, this, [this, id] { _update_dock_position(id); });
    _dock_timers.insert(id, timer);
    child->removeEventFilter(this);
    child->installEventFilter(this);
    // The first ticks put the window in its place (or dock it); then the timer rests.
    _dock_motion_ping();
}

bool DockingSuitableWindow::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if ((type == QEvent::Resize || type == QEvent::Show || type == QEvent::Move) && watched != this) {
        for (const QString& id : hostling_windows.keys()) {
            BaseWindow* child = hostling_windows.value(id);
            if (child != watched) continue;
            // A loose window moved by anything (the window manager, a placement) may have come
            // within reach of a place; a docked one moves only by the ticks themselves, which
            // must not keep the timers awake.
            if (type != QEvent::Move || !child->_is_docked) _dock_motion_ping();
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void DockingSuitableWindow::_on_child_moved(const QString& plugin_id) {
    if (BaseWindow* child = hostling_windows.value(plugin_id.trimmed()); child && child->_is_docked) {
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
    const auto timers = _dock_timers.values();
    for (const QPointer<QTimer>& t : timers) {
        if (!t) continue;
        if (!_dock_fast_mode) {
            t->stop();
            continue;
        }
        // A running timer is left alone (a restart would put its tick off), so a burst of
        // motions does not keep delaying the ticks.
        if (t->interval() != _dock_fast_ms) t->setInterval(_dock_fast_ms);
        if (!t->isActive()) t->start();
    }
}

void DockingSuitableWindow::_update_dock_position(const QString& plugin_id) {
    const QString id = plugin_id.trimmed();
    if (id.isEmpty()) return;
    if (!hostling_windows.contains(id)) {
        if (auto it = _dock_timers.find(id); it != _dock_timers.end()) {
            if (*it) (*it)->stop();
            _dock_timers.erase(it);
        }
        return;
    }
    BaseWindow* child = hostling_windows.value(id);
    if (!child) return;
    const QRect m = geometry();
    const QRect c = child->geometry();
    const int w = child->width(), h = child->height();
    // Right and bottom overlap the main window's last column or row by one pixel.
    const std::array<std::pair<const char*, QPoint>, 4> snaps{{
        {"left", QPoint(m.left() - w, m.top())},
        {"right", QPoint(m.right(), m.top())},
        {"top", QPoint(m.left(), m.top() - h)},
        {"bottom", QPoint(m.left(), m.bottom())},
    }};
    if (child->_is_docked) {
        if (!child->_dock_side) return;
        for (const auto& [side, target] : snaps) {
            if (*child->_dock_side == QLatin1String(side)) {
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

}  // namespace vantoli
