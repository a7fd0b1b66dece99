// The transport's settings side: output device and format, the volumes and mutes of the two
// pairs, the level-meter settings, and the back-end list and switch. The gateway runs these
// commands on its command thread, one at a time, in arrival order.

#include <QCoreApplication>
#include <QtMath>
#include <algorithm>
#include <climits>
#include <cmath>

#include "vantoli/backend/playback_backend.h"
#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/transport/transport_bus_handler.h"
#include "vantoli/services/transport/transport_internal.h"
#include "vantoli/services/transport/transport_progress.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {

using namespace transport_detail;

namespace {

// The limits are applied in 64 bits before the cast, so a huge request ends at a limit instead of
// wrapping: 5000000000 with limits 0 and 100 gives 100. std::clamp needs lo to be no greater than
// hi.
int clamped(std::int64_t v, int lo, int hi) { return static_cast<int>(std::clamp<std::int64_t>(v, lo, hi)); }

}  // namespace

// ---------------------------------------------------------------- conversions shared with the blob

namespace transport_settings {

// Returns attack first, then release, both in dB per second; _meter_state_locked unpacks the pair
// in that order. Names are matched exactly, and a name not listed, including an empty one, gets
// the middle values 80 and 10.
std::pair<double, double> rms_preset(const QString& mode) {
    if (mode == "slow") return {30.0, 5.0};
    if (mode == "fast") return {140.0, 25.0};
    return {80.0, 10.0};
}

// The fallback here is the quickest pair, unlike rms_preset, whose fallback is the middle one.
// That is why "medium" has to be tested by name, while "fast" and unknown names both end at 200
// and 30.
std::pair<double, double> peak_preset(const QString& mode) {
    if (mode == "slow") return {80.0, 10.0};
    if (mode == "medium") return {140.0, 20.0};
    return {200.0, 30.0};
}

// An empty result means "no usable number", which apply_meter_values takes as "keep the old
// value". Numbers are converted directly and text is parsed; other types give no value.
std::optional<double> to_double(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return std::nullopt;
    double d = 0.0;
    if (number_kind(v) != NumberKind::None) {
        d = v.toDouble();
    } else if (v.typeId() == QMetaType::QString || v.typeId() == QMetaType::QByteArray) {
        bool ok = false;
        // Blanks around the number are allowed, and parsing follows the C locale: " 2.5 " gives
        // 2.5, while "2,5" is refused. Qt also parses "nan" and "inf" with success, so ok alone
        // does not prove a usable number and the finite test below is needed.
        d = v.toString().trimmed().toDouble(&ok);
        if (!ok) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Gains and meter ballistics feed the audio path: a value that is no number leaves the
    // setting as it was.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// Lists and maps are turned away before the conversion, and an exception from whole_number_of
// becomes an empty result. Callers therefore have one failure case to handle and need no try block
// of their own.
std::optional<std::int64_t> to_whole(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return std::nullopt;
    if (v.typeId() == QMetaType::QVariantList || v.typeId() == QMetaType::QVariantMap ||
        v.typeId() == QMetaType::QStringList || v.typeId() == QMetaType::QVariantHash)
        return std::nullopt;
    try {
        return whole_number_of(v);
    } catch (...) {
        return std::nullopt;
    }
}

// A number outside the int range is refused, not moved to the nearest limit as clamped does:
// 3000000000 gives no value. The comparison is made on the 64-bit number, because after the cast
// it could no longer detect the overflow.
std::optional<int> to_int32(const QVariant& v) {
    const auto w = to_whole(v);
    if (!w || *w < INT_MIN || *w > INT_MAX) return std::nullopt;
    return static_cast<int>(*w);
}

bool truth(const QVariant& v) { return !counts_as_empty(v); }

// Takes a partial map: a key that is absent leaves its field alone, and each key is judged by
// itself, so one bad number does not stop the others. Mode names are stored without being checked
// against the presets; an unknown one shows its effect later, when rms_preset or peak_preset falls
// back.
void apply_meter_values(TransportService::MeterSettings& m, const QVariantMap& s) {
    auto text_key = [&](const char* key, QString& field) {
        if (!s.contains(key)) return;
        // value() returns a temporary; binding it to a const reference keeps it alive to the end
        // of the lambda.
        const QVariant& v = s.value(key);
        if (counts_as_empty(v)) return;
        field = transport_payload::to_text(v);
    };
    auto double_key = [&](const char* key, double& field) {
        if (!s.contains(key)) return;
        if (auto d = to_double(s.value(key))) field = *d;
    };
    // Unlike the text keys, an empty value is not ignored here: if "enable" is present and counts
    // as empty, the meter is switched off.
    if (s.contains("enable")) m.enable = truth(s.value("enable"));
    double_key("span_db", m.span_db);
    double_key("bar_thickness", m.bar_thickness);
    text_key("rms_window_mode", m.rms_window_mode);
    if (s.contains("rms_window_n"))
        if (auto n = to_int32(s.value("rms_window_n"))) m.rms_window_n = *n;
    text_key("rms_smoothing_mode", m.rms_smoothing_mode);
    text_key("peak_smoothing_mode", m.peak_smoothing_mode);
    double_key("peak_hold_s", m.peak_hold_s);
    double_key("peak_fall_dbps", m.peak_fall_dbps);
    double_key("rms_hold_s", m.rms_hold_s);
    double_key("rms_fall_dbps", m.rms_fall_dbps);
}

}  // namespace transport_settings

using namespace transport_settings;

// ---------------------------------------------------------------- shared steps

void TransportService::_update_vst_format_locked(Lock& lock) {
    // The format is built in a local variable first, so a failure while the rate is worked out
    // leaves _vst_format untouched.
    VstFormat format;
    try {
        const auto s = _backend_settings_locked();
        format = {_effective_sample_rate_locked(lock), s->frames_per_buffer, _settings.out_channels};
    } catch (...) {
        // The effects keep their previous format; playback is not affected.
        log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "effects format update failed: " + current_error_text());
        return;
    }
    // The new format is stored while the lock is held, then handed to the effects from the local
    // copy with the lock released. Reading _vst_format after the release would be an unguarded
    // read.
    _vst_format = format;
    Unlocked unlocked(lock);
    _vst_set_processing_format(format.sample_rate, format.block_size, format.channels);
}

// Returns an empty list both when no provider exists and when listing fails, so callers cannot
// tell these cases apart from having no devices. The default number is set to -1 first, which
// gives it a defined value on every way out.
std::vector<OutputDevice> TransportService::_device_list_locked(Lock& lock, bool refresh, int* default_device) {
    if (default_device) *default_device = -1;
    const Prepare prepare = _backend_preparer_locked();
    // The lock stays released until the function returns, so nothing below may touch guarded
    // members. For the same reason the preparer is made beforehand, and callers must not rely on
    // guarded values they read before this call.
    Unlocked unlocked(lock);
    std::vector<OutputDevice> devs;
    std::shared_ptr<OutputDeviceProvider> provider;
    try {
        provider = _backend_manager->capability<OutputDeviceProvider>({.activate = true, .prepare = prepare});
        if (!provider) return {};
        devs = refresh ? provider->refresh_output_devices() : provider->list_output_devices();
    } catch (...) {
        log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "device list unavailable: " + current_error_text());
        return {};
    }
    if (default_device) {
        try {
            *default_device = provider->get_default_output_device();
        } catch (...) {
            // The list stands; only which of its devices is the default stays untold.
            log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "default device unknown: " + current_error_text());
        }
    }
    return devs;
}

