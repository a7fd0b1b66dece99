#pragma once

// The window's styles as a listener picks them: the main menu's "Styles" entries, chosen with the
// X server's own pointer (xdotool).

#include <QString>

#include "support/desktop_app_window.h"
#include "support/xdotool.h"

namespace vantoli::test {

// A style as the menu offers it: its entry's English text and the id it gives the window.
struct WindowStyle {
    const char* text;
    const char* id;
};

// Every style of the menu; the one a fresh home starts in last, so a walk through them leaves the
// window as it found it.
inline constexpr WindowStyle WINDOW_STYLES[] = {{"Light theme", "light"}, {"Dark theme", "dark"}, {"Default", "default"}};

// The main menu's Styles entry `text` (its English text); true once the window has the style `id`.
inline bool choose_style(DesktopAppWindow& app, const QString& text, const QString& id) {
    xdotool_pick_path_in_next_popup({QStringLiteral("Styles"), text});
    if (!xdotool_click(app.window->main_menu_button)) return false;
    // The window stores the style it applied, where the track lists read it for their colours.
    return run_gui_until([&] { return app.window->settings->value(QStringLiteral("ui/style_id")).toString() == id; });
}

inline bool choose_style(DesktopAppWindow& app, const WindowStyle& style) {
    return choose_style(app, QString::fromLatin1(style.text), QString::fromLatin1(style.id));
}

}  // namespace vantoli::test
