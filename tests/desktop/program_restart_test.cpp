// The language restart in the built program on the private X server, driven by real pointer
// input: the main menu's "Deutsch", then "Restart" in the question. The old process ends with 0,
// a new one with the very same command line (spaces and a byte that is no UTF-8 included, and
// Qt's own "-platform" option, which Qt takes out of argv) holds the single-instance lock and
// speaks German, read from its real windows; its own restart question, answered "Later", keeps it
// running. Where to click is measured on the same menu and dialog built in this process with the
// program's style sheet and catalogue; each window's size is checked against the measurement
// before a click.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTranslator>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop_widgets.h"
#include "support/program_run.h"
#include "support/xdotool.h"
#include "support/xvfb.h"
#include "vantoli/app/child_process.h"
#include "vantoli/app/ui_startup.h"
#include "vantoli/app/version.h"
#include "vantoli/ui/menus/main_window_context_menus.h"
#include "vantoli/ui/widgets/restart_dialog.h"
#include "vantoli/ui/windows/about_window.h"
#include "vantoli/ui/windows/base_main_window.h"
#include "vantoli/ui/windows/main_window_styles.h"

namespace vantoli {
namespace {

using test::Profile;
using test::XTopLevel;

const QString ARTIFACTS = QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts");

// Where to click, as the program lays its windows out: offsets from each window's top-left.
struct Layout {
    QPoint main_menu_button;  // in the main window
    QSize popup;
    QPoint languages;  // in the popup
    QSize languages_menu;
    QPoint entry;  // the language to choose, in its submenu
    QSize question;
    QPoint restart, later;  // in the question
};

// The main menu, its "Languages" submenu and the restart question, built here as the program
// builds them, in the interface language installed now.
Layout measure(const QString& languages_title, const QString& entry_text) {
    Layout out;
    const StyleSheetText sheet = read_style_sheet(style_path_for_id(STYLE_DEFAULT, QString()));
    EXPECT_TRUE(sheet.error.isEmpty()) << sheet.error.toStdString();
    qApp->setStyleSheet(sheet.text);

    Main_Window window(QStringLiteral("measure"));
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.show();
    out.main_menu_button = window.main_menu_button->mapTo(&window, window.main_menu_button->rect().center());

    test::when_shown([] { return QApplication::activePopupWidget(); },
                     [&](QWidget* w) {
                         auto* menu = qobject_cast<QMenu*>(w);
                         out.popup = menu->size();
                         for (QAction* a : menu->actions()) {
                             if (!a->menu() || a->text() != languages_title) continue;
                             out.languages = menu->actionGeometry(a).center();
                             QMenu* sub = a->menu();
                             out.languages_menu = sub->sizeHint();
                             for (QAction* e : sub->actions())
                                 if (e->text() == entry_text) out.entry = sub->actionGeometry(e).center();
                         }
                         menu->close();
                     });
    MainMenuButtonMenuController().show(&window, QPoint(400, 300), QStringLiteral("default"));

    RestartLanguageDialog question(&window);
    question.setAttribute(Qt::WA_DontShowOnScreen);
    question.show();
    out.question = question.size();
    auto* ok = question.findChild<QPushButton*>(QStringLiteral("restart_ok_button"));
    auto* cancel = question.findChild<QPushButton*>(QStringLiteral("restart_cancel_button"));
    if (ok) out.restart = ok->mapTo(&question, ok->rect().center());
    if (cancel) out.later = cancel->mapTo(&question, cancel->rect().center());
    question.hide();
    qApp->setStyleSheet(QString());
    EXPECT_FALSE(out.popup.isEmpty() || out.languages.isNull() || out.entry.isNull() || out.restart.isNull())
        << "the menu or the question was not measured";
    return out;
}

// The same in German, with the program's own catalogue.
Layout measure_in_german(const QString& languages_title, const QString& entry_text) {
    QCoreApplication* app = QCoreApplication::instance();
    EXPECT_TRUE(load_translation(app, QStringLiteral("de_DE")));
    const Layout out = measure(languages_title, entry_text);
    for (const char* prop : {"translator", "qt_translator"}) {
        if (auto* t = qobject_cast<QTranslator*>(app->property(prop).value<QObject*>())) {
            QCoreApplication::removeTranslator(t);
            delete t;
        }
        app->setProperty(prop, QVariant());
    }
    return out;
}

bool click_at(QPoint p) {
    return test::xdotool({"mousemove", QString::number(p.x()), QString::number(p.y()), "sleep", "0.05", "click", "1"});
}

// The viewable top-level window of process `pid` that `match` accepts, once there is one.
std::optional<XTopLevel> wait_for_window(long pid, const std::function<bool(const XTopLevel&)>& match) {
    std::optional<XTopLevel> found;
    test::run_gui_until([&] {
        for (const XTopLevel& w : test::x_top_level_windows())
            if (w.pid == pid && w.viewable && match(w)) found = w;
        return found.has_value();
    });
    return found;
}

bool window_gone(std::uintptr_t id) {
    return test::run_gui_until([&] {
        for (const XTopLevel& w : test::x_top_level_windows())
            if (w.id == id && w.viewable) return false;
        return true;
    });
}

QSize size_of(const XTopLevel& w) { return QSize(w.width, w.height); }
QPoint origin_of(const XTopLevel& w) { return QPoint(w.x, w.y); }

QString save_screen(const QString& name, const QRect& area) {
    QDir().mkpath(ARTIFACTS);
    const QString path = ARTIFACTS + "/" + name + ".png";
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    return shot.save(path) ? path : QString();
}

QByteArray read_proc(long pid, const char* what) {
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(what));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Not ended yet: a process that has ended stays a zombie until whoever adopted it reaps it.
bool running(long pid) {
    const QByteArray stat = read_proc(pid, "stat");
    const qsizetype after_name = stat.lastIndexOf(')');
    return after_name > 0 && stat.size() > after_name + 2 && stat.at(after_name + 2) != 'Z';
}

// The processes of the program running with this profile's home, by id.
std::vector<long> program_processes(const Profile& p) {
    std::vector<long> out;
    const QByteArray home = "HOME=" + p.home.path().toUtf8();
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        const long pid = std::atol(e->d_name);
        if (pid <= 0) continue;
        if (!read_proc(pid, "environ").split('\0').contains(home)) continue;
        out.push_back(pid);
    }
    ::closedir(dir);
    return out;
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

// Every process of the profile still running at the end is ended, by its id.
struct EndLeftovers {
    const Profile& p;
    ~EndLeftovers() {
        for (const long pid : program_processes(p)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
};

TEST(DesktopProgramRestart, GermanAndRestartBringTheProgramBackInGermanWithItsCommandLine) {
    if (!test::have_xdotool()) GTEST_SKIP() << "xdotool is missing; scripts/install-deps.sh installs it";
    const Layout english = measure(QStringLiteral("Languages"), QStringLiteral("Deutsch"));
    const Layout german = measure_in_german(QStringLiteral("Sprachen"), QStringLiteral("English (Englisch)"));

    Profile p;
    const QString program = QFileInfo(VANTOLI_TEST_BIN_DIR "/vantoli").canonicalFilePath();
    {
        // English to begin with; and the about window, which opens once per installation, was
        // seen already.
        QDir().mkpath(p.path(".config/vantoli"));
        QSettings native(p.path(".config/vantoli/vantoli.conf"), QSettings::IniFormat);
        native.setValue("ui/locale", "en_US");
        QSettings window(p.path(".config/vantoli/vantoli.ini"), QSettings::IniFormat);
        window.setValue("ui/about_install_token", build_presentation_token(VANTOLI_VERSION, program, program));
    }
    const std::vector<std::string> args = {"-platform", "xcb", "two words", "caf\xe9"};

    // Started outside Qt, which cannot pass a byte that is no UTF-8; its output goes to files, which
    // the restarted program writes on.
    std::vector<std::string> argv{program.toStdString()};
    argv.insert(argv.end(), args.begin(), args.end());
    QProcessEnvironment env = p.env();
    env.insert("QT_QPA_PLATFORM", "xcb");
    std::vector<std::string> env_lines;
    for (const QString& kv : env.toStringList()) env_lines.push_back(kv.toStdString());
    std::vector<char*> raw_argv, raw_env;
    for (std::string& a : argv) raw_argv.push_back(a.data());
    raw_argv.push_back(nullptr);
    for (std::string& e : env_lines) raw_env.push_back(e.data());
    raw_env.push_back(nullptr);
    const QByteArray out_file = p.path("out.txt").toUtf8(), err_file = p.path("err.txt").toUtf8();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out_file.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err_file.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t old_pid = 0;
    ASSERT_EQ(::posix_spawn(&old_pid, raw_argv[0], &files, nullptr, raw_argv.data(), raw_env.data()), 0);
    posix_spawn_file_actions_destroy(&files);
    EndLeftovers end_leftovers{p};
    auto output = [&] {
        QFile f(p.path("out.txt"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    auto errors = [&] {
        QFile f(p.path("err.txt"));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    };
    auto is_main = [](const XTopLevel& w) { return w.name == "VANTOLI" && !w.override_redirect; };

    // ---- The old instance: main menu, "Languages", "Deutsch", then "Restart".
    const std::optional<XTopLevel> old_main = wait_for_window(old_pid, is_main);
    ASSERT_TRUE(old_main) << errors();
    ASSERT_TRUE(click_at(origin_of(*old_main) + english.main_menu_button));
    const auto popup = wait_for_window(old_pid, [&](const XTopLevel& w) { return w.override_redirect && size_of(w) == english.popup; });
    ASSERT_TRUE(popup) << "no main menu of the measured size " << english.popup.width() << "x" << english.popup.height();
    ASSERT_TRUE(click_at(origin_of(*popup) + english.languages));
    const auto languages = wait_for_window(old_pid, [&](const XTopLevel& w) {
        return w.override_redirect && w.id != popup->id && size_of(w) == english.languages_menu;
    });
    ASSERT_TRUE(languages) << "no languages submenu of the measured size";
    ASSERT_TRUE(click_at(origin_of(*languages) + english.entry));
    const auto question = wait_for_window(old_pid, [&](const XTopLevel& w) { return w.name == "Vantoli - Restart"; });
    ASSERT_TRUE(question) << "no restart question";
    EXPECT_EQ(size_of(*question), english.question);
    EXPECT_FALSE(save_screen("restart_question", QRect(origin_of(*old_main), QSize(old_main->width, old_main->height)))
                     .isEmpty());
    {
        QSettings native(p.path(".config/vantoli/vantoli.conf"), QSettings::IniFormat);
        EXPECT_EQ(native.value("ui/locale").toString(), "de_DE") << "stored before the question";
    }
    ASSERT_TRUE(click_at(origin_of(*question) + english.restart));

    // ---- The old one ends through the ordinary quit.
    int status = -1;
    ASSERT_TRUE(test::run_gui_until([&] { return ::waitpid(old_pid, &status, WNOHANG) == old_pid; }))
        << "the old instance did not quit";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0) << errors();

    // ---- A new one, with the same command line, holding the lock, speaking German.
    long new_pid = 0;
    ASSERT_TRUE(test::run_gui_until([&] {
        for (const long pid : program_processes(p))
            if (pid != old_pid && !read_proc(pid, "cmdline").contains(CHILD_TASK_MARKER)) new_pid = pid;
        return new_pid != 0 && output().count("the desktop window is open") == 2;
    })) << "the program did not come back: " << output().toStdString() << errors();
    QByteArray expected_cmdline;
    for (const std::string& a : argv) expected_cmdline.append(a.data(), static_cast<qsizetype>(a.size())).append('\0');
    EXPECT_EQ(read_proc(new_pid, "cmdline"), expected_cmdline);
    EXPECT_EQ(flock_holder(QDir::cleanPath(p.path(".vantoli/vantoli.lock"))), new_pid);
    EXPECT_FALSE(p.guard()->acquire());

    const std::optional<XTopLevel> new_main = wait_for_window(new_pid, is_main);
    ASSERT_TRUE(new_main);
    const QRect main_area(origin_of(*new_main), QSize(new_main->width, new_main->height));
    ASSERT_TRUE(click_at(origin_of(*new_main) + german.main_menu_button));
    const auto german_popup =
        wait_for_window(new_pid, [&](const XTopLevel& w) { return w.override_redirect && size_of(w) == german.popup; });
    ASSERT_TRUE(german_popup) << "no main menu of the size the German catalogue gives "
                              << german.popup.width() << "x" << german.popup.height();
    EXPECT_FALSE(save_screen("restart_german_window", main_area).isEmpty());

    // Its own restart question (back to English) is German, and "Later" keeps it running.
    ASSERT_TRUE(click_at(origin_of(*german_popup) + german.languages));
    const auto german_languages = wait_for_window(new_pid, [&](const XTopLevel& w) {
        return w.override_redirect && w.id != german_popup->id && size_of(w) == german.languages_menu;
    });
    ASSERT_TRUE(german_languages);
    ASSERT_TRUE(click_at(origin_of(*german_languages) + german.entry));
    const auto german_question = wait_for_window(
        new_pid, [&](const XTopLevel& w) { return !w.override_redirect && !is_main(w) && size_of(w) == german.question; });
    ASSERT_TRUE(german_question);
    EXPECT_EQ(german_question->name, "Vantoli - Neustart");
    EXPECT_FALSE(save_screen("restart_german_question", main_area).isEmpty());
    ASSERT_TRUE(click_at(origin_of(*german_question) + german.later));
    EXPECT_TRUE(window_gone(german_question->id));
    EXPECT_TRUE(running(new_pid)) << "Later must keep it running";

    // The restarted program quits as ever.
    ::kill(static_cast<pid_t>(new_pid), SIGTERM);
    EXPECT_TRUE(test::run_gui_until([&] { return !running(new_pid); }));
}

}  // namespace
}  // namespace vantoli
