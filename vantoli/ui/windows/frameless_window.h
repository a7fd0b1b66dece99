#pragma once

// The two window bases of the frameless main window. `DockingSuitableWindow` keeps plug-in editor
// windows magnetically docked to the window: a repeating timer per editor window snaps it to one
// of four places around the window and keeps it there while the window moves or resizes.
// `FramelessResizableWindow` gives a window without the system frame what that frame would give:
// resizing from a 3 px edge band or a bottom corner (by geometry, so no window manager is needed),
// the resize cursor while the pointer is in such a band, and the maximise/restore toggle.

#include <QHash>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <optional>

namespace vantoli {

class HostlingWindow;

class DockingSuitableWindow : public QWidget {
    Q_OBJECT

public:
    explicit DockingSuitableWindow(QWidget* parent = nullptr);

    // Keeps the editor window of `cid` docked from now on (its timer replaces an earlier one).
    // `child_widget` is not used: the window is looked up by its id.
    void start_docking_sync(const QString& cid, QWidget* child_widget = nullptr);
    // The listener moved that editor window: it leaves its docked place; fast cadence.
    void _on_child_moved(const QString& plugin_id);
    // Something moved: the timers tick fast until 180 ms after the last call.
    void _dock_motion_ping();
    void _dock_motion_idle();
    int _dock_timer_interval_ms() const { return _dock_fast_mode ? _dock_fast_ms : _dock_idle_ms; }
    void _apply_dock_timer_interval_all();
    // One tick for one editor window.
    void _update_dock_position(const QString& plugin_id);

    // The editor window of a plug-in id; the main window answers from its registry.
    virtual HostlingWindow* _docking_child(const QString& plugin_id);

    QHash<QString, QPointer<QTimer>> _dock_timers;
    int snap_distance = 30;
    int _dock_idle_ms = 500;
    int _dock_fast_ms = 10;
    bool _dock_fast_mode = false;
    QTimer* _dock_motion_debounce = nullptr;
};

class FramelessResizableWindow : public DockingSuitableWindow {
    Q_OBJECT

public:
    enum class ResizeDirection { BottomRight, BottomLeft, Right, Left, Top, Bottom };
    using Direction = std::optional<ResizeDirection>;

    explicit FramelessResizableWindow(QWidget* parent = nullptr);

    // The edge band (or bottom corner) at `pos`, in window coordinates; a negative margin acts as 0.
    Direction _get_resize_direction(const QPoint& pos, std::optional<int> margin = std::nullopt) const;
    void _resize_window(const QPoint& global_pos);
    void _set_resize_cursor_direction(Direction direction);
    void _update_cursor(const QPoint& pos);
    void _track_cursor_near_edges();
    void _toggle_max_restore();

    // Hooks for a subclass: the width changed (never for the window's first resize), and 200 ms
    // after the last width change.
    virtual void _resize_width_changed() {}
    virtual void _resize_finished() {}

    QPoint _drag_pos;
    bool _resizing_started = false;
    std::optional<QPoint> _mouse_pos;
    bool _resizing = false;
    int _resize_margin = 3;
    int _resize_hysteresis = 0;
    Direction _resize_direction;
    Direction _cursor_resize_direction;
    QTimer* _cursor_track_timer = nullptr;
    QTimer* _resize_end_timer = nullptr;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

}  // namespace vantoli
