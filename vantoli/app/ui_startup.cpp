#include "vantoli/app/ui_startup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QSettings>
#include <QTranslator>
#include <cstdio>
#include <map>
#include <thread>

#include "vantoli/app/app_context.h"
#include "vantoli/app/quit_signals.h"
#include "vantoli/app/system_locale.h"
#include "vantoli/services/cli/cli_launch_service.h"

namespace vantoli {

namespace {

constexpr double QUIT_TIMEOUT_SEC = 10.0;

int g_argc = 1;
char g_program[] = "vantoli";
char* g_default_argv[] = {g_program, nullptr};
char** g_argv = g_default_argv;
std::thread::id g_main_thread = std::this_thread::get_id();

void say(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

}  // namespace

void remember_command_line(int argc, char** argv) {
    g_argc = argc;
    g_argv = argv;
    g_main_thread = std::this_thread::get_id();
}

bool load_translation(QCoreApplication* app, const QString& locale, const Path& translations_dir) {
    static const std::map<QString, QString> short_codes = {
        {"ru", "ru_RU"}, {"uk", "uk_UA"}, {"de", "de_DE"}, {"en", "en_US"}};
    QString code = locale.trimmed();
    if (auto it = short_codes.find(code); it != short_codes.end()) code = it->second;
    if (code.toLower().startsWith("en")) return true;

    const QString file = QDir::toNativeSeparators(
        QString::fromStdString(translations_dir.string()) + "/" + code + ".qm");
    if (!QFileInfo::exists(file)) return false;
    auto* translator = new QTranslator(app);
    if (!translator->load(file)) {
        delete translator;
        return false;
    }
    app->installTranslator(translator);
    app->setProperty("translator", QVariant::fromValue<QObject*>(translator));

    auto* qt_translator = new QTranslator(app);
    if (qt_translator->load(QLocale(code), "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        app->installTranslator(qt_translator);
        app->setProperty("qt_translator", QVariant::fromValue<QObject*>(qt_translator));
    } else {
        delete qt_translator;
    }
    return true;
}

int run_qt_ui(AppContext& ctx, const QString& version) {
    // A plain core application until the desktop window exists: there is nothing to show, and
    // the program must also run where no display is available.
    QCoreApplication app(g_argc, g_argv);
    QCoreApplication::setOrganizationName("vantoli");
    QCoreApplication::setApplicationName("vantoli");

    QString chosen = QSettings().value("ui/locale").toString().trimmed();
    if (chosen.isEmpty()) chosen = detect_system_locale();
    load_translation(&app, chosen);
    app.setProperty("vantoli_locale", chosen);

    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                     [&ctx] { ctx.shutdown_gracefully(QUIT_TIMEOUT_SEC); });
    watch_quit_signals(&app, [] { QCoreApplication::quit(); });

    say("Vantoli: the desktop window is not available yet; running without it until stopped "
        "(Ctrl+C).");
    // No window will report ready: files from the command line must not wait for it.
    if (ctx.cli_launch_service) ctx.cli_launch_service->ui_unavailable(true, false);
    return app.exec();
}

void run_web_ui(AppContext& ctx, const QString& host, int port) {
    if (std::this_thread::get_id() != g_main_thread) {
        // Beside the desktop interface: nothing to serve yet, and the desktop loop owns the quit.
        say("Vantoli: the browser interface is not available yet.");
        if (ctx.cli_launch_service) ctx.cli_launch_service->ui_unavailable(false, true);
        return;
    }
    QCoreApplication app(g_argc, g_argv);
    QCoreApplication::setOrganizationName("vantoli");
    QCoreApplication::setApplicationName("vantoli");
    // The browser interface has no quit of its own: a quit signal saves the state the same way
    // the desktop quit does.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                     [&ctx] { ctx.shutdown_gracefully(QUIT_TIMEOUT_SEC); });
    watch_quit_signals(&app, [] { QCoreApplication::quit(); });
    std::printf("Vantoli: the browser interface is not available yet (it would serve %s:%d); "
                "running without it until stopped (Ctrl+C).\n",
                host.toUtf8().constData(), port);
    std::fflush(stdout);
    if (ctx.cli_launch_service) ctx.cli_launch_service->ui_unavailable(false, true);
    app.exec();
}

}  // namespace vantoli
