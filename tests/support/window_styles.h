#pragma once

// The window's styles as a listener picks them: the main menu's "Styles" entries, chosen with the
// X server's own pointer (xdotool).

#include <QString>

#include "support/desktop_app_window.h"
#include "support/xdotool.h"

namespace vantoli::test {

// The main menu's Styles entry `text` (its English text); true once the window has the style `id`.
inline bool choose_style(DesktopAppWindow& app, const QString& text, const QString& id) {
    xdotool_pick_path_in_next_popup({QStringLiteral("Styles"), text});
    if (!xdotool_click(app.window->main_menu_button)) return false;
    return run_gui_until([&] { return app.window->_ui_style_id == id; });
}

}  // namespace vantoli::test