// Brings the stored number, name and host API into line with the current list. If device 3 is
// stored as "Speakers" and the list now has that name and API at 5, the number becomes 5. If the
// name is found nowhere but number 3 still exists, the device at 3 is adopted under its own name.
// If neither is found, as with an empty list, the settings stay unchanged.
void TransportService::_resolve_device_names_locked(Lock& lock, const std::optional<std::vector<OutputDevice>>& given) {
    // A negative number means that no device is chosen, so there is nothing to resolve and the
    // list need not be read.
    if (_backend_settings_locked()->device_index < 0) return;
    const std::vector<OutputDevice> devs = given ? *given : _device_list_locked(lock);
    _backend_manager->update_settings({}, [&](PlaybackBackendSettings& s) {
        // Tested again because _device_list_locked releases the lock, so the choice may differ
        // from the one seen at the top.
        if (s.device_index < 0) return;
        const OutputDevice* at = nullptr;
        for (const OutputDevice& d : devs)
            if (d.device_index == s.device_index) {
                at = &d;
                break;
            }
        // Device numbers change between runs of the audio library: a stored name and host API
        // that now sit at another number keep the listener's device.
        if (!s.device_name.empty() && !(at && at->name == s.device_name && at->api_name == s.device_api_name)) {
            // The first entry with the same name and API wins. Twins do not make the choice jump
            // about: while the stored number still carries the stored name and API, this search is
            // skipped.
            for (const OutputDevice& d : devs)
                if (d.name == s.device_name && d.api_name == s.device_api_name) {
                    s.device_index = d.device_index;
                    return;
                }
        }
        // Reached when the stored name is empty, still fits its number, or is no longer in the
        // list. A selection stored without a name gets its name here.
        if (at) {
            s.device_name = at->name;
            s.device_api_name = at->api_name;
        }
    });
}

