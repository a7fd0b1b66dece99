// The main window's equaliser button and the docking of an editor window below the window.

#include <QTimer>
#include <functional>
#include <memory>

#include "vantoli/ui/windows/base_main_window.h"

namespace vantoli {

namespace {

// A poll of its own: `check` every `interval_ms` until it holds or `attempts` checks have run.
// The timer is the window's child, so a poll ends with the window.
void poll(QObject* owner, int attempts, int interval_ms, std::function<bool()> check) {
    auto* timer = new QTimer(owner);
    timer->setSingleShot(true);
    auto count = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, owner, [timer, count, attempts, interval_ms, check = std::move(check)] {
        ++*count;
        if (check() || *count >= attempts) {
            timer->deleteLater();
            return;
        }
        timer->start(interval_ms);
    });
    timer->start(interval_ms);
}

}  // namespace

bool Main_Window::_dock_plugin_window_bottom(const QString& plugin_id) {
    const QString id = plugin_id.trimmed();
    if (id.isEmpty()) return false;
    BaseWindow* window = hostling_windows.value(id);
    if (!window) return false;
    const QPoint anchor(geometry().left(), geometry().bottom());
    window->_is_docked = true;
    window->_dock_side = QStringLiteral("bottom");
    if (window->pos() != anchor) window->move(anchor);
    return true;
}

void Main_Window::_dock_plugin_window_bottom_when_ready(const QString& plugin_id) {
    const QString id = plugin_id.trimmed();
    if (id.isEmpty()) return;
    poll(this, 30, 50, [this, id] { return _dock_plugin_window_bottom(id); });
}

}  // namespace vantoli
