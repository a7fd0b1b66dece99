#pragma once

// The built program, run as a separate process with its own temporary home and XDG folders.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>
#include <map>
#include <memory>

#include "vantoli/app/single_instance.h"

namespace vantoli::test {

struct Profile {
    QTemporaryDir home;
    QString path(const QString& rel) const { return home.path() + "/" + rel; }
    QString state_file() const { return path(".local/share/Vantoli/data/state.bin"); }

    QProcessEnvironment env() const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("HOME", home.path());
        e.insert("XDG_DATA_HOME", path(".local/share"));
        e.insert("XDG_CONFIG_HOME", path(".config"));
        e.insert("XDG_CACHE_HOME", path(".cache"));
        e.insert("XDG_STATE_HOME", path(".local/state"));
        e.remove("APP_LOCALE");
        // The desktop window opens where the test says (the private X server's tests set xcb);
        // elsewhere on Qt's offscreen platform, which needs no display.
        if (!e.contains("QT_QPA_PLATFORM")) e.insert("QT_QPA_PLATFORM", "offscreen");
        return e;
    }
    // A lock guard of this profile, as another instance would hold it.
    std::unique_ptr<SingleInstanceGuard> guard() const {
        const QByteArray saved = qgetenv("HOME");
        qputenv("HOME", home.path().toUtf8());
        auto g = std::make_unique<SingleInstanceGuard>("vantoli");
        qputenv("HOME", saved);
        return g;
    }
};

// The port the program's browser remote listens on, as its start line in `out` tells it; 0 while
// that line has not come.
inline int printed_remote_port(const QByteArray& out) {
    static const QRegularExpression line(QStringLiteral("the browser interface is at http://[^/\\s]+:(\\d+)/"));
    const QRegularExpressionMatch m = line.match(QString::fromUtf8(out));
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

struct ProgramRun {
    std::unique_ptr<QProcess> proc = std::make_unique<QProcess>();
    QByteArray out, err;

    // `honour_file_modes`: the program runs without the capabilities that let root ignore file
    // modes, so a folder made read-only is read-only to it as it is to any listener. `in_child`
    // runs in the child between fork and exec too (to lower a limit, say).
    ProgramRun(const Profile& profile, const QStringList& args, const QString& cwd = {},
        const std::map<QString, QString>& extra_env = {}, bool honour_file_modes = false,
        const std::function<void()>& in_child = {}) {
        QProcessEnvironment e = profile.env();
        for (const auto& [k, v] : extra_env) e.insert(k, v);
        proc->setProcessEnvironment(e);
        if (!cwd.isEmpty()) proc->setWorkingDirectory(cwd);
        const bool drop_caps = honour_file_modes && ::geteuid() == 0;
        if (drop_caps || in_child) {
            proc->setChildProcessModifier([drop_caps, in_child] {
                // Between fork and exec: only async-signal-safe calls.
                if (drop_caps)
                    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
                        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) ::_exit(126);
                if (in_child) in_child();
            });
        }
        proc->start(VANTOLI_TEST_BIN_DIR "/vantoli", args);
        EXPECT_TRUE(proc->waitForStarted(5000));
    }
    ~ProgramRun() {
        if (proc->state() != QProcess::NotRunning) {
            proc->kill();
            proc->waitForFinished(5000);
        }
    }
    bool wait_for_output(const char* text, int ms = 10000) {
        QElapsedTimer t;
        t.start();
        while (!out.contains(text) && t.elapsed() < ms) {
            proc->waitForReadyRead(100);
            out += proc->readAllStandardOutput();
            if (proc->state() == QProcess::NotRunning) {
                out += proc->readAllStandardOutput();
                break;
            }
        }
        return out.contains(text);
    }
    // Waits for `text` on the program's standard error (kept in `err`, which the program's log
    // goes to); false when the program ends first or says nothing of it within `ms` (which only
    // keeps a broken start from hanging).
    bool wait_for_error_output(const char* text, int ms = 60000) {
        QElapsedTimer t;
        t.start();
        while (!err.contains(text) && t.elapsed() < ms) {
            const bool ended = proc->state() == QProcess::NotRunning;
            if (!ended) proc->waitForReadyRead(100);
            err += proc->readAllStandardError();
            if (ended) break;
        }
        return err.contains(text);
    }
    // Waits for the start line of the program's browser remote and returns the port it tells; 0
    // when the program ends first, or says nothing of it within `ms` (which only keeps a broken
    // start from hanging). Programs under test listen with "--port 0", on the port their own
    // listen picks: a port found free beforehand and closed again may be taken by another test's
    // program first, and the test would then talk to that one.
    int wait_for_remote_port(int ms = 60000) {
        QElapsedTimer t;
        t.start();
        int port = printed_remote_port(out);
        while (port == 0 && t.elapsed() < ms) {
            const bool ended = proc->state() == QProcess::NotRunning;
            if (!ended) proc->waitForReadyRead(100);
            out += proc->readAllStandardOutput();
            port = printed_remote_port(out);
            if (ended) break;
        }
        return port;
    }
    // A program that has ended has the id 0, and a kill of 0 would reach this test's whole process
    // group, the test runner with it.
    void signal(int sig) {
        const auto pid = static_cast<pid_t>(proc->processId());
        if (pid > 0) ::kill(pid, sig);
    }
    // The exit status, or -1 when the program did not end in time.
    int finish(int ms = 20000) {
        if (!proc->waitForFinished(ms)) return -1;
        out += proc->readAllStandardOutput();
        err += proc->readAllStandardError();
        return proc->exitStatus() == QProcess::NormalExit ? proc->exitCode() : -1;
    }
};

}  // namespace vantoli::test