// ---------------------------------------------------------------- output settings

void TransportService::cmd_request_state() {
    // Commands that need both locks take _op_lock first and _lock second; the reverse order could
    // deadlock. _op_lock stays held while Unlocked gives up _lock, so another command that takes
    // it cannot slip into the middle of this one.
    OpLock op(_op_lock);
    Lock lock(_lock);
    if (_closed) return;
    // Resolving comes before the snapshot, so the interfaces are shown the device number as it is
    // now and not one from an earlier run.
    _resolve_device_names_locked(lock, std::nullopt);
    _emit_state_snapshot();
    _emit_meter_settings();
    _emit_playback_state();
    _emit_backends_locked();
}

void TransportService::cmd_request_devices() {
    OpLock op(_op_lock);
    Lock lock(_lock);
    if (_closed) return;
    // The listener asks for the list: it is read again, not answered from the one kept.
    _publish_device_list_locked(lock, true);
}

// One reading of the list serves both steps: the stored choice is resolved against the same
// devices that are published, so the two cannot disagree about a number.
void TransportService::_publish_device_list_locked(Lock& lock, bool refresh) {
    int default_device = -1;
    const std::vector<OutputDevice> devs = _device_list_locked(lock, refresh, &default_device);
    _resolve_device_names_locked(lock, devs);
    // Each device says whether it is the one played on while none is chosen, so an interface
    // can mark the device in use then too.
    QVariantList list;
    // Each row holds name, host API, output channel count, device number and a default flag of 1
    // or 0, in that order. If the default is unknown it is -1, and no device with a real number is
    // flagged.
    for (const OutputDevice& d : devs)
        list << QVariant(QVariantList{to_q(d.name), to_q(d.api_name), d.max_output_channels, d.device_index,
                                      d.device_index == default_device ? 1 : 0});
    // The explicit QVariant keeps the rows together as a single argument of the event.
    _publish(T_UI, TRE_DEVICES_LIST, QVariantList{QVariant(list)});
}

void TransportService::cmd_request_device_selected() {
    OpLock op(_op_lock);
    Lock lock(_lock);
    if (_closed) return;
    _resolve_device_names_locked(lock, std::nullopt);
    _emit_state_snapshot();
}

void TransportService::cmd_select_device_index(std::int64_t device_index) {
    OpLock op(_op_lock);
    Lock lock(_lock);
    if (_closed) return;
    const std::vector<OutputDevice> devs = _device_list_locked(lock);
    _select_device_index_locked(lock, device_index, devs);
}

