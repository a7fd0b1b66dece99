// The language restart in the built program on the private X server, driven by real pointer
// input: the main menu's "Deutsch", then "Restart" in the question. The old process ends with 0,
// a new one with the very same command line (spaces and a byte that is no UTF-8 included, and
// Qt's own "-platform" option, which Qt takes out of argv) holds the single-instance lock and
// speaks German, read from its real windows; its own restart question, answered "Later", keeps it
// running.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <string>
#include <vector>

#include "support/program_windows.h"

namespace vantoli {
namespace {

using test::Profile;
using test::XTopLevel;

QString save_screen(const QString& name, const QRect& area) {
    const QString dir = QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts");
    QDir().mkpath(dir);
    const QString path = dir + "/" + name + ".png";
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    return shot.save(path) ? path : QString();
}

// The process that holds the flock on `path`, from the kernel's table; 0 when none does.
long flock_holder(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    QFile locks("/proc/locks");
    if (!locks.open(QIODevice::ReadOnly)) return 0;
    const QByteArray inode = ":" + QByteArray::number(static_cast<qulonglong>(st.st_ino));
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        // "1: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF"
        if (f.size() >= 6 && f[1] == "FLOCK" && f[5].endsWith(inode)) return f[4].toLong();
    }
    return 0;
}

TEST(DesktopProgramRestart, GermanAndRestartBringTheProgramBackInGermanWithItsCommandLine) {
    if (!test::have_xdotool()) GTEST_SKIP() << "xdotool is missing; scripts/install-deps.sh installs it";
    const test::RestartLayout english = test::measure_restart_layout("Languages", "Deutsch");
    const test::RestartLayout german = test::measure_restart_layout_in_german("Sprachen", "English (Englisch)");

    Profile p;
    test::seed_program_settings(p, "en_US");
    const std::vector<QByteArray> args = {"-platform", "xcb", "two words", "caf\xe9"};
    // Its output goes to the profile's files, where the restarted program writes on.
    test::ProgramRun old_run(p, {}, {.env = {{"QT_QPA_PLATFORM", "xcb"}}, .program = test::built_program(),
                                     .byte_args = args, .output_to_profile = true});
    const long old_pid = old_run.proc->processId();
    ASSERT_GT(old_pid, 0);
    test::EndProfileProcesses end_leftovers{p};
    auto errors = [&] { return test::profile_file(p, "err.txt").toStdString(); };

    // ---- The old instance: main menu, "Languages", "Deutsch", then "Restart".
    const auto old_main = test::wait_for_window(old_pid, test::is_program_main_window);
    ASSERT_TRUE(old_main) << errors();
    ASSERT_TRUE(test::click_at(origin_of(*old_main) + english.main_menu_button));
    const auto popup = test::wait_for_window(
        old_pid, [&](const XTopLevel& w) { return w.override_redirect && size_of(w) == english.popup; });
    ASSERT_TRUE(popup) << "no main menu of the measured size " << english.popup.width() << "x" << english.popup.height();
    ASSERT_TRUE(test::click_at(origin_of(*popup) + english.languages));
    const auto languages = test::wait_for_window(old_pid, [&](const XTopLevel& w) {
        return w.override_redirect && w.id != popup->id && size_of(w) == english.languages_menu;
    });
    ASSERT_TRUE(languages) << "no languages submenu of the measured size";
    ASSERT_TRUE(test::click_at(origin_of(*languages) + english.entry));
    const auto question =
        test::wait_for_window(old_pid, [&](const XTopLevel& w) { return w.name == "Vantoli - Restart"; });
    ASSERT_TRUE(question) << "no restart question";
    EXPECT_EQ(size_of(*question), english.question);
    EXPECT_FALSE(save_screen("restart_question", QRect(origin_of(*old_main), size_of(*old_main))).isEmpty());
    {
        QSettings native(p.path(".config/vantoli/vantoli.conf"), QSettings::IniFormat);
        EXPECT_EQ(native.value("ui/locale").toString(), "de_DE") << "stored before the question";
    }
    ASSERT_TRUE(test::click_at(origin_of(*question) + english.restart));

    // ---- The old one ends through the ordinary quit.
    EXPECT_EQ(old_run.finish(), 0) << "the old instance did not quit the ordinary way; " << errors();

    // ---- A new one, with the same command line, holding the lock, speaking German.
    long new_pid = 0;
    ASSERT_TRUE(test::run_gui_until([&] {
        new_pid = test::program_process_other_than(p, old_pid);
        return new_pid != 0 && test::program_window_starts(p) == 2;
    })) << "the program did not come back: " << test::profile_file(p, "out.txt").toStdString() << errors();
    QByteArray expected_cmdline = test::built_program().toUtf8().append('\0');
    for (const QByteArray& a : args) expected_cmdline.append(a).append('\0');
    EXPECT_EQ(test::read_proc(new_pid, "cmdline"), expected_cmdline);
    EXPECT_EQ(flock_holder(QDir::cleanPath(p.path(".vantoli/vantoli.lock"))), new_pid);
    EXPECT_FALSE(p.guard()->acquire());

    const auto new_main = test::wait_for_window(new_pid, test::is_program_main_window);
    ASSERT_TRUE(new_main);
    const QRect main_area(origin_of(*new_main), size_of(*new_main));
    ASSERT_TRUE(test::click_at(origin_of(*new_main) + german.main_menu_button));
    const auto german_popup = test::wait_for_window(
        new_pid, [&](const XTopLevel& w) { return w.override_redirect && size_of(w) == german.popup; });
    ASSERT_TRUE(german_popup) << "no main menu of the size the German catalogue gives " << german.popup.width() << "x"
                              << german.popup.height();
    EXPECT_FALSE(save_screen("restart_german_window", main_area).isEmpty());

    // Its own restart question (back to English) is German, and "Later" keeps it running.
    ASSERT_TRUE(test::click_at(origin_of(*german_popup) + german.languages));
    const auto german_languages = test::wait_for_window(new_pid, [&](const XTopLevel& w) {
        return w.override_redirect && w.id != german_popup->id && size_of(w) == german.languages_menu;
    });
    ASSERT_TRUE(german_languages);
    ASSERT_TRUE(test::click_at(origin_of(*german_languages) + german.entry));
    const auto german_question = test::wait_for_window(new_pid, [&](const XTopLevel& w) {
        return !w.override_redirect && !test::is_program_main_window(w) && size_of(w) == german.question;
    });
    ASSERT_TRUE(german_question);
    EXPECT_EQ(german_question->name, "Vantoli - Neustart");
    EXPECT_FALSE(save_screen("restart_german_question", main_area).isEmpty());
    ASSERT_TRUE(test::click_at(origin_of(*german_question) + german.later));
    EXPECT_TRUE(test::window_gone(german_question->id));
    EXPECT_TRUE(test::running(new_pid)) << "Later must keep it running";

    // The restarted program quits as ever.
    ::kill(static_cast<pid_t>(new_pid), SIGTERM);
    EXPECT_TRUE(test::run_gui_until([&] { return !test::running(new_pid); }));
}

}  // namespace
}  // namespace vantoli
