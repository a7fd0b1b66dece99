#pragma once

// A hand-over between threads through a queue whose locks the thread sanitizer cannot see: Qt's
// event queue lives in a library not built with it, so to the sanitizer a task posted to another
// thread's event loop looks unordered with everything its poster did before, and the event Qt
// makes for it (written by the poster, read by the receiver, freed by either) looks raced. The
// poster marks the hand-over released on a key (the object the task is posted to) and the task
// marks it acquired before it runs, which is the order Qt's queue gives; what Qt does with the
// event on the poster's side while it posts it is left out of the sanitizer's view. In any other
// build this is the plain post.

#include <optional>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define VANTOLI_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTOLI_THREAD_SANITIZER 1
#endif
#endif

#ifdef VANTOLI_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace vantoli {

inline void handoff_release([[maybe_unused]] const void* key) noexcept {
#ifdef VANTOLI_THREAD_SANITIZER
    __tsan_release(const_cast<void*>(key));
#endif
}

inline void handoff_acquire([[maybe_unused]] const void* key) noexcept {
#ifdef VANTOLI_THREAD_SANITIZER
    __tsan_acquire(const_cast<void*>(key));
#endif
}

// Posts `task` through `post`, a call that hands what it is given to the event queue of `key`'s
// thread, and returns what `post` returns. The task's captures end on the receiving thread right
// after it ran: Qt drops its last hold on a posted call wherever that hold is, often the poster's
// own, still inside its post (out of the sanitizer's sight), when the receiver ran first. Ended
// there, a capture shared with the poster (a shared pointer whose other owner is the poster) would
// leave the run with no order before the poster's later release of it, which the sanitizer then
// reports as a race.
template <typename F, typename Post>
decltype(auto) post_handed_over(const void* key, F task, Post&& post) {
    handoff_release(key);
#ifdef VANTOLI_THREAD_SANITIZER
    struct Unseen {
        Unseen() { __tsan_ignore_thread_begin(); }
        ~Unseen() { __tsan_ignore_thread_end(); }
    } unseen;
#endif
    return std::forward<Post>(post)([key, task = std::optional<F>(std::move(task))]() mutable {
        handoff_acquire(key);
        if (!task) return;
        (*task)();
        task.reset();
    });
}

}  // namespace vantoli
