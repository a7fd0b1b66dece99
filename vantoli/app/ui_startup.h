#pragma once

#include <QString>

#include "vantoli/app/app_paths.h"

class QCoreApplication;

namespace vantoli {

class AppContext;

// The command line the Qt application object is created with; called once by the entry on the
// main thread.
void remember_command_line(int argc, char** argv);

// Installs the interface translation for `locale` ("ru", "uk", "de" and "en" stand for their
// full codes). True when the interface is English or the translation was installed.
bool load_translation(QCoreApplication* app, const QString& locale,
                      const Path& translations_dir = DesignerDirectories::TRANSLATIONS());

// Runs the desktop interface until its event loop ends; the quit runs the graceful shutdown.
int run_qt_ui(AppContext& ctx, const QString& version = "dev");

// Serves the browser interface until it stops. On the main thread ("web" mode) it owns the
// event loop, and a quit signal runs the graceful shutdown first.
void run_web_ui(AppContext& ctx, const QString& host = "127.0.0.1", int port = 8765);

}  // namespace vantoli