void TransportService::_select_device_index_locked(Lock& lock, std::int64_t device_index,
                                                   const std::vector<OutputDevice>& devs) {
    // -1 is what an interface sends with no index at all (the page's command without one): it
    // selects nothing. Every other number is looked up, so one below -1 or past the largest int
    // is refused like any number the list does not hold, instead of being dropped unseen.
    if (device_index == -1) return;
    const auto s = _backend_manager->settings();
    if (device_index == s->device_index) return;
    // The comparison is made in 64 bits, so an oversized request cannot match a device by losing
    // its upper bits. Once a match is found, the number is known to fit an int and the later cast
    // loses nothing.
    const auto found = std::find_if(devs.begin(), devs.end(),
                                    [&](const OutputDevice& d) { return d.device_index == device_index; });
    if (found == devs.end()) {
        // A number the device list does not hold would be stored, saved with the state and fail
        // every start until the listener picks another: it is refused, and the interfaces are
        // told why and shown the device that stays selected.
        const QString text =
            QCoreApplication::translate("TransportService", "There is no output device number %1; "
                                                            "the output stays on %2.")
                .arg(static_cast<qlonglong>(device_index))
                .arg(s->device_name.empty() ? QCoreApplication::translate("TransportService", "the default device")
                                            : to_q(s->device_name));
        log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", text.toStdString());
        _publish(T_UI, TRE_ERROR, QVariantList{text});
        _emit_state_snapshot();
        return;
    }
    const std::string name = found->name, api = found->api_name;
    // Number, name and host API are changed in one update, because _resolve_device_names_locked
    // treats a name that does not belong to the number as a device that has moved.
    _backend_manager->update_settings({}, [&](PlaybackBackendSettings& x) {
        x.device_index = static_cast<int>(device_index);
        x.device_name = name;
        x.device_api_name = api;
    });
    _state_changed_locked();
    _restart_if_playing_locked(lock);
    _emit_state_snapshot();
}

void TransportService::cmd_set_output_sample_rate(std::int64_t sample_rate) {
    OpLock op(_op_lock);
    Lock lock(_lock);
    if (_closed) return;
    // The limit is applied before the comparison, so a request beyond the range does nothing when
    // the setting already stands at that limit.
    const int rate = clamped(sample_rate, SAMPLE_RATE_MIN, SAMPLE_RATE_MAX);
    const auto s = _backend_manager->settings();
    if (rate == s->output_sample_rate) return;
    _backend_manager->update_settings({}, [&](PlaybackBackendSettings& x) { x.output_sample_rate = rate; });
    _state_changed_locked();
    // The effects get their new format before playback restarts, so the restarted audio does not
    // meet effects still set for the old rate.
    _update_vst_format_locked(lock);
    _restart_if_playing_locked(lock);
    _emit_state_snapshot();
}

void TransportService::cmd_set_resample_enabled(bool enabled) {
    OpLock op(_op_lock);
    Lock lock(_lock);
    if (_closed) return;
    const auto s = _backend_manager->settings();
    if (enabled == s->resample_enabled) return;
    _backend_manager->update_settings({}, [&](PlaybackBackendSettings& x) { x.resample_enabled = enabled; });
    _state_changed_locked();
    // The effects follow the effective sample rate, not the output_sample_rate setting itself, so
    // the format is worked out again although no rate was set here.
    _update_vst_format_locked(lock);
    _restart_if_playing_locked(lock);
    _emit_state_snapshot();
}

void TransportService::cmd_set_block_size(std::int64_t block_size) {
    OpLock op(_op_lock);
    Lock lock(_lock);
    if (_closed) return;
    const int frames = clamped(block_size, BLOCK_SIZE_MIN, BLOCK_SIZE_MAX);
    const auto s = _backend_manager->settings();
    if (frames == s->frames_per_buffer) return;
    _backend_manager->update_settings({}, [&](PlaybackBackendSettings& x) { x.frames_per_buffer = frames; });
    _state_changed_locked();
    // The block size is part of the effects format too, so it is passed on before the restart, as
    // with the sample rate.
    _update_vst_format_locked(lock);
    _restart_if_playing_locked(lock);
    _emit_state_snapshot();
}

