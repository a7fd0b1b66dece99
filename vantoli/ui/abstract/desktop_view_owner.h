#pragma once

// The window the desktop view facades drive, as they see it: one accessor per widget or menu a
// facade or adapter reaches, and the three now-playing operations of the main window. An
// accessor answers null when the window has no such member; what a facade does then (skip the
// widget, or end the update) is the facade's business. The main window implements this; so do
// tests, over real widgets.

#include <QString>

#include "vantoli/core/logger.h"

class QAbstractButton;
class QComboBox;
class QLineEdit;
class QMenu;
class QSlider;
class QWidget;

namespace vantoli {

class AudioDevicesMenu;
class BookLibraryWindow;
class BookmarksMainWidget;
class IconButtonBehavior;
class LabelClickBehavior;
class MiniPlayerWindow;
class MultiPlaylistsWidget;
class StereoLevelMeter;
class VSTWindow;
class WaveWidget;

class DesktopViewOwner {
public:
    virtual ~DesktopViewOwner() = default;

    // The window itself: parent of the actions, dialogs and message boxes the facades and
    // adapters create.
    virtual QWidget* owner_widget() { return nullptr; }
    // Where the facades report an update they had to leave incomplete; none keeps them silent.
    virtual LoggerPtr owner_logger() const { return nullptr; }

    // Transport buttons.
    virtual QAbstractButton* play_prev_skip_button() { return nullptr; }
    virtual QAbstractButton* play_stop_button() { return nullptr; }
    virtual QAbstractButton* play_play_button() { return nullptr; }
    virtual QAbstractButton* play_pause_button() { return nullptr; }
    virtual QAbstractButton* play_next_skip_button() { return nullptr; }

    // Child widgets and windows.
    virtual MultiPlaylistsWidget* playlist_tabs() { return nullptr; }
    virtual BookmarksMainWidget* bookmarks_widget() { return nullptr; }
    virtual WaveWidget* wave_widget() { return nullptr; }
    virtual StereoLevelMeter* meter_widget() { return nullptr; }
    // The tray controller's mini player and menu.
    virtual MiniPlayerWindow* tray_mini() { return nullptr; }
    virtual QMenu* tray_context_menu() { return nullptr; }
    virtual BookLibraryWindow* book_library_window() { return nullptr; }
    virtual VSTWindow* vst_window() { return nullptr; }

    // The audio device menu with its header's sample-rate box and rescan button.
    virtual AudioDevicesMenu* audio_devices_menu() { return nullptr; }
    virtual QComboBox* audio_samplerate_cmbx() { return nullptr; }
    virtual QAbstractButton* audio_devices_rescan_btn() { return nullptr; }

    // Volumes and their mute icons.
    virtual QSlider* volume_slider() { return nullptr; }
    virtual QSlider* volume_back_slider() { return nullptr; }
    virtual LabelClickBehavior* volume_main_label_behavior() { return nullptr; }
    virtual LabelClickBehavior* volume_back_label_behavior() { return nullptr; }

    // Playlist and bookmark controls.
    virtual QAbstractButton* play_order_button() { return nullptr; }
    virtual IconButtonBehavior* play_order_btn_behavior() { return nullptr; }
    virtual QLineEdit* playlist_tracks_search_line_edit() { return nullptr; }
    virtual QLineEdit* bookmark_search_line_edit() { return nullptr; }
    virtual QAbstractButton* bookmark_add_push_button() { return nullptr; }
    virtual QAbstractButton* bookmark_clear_push_button() { return nullptr; }
    virtual QMenu* playlist_menu_add_files() { return nullptr; }
    virtual QMenu* playlist_menu_remove_files() { return nullptr; }
    virtual QMenu* playlist_management_menu() { return nullptr; }
    virtual QMenu* playlist_sort_menu() { return nullptr; }
    virtual QMenu* playlist_policy_menu() { return nullptr; }
    virtual QMenu* play_order_menu() { return nullptr; }

    // The now-playing panel: the cover (an empty or unreadable path shows the default one) and
    // the four track labels.
    virtual void track_image_set(const QString& image_path) = 0;
    virtual void track_info_update(const QString& artist, const QString& album, const QString& song,
                                   const QString& info) = 0;
    virtual void track_info_clear() = 0;

    // The effects layer has closed the editor of `plugin_id` (the id as it came): the window
    // that held it may go now.
    virtual void plugin_editor_closed(const QString& /*plugin_id*/) {}
};

}  // namespace vantoli
