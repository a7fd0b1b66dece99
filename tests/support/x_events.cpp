#include "support/x_events.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <memory>

#include "support/wait.h"
#include "support/xvfb.h"

namespace vantoli::test {

namespace {

// Takes the markers out of the stream of this process's X events (Qt would warn about a client
// message it does not know) and keeps the newest serial.
class MarkerFilter : public QAbstractNativeEventFilter {
public:
    explicit MarkerFilter(std::uint32_t atom) : _atom(atom) {}
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (_atom == 0 || type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
        const auto* client = static_cast<const xcb_client_message_event_t*>(message);
        if (client->type != _atom) return false;
        seen = std::max(seen, static_cast<long>(client->data.data32[0]));
        return true;
    }
    long seen = 0;

private:
    std::uint32_t _atom;
};

// Made once for the process, on the GUI thread: the filter, and a window that is never shown for
// the markers to be addressed to.
MarkerFilter& marker_filter() {
    static MarkerFilter* const filter = [] {
        auto* f = new MarkerFilter(x_marker_atom());
        QCoreApplication::instance()->installNativeEventFilter(f);
        return f;
    }();
    return *filter;
}

// The serial of the marker sent; 0 when none could be.
long send_marker() {
    static QWindow* const target = [] {
        auto* w = new QWindow;
        w->create();
        return w;
    }();
    static long serial = 0;
    marker_filter();
    const long mine = ++serial;
    return x_send_marker(static_cast<std::uintptr_t>(target->winId()), mine) ? mine : 0;
}

// Qt hands the events that came before a marker to the widgets in the same turn as the marker.
bool marker_arrived(long serial) { return marker_filter().seen >= serial; }

}  // namespace

bool x_events_handled(int bound_ms) {
    const long marker = send_marker();
    if (marker == 0) return false;
    QElapsedTimer waited;
    waited.start();
    while (!marker_arrived(marker)) {
        if (waited.elapsed() > bound_ms) return false;
        handle_events_or_sleep();
    }
    QApplication::processEvents();
    return true;
}

bool x_screen_settled(int bound_ms) {
    QApplication::processEvents();
    QGuiApplication::sync();
    if (!x_events_handled(bound_ms)) return false;
    QGuiApplication::sync();
    return true;
}

bool xdotool_steps(const std::vector<XInputStep>& steps, int bound_ms) {
    struct Run {
        std::size_t next = 0;
        std::unique_ptr<QProcess> xdotool;
        long marker = 0;
        bool failed = false;
        bool done = false;
    };
    Run run;
    QTimer ticks;
    ticks.setInterval(2);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        if (run.done) return;
        if (run.xdotool) {
            if (run.xdotool->state() != QProcess::NotRunning) return;
            const bool ran = run.xdotool->error() == QProcess::UnknownError &&
                             run.xdotool->exitStatus() == QProcess::NormalExit && run.xdotool->exitCode() == 0;
            run.xdotool.reset();
            run.marker = ran ? send_marker() : 0;
            if (run.marker == 0) run.failed = run.done = true;
            return;
        }
        if (run.marker != 0) {
            if (!marker_arrived(run.marker)) return;
            run.marker = 0;
            ++run.next;
        }
        if (run.next == steps.size()) {
            run.done = true;
            return;
        }
        const XInputStep& step = steps[run.next];
        if (step.ready && !step.ready()) return;
        run.xdotool = std::make_unique<QProcess>();
        run.xdotool->start(QStringLiteral("xdotool"), step.args);
    });
    ticks.start();
    QElapsedTimer waited;
    waited.start();
    while (!run.done && waited.elapsed() <= bound_ms) handle_events_or_sleep();
    ticks.stop();
    if (run.xdotool && run.xdotool->state() != QProcess::NotRunning) {
        run.xdotool->kill();
        run.xdotool->waitForFinished(HANG_GUARD_MS);
    }
    if (!run.done) return false;
    QApplication::processEvents();
    return !run.failed;
}

}  // namespace vantoli::test
