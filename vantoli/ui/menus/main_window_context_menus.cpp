/*
 * Builds the menus of the main window, the playlists, the tray and the main menu button, and
 * restarts the program after a change of language. The builder's entries carry a command in their
 * action data, which whoever runs the menu reads back; menu_playlist_exec_at does so itself and
 * adds the ids and paths it was given. The main menu instead maps its actions to selections and
 * returns the chosen one, while a language choice is also stored at once and may lead to
 * restart_app. That restart needs set_restart_command to have been called before, or it ends in a
 * message.
 */
#include "vantoli/ui/menus/main_window_context_menus.h"

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QSettings>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <initializer_list>
#include <memory>
#include <stdexcept>

#include "vantoli/ui/widgets/dialog_base.h"
#include "vantoli/ui/widgets/restart_dialog.h"
#include "vantoli/ui_bindings/qt/base_adapter.h"

namespace vantoli {

namespace {

// Translates when a menu is built, so a menu keeps the language it was built in. A text without a
// translation comes back unchanged.
QString menu_tr(const char* text) { return QCoreApplication::translate("MainWindowMenu", text); }

const QString MENU_ICON = QStringLiteral(":/icons/icons/main_icon.png");

}  // namespace

AudioDevicesMenu::AudioDevicesMenu(QWidget* parent) : QMenu(parent) {
    setObjectName(QStringLiteral("AudioDevicesMenu"));
}

void AudioDevicesMenu::mouseReleaseEvent(QMouseEvent* event) {
    // The highlighted entry, and only while the pointer is on it: one highlighted by the keyboard
    // and released elsewhere goes the plain menu's way.
    QAction* a = activeAction();
    if (a && a->isEnabled() && a->property("keep_menu_open").toBool() &&
        actionGeometry(a).contains(event->position().toPoint())) {
        // Triggering the action here and returning bypasses QMenu's own release handling, which
        // would close the menu. The listener can therefore use several marked entries during one
        // opening. The geometry test above works in the menu's own coordinates, as does the
        // event's position.
        a->trigger();
        event->accept();
        return;
    }
    QMenu::mouseReleaseEvent(event);
}

// Returns the menu together with the two controls in its header, so that the caller can connect
// them. No device or backend entries are added here; the separators and the backends header are
// kept in the menu's fields, which mark the places between the sections.
AudioDeviceMenuParts MenuBuilder::build_audio_device_menu(QWidget* owner) {
    AudioDeviceMenuParts parts;
    parts.menu = new AudioDevicesMenu(owner);
    // The box and the button become children of the header row that shows them.
    parts.samplerate = new QComboBox();
    parts.samplerate->setObjectName(QStringLiteral("transport_samplerate_cmbx"));
    const std::pair<const char*, int> rates[] = {{"Source Samplerate", 0},
                                                 {"Resample to 44.1kHz", 44100},
                                                 {"Resample to 48kHz", 48000},
                                                 {"Resample to 96kHz", 96000},
                                                 {"Resample to 192kHz", 192000}};
    // The item's user data is a list of the command and the rate as a number: "Resample to 48kHz"
    // carries CMD_AUDIO_SAMPLERATE and 48000, and the source rate is expressed as 0.
    for (const auto& [text, rate] : rates)
        parts.samplerate->addItem(QString::fromLatin1(text),
                                  QVariantList{QStringLiteral("CMD_AUDIO_SAMPLERATE"), rate});
    parts.rescan = new QPushButton(menu_tr("RESCAN"));
    parts.rescan->setObjectName(QStringLiteral("transport_rescan_audio_devices_btn"));
    // As wide as its caption needs, and no narrower than the header row was drawn for.
    parts.rescan->setFixedHeight(24);
    parts.rescan->setMinimumWidth(60);
    QFont small = parts.rescan->font();
    small.setPixelSize(10);
    parts.rescan->setFont(small);
    // A button has no data slot as an action has, so its command travels in a dynamic property,
    // again as a list of name and arguments.
    parts.rescan->setProperty("payload", QVariantList{QStringLiteral("CMD_AUDIO_DEVICES_RESCAN"), QVariantList{}});
    context_menu_add_header(parts.menu, menu_tr("AUDIO DEVICES"), menu_tr("select device to play"), MENU_ICON,
                            parts.samplerate, parts.rescan);
    parts.menu->_backends_header_separator = parts.menu->addSeparator();
    parts.menu->_backends_header = context_menu_add_header(
        parts.menu, menu_tr("BACKENDS"), menu_tr("select audio-backend for decoding and play"), MENU_ICON);
    parts.menu->_backends_bottom_separator = parts.menu->addSeparator();
    return parts;
}

// The three choices for the end of a playlist exclude one another through the group. Repeating the
// current track is not put into that group, so it leaves their tick alone. Nothing is ticked here:
// the state has to be set from outside. The group belongs to the owner, not to the menu, as the
// entries do.
QMenu* MenuBuilder::build_playlist_policy_menus(QWidget* owner, bool header) {
    auto* menu = new QMenu(owner);
    if (header) context_menu_add_header(menu, menu_tr("PLAY BEHAVIOR"));
    auto* group = new QActionGroup(owner);
    group->setExclusive(true);
    build_action(owner, menu, menu_tr("Playlist end - Stop"), QStringLiteral("CMD_POLICY_END_STOP"), true, group);
    build_action(owner, menu, menu_tr("Playlist end - Next playlist"), QStringLiteral("CMD_POLICY_END_NEXT"), true,
                 group);
    build_action(owner, menu, menu_tr("Playlist end - Repeat playlist"), QStringLiteral("CMD_POLICY_END_REPEAT"), true,
                 group);
    menu->addSeparator();
    build_action(owner, menu, menu_tr("Repeat current track"), QStringLiteral("CMD_POLICY_REPEAT_TRACK"));
    return menu;
}

QMenu* MenuBuilder::build_play_order_menu(QWidget* owner, bool header) {
    auto* menu = new QMenu(owner);
    if (header) context_menu_add_header(menu, menu_tr("PLAY ORDER"));
    // One exclusive group, so ticking one order clears the other; neither is ticked at first.
    auto* group = new QActionGroup(owner);
    group->setExclusive(true);
    build_action(owner, menu, menu_tr("Sequential"), QStringLiteral("CMD_PLAY_ORDER_SEQ"), true, group);
    build_action(owner, menu, menu_tr("Shuffle"), QStringLiteral("CMD_PLAY_ORDER_SHUFFLE"), true, group);
    return menu;
}

// The action becomes a child of the owner, not of the menu, so deleting the menu leaves it alive.
// take_entries depends on this when it moves entries to another menu and drops the first one. With
// a null owner the action has no parent, and deleting the menu does not free it.
QAction* MenuBuilder::build_action(QWidget* owner, QMenu* menu, const QString& text, const QVariant& cmd,
                                   bool checkable, QActionGroup* group) {
    auto* action = new QAction(text, owner);
    action->setData(cmd);
    action->setCheckable(checkable);
    if (group) group->addAction(action);
    menu->addAction(action);
    return action;
}

// The entries carry a bare command name, while those of the tray and waveform menus carry a list
// of name and arguments. Code that reads the action data meets both forms.
QMenu* MenuBuilder::build_add_files_menu(QWidget* owner, bool header) {
    auto* menu = new QMenu(owner);
    if (header) context_menu_add_header(menu, menu_tr("ADD SOURSE"), menu_tr("select files, folder or URL"));
    build_action(owner, menu, menu_tr("Add Files"), QStringLiteral("CMD_ADD_FILES"));
    build_action(owner, menu, menu_tr("Add Folder"), QStringLiteral("CMD_ADD_FOLDER"));
    menu->addSeparator();
    build_action(owner, menu, menu_tr("Add URL/Radio"), QStringLiteral("CMD_ADD_URL"));
    menu->addSeparator();
    build_action(owner, menu, menu_tr("Online Dunvik Book Library"), QStringLiteral("UI_OPEN_BOOK_LIBRARY"));
    return menu;
}

QMenu* MenuBuilder::build_remove_files_menu(QWidget* owner, bool header) {
    auto* menu = new QMenu(owner);
    if (header) context_menu_add_header(menu, menu_tr("REMOVE"), menu_tr("clear/select/unselect"));
    build_action(owner, menu, menu_tr("Clear Playlist"), QStringLiteral("CMD_TRACKS_CLEAR"));
    menu->addSeparator();
    build_action(owner, menu, menu_tr("Remove Selected"), QStringLiteral("CMD_TRACKS_REMOVE_SELECTED"));
    build_action(owner, menu, menu_tr("Remove Unselected"), QStringLiteral("CMD_TRACKS_REMOVE_UNSELECTED"));
    return menu;
}

// The order of the entries matters to build_playlist_tabs_menu, which takes this menu, removes its
// last two entries and inserts another by position. Adding an entry at the end or before "Create
// New Playlist" changes what that method removes or where it inserts.
QMenu* MenuBuilder::build_playlist_management_menu(QWidget* owner, bool header) {
    auto* menu = new QMenu(owner);
    if (header) context_menu_add_header(menu, menu_tr("PLAYLIST'S"), menu_tr("add/remove/clear/export/import"));
    build_action(owner, menu, menu_tr("Create New Playlist"), QStringLiteral("CMD_NEW"));
    menu->addSeparator();
    build_action(owner, menu, menu_tr("Open Playlist"), QStringLiteral("CMD_OPEN"));
    build_action(owner, menu, menu_tr("Save Playlist"), QStringLiteral("CMD_SAVE"));
    menu->addSeparator();
    build_action(owner, menu, menu_tr("Close Playlist"), QStringLiteral("CMD_CLOSE"));
    build_action(owner, menu, menu_tr("Close Playlist's to the right"), QStringLiteral("CMD_CLOSE_TABS_RIGHT"));
    build_action(owner, menu, menu_tr("Close All Playlist's"), QStringLiteral("CMD_CLEAR_ALL"));
    menu->addSeparator();
    build_action(owner, menu, menu_tr("Import Playlist's"), QStringLiteral("CMD_IMPORT"));
    build_action(owner, menu, menu_tr("Export All Playlist's"), QStringLiteral("CMD_EXPORT"));
    return menu;
}

QMenu* MenuBuilder::build_playlist_sort_menu(QWidget* owner, bool header) {
    auto* menu = new QMenu(owner);
    if (header) context_menu_add_header(menu, menu_tr("SORT TRACKS"), menu_tr("sort mode for active playlist"));
    build_action(owner, menu, menu_tr("Manual"), QStringLiteral("CMD_SORT_MANUAL"));
    build_action(owner, menu, menu_tr("By Track Number"), QStringLiteral("CMD_SORT_TRACK_NUM"));
    build_action(owner, menu, menu_tr("By Artist"), QStringLiteral("CMD_SORT_ARTIST"));
    build_action(owner, menu, menu_tr("By Title"), QStringLiteral("CMD_SORT_TITLE"));
    build_action(owner, menu, menu_tr("By Name"), QStringLiteral("CMD_SORT_NAME"));
    build_action(owner, menu, menu_tr("By Folder + Name"), QStringLiteral("CMD_SORT_FOLDER_AND_NAME"));
    return menu;
}

namespace {

// Moves the entries of a helper menu into `target` one by one; separators belong to the helper
// menu and go with it, so they are made again.
void take_entries(QMenu* source, QMenu* target, QActionGroup* group = nullptr) {
    // actions() returns a copy of the list, so removing entries during the loop skips none.
    for (QAction* a : source->actions()) {
        if (a->isSeparator()) {
            target->addSeparator();
            continue;
        }
        // removeAction only detaches the entry and does not delete it. It must not be a child of
        // the source menu, or it would be deleted with it below.
        source->removeAction(a);
        target->addAction(a);
        if (group) group->addAction(a);
    }
    // Deleted once control is back in the event loop, not at once.
    source->deleteLater();
}

}  // namespace

QMenu* MenuBuilder::build_playlist_track_menus(QWidget* owner, bool header) {
    auto* menu = new QMenu(owner);
    auto ctx = [](const char* t) { return QCoreApplication::translate("PlaylistContextMenu", t); };
    if (header) context_menu_add_header(menu, ctx("TRACK ACTIONS"), ctx("track manipulations"), MENU_ICON);
    // Not exclusive: the group only collects entries, to be found under its object name. It holds
    // play, open folder, bookmark and the three remove entries taken over below. The add, cache,
    // rescan and sort entries stay outside it.
    auto* group = new QActionGroup(menu);
    group->setObjectName(QStringLiteral("group_track_ops"));
    group->setExclusive(false);
    build_action(owner, menu, menu_tr("Play  (Enter)"), QStringLiteral("CMD_TRACK_PLAY"), false, group);
    build_action(owner, menu, menu_tr("Open file source folder"), QStringLiteral("CMD_TRACK_OPEN_FOLDER"), false,
                 group);
    menu->addSeparator();
    build_action(owner, menu, menu_tr("Add to bookmark"), QStringLiteral("CMD_TRACK_ADD_BOOKMARK"), false, group);
    menu->addSeparator();
    take_entries(build_add_files_menu(owner, false), menu);
    menu->addSeparator();
    build_action(owner, menu, menu_tr("Clear Internet Cache for Playlist"), QStringLiteral("CMD_CLEAR_MEDIA_CACHE"));
    menu->addSeparator();
    build_action(owner, menu, ctx("Rescan all tag metadata"), QStringLiteral("CMD_RESCAN_ALL_TAG_METADATA"));
    take_entries(build_remove_files_menu(owner, false), menu, group);
    menu->addSeparator();
    // Here the new menu itself is the owner, so the sort submenu and its entries are deleted with
    // it, unlike the entries above, which belong to the outer owner.
    QMenu* sort = build_playlist_sort_menu(menu, false);
    sort->setObjectName(QStringLiteral("sub_sort_tracks"));
    sort->setTitle(menu_tr("Sort"));
    menu->addMenu(sort);
    return menu;
}

QMenu* MenuBuilder::build_playlist_tabs_menu(QWidget* owner, bool header) {
    QMenu* menu = build_playlist_management_menu(owner, header);
    QList<QAction*> actions = menu->actions();
    // The last two entries are the import and the export, which the tabs menu does not offer. They
    // are detached first, so they are gone from the menu before they are deleted.
    for (int i = 0; i < 2 && !actions.isEmpty(); ++i) {
        QAction* last = actions.takeLast();
        menu->removeAction(last);
        // Deferred: the caller may still hold the list the entry came from.
        last->deleteLater();
    }
    // Right after "Create New Playlist", which follows the header row when there is one.
    auto* rename = new QAction(menu_tr("Rename Playlist"), owner);
    rename->setData(QStringLiteral("CMD_RENAME"));
    // The new entry goes in front of the action at this position. With a header the list starts
    // with header, create, separator, so position 2 is the separator; without one it is position
    // 1. Past the end, value() gives null and the entry is appended.
    menu->insertAction(menu->actions().value(header ? 2 : 1), rename);
    return menu;
}

QMenu* MenuBuilder::build_tray_menu(QWidget* owner, bool header) {
    auto tray_tr = [](const char* t) { return QCoreApplication::translate("TrayContextMenu", t); };
    auto* menu = new QMenu(owner);
    if (header) context_menu_add_header(menu, tray_tr("CONTROLS"), tray_tr("mini-player controls"), MENU_ICON);
    // Without an owner the entries belong to the menu, so that they are still deleted with it.
    QWidget* parent = owner ? owner : menu;
    // QT_TRANSLATE_NOOP only marks the literals for the translation tools; the translation itself
    // happens in the loop below, under the same context name. A new entry needs the mark too, or
    // its text is not collected.
    const std::pair<const char*, const char*> entries[] = {
        {QT_TRANSLATE_NOOP("TrayContextMenu", "Main window"), "CMD_SHOW_MAIN_WINDOW"},
        {QT_TRANSLATE_NOOP("TrayContextMenu", "Play"), "CMD_PLAY"},
        {QT_TRANSLATE_NOOP("TrayContextMenu", "Pause"), "CMD_PAUSE"},
        {QT_TRANSLATE_NOOP("TrayContextMenu", "Previous"), "CMD_PREV"},
        {QT_TRANSLATE_NOOP("TrayContextMenu", "Next"), "CMD_NEXT"},
        {QT_TRANSLATE_NOOP("TrayContextMenu", "Stop"), "CMD_STOP"},
        {QT_TRANSLATE_NOOP("TrayContextMenu", "Mini player"), "CMD_SHOW_MINI_PLAYER"},
        {QT_TRANSLATE_NOOP("TrayContextMenu", "Web interface"), "CMD_SHOW_WEB_UI"},
        {QT_TRANSLATE_NOOP("TrayContextMenu", "Exit"), "CMD_EXIT"},
    };
    // Each entry carries the command name and an empty argument map, as in CMD_PLAY with no
    // arguments.
    for (const auto& [text, cmd] : entries)
        build_action(parent, menu, tray_tr(text), QVariantList{QString::fromLatin1(cmd), QVariantMap{}});
    return menu;
}

// Blocks until the menu closes. The result is empty when there is no menu, when the listener
// dismisses it, or when the chosen entry's data holds no command; otherwise it is a map with "cmd"
// and "args".
std::optional<QVariantMap> MenuBuilder::menu_playlist_exec_at(QMenu* menu, const QPoint& pos, const QVariantList& pids,
                                                              const QVariantList& tids, const QVariantList& paths) {
    if (!menu) return std::nullopt;
    QAction* chosen = menu->exec(pos);
    if (!chosen) return std::nullopt;
    const std::optional<ActionCommand> command = action_cmd(chosen->data());
    if (!command) return std::nullopt;
    // Keeps only what converts to an integer and drops the rest without a word: "7", "x" and 9
    // become 7 and 9. The result can therefore be shorter than the list given, or empty.
    auto integers = [](const QVariantList& items) {
        QVariantList out;
        for (const QVariant& item : items) {
            bool ok = false;
            const qlonglong id = item.toLongLong(&ok);
            if (ok) out << id;
        }
        return out;
    };
    QVariantMap args = command->args;
    // Inserting replaces a value the command already had under the same key. The paths go in
    // unfiltered.
    args.insert(QStringLiteral("PIDS"), integers(pids));
    args.insert(QStringLiteral("TIDS"), integers(tids));
    args.insert(QStringLiteral("PATHS"), paths);
    return QVariantMap{{QStringLiteral("cmd"), command->cmd}, {QStringLiteral("args"), args}};
}

// Ticks the actions that match the given modes, looking both the group and the action up by object
// name among the owner's children. An empty or unknown mode, or a name that is not found, leaves
// the ticks as they are. setChecked emits toggled but not triggered, so handlers of triggered do
// not run from here.
void MenuBuilder::sync(QObject* owner, const QString& playlist_sort_mode, const QString& playlist_end_behavior) {
    if (!owner) return;
    auto mark = [owner](const char* group, const QString& mode, std::initializer_list<std::pair<const char*, const char*>> table) {
        if (mode.isEmpty() || !owner->findChild<QObject*>(QString::fromLatin1(group))) return;
        for (const auto& [name, action_name] : table) {
            if (mode != QLatin1String(name)) continue;
            if (auto* action = owner->findChild<QAction*>(QString::fromLatin1(action_name))) action->setChecked(true);
            return;
        }
    };
    mark("playlist_sort_action_group", playlist_sort_mode,
         {{"manual", "playlist_action_sort_manual"},
          {"track_number", "playlist_action_sort_track_number"},
          {"names", "playlist_action_sort_names"},
          {"folders_and_names", "playlist_action_sort_folder_names"}});
    // Two spellings may lead to one action: "next_playlist" and "next_pl" tick the same entry, and
    // so do the two forms for repeating a playlist.
    mark("playlist_end_behavior_action_group", playlist_end_behavior,
         {{"stop", "playlist_end_action_stop"},
          {"next_playlist", "playlist_end_action_next_pl"},
          {"next_pl", "playlist_end_action_next_pl"},
          {"repeat_playlist", "playlist_end_action_repeat_pl"},
          {"repeat_pl", "playlist_end_action_repeat_pl"},
          {"repeat_last", "playlist_end_action_repeat_last"},
          {"repeat_current", "playlist_end_action_repeat_current"}});
}

QMenu* MenuBuilder::build_waveform_menu(QWidget* owner, bool header) {
    auto wave_tr = [](const char* t) { return QCoreApplication::translate("WaveContextMenu", t); };
    auto* menu = new QMenu(owner);
    if (header)
        context_menu_add_header(menu, wave_tr("WAVE SETTINGS"), wave_tr("track wave size / cache sizes / chunk load size"),
                                MENU_ICON);
    // Each submenu gets an exclusive group of its own, so a choice in one does not clear the tick
    // in another. No value is ticked here.
    auto submenu = [&](const char* title, const char* cmd, const QVariantList& values, const QString& suffix) {
        QMenu* sub = menu->addMenu(wave_tr(title));
        auto* group = new QActionGroup(owner);
        group->setExclusive(true);
        for (const QVariant& v : values) {
            // The suffix is part of the caption only. The entry "4 sec" carries
            // LOCAL_WAVE_ANIM_SPEED with VALUE 4, and 512 under "Wave Size" carries
            // CMD_WAVEFORM_WAVE_SIZE with VALUE 512.
            const QVariantList data{QString::fromLatin1(cmd), QVariantMap{{QStringLiteral("VALUE"), v}}};
            build_action(owner, sub, v.toString() + suffix, QVariant(data), true, group);
        }
    };
    submenu(QT_TRANSLATE_NOOP("WaveContextMenu", "Cache Size MB"), "CMD_WAVEFORM_CACHE_SIZE",
            {128, 64, 32, 16, 8, 4, 2}, QString());
    submenu(QT_TRANSLATE_NOOP("WaveContextMenu", "Wave Size"), "CMD_WAVEFORM_WAVE_SIZE",
            {4096, 2048, 1024, 768, 512}, QString());
    submenu(QT_TRANSLATE_NOOP("WaveContextMenu", "Load Chunk Size"), "CMD_WAVEFORM_CHUNK_SIZE",
            {1024, 512, 256, 128, 64, 32, 16, 8}, QString());
    // For the easings the name serves as both caption and VALUE, so it is text where the other
    // submenus have numbers. It is shown untranslated, and renaming one here changes the command's
    // argument too.
    QVariantList easings;
    for (const char* name :
         {"Linear",      "InOutQuad",    "OutInQuad",  "OutInCubic",   "InQuart",    "OutQuart",     "InOutQuart",
          "OutInQuart",  "InQuint",      "OutQuint",   "InOutQuint",   "OutInQuint", "InSine",       "OutSine",
          "InOutSine",   "OutInSine",    "InOutExpo",  "OutInExpo",    "InCirc",     "OutCirc",      "InOutCirc",
          "OutInCirc",   "InElastic",    "OutElastic", "InOutElastic", "OutInElastic", "InBack",     "InOutBack",
          "OutInBack",   "InBounce",     "OutBounce",  "InOutBounce",  "OutInBounce"})
        easings << QString::fromLatin1(name);
    submenu(QT_TRANSLATE_NOOP("WaveContextMenu", "Wave Animation"), "LOCAL_WAVE_ANIM_EASING", easings,
            QString());
    submenu(QT_TRANSLATE_NOOP("WaveContextMenu", "Wave Animation Speed"), "LOCAL_WAVE_ANIM_SPEED",
            {0, 1, 2, 4, 8}, QStringLiteral(" sec"));
    menu->addSeparator();
    build_action(owner, menu, wave_tr("Clear Cache"), QStringLiteral("CMD_WAVEFORM_CACHE_CLEAR"));
    menu->addSeparator();
    return menu;
}

}  // namespace vantoli

