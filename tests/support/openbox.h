#pragma once

// The openbox window manager on the private X server for one test: placed windows and focus as a
// listener's desktop gives them. Ends with the object.

#include <QProcess>
#include <QString>

#include "support/desktop_widgets.h"
#include "support/wait.h"
#include "support/xdotool.h"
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
        if (!_wm.waitForStarted(HANG_GUARD_MS)) return QStringLiteral("openbox is missing; scripts/install-deps.sh installs it");
        if (!run_gui_until([] { return x_window_manager_running(); }))
            return QStringLiteral("openbox never took the screen");
        return {};
    }

private:
    QProcess _wm;
};

// What a window test driven by the real pointer under openbox needs: xdotool, and `wm` started.
// Empty once both are there, else why not.
inline QString start_pointer_desktop(Openbox& wm) {
    if (!have_xdotool()) return QStringLiteral("xdotool is missing; scripts/install-deps.sh installs it");
    return wm.start();
}

}  // namespace vantoli::test
