/*
 * Lets the executable serve as its own helper process. child_task_command builds the command line,
 * and the process started from it finds the marker in run_child_task_if_requested, looks the task
 * up by name and ends with the task's status. For a restart, restart_helper_command packs the old
 * command line as text or hexadecimal, and run_restart_helper, in the other process, unpacks it,
 * waits for the instance lock and spawns the program. Packing and unpacking have to change
 * together.
 */
#include "vantoli/app/child_process.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <QByteArray>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vantoli/app/app_paths.h"
#include "vantoli/app/single_instance.h"
#include "vantoli/services/vst/vst_scan.h"

extern char** environ;

namespace vantoli {

namespace {

using ChildTask = std::function<int(const std::vector<std::string>& args)>;

// The pause between two tries for the lock, so the waiting helper does not spin; it is also about
// how late a freed lock may be noticed.
constexpr std::chrono::milliseconds LOCK_RETRY{100};

// Everything the starting instance had open beyond the standard streams: its pipes, sockets and
// any file a library opened without close-on-exec. None of it is the helper's, and a copy of the
// lock file's descriptor would keep the lock from ever being free.
void close_inherited_descriptors() {
    if (::close_range(3, ~0U, 0) == 0) return;
    // Kernels before close_range: the open ones, as the process lists them.
    std::vector<int> open;
    // The numbers are collected first and closed afterwards, so the listing does not change while
    // it is read. The listing's own descriptor is left out because closedir closes it; "." and
    // ".." read as 0 and fall to the test for numbers above 2.
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* e = ::readdir(dir)) {
            const int fd = std::atoi(e->d_name);
            if (fd > 2 && fd != own) open.push_back(fd);
        }
        ::closedir(dir);
    }
    for (const int fd : open) ::close(fd);
}

// Closing comes first, before the wait opens a lock file of its own. It is kept out of
// run_restart_helper, so a direct caller of that function does not lose its own open files.
int run_restart_helper_task(const std::vector<std::string>& args) {
    close_inherited_descriptors();
    return run_restart_helper(args, RESTART_LOCK_WAIT);
}

const std::map<std::string, ChildTask>& child_tasks() {
    static const std::map<std::string, ChildTask> tasks = {
        {VstScanService::PROBE_TASK, &VstScanService::run_probe_task},
        {RESTART_HELPER_TASK, &run_restart_helper_task},
    };
    return tasks;
}

// Decoding replaces malformed bytes with U+FFFD, so the way back gives other bytes: a lone FF
// returns as EF BF BD, the comparison fails and the hexadecimal form is chosen.
bool survives_as_text(const std::string& bytes) {
    const QByteArray raw = QByteArray::fromStdString(bytes);
    return QString::fromUtf8(raw).toUtf8() == raw;
}

QString hex_of(const std::string& bytes) {
    return QString::fromLatin1(QByteArray::fromStdString(bytes).toHex());
}

std::optional<std::string> bytes_of_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]);
        const int lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "2f" gives 2 * 16 + 15 = 47, the byte of a slash.
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// Until the lock is free, or could not be tried at all, or `limit` has passed.
void wait_for_free_instance_lock(std::chrono::milliseconds limit) {
    SingleInstanceGuard guard(QStringLiteral("vantoli"));
    // The deadline is checked only after a try, so even a limit of zero tries once, and the wait
    // can run past the limit by about one pause. Running out of time is not reported: the caller
    // starts the program either way.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // True also when the lock cannot be had at all: then there is nothing to wait for.
        const bool free = guard.acquire();
        // Between tries the helper keeps nothing of the lock file open.
        guard.release();
        if (free || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(LOCK_RETRY);
    }
}

// Starts `argv[0]` with `argv` as a process of its own session, with the signal handling a fresh
// start has; the error number when that fails.
int spawn_independent(const std::vector<std::string>& argv) {
    // These pointers lead into the strings of argv, which must stay unchanged until the spawn
    // returns; posix_spawn does not write through them, so the const_cast is sound. The list has
    // to end with a null pointer.
    std::vector<char*> raw;
    raw.reserve(argv.size() + 1);
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);

    posix_spawnattr_t attr;
    if (int rc = ::posix_spawnattr_init(&attr); rc != 0) return rc;
    // Blocked and ignored signals would otherwise pass through the exec to the new program. An
    // empty mask and default handling for the full set undo that, and the session flag detaches it
    // from the helper's session and terminal.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // posix_spawn returns the error number itself rather than setting errno, and takes raw[0] as a
    // path, without a search through PATH.
    const int rc = ::posix_spawn(&pid, raw[0], nullptr, &attr, raw.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    return rc;
}

}  // namespace