// ---------------------------------------------------------------------------------------------
// Main menu

namespace vantoli {

namespace {

QString main_menu_tr(const char* text) { return QCoreApplication::translate("MainMenuButtonMenu", text); }

}  // namespace

MainMenuButtonMenu::MainMenuButtonMenu(QWidget* parent) : _parent(parent) {}

// The menu lives on the stack for this one call, and so do its actions and the map from action to
// selection. A style is only reported to the caller, whereas a language is also written to the
// settings while the menu runs.
std::optional<MainMenuSelection> MainMenuButtonMenu::exec(const QPoint& global_pos, const QString& checked_style_id) {
    QMenu menu(_parent);
    QHash<QAction*, MainMenuSelection> action_map;
    context_menu_add_header(&menu, main_menu_tr("MENU"), main_menu_tr("styles / languages / about"));
    QMenu* styles = menu.addMenu(main_menu_tr("Styles"));
    QMenu* languages = menu.addMenu(main_menu_tr("Languages"));

    auto* style_group = new QActionGroup(styles);
    style_group->setExclusive(true);
    const std::pair<QString, const char*> style_rows[] = {
        {STYLE_DEFAULT, QT_TRANSLATE_NOOP("MainMenuButtonMenu", "Default")},
        {STYLE_LIGHT, QT_TRANSLATE_NOOP("MainMenuButtonMenu", "Light theme")},
        {STYLE_DARK, QT_TRANSLATE_NOOP("MainMenuButtonMenu", "Dark theme")},
        {STYLE_CUSTOM, QT_TRANSLATE_NOOP("MainMenuButtonMenu", "Custom theme")},
    };
    for (const auto& [id, text] : style_rows) {
        QAction* a = styles->addAction(main_menu_tr(text));
        a->setCheckable(true);
        // A style id that matches no row leaves the whole group without a tick.
        a->setChecked(checked_style_id == id);
        a->setData(id);
        style_group->addAction(a);
        action_map.insert(a, MainMenuSelection{QStringLiteral("style"), id});
    }

    auto* language_group = new QActionGroup(languages);
    language_group->setExclusive(true);
    QSettings native;
    // The stored choice comes first; the application's property stands in only when nothing is
    // stored. If both are empty, no language is ticked.
    QString current = native.value(QStringLiteral("ui/locale"), QString()).toString().trimmed();
    if (current.isEmpty() && QCoreApplication::instance())
        current = QCoreApplication::instance()->property("vantoli_locale").toString();
    const std::pair<const char*, const char*> language_rows[] = {
        {QT_TRANSLATE_NOOP("MainMenuButtonMenu", "Русский"), "ru_RU"},
        {QT_TRANSLATE_NOOP("MainMenuButtonMenu", "Українська"), "uk_UA"},
        {QT_TRANSLATE_NOOP("MainMenuButtonMenu", "Deutsch"), "de_DE"},
        {QT_TRANSLATE_NOOP("MainMenuButtonMenu", "English"), "en_US"},
    };
    for (const auto& [label, code_text] : language_rows) {
        const QString code = QString::fromLatin1(code_text);
        QAction* a = languages->addAction(main_menu_tr(label));
        a->setCheckable(true);
        a->setData(code);
        // Only the part before the underscore is compared, without regard to case: for the row
        // "de_DE" that is "de", so a current locale of "de_AT" ticks Deutsch as well.
        a->setChecked(current.toLower().startsWith(code.section(QLatin1Char('_'), 0, 0).toLower()));
        language_group->addAction(a);
        action_map.insert(a, MainMenuSelection{QStringLiteral("language"), code});
        // Connected after the initial check, so only the listener's choice stores a language.
        QObject::connect(a, &QAction::toggled, &menu, [code, current, parent = _parent](bool checked) {
            // In an exclusive group one choice toggles two actions, the old one off and the new
            // one on. Only the one switched on may store its code, or the old language could be
            // written back.
            if (!checked) return;
            QSettings store;
            store.setValue(QStringLiteral("ui/locale"), code);
            store.sync();
            if (QCoreApplication::instance()) QCoreApplication::instance()->setProperty("vantoli_locale", code);
            if (code == current) return;
            RestartLanguageDialog question(parent);
            // The question is asked from inside the toggled signal, while the call that runs the
            // menu has not yet returned. Declining keeps the stored language and goes on without a
            // restart.
            if (question.exec() == QDialog::Accepted) restart_app();
        });
    }

    // These entries have no value; the kind alone tells the caller what was chosen.
    auto entry = [&](const char* text, const char* kind) {
        QAction* a = menu.addAction(main_menu_tr(text));
        action_map.insert(a, MainMenuSelection{QString::fromLatin1(kind), std::nullopt});
    };
    menu.addSeparator();
    entry(QT_TRANSLATE_NOOP("MainMenuButtonMenu", "Web interface"), "web_ui");
    entry(QT_TRANSLATE_NOOP("MainMenuButtonMenu", "VST Plugins"), "vst");
    menu.addSeparator();
    entry(QT_TRANSLATE_NOOP("MainMenuButtonMenu", "Internet cache settings"), "internet_cache");
    menu.addSeparator();
    entry(QT_TRANSLATE_NOOP("MainMenuButtonMenu", "Check for updates"), "updates");
    entry(QT_TRANSLATE_NOOP("MainMenuButtonMenu", "About"), "about");
    menu.addSeparator();
    entry(QT_TRANSLATE_NOOP("MainMenuButtonMenu", "Quit"), "quit");

    // exec on the top menu also returns an action chosen in a submenu, which is why one map serves
    // the styles, the languages and the plain entries. Dismissing the menu gives null.
    QAction* chosen = menu.exec(global_pos);
    if (!chosen) return std::nullopt;
    const auto it = action_map.constFind(chosen);
    if (it == action_map.constEnd()) return std::nullopt;
    return *it;
}

std::optional<MainMenuSelection> MainMenuButtonMenuController::show(QWidget* parent, const QPoint& global_pos,
                                                                    const QString& checked_style_id) {
    return MainMenuButtonMenu(parent).exec(global_pos, checked_style_id);
}

namespace {

struct RestartCommand {
    QString program;
    QStringList arguments;
    LoggerPtr logger;
};

// The one restart command of the process, created empty on first use. If set_restart_command has
// not been called, restart_app finds an empty program and takes the path for a failed start.
RestartCommand& restart_command() {
    static RestartCommand command;
    return command;
}

}  // namespace

// Replaces program, arguments and logger together; a later call wins.
void set_restart_command(const QString& program, const QStringList& arguments, LoggerPtr logger) {
    restart_command() = RestartCommand{program, arguments, std::move(logger)};
}

void restart_app() {
    // The language just chosen must be on disk before the new instance reads it.
    QSettings().sync();
    QCoreApplication* app = QCoreApplication::instance();
    // The main window is found through a property of the application. If the property is not set
    // the pointer is null, which leaves the message without a parent and makes the plain quit at
    // the end the way out.
    QObject* window = app ? app->property("vantoli_main_window").value<QObject*>() : nullptr;
    const RestartCommand& cmd = restart_command();

    // The helper has to be running before this process begins to quit. It is started detached, so
    // it outlives the program, and only a successful start lets the code go on to the quit.
    bool started = false;
    if (!cmd.program.isEmpty()) started = QProcess::startDetached(cmd.program, cmd.arguments);
    if (!started) {
        // Quitting now would end the player for good: it stays, in the language it has.
        log_line(cmd.logger, LogLevel::Warning, "[MainMenu] ",
                 "the restart helper could not be started: " +
                     (cmd.program.isEmpty() ? std::string("no restart command") : cmd.program.toStdString()));
        show_vantoli_message(qobject_cast<QWidget*>(window), main_menu_tr("Restart"),
                             main_menu_tr("The program could not be restarted. The new language applies at the next start."),
                             main_menu_tr("OK"));
        return;
    }
    // The window's own quit hides the tray icon, saves the window and asks the application to
    // quit; the quit sequence then persists the state and frees the lock the helper waits for.
    if (window && window->metaObject()->indexOfMethod("quit_application()") >= 0) {
        // The direct connection runs the window's method here, inside the try. A queued call would
        // run later from the event loop, where these handlers could not catch what it throws.
        try {
            QMetaObject::invokeMethod(window, "quit_application", Qt::DirectConnection);
        } catch (const std::exception& e) {
            // The application quits all the same; only the preparation failed.
            log_line(cmd.logger, LogLevel::Warning, "[MainMenu] ", std::string("preparing the quit failed: ") + e.what());
        } catch (...) {
            log_line(cmd.logger, LogLevel::Warning, "[MainMenu] ", "preparing the quit failed");
        }
        return;
    }
    // Reached when there is no window or it has no such invokable method: the application is then
    // asked to quit directly.
    QCoreApplication::quit();
}

}  // namespace vantoli
