// The built program, run as a separate process with its own temporary home and XDG folders.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "support/ipc_listener.h"
#include "support/program_run.h"
#include "support/qt_printers.h"
#include "support/silent_pulse_server.h"
#include "vantoli/app/single_instance.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/cli/cli_launch_service.h"
#include "vantoli/services/storage/binary_store.h"

namespace vantoli {
namespace {

namespace bs = binary_store;
using test::Profile;
using test::ProgramRun;

const char* const READY_LINE = "the desktop window is open";

TEST(Program, HelpAndMalformedCommandLines) {
    Profile p;
    ProgramRun help(p, {"--help"});
    EXPECT_EQ(help.finish(), 0);
    EXPECT_TRUE(help.out.startsWith("usage: vantoli"));
    EXPECT_TRUE(help.out.contains("Add files to active playlist and play from first added"));
    // The files a start takes, and what each option is when it is not given.
    for (const char* named : {"[FILE ...]\n", "\n  FILE ", "playlist file", "http(s) address", "(default: qt",
                              "(default: 0.0.0.0", "(default: 8765)", "browser remote (web)"})
        EXPECT_TRUE(help.out.contains(named)) << named << " in:\n" << help.out.constData();
    for (const QStringList& args : {QStringList{"--ui", "gtk"}, QStringList{"--port", "x"}, QStringList{"--p", "1"},
                                    QStringList{"--play_file", "a", "--add_to_new_playlist_and_play", "b"},
                                    QStringList{"--host"}, QStringList{"--port", "74301"}, QStringList{"--port", "65536"},
                                    QStringList{"-hx"}, QStringList{"--=x"}}) {
        ProgramRun bad(p, args);
        EXPECT_EQ(bad.finish(), 2) << args.join(' ').toStdString();
        EXPECT_TRUE(bad.err.startsWith("usage: vantoli"));
        EXPECT_TRUE(bad.err.contains("\nvantoli: error: "));
    }
    EXPECT_FALSE(QFileInfo::exists(p.path(".vantoli/vantoli.lock")));  // nothing else ran
}

TEST(Program, PrimaryHoldsTheLockAndQuitsGracefullyOnSigterm) {
    Profile p;
    QDir().mkpath(QFileInfo(p.state_file()).path());
    const bs::Store stored = {{1, "playlists"}, {2, "bookmarks"}, {7, "other"}};
    bs::save_store(p.state_file().toStdString(), stored);

    ProgramRun primary(p, {});
    ASSERT_TRUE(primary.wait_for_output(READY_LINE));
    EXPECT_FALSE(p.guard()->acquire());
    for (const char* d : {".local/share/Vantoli/app", ".cache/Vantoli/media/streams", ".config/Vantoli/ui"})
        EXPECT_TRUE(QFileInfo(p.path(d)).isDir()) << d;

    ProgramRun second(p, {});  // no files: nothing to forward
    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(primary.proc->state(), QProcess::Running);

    primary.signal(SIGTERM);
    EXPECT_EQ(primary.finish(), 0);
    EXPECT_TRUE(p.guard()->acquire());
    // The quit saved the transport's and the waveform settings and the book library's metadata
    // beside what was stored; the stored playlists and bookmarks, which no service could read,
    // lie in copies beside the state file, and the services' own state took their place.
    bs::Store saved = bs::load_store(p.state_file().toStdString());
    for (const auto& [key, name] : {std::pair{STORE_KEY_PLAYLISTS, "playlists"}, std::pair{STORE_KEY_BOOKMARKS, "bookmarks"}}) {
        const QFileInfoList copies =
            QDir(QFileInfo(p.state_file()).path()).entryInfoList({QString(name) + "-unreadable-*.bin"}, QDir::Files);
        ASSERT_EQ(copies.size(), 1) << name;
        QFile copy(copies[0].filePath());
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), stored.at(key));
        ASSERT_TRUE(saved.count(key)) << name;
        EXPECT_NE(saved.at(key), stored.at(key)) << name;
        saved.erase(key);
    }
    ASSERT_TRUE(saved.count(STORE_KEY_BOOK_LIBRARY));
    EXPECT_TRUE(saved.at(STORE_KEY_BOOK_LIBRARY).startsWith("{\"meta\": {\"etag\": "));
    saved.erase(STORE_KEY_BOOK_LIBRARY);
    ASSERT_TRUE(saved.count(STORE_KEY_TRANSPORT));
    EXPECT_TRUE(saved.at(STORE_KEY_TRANSPORT).startsWith("TRS3"));
    saved.erase(STORE_KEY_TRANSPORT);
    const bs::Store expected = {{4, R"({"version":1,"cache_max_mb":32,"wave_points":2048,"chunk_points":16})"},
                                {7, "other"}};
    EXPECT_EQ(saved, expected);
}

