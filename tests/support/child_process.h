#pragma once

// Bodies run in a forked child, for faults that only a process of its own can show: a write cut
// short by the disk, a kill in the middle of a write, a user without rights, memory running out. Only for bodies that
// touch files and memory: the child has none of this process's other threads.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>

namespace vantoli {

namespace child_process_detail {

inline int run_forked(const std::function<void()>& setup, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        int code = 127;
        try {
            setup();
            code = body();
        } catch (...) {
            code = 126;
        }
        ::_exit(code);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace child_process_detail

// Runs `body` in a forked child and returns its result as the child's exit status, or -1 when
// the child died of a signal.
inline int run_in_child(const std::function<int()>& body) {
    return child_process_detail::run_forked([] {}, body);
}

// The same with the child's files held to at most `max_bytes`: a write past the limit stores
// what fits and then fails, as a full disk or a kill in the middle of a write would leave it.
inline int run_in_child_with_file_limit(std::uint64_t max_bytes, const std::function<int()>& body) {
    return child_process_detail::run_forked(
        [max_bytes] {
            ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of killing
            const rlimit lim{static_cast<rlim_t>(max_bytes), static_cast<rlim_t>(max_bytes)};
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(125);
        },
        body);
}

// The same with the child's address space held to what it uses now and `room_bytes` more, so a
// large allocation fails as it would on a machine out of memory. Not under AddressSanitizer,
// whose shadow memory no such limit leaves room for.
inline int run_in_child_with_memory_room(std::uint64_t room_bytes, const std::function<int()>& body) {
    return child_process_detail::run_forked(
        [room_bytes] {
            std::uint64_t used_kb = 0;
            if (FILE* f = std::fopen("/proc/self/status", "r")) {
                char line[256];
                while (std::fgets(line, sizeof line, f))
                    if (std::sscanf(line, "VmSize: %llu kB", reinterpret_cast<unsigned long long*>(&used_kb)) == 1) break;
                std::fclose(f);
            }
            if (used_kb == 0) ::_exit(125);
            rlimit lim{};
            if (::getrlimit(RLIMIT_AS, &lim) != 0) ::_exit(125);
            lim.rlim_cur = static_cast<rlim_t>(used_kb * 1024 + room_bytes);
            if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(125);
        },
        body);
}

// Lifts the limit `run_in_child_with_memory_room` set, inside its body.
inline bool lift_memory_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_AS, &lim) != 0) return false;
    lim.rlim_cur = lim.rlim_max;
    return ::setrlimit(RLIMIT_AS, &lim) == 0;
}

// A temporary folder's pattern under /tmp, which every user may pass through: the folder TMPDIR
// names may be its owner's alone, and a body run as another user must reach what the test made.
inline constexpr char FOLDER_OTHER_USERS_REACH[] = "/tmp/vantoli-shared-XXXXXX";

// The same as an unprivileged user (nobody), so permission bits hold even when the tests run as
// root. The files the body reaches must be open to other users (FOLDER_OTHER_USERS_REACH).
inline int run_in_child_as_nobody(const std::function<int()>& body) {
    return child_process_detail::run_forked(
        [] {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
        },
        body);
}

}  // namespace vantoli
