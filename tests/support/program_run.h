#pragma once

// The built program, run as a separate process with its own temporary home and XDG folders.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "support/wait.h"
#include "vantoli/app/single_instance.h"
#include "vantoli/core/json_text.h"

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

// The remote's state read on a connection of its own, its answer's body parsed; null when no
// answer came within `ms` or it was no success. The program's own reader parses it: the test
// programs are built unoptimised, and the JSON library's parse compiled into them takes seconds
// over the state of a large library.
inline OrderedJson read_remote_state(int port, int ms = HANG_GUARD_MS) {
    QTcpSocket s;
    s.connectToHost("127.0.0.1", quint16(port));
    if (!s.waitForConnected(HANG_GUARD_MS)) return nullptr;
    s.write("GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray in;
    while (s.waitForReadyRead(ms)) in += s.readAll();
    if (!in.startsWith("HTTP/1.1 200")) return nullptr;
    const QByteArray body = in.mid(in.indexOf("\r\n\r\n") + 4);
    try {
        return parse_json_text(std::string_view(body.constData(), static_cast<std::size_t>(body.size())),
                               JsonSyntax::Standard);
    } catch (const ValueError&) {
        return nullptr;
    }
}

// How a run starts, beyond its arguments. Each test names only what it needs:
// `{.env = {{"QT_QPA_PLATFORM", "xcb"}}}` (every member has an initializer, so GCC does not warn of
// the ones left out).
struct ProgramOptions {
    // The working folder; the test's own when empty.
    QString cwd{};
    // Variables set over the profile's environment.
    std::map<QString, QString> env{};
    // The program runs without the capabilities that let root ignore file modes, so a folder made
    // read-only is read-only to it as it is to any listener.
    bool honour_file_modes = false;
    // Runs in the child between fork and exec (to lower a limit, say): async-signal-safe calls only.
    std::function<void()> in_child{};
    // Another name of the built program (a link in a folder beside files of its own); the built
    // program when empty.
    QString program{};
    // Arguments after the listed ones, as bytes: Qt's process start carries only UTF-8 text, and a
    // listener's command line may hold any bytes.
    std::vector<QByteArray> byte_args{};
    // Standard output and error appended to out.txt and err.txt of the profile instead of read
    // here (`out` and `err` stay empty): a program the run starts in turn, a restarted one, writes
    // there too.
    bool output_to_profile = false;
};

struct ProgramRun {
    std::unique_ptr<QProcess> proc = std::make_unique<QProcess>();
    QByteArray out, err;

    ProgramRun(const Profile& profile, const QStringList& args, ProgramOptions options = {}) {
        QProcessEnvironment e = profile.env();
        for (const auto& [k, v] : options.env) e.insert(k, v);
        proc->setProcessEnvironment(e);
        if (!options.cwd.isEmpty()) proc->setWorkingDirectory(options.cwd);
        if (options.output_to_profile) {
            proc->setStandardOutputFile(profile.path(QStringLiteral("out.txt")), QIODevice::Append);
            proc->setStandardErrorFile(profile.path(QStringLiteral("err.txt")), QIODevice::Append);
        }
        const QString program = options.program.isEmpty() ? QStringLiteral(VANTOLI_TEST_BIN_DIR "/vantoli") : options.program;
        if (!options.byte_args.empty()) {
            // The child execs the program itself with the bytes as they are (and this environment);
            // Qt's start-up pipe closes on that exec as on its own, so the start is seen all the same.
            _argv_bytes.push_back(QFile::encodeName(program));
            for (const QString& a : args) _argv_bytes.push_back(a.toUtf8());
            for (const QByteArray& a : options.byte_args) _argv_bytes.push_back(a);
            for (const QString& kv : e.toStringList()) _env_bytes.push_back(kv.toUtf8());
            for (QByteArray& a : _argv_bytes) _argv.push_back(a.data());
            _argv.push_back(nullptr);
            for (QByteArray& kv : _env_bytes) _env.push_back(kv.data());
            _env.push_back(nullptr);
        }
        const bool drop_caps = options.honour_file_modes && ::geteuid() == 0;
        if (drop_caps || options.in_child || !_argv.empty()) {
            proc->setChildProcessModifier(
                [drop_caps, in_child = options.in_child, argv = _argv.data(), env = _env.data()] {
                    // Between fork and exec: only async-signal-safe calls.
                    if (drop_caps)
                        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
                            if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) ::_exit(126);
                    if (in_child) in_child();
                    if (argv && argv[0]) {
                        ::execve(argv[0], argv, env);
                        ::_exit(127);
                    }
                });
        }
        proc->start(program, _argv.empty() ? args : QStringList());
        // The bound only keeps a broken start from hanging: a loaded machine may take seconds.
        EXPECT_TRUE(proc->waitForStarted(HANG_GUARD_MS));
    }
    ~ProgramRun() {
        if (proc->state() != QProcess::NotRunning) {
            proc->kill();
            proc->waitForFinished(5000);
        }
    }
    // Waits until the program's standard output holds `text`; false when the program ends first or
    // `ms` passes, which only keeps a broken start from hanging.
    bool wait_for_output(const char* text, int ms = HANG_GUARD_MS) {
        return read_until(Stream::Output, [text](const QByteArray& o) { return o.contains(text); }, ms);
    }
    // Waits for `text` on the program's standard error (kept in `err`, which the program's log
    // goes to); false when the program ends first or says nothing of it within `ms` (which only
    // keeps a broken start from hanging).
    bool wait_for_error_output(const char* text, int ms = HANG_GUARD_MS) {
        return read_until(Stream::Error, [text](const QByteArray& e) { return e.contains(text); }, ms);
    }
    // The same for `text` written `n` times.
    bool wait_for_error_count(const char* text, int n, int ms = HANG_GUARD_MS) {
        return read_until(Stream::Error, [text, n](const QByteArray& e) { return e.count(text) >= n; }, ms);
    }
    // Waits for the start line of the program's browser remote and returns the port it tells; 0
    // when the program ends first, or says nothing of it within `ms` (which only keeps a broken
    // start from hanging). Programs under test listen with "--port 0", on the port their own
    // listen picks: a port found free beforehand and closed again may be taken by another test's
    // program first, and the test would then talk to that one.
    int wait_for_remote_port(int ms = HANG_GUARD_MS) {
        int port = 0;
        read_until(Stream::Output, [&port](const QByteArray& o) { return (port = printed_remote_port(o)) != 0; }, ms);
        return port;
    }
    // A program that has ended has the id 0, and a kill of 0 would reach this test's whole process
    // group, the test runner with it.
    void signal(int sig) {
        const auto pid = static_cast<pid_t>(proc->processId());
        if (pid > 0) ::kill(pid, sig);
    }
    // The exit status, or -1 when the program did not start, ended by a signal or did not end in
    // time; a program that has ended already gives its status at once.
    int finish(int ms = HANG_GUARD_MS) {
        if (proc->error() == QProcess::FailedToStart) return -1;
        if (proc->state() != QProcess::NotRunning && !proc->waitForFinished(ms)) return -1;
        out += proc->readAllStandardOutput();
        err += proc->readAllStandardError();
        return proc->exitStatus() == QProcess::NormalExit ? proc->exitCode() : -1;
    }

private:
    enum class Stream { Output, Error };
    // Reads the program's standard output into `out` (or its standard error into `err`) until
    // `done` holds of what has come; false when the program ends first or `ms` passes. What an
    // ended program left in the pipe is read before the last answer.
    bool read_until(Stream stream, const std::function<bool(const QByteArray&)>& done, int ms) {
        QByteArray& kept = stream == Stream::Output ? out : err;
        QElapsedTimer t;
        t.start();
        while (!done(kept) && t.elapsed() < ms) {
            const bool ended = proc->state() == QProcess::NotRunning;
            if (!ended) proc->waitForReadyRead(100);
            kept += stream == Stream::Output ? proc->readAllStandardOutput() : proc->readAllStandardError();
            if (ended) break;
        }
        return done(kept);
    }
    // A start with byte arguments: what the child execs, kept until it has.
    std::vector<QByteArray> _argv_bytes, _env_bytes;
    std::vector<char*> _argv, _env;
};

}  // namespace vantoli::test