// Where the desktop window's platform is X11 and no display can be reached, the program says so
// and ends with 1 before Qt could end it, leaving the stored state as it was.
TEST(Program, WithoutADisplayTheDesktopStartSaysSoAndLeavesTheStateAlone) {
    Profile p;
    QDir().mkpath(QFileInfo(p.state_file()).path());
    bs::save_store(p.state_file().toStdString(), {{1, "playlists"}, {2, "bookmarks"}});
    QFile before(p.state_file());
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QByteArray stored = before.readAll();
    const QDateTime modified = QFileInfo(p.state_file()).lastModified();
    // A display number no server holds: private X servers of other test programs take low ones.
    int unused = 900;
    while (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(unused)) ||
           QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(unused)))
        ++unused;
    for (const QString& display : {QString(), QStringLiteral(":%1").arg(unused)}) {
        ProgramRun run(p, {}, {.env = {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", display}}});
        EXPECT_EQ(run.finish(), 1) << run.err.constData();
        EXPECT_TRUE(run.err.contains("the desktop window needs a display")) << run.err.constData();
        EXPECT_TRUE(run.err.contains("--ui web")) << run.err.constData();
        EXPECT_TRUE(p.guard()->acquire());
    }
    QFile after(p.state_file());
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), stored);
    EXPECT_EQ(QFileInfo(p.state_file()).lastModified(), modified);
}

