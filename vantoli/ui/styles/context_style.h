#pragma once

// The look shared by the program's context menus: the header row a menu begins with.

#include <QString>

class QComboBox;
class QMenu;
class QPushButton;
class QWidgetAction;

namespace vantoli {

// Appends one header row (a widget action) to the menu: an optional 20 x 20 icon, the title
// ("MenuHeaderTitle") over the subtitle ("MenuHeaderSubtitle", left out when empty), then the
// optional combo box and button. Texts are shown as given; callers translate them.
QWidgetAction* context_menu_add_header(QMenu* menu, const QString& title, const QString& subtitle = QString(),
                                       const QString& icon_path = QString(), QComboBox* combobox = nullptr,
                                       QPushButton* button = nullptr);

}  // namespace vantoli
