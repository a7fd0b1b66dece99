#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vantoli {

// A shared pointer that one thread replaces while others read it: a record a view swaps whole,
// a callback set at wiring, a reader a close takes away. A reader gets its own reference and
// keeps what it read however long it holds it. A plain mutex around the pointer: the atomic
// shared pointer of the standard library this is built with (GCC 12's libstdc++, which keeps its
// lock in the pointer's low bit) races inside itself. The thread sanitizer found the race where
// the remote's views and its broadcaster shared a record, and a small program with none of this
// code in it reproduces it, so it is a fault of that pointer, not a false report to hide.
//
// The lock is a leaf, held only to copy or swap the pointer; what a store replaces is released
// after it. Real-time code never reads a slot: it takes no mutex.
template <typename T>
class SharedSlot {
public:
    SharedSlot() = default;
    explicit SharedSlot(std::shared_ptr<T> v) : _v(std::move(v)) {}
    SharedSlot(const SharedSlot&) = delete;
    SharedSlot& operator=(const SharedSlot&) = delete;

    std::shared_ptr<T> load() const {
        std::lock_guard g(_lock);
        return _v;
    }
    void store(std::shared_ptr<T> v) { exchange(std::move(v)); }
    // Puts `v` in and hands back what was there, so exactly one of two racing callers that both
    // swap in null gets the old pointer.
    std::shared_ptr<T> exchange(std::shared_ptr<T> v) {
        std::lock_guard g(_lock);
        return std::exchange(_v, std::move(v));
    }

private:
    mutable std::mutex _lock;
    std::shared_ptr<T> _v;
};

}  // namespace vantoli
