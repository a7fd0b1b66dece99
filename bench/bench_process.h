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
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

}  // namespace vantoli::bench
