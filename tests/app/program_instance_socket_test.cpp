// The built program's instance socket against clients that connect and send nothing, with a home
// of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <cstring>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "vantoli/services/cli/cli_socket_address.h"

namespace vantoli {
namespace {

using test::Profile;
using test::ProgramRun;

// A connection to the instance socket at `path` that sends nothing, or -1; a path longer than a
// socket address holds is reached as the program reaches it.
int connect_local(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const UnixSocketAddress addr(QFile::encodeName(path));
    if (!addr.valid() || ::connect(fd, addr.addr(), addr.size()) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Ten clients connect to the running instance's socket and send nothing: the instance takes them
// all in hand, and a second start still hands its files over at once. The instance's own log
// shows it: the request was received after the ten were taken and before any of them reached its
// deadline.
TEST(ProgramInstanceSocket, TenSilentClientsDoNotHoldUpASecondStart) {
    Profile p;
    ProgramRun running(p, {"--ui", "web", "--host", "127.0.0.1", "--port", "0"}, {.env = {{"VANTOLI_LOG", "debug"}}});
    ASSERT_GT(running.wait_for_remote_port(), 0) << running.out.constData();
    QByteArray log;
    // What the instance logs so far; its pipe is emptied as it goes, so it never waits on us.
    const auto take_log = [&](int ms) {
        running.proc->waitForReadyRead(ms);
        log += running.proc->readAllStandardError();
        running.out += running.proc->readAllStandardOutput();
    };
    const QString socket = p.path(".vantoli/ipc.sock");
    std::vector<int> silent(10, -1);
    for (int& fd : silent) {
        // The instance server listens once every service is built.
        for (int tries = 0; fd < 0 && tries < 400; ++tries) {
            fd = connect_local(socket);
            if (fd < 0) take_log(50);
        }
        ASSERT_GE(fd, 0) << "the instance socket does not take connections";
    }
    const QByteArray accepted = "IPC connection accepted";
    for (int i = 0; i < 400 && log.count(accepted) < 10; ++i) take_log(50);
    ASSERT_EQ(log.count(accepted), 10) << "the silent clients are not all in hand";

    QFile(p.path("book.mp3")).open(QIODevice::WriteOnly);
    ProgramRun second(p, {"--play_file", "book.mp3", "--ui", "web"}, {.cwd = p.home.path()});
    while (!second.proc->waitForFinished(50)) {
        if (second.proc->state() == QProcess::NotRunning) break;
        take_log(0);
    }
    second.err += second.proc->readAllStandardError();
    EXPECT_EQ(second.proc->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.proc->exitCode(), 0);
    EXPECT_FALSE(second.err.contains("could not be handed")) << second.err.constData();

    const QByteArray received = "IPC received: mode=play_file paths=[" +
                                QFileInfo(p.path("book.mp3")).canonicalFilePath().toUtf8() + "]";
    for (int i = 0; i < 400 && !log.contains(received); ++i) take_log(50);
    running.signal(SIGTERM);
    EXPECT_EQ(running.finish(), 0);
    for (const int fd : silent) ::close(fd);
    log += running.err;
    const qsizetype at = log.indexOf(received);
    ASSERT_GE(at, 0) << log.right(3000).constData();
    const QByteArray before = log.left(at);
    EXPECT_EQ(before.count(accepted), 11);
    EXPECT_EQ(before.count("IPC request not received in time"), 0) << "a silent client was dropped first";
}

}  // namespace
}  // namespace vantoli
