#include "vantoli/app/ui_startup.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QMetaObject>
#include <QSettings>
#include <QTranslator>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "vantoli/app/app_context.h"
#include "vantoli/app/child_process.h"
#include "vantoli/app/equalizer_default.h"
#include "vantoli/app/quit_signals.h"
#include "vantoli/app/system_locale.h"
#include "vantoli/app/x_display.h"
#include "vantoli/services/cli/cli_launch_service.h"
#include "vantoli/ui/menus/main_window_context_menus.h"
#include "vantoli/ui/windows/main_window.h"
#include "vantoli/ui/web/web_app.h"
#include "vantoli/ui/web/web_launcher.h"
#include "vantoli/ui/widgets/loopless_dialog.h"

namespace vantoli {

namespace {

constexpr double QUIT_TIMEOUT_SEC = 10.0;
// The quit could not save the listener's state: whoever started the program should know.
constexpr int EXIT_STATE_NOT_SAVED = 1;
// The desktop window has no display to open on.
constexpr int EXIT_NO_DISPLAY = 1;

int g_argc = 1;
char g_program[] = "vantoli";
char* g_default_argv[] = {g_program, nullptr};
char** g_argv = g_default_argv;
std::vector<std::string> g_arguments;

void say(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

// Where Qt's platform is X11, the display must be reachable before the application object
// exists: Qt ends the process when it cannot connect.
bool display_reachable(QString* why) {
    if (!qgetenv("QT_QPA_PLATFORM").startsWith("xcb")) return true;
    const QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty()) {
        *why = QCoreApplication::translate("vantoli", "DISPLAY is not set");
        return false;
    }
    if (!x_display_opens()) {
        *why = QCoreApplication::translate("vantoli", "cannot connect to %1").arg(QString::fromLocal8Bit(display));
        return false;
    }
    return true;
}

}  // namespace

void remember_command_line(int argc, char** argv) {
    g_argc = argc;
    g_argv = argv;
    g_arguments.assign(argv + std::min(argc, 1), argv + argc);
}

const std::vector<std::string>& remembered_arguments() { return g_arguments; }

bool load_translation(QCoreApplication* app, const QString& locale, const Path& translations_dir) {
    static const std::map<QString, QString> short_codes = {
        {"ru", "ru_RU"}, {"uk", "uk_UA"}, {"de", "de_DE"}, {"en", "en_US"}};
    QString code = locale.trimmed();
    if (auto it = short_codes.find(code); it != short_codes.end()) code = it->second;
    const auto install = [&](const QString& name) {
        const QString file =
            QDir::toNativeSeparators(QString::fromStdString(translations_dir.string()) + "/" + name + ".qm");
        if (!QFileInfo::exists(file)) return false;
        auto* translator = new QTranslator(app);
        if (!translator->load(file)) {
            delete translator;
            return false;
        }
        app->installTranslator(translator);
        app->setProperty("translator", QVariant::fromValue<QObject*>(translator));
        return true;
    };
    const bool english = code.toLower().startsWith("en");
    if (english || !install(code)) {
        // The interface reads English, as its sources are written, but for the texts with a count:
        // their English singular and plural forms come from a catalogue of their own. Without it
        // the plural form stands for every count.
        install(QStringLiteral("en_US"));
        return english;
    }

    auto* qt_translator = new QTranslator(app);
    if (qt_translator->load(QLocale(code), "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        app->installTranslator(qt_translator);
        app->setProperty("qt_translator", QVariant::fromValue<QObject*>(qt_translator));
    } else {
        delete qt_translator;
    }
    return true;
}

int run_qt_ui(AppContext& ctx, const QString& version, std::optional<WebUiBinding> web) {
    // Frameless windows, docking and the plug-in editors' X11 parents need X11 (XWayland under
    // Wayland), unless the caller chose a platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    QString why;
    if (!display_reachable(&why)) {
        // Qt would end the process when it cannot connect; nothing has been saved or changed.
        const QString line =
            QCoreApplication::translate("vantoli", "Vantoli: the desktop window needs a display (%1). Start it in "
                                                   "a graphical session, or with --ui web to control playback "
                                                   "from a browser.")
                .arg(why);
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        std::fflush(stderr);
        return EXIT_NO_DISPLAY;
    }

    // What a quit signal asked for; outlives the application object that delivers the signal.
    struct QuitSignal {
        bool asked = false;
        VantoliWindow* window = nullptr;
    } quit_signal;
    QApplication app(g_argc, g_argv);
    QCoreApplication::setOrganizationName("vantoli");
    QCoreApplication::setApplicationName("vantoli");
    // The form names Windows' dialog fonts; here they are DejaVu Sans.
    QFont::insertSubstitutions(QStringLiteral("MS Shell Dlg 2"), {QStringLiteral("DejaVu Sans")});
    QFont::insertSubstitutions(QStringLiteral("Tahoma"), {QStringLiteral("DejaVu Sans")});

    QString chosen = QSettings().value("ui/locale").toString().trimmed();
    if (chosen.isEmpty()) chosen = detect_system_locale();
    load_translation(&app, chosen);
    app.setProperty("vantoli_locale", chosen);

    // A quit signal ends the program the way the window's quit does, whatever box is open: the
    // watch starts before the window, whose construction may show a box of its own (a style that
    // cannot be read) and wait in its loop. The boxes are answered "no" so their loops end, and
    // the window's quit follows in the main loop, once there is a window.
    const auto quit_later = [](VantoliWindow* w) {
        QMetaObject::invokeMethod(w, [w] { w->quit_application(); }, Qt::QueuedConnection);
    };
    watch_quit_signals(&app, [&quit_signal, quit_later] {
        close_modal_windows();
        quit_signal.asked = true;
        if (quit_signal.window) quit_later(quit_signal.window);
    });

    auto window = std::make_unique<VantoliWindow>(ctx.event_bus, version, ctx.logger);
    VantoliWindow* w = window.get();
    quit_signal.window = w;
    if (quit_signal.asked) quit_later(w);
    app.setProperty("vantoli_main_window", QVariant::fromValue<QObject*>(w));
    // A language change brings the program back through the restart helper, with the same
    // executable and command line.
    const std::vector<std::string> self = child_task_command(RESTART_HELPER_TASK);
    const DetachedCommand restart = restart_helper_command(self.front(), g_arguments);
    set_restart_command(restart.program, restart.arguments, ctx.logger);
    // The equaliser button's default equaliser, in the per-user "hostlings" folder; a child of the
    // window, its dialogs over it.
    w->eq_def_manager = new DefaultEQPluginManager(QString::fromStdString(UserDirectories::DATA::EQ_DEF_PATH().string()),
                                                   nullptr, default_equalizer_deployment(), ctx.logger, w, w);

    std::unique_ptr<WebUiServerThread> web_thread;
    if (web) {
        web_thread = std::make_unique<WebUiServerThread>(ctx.event_bus, ctx.logger, web->host, web->port);
        try {
            const int port = web_thread->start_listening();
            // The tray's and the main menu's "Web interface" find this server and open it
            // instead of starting a second on the next free port.
            adopt_web_ui(web_thread.get(), web->host, port);
            std::printf("Vantoli: the browser interface is at http://%s:%d/\n", web->host.toUtf8().constData(), port);
            std::fflush(stdout);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Vantoli: %s\n", e.what());
            std::fflush(stderr);
            web_thread.reset();
        }
    }
    const struct WebUiRegistration {
        const WebUiServerThread* thread;
        ~WebUiRegistration() { forget_web_ui(thread); }
    } web_registration{web_thread.get()};
    // The remote stops first, then the window's own state goes out and the services shut down,
    // here on the GUI thread; the shutdown releases the plug-ins on the effects control thread,
    // which the window keeps until it is destroyed, after the loop.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&ctx, w, t = web_thread.get()] {
        if (t) t->stop(2000);
        w->prepare_for_quit();
        ctx.shutdown_gracefully(QUIT_TIMEOUT_SEC);
    });
    window->show();
    say(QCoreApplication::translate("vantoli", "Vantoli: the desktop window is open (closing it quits the program).")
            .toLocal8Bit()
            .constData());
    const int rc = app.exec();
    app.setProperty("vantoli_main_window", QVariant());
    quit_signal.window = nullptr;
    window.reset();
    return rc == 0 && ctx.state_lost_at_quit() ? EXIT_STATE_NOT_SAVED : rc;
}

int run_web_ui(AppContext& ctx, const QString& host, int port) {
    QCoreApplication app(g_argc, g_argv);
    QCoreApplication::setOrganizationName("vantoli");
    QCoreApplication::setApplicationName("vantoli");
    std::unique_ptr<WebApp> web = create_web_app(ctx.event_bus, ctx.logger);
    try {
        const int bound = web->listen(host, port);
        std::printf("Vantoli: the browser interface is at http://%s:%d/ (Ctrl+C stops it).\n",
                    host.toUtf8().constData(), bound);
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Vantoli: %s\n", e.what());
        std::fflush(stderr);
        return 1;
    }
    // The browser interface has no quit of its own: a quit signal saves the state the same way
    // the desktop quit does.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                     [&ctx] { ctx.shutdown_gracefully(QUIT_TIMEOUT_SEC); });
    watch_quit_signals(&app, [] { QCoreApplication::quit(); });
    const int rc = app.exec();
    web.reset();
    return rc == 0 && ctx.state_lost_at_quit() ? EXIT_STATE_NOT_SAVED : rc;
}

}  // namespace vantoli
