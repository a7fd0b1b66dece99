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
#include <memory>

#include "vantoli/app/app_context.h"
#include "vantoli/app/quit_signals.h"
#include "vantoli/app/system_locale.h"
#include "vantoli/services/cli/cli_launch_service.h"
#include "vantoli/ui/web/web_app.h"
#include "vantoli/ui/web/web_launcher.h"

namespace vantoli {

namespace {

constexpr double QUIT_TIMEOUT_SEC = 10.0;
// The quit could not save the listener's state: whoever started the program should know.
constexpr int EXIT_STATE_NOT_SAVED = 1;

int g_argc = 1;
char g_program[] = "vantoli";
char* g_default_argv[] = {g_program, nullptr};
char** g_argv = g_default_argv;

void say(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

}  // namespace

void remember_command_line(int argc, char** argv) {
    g_argc = argc;
    g_argv = argv;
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

int run_qt_ui(AppContext& ctx, const QString& version, std::optional<WebUiBinding> web) {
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

    std::unique_ptr<WebUiServerThread> web_thread;
    if (web) {
        web_thread = std::make_unique<WebUiServerThread>(ctx.event_bus, ctx.logger, web->host, web->port);
        try {
            const int port = web_thread->start_listening();
            std::printf("Vantoli: the browser interface is at http://%s:%d/\n", web->host.toUtf8().constData(), port);
            std::fflush(stdout);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Vantoli: %s\n", e.what());
            std::fflush(stderr);
            web_thread.reset();
            if (ctx.cli_launch_service) ctx.cli_launch_service->ui_unavailable(false, true);
        }
        if (web_thread) {
            WebUiServerThread* t = web_thread.get();
            QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [t] { t->stop(2000); });
        }
    }

    // Until the desktop window exists, this line is all a listener who started the program
    // plainly sees: it says how to reach playback.
    const QString unavailable =
        web_thread ? QCoreApplication::translate("vantoli", "Vantoli: the desktop window is not available yet; "
                                                            "control playback from the browser interface above "
                                                            "(Ctrl+C stops the program).")
                   : QCoreApplication::translate("vantoli", "Vantoli: the desktop window is not available yet; "
                                                            "start the program with --ui web to control playback "
                                                            "from a browser (Ctrl+C stops the program).");
    say(unavailable.toLocal8Bit().constData());
    // No window will report ready: files from the command line must not wait for it.
    if (ctx.cli_launch_service) ctx.cli_launch_service->ui_unavailable(true, false);
    const int rc = app.exec();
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
