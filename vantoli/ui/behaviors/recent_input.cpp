#include "vantoli/ui/behaviors/recent_input.h"

#include <QApplication>
#include <QDropEvent>
#include <QEvent>
#include <QSinglePointEvent>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <utility>

namespace vantoli {

namespace {

bool is_pointer_input(QEvent::Type t) {
    switch (t) {
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
            return true;
        default:
            return false;
    }
}

bool is_drag_input(QEvent::Type t) { return t == QEvent::DragEnter || t == QEvent::DragMove || t == QEvent::Drop; }

constexpr int MENU_LOOK_MS = 250;

bool within(const QWidget* area, const QWidget* w) { return w && (area == w || area->isAncestorOf(w)); }

// The watched part that a pointer event or a drag's position falls in: for a widget, the one it
// went to; for the window, which hears of all input first (also of a move over a widget that does
// not track the pointer), where it happened.
QWidget* part_at(const std::vector<QPointer<QWidget>>& parts, QObject* receiver, QEvent* event) {
    if (auto* w = qobject_cast<QWidget*>(receiver)) {
        for (const QPointer<QWidget>& a : parts)
            if (a && within(a, w)) return a;
        return nullptr;
    }
    auto* window = qobject_cast<QWindow*>(receiver);
    if (!window) return nullptr;
    const QPointF at = is_pointer_input(event->type()) ? static_cast<QSinglePointEvent*>(event)->position()
                                                       : static_cast<QDropEvent*>(event)->position();
    for (const QPointer<QWidget>& a : parts) {
        if (!a || !a->isVisible()) continue;
        QWidget* top = a->window();
        if (top->windowHandle() != window) continue;
        if (a->rect().contains(a->mapFrom(top, at.toPoint()))) return a;
    }
    return nullptr;
}

}  // namespace

RecentInputWatch::RecentInputWatch(QWidget* area, int quiet_ms)
    : QObject(area), _quiet_ms(std::max(0, quiet_ms)), _timer(new QTimer(this)) {
    add_area(area);
    _timer->setSingleShot(true);
    connect(_timer, &QTimer::timeout, this, &RecentInputWatch::_check);
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

RecentInputWatch::~RecentInputWatch() {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

void RecentInputWatch::add_area(QWidget* area) {
    if (area) _areas.emplace_back(area);
}

void RecentInputWatch::add_reading_area(QWidget* area) {
    if (area) _reading.emplace_back(area);
}

bool RecentInputWatch::pointer_rests() const { return _resting_in && _resting_in->isVisible(); }

bool RecentInputWatch::busy() const {
    // A menu open on the window holds the rows it was opened on.
    if (QApplication::activePopupWidget()) return true;
    if (_quiet_ms <= 0) return false;
    if (pointer_rests()) return true;
    return _since_input.isValid() && _since_input.elapsed() < _quiet_ms;
}

void RecentInputWatch::when_quiet(std::function<void()> done) {
    _done = std::move(done);
    _check();
}

void RecentInputWatch::cancel() {
    _done = nullptr;
    _timer->stop();
}

void RecentInputWatch::set_quiet_ms(int ms) {
    _quiet_ms = std::max(0, ms);
    if (_done) _check();
}

void RecentInputWatch::_check() {
    if (!_done) return;
    if (busy()) {
        // Looked at again when the interval since the last input is over; while a menu is open
        // (its input is its own window's) or the pointer rests where they read (whose leaving
        // looks again at once), every interval, and no more often than MENU_LOOK_MS.
        const bool held = QApplication::activePopupWidget() || pointer_rests();
        const qint64 left = held ? std::max(_quiet_ms, MENU_LOOK_MS)
                                 : std::max<qint64>(1, _quiet_ms - _since_input.elapsed());
        _timer->start(static_cast<int>(left));
        return;
    }
    _timer->stop();
    std::function<void()> done = std::exchange(_done, nullptr);
    done();
}

bool RecentInputWatch::_in_areas(QObject* receiver, QEvent* event) const {
    const QEvent::Type t = event->type();
    const bool pointer = is_pointer_input(t), drag = is_drag_input(t), key = t == QEvent::KeyPress;
    if (!pointer && !drag && !key) return false;
    if (key) {
        if (auto* w = qobject_cast<QWidget*>(receiver))
            return std::any_of(_areas.begin(), _areas.end(), [w](const QPointer<QWidget>& a) { return a && within(a, w); });
        if (!qobject_cast<QWindow*>(receiver)) return false;
        const QWidget* focus = QApplication::focusWidget();
        return std::any_of(_areas.begin(), _areas.end(), [focus](const QPointer<QWidget>& a) { return a && within(a, focus); });
    }
    return part_at(_areas, receiver, event) != nullptr;
}

bool RecentInputWatch::eventFilter(QObject* watched, QEvent* event) {
    if (_in_areas(watched, event)) _since_input.start();
    // Wherever the pointer moves in the program's windows, it rests in the reading area it moved
    // in, or in none; a leave of the area (to another window) ends its rest there too.
    if (is_pointer_input(event->type()) && (qobject_cast<QWidget*>(watched) || qobject_cast<QWindow*>(watched)))
        _rest_in(part_at(_reading, watched, event));
    else if (event->type() == QEvent::Leave && _resting_in && watched == _resting_in)
        _rest_in(nullptr);
    return QObject::eventFilter(watched, event);
}

void RecentInputWatch::_rest_in(QWidget* area) {
    if (_resting_in && _resting_in != area) {
        // It left after resting there: the quiet interval runs from now, and a waiting callback
        // is looked at again from the event loop, not amid the delivery of the input.
        _since_input.start();
        if (_done) _timer->start(0);
    }
    _resting_in = area;
}

}  // namespace vantoli
