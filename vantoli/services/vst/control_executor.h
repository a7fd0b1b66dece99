#pragma once

// Carries plug-in work from the threads that ask for it (the bus thread, the transport's progress
// thread) to the one VST control thread, a thread the desktop window keeps for it. It runs no
// task itself: it hands each task to a dispatcher that the desktop window supplies, which queues
// it for that thread and returns at once. Until a dispatcher is bound it keeps the tasks, in
// submission order, and hands them over when one is bound; with only the browser interface none
// ever is.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vantoli/core/control_dispatch.h"

namespace vantoli {

class VstControlExecutor {
public:
    VstControlExecutor() = default;
    VstControlExecutor(const VstControlExecutor&) = delete;
    VstControlExecutor& operator=(const VstControlExecutor&) = delete;

    bool bound() const;
    // Installs or replaces the dispatcher and hands it every waiting task, in order. TypeError
    // "VST control dispatcher must be callable" for an empty one (nothing changes).
    void bind(ControlDispatcher dispatcher);
    // Hands the task over now, or keeps it until bind. A dispatcher that throws leaves the task
    // waiting for the next bind. TypeError "VST control task must be callable" for an empty task.
    void submit(ControlTask task);
    // As submit, but dropped while a task with the same key (trimmed) is still outstanding: kept,
    // or handed over and not yet run. ValueError "coalesced VST control task requires a key" for an
    // empty or blank key.
    void submit_once(const std::string& key, ControlTask task);
    // Hands the task over now or not at all: ClosedError "no VST control thread takes tasks" when
    // no dispatcher is bound, or the dispatcher's own error when it refuses (its thread has
    // stopped). Nothing is kept, so a caller that waits for the task never waits for one that no
    // thread will run.
    void hand_over_now(ControlTask task);

    // Tasks waiting for a dispatcher.
    std::size_t pending_count() const;

    // The state; the wrappers of submit_once, which may run after the executor is gone, hold it
    // weakly.
    struct State {
        // Held only while the fields below change, never while a dispatcher or a task runs, so a
        // dispatcher may call back in on the same thread.
        std::mutex lock;
        ControlDispatcher dispatcher;
        std::vector<ControlTask> pending;
        std::set<std::string> coalesced;
    };

private:
    void dispatch_or_retain(const ControlDispatcher& dispatcher, ControlTask task);

    std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace vantoli
