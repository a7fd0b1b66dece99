#include "vantoli/core/cancel_token.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vantoli {

struct CancelToken::State {
    std::mutex m;
    std::condition_variable cv;
    bool cancelled = false;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // The callback running now, so a removal can wait for it to end (unless it removes itself).
    std::uint64_t running_id = 0;
    std::thread::id running_thread;
    // Children are held weakly: a child nobody holds any more needs no cancelling.
    std::vector<std::weak_ptr<State>> children;

    void cancel() {
        std::vector<std::weak_ptr<State>> kids;
        {
            std::unique_lock lock(m);
            if (cancelled) return;
            cancelled = true;
            kids.swap(children);
            cv.notify_all();
            // One at a time, taken out under the lock, so a removal either wins (the callback
            // never runs) or waits until this one has returned.
            while (!callbacks.empty()) {
                auto node = callbacks.extract(callbacks.begin());
                running_id = node.key();
                running_thread = std::this_thread::get_id();
                lock.unlock();
                if (node.mapped()) node.mapped()();
                lock.lock();
                running_id = 0;
                cv.notify_all();
            }
        }
        for (auto& weak : kids) {
            if (auto kid = weak.lock()) kid->cancel();
        }
    }
};

CancelToken::CancelToken() : _state(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
    auto kid = std::make_shared<State>();
    bool already = false;
    {
        std::lock_guard lock(_state->m);
        if (_state->cancelled) {
            already = true;
        } else {
            // Drop links to children that are gone, so a long-lived parent does not grow.
            std::erase_if(_state->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
            _state->children.push_back(kid);
        }
    }
    if (already) kid->cancel();
    return CancelToken(kid);
}

void CancelToken::cancel() const { _state->cancel(); }

bool CancelToken::cancelled() const noexcept {
    std::lock_guard lock(_state->m);
    return _state->cancelled;
}

bool CancelToken::wait_for(double seconds) const {
    std::unique_lock lock(_state->m);
    if (seconds <= 0) return _state->cancelled;
    return _state->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                               [this] { return _state->cancelled; });
}

std::uint64_t CancelToken::on_cancel(std::function<void()> fn) const {
    {
        std::lock_guard lock(_state->m);
        if (!_state->cancelled) {
            const std::uint64_t id = _state->next_id++;
            _state->callbacks.emplace(id, std::move(fn));
            return id;
        }
    }
    if (fn) fn();
    return 0;
}

void CancelToken::remove_callback(std::uint64_t id) const {
    if (id == 0) return;
    std::unique_lock lock(_state->m);
    _state->callbacks.erase(id);
    if (_state->running_thread != std::this_thread::get_id()) {
        _state->cv.wait(lock, [&] { return _state->running_id != id; });
    }
}

std::function<bool()> CancelToken::as_predicate() const {
    return [state = _state] {
        std::lock_guard lock(state->m);
        return state->cancelled;
    };
}

}  // namespace vantoli