std::vector<std::string> child_task_command(const std::string& task) {
    std::error_code ec;
    // If the executable's file was removed or replaced while running, its old path no longer
    // resolves; the /proc link can still be executed by a child forked from this process, so it
    // serves as the fallback.
    const Path exe = std::filesystem::canonical("/proc/self/exe", ec);
    return {ec ? std::string("/proc/self/exe") : exe.string(), CHILD_TASK_MARKER, task};
}

std::optional<int> run_child_task_if_requested(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], CHILD_TASK_MARKER) != 0) return std::nullopt;
    const std::string name = argc > 2 ? argv[2] : "";
    const auto& tasks = child_tasks();
    auto it = tasks.find(name);
    if (it == tasks.end()) {
        std::fprintf(stderr, "vantoli: unknown child task '%s'\n", name.c_str());
        return 2;
    }
    // The task's arguments begin at index 3. With the marker alone argc is 2, and the min keeps
    // the start of the range from passing its end.
    std::vector<std::string> args(argv + std::min(argc, 3), argv + argc);
    try {
        return it->second(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantoli: child task '%s' failed: %s\n", name.c_str(), e.what());
        return 1;
    }
}

DetachedCommand restart_helper_command(const std::string& executable, const std::vector<std::string>& arguments) {
    const std::vector<std::string> head = child_task_command(RESTART_HELPER_TASK);
    DetachedCommand cmd;
    cmd.program = QString::fromUtf8(QByteArray::fromStdString(head[0]));
    for (std::size_t i = 1; i < head.size(); ++i) cmd.arguments << QString::fromStdString(head[i]);
    // One argument that is not UTF-8 puts the whole list in hexadecimal, since the marker speaks
    // for everything after it. Starting "/a" with the single byte FF gives --hex, 2f61, ff after
    // the task name.
    const bool as_text = survives_as_text(executable) &&
                         std::all_of(arguments.begin(), arguments.end(), survives_as_text);
    if (as_text) {
        cmd.arguments << QString::fromUtf8(QByteArray::fromStdString(executable));
        for (const std::string& a : arguments) cmd.arguments << QString::fromUtf8(QByteArray::fromStdString(a));
    } else {
        cmd.arguments << QString::fromLatin1(RESTART_HEX_ARGUMENTS) << hex_of(executable);
        for (const std::string& a : arguments) cmd.arguments << hex_of(a);
    }
    return cmd;
}

std::optional<std::vector<std::string>> decode_restart_helper_arguments(const std::vector<std::string>& args) {
    if (args.empty() || args.front() != RESTART_HEX_ARGUMENTS) return args;
    std::vector<std::string> out;
    out.reserve(args.size() - 1);
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::optional<std::string> bytes = bytes_of_hex(args[i]);
        // An argument reaches a program as a C string, so a decoded NUL would silently cut it
        // short; the whole list is refused instead.
        if (!bytes || bytes->find('\0') != std::string::npos) return std::nullopt;
        out.push_back(std::move(*bytes));
    }
    return out;
}

int run_restart_helper(const std::vector<std::string>& args, std::chrono::milliseconds lock_wait) {
    const std::optional<std::vector<std::string>> decoded = decode_restart_helper_arguments(args);
    if (!decoded) {
        std::fprintf(stderr, "vantoli: restart helper: an argument is not in hexadecimal form\n");
        return 1;
    }
    const std::vector<std::string>& argv = *decoded;
    // Nothing to bring back.
    if (argv.empty() || argv.front().empty()) return 0;
    wait_for_free_instance_lock(lock_wait);
    // The lock has been released by now, so the new program can take it. Success means only that
    // the process was started; how it fares later is not seen here.
    if (const int rc = spawn_independent(argv); rc != 0) {
        std::fprintf(stderr, "vantoli: restart helper: cannot start %s: %s\n", argv.front().c_str(),
                     std::strerror(rc));
        return 1;
    }
    return 0;
}

}  // namespace vantoli
