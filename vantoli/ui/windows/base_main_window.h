#pragma once

// The frameless main window of the desktop player: the generated form, completed with what the
// form cannot hold (playlist tabs, bookmarks panel, waveform view, level meter, the four
// now-playing labels), the behaviours and command properties of the controls, the drop-down
// menus of the toolbar buttons, the book library and effects chain windows and the registry of
// plug-in editor windows. The desktop window derives from it and wires it to the bus.
//
// The window is also what the view facades drive (`DesktopViewOwner`): the form's members that a
// facade reaches are answered by accessors of the same names, which hide the form's members of
// those names inside this class (reach them as `Ui_MAIN::name` here).

#include <QHash>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ui_MAIN.h"
#include "vantoli/ui/abstract/desktop_view_owner.h"
#include "vantoli/ui/menus/cover_context_menu.h"
#include "vantoli/ui/menus/main_window_context_menus.h"
#include "vantoli/ui/windows/frameless_window.h"
#include "vantoli/ui/windows/hostling_window.h"
#include "vantoli/ui/windows/vst_window.h"

class QComboBox;
class QMenu;
class QPushButton;

namespace vantoli {

class AudioDevicesMenu;
class BackgroundLoad;
class BookLibraryWindow;
class BookmarksMainWidget;
class DefaultEqualizerSource;
class IconButtonBehavior;
class LabelClickBehavior;
class MarqueeLabel;
class SliderBehavior;
class MultiPlaylistsWidget;
class StereoLevelMeter;
class WaveWidget;

class Main_Window : public FramelessResizableWindow,
                    public Ui_MAIN,
                    public DesktopViewOwner,
                    public VstWindowHost,
                    public CoverMenuOwner {
    Q_OBJECT

public:
    // The Qt application must exist. On return the window is built but not shown.
    explicit Main_Window(const QString& version);
    ~Main_Window() override;

    // ---- DesktopViewOwner
    QWidget* owner_widget() override { return this; }
    QAbstractButton* play_prev_skip_button() override;
    QAbstractButton* play_stop_button() override;
    QAbstractButton* play_play_button() override;
    QAbstractButton* play_pause_button() override;
    QAbstractButton* play_next_skip_button() override;
    MultiPlaylistsWidget* playlist_tabs() override { return _playlist_tabs; }
    BookmarksMainWidget* bookmarks_widget() override { return _bookmarks_widget; }
    WaveWidget* wave_widget() override { return _wave_widget; }
    StereoLevelMeter* meter_widget() override { return _meter_widget; }
    BookLibraryWindow* book_library_window() override { return _book_library_window; }
    VSTWindow* vst_window() override { return _vst_window; }
    AudioDevicesMenu* audio_devices_menu() override { return _audio_devices_menu; }
    QComboBox* audio_samplerate_cmbx() override { return _audio_samplerate_cmbx; }
    QAbstractButton* audio_devices_rescan_btn() override;
    QSlider* volume_slider() override { return Ui_MAIN::volume_slider; }
    QSlider* volume_back_slider() override { return Ui_MAIN::volume_back_slider; }
    LabelClickBehavior* volume_main_label_behavior() override { return _volume_main_label_behavior; }
    LabelClickBehavior* volume_back_label_behavior() override { return _volume_back_label_behavior; }
    QAbstractButton* play_order_button() override;
    IconButtonBehavior* play_order_btn_behavior() override { return _play_order_btn_behavior; }
    QLineEdit* playlist_tracks_search_line_edit() override { return Ui_MAIN::playlist_tracks_search_line_edit; }
    QLineEdit* bookmark_search_line_edit() override { return Ui_MAIN::bookmark_search_line_edit; }
    QAbstractButton* bookmark_add_push_button() override;
    QAbstractButton* bookmark_clear_push_button() override;
    QMenu* playlist_menu_add_files() override { return _playlist_menu_add_files; }
    QMenu* playlist_menu_remove_files() override { return _playlist_menu_remove_files; }
    QMenu* playlist_management_menu() override { return _playlist_management_menu; }
    QMenu* playlist_sort_menu() override { return _playlist_sort_menu; }
    QMenu* playlist_policy_menu() override { return _playlist_policy_menu; }
    QMenu* play_order_menu() override { return _play_order_menu; }

    // The now-playing lines and the cover.
    void track_image_set(const QString& image_path) override;
    void track_info_update(const QString& artist, const QString& album, const QString& song,
                           const QString& info) override;
    void track_info_clear() override;

    // ---- Plug-in editor windows, by plug-in id (VstWindowHost: what the chain window asks).
    // Opens the plug-in's editor window (hidden until its editor reports a size), or closes it
    // when it is open.
    void show_plugin_window_by_id(const QString& plugin_id) override;
    // Sends "CMD_VST_CLOSE_EDITOR" with `corr_id`, then closes and forgets the window.
    void close_plugin_window_by_id(const QString& plugin_id, std::int64_t corr_id) override;
    void close_plugin_window_by_id(const QString& plugin_id) { close_plugin_window_by_id(plugin_id, 0); }
    // Closes the windows of plug-ins that left the chain, opens those waiting to be restored, and
    // asks for the editors of the others that are not open yet.
    void update_hostlings_windows_list() override;
    void update_plugin_window_presets(const QString& plugin_id, const QStringList& presets,
                                      const std::optional<QString>& selected) override;
    QStringList hostling_window_ids() const override { return hostling_windows.keys(); }
    HostlingWindow* hostling_window(const QString& plugin_id) const override {
        return hostling_windows.value_as<HostlingWindow>(plugin_id.trimmed());
    }
    void _request_editor_open(const QString& plugin_id);
    void _on_plugin_window_user_closed(const QString& plugin_id);
    // Saves the window's place and takes it out of the registry, hidden; it is deleted once the
    // effects layer reports the plug-in's editor closed, or after `EDITOR_CLOSE_WAIT_MS`.
    void _finalize_close_plugin_window(const QString& plugin_id, bool already_closing);
    void save_plugin_window_position(const QString& plugin_id);
    // The editor windows listed in "plugin_windows_opened" open as their plug-ins reach the chain.
    void restore_plugin_windows();
    // Deletes the oldest window closed for that plug-in that still waits for its editor to close.
    void plugin_editor_closed(const QString& plugin_id) override;

    // ---- Title-bar drag (both the title picture and its container route their mouse events here).
    void label_title_mouse_press(QMouseEvent* event);
    void label_title_mouse_move(QMouseEvent* event);
    void label_title_mouse_release(QMouseEvent* event);

    // ---- Main menu: the button's press and its context-menu request pop it up below the button.
    void _init_main_menu_button_menu();
    void _show_main_menu_button_menu();
    // What the listener chose (a language is already stored by the popup); the desktop window
    // acts on it.
    virtual void _on_main_menu_selection(const MainMenuSelection& selection);

    // ---- The default cover, for the cover menu.
    QString default_cover_res_path_text() const override { return default_cover_res_path; }
    void set_default_cover_res_path(const QString& path) override;

    // ---- The equaliser button and the effects chain button.
    // The first chain plug-in's editor window (a toggle), docked below the window; with an empty
    // chain, the default equaliser from `eq_def_manager`, added to the chain and opened docked
    // once the chain reports it. While that equaliser is on its way, a press adds nothing more.
    virtual void eq_vst_open_window();
    // Toggles the editor window of the chain's first plug-in (its row made current) and returns
    // that plug-in's id; "" for an empty chain.
    QString _open_chain_index0();
    // Closes a visible editor window, shows a hidden one, opens a missing one.
    void _focus_or_open_plugin_window(const QString& plugin_id);
    // Keeps the intent to open, docked below the window, the editor of the plug-in of that path
    // (blanks and letter case aside) once a chain report holds it (`_on_chain_reported`). The
    // listener's next change of the chain in the chain window, or an effects error, drops it.
    void _open_default_eq_when_ready(const QString& expected_path);
    void _on_chain_reported();
    void _drop_pending_equalizer();
    virtual void _show_vst_window();
    // Docks an editor window below the window's bottom-left corner, without the snap test; false
    // when the id has no window.
    bool _dock_plugin_window_bottom(const QString& plugin_id);
    // Tries that every 50 ms, at most 30 times, until the window exists (each call a wait of its
    // own).
    void _dock_plugin_window_bottom_when_ready(const QString& plugin_id);

    QString version;
    QSettings* settings = nullptr;
    // The program sets it (the default equaliser manager, a child of the window); without one the
    // equaliser button does nothing on an empty chain.
    DefaultEqualizerSource* eq_def_manager = nullptr;

    IconButtonBehavior* main_min_btn_behavior = nullptr;
    IconButtonBehavior* main_max_btn_behavior = nullptr;
    IconButtonBehavior* main_close_btn_behavior = nullptr;
    // Album, song, technical line, artist: the order of the form's placeholders.
    QList<MarqueeLabel*> m_track_labels;
    bool _cover_reset = true;
    QString default_cover_res_path;
    // Covers (the track's, the default one) are read and decoded off the GUI thread; only the
    // newest request is shown.
    std::unique_ptr<BackgroundLoad> _cover_loads;

    IconButtonBehavior* files_add_btn_behavior = nullptr;
    IconButtonBehavior* files_remove_btn_behavior = nullptr;
    IconButtonBehavior* playlist_playlistmenu_btn_behavior = nullptr;
    IconButtonBehavior* playlist_sort_order_btn_behavior = nullptr;
    IconButtonBehavior* play_state_on_end_btn_behavior = nullptr;
    IconButtonBehavior* bookmark_add_btn_behavior = nullptr;
    IconButtonBehavior* bookmark_clear_btn_behavior = nullptr;
    IconButtonBehavior* audio_dev_btn_behavior = nullptr;
    IconButtonBehavior* play_prev_skip_btn_behavior = nullptr;
    IconButtonBehavior* play_stop_btn_behavior = nullptr;
    IconButtonBehavior* play_play_btn_behavior = nullptr;
    IconButtonBehavior* play_pause_btn_behavior = nullptr;
    IconButtonBehavior* play_next_skip_btn_behavior = nullptr;
    IconButtonBehavior* eq_vst_open_window_btn_behavior = nullptr;
    IconButtonBehavior* vst_btn_behavior = nullptr;
    // A double click resets the main volume to 50 and the back volume to 100. Not the sliders'
    // children: the window owns them.
    std::unique_ptr<SliderBehavior> vol_sl_behavior;
    std::unique_ptr<SliderBehavior> vol_bck_sl_behavior;

    std::unique_ptr<MainMenuButtonMenuController> _main_menu_controller;

    QHash<QString, QMetaObject::Connection> hostling_move_event_slots;
    QSet<QString> _hostling_closing;
    // How long a closed editor window waits for the editor-closed report before it is deleted.
    static constexpr int EDITOR_CLOSE_WAIT_MS = 2000;
    // Closed editor windows that still hold their plug-in's editor, oldest first per plug-in id.
    QHash<QString, QList<QPointer<HostlingWindow>>> _closing_editor_windows;
    QSet<QString> _vst_restore_pending;
    QStringList _tray_plugin_windows_snapshot;
    bool _tray_restore_pending = false;

    // The path (trimmed, lower case) of the equaliser whose editor opens when the chain reports
    // it; empty when none waits.
    QString _eq_open_pending;

    QString _ui_style_id = QStringLiteral("default");
    QString _ui_custom_style_path;

    // The cursor the title drag's press pushed, so its release pops that one only.
    bool _title_drag_cursor_pushed = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

    MultiPlaylistsWidget* _playlist_tabs = nullptr;
    BookmarksMainWidget* _bookmarks_widget = nullptr;
    WaveWidget* _wave_widget = nullptr;
    StereoLevelMeter* _meter_widget = nullptr;
    BookLibraryWindow* _book_library_window = nullptr;
    VSTWindow* _vst_window = nullptr;
    AudioDevicesMenu* _audio_devices_menu = nullptr;
    QComboBox* _audio_samplerate_cmbx = nullptr;
    QPushButton* _audio_devices_rescan_btn = nullptr;
    LabelClickBehavior* _volume_main_label_behavior = nullptr;
    LabelClickBehavior* _volume_back_label_behavior = nullptr;
    IconButtonBehavior* _play_order_btn_behavior = nullptr;
    QMenu* _playlist_menu_add_files = nullptr;
    QMenu* _playlist_menu_remove_files = nullptr;
    QMenu* _playlist_management_menu = nullptr;
    QMenu* _playlist_sort_menu = nullptr;
    QMenu* _playlist_policy_menu = nullptr;
    QMenu* _play_order_menu = nullptr;

private:
    void _replace_track_labels();
};

}  // namespace vantoli
