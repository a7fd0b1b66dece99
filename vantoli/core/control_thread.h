#pragma once

// A thread of its own for control work that must all run on one thread, one task at a time, in
// the order it was handed over, and that may take long: the effects chain's plug-in work, which
// the desktop window keeps off its GUI thread so that a plug-in that takes seconds to load never
// holds the window. The thread sleeps, with no time-out, until a task comes or it is stopped.

#include <memory>
#include <string>

#include "vantoli/core/control_dispatch.h"
#include "vantoli/core/logger.h"
#include "vantoli/core/worker_thread.h"

namespace vantoli {

class ControlTaskThread {
  public:
    // Starts the thread, named `name`. Throws std::system_error when no thread can be made.
    explicit ControlTaskThread(const std::string& name, LoggerPtr logger = {});
    // Stops it, waiting at most 1 s (see stop).
    ~ControlTaskThread();
    ControlTaskThread(const ControlTaskThread&) = delete;
    ControlTaskThread& operator=(const ControlTaskThread&) = delete;

    // Queues the task and returns at once; it runs on the thread after every task handed over
    // before it. TypeError for an empty task, ClosedError once the thread is stopping.
    void post(ControlTask task);
    // A dispatcher that posts to this thread and may outlive it: once the thread stops it refuses
    // every task with ClosedError, and the task never runs.
    ControlDispatcher dispatcher() const;
    // Refuses further tasks, drops those not begun, and waits at most `seconds` for the task in
    // hand to end; true when the thread has ended. A thread still inside a task after that ends
    // on its own once the task returns; it owns only the queue and what the tasks hold.
    bool stop(double seconds);
    // True when called on the thread itself.
    bool is_current() const { return _thread.is_current(); }

    struct Core;

  private:
    std::shared_ptr<Core> _core;
    WorkerThread _thread;
};

}  // namespace vantoli
