#pragma once

// The frame of the frameless main window: what the system frame would give a window without it.
// Resizing from a 3 px edge band or a bottom corner (by geometry, so no window manager is needed),
// the resize cursor while the pointer is in such a band, and the maximise/restore toggle. Every
// move and resize of the window reaches the docking behaviour it is built on.
//
// The child widgets cover the bands and keep the pointer's moves from the window's own handler,
// so the frame watches the moves on its native window, before they reach any widget. A poll of
// the pointer every 250 ms runs only while a resize cursor shows or a resize drag runs, to clear
// the cursor when the pointer leaves the window straight from a band; an idle window, hidden,
// minimised or with the pointer away from its edges, asks the display server for nothing.

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWindow>
#include <optional>

#include "vantoli/ui/windows/docking_window.h"

namespace vantoli {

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
    // A pointer move anywhere over the window, in window coordinates (what its native window saw).
    void _pointer_moved_over_window(const QPoint& pos);
    void _toggle_max_restore();

    // Hooks for a subclass: the width changed (never for the window's first resize), and 200 ms
    // after the last width change.
    virtual void _resize_width_changed() {}
    virtual void _resize_finished() {}

    QPoint _drag_pos;
    bool _resizing_started = false;
    std::optional<QPoint> _mouse_pos;
    // Where the resize began: the pointer (global) and the window's geometry then.
    QPoint _resize_press_pos;
    QRect _resize_press_geometry;
    bool _resizing = false;
    int _resize_margin = 3;
    int _resize_hysteresis = 0;
    Direction _resize_direction;
    Direction _cursor_resize_direction;
    QTimer* _cursor_track_timer = nullptr;
    QTimer* _resize_end_timer = nullptr;

private:
    void _watch_native_window();
    // The native window whose pointer moves the frame watches.
    QPointer<QWindow> _watched_window;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

}  // namespace vantoli