void TransportService::cmd_set_ring_capacity_frames(std::int64_t ring_capacity_frames) {
    OpLock op(_op_lock);
    Lock lock(_lock);
    if (_closed) return;
    // Despite the parameter's name the value is handled as seconds: it is held to the limits in
    // seconds and stored in buffer_capacity_seconds. The frame count is derived below.
    const int seconds = clamped(ring_capacity_frames, CAPACITY_SEC_MIN, CAPACITY_SEC_MAX);
    const auto s = _backend_manager->settings();
    if (seconds == s->buffer_capacity_seconds) return;
    // The updated settings are returned, so the block size and rate used below belong to the same
    // state as the new capacity.
    const auto now = _backend_manager->update_settings(
        {}, [&](PlaybackBackendSettings& x) { x.buffer_capacity_seconds = seconds; });
    _state_changed_locked();
    const int frames = now->frames_per_buffer;
    // Multiplied in 64 bits and cut to INT_MAX when passed on. For example, 10 seconds at 48000 Hz
    // give 480000 frames.
    const auto capacity = static_cast<std::int64_t>(seconds) * now->output_sample_rate;
    const Prepare prepare = _backend_preparer_locked();
    {
        // The inner block ends the release before the restart, which needs the lock held again.
        Unlocked unlocked(lock);
        try {
            auto tuning = _backend_manager->capability<BufferTuningProvider>({.activate = true, .prepare = prepare});
            if (tuning) tuning->configure_buffers(frames, static_cast<int>(std::min<std::int64_t>(capacity, INT_MAX)));
        } catch (...) {
            // The capacity is in the settings the next start reads.
            log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "buffer tuning refused: " + current_error_text());
        }
    }
    _restart_if_playing_locked(lock);
    _emit_state_snapshot();
}

// ---------------------------------------------------------------- volumes and mutes

// A volume that changed is announced like a mute, so every user interface shows the volume that
// plays, whichever of them set it.
void TransportService::cmd_set_volume(std::int64_t value_0_100) {
    OpLock op(_op_lock);
    Lock lock(_lock);
    if (_closed) return;
    // Whole percent becomes a linear factor: 50 gives 0.5, and 130 is first limited to 100 and
    // gives 1.0.
    const double gain = clamped(value_0_100, 0, 100) / 100.0;
    // An exact comparison of doubles is enough, since the same percent divided by 100 gives the
    // same result each time. It decides only about the snapshot; the gain is handed to the engine
    // even when it is unchanged.
    const bool changed = gain != _settings.gain_a;
    _settings.gain_a = gain;
    _state_changed_locked();
    _apply_engine_controls_locked(lock);
    if (changed) _emit_state_snapshot();
}

void TransportService::cmd_set_volume_back(std::int64_t value_0_200) {
    OpLock op(_op_lock);
    Lock lock(_lock);
    if (_closed) return;
    // This pair may be amplified: the limit is 200 percent, so 150 gives a gain of 1.5.
    const double gain = clamped(value_0_200, 0, 200) / 100.0;
    const bool changed = gain != _settings.gain_b;
    _settings.gain_b = gain;
    _state_changed_locked();
    _apply_engine_controls_locked(lock);
    if (changed) _emit_state_snapshot();
}

void TransportService::cmd_set_mute_value(std::int64_t value) {
    OpLock op(_op_lock);
    Lock lock(_lock);
    if (_closed) return;
    // A negative value flips the current state, 0 unmutes and a positive value mutes. With the
    // pair muted, -1 makes it audible and a second -1 mutes it again.
    _settings.mute_a = value < 0 ? !_settings.mute_a : value != 0;
    _state_changed_locked();
    _apply_engine_controls_locked(lock);
    _emit_state_snapshot();
}

void TransportService::cmd_set_back_mute_value(std::int64_t value) {
    OpLock op(_op_lock);
    Lock lock(_lock);
    if (_closed) return;
    _settings.mute_b = value < 0 ? !_settings.mute_b : value != 0;
    _state_changed_locked();
    _apply_engine_controls_locked(lock);
    _emit_state_snapshot();
}

// A bool maps to 1 or 0 and never to a negative number, so this form sets the state and cannot
// toggle it.
void TransportService::cmd_set_mute(bool muted) { cmd_set_mute_value(muted ? 1 : 0); }

void TransportService::cmd_set_back_mute(bool muted) { cmd_set_back_mute_value(muted ? 1 : 0); }

// ---------------------------------------------------------------- level meter

