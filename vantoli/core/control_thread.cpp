#include "vantoli/core/control_thread.h"

#include <exception>
#include <utility>

#include "vantoli/core/blocking_queue.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/errors.h"

namespace vantoli {

struct ControlTaskThread::Core {
    BlockingQueue<ControlTask> queue;
    CancelToken stop;
    std::string name;
    LoggerPtr logger;

    void post(ControlTask task) {
        if (!task) throw TypeError("control task must be callable");
        if (stop.cancelled() || !queue.try_push(std::move(task)))
            throw ClosedError("the " + name + " thread has stopped");
    }
};

ControlTaskThread::ControlTaskThread(const std::string& name, LoggerPtr logger)
    : _core(std::make_shared<Core>()) {
    _core->name = name;
    _core->logger = std::move(logger);
    _thread.start(
        name,
        [core = _core] {
            while (std::optional<ControlTask> task = core->queue.pop(core->stop)) {
                // A task that lost the race with a stop is dropped with the others still queued.
                if (core->stop.cancelled()) break;
                try {
                    (*task)();
                } catch (const std::exception& e) {
                    log_line(core->logger, LogLevel::Warning, "[" + core->name + "] ",
                             std::string("a task failed: ") + e.what());
                } catch (...) {
                    log_line(core->logger, LogLevel::Warning, "[" + core->name + "] ",
                             "a task failed");
                }
            }
            // What is still queued goes on this thread, which owns it.
            while (core->queue.try_pop()) {
            }
        },
        _core->logger);
}

ControlTaskThread::~ControlTaskThread() {
    stop(1.0);
}

void ControlTaskThread::post(ControlTask task) {
    _core->post(std::move(task));
}

ControlDispatcher ControlTaskThread::dispatcher() const {
    return [core = _core](ControlTask task) { core->post(std::move(task)); };
}

bool ControlTaskThread::stop(double seconds) {
    _core->stop.cancel();
    if (_thread.is_current()) return false;
    if (_thread.join_for(seconds)) return true;
    log_line(_core->logger, LogLevel::Warning, "[" + _core->name + "] ",
             "a task still runs as the thread stops; the thread ends once it returns");
    return false;
}

}  // namespace vantoli
