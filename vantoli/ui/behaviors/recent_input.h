#pragma once

// Whether the listener is at work in some part of a window: the pointer moved, pressed or turned
// the wheel over it, a drag passed over it, or a key went to a widget in it, within the last
// moment (`quiet_ms`); or one of the program's menus is open; or the pointer the listener moved
// there rests over a part where they read (a list's rows: `add_reading_area`), for as long as it
// rests there, and for the moment after it left. A part that the program would change under the
// listener's hand (bringing another tab forward while they aim at a row of this one) waits until
// they have let it be for that long: `when_quiet` runs then. With no interval (0) only an open
// menu counts.
//
// The input is seen at the application's level, as the window receives it, before any widget
// takes it, so a press that a widget keeps for itself still counts. GUI thread only.

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

class QTimer;

namespace vantoli {

class RecentInputWatch : public QObject {
    Q_OBJECT
public:
    static constexpr int DEFAULT_QUIET_MS = 3000;

    // Watches `area` (and what `add_area` adds), among the input of the whole application.
    explicit RecentInputWatch(QWidget* area, int quiet_ms = DEFAULT_QUIET_MS);
    ~RecentInputWatch() override;
    RecentInputWatch(const RecentInputWatch&) = delete;
    RecentInputWatch& operator=(const RecentInputWatch&) = delete;

    void add_area(QWidget* area);
    // A part of the areas (or of the window) where a pointer at rest is someone reading what lies
    // under it, whose next click aims there.
    void add_reading_area(QWidget* area);

    // Input in the areas within the interval, the pointer resting where they read, or an open
    // menu.
    bool busy() const;
    bool pointer_rests() const;
    // Runs `done` once, when the areas have been quiet for the interval (at once when they are);
    // a later call replaces a callback still waiting.
    void when_quiet(std::function<void()> done);
    // Drops a waiting callback.
    void cancel();
    bool waiting() const { return static_cast<bool>(_done); }

    int quiet_ms() const { return _quiet_ms; }
    // A waiting callback is looked at again at once against the new interval.
    void set_quiet_ms(int ms);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool _in_areas(QObject* receiver, QEvent* event) const;
    void _rest_in(QWidget* area);
    void _check();

    std::vector<QPointer<QWidget>> _areas;
    std::vector<QPointer<QWidget>> _reading;
    // The reading area the pointer last moved in, until it leaves it or moves elsewhere.
    QPointer<QWidget> _resting_in;
    int _quiet_ms;
    QElapsedTimer _since_input;
    QTimer* _timer;
    std::function<void()> _done;
};

}  // namespace vantoli
