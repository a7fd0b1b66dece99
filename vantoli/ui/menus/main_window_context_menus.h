#pragma once

// The menus of the main window's buttons and of the playlist tabs and track lists. The menus hold
// no logic: every entry carries its command as its data (a command text, or a pair of a command
// and its arguments), which the command adapters read when the entry is triggered.

#include <QString>
#include <QVariant>

class QAction;
class QActionGroup;
class QComboBox;
class QMenu;
class QPushButton;
class QWidget;

namespace vantoli {

// Appends one header row (a widget action) to the menu: an optional 20 x 20 icon, the title
// ("MenuHeaderTitle") over the subtitle ("MenuHeaderSubtitle", left out when empty), then the
// optional combo box and button. Texts are shown as given; callers translate them.
void context_menu_add_header(QMenu* menu, const QString& title, const QString& subtitle = QString(),
                             const QString& icon_path = QString(), QComboBox* combobox = nullptr,
                             QPushButton* button = nullptr);

class MenuBuilder {
public:
    MenuBuilder() = delete;

    // A new entry (parent `owner`) with `cmd` as its data, appended to `menu`.
    static QAction* build_action(QWidget* owner, QMenu* menu, const QString& text = QStringLiteral("Action"),
                                 const QVariant& cmd = QStringLiteral("CMD_NONE"), bool checkable = false,
                                 QActionGroup* group = nullptr);

    static QMenu* build_add_files_menu(QWidget* owner, bool header = true);
    static QMenu* build_remove_files_menu(QWidget* owner, bool header = true);
    // Always begins with its header row: the tab menu relies on it.
    static QMenu* build_playlist_management_menu(QWidget* owner, bool header = true);
    static QMenu* build_playlist_sort_menu(QWidget* owner, bool header = true);

    // The track list's context menu.
    static QMenu* build_playlist_track_menus(QWidget* owner, bool header = true);
    // The playlist tabs' context menu: the management menu without its import and export entries,
    // with "Rename Playlist" after "Create New Playlist".
    static QMenu* build_playlist_tabs_menu(QWidget* parent);
};

}  // namespace vantoli
