#pragma once

// The level meter's settings menu: enabled, bar height, scale, RMS window and the two responses.
// Each showing builds the menu afresh from the meter's state and calls one meter setter for the
// entry picked.

#include <QPoint>
#include <QPointer>

class QMenu;

namespace vantoli {

class StereoLevelMeter;

class PeekContextMenu {
public:
    explicit PeekContextMenu(StereoLevelMeter* meter) : _meter(meter) {}
    // Builds the menu (its parent the meter's window) and runs it at `global_pos` until it closes.
    void exec_at(const QPoint& global_pos);
    // The menu as it would show now, not run; the caller owns it (tests and screenshots).
    QMenu* build();

private:
    QPointer<StereoLevelMeter> _meter;
};

class PeekContextMenuController {
public:
    explicit PeekContextMenuController(StereoLevelMeter* meter) : menu(meter) {}
    void show(const QPoint& global_pos) { menu.exec_at(global_pos); }

    PeekContextMenu menu;
};

}  // namespace vantoli