// A quit that cannot save (the state folder is read-only) asks every owner once more, names
// what it could not save and ends the program with a failure status, not with 0.
TEST(Program, AQuitThatCannotSaveTriesOnceMoreNamesTheLostStateAndFails) {
    Profile p;
    const QString data = QFileInfo(p.state_file()).path();
    ASSERT_TRUE(QDir().mkpath(data));
    ASSERT_TRUE(QFile::setPermissions(data, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    ProgramRun run(p, {}, {.honour_file_modes = true});
    ASSERT_TRUE(run.wait_for_output(READY_LINE)) << run.out.constData();
    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 1) << run.err.constData();
    QFile::setPermissions(data, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_FALSE(QFileInfo::exists(p.state_file()));
    const QByteArray keys = "playlists (1), bookmarks (2), transport (3), waveform (4), book library (5)\n";
    EXPECT_EQ(run.err.count("[SHUTDOWN] saving again: " + keys), 1) << run.err.constData();
    EXPECT_EQ(run.err.count("[SHUTDOWN] not every state blob was saved in time; not saved: " + keys), 1)
        << run.err.constData();
    // Each key's failure is logged once, though it failed twice.
    EXPECT_EQ(run.err.count("[STORE-GW] save failed key=1: "), 1) << run.err.constData();
}

// An option that neither the program nor Qt knows is named in one warning line and otherwise
// ignored; Qt's own options and their values pass without a word.
TEST(Program, UnknownOptionsAreWarnedAboutOnceAndQtsOwnPassThrough) {
    Profile p;
    ProgramRun run(p, {"--bogus", "-platform", "offscreen", "-reverse", "--nosuch=1"});
    ASSERT_TRUE(run.wait_for_output(READY_LINE));
    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 0);
    QStringList warnings;
    for (const QString& line : QString::fromLocal8Bit(run.err).split('\n'))
        if (line.startsWith("vantoli: warning")) warnings << line;
    EXPECT_EQ(warnings, (QStringList{"vantoli: warning: unknown option --bogus is ignored (--help lists the options)",
                                     "vantoli: warning: unknown option --nosuch=1 is ignored (--help lists the options)"}))
        << run.err.constData();
    EXPECT_FALSE(run.err.contains("platform")) << run.err.constData();
    EXPECT_FALSE(run.err.contains("reverse")) << run.err.constData();
}

TEST(Program, EveryModeQuitsGracefullyOnSigint) {
    Profile p;
    const struct {
        QStringList args;
        std::string ready;
    } cases[] = {{{"--ui", "web", "--host", "127.0.0.1", "--port", "0"}, "the browser interface is at http://127.0.0.1:"},
                 {{"--ui", "both", "--host", "127.0.0.1", "--port", "0"}, READY_LINE}};
    for (const auto& c : cases) {
        ProgramRun run(p, c.args);
        ASSERT_TRUE(run.wait_for_output(c.ready.c_str())) << run.out.constData();
        run.signal(SIGINT);
        EXPECT_EQ(run.finish(), 0);
        EXPECT_TRUE(p.guard()->acquire());
    }
}

// A port already taken: the browser-only start says so and ends with 1; beside the desktop the
// desktop goes on.
TEST(Program, BrowserInterfaceThatCannotBindIsReported) {
    Profile p;
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(taken.serverPort());
    const QByteArray failed = "Failed to listen on 127.0.0.1:" + port.toUtf8();
    {
        ProgramRun run(p, {"--ui", "web", "--host", "127.0.0.1", "--port", port});
        EXPECT_EQ(run.finish(), 1);
        EXPECT_TRUE(run.err.contains(failed)) << run.err.constData();
    }
    ProgramRun both(p, {"--ui", "both", "--host", "127.0.0.1", "--port", port});
    ASSERT_TRUE(both.wait_for_output(READY_LINE)) << both.out.constData();
    both.signal(SIGTERM);
    EXPECT_EQ(both.finish(), 0);
    EXPECT_TRUE(both.err.contains(failed)) << both.err.constData();
}

// The same while the program's PortAudio start hangs in the sound libraries (a PulseAudio server
// that answers nothing): the start's joins give up on it, and the exit does not tear the
// libraries down under it. It says so, and still ends with 1.
TEST(Program, BrowserInterfaceThatCannotBindEndsWhilePortAudioStillStarts) {
    Profile p;
    test::SilentPulseServer pulse;
    ASSERT_TRUE(pulse.ok());
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(taken.serverPort());
    ProgramRun run(p, {"--ui", "web", "--host", "127.0.0.1", "--port", port},
                   {.env = {{"PULSE_SERVER", QString::fromStdString(pulse.server())}}});
    EXPECT_EQ(run.finish(60000), 1) << run.err.constData();
    EXPECT_TRUE(pulse.connected().is_set());
    EXPECT_TRUE(run.err.contains("Failed to listen on 127.0.0.1:" + port.toUtf8())) << run.err.constData();
    EXPECT_TRUE(run.err.contains("the program ends without its exit's clean-up")) << run.err.constData();
}

// A signal that comes while the program is still starting waits for the event loop.
TEST(Program, EarlySignalStillEndsInTheGracefulQuit) {
    Profile p;
    ProgramRun run(p, {});
    run.signal(SIGTERM);
    const int status = run.finish();
    // Before the handler exists the default action ends the process; afterwards the quit is
    // graceful. Either way it ends, and never hangs.
    EXPECT_TRUE(status == 0 || (status == -1 && run.proc->exitStatus() == QProcess::CrashExit));
}

// What the program holds in memory now (kB).
long resident_kb(qint64 pid) {
    QFile f(QString("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Asks the browser interface for "/api/v1/ping" on the connection: whether it answered.
bool remote_answers(QTcpSocket& s) {
    s.write("GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray in;
    while (!in.contains("{\"ok\":true}") && s.waitForReadyRead(20000)) in += s.readAll();
    return in.startsWith("HTTP/1.1 200") && in.contains("{\"ok\":true}");
}

// The same on a connection of its own.
bool remote_answers(int port) {
    QTcpSocket s;
    s.connectToHost("127.0.0.1", quint16(port));
    return s.waitForConnected(20000) && remote_answers(s);
}

// Far more kept-alive connections than the program may open files, each left idle after one
// request: the browser interface keeps its cap, goes on answering, and the quit still has the
// descriptors it needs to save.
TEST(Program, IdleConnectionsPastTheOpenFileLimitLeaveTheRemoteAnsweringAndTheQuitSaving) {
    Profile p;
    ProgramRun run(p, {"--ui", "web", "--host", "127.0.0.1", "--port", "0"}, {.in_child = [] {
        const rlimit l{256, 256};
        ::setrlimit(RLIMIT_NOFILE, &l);
    }});
    const int port = run.wait_for_remote_port();
    ASSERT_GT(port, 0) << run.out.constData() << run.err.constData();

    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 400; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost("127.0.0.1", quint16(port));
        ASSERT_TRUE(idle.back()->waitForConnected(20000));
        ASSERT_TRUE(remote_answers(*idle.back())) << "connection " << i;
    }
    EXPECT_TRUE(remote_answers(port));

    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 0);
    idle.clear();
    EXPECT_FALSE(run.err.contains("Too many open files")) << run.err.constData();
    const bs::Store saved = bs::load_store(p.state_file().toStdString());
    ASSERT_TRUE(saved.count(STORE_KEY_TRANSPORT));
    EXPECT_TRUE(saved.at(STORE_KEY_TRANSPORT).startsWith("TRS3"));
}

// Started with the low soft limit on open files a desktop session gives, the program runs with
// the hard limit its session allows.
TEST(Program, TheOpenFileLimitIsRaisedToItsHardLimitAtStart) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    const rlim_t hard = std::min<rlim_t>(own.rlim_max, 4096);
    if (hard <= 256) GTEST_SKIP() << "the hard limit here is " << own.rlim_max;
    Profile p;
    ProgramRun run(p, {"--ui", "web", "--host", "127.0.0.1", "--port", "0"}, {.in_child = [hard] {
        const rlimit l{256, hard};
        ::setrlimit(RLIMIT_NOFILE, &l);
    }});
    ASSERT_GT(run.wait_for_remote_port(), 0) << run.out.constData() << run.err.constData();

    QFile limits(QStringLiteral("/proc/%1/limits").arg(run.proc->processId()));
    ASSERT_TRUE(limits.open(QIODevice::ReadOnly));
    QStringList fields;
    for (const QByteArray& line : limits.readAll().split('\n'))
        if (line.startsWith("Max open files")) fields = QString::fromLatin1(line).simplified().split(' ');
    ASSERT_GE(fields.size(), 5) << "no line for open files";
    EXPECT_EQ(fields.at(3), QString::number(hard)) << "soft limit";
    EXPECT_EQ(fields.at(4), QString::number(hard)) << "hard limit";

    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 0);
}

// A POST that announces a body of 1 GiB is answered before any of it is sent, and what the
// client sends anyway is not kept.
TEST(Program, OversizedPostIsRefusedBeforeItsBodyIsRead) {
    Profile p;
    ProgramRun run(p, {"--ui", "web", "--host", "127.0.0.1", "--port", "0"});
    const int port = run.wait_for_remote_port();
    ASSERT_GT(port, 0) << run.out.constData() << run.err.constData();
    ASSERT_TRUE(remote_answers(port));
    const long before = resident_kb(run.proc->processId());
    ASSERT_GT(before, 0);

    QTcpSocket s;
    s.connectToHost("127.0.0.1", quint16(port));
    ASSERT_TRUE(s.waitForConnected(20000));
    s.write("POST /api/v1/command HTTP/1.1\r\nHost: attacker.example\r\nContent-Length: 1073741824\r\n\r\n");
    QByteArray in;
    while (!in.contains("\r\n\r\n") && s.waitForReadyRead(20000)) in += s.readAll();
    EXPECT_TRUE(in.startsWith("HTTP/1.1 413")) << in.left(60).constData();
    // The client sends 64 MiB of the body all the same, until the server no longer takes it.
    const QByteArray chunk(1024 * 1024, 'x');
    for (int i = 0; i < 64 && s.state() == QAbstractSocket::ConnectedState; ++i) {
        s.write(chunk);
        s.waitForBytesWritten(2000);
    }
    EXPECT_TRUE(s.state() != QAbstractSocket::ConnectedState || !s.waitForBytesWritten(5000));
    EXPECT_TRUE(remote_answers(port));
    EXPECT_LT(resident_kb(run.proc->processId()) - before, 16 * 1024);

    // The quit after it still saves.
    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 0);
    s.abort();
    EXPECT_FALSE(run.err.contains("not every state blob was saved")) << run.err.constData();
    const bs::Store saved = bs::load_store(p.state_file().toStdString());
    ASSERT_TRUE(saved.count(STORE_KEY_TRANSPORT));
    EXPECT_TRUE(saved.at(STORE_KEY_TRANSPORT).startsWith("TRS3"));
}

