#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "vantoli/core/cancel_token.h"

namespace vantoli {

// A first-in, first-out queue for handing work between threads. Pushing never blocks: a full
// queue refuses the new item. A capacity of 0 or less means no bound.
template <typename T>
class BlockingQueue {
public:
    explicit BlockingQueue(long long capacity = 0) : _capacity(capacity) {}

    // Returns false, and drops nothing already queued, when the queue is full.
    bool try_push(T item) {
        bool wake = false;
        {
            std::lock_guard lock(_m);
            if (_capacity > 0 &&
                static_cast<long long>(_items.size()) +
                        _in_hand.load(std::memory_order_relaxed) >=
                    _capacity)
                return false;
            _items.push_back(std::move(item));
            wake = _waiters > 0;
        }
        // Waking costs a system call; skip it when nobody waits.
        if (wake) _cv.notify_one();
        return true;
    }

    // Waits with no time-out for an item; none once `stop` is cancelled with the queue empty. A
    // consumer thread sleeps here until it has work or is stopped.
    std::optional<T> pop(const CancelToken& stop) {
        std::unique_lock lock(_m);
        if (_items.empty()) {
            ++_waiters;
            const bool got = stop.wait(lock, _cv, [this] { return !_items.empty(); });
            --_waiters;
            if (!got) return std::nullopt;
        }
        T item = std::move(_items.front());
        _items.pop_front();
        return item;
    }

    // As pop, for every queued item at once, moved into `out`; 0 once `stop` is cancelled with
    // the queue empty. The moved items still count against the capacity until the consumer calls
    // release_one() for each, so a consumer that takes items in batches keeps the bound of one
    // that takes them one by one.
    std::size_t pop_batch(const CancelToken& stop, std::deque<T>& out) {
        std::unique_lock lock(_m);
        if (_items.empty()) {
            ++_waiters;
            const bool got = stop.wait(lock, _cv, [this] { return !_items.empty(); });
            --_waiters;
            if (!got) return 0;
        }
        return take_all_locked(out);
    }

    void release_one() { _in_hand.fetch_sub(1, std::memory_order_relaxed); }
    void release(long long n) { _in_hand.fetch_sub(n, std::memory_order_relaxed); }

    std::optional<T> try_pop() {
        std::lock_guard lock(_m);
        if (_items.empty()) return std::nullopt;
        T item = std::move(_items.front());
        _items.pop_front();
        return item;
    }

    std::size_t size() const {
        std::lock_guard lock(_m);
        return _items.size();
    }
    bool empty() const { return size() == 0; }
    void clear() {
        std::lock_guard lock(_m);
        _items.clear();
    }
    long long capacity() const { return _capacity; }
    // Consumers asleep in pop or pop_batch now.
    int waiting() const {
        std::lock_guard lock(_m);
        return _waiters;
    }

private:
    std::size_t take_all_locked(std::deque<T>& out) {
        const std::size_t n = _items.size();
        _in_hand.fetch_add(static_cast<long long>(n), std::memory_order_relaxed);
        if (out.empty()) {
            out.swap(_items);
        } else {
            for (auto& it : _items) out.push_back(std::move(it));
            _items.clear();
        }
        return n;
    }

    mutable std::mutex _m;
    std::condition_variable _cv;
    std::deque<T> _items;
    long long _capacity;
    int _waiters = 0;
    std::atomic<long long> _in_hand{0};
};

}  // namespace vantoli
