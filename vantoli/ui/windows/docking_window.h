#pragma once

// Magnetic docking of plug-in editor windows to the main window. An editor window whose top-left
// corner comes closer than `snap_distance` (Manhattan) to one of four places around the window
// snaps there and counts as docked; from then on it follows the window wherever it moves or
// however it is resized, until the listener drags it away. One repeating timer per editor window
// does the work, every 10 ms from a motion until 180 ms after the last one. A motion is a move or
// a resize of the main window, a move of an editor window that is not docked, an editor window
// shown or resized, and the start of an editor's docking; while nothing moves the timers stand
// still, so docked windows cost an idle program nothing.

#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <utility>
#include <vector>

#include "vantoli/ui/windows/base_window.h"

namespace vantoli {

// The open editor windows by plug-in id, in the order they were registered. Any shell window can
// be docked; a window that is destroyed reads as null.
class HostlingRegistry {
public:
    BaseWindow* value(const QString& plugin_id) const;
    template <typename T>
    T* value_as(const QString& plugin_id) const {
        return qobject_cast<T*>(value(plugin_id));
    }
    bool contains(const QString& plugin_id) const { return index_of(plugin_id) >= 0; }
    // Replaces the window of an id already registered, in its place.
    void insert(const QString& plugin_id, BaseWindow* window);
    void remove(const QString& plugin_id);
    QStringList keys() const;
    int size() const { return static_cast<int>(_items.size()); }
    bool isEmpty() const { return _items.empty(); }

private:
    int index_of(const QString& plugin_id) const;
    std::vector<std::pair<QString, QPointer<BaseWindow>>> _items;
};

class DockingSuitableWindow : public QWidget {
    Q_OBJECT

public:
    explicit DockingSuitableWindow(QWidget* parent = nullptr);

    // Keeps the editor window of `plugin_id` docked from now on, beginning with a run of ticks;
    // its timer replaces an earlier one (which stays stopped). Without a window in
    // `hostling_windows` no timer is made, and an earlier one of the id is stopped and forgotten.
    void start_docking_sync(const QString& plugin_id);
    // The listener moved that editor window: it leaves its docked place; the timers tick.
    void _on_child_moved(const QString& plugin_id);
    // Something moved: the timers tick until 180 ms after the last call, then stop.
    void _dock_motion_ping();
    void _dock_motion_idle();
    // Runs every timer while a motion lasts, stops them all after it.
    void _apply_dock_timer_interval_all();
    // One tick for one editor window.
    void _update_dock_position(const QString& plugin_id);

    // Filled and emptied by the main window only; an id that leaves it ends its docking at the
    // next tick.
    HostlingRegistry hostling_windows;
    // A timer dies with its editor window; its entry then reads as null until removed.
    QHash<QString, QPointer<QTimer>> _dock_timers;
    int snap_distance = 30;
    int _dock_fast_ms = 10;
    bool _dock_fast_mode = false;
    QTimer* _dock_motion_debounce = nullptr;

protected:
    // An editor window's own show and resize move its docked place (left and top); a loose one
    // that moves may have come within reach of one.
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace vantoli