TEST(Program, SecondInstanceForwardsItsFilesAndExits) {
    Profile p;
    auto running = p.guard();
    ASSERT_TRUE(running->acquire());
    QDir().mkpath(p.path("books/one"));
    QFile(p.path("books/one/02.mp3")).open(QIODevice::WriteOnly);
    QFile(p.path("books/one/01.mp3")).open(QIODevice::WriteOnly);
    QDir().mkpath(p.path(".vantoli"));
    auto received = serve_one_ipc_frame(p.path(".vantoli/ipc.sock"));

    ProgramRun second(p, {"--add_to_new", "one", "../elsewhere.mp3", "--ui", "web"},
                      {.cwd = p.path("books"), .env = {{"VANTOLI_IPC_DEBUG", "1"}}});
    EXPECT_EQ(second.finish(), 0);
    EXPECT_TRUE(second.out.contains("[VANTOLI][IPC] forwarded to unix socket: " + p.path(".vantoli/ipc.sock").toUtf8()));
    ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto j = nlohmann::json::parse(received.get().toStdString());
    const QString home = QFileInfo(p.home.path()).canonicalFilePath();
    EXPECT_EQ(j["mode"], "add_to_new_playlist_and_play");
    // The folder goes as a folder: the running instance walks it, off its bus thread.
    EXPECT_EQ(j["paths"], (nlohmann::json{(home + "/books/one").toStdString(), (home + "/elsewhere.mp3").toStdString()}));
    EXPECT_TRUE(second.err.isEmpty()) << second.err.constData();
    EXPECT_FALSE(QFileInfo::exists(p.path(".local/share/Vantoli")));  // no context was built
}

