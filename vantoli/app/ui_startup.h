#pragma once

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "vantoli/app/app_paths.h"

class QCoreApplication;

namespace vantoli {

class AppContext;

// The command line the Qt application object is created with; called once by the entry on the
// main thread. It also keeps a copy of the arguments after the program's path, byte for byte,
// made before the application object takes its own options out of `argv`: a restart passes on
// the command line as the program received it.
void remember_command_line(int argc, char** argv);
// That copy; empty before `remember_command_line`.
const std::vector<std::string>& remembered_arguments();

// Installs the interface translation for `locale` ("ru", "uk", "de" and "en" stand for their
// full codes); for English, or a language without a catalogue, the English one of the texts with
// a count. True when the interface is English or the translation was installed.
bool load_translation(QCoreApplication* app, const QString& locale,
                      const Path& translations_dir = DesignerDirectories::TRANSLATIONS());

// Where the browser interface is to listen beside the desktop one.
struct WebUiBinding {
    QString host = QStringLiteral("127.0.0.1");
    int port = 8765;
};

// Runs the desktop interface until its event loop ends; the quit runs the graceful shutdown.
// The exit status is 1 when the quit left state unsaved.
// With `web` the browser interface serves beside it on a thread of its own ("VantoliWebUI"); a
// server that cannot bind is reported and the desktop goes on.
int run_qt_ui(AppContext& ctx, const QString& version = "dev", std::optional<WebUiBinding> web = std::nullopt);

// Serves the browser interface on the main thread's event loop until a quit signal, which runs
// the graceful shutdown first. Returns the exit status: 1, after printing why, when the server
// cannot bind, and 1 when the quit left state unsaved.
int run_web_ui(AppContext& ctx, const QString& host = "127.0.0.1", int port = 8765);

}  // namespace vantoli
