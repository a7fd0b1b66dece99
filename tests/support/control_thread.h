#pragma once

// A thread with a Qt event loop that stands in for the desktop window's GUI thread, the effects
// control thread, in tests.

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <functional>
#include <string>

#include "vantoli/core/event.h"
#include "vantoli/core/sanitizer_handoff.h"
#include "vantoli/services/vst/control_executor.h"

namespace vantoli::test {

// A thread with a Qt event loop, standing in for the desktop's GUI thread.
class ControlThread {
public:
    ControlThread() {
        _thread.start();
        _anchor.moveToThread(&_thread);
    }
    ~ControlThread() {
        _thread.quit();
        _thread.wait();
    }
    // Queues the task for the thread and returns at once, as the desktop window's dispatcher does.
    ControlDispatcher dispatcher() {
        return [this](ControlTask task) {
            post_handed_over(&_anchor, std::move(task),
                             [this](auto run) { QMetaObject::invokeMethod(&_anchor, std::move(run), Qt::QueuedConnection); });
        };
    }
    // Runs `fn` there and waits for it; what it throws is returned as text. Posted queued and
    // waited for on an Event the task sets as its last step: a blocking queued call would have
    // Qt read its own wait record on this stack after the task ended, unseen by the sanitizer.
    std::string run(const std::function<void()>& fn) {
        std::string what;
        Event done;
        post_handed_over(
            &_anchor,
            [&] {
                try {
                    fn();
                } catch (const std::exception& e) {
                    what = e.what();
                }
                done.set();
            },
            [this](auto run) { QMetaObject::invokeMethod(&_anchor, std::move(run), Qt::QueuedConnection); });
        done.wait();
        return what;
    }

private:
    QThread _thread;
    QObject _anchor;
};

}  // namespace vantoli::test
