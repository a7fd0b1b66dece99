// Every test program starts here: the process gets a private HOME and XDG folders, so no test
// can read or write the real user's files, and a Qt application object exists for code that
// needs one.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "support/private_dev_shm.h"
#include "vantoli/app/child_process.h"
#include "vantoli/ui/resources/resource_icon_engine.h"
#include "vantoli/backend/ffav/audio_library_quiet.h"
#include "support/pulse_sink.h"

#ifdef VANTOLI_TEST_GUI
#include <QApplication>
#endif
#ifdef VANTOLI_TEST_XVFB
#include "support/drag_source.h"
#include "support/xvfb.h"
#endif

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTOLI_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VANTOLI_TEST_SANITIZED 1
#endif
#endif

#ifndef VANTOLI_TEST_SANITIZED
// A test program that crashes says where: CTest keeps only the output, so a crash that comes once
// in many runs is otherwise a bare "SegFault". The sanitizers print their own reports instead.
void report_crash(int sig) {
    static const char head[] = "\n*** test program crashed; its stack:\n";
    (void)!::write(STDERR_FILENO, head, sizeof head - 1);
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}
#endif

void install_crash_report() {
#ifndef VANTOLI_TEST_SANITIZED
    // backtrace() loads its unwinder at the first call, which must not happen in the handler.
    void* warm[1];
    ::backtrace(warm, 1);
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, &report_crash);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // First, while this is the only thread: the test program, and everything it starts, keep the
    // sound libraries' shared state off the machine's /dev/shm (support/private_dev_shm.h). Where
    // the system allows none of its own, the tests run with the machine's, and the suite's check of
    // it says why.
    vantoli::test::enter_private_dev_shm();
    // A test that runs the whole application starts the program's child tasks (the plug-in
    // probe) from its own executable: such a start runs the task alone, as the program's does,
    // never the tests again.
    if (auto status = vantoli::run_child_task_if_requested(argc, argv)) return *status;
#ifdef VANTOLI_TEST_XVFB
    // Started by a desktop test as another program that drags files onto its window, on the
    // display that test's process already has.
    if (auto status = vantoli::test::run_drag_source_if_requested(argc, argv)) return *status;
#endif
    ::testing::InitGoogleTest(&argc, argv);
    install_crash_report();
    // A playing test that CTest handed a sound server of its own plays there, and so does every
    // program it starts; while this is the only thread, since it sets environment variables.
    if (const auto slot = vantoli::test::PulseSink::take_ctest_slot(); !slot.error.isEmpty()) {
        std::fprintf(stderr, "%s\n", slot.error.toLocal8Bit().constData());
        return 3;
    }
    // As the program does: while this is the only thread, since it may set an environment
    // variable. Left to the first PortAudio session, it ran on that session's thread while
    // others read the environment, and getenv crashed.
    vantoli::quiet_audio_libraries();

    // A test program started by a test (a death test's statement, a child that is killed) ends
    // without the destructors that would remove a home of its own: it keeps its parent's.
    const char* parent_home = std::getenv("VANTOLI_TEST_HOME");
    const bool started_by_a_test = parent_home && QFileInfo(QString::fromLocal8Bit(parent_home)).isDir();
    std::optional<QTemporaryDir> home;
    if (!started_by_a_test) {
        home.emplace(QDir::tempPath() + "/vantoli-test-home-XXXXXX");
        if (!home->isValid()) return 3;
    }
    const QByteArray h = home ? home->path().toUtf8() : QByteArray(parent_home);
    ::setenv("HOME", h.constData(), 1);
    ::setenv("XDG_DATA_HOME", (h + "/.local/share").constData(), 1);
    ::setenv("XDG_CONFIG_HOME", (h + "/.config").constData(), 1);
    ::setenv("XDG_CACHE_HOME", (h + "/.cache").constData(), 1);
    ::setenv("XDG_STATE_HOME", (h + "/.local/state").constData(), 1);
    ::setenv("VANTOLI_TEST_HOME", h.constData(), 1);
    // The book library of a whole application refreshes its catalogue after start; in tests it
    // asks a loopback port where nothing listens, never the published address.
    ::setenv("VANTOLI_BOOKS_DB_URL", "http://127.0.0.1:9/books_db.json", 1);
    // No periodic save unless a test asks for one: a save round that falls inside a test at a
    // moment of the machine's choosing would add exports and resume points it does not expect.
    // The real program started by a test inherits this too.
    ::setenv("VANTOLI_SAVE_PERIOD_SEC", "0", 0);
    // Without a session bus address libdbus starts a bus of its own through the X display, forking
    // a child from a process full of threads; such a child was seen to hang before it ran
    // anything, and with it, for good, the first accessibility update of a program's window (Qt
    // asks the session bus for the accessibility bus then), so the window never came. An address
    // where nothing listens fails at once, for this process and the programs it starts; a session
    // bus given from outside stays.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + h + "/no-session-bus").constData(), 0);

#ifdef VANTOLI_TEST_XVFB
    // Real windows on a private X server of this process (not for a listing of the tests).
    const bool listing = ::testing::GTEST_FLAG(list_tests);
    ::setenv("QT_QPA_PLATFORM", listing ? "offscreen" : "xcb", 1);
    if (!listing) vantoli::test::private_x_display();
#endif
#ifdef VANTOLI_TEST_GUI
    Q_INIT_RESOURCE(main_rc);
    vantoli::install_resource_icon_engine();
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    return RUN_ALL_TESTS();
}
