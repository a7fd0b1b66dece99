#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "vantoli/core/cancel_token.h"

namespace vantoli {

// A flag that threads can set, clear and wait on: for a time, or until it is set or a stop comes.
class Event {
public:
    void set() {
        // Notify under the lock: a waiter may destroy the Event as soon as it sees the flag.
        std::lock_guard lock(_m);
        _flag = true;
        _cv.notify_all();
    }
    void clear() {
        std::lock_guard lock(_m);
        _flag = false;
    }
    bool is_set() const {
        std::lock_guard lock(_m);
        return _flag;
    }
    // Returns whether the flag is set when the wait ends.
    bool wait_for(double seconds) const {
        std::unique_lock lock(_m);
        if (seconds <= 0) return _flag;
        return _cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return _flag; });
    }
    void wait() const {
        std::unique_lock lock(_m);
        _cv.wait(lock, [this] { return _flag; });
    }
    // Waits with no time-out until the flag is set or `stop` is cancelled; returns whether the
    // flag is set.
    bool wait(const CancelToken& stop) const {
        std::unique_lock lock(_m);
        return stop.wait(lock, _cv, [this] { return _flag; });
    }

private:
    mutable std::mutex _m;
    mutable std::condition_variable _cv;
    bool _flag = false;
};

}  // namespace vantoli