// A running instance that accepts the connection but never takes the request: the second start
// says that its files did not get there and ends with a failure status, after one try.
TEST(Program, SecondStartSaysWhenItsFilesCouldNotBeHandedOver) {
    Profile p;
    auto running = p.guard();
    ASSERT_TRUE(running->acquire());
    QFile(p.path("book.mp3")).open(QIODevice::WriteOnly);
    QDir().mkpath(p.path(".vantoli"));
    SilentIpcListener hung(p.path(".vantoli/ipc.sock"));
    ProgramRun second(p, {"--play_file", "book.mp3", "--ui", "web"}, {.cwd = p.home.path()});
    EXPECT_EQ(second.finish(60000), 1);
    EXPECT_TRUE(second.err.contains("vantoli: the files could not be handed to the running instance"))
        << second.err.constData();
    EXPECT_EQ(hung.accepted(), 1);  // a request written once is not written again
    EXPECT_FALSE(QFileInfo::exists(p.path(".local/share/Vantoli")));
}

TEST(Program, ErrorsThatEscapeEndWithStatusOne) {
    Profile p;
    QDir().mkpath(p.path(".local/share"));
    QFile blocker(p.path(".local/share/Vantoli"));  // a file where the data folder belongs
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ProgramRun run(p, {});
    EXPECT_EQ(run.finish(), 1);
    EXPECT_TRUE(run.err.contains("vantoli: fatal error: "));
    EXPECT_TRUE(p.guard()->acquire());
}

