#pragma once

// What the benchmarks that run a player as a process share: the program to measure, a private
// profile for it that reaches no network, a free loopback port for its server, waits that keep
// Qt's events going, and its end.

#include <signal.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTcpServer>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "support/xvfb.h"

namespace vantoli::bench {

using Clock = std::chrono::steady_clock;

inline double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Keeps Qt's events going until `done` or the time is up.
template <typename F>
bool pump_until(F done, double seconds) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!done()) {
        if (Clock::now() >= end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Context switches so far (voluntary and not) of each thread of `pid`, by thread id, with its
// name: a thread's wake-ups.
struct ThreadCount {
    std::string name;
    long long switches = 0;
};
inline std::map<long, ThreadCount> thread_switches(pid_t pid) {
    std::map<long, ThreadCount> out;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream status(entry.path() / "status");
        ThreadCount c;
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) {
                c.name = line.substr(5);
                c.name.erase(0, c.name.find_first_not_of(" \t"));
            } else if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                       line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                c.switches += std::atoll(line.substr(line.find(':') + 1).c_str());
            }
        }
        out[std::atol(entry.path().filename().c_str())] = c;
    }
    return out;
}

// Wake-ups per second between two counts of a process's threads over `seconds`: of all the
// threads there at the second count, or of `thread` alone when it is not 0.
inline double wakeups_per_second(const std::map<long, ThreadCount>& before, const std::map<long, ThreadCount>& after,
                                 double seconds, long thread = 0) {
    long long sum = 0;
    for (const auto& [tid, c] : after) {
        if (thread != 0 && tid != thread) continue;
        const auto b = before.find(tid);
        sum += c.switches - (b == before.end() ? 0 : b->second.switches);
    }
    return seconds > 0 ? static_cast<double>(sum) / seconds : 0.0;
}

inline double load_average_1min() {
    double one = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1) one = 0;
        std::fclose(f);
    }
    return one;
}

inline int free_local_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    return probe.serverPort();
}

// This process's environment with every per-user folder of a player moved into `home`, so that
// no run reads or writes the real profile.
inline QProcessEnvironment private_home_environment(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_DATA_HOME", home + "/.local/share");
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.insert("XDG_CACHE_HOME", home + "/.cache");
    env.insert("XDG_STATE_HOME", home + "/.local/state");
    return env;
}

// The private home's environment, with every address a player may fetch from (the book
// catalogue, the update check's manifest and its releases page) on a port of this machine that
// nothing serves: a run never reaches the network.
inline QProcessEnvironment offline_environment(const QString& home) {
    QProcessEnvironment env = private_home_environment(home);
    env.insert("VANTOLI_BOOKS_DB_URL", "http://127.0.0.1:9/books_db.json");
    env.insert("VANTOLI_UPDATE_MANIFEST_URL", "http://127.0.0.1:9/manifest.json");
    env.insert("VANTOLI_RELEASES_PAGE_URL", "http://127.0.0.1:9/releases");
    return env;
}

// The program measured: this build's, or the one VANTOLI_BENCH_PROGRAM names (another build of
// it, to set a change beside what it replaces in the same run).
inline QString measured_program() {
    const QString other = qEnvironmentVariable("VANTOLI_BENCH_PROGRAM");
    return other.isEmpty() ? QStringLiteral(VANTOLI_TEST_BIN_DIR "/vantoli") : other;
}

// Asks a player to quit, then kills it if it has not within 15 s.
inline void terminate(QProcess& proc) {
    // A program that has ended already has no process id: 0 would signal this whole group.
    if (const qint64 pid = proc.processId(); pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
}

inline void end_process(QProcess& proc) {
    terminate(proc);
    if (!proc.waitForFinished(15000)) {
        proc.kill();
        proc.waitForFinished(5000);
    }
}

// The program's main window (named "VANTOLI") is viewable on the display.
inline bool window_viewable(qint64 pid) {
    for (const test::XTopLevel& t : test::x_top_level_windows())
        if (t.name == "VANTOLI" && t.viewable && (t.pid == 0 || t.pid == pid)) return true;
    return false;
}

// User and system ticks of a /proc stat file (a process's count its ended threads too); -1 when
// the file cannot be read (the process or thread is gone).
inline long long stat_ticks(const std::string& stat_path) {
    std::ifstream in(stat_path);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

// What the threads of a process have used so far: scheduler time and context switches, in all
// and of its main thread (a Qt program's GUI thread), and the scheduler time by thread name.
// Scheduler time counts in nanoseconds where the ticks of /proc/<pid>/task/<tid>/stat count in
// hundredths of a second, too coarse for a thread that uses about 1 % of a core over a window.
struct Usage {
    double cpu_sec = 0.0;
    long long switches = 0;
    double main_cpu_sec = 0.0;
    long long main_switches = 0;
    // Threads of one name (a pool's, a run's) add up; what ended threads used is under "(ended)".
    std::map<std::string, double> by_thread;
};

inline Usage usage_of(pid_t pid) {
    namespace fs = std::filesystem;
    // User and system ticks of a /proc stat file; 0 for a thread that is gone.
    const auto ticks = [](const fs::path& stat) { return std::max(0LL, stat_ticks(stat.string())); };
    Usage u;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    // Threads that ended (the wave's build, the start's workers) are no longer listed, and what
    // they used would drop out of a sum over the listed ones: the process's ticks beyond the
    // listed threads' ticks are theirs.
    const long long process_ticks = ticks(proc / "stat");
    long long listed_ticks = 0;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(proc / "task", ec)) {
        const bool main = t.path().filename() == std::to_string(pid);
        std::ifstream sched(t.path() / "schedstat");
        long long ns = 0;
        if (sched >> ns) {
            const double sec = static_cast<double>(ns) / 1e9;
            u.cpu_sec += sec;
            if (main) u.main_cpu_sec = sec;
            std::ifstream comm(t.path() / "comm");
            std::string name;
            std::getline(comm, name);
            u.by_thread[name] += sec;
        }
        listed_ticks += ticks(t.path() / "stat");
        std::ifstream status(t.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                const long long n = std::atoll(line.substr(line.find(':') + 1).c_str());
                u.switches += n;
                if (main) u.main_switches += n;
            }
        }
    }
    if (process_ticks > listed_ticks) {
        const double ended = static_cast<double>(process_ticks - listed_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        u.cpu_sec += ended;
        u.by_thread["(ended)"] += ended;
    }
    return u;
}

}  // namespace vantoli::bench
