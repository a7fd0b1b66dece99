#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "vantoli/core/cancel_token.h"

namespace vantoli {

// A first-in, first-out queue for handing work between threads. try_push never blocks: a full
// queue refuses the new item. A producer whose item must not be lost either waits for room
// (push_wait) or, where it must never wait, queues it beyond the bound (push_beyond_bound). A
// capacity of 0 or less means no bound.
template <typename T>
class BlockingQueue {
public:
    explicit BlockingQueue(long long capacity = 0) : _capacity(capacity) {}

    // Returns false, and drops nothing already queued, when the queue is full.
    bool try_push(T item) {
        bool wake = false;
        {
            std::lock_guard lock(_m);
            if (!fits_locked()) return false;
            wake = push_locked(std::move(item));
        }
        // Waking costs a system call; skip it when nobody waits.
        if (wake) _cv.notify_one();
        return true;
    }

    // Waits, with no time-out, until the item fits; false, with nothing queued, once `stop` is
    // cancelled (a stop that comes with the room wins: a consumer that stops often lets go of
    // its items as it ends). Room opens as consumers take items (pop) or release those in hand. A
    // producer that holds a lock its consumer may need must not wait here.
    bool push_wait(T item, const CancelToken& stop) {
        bool wake = false;
        {
            std::unique_lock lock(_m);
            if (!fits_locked()) {
                _room_waiters.fetch_add(1);
                const bool room = stop.wait(lock, _room_cv, [this] { return fits_locked(); });
                _room_waiters.fetch_sub(1);
                if (!room || stop.cancelled()) return false;
            }
            wake = push_locked(std::move(item));
        }
        if (wake) _cv.notify_one();
        return true;
    }

    // Queues the item whether or not the queue is full, behind everything queued; a later
    // try_push or push_wait finds no room until the queue is back under its bound. For a
    // producer that must neither lose the item nor wait (the queue's own consumer thread).
    void push_beyond_bound(T item) {
        bool wake = false;
        {
            std::lock_guard lock(_m);
            wake = push_locked(std::move(item));
        }
        if (wake) _cv.notify_one();
    }

    // Producers asleep in push_wait now.
    int producers_waiting() const { return _room_waiters.load(); }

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
        wake_producers_locked();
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

    void release_one() { release(1); }
    // Runs without the queue's lock, on the consumer's path. A producer about to wait for room
    // counts itself before it reads the count in hand, and this reads the producers after it
    // changed that count, both in the one sequentially consistent order: either the producer
    // sees the room, or this sees the producer and wakes it.
    void release(long long n) {
        if (n <= 0) return;
        _in_hand.fetch_sub(n);
        if (_room_waiters.load() > 0) {
            std::lock_guard lock(_m);
            _room_cv.notify_all();
        }
    }

    std::optional<T> try_pop() {
        std::lock_guard lock(_m);
        if (_items.empty()) return std::nullopt;
        T item = std::move(_items.front());
        _items.pop_front();
        wake_producers_locked();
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
        wake_producers_locked();
    }
    long long capacity() const { return _capacity; }
    // Consumers asleep in pop or pop_batch now.
    int waiting() const {
        std::lock_guard lock(_m);
        return _waiters;
    }

private:
    bool fits_locked() const {
        return _capacity <= 0 || static_cast<long long>(_items.size()) + _in_hand.load() < _capacity;
    }
    // Whether a consumer sleeps and must be woken.
    bool push_locked(T item) {
        _items.push_back(std::move(item));
        return _waiters > 0;
    }
    void wake_producers_locked() {
        if (_room_waiters.load() > 0) _room_cv.notify_all();
    }

    std::size_t take_all_locked(std::deque<T>& out) {
        const std::size_t n = _items.size();
        _in_hand.fetch_add(static_cast<long long>(n));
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
    // Producers waiting for room; woken as items leave or are released.
    std::condition_variable _room_cv;
    std::deque<T> _items;
    long long _capacity;
    int _waiters = 0;
    std::atomic<long long> _in_hand{0};
    std::atomic<int> _room_waiters{0};
};

}  // namespace vantoli
