// The built program on the private X server, whose built-in style cannot be read: the start
// shows its error box and waits there for the listener. A SIGTERM then still quits it, at once
// and the ordinary way (state saved, status 0), without anyone answering the box.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <string>

#include "support/program_windows.h"
#include "support/wait.h"
#include "vantoli/app/version.h"
#include "vantoli/ui/windows/about_window.h"

namespace vantoli {
namespace {

// Another name of the built program (a hard link, so its own folder is where it looks for its
// styles), beside a default style that is not UTF-8 text.
struct QuitSignalProgram {
    QuitSignalProgram() : folder(QStringLiteral(VANTOLI_TEST_BIN_DIR "/../quit-signal-XXXXXX")) {
        path = folder.path() + QStringLiteral("/vantoli");
        linked = folder.isValid() &&
                 ::link(QFile::encodeName(test::built_program()).constData(), QFile::encodeName(path).constData()) == 0;
        const QString styles = folder.path() + QStringLiteral("/ui/resources/styles");
        QDir().mkpath(styles);
        QFile sheet(styles + QStringLiteral("/default_style.qss"));
        styled = sheet.open(QIODevice::WriteOnly) && sheet.write("QWidget { color: \xff\xfe\xfd; }\n") > 0;
    }
    QTemporaryDir folder;
    QString path;
    bool linked = false, styled = false;
};

TEST(DesktopProgramQuitSignal, SigtermQuitsTheOrdinaryWayWhileTheStartsStyleErrorBoxWaits) {
    const QuitSignalProgram program;
    ASSERT_TRUE(program.linked && program.styled) << program.path.toStdString();
    test::Profile p;
    // English, and the about window (once per installation) seen already for this program.
    QDir().mkpath(p.path(".config/vantoli"));
    {
        QSettings native(p.path(".config/vantoli/vantoli.conf"), QSettings::IniFormat);
        native.setValue("ui/locale", "en_US");
        QSettings window(p.path(".config/vantoli/vantoli.ini"), QSettings::IniFormat);
        window.setValue("ui/about_install_token", build_presentation_token(VANTOLI_VERSION, program.path, program.path));
    }
    test::ProgramRun run(p, {}, {.env = {{"QT_QPA_PLATFORM", "xcb"}}, .program = program.path, .output_to_profile = true});
    const long pid = run.proc->processId();
    ASSERT_GT(pid, 0);
    test::EndProfileProcesses end_leftovers{p};
    auto errors = [&] { return test::profile_file(p, "err.txt").toStdString(); };

    // The box, before any main window: the style is read while the window is built.
    const auto box = test::wait_for_window(pid, [](const test::XTopLevel& w) { return w.name.find("Style error") != std::string::npos; });
    ASSERT_TRUE(box) << errors();

    run.signal(SIGTERM);
    ASSERT_TRUE(run.proc->waitForFinished(HANG_GUARD_MS)) << "the program stayed with its box up after SIGTERM; " << errors();
    ASSERT_EQ(run.proc->exitStatus(), QProcess::NormalExit) << "ended by a signal; " << errors();
    EXPECT_EQ(run.proc->exitCode(), 0) << errors();
    // The ordinary quit ran: the state was saved.
    EXPECT_TRUE(QFileInfo::exists(p.state_file())) << errors();
    EXPECT_NE(test::profile_file(p, "err.txt").indexOf("is not UTF-8 text"), -1) << errors();
}

}  // namespace
}  // namespace vantoli
