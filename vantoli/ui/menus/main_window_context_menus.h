#pragma once

// The menus of the main window's buttons, of the playlist tabs and track lists, of the waveform
// view and of the tray icon, and the main-menu popup. The menus hold no logic: every entry
// carries its command as its data (a command text, or a pair of a command and its arguments),
// which the command adapters read when the entry is triggered.

#include <QAction>
#include <QMap>
#include <QMenu>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vantoli/core/logger.h"
#include "vantoli/ui/styles/context_style.h"

class QAction;
class QActionGroup;
class QComboBox;
class QMenu;
class QPushButton;
class QWidget;
class QWidgetAction;

namespace vantoli {

// A menu in which releasing the mouse over an enabled action marked `keep_menu_open` triggers it
// and leaves the menu open (a back end can be switched and the result watched).
class AudioDevicesMenu : public QMenu {
    Q_OBJECT

public:
    explicit AudioDevicesMenu(QWidget* parent = nullptr);

    // Kept here for the transport view, which fills the menu: device index to its action, back-end
    // identifier to its action, and the markers around the back-end section.
    QMap<std::int64_t, QAction*> _audio_dev_actions;
    QMap<QString, QAction*> _backend_actions;
    QPointer<QAction> _backends_header_separator;
    QPointer<QAction> _backends_header;
    QPointer<QAction> _backends_bottom_separator;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// The audio device menu with the sample-rate box and the rescan button of its header.
struct AudioDeviceMenuParts {
    AudioDevicesMenu* menu = nullptr;
    QComboBox* samplerate = nullptr;
    QPushButton* rescan = nullptr;
};


class MenuBuilder {
public:
    MenuBuilder() = delete;

    // A new entry (parent `owner`) with `cmd` as its data, appended to `menu`.
    static QAction* build_action(QWidget* owner, QMenu* menu, const QString& text = QStringLiteral("Action"),
                                 const QVariant& cmd = QStringLiteral("CMD_NONE"), bool checkable = false,
                                 QActionGroup* group = nullptr);

    // Every menu builder below makes a new menu with `owner` as its parent, and its entries and
    // groups as the owner's children; with `header` false the menu begins with its first entry
    // instead of its header row.
    static AudioDeviceMenuParts build_audio_device_menu(QWidget* owner);
    // "PLAY BEHAVIOR": three exclusive end-of-playlist choices and "Repeat current track".
    static QMenu* build_playlist_policy_menus(QWidget* owner, bool header = true);
    // "PLAY ORDER": sequential or shuffle, exclusive.
    static QMenu* build_play_order_menu(QWidget* owner, bool header = true);

    static QMenu* build_add_files_menu(QWidget* owner, bool header = true);
    static QMenu* build_remove_files_menu(QWidget* owner, bool header = true);
    static QMenu* build_playlist_management_menu(QWidget* owner, bool header = true);
    static QMenu* build_playlist_sort_menu(QWidget* owner, bool header = true);
    // The waveform view's settings: cache size, wave size, chunk size (each item's data the pair
    // of its command and {"VALUE": n}), the animation's easing and speed, and "Clear Cache".
    static QMenu* build_waveform_menu(QWidget* owner, bool header = true);

    // The track list's context menu.
    static QMenu* build_playlist_track_menus(QWidget* owner, bool header = true);
    // The playlist tabs' context menu: the management menu without its import and export entries,
    // with "Rename Playlist" after "Create New Playlist".
    static QMenu* build_playlist_tabs_menu(QWidget* owner, bool header = true);
    // The tray icon's menu: the window, playback, mini player, browser interface and exit
    // commands, each a pair of its command and an empty dictionary. Without an owner the menu has
    // no parent (its keeper deletes it) and is itself the parent of its entries.
    static QMenu* build_tray_menu(QWidget* owner = nullptr, bool header = true);

    // Runs a playlist menu modally at the global position `pos`. For a chosen entry that carries
    // a command (read as the command adapters read it): {"cmd": the command, "args": its
    // arguments with "PIDS" and "TIDS" (the items as integers, decimal texts included; an item
    // that is no integer is left out) and "PATHS" set from the lists given}. Nothing when the
    // menu is dismissed or the entry carries no command.
    static std::optional<QVariantMap> menu_playlist_exec_at(QMenu* menu, const QPoint& pos,
                                                            const QVariantList& pids = {},
                                                            const QVariantList& tids = {},
                                                            const QVariantList& paths = {});
    // Checks the owner's sort and end-of-playlist actions, found among its children by object
    // name ("playlist_action_sort_manual", "playlist_end_action_stop", ...) once the owner has a
    // child named "playlist_sort_action_group" or "playlist_end_behavior_action_group", from two
    // mode names ("manual", "next_pl", ...). Unchecks nothing; empty or unknown names change
    // nothing.
    static void sync(QObject* owner, const QString& playlist_sort_mode = QString(),
                     const QString& playlist_end_behavior = QString());
};

}  // namespace vantoli

namespace vantoli {

// What the listener chose in the main menu: a kind ("style", "language", "web_ui", "vst",
// "internet_cache", "updates", "about", "quit") and, for a style or a language, its id or locale.
struct MainMenuSelection {
    QString kind;
    std::optional<QString> value;
    bool operator==(const MainMenuSelection&) const = default;
};

// The main-menu popup: styles, languages and the window's global commands. A language chosen
// here is stored at once under "ui/locale" in the native settings and takes effect at the next
// start; when it is not the one the popup opened with, the restart question follows, and
// "Restart" calls `restart_app`. The other entries are only reported to the caller.
class MainMenuButtonMenu {
public:
    static inline const QString STYLE_DEFAULT = QStringLiteral("default");
    static inline const QString STYLE_LIGHT = QStringLiteral("light");
    static inline const QString STYLE_DARK = QStringLiteral("dark");
    static inline const QString STYLE_CUSTOM = QStringLiteral("custom");

    explicit MainMenuButtonMenu(QWidget* parent);

    // Runs the popup modally at `global_pos`; the entry of `checked_style_id` is ticked. Nothing
    // when the popup is dismissed.
    std::optional<MainMenuSelection> exec(const QPoint& global_pos, const QString& checked_style_id);

private:
    QWidget* _parent;
};

class MainMenuButtonMenuController {
public:
    std::optional<MainMenuSelection> show(QWidget* parent, const QPoint& global_pos, const QString& checked_style_id);
};

// How `restart_app` starts the restart helper (a detached process, no shell): the program's start
// sets it once the main window exists; until then a restart cannot start.
void set_restart_command(const QString& program, const QStringList& arguments, LoggerPtr logger = nullptr);

// Brings the program back in its new language: flushes the native settings, starts the restart
// helper while this instance still holds the single-instance lock, then quits through the main
// window's ordinary quit (the application property "vantoli_main_window"), which saves the state;
// a plain application quit without that window. When the helper cannot be started the program
// keeps running and says that the language applies at the next start.
void restart_app();

}  // namespace vantoli
