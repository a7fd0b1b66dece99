#pragma once

// The built program started as a process of its own on the private X server and driven from
// outside, as a listener would drive it: its windows as the X server has them, real pointer
// clicks, and where to click, measured on the same menu and dialog built in this process with the
// program's style sheet and catalogue (each window's size is checked against the measurement
// before a click). For the language restart: the main menu, its "Languages" submenu and the
// restart question.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTranslator>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop_widgets.h"
#include "support/program_run.h"
#include "support/xdotool.h"
#include "support/xvfb.h"
#include "vantoli/app/ui_startup.h"
#include "vantoli/app/version.h"
#include "vantoli/ui/menus/main_window_context_menus.h"
#include "vantoli/ui/widgets/restart_dialog.h"
#include "vantoli/ui/windows/about_window.h"
#include "vantoli/ui/windows/base_main_window.h"
#include "vantoli/ui/windows/main_window_styles.h"

namespace vantoli::test {

inline QString built_program() { return QFileInfo(VANTOLI_TEST_BIN_DIR "/vantoli").canonicalFilePath(); }

// This process's widgets styled as the program styles its own, with the default sheet beside it.
inline void use_program_style_sheet() {
    const StyleSheetText sheet = read_style_sheet(
        style_path_for_id(STYLE_DEFAULT, QString(), QStringLiteral(VANTOLI_TEST_BIN_DIR "/ui/resources/styles")));
    EXPECT_TRUE(sheet.error.isEmpty() && !sheet.text.isEmpty()) << "no default style sheet beside the program";
    qApp->setStyleSheet(sheet.text);
}

// Where to click, as the program lays its windows out: offsets from each window's top-left.
struct RestartLayout {
    QPoint main_menu_button;  // in the main window
    QSize popup;
    QPoint languages;  // in the popup
    QSize languages_menu;
    QPoint entry;  // the language to choose, in its submenu
    QSize question;
    QPoint restart, later;  // in the question
};

// The main menu, its languages submenu (titled `languages_title`, with the entry `entry_text`) and
// the restart question, built here as the program builds them, in the interface language
// installed now.
inline RestartLayout measure_restart_layout(const QString& languages_title, const QString& entry_text) {
    RestartLayout out;
    use_program_style_sheet();

    Main_Window window(QStringLiteral("measure"));
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.show();
    out.main_menu_button = window.main_menu_button->mapTo(&window, window.main_menu_button->rect().center());

    when_shown([] { return QApplication::activePopupWidget(); },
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
inline RestartLayout measure_restart_layout_in_german(const QString& languages_title, const QString& entry_text) {
    QCoreApplication* app = QCoreApplication::instance();
    EXPECT_TRUE(load_translation(app, QStringLiteral("de_DE"),
                                 Path(VANTOLI_TEST_BIN_DIR "/ui/resources/translations")));
    const RestartLayout out = measure_restart_layout(languages_title, entry_text);
    for (const char* prop : {"translator", "qt_translator"}) {
        if (auto* t = qobject_cast<QTranslator*>(app->property(prop).value<QObject*>())) {
            QCoreApplication::removeTranslator(t);
            delete t;
        }
        app->setProperty(prop, QVariant());
    }
    return out;
}

// The main window's close button as the program lays it out: the window's size and the button's
// middle, from the window's top-left.
struct CloseButtonLayout {
    QSize window;
    QPoint button;
};

inline CloseButtonLayout measure_close_button() {
    use_program_style_sheet();
    Main_Window window(QStringLiteral("measure"));
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.show();
    const CloseButtonLayout out{window.size(),
                                window.main_button_close->mapTo(&window, window.main_button_close->rect().center())};
    window.hide();
    qApp->setStyleSheet(QString());
    return out;
}

// The profile's interface language, and the about window (which opens once per installation)
// seen already, so that nothing covers the main window.
inline void seed_program_settings(const Profile& p, const QString& locale) {
    QDir().mkpath(p.path(".config/vantoli"));
    QSettings native(p.path(".config/vantoli/vantoli.conf"), QSettings::IniFormat);
    native.setValue("ui/locale", locale);
    QSettings window(p.path(".config/vantoli/vantoli.ini"), QSettings::IniFormat);
    const QString program = built_program();
    window.setValue("ui/about_install_token", build_presentation_token(VANTOLI_VERSION, program, program));
}

inline QByteArray profile_file(const Profile& p, const char* name) {
    QFile f(p.path(QString::fromLatin1(name)));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// How often the program's windows have opened in this profile, by their line on stdout, which is
// said in the interface's language: in English or as a shipped catalogue has it.
inline qsizetype program_window_starts(const Profile& p) {
    static const char* const line = "Vantoli: the desktop window is open (closing it quits the program).";
    QStringList said{QString::fromLatin1(line)};
    const QDir catalogues(QStringLiteral(VANTOLI_TEST_BIN_DIR "/ui/resources/translations"));
    for (const QString& name : catalogues.entryList({QStringLiteral("*.qm")}, QDir::Files)) {
        QTranslator catalogue;
        if (!catalogue.load(catalogues.filePath(name))) continue;
        const QString text = catalogue.translate("vantoli", line);
        if (!text.isEmpty() && !said.contains(text)) said << text;
    }
    const QString out = QString::fromUtf8(profile_file(p, "out.txt"));
    qsizetype starts = 0;
    for (const QString& text : std::as_const(said)) starts += out.count(text);
    return starts;
}

// A click of the real pointer at `p` on another program's window: the X server sends that program
// the move and then the press, in that order, to the window under the pointer once it has moved.
inline bool click_at(QPoint p) {
    return xdotool({"mousemove", QString::number(p.x()), QString::number(p.y()), "click", "1"});
}

// The viewable top-level window of process `pid` that `match` accepts, once there is one.
inline std::optional<XTopLevel> wait_for_window(long pid, const std::function<bool(const XTopLevel&)>& match) {
    std::optional<XTopLevel> found;
    run_gui_until([&] {
        for (const XTopLevel& w : x_top_level_windows())
            if (w.pid == pid && w.viewable && match(w)) found = w;
        return found.has_value();
    });
    return found;
}

inline bool window_gone(std::uintptr_t id) {
    return run_gui_until([&] {
        for (const XTopLevel& w : x_top_level_windows())
            if (w.id == id && w.viewable) return false;
        return true;
    });
}

inline QSize size_of(const XTopLevel& w) { return QSize(w.width, w.height); }
inline QPoint origin_of(const XTopLevel& w) { return QPoint(w.x, w.y); }
inline bool is_program_main_window(const XTopLevel& w) { return w.name == "VANTOLI" && !w.override_redirect; }

inline QByteArray read_proc(long pid, const char* what) {
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(what));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Where each thread of process `pid` stands, as gdb's backtraces show it, for a failure's message
// (a program that does not get on); a line saying why when gdb is not there or cannot attach.
inline std::string process_stacks(long pid) {
    if (QStandardPaths::findExecutable(QStringLiteral("gdb")).isEmpty()) return "(no gdb to show them)\n";
    QProcess gdb;
    gdb.setProcessChannelMode(QProcess::MergedChannels);
    gdb.start(QStringLiteral("gdb"), {"-batch", "-p", QString::number(pid), "-ex", "thread apply all bt 30"});
    if (!gdb.waitForFinished(120000)) {
        gdb.kill();
        gdb.waitForFinished(5000);
    }
    QByteArray out;
    // gdb's chatter about the threads it finds and the libraries it reads is left out.
    for (const QByteArray& line : gdb.readAll().split('\n'))
        if (line.startsWith("Thread ") || line.startsWith('#')) out += line + '\n';
    return out.isEmpty() ? "(gdb showed no threads)\n" : out.toStdString();
}

// Not ended yet: a process that has ended stays a zombie until whoever adopted it reaps it.
inline bool running(long pid) {
    const QByteArray stat = read_proc(pid, "stat");
    const qsizetype after_name = stat.lastIndexOf(')');
    return after_name > 0 && stat.size() > after_name + 2 && stat.at(after_name + 2) != 'Z';
}

// The running processes with this profile's home (the program, a restart helper), by id.
inline std::vector<long> profile_processes(const Profile& p) {
    std::vector<long> out;
    const QByteArray home = "HOME=" + p.home.path().toUtf8();
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        const long pid = std::atol(e->d_name);
        if (pid <= 0 || !running(pid)) continue;
        if (read_proc(pid, "environ").split('\0').contains(home)) out.push_back(pid);
    }
    ::closedir(dir);
    return out;
}

// The program's process of this profile that is not `other` and no child task; 0 when none runs.
inline long program_process_other_than(const Profile& p, long other) {
    for (const long pid : profile_processes(p))
        if (pid != other && !read_proc(pid, "cmdline").contains("--vantoli-child-task")) return pid;
    return 0;
}

// Every process of the profile still running at the end is ended, by its id.
struct EndProfileProcesses {
    const Profile& p;
    ~EndProfileProcesses() {
        for (const long pid : profile_processes(p)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
};

}  // namespace vantoli::test
