#pragma once

// The openbox window manager on the private X server for one test: placed windows and focus as a
// listener's desktop gives them. Ends with the object.

#include <QProcess>
#include <QString>

#include "support/desktop_widgets.h"
#include "support/xvfb.h"

namespace vantoli::test {

class Openbox {
public:
    Openbox() = default;
    ~Openbox() {
        if (_wm.state() == QProcess::NotRunning) return;
        _wm.terminate();
        _wm.waitForFinished(5000);
    }
    Openbox(const Openbox&) = delete;
    Openbox& operator=(const Openbox&) = delete;

    // Empty once it manages the screen, else why not.
    QString start() {
        _wm.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        if (!_wm.waitForStarted(10000)) return QStringLiteral("openbox is missing; scripts/install-deps.sh installs it");
        if (!run_gui_until([] { return x_window_manager_running(); }))
            return QStringLiteral("openbox never took the screen");
        return {};
    }

private:
    QProcess _wm;
};

}  // namespace vantoli::test
