// Preloaded into the ThreadSanitizer runs (scripts/tsan.sh), for two gaps of the sanitizer
// runtime GCC 12 ships. Both act only in a process built with the sanitizer; programs a run
// starts without it (ffmpeg, the browser, pactl) get the C library's own functions unchanged.
//
// clone: Qt's QProcess starts its children with a vfork-style clone (CLONE_VM | CLONE_VFORK).
// The runtime's clone interceptor runs its after-fork step in the child, and with CLONE_VM that
// child shares the parent's memory: the step meant for the child's own copy switches off the
// parent thread's synchronisation tracking for good. Every later lock, join and thread start of
// that thread is missed, and the run drowns in false reports. As a plain fork the step lands in
// the child's own copy. The child only runs the exec, so nothing else changes.
//
// pthread_mutex_clocklock: libstdc++ takes a timed mutex with a steady-clock deadline through it,
// and the runtime does not intercept it, so it never sees that lock taken (and then reports the
// unlock as one of an unlocked mutex, and every access it guards as a race). It is taken here
// through pthread_mutex_timedlock, which the runtime does see, with the same time left.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>
#include <time.h>

static int sanitized(void) {
    static int known = -1;
    if (known < 0) known = dlsym(RTLD_DEFAULT, "__tsan_init") != NULL;
    return known;
}

typedef int (*clone_function)(int (*)(void*), void*, int, void*, ...);

// The child's stack once it has a copy of the memory of its own: the caller's vfork stack may be
// too small for the runtime's after-fork work, and only children ever write to this one.
static char child_stack[1 << 18] __attribute__((aligned(64)));

int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    pid_t* parent_tid = va_arg(ap, pid_t*);
    void* tls = va_arg(ap, void*);
    pid_t* child_tid = va_arg(ap, pid_t*);
    va_end(ap);
    static clone_function next;
    if (!next) next = (clone_function)dlsym(RTLD_NEXT, "clone");
    const int vfork_like = CLONE_VM | CLONE_VFORK;
    if (sanitized() && (flags & vfork_like) == vfork_like && !(flags & CLONE_THREAD)) {
        flags &= ~vfork_like;
        stack = child_stack + sizeof child_stack;
    }
    return next(fn, stack, flags, arg, parent_tid, tls, child_tid);
}

typedef int (*clocklock_function)(pthread_mutex_t*, clockid_t, const struct timespec*);

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline) {
    static clocklock_function next;
    if (!next) next = (clocklock_function)dlsym(RTLD_NEXT, "pthread_mutex_clocklock");
    if (!sanitized()) return next(mutex, clock, deadline);
    if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
    struct timespec now, real;
    if (clock_gettime(clock, &now) != 0 || clock_gettime(CLOCK_REALTIME, &real) != 0) return EINVAL;
    long long left = (long long)(deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
    if (left < 0) left = 0;
    long long ns = real.tv_nsec + left % 1000000000LL;
    real.tv_sec += (time_t)(left / 1000000000LL + ns / 1000000000LL);
    real.tv_nsec = (long)(ns % 1000000000LL);
    return pthread_mutex_timedlock(mutex, &real);
}