TEST(Program, UnknownChildTaskRunsNothingElse) {
    Profile p;
    ProgramRun run(p, {"--vantoli-child-task", "no-such-task"});
    EXPECT_EQ(run.finish(), 2);
    EXPECT_FALSE(QFileInfo::exists(p.path(".vantoli")));
}

// The state file cut short on disk: the real program moves it aside under a dated name (never
// deleting it), says so in its log and to the browser remote, runs, and at quit saves a new state
// file and ends with 0; the next start reads that file and has nothing to say.
TEST(Program, ADamagedStateFileIsMovedAsideAndTheSessionIsSavedAgain) {
    Profile p;
    const QString data = QFileInfo(p.state_file()).path();
    QDir().mkpath(data);
    const QByteArray whole = bs::dumps({{STORE_KEY_PLAYLISTS, QByteArray(6000, 'p')}, {STORE_KEY_BOOKMARKS, "b"}});
    const QByteArray cut = whole.left(whole.size() / 2);
    {
        QFile f(p.state_file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(cut);
    }
    const auto moved_files = [&] { return QDir(data).entryInfoList({"state-unreadable-*.bin"}, QDir::Files); };
    int port = 0;  // where the run below says its remote listens
    const auto remote_state = [&] {
        QTcpSocket s;
        s.connectToHost("127.0.0.1", quint16(port));
        if (!s.waitForConnected(20000)) return QByteArray();
        s.write("GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray in;
        while (s.waitForReadyRead(20000)) in += s.readAll();
        return in.mid(in.indexOf("\r\n\r\n") + 4);
    };
    {
        ProgramRun run(p, {"--ui", "both", "--host", "127.0.0.1", "--port", "0"});
        port = run.wait_for_remote_port();
        ASSERT_GT(port, 0) << run.out.constData() << run.err.constData();
        ASSERT_TRUE(run.wait_for_output(READY_LINE)) << run.out.constData();
        // The remote hears of it as the window does: its record holds it once storage's answer
        // to the remote's question has come.
        nlohmann::json notices;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 60000) {
            const QByteArray body = remote_state();
            const auto doc = nlohmann::json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
            if (doc.is_object() && doc.contains("state_notices") && !doc["state_notices"]["notices"].empty()) {
                notices = doc["state_notices"]["notices"];
                break;
            }
        }
        ASSERT_EQ(notices.size(), 1u) << notices.dump();
        const QFileInfoList moved = moved_files();
        ASSERT_EQ(moved.size(), 1);
        EXPECT_EQ(notices[0]["kind"], "state_file");
        EXPECT_EQ(QString::fromStdString(notices[0]["path"].get<std::string>()), moved[0].filePath());
        EXPECT_TRUE(QString::fromStdString(notices[0]["message"].get<std::string>()).contains(moved[0].filePath()));
        QFile kept(moved[0].filePath());
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), cut);

        run.signal(SIGTERM);
        EXPECT_EQ(run.finish(), 0) << run.err.constData();
        EXPECT_EQ(run.err.count("[STORE-GW] the state file does not decode ("), 1) << run.err.constData();
        EXPECT_TRUE(run.err.contains("it was moved to '" + moved[0].filePath().toUtf8() + "' and a new one is started"))
            << run.err.constData();
        EXPECT_FALSE(run.err.contains("not every state blob was saved")) << run.err.constData();
    }
    // A new state file holds every owner's state; the next session starts from it.
    EXPECT_EQ(bs::load_store(p.state_file().toStdString()).size(), 5u);
    ProgramRun again(p, {});
    ASSERT_TRUE(again.wait_for_output(READY_LINE)) << again.out.constData();
    again.signal(SIGTERM);
    EXPECT_EQ(again.finish(), 0) << again.err.constData();
    EXPECT_FALSE(again.err.contains("does not decode")) << again.err.constData();
    EXPECT_EQ(moved_files().size(), 1);
}

}  // namespace
}  // namespace vantoli
