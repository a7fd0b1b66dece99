/*
 * Runs each body on a detached thread and counts it in a block that the group and its threads hold
 * together, so the count outlives the group. A start adds one before the thread exists, the worker
 * takes it off as its last step, and a join waits for zero. Cancelling travels down the tokens,
 * from the parent through the group to each worker.
 */
#include "vantoli/core/task_group.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <algorithm>
#include <memory>

#include "vantoli/core/worker_thread.h"

namespace vantoli {

struct TaskGroup::Shared {
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
};

TaskGroup::TaskGroup(CancelToken parent, LoggerPtr logger)
    : _token(parent.child()), _logger(std::move(logger)), _shared(std::make_shared<Shared>()) {}

TaskGroup::~TaskGroup() { _token.cancel(); }

bool TaskGroup::start(const std::string& name, std::function<void(const CancelToken&)> body) {
    if (_token.cancelled()) return false;
    CancelToken token = _token.child();
    auto shared = _shared;
    {
        // Counted before the thread exists, so a join right after a start cannot see zero while
        // the worker is still coming up.
        std::lock_guard lock(shared->m);
        ++shared->running;
    }
    try {
        auto mark = std::make_unique<RunningThreadMark>(name);
        std::thread worker([shared, token, name, mark = std::move(mark), logger = _logger, body = std::move(body)]() mutable {
            set_current_thread_name(name);
            try {
                body(token);
            } catch (const std::exception& e) {
                log_line(logger, LogLevel::Error, "[" + name + "] ", std::string("worker failed: ") + e.what());
            } catch (...) {
                log_line(logger, LogLevel::Error, "[" + name + "] ", "worker failed");
            }
            body = nullptr;  // drop captures before the owner is told the worker is gone
            mark.reset();
            std::lock_guard lock(shared->m);
            --shared->running;
            shared->cv.notify_all();
        });
        // Named from here too, so it never shows under its creator's name (see WorkerThread).
        ::pthread_setname_np(worker.native_handle(), name.substr(0, 15).c_str());
        // Detached only after the naming: a detached std::thread has no native handle left.
        worker.detach();
    } catch (const std::exception& e) {
        // No worker will take its count off here, so it is undone by hand, or a join would wait in
        // vain.
        log_line(_logger, LogLevel::Error, "[" + name + "] ", std::string("cannot start: ") + e.what());
        std::lock_guard lock(shared->m);
        --shared->running;
        shared->cv.notify_all();
        return false;
    }
    return true;
}

void TaskGroup::cancel_all() { _token.cancel(); }

bool TaskGroup::join_for(double seconds) {
    // Zero or negative seconds make this a plain check of the count.
    std::unique_lock lock(_shared->m);
    return _shared->cv.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                                [this] { return _shared->running == 0; });
}

int TaskGroup::running() const {
    std::lock_guard lock(_shared->m);
    return _shared->running;
}

}  // namespace vantoli
