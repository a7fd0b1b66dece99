// The restart helper, run as the process it is (this test program's own executable in its child
// task role, as the program starts it) and on the stand-in program that records how it was
// started: the arguments arrive byte for byte, the start waits for the single-instance lock and
// goes on without it after its wait, and neither the helper nor the program it starts keeps a
// descriptor of the starter's beyond the standard streams.

#include "vantoli/app/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/wait.h"
#include "vantoli/app/single_instance.h"
#include "vantoli/app/ui_startup.h"

extern char** environ;

namespace vantoli {
namespace {

const std::string STUB = VANTOLI_TEST_BIN_DIR "/argv_recorder";

// Asks `done` again every 10 ms until it holds; false when it still does not after the bound,
// which only keeps a broken run from hanging.
bool wait_until(const std::function<bool()>& done, int bound_ms = HANG_GUARD_MS) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > bound_ms) return false;
        QTest::qWait(10);
    }
    return true;
}

// What the stand-in program wrote: its argv and the descriptors it started with.
struct Record {
    std::vector<std::string> argv;
    std::set<int> fds;
};

// Where the stand-in writes, for as long as the object lives.
struct Recording {
    QTemporaryDir dir;
    QString file = dir.path() + "/record";
    QByteArray saved = qgetenv("VANTOLI_ARGV_RECORD");
    Recording() { qputenv("VANTOLI_ARGV_RECORD", file.toUtf8()); }
    ~Recording() { qputenv("VANTOLI_ARGV_RECORD", saved); }

    bool written() const { return QFileInfo::exists(file); }
    bool wait() const { return wait_until([this] { return written(); }); }
    Record read() const {
        QFile f(file);
        Record r;
        if (!f.open(QIODevice::ReadOnly)) return r;
        const QByteArray all = f.readAll();
        const qsizetype end = all.lastIndexOf('\0');
        for (const QByteArray& a : all.left(end).split('\0')) r.argv.push_back(a.toStdString());
        for (const QByteArray& line : all.mid(end + 1).split('\n'))
            if (!line.isEmpty()) r.fds.insert(line.toInt());
        return r;
    }
};

// The helper started as the program's restart starts it; its process id, 0 when it did not start.
qint64 start_detached(const DetachedCommand& cmd) {
    qint64 pid = 0;
    if (!QProcess::startDetached(cmd.program, cmd.arguments, QString(), &pid)) return 0;
    return pid;
}

// The helper started with raw bytes for arguments, as a caller outside Qt would; its exit status.
int run_helper_raw(const std::vector<std::string>& args) {
    std::vector<std::string> argv = child_task_command(RESTART_HELPER_TASK);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool process_alive(qint64 pid) { return pid > 0 && QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)); }

