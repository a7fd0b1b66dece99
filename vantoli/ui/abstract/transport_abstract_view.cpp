/*
 * Puts the transport's state on the screen: device and back-end menu, sample-rate box, volume
 * sliders and mute icons, waveform views, level meter and messages. Menu updates are partial, so
 * they are merged into stored fields first and the menu is then brought in line with the whole of
 * them. Sliders and the rate box are set with their signals blocked, since a change that came from
 * the transport must not go back to it as a command. Media cache states also decide when a waiting
 * now-playing text is shown or dropped.
 */
#include "vantoli/ui/abstract/transport_abstract_view.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QPixmap>
#include <QSignalBlocker>
#include <QSlider>
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "vantoli/core/bus_payload.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/ui/behaviors/label_behavior.h"
#include "vantoli/ui/menus/main_window_context_menus.h"
#include "vantoli/ui/tray/mini_player_window.h"
#include "vantoli/ui/widgets/peek_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui_bindings/core/ui_bus_router.h"

namespace vantoli {

namespace {

// The context is fixed to TransportAbstract, so the texts must be listed under that name to be
// translated; otherwise the English source is shown.
QString transport_tr(const char* text) { return QCoreApplication::translate("TransportAbstract", text); }

const QString ICON_VOLUME = QStringLiteral(":/icons/icons/volume.png");
const QString ICON_VOLUME_MUTED = QStringLiteral(":/icons/icons/volume_muted.png");
const QString ICON_BACK = QStringLiteral(":/icons/icons/volume_back.png");
const QString ICON_BACK_MUTED = QStringLiteral(":/icons/icons/volume_back_mute.png");

// A slider value from a percent: rounded to the nearest integer, then brought into range.
int slider_value(double value, int max) {
    // NaN has to be caught first: clamp lets it through, and rounding it to an integer gives no
    // defined value.
    if (std::isnan(value)) return 0;
    // The value is clamped before it is rounded, so infinite or huge input never reaches lround.
    // With a max of 100, 49.5 gives 50, 130 gives 100 and -3 gives 0.
    return static_cast<int>(std::lround(std::clamp(value, 0.0, static_cast<double>(max))));
}

void set_slider_silently(QSlider& slider, double value, int max) {
    // valueChanged stays blocked until the function returns; the slider itself still moves.
    const QSignalBlocker block(&slider);
    slider.setValue(slider_value(value, max));
}

// An element of a device entry as text ("---" when empty); nothing when it cannot be read.
std::optional<QString> device_text(const QVariantList& entry, qsizetype i) {
    // A missing element and an empty one differ: the first gives nothing and makes the caller skip
    // the device, the second gives "---" and keeps it in the menu.
    if (entry.size() <= i) return std::nullopt;
    try {
        const QString t = payload::to_text_or_empty(entry.at(i));
        return t.isEmpty() ? QStringLiteral("---") : t;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether the transport marked the entry as the device it plays on while none is chosen (a fifth
// element; an entry without one is no default).
bool device_is_default(const QVariantList& entry) { return entry.size() > 4 && !counts_as_empty(entry.at(4)); }

std::optional<std::int64_t> device_index_of(const QVariantList& entry) {
    // The index is the fourth element. Without a readable one the device could be neither keyed
    // nor selected, so the caller leaves it out.
    if (entry.size() <= 3) return std::nullopt;
    try {
        return payload::to_int(entry.at(3));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The command name comes first and its arguments second. Device 3 becomes CMD_AUDIO_DEVICE_SELECT
// followed by a map with DEVICE_INDEX 3, kept as the action's data.
QVariantList command_envelope(const char* cmd, const QVariantMap& args) {
    return QVariantList{QString::fromLatin1(cmd), args};
}

}  // namespace

void TransportAbstractView::_unreadable_backend_field(const QString& backend_id, const char* field,
                                                     const std::exception& e) const {
    // Only the one field is lost: after this the caller goes on with an empty text for it.
    log_line(_owner.owner_logger(), LogLevel::Warning, "TransportView: ",
             "back end '" + backend_id.toStdString() + "': its " + field + " is no text (" + e.what() +
                 "); the entry is shown without it");
}

// ---------------------------------------------------------------- audio device menu

void TransportAbstractView::sync_audio_menu_state(const AudioMenuState& st) {
    // A field that is not set means unchanged, not cleared. An update that carries only
    // backend_switching therefore redraws the menu with the devices and back ends of earlier
    // updates.
    if (st.devices) {
        const QVariant& d = *st.devices;
        // An empty value is a valid way to say there are no devices, so it is sorted out before
        // the sequence check, which would reject a value of another type.
        if (counts_as_empty(d)) {
            _device_items.clear();
        } else {
            auto t = payload::as_tuple(d);
            // Devices are read before the other fields, so this throw leaves the stored state and
            // the menu as they were.
            if (!t) throw TypeError(std::string("devices must be a sequence, not '") + d.typeName() + "'");
            _device_items = std::move(*t);
        }
    }
    if (st.device_index) _selected_device_index = *st.device_index;
    if (st.samplerate) _device_samplerate = *st.samplerate;
    if (st.resample_enabled) _device_resample_enabled = *st.resample_enabled;
    if (st.backends) _backend_descriptors = *st.backends;
    if (st.selected_backend_id) _selected_backend_id = *st.selected_backend_id;
    if (st.backend_switching) _backend_switching = *st.backend_switching;
    _sync_audio_device_menu();
}

void TransportAbstractView::_sync_audio_device_menu() {
    // The menu's own maps, from device index and back-end id to action, are what is compared with
    // the stored lists. Each list is handled in two passes: the first updates or creates an action
    // per entry and notes its key, the second removes actions whose key was not noted.
    AudioDevicesMenu& menu = need(_owner.audio_devices_menu(), "audio_devices_menu");
    // New actions belong to the menu's parent, or to the menu itself when it has none. They are
    // thus destroyed with their owner even if no later update removes them.
    QWidget* parent = menu.parentWidget();

    // Devices, in list order; an action is reused by its index and a new one goes last.
    QAction* insert_before = menu._backends_header_separator.data();
    QList<std::int64_t> seen;
    for (const QVariant& raw : std::as_const(_device_items)) {
        const auto entry = payload::as_tuple(raw);
        if (!entry) continue;
        const auto name = device_text(*entry, 0), host = device_text(*entry, 1);
        const auto index = device_index_of(*entry);
        // A skipped entry is not noted as seen either, so an action it had from an earlier update
        // is removed below.
        if (!name || !host || !index) continue;
        seen.append(*index);
        const QString label = *name + QStringLiteral(" - ") + *host;
        const QVariantList data =
            command_envelope("CMD_AUDIO_DEVICE_SELECT", QVariantMap{{QStringLiteral("DEVICE_INDEX"), payload::qint(*index)}});
        QAction* a = menu._audio_dev_actions.value(*index, nullptr);
        if (!a) {
            a = new QAction(label, parent ? static_cast<QObject*>(parent) : static_cast<QObject*>(&menu));
            a->setCheckable(true);
            a->setData(data);
            menu._audio_dev_actions.insert(*index, a);
            // New devices go above the back-end section; without its separator they go to the end
            // of the menu.
            if (insert_before)
                menu.insertAction(insert_before, a);
            else
                menu.addAction(a);
        } else {
            if (a->text() != label) a->setText(label);
            a->setData(data);
        }
        // The device in use is ticked: the chosen one, or while none is chosen the default one.
        a->setChecked(_selected_device_index >= 0 ? *index == _selected_device_index : device_is_default(*entry));
    }
    for (auto it = menu._audio_dev_actions.begin(); it != menu._audio_dev_actions.end();) {
        if (seen.contains(it.key())) {
            ++it;
            continue;
        }
        QAction* gone = it.value();
        // erase already returns the following entry, so the iterator is advanced by hand only for
        // entries that stay.
        it = menu._audio_dev_actions.erase(it);
        if (gone) {
            menu.removeAction(gone);
            // Deletion waits for the event loop, so an action whose own signal is still being
            // handled is not destroyed under it.
            gone->deleteLater();
        }
    }

    // Back ends: an existing action keeps its text; availability and a running switch decide
    // whether it can be chosen.
    QAction* bottom = menu._backends_bottom_separator.data();
    QStringList seen_ids;
    for (const QVariant& raw : std::as_const(_backend_descriptors)) {
        if (!payload::is_map(raw)) continue;
        const QVariantMap d = payload::map_copy(raw);
        QString id;
        try {
            id = payload::to_text_or_empty(d.value(QStringLiteral("backend_id")));
        } catch (const std::exception&) {
            continue;
        }
        // The id is both the map key and the command's argument, so a back end without one cannot
        // be offered.
        if (id.isEmpty()) continue;
        seen_ids.append(id);
        QAction* a = menu._backend_actions.value(id, nullptr);
        if (!a) {
            // The name is read only when the action is created. An empty or unreadable one is
            // replaced by the id, so the entry is never blank.
            QString text;
            try {
                text = payload::to_text_or_empty(d.value(QStringLiteral("display_name")));
            } catch (const std::exception& e) {
                _unreadable_backend_field(id, "display_name", e);
            }
            a = new QAction(text.isEmpty() ? id : text,
                            parent ? static_cast<QObject*>(parent) : static_cast<QObject*>(&menu));
            a->setCheckable(true);
            a->setData(command_envelope("CMD_PLAYBACK_BACKEND_SELECT", QVariantMap{{QStringLiteral("BACKEND_ID"), id}}));
            a->setProperty("keep_menu_open", true);
            menu._backend_actions.insert(id, a);
            if (bottom)
                menu.insertAction(bottom, a);
            else
                menu.addAction(a);
        }
        // The tick is rewritten from the stored selection on each pass, so it shows the back end
        // the transport reported and not the entry last clicked.
        a->setChecked(id == _selected_backend_id);
        const QVariant available = d.value(QStringLiteral("available"));
        // Both conditions must hold. While a switch is running, every back end in the list is
        // greyed out, the selected one included.
        a->setEnabled(!counts_as_empty(available) && !_backend_switching);
        // Starts empty on each pass and is written even when empty, so the reason for an earlier
        // outage disappears once the back end is available again.
        QString reason;
        try {
            reason = payload::to_text_or_empty(d.value(QStringLiteral("unavailable_reason")));
        } catch (const std::exception& e) {
            _unreadable_backend_field(id, "unavailable_reason", e);
        }
        a->setToolTip(reason);
    }
    for (auto it = menu._backend_actions.begin(); it != menu._backend_actions.end();) {
        if (seen_ids.contains(it.key())) {
            ++it;
            continue;
        }
        QAction* gone = it.value();
        it = menu._backend_actions.erase(it);
        if (gone) {
            menu.removeAction(gone);
            gone->deleteLater();
        }
    }
    // Counts the back ends that were accepted, not the raw list: if every entry was skipped, the
    // header and both separators are hidden as well.
    const bool any_backend = !seen_ids.isEmpty();
    for (QAction* marker : {menu._backends_header_separator.data(), menu._backends_header.data(),
                            menu._backends_bottom_separator.data()})
        if (marker) marker->setVisible(any_backend);

    // The sample-rate box follows the transport; choosing its item here is no command.
    QComboBox& box = need(_owner.audio_samplerate_cmbx(), "audio_samplerate_cmbx");
    // Holds until the function returns, so it covers both ways of choosing an item below.
    const QSignalBlocker block(&box);
    // Without resampling the first item is chosen and the stored rate is not looked at.
    if (_device_resample_enabled == 0) {
        box.setCurrentIndex(0);
        return;
    }
    for (int i = 0; i < box.count(); ++i) {
        const auto pair = payload::as_tuple(box.itemData(i));
        if (!pair || pair->size() != 2) continue;
        // The rate is the second element of an item's pair and is compared as a whole number, so
        // 44100.0 matches 44100. Items without such a pair are skipped, and if none matches the
        // box keeps its current item.
        const auto rate = payload::to_float(pair->at(1));
        if (rate && static_cast<std::int64_t>(*rate) == _device_samplerate) {
            box.setCurrentIndex(i);
            return;
        }
    }
}

// ---------------------------------------------------------------- volumes and mutes

void TransportAbstractView::_update_main_volume_slider_a(double value) {
    // Main volume ends at 100 percent, while back volume below goes up to 200; the mini player's
    // sliders use the same two limits.
    set_slider_silently(need(_owner.volume_slider(), "volume_slider"), value, 100);
}

void TransportAbstractView::_update_main_volume_slider_b(double value) {
    set_slider_silently(need(_owner.volume_back_slider(), "volume_back_slider"), value, 200);
}

void TransportAbstractView::_update_mini_volume_slider_a(double value) {
    MiniPlayerWindow& mini = need(_owner.tray_mini(), "tray.mini");
    set_slider_silently(need(mini.volume_slider, "tray.mini.volume_slider"), value, 100);
}

void TransportAbstractView::_update_mini_volume_slider_b(double value) {
    MiniPlayerWindow& mini = need(_owner.tray_mini(), "tray.mini");
    // A back volume of 150 is shown as it is, and 250 stops at 200.
    set_slider_silently(need(mini.volume_back_slider, "tray.mini.volume_back_slider"), value, 200);
}

void TransportAbstractView::_update_volume_mute(bool state) {
    // Muting the main volume covers the back volume too: both sliders are disabled and both icons
    // change.
    need(_owner.volume_slider(), "volume_slider").setEnabled(!state);
    need(_owner.volume_back_slider(), "volume_back_slider").setEnabled(!state);
    LabelClickBehavior& a = need(_owner.volume_main_label_behavior(), "volume_main_label_behavior");
    LabelClickBehavior& b = need(_owner.volume_back_label_behavior(), "volume_back_label_behavior");
    need(a.label.data(), "volume_main_label_behavior.label").setPixmap(QPixmap(state ? ICON_VOLUME_MUTED : ICON_VOLUME));
    need(b.label.data(), "volume_back_label_behavior.label").setPixmap(QPixmap(state ? ICON_BACK_MUTED : ICON_BACK));
}

void TransportAbstractView::_update_volume_back_mute(bool state) {
    // Touches the back volume alone, so it can correct what the main mute has just set for it.
    need(_owner.volume_back_slider(), "volume_back_slider").setEnabled(!state);
    LabelClickBehavior& b = need(_owner.volume_back_label_behavior(), "volume_back_label_behavior");
    need(b.label.data(), "volume_back_label_behavior.label").setPixmap(QPixmap(state ? ICON_BACK_MUTED : ICON_BACK));
}

void TransportAbstractView::set_controls(double gain_a, double gain_b, std::int64_t mute_a, std::int64_t mute_b,
                                         std::int64_t decode_channels) {
    _mute_a = mute_a;
    _mute_b = mute_b;
    // Gains are factors and sliders are percentages: a gain of 0.8 becomes 80.
    _update_main_volume_slider_a(gain_a * 100.0);
    _update_main_volume_slider_b(gain_b * 100.0);
    _update_mini_volume_slider_a(gain_a * 100.0);
    _update_mini_volume_slider_b(gain_b * 100.0);
    {
        // Both behaviours stay silent while their icons are swapped; the inner braces end the
        // blocking before the rest of the update.
        const QSignalBlocker block_a(need(_owner.volume_main_label_behavior(), "volume_main_label_behavior"));
        const QSignalBlocker block_b(need(_owner.volume_back_label_behavior(), "volume_back_label_behavior"));
        // The order matters, because the main mute also writes the back slider and icon. With
        // mute_a 1 and mute_b 0, the back icon is first set to muted and then returned to normal
        // by the second call.
        _update_volume_mute(mute_a != 0);
        _update_volume_back_mute(mute_b != 0);
    }
    const bool four = decode_channels == 4;
    // Runs after the mutes, which write the same flag, so here the channel count decides: 4
    // enables the back slider in both windows, 2 disables it.
    need(_owner.volume_back_slider(), "volume_back_slider").setEnabled(four);
    MiniPlayerWindow& mini = need(_owner.tray_mini(), "tray.mini");
    need(mini.volume_back_slider, "tray.mini.volume_back_slider").setEnabled(four);
}

void TransportAbstractView::on_set_volume(std::int64_t value, bool main) {
    const QString text = transport_tr("Volume") + QStringLiteral(": ") + QString::number(value) + QStringLiteral("%");
    // The message appears in both windows, but only the slider of the other one is moved. With
    // value 70 and main true, both views read 70% and the mini player's slider goes to 70, while
    // the main slider is left alone.
    need(_owner.wave_widget(), "wave_widget").show_message(text, QStringLiteral("volume"), 500, false, false, true);
    MiniPlayerWindow& mini = need(_owner.tray_mini(), "tray.mini");
    need(mini.wave_widget, "tray.mini.wave_widget")
        .show_message(text, QStringLiteral("volume"), 500, false, false, true);
    if (main)
        _update_mini_volume_slider_a(static_cast<double>(value));
    else
        _update_main_volume_slider_a(static_cast<double>(value));
}

void TransportAbstractView::on_set_back_volume(std::int64_t value, bool main) {
    const QString text =
        transport_tr("Back Volume") + QStringLiteral(": ") + QString::number(value) + QStringLiteral("%");
    // Follows the same pattern as the main volume. The text shows the value unclamped, whereas the
    // slider stops at 200.
    need(_owner.wave_widget(), "wave_widget").show_message(text, QStringLiteral("volume"), 500, false, false, true);
    MiniPlayerWindow& mini = need(_owner.tray_mini(), "tray.mini");
    need(mini.wave_widget, "tray.mini.wave_widget")
        .show_message(text, QStringLiteral("volume"), 500, false, false, true);
    if (main)
        _update_mini_volume_slider_b(static_cast<double>(value));
    else
        _update_main_volume_slider_b(static_cast<double>(value));
}

// ---------------------------------------------------------------- progress, meter, cache, errors

void TransportAbstractView::set_play_progress(const QVariant& position, const QVariant& duration_ms,
                                              const QVariant& channels, const QVariant& rms_dbfs,
                                              const QVariant& peak_dbfs, const QVariant& rms_hold_dbfs,
                                              const QVariant& peak_hold_dbfs, const QVariant& frame_index) {
    // All three are looked up before anything is changed, so a missing mini player does not leave
    // the two waveform views in different states.
    WaveWidget& main_wave = need(_owner.wave_widget(), "wave_widget");
    MiniPlayerWindow& mini = need(_owner.tray_mini(), "tray.mini");
    WaveWidget& mini_wave = need(mini.wave_widget, "tray.mini.wave_widget");
    const double pos = position.toDouble();
    const double duration = duration_ms.toDouble();
    if (!(duration > 0)) {
        for (WaveWidget* w : {&main_wave, &mini_wave}) {
            w->set_stream_mode(true);
            w->set_stream_position_seconds(pos);
        }
    } else {
        for (WaveWidget* w : {&main_wave, &mini_wave}) {
            w->set_stream_mode(false);
            w->set_duration_ms(duration_ms);
            w->set_play_position(pos);
        }
    }
    StereoLevelMeter& meter = need(_owner.meter_widget(), "meter_widget");
    // A running meter gets every frame. A stopped one gets a frame only when the first RMS value
    // is above -144: a list starting with -20 passes, one starting with -144 does not.
    bool pass = meter._running;
    if (!pass && rms_dbfs.typeId() == QMetaType::QVariantList) {
        // Read in place: this runs for every progress event.
        const auto* rms = static_cast<const QVariantList*>(rms_dbfs.constData());
        pass = !rms->isEmpty() && rms->at(0).toDouble() > -144.0;
    }
    if (pass) meter.on_levels_frame(channels, rms_dbfs, peak_dbfs, rms_hold_dbfs, peak_hold_dbfs, frame_index);
}

void TransportAbstractView::apply_meter_settings(const QVariantMap& settings) {
    need(_owner.meter_widget(), "meter_widget").apply_state(settings);
}

void TransportAbstractView::_show_now_playing_message(const QString& message) {
    const QString text = message.trimmed();
    // Blank text is dropped here, so it cannot replace a message that is still showing.
    if (text.isEmpty()) return;
    // A missing waveform view also ends up in the handler, so callers need not check for it.
    try {
        need(_owner.wave_widget(), "wave_widget")
            .show_message(text, QStringLiteral("info"), 1200, false, false, false, true);
    } catch (const std::exception&) {
        // The now-playing text is a notice; the rest of the update goes on without it.
    }
}

void TransportAbstractView::_flush_pending_now_playing_message() {
    // The text is copied and the field cleared before it is shown, so a waiting message appears at
    // most once even if showing it fails.
    const QString text = _pending_now_playing_message.trimmed();
    _pending_now_playing_message.clear();
    if (!text.isEmpty()) _show_now_playing_message(text);
}

void TransportAbstractView::_apply_media_cache_status_to_widgets(const QString& path, const QString& state,
                                                                 std::int64_t cached_bytes, std::int64_t total_bytes,
                                                                 const QVariantList& ranges_norm,
                                                                 const QString& message) {
    // The accessors are read directly and null is allowed, so a window without a mini player still
    // has its main view updated.
    WaveWidget* main_wave = _owner.wave_widget();
    MiniPlayerWindow* mini = _owner.tray_mini();
    WaveWidget* mini_wave = mini ? mini->wave_widget : nullptr;
    for (WaveWidget* w : {main_wave, mini_wave}) {
        if (!w) continue;
        try {
            w->set_media_cache_status(state, cached_bytes, total_bytes, ranges_norm, message, path);
        } catch (const std::exception&) {
            // One view's failure leaves the other served.
        }
    }
}

void TransportAbstractView::on_media_cache_progress(const QString& path, const QString& state,
                                                    std::int64_t cached_bytes, std::int64_t total_bytes,
                                                    const QVariantList& ranges_norm, const QString& message) {
    // Buffering sets the blocking flag and leaves a waiting now-playing text where it is. If
    // buffering_start is followed by caching, the first sets the flag, and the second clears it
    // and then shows the waiting text.
    if (state == QLatin1String("buffering_start") || state == QLatin1String("buffering_seek")) {
        _media_cache_blocking = true;
        _apply_media_cache_status_to_widgets(path, state, cached_bytes, total_bytes, ranges_norm, message);
    } else if (state == QLatin1String("caching") || state == QLatin1String("complete")) {
        _media_cache_blocking = false;
        _apply_media_cache_status_to_widgets(path, state, cached_bytes, total_bytes, ranges_norm, message);
        // Comes after the status has reached the views, so the now-playing text is shown on top of
        // the new state and not before it.
        _flush_pending_now_playing_message();
    } else if (state == QLatin1String("disabled") || state == QLatin1String("buffering_error")) {
        _media_cache_blocking = false;
        // Without a working cache the waiting text is dropped, so a later caching state does not
        // bring up an outdated title.
        _pending_now_playing_message.clear();
        _apply_media_cache_status_to_widgets(path, state, cached_bytes, total_bytes, ranges_norm, message);
    } else {
        // An unknown state is passed on to the views, but it changes neither the blocking flag nor
        // the waiting text.
        _apply_media_cache_status_to_widgets(path, state, cached_bytes, total_bytes, ranges_norm, message);
    }
}

void TransportAbstractView::on_transport_error(const QString& message) {
    // An empty message still gives the user a general text. The main view is served before the
    // mini player is looked up, so it shows the error even when the mini player is missing.
    const QString text = message.isEmpty() ? ui_values::PLAYBACK_ERROR : transport_text_tr(message);
    need(_owner.wave_widget(), "wave_widget").show_message(text, QStringLiteral("error"), 2500, false, false);
    MiniPlayerWindow& mini = need(_owner.tray_mini(), "tray.mini");
    need(mini.wave_widget, "tray.mini.wave_widget").show_message(text, QStringLiteral("error"), 2500, false, false);
}

}  // namespace vantoli
