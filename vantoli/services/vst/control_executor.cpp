#include "vantoli/services/vst/control_executor.h"

#include <memory>
#include <utility>

#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

bool VstControlExecutor::bound() const {
    std::lock_guard lock(_state->lock);
    return static_cast<bool>(_state->dispatcher);
}

std::size_t VstControlExecutor::pending_count() const {
    std::lock_guard lock(_state->lock);
    return _state->pending.size();
}

void VstControlExecutor::dispatch_or_retain(const ControlDispatcher& dispatcher, ControlTask task) {
    // The dispatcher receives a copy: one that throws after taking it must not leave us without it.
    try {
        dispatcher(task);
    } catch (...) {
        // A dispatcher that cannot take the task now gets it again at the next bind.
        std::lock_guard lock(_state->lock);
        _state->pending.push_back(std::move(task));
    }
}

void VstControlExecutor::bind(ControlDispatcher dispatcher) {
    if (!dispatcher) throw TypeError("VST control dispatcher must be callable");
    std::vector<ControlTask> waiting;
    {
        std::lock_guard lock(_state->lock);
        _state->dispatcher = dispatcher;
        waiting.swap(_state->pending);
    }
    for (auto& task : waiting) dispatch_or_retain(dispatcher, std::move(task));
}

void VstControlExecutor::submit(ControlTask task) {
    if (!task) throw TypeError("VST control task must be callable");
    ControlDispatcher dispatcher;
    {
        std::lock_guard lock(_state->lock);
        if (!_state->dispatcher) {
            _state->pending.push_back(std::move(task));
            return;
        }
        dispatcher = _state->dispatcher;
    }
    dispatch_or_retain(dispatcher, std::move(task));
}

void VstControlExecutor::hand_over_now(ControlTask task) {
    if (!task) throw TypeError("VST control task must be callable");
    ControlDispatcher dispatcher;
    {
        std::lock_guard lock(_state->lock);
        dispatcher = _state->dispatcher;
    }
    if (!dispatcher) throw ClosedError("no VST control thread takes tasks");
    dispatcher(std::move(task));
}

void VstControlExecutor::submit_once(const std::string& key, ControlTask task) {
    const std::string k = trim_ascii_space(key);
    if (k.empty()) throw ValueError("coalesced VST control task requires a key");
    {
        std::lock_guard lock(_state->lock);
        if (!_state->coalesced.insert(k).second) return;
    }
    // The key is released once the task has run, whether or not it failed; a failure passes on
    // to whatever runs the wrapper. The wrapper holds the state weakly: while it waits for a
    // dispatcher it sits in that state's own list, and a strong hold would keep the state, every
    // waiting task and what they hold alive for good once the executor is gone.
    submit([weak = std::weak_ptr<State>(_state), k, task = std::move(task)] {
        struct Release {
            const std::weak_ptr<State>& weak;
            const std::string& key;
            ~Release() {
                // Gone with its executor: no key is left to release.
                if (auto state = weak.lock()) {
                    std::lock_guard lock(state->lock);
                    state->coalesced.erase(key);
                }
            }
        } release{weak, k};
        if (!task) throw TypeError("VST control task must be callable");
        task();
    });
}

}  // namespace vantoli