MeterState TransportService::_meter_state_locked() const {
    // The stored mode names are turned into rates here, so the meter receives numbers and not
    // names. The span, bar thickness and window mode are left out of this state; they go to the
    // interfaces through _emit_meter_settings.
    const auto [rms_attack, rms_release] = rms_preset(_meter.rms_smoothing_mode);
    const auto [peak_attack, peak_release] = peak_preset(_meter.peak_smoothing_mode);
    MeterState state = MeterState::object();
    state["enabled"] = _meter.enable;
    state["rms_window_packets"] = _meter.rms_window_n;
    state["rms_attack_dbps"] = rms_attack;
    state["rms_release_dbps"] = rms_release;
    state["peak_attack_dbps"] = peak_attack;
    state["peak_release_dbps"] = peak_release;
    state["rms_hold_s"] = _meter.rms_hold_s;
    state["rms_fall_dbps"] = _meter.rms_fall_dbps;
    state["peak_hold_s"] = _meter.peak_hold_s;
    state["peak_fall_dbps"] = _meter.peak_fall_dbps;
    return state;
}

void TransportService::cmd_set_meter_settings(const QVariantMap& settings) {
    OpLock op(_op_lock);
    Lock lock(_lock);
    if (_closed) return;
    apply_meter_values(_meter, settings);
    _state_changed_locked();
    // The state is built while the lock is held, so the provider call below works on a copy and
    // reads nothing from _meter.
    const MeterState state = _meter_state_locked();
    const Prepare prepare = _backend_preparer_locked();
    {
        Unlocked unlocked(lock);
        try {
            auto meter = _backend_manager->capability<MeterProvider>({.activate = true, .prepare = prepare});
            if (meter) meter->meter_apply_state(state);
        } catch (...) {
            // The settings stay stored and are echoed; the meter keeps its previous ballistics.
            log_line(_logger, LogLevel::Warning, "[TRANSPORT] ", "meter settings refused: " + current_error_text());
        }
    }
    _emit_meter_settings();
}

// Reads _meter directly, so the caller must hold the lock. The keys are the same ones
// apply_meter_values accepts, so an interface can send the map back, whole or in part.
void TransportService::_emit_meter_settings() {
    const QVariantMap m{{"enable", _meter.enable},
                        {"span_db", _meter.span_db},
                        {"bar_thickness", _meter.bar_thickness},
                        {"rms_window_mode", _meter.rms_window_mode},
                        {"rms_window_n", _meter.rms_window_n},
                        {"rms_smoothing_mode", _meter.rms_smoothing_mode},
                        {"peak_smoothing_mode", _meter.peak_smoothing_mode},
                        {"peak_hold_s", _meter.peak_hold_s},
                        {"peak_fall_dbps", _meter.peak_fall_dbps},
                        {"rms_hold_s", _meter.rms_hold_s},
                        {"rms_fall_dbps", _meter.rms_fall_dbps}};
    _publish(T_UI, TRE_METER_SETTINGS, QVariantList{QVariant(m)});
}

// ---------------------------------------------------------------- back ends

void TransportService::cmd_request_backends() {
    // Takes _lock alone, as nothing is changed and no device or engine is called. The request
    // therefore need not wait for an operation that holds _op_lock with _lock released.
    Lock lock(_lock);
    _emit_backends_locked();
}

// Publishes three arguments: the descriptors, the selected id and whether a switch is running.
// Back ends that are not available are listed too, with their reason.
void TransportService::_emit_backends_locked() {
    QVariantList descriptors;
    for (const BackendDescriptor& d : _backend_manager->descriptors()) {
        const BackendCapabilities& c = d.capabilities;
        const QVariantMap caps{{"output_devices", c.output_devices}, {"meter", c.meter},
                               {"effects", c.effects},               {"mixer", c.mixer},
                               {"buffer_tuning", c.buffer_tuning},   {"media_cache", c.media_cache},
                               {"live_streams", c.live_streams}};
        descriptors << QVariant(QVariantMap{{"backend_id", to_q(d.backend_id)},
                                            {"display_name", to_q(d.display_name)},
                                            {"available", d.available},
                                            {"unavailable_reason", to_q(d.unavailable_reason)},
                                            {"capabilities", caps}});
    }
    _publish(T_UI, TRE_BACKENDS_CHANGED,
             QVariantList{QVariant(descriptors), to_q(_backend_manager->selected_backend_id()),
                          _backend_manager->switching()});
}

