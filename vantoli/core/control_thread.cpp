#include "vantoli/core/control_thread.h"

#include <exception>
#include <mutex>
#include <optional>
#include <vector>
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
    // The refusal and the push are one step against the thread's last sweep of the queue: a task
    // that passed the stop check and came in after that sweep would stay queued with nobody to
    // run or drop it, holding what it captured (often what holds this queue) for good.
    std::mutex closing;
    bool closed = false;  // under closing: the thread has swept its queue for the last time

    void post(ControlTask task) {
        if (!task) throw TypeError("control task must be callable");
        std::lock_guard lock(closing);
        if (closed || stop.cancelled() || !queue.try_push(std::move(task)))
            throw ClosedError("the " + name + " thread has stopped");
    }

    // Refuses every later task and hands back what is still queued.
    std::vector<ControlTask> close() {
        std::vector<ControlTask> left;
        std::lock_guard lock(closing);
        closed = true;
        while (std::optional<ControlTask> task = queue.try_pop()) left.push_back(std::move(*task));
        return left;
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
            // What is still queued goes on this thread, which owns it, outside the queue's lock:
            // a task's captures may post again as they go.
            core->close();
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
