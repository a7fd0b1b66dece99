#include "support/wait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <thread>

namespace vantoli {

bool wait_until(const std::function<bool()>& done, double timeout_sec) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

void handle_events_or_sleep(int tick_ms) {
    // The tick is an event of its own: the wait for more events ends with it at the latest.
    QTimer tick;
    tick.setSingleShot(true);
    tick.start(tick_ms);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

}  // namespace vantoli