// A helper left behind by a failed check is ended, by its id, while it is still ours.
struct HelperProcess {
    qint64 pid = 0;
    ~HelperProcess() {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (pid > 0 && cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(RESTART_HELPER_TASK))
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
};

// The helper sleeps between two tries at the lock: it is past its start and its descriptors are
// as they stay.
bool sleeping_between_tries(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/syscall").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return false;
    const long call = f.readAll().split(' ').value(0).toLong();
    return call == SYS_clock_nanosleep || call == SYS_nanosleep;
}

std::set<int> descriptors_of(qint64 pid) {
    std::set<int> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        out.insert(std::stoi(e.path().filename().string()));
    return out;
}

std::vector<std::string> with_stub(const std::vector<std::string>& args) {
    std::vector<std::string> out{STUB};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

const std::vector<std::vector<std::string>> ARGUMENT_CASES = {
    {},
    {"--ui", "qt", "-platform", "offscreen"},
    {"two words", " leading", "trailing ", "tab\there", ""},
    {"caf\xe9", "\xff\xfe\x80", "ok"},  // no UTF-8: Latin-1 and stray bytes
    {"'quoted' \"and\" $HOME `cmd` ; | &", "--hex", "\xd0\x9a\xd0\xbd\xd0\xb8\xd0\xb3\xd0\xb0"},
};

TEST(RestartHelper, PassesTheArgumentsOnByteForByte) {
    for (const auto& args : ARGUMENT_CASES) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // As the program's restart starts it, through Qt's process start.
        {
            Recording rec;
            ASSERT_GT(start_detached(restart_helper_command(STUB, args)), 0);
            ASSERT_TRUE(rec.wait());
            EXPECT_EQ(rec.read().argv, with_stub(args));
        }
        // Given the bytes themselves.
        {
            Recording rec;
            ASSERT_EQ(run_helper_raw(with_stub(args)), 0);
            ASSERT_TRUE(rec.wait());
            EXPECT_EQ(rec.read().argv, with_stub(args));
        }
    }
}

TEST(RestartHelper, TextArgumentsGoAsTheyAreAndOthersInHexadecimal) {
    const QStringList task{CHILD_TASK_MARKER, RESTART_HELPER_TASK};
    const DetachedCommand plain = restart_helper_command(STUB, {"two words", "Книга"});
    EXPECT_EQ(plain.program.toStdString(), child_task_command(RESTART_HELPER_TASK).front());
    EXPECT_EQ(plain.arguments, task + QStringList({QString::fromStdString(STUB), "two words", "Книга"}));
    const DetachedCommand hex = restart_helper_command(STUB, {"caf\xe9", ""});
    EXPECT_EQ(hex.arguments, task + QStringList({"--hex", QByteArray::fromStdString(STUB).toHex(), "636166e9", ""}));
}

TEST(RestartHelper, WaitsForTheLockThenStarts) {
    Recording rec;
    SingleInstanceGuard quitting("vantoli");
    ASSERT_TRUE(quitting.acquire());
    HelperProcess helper{start_detached(restart_helper_command(STUB, {"--ui", "qt"}))};
    ASSERT_GT(helper.pid, 0);
    ASSERT_TRUE(wait_until([&] { return sleeping_between_tries(helper.pid); }));
    QTest::qWait(300);
    EXPECT_FALSE(rec.written()) << "started while the lock was held";
    quitting.release();
    ASSERT_TRUE(rec.wait());
    EXPECT_EQ(rec.read().argv, with_stub({"--ui", "qt"}));
    EXPECT_TRUE(wait_until([&] { return !process_alive(helper.pid); }));
}

TEST(RestartHelper, AfterItsWaitItStartsAlthoughTheLockIsStillHeld) {
    Recording rec;
    SingleInstanceGuard stuck("vantoli");
    ASSERT_TRUE(stuck.acquire());
    // A second guard of this process is refused as another process's would be.
    EXPECT_EQ(run_restart_helper(with_stub({"a"}), std::chrono::milliseconds(200)), 0);
    ASSERT_TRUE(rec.wait());
    EXPECT_EQ(rec.read().argv, with_stub({"a"}));
    SingleInstanceGuard other("vantoli");
    EXPECT_FALSE(other.acquire()) << "the helper must not have taken the lock from its holder";
}

TEST(RestartHelper, MissingOrBrokenArgumentsStartNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{}, 0},                                   // no executable: nothing to bring back
        {{""}, 0},
        {{"--hex"}, 0},
        {{"--hex", "2f62696e2f7472756"}, 1},      // odd length
        {{"--hex", "zz"}, 1},
        {{"--hex", "2f00"}, 1},                   // a NUL byte can be no argument
        {{"/no/such/program", "x"}, 1},
        {{QDir::tempPath().toStdString()}, 1},    // a folder
    };
    Recording rec;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(run_helper_raw(c.args), c.status);
    }
    EXPECT_FALSE(rec.written());
}

TEST(RestartHelper, NeitherTheHelperNorTheProgramItStartsKeepsTheStartersDescriptors) {
    // Open here without close-on-exec, as a library of the quitting program may leave them.
    QTemporaryDir dir;
    const QByteArray marker = (dir.path() + "/open-in-the-starter").toUtf8();
    const int file = ::open(marker.constData(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // The lock's own descriptor is close-on-exec: a copy would keep the lock held for ever.
    SingleInstanceGuard quitting("vantoli");
    ASSERT_TRUE(quitting.acquire());

    Recording rec;
    HelperProcess helper{start_detached(restart_helper_command(STUB, {"x"}))};
    ::close(file);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    ASSERT_GT(helper.pid, 0);
    ASSERT_TRUE(wait_until([&] { return sleeping_between_tries(helper.pid); }));
    EXPECT_EQ(descriptors_of(helper.pid), (std::set<int>{0, 1, 2}));

    quitting.release();
    ASSERT_TRUE(rec.wait());
    EXPECT_EQ(rec.read().fds, (std::set<int>{0, 1, 2}));
}

TEST(RestartHelper, TheProgramsCommandLineIsKeptAsItCameBeforeQtTakesItsOptions) {
    static char prog[] = "/opt/vantoli/vantoli";
    static char a1[] = "-platform";
    static char a2[] = "xcb";
    static char a3[] = "caf\xe9 au lait";
    static char* argv[] = {prog, a1, a2, a3, nullptr};
    remember_command_line(4, argv);
    // What Qt's application object does with the options it knows.
    argv[1] = a3;
    argv[2] = nullptr;
    EXPECT_EQ(remembered_arguments(), (std::vector<std::string>{"-platform", "xcb", "caf\xe9 au lait"}));
    argv[2] = a2;
    argv[3] = nullptr;
    remember_command_line(1, argv);
    EXPECT_TRUE(remembered_arguments().empty());
}

}  // namespace
}  // namespace vantoli
