#pragma once

// The transport's facade: the audio device menu (devices, back ends, the sample-rate box), the
// two volume pairs on the main window's and the mini player's sliders with the main mute icons,
// playback progress on both waveform views and the level meter, the media cache's status, the
// now-playing text and playback errors. It never posts and never emits a command: every widget
// that is also a command source is set with its signals blocked.

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <cstdint>
#include <exception>
#include <optional>
#include <tuple>

#include "vantoli/ui/abstract/abstract_view.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli {

class TransportAbstractView : public AbstractView, public TransportView {
public:
    explicit TransportAbstractView(DesktopViewOwner& owner) : AbstractView(owner) {}

    bool offers(Op /*op*/) const override { return true; }

    // Each value given replaces what the view held; the whole menu is then brought up to date,
    // reusing the actions it has.
    void sync_audio_menu_state(const AudioMenuState& state) override;
    void set_controls(double gain_a, double gain_b, std::int64_t mute_a, std::int64_t mute_b,
                      std::int64_t decode_channels) override;
    // A slider just moved (`main`: the main window's): a short notice on both waveform views and
    // the twin slider follows, silently.
    void on_set_volume(std::int64_t value, bool main);
    void on_set_back_volume(std::int64_t value, bool main);
    std::int64_t get_mute_a() const { return _mute_a; }
    std::int64_t get_mute_b() const { return _mute_b; }

    void set_play_progress(const QVariant& position, const QVariant& duration_ms, const QVariant& channels,
                           const QVariant& rms_dbfs, const QVariant& peak_dbfs, const QVariant& rms_hold_dbfs,
                           const QVariant& peak_hold_dbfs, const QVariant& frame_index) override;
    void apply_meter_settings(const QVariantMap& settings) override;
    void on_media_cache_progress(const QString& path, const QString& state, std::int64_t cached_bytes,
                                 std::int64_t total_bytes, const QVariantList& ranges_norm,
                                 const QString& message) override;
    void on_playback_state_changed(std::int64_t playlist_id, std::int64_t track_id, const QString& path,
                                   std::int64_t state, double position, std::int64_t duration_ms) override;
    void on_transport_error(const QString& message) override;
    // Marks the chapter's row in its tab and says on both waveform views which chapter could not
    // be played and why, until the next play: the sound stopped, and a listener who comes back
    // to the silence learns what happened.
    void on_playback_failed(std::int64_t playlist_id, std::int64_t track_id, const QString& path,
                            const QString& message) override;
    // Shows the last playing or paused report again: the tabs were rebuilt (a window that starts
    // while a track plays may learn what plays before it has the playlists' rows).
    void retake_playing_state();

    // View state, readable for the window and tests.
    std::int64_t _selected_device_index = -1;
    std::int64_t _mute_a = 0;
    std::int64_t _mute_b = 0;
    QVariantList _device_items;
    QVariantList _backend_descriptors;
    QString _selected_backend_id;
    bool _backend_switching = false;
    std::int64_t _device_samplerate = 0;
    std::int64_t _device_resample_enabled = 0;
    bool _media_cache_blocking = false;
    QString _pending_now_playing_message;
    std::optional<std::tuple<std::int64_t, std::int64_t, QString>> _now_playing_key;

    struct PlaybackReport {
        std::int64_t playlist_id = 0, track_id = 0;
        QString path;
        std::int64_t state = 0;
        double position = 0.0;
        std::int64_t duration_ms = 0;
    };
    // The last report of a track playing or paused; none once stopped.
    std::optional<PlaybackReport> _last_playing_report;
    // What the waveform views say of the chapter that last failed, until the next play: a
    // stopped state that comes after it (a stop sent before the play that failed) clears the
    // views and must not take it with them.
    std::optional<QString> _failure_shown;

private:
    // A back end's descriptor field that is no text: the entry is shown without it, and the
    // window's log says which.
    void _unreadable_backend_field(const QString& backend_id, const char* field, const std::exception& e) const;
    void _sync_audio_device_menu();
    void _update_main_volume_slider_a(double value);
    void _update_main_volume_slider_b(double value);
    void _update_mini_volume_slider_a(double value);
    void _update_mini_volume_slider_b(double value);
    void _update_volume_mute(bool state);
    void _update_volume_back_mute(bool state);
    void _show_now_playing_message(const QString& message);
    void _show_failure(const QString& text);
    void _flush_pending_now_playing_message();
    void _apply_media_cache_status_to_widgets(const QString& path, const QString& state, std::int64_t cached_bytes,
                                              std::int64_t total_bytes, const QVariantList& ranges_norm,
                                              const QString& message);
};

}  // namespace vantoli
