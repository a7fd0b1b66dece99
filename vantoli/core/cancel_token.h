#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vantoli {

// The one way work is told to stop. A token is a cheap handle to shared state, so a thread that
// outlives the object that started it can still ask it. Tokens link parent to child: cancelling a
// parent cancels every child made from it (and their children), never the other way round, so a
// close cancels whatever is in flight below it.
class CancelToken {
public:
    // A fresh token that nothing else cancels.
    CancelToken();

    // A new token that is cancelled when this one is, and may be cancelled alone.
    CancelToken child() const;

    // Cancels this token and its children. Callbacks run once, on the calling thread, outside
    // any lock of the token. Safe from any thread, any number of times.
    void cancel() const;
    bool cancelled() const noexcept;

    // Waits until cancelled or `seconds` pass; returns whether the token is cancelled. A wait of
    // zero or less only reads the state.
    bool wait_for(double seconds) const;

    // Runs `fn` when the token is cancelled (at once, on this thread, when it already is). The
    // returned id removes it again; a removal from another thread waits while that callback runs, so
    // what it touches may be freed once the removal returns. Callbacks must not throw and
    // must be cheap: they run on the cancelling thread.
    std::uint64_t on_cancel(std::function<void()> fn) const;
    void remove_callback(std::uint64_t id) const;

    // A predicate form for code that polls (FFmpeg interrupt callbacks, libcurl progress).
    std::function<bool()> as_predicate() const;

    // Waits on `cv`, with no time-out, until `ready()` holds or the token is cancelled; returns
    // ready(). `lock` holds the mutex `cv` is used with, on entry and on return, and ready() runs
    // under it. A thread that waits on its own queue or flag thus sleeps until it has work or is
    // stopped, never waking to look. The cancel reaches it through a callback that takes that
    // mutex before it notifies, so a cancel between the check and the sleep is not lost; the
    // canceller must therefore not hold that mutex itself.
    // Any lock with a mutex (a std::unique_lock of a std::mutex or std::recursive_mutex) and the
    // condition variable that goes with it.
    template <class Lock, class CondVar, class Ready>
    bool wait(Lock& lock, CondVar& cv, Ready ready) const;

    // As wait(), and it also ends once `deadline` passes.
    template <class Lock, class CondVar, class TimePoint, class Ready>
    bool wait_until(Lock& lock, CondVar& cv, const TimePoint& deadline, Ready ready) const;

    struct State;

private:
    // The body of both waits: `sleep(until)` is the condition variable's own wait for `until`.
    template <class Lock, class CondVar, class Ready, class Sleep>
    bool _wait_woken(Lock& lock, CondVar& cv, Ready& ready, Sleep sleep) const;

    explicit CancelToken(std::shared_ptr<State> state) : _state(std::move(state)) {}
    std::shared_ptr<State> _state;
};

// Removes a cancel callback when it leaves scope, so a callback never outlives what it touches.
class CancelCallback {
public:
    CancelCallback() = default;
    CancelCallback(const CancelToken& token, std::function<void()> fn)
        : _token(token), _id(token.on_cancel(std::move(fn))), _armed(true) {}
    CancelCallback(const CancelCallback&) = delete;
    CancelCallback& operator=(const CancelCallback&) = delete;
    ~CancelCallback() {
        if (_armed) _token.remove_callback(_id);
    }

private:
    CancelToken _token;
    std::uint64_t _id = 0;
    bool _armed = false;
};

template <class Lock, class CondVar, class Ready, class Sleep>
bool CancelToken::_wait_woken(Lock& lock, CondVar& cv, Ready& ready, Sleep sleep) const {
    if (ready()) return true;
    if (cancelled()) return false;
    auto& m = *lock.mutex();
    // The callback is added and removed without the waiter's mutex: one already due runs at once
    // on this thread, and a removal waits for a running one, which takes that mutex.
    lock.unlock();
    {
        CancelCallback wake(*this, [&m, &cv] {
            std::lock_guard g(m);
            cv.notify_all();
        });
        lock.lock();
        sleep([&] { return ready() || cancelled(); });
        lock.unlock();
    }
    lock.lock();
    return ready();
}

template <class Lock, class CondVar, class Ready>
bool CancelToken::wait(Lock& lock, CondVar& cv, Ready ready) const {
    return _wait_woken(lock, cv, ready, [&](auto until) { cv.wait(lock, until); });
}

template <class Lock, class CondVar, class TimePoint, class Ready>
bool CancelToken::wait_until(Lock& lock, CondVar& cv, const TimePoint& deadline, Ready ready) const {
    return _wait_woken(lock, cv, ready, [&](auto until) { cv.wait_until(lock, deadline, until); });
}

}  // namespace vantoli