void TransportService::cmd_set_backend(const QString& backend_id) {
    OpLock op(_op_lock);
    Lock lock(_lock);
    if (_closed) return;
    _set_backend_locked(lock, backend_id);
}

void TransportService::_set_backend_locked(Lock& lock, const QString& backend_id) {
    // Blanks and letter case in the request are ignored, but the ids it is compared with are taken
    // as they are, so an id has to be lower case to be selectable.
    const std::string requested = to_std(backend_id.trimmed().toLower());
    if (requested == _backend_manager->selected_backend_id()) {
        // Asking for the selected back end starts no switch, but the list is published again so
        // the sender gets an answer.
        _emit_backends_locked();
        return;
    }
    const auto available = _backend_manager->available_backend_ids();
    // An id that is known but not available is refused here with the same message as an unknown
    // one.
    if (std::find(available.begin(), available.end(), requested) == available.end()) {
        _publish(T_UI, TRE_ERROR, QVariantList{QString("Unknown playback backend: ") + to_q(requested)});
        return;
    }
    if (_backend_manager->switching()) {
        _publish(T_UI, TRE_ERROR, QVariantList{QStringLiteral("Playback backend switch is already in progress")});
        return;
    }
    const bool was_playing = _pb.state == TR_STATE_PLAYING;
    // The stored position is the segment start plus the progress in it: a start of 60 and 5
    // seconds played give 65. While playing, a running engine's own position replaces this sum.
    double position = _pb.seg_start_sec + _pb.position_sec;
    if (was_playing) {
        const PlaybackSnapshot snap = _snapshot_locked(lock);
        if (snap.running) position = snap.position_sec;
    }
    SwitchOptions options;
    // Both requests carry the same position, one for the present back end in case the switch fails
    // and one for the new one. If nothing plays, neither is made and the switch has no playback to
    // resume.
    if (was_playing && !_pb.path.isEmpty()) {
        options.rollback_request = _playback_request_locked(position, to_q(_backend_manager->selected_backend_id()));
        options.resume_request = _playback_request_locked(position, to_q(requested));
    }
    options.prepare = _backend_preparer_locked();
    // The callback holds a weak pointer, so a pending switch does not keep the transport alive; if
    // the transport is gone by then, the result is dropped.
    std::weak_ptr<TransportService> weak = weak_from_this();
    options.completed = [weak, was_playing](const BackendSwitchResult& result) {
        if (auto self = weak.lock()) self->_backend_switch_completed(result, was_playing);
    };
    bool started = false;
    {
        // The manager is called without _lock, but _op_lock stays held. A completion arriving on
        // another thread has to wait for it, so it cannot be handled before this command has
        // published the started switch.
        Unlocked unlocked(lock);
        started = _backend_manager->switch_async(requested, std::move(options));
    }
    if (started) {
        _state_changed_locked();
        _emit_backends_locked();
    }
}

void TransportService::_backend_switch_completed(const BackendSwitchResult& result, bool was_playing) {
    OpLock op(_op_lock);
    Lock lock(_lock);
    // Done for success and failure alike, since either outcome can leave a different back end
    // active from the one the effects were last connected to.
    _connect_active_effects_locked(lock);
    // The resume request set the effects up for the requested back end; after a failure the
    // previous one plays again with its own format.
    _update_vst_format_locked(lock);
    if (result.success) {
        if (was_playing) _await_first_audio_locked();
        _emit_state_snapshot();
        // A closed transport activates nothing again.
        if (!_closed) _publish_device_list_locked(lock);
    } else {
        _publish(T_UI, TRE_ERROR, QVariantList{QString("Playback backend switch failed: ") + to_q(result.error)});
    }
    // Published last for both outcomes, so the interfaces learn which back end is selected now
    // that the switch has ended.
    _emit_backends_locked();
    _progress->wake();
}

}  // namespace vantoli
