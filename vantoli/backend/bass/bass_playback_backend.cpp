/*
 * Plays one source at a time through BASS and reports its state as snapshots. A start resets the
 * old stream, initialises the device if its index or rate changed, creates the source, attaches
 * the real-time bridge to both the source and the device's final mix, seeks, and then plays.
 * `_lock` covers stream and device changes and may be held during network waits; `_published`,
 * under its own lock, keeps the last snapshot readable meanwhile, and `_interrupt_lock` lets
 * another thread cancel a start. Methods ending in `_locked` expect the caller to hold `_lock`.
 */
#include "vantoli/backend/bass/bass_playback_backend.h"

#include <QVariantMap>
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "vantoli/backend/bass/bass_cache_file.h"
#include "vantoli/backend/ffav/signal_meter.h"
#include "vantoli/core/json_variant.h"

namespace vantoli {

namespace {

#ifdef _WIN32
constexpr const char* kDeviceApiName = "Windows WASAPI (BASS)";
#else
constexpr const char* kDeviceApiName = "ALSA (BASS)";
#endif

// Nearest integer, halves to even (the default rounding mode).
long long round_even(double value) { return static_cast<long long>(std::nearbyint(value)); }

// Gives an empty string for a missing or null option; other non-string values come back as JSON
// text, so the number 5 becomes "5".
std::string option_text(const nlohmann::ordered_json& options, const char* key) {
    if (!options.is_object() || !options.contains(key)) return {};
    const auto& v = options[key];
    if (v.is_null()) return {};
    return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

BassPlaybackBackend::BassPlaybackBackend(PlaybackBackendSettingsSlotPtr settings, const BackendDependencies& dependencies)
    : _settings(settings ? std::move(settings) : std::make_shared<PlaybackBackendSettingsSlot>()),
      _media_cache(dependencies.media_cache) {
    const PlaybackBackendSettingsPtr st = _settings->get();
    _api = std::make_unique<BassApi>(option_text(st->options, "bass_dll"));
    _meter = std::make_unique<SignalMeter>(2);
    _rt = std::make_unique<BassRtBridge>(16384);
    _rt->set_meter(_meter.get());
    _sample_rate = st->output_sample_rate;
    _frames_per_buffer = st->frames_per_buffer;
    // Multiplied in 64 bits and then clamped, so a large setting cannot overflow `int`; 2 seconds
    // at 48000 Hz give 96000 frames.
    _buffer_capacity_frames = static_cast<int>(std::clamp<long long>(
        static_cast<long long>(st->buffer_capacity_seconds) * st->output_sample_rate, 0,
        std::numeric_limits<int>::max()));
}

BassPlaybackBackend::~BassPlaybackBackend() {
    try {
        // BASS must call none of this object's callbacks once it is gone.
        close();
    } catch (...) {
        // A destructor has no one to report to; close already released what it could.
    }
}

// ---------------------------------------------------------------- options and initialisation

std::int64_t BassPlaybackBackend::option_value(const nlohmann::ordered_json& options, const char* key,
                                               std::int64_t fallback) {
    // Reads a setting as a non-negative whole number. A missing key gives the fallback, but a key
    // that is present with a null value throws TypeError. Negative results, a negative fallback
    // included, become 0: -3 gives 0, and 12.9 is cut to 12.
    if (!options.is_object() || !options.contains(key)) return std::max<std::int64_t>(0, fallback);
    const auto& v = options[key];
    std::int64_t value = 0;
    if (v.is_boolean()) {
        value = v.get<bool>() ? 1 : 0;
    } else if (v.is_number_unsigned()) {
        value = static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(),
                                                                  std::numeric_limits<std::int64_t>::max()));
    } else if (v.is_number_integer()) {
        value = v.get<std::int64_t>();
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) throw ValueError(std::string("option ") + key + " is not a finite number");
        // Converting a double outside the int64 range is undefined, so values near the limits are
        // pinned before the cast.
        value = d >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                            : (d <= -9.2e18 ? std::numeric_limits<std::int64_t>::min() : static_cast<std::int64_t>(d));
    } else if (v.is_string()) {
        const std::string raw = v.get<std::string>();
        // Blanks around the text are dropped, then an optional sign and at least one digit are
        // required: " +40 " gives 40, while "1.5" and "-" throw. The full check comes first
        // because `std::stoll` would accept "12ms" as 12.
        const auto first = raw.find_first_not_of(" \t\r\n\f\v");
        const auto last = raw.find_last_not_of(" \t\r\n\f\v");
        const std::string text = first == std::string::npos ? std::string() : raw.substr(first, last - first + 1);
        std::size_t digits_from = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
        const bool whole = text.size() > digits_from &&
                           std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits_from), text.end(),
                                       [](char c) { return c >= '0' && c <= '9'; });
        if (!whole) throw ValueError(std::string("option ") + key + " is not a whole number: \"" + raw + "\"");
        try {
            value = std::stoll(text);
        } catch (const std::out_of_range&) {
            value = text[0] == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        }
    } else {
        throw TypeError(std::string("option ") + key + " must be a number, not " + v.type_name());
    }
    return std::max<std::int64_t>(0, value);
}

void BassPlaybackBackend::_set_config(std::uint32_t option, std::int64_t value) {
    // BASS takes 32-bit config values; clamping keeps a larger option from wrapping round to a
    // small one, as 4294967297 would to 1.
    const auto v = static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, 0xFFFFFFFFLL));
    _api->require(_api->dll.BASS_SetConfig(option, v), "BASS_SetConfig(" + std::to_string(option) + ")");
}

void BassPlaybackBackend::_free_device_locked() {
    // The fields go back to "not initialised" whatever the two calls do.
    const int device = _initialized_device;
    _initialized = false;
    _initialized_device = -2;
    _initialized_rate = 0;
    // BASS_Free acts on the calling thread's current device, so a known index is selected first.
    if (device >= 0) _api->dll.BASS_SetDevice(static_cast<std::uint32_t>(device));
    _api->dll.BASS_Free();
}

// Keeps the open device when index and rate both match; otherwise frees an open one and
// initialises anew. The fields recording the device are set after BASS_Init succeeds, so a failure
// leaves the backend marked uninitialised and the next start tries again.
void BassPlaybackBackend::_ensure_initialized_locked(int sample_rate) {
    const PlaybackBackendSettingsPtr st = _settings->get();
    int device = st->device_index;
    if (device < 0) device = -1;
    if (_initialized && _initialized_device == device && _initialized_rate == sample_rate) return;
    if (_initialized) _free_device_locked();

    // The default update period follows the duration of one buffer, kept within 5 to 100 ms: 1024
    // frames at 48000 Hz last 21.33 ms and give 21, while 128 frames last 2.67 ms and are raised
    // to 5.
    const double per_buffer_ms = 1000.0 * _frames_per_buffer.load() / std::max(1, sample_rate);
    const auto derived_period = std::min<long long>(100, std::max<long long>(5, round_even(per_buffer_ms)));
    const nlohmann::ordered_json& options = st->options;
    _set_config(BASS_CONFIG_BUFFER, option_value(options, "playback_buffer_ms", 500));
    _set_config(BASS_CONFIG_UPDATEPERIOD, option_value(options, "update_period_ms", derived_period));
    _set_config(BASS_CONFIG_DEV_BUFFER, option_value(options, "device_buffer_ms", 30));
    _set_config(BASS_CONFIG_FLOATDSP, 1);
    _set_config(BASS_CONFIG_DOWNMIX, 0);
    _set_config(BASS_CONFIG_OGG_PRESCAN, 0);
    _set_config(BASS_CONFIG_NET_SEEK, 1);
    _set_config(BASS_CONFIG_NET_PREBUF, option_value(options, "network_prebuffer_percent", 5));
    _set_config(BASS_CONFIG_NET_BUFFER, option_value(options, "network_buffer_ms", 5000));
    _set_config(BASS_CONFIG_NET_TIMEOUT, option_value(options, "network_timeout_ms", 15000));
    _set_config(BASS_CONFIG_NET_READTIMEOUT, option_value(options, "network_read_timeout_ms", 15000));

    _api->require(_api->dll.BASS_Init(device, static_cast<std::uint32_t>(sample_rate),
                                      BASS_DEVICE_STEREO | BASS_DEVICE_FREQ, nullptr, nullptr),
                  "BASS_Init");
    _initialized = true;
    _initialized_device = device;
    _initialized_rate = sample_rate;
}

// ---------------------------------------------------------------- start

void BassPlaybackBackend::start(const PlaybackRequest& request) {
    // Stored before `_lock` is taken, under a lock of its own, so `interrupt_start` can cancel
    // without waiting for this start to finish.
    CancelToken interrupt;
    {
        std::lock_guard g(_interrupt_lock);
        _start_interrupt = interrupt;
    }
    // Once this start is over, a late interruption must not reach the stream it opened.
    struct RetireInterrupt {
        BassPlaybackBackend* self;
        ~RetireInterrupt() {
            std::lock_guard g(self->_interrupt_lock);
            self->_start_interrupt = CancelToken();
        }
    } retire{this};

    std::lock_guard lock(_lock);
    _reset_stream_locked();
    _last_error.clear();
    _source_duration_sec = std::max(0.0, request.source_duration_sec);
    _last_position_sec = std::max(0.0, request.start_position_sec);
    _live_stream = false;
    _media_cache_active.reset();
    const int requested_rate = request.output_sample_rate.value_or(0);
    // A missing or zero rate falls back to 48000 and a negative one becomes 1. The device's real
    // rate replaces this value after initialisation.
    _sample_rate = std::max(1, requested_rate == 0 ? 48000 : requested_rate);
    _frames_per_buffer = std::max(1, request.frames_per_buffer);
    _buffer_capacity_frames = std::max(1, request.buffer_capacity_frames);
    // Published before the slow steps: a `snapshot` call that finds `_lock` taken then sees the
    // new request's position and duration, not the previous stream's.
    _publish(_idle_snapshot_locked());

    _ensure_initialized_locked(_sample_rate);

    try {
        _start_guarded_locked(request, interrupt);
    } catch (const std::exception& e) {
        _last_error = e.what();
        _reset_stream_locked();
        _publish(_idle_snapshot_locked());
        throw;
    } catch (...) {
        _last_error = "unknown error while starting BASS playback";
        _reset_stream_locked();
        _publish(_idle_snapshot_locked());
        throw;
    }
    _publish(_snapshot_locked());
}

// Runs the steps that follow device initialisation; when one throws, `start` resets the stream.
// The bridge is configured before its callbacks are attached, and both callbacks are in place
// before the channel plays.
void BassPlaybackBackend::_start_guarded_locked(const PlaybackRequest& request, const CancelToken& interrupt) {
    const std::uint32_t stream = _create_source_locked(request.source, interrupt);
    _stream = stream;

    BASS_CHANNELINFO info{};
    _api->require(_api->dll.BASS_ChannelGetInfo(stream, &info), "BASS_ChannelGetInfo");
    _source_channels = std::max<int>(1, static_cast<int>(std::min<std::uint32_t>(info.chans, 64)));

    _update_duration_locked(stream);

    BASS_INFO device_info{};
    _api->require(_api->dll.BASS_GetInfo(&device_info), "BASS_GetInfo");
    // The device may run at another rate than requested. With 44100 asked and 48000 delivered, the
    // bridge and the ramp length use 48000 while `_initialized_rate` stays 44100, so asking for
    // 44100 again does not reopen the device.
    if (device_info.freq != 0)
        _sample_rate = static_cast<int>(std::min<std::uint32_t>(device_info.freq, std::numeric_limits<int>::max()));
    _output_channels = 2;

    // A live stream has no position to start from: it plays from where it is now.
    const double start_position = _live_stream ? 0.0 : request.start_position_sec;
    if (_live_stream) _last_position_sec = 0.0;

    _rt->configure(_source_channels, _output_channels, _sample_rate, std::max(16384, _frames_per_buffer.load()));
    _rt->begin_output_epoch(_transition_frames_locked());
    _rt->set_transport(start_position, true);

    _api->require(_api->dll.BASS_ChannelSetAttribute(stream, BASS_ATTRIB_DOWNMIX, 0.0f),
                  "BASS_ChannelSetAttribute(DOWNMIX)");
    // The option is in milliseconds but the attribute in seconds: 250 becomes 0.25, and the
    // default is 0.
    const std::int64_t channel_buffer_ms = option_value(_settings->get()->options, "channel_buffer_ms", 0);
    _api->require(_api->dll.BASS_ChannelSetAttribute(stream, BASS_ATTRIB_BUFFER,
                                                     static_cast<float>(channel_buffer_ms / 1000.0)),
                  "BASS_ChannelSetAttribute(BUFFER)");

    _source_dsp = _api->dll.BASS_ChannelSetDSPEx(stream, reinterpret_cast<void*>(_rt->source_callback_ptr()),
                                                 reinterpret_cast<void*>(_rt->user_ptr()), 100, BASS_DSP_FLOAT);
    if (_source_dsp == 0) throw BassError("BASS_ChannelSetDSPEx(source mixer)", _api->error_code());

    // STREAMPROC_DEVICE gives a handle on the device's final mix, so the output DSP processes the
    // sound after the source DSP has worked on it.
    _output_mix = _api->dll.BASS_StreamCreate(0, 0, 0, STREAMPROC_DEVICE, nullptr);
    if (_output_mix == 0) throw BassError("BASS_StreamCreate(STREAMPROC_DEVICE)", _api->error_code());

    // Counted as attached before BASS may call it, so the effects chain is never freed under it.
    _rt->rt().set_output_attached(true);
    _output_dsp = _api->dll.BASS_ChannelSetDSPEx(_output_mix, reinterpret_cast<void*>(_rt->output_callback_ptr()),
                                                 reinterpret_cast<void*>(_rt->user_ptr()), 0, BASS_DSP_FLOAT);
    if (_output_dsp == 0) {
        // The BASS error code is read first, before another call can replace it; the attached mark
        // is then withdrawn, because no callback was installed.
        const int code = _api->error_code();
        _rt->rt().set_output_attached(false);
        throw BassError("BASS_ChannelSetDSPEx(VST/output)", code);
    }

    // Done before playback starts, so the first sound comes from the requested position. A refused
    // seek fails the whole start.
    if (start_position > 0.0 && !_seek_locked(start_position))
        throw BassError("BASS_ChannelSetPosition", _api->error_code());

    _api->require(_api->dll.BASS_Start(), "BASS_Start");
    _api->require(_api->dll.BASS_ChannelPlay(stream, 0), "BASS_ChannelPlay");
    _started = true;
    _stopping = false;
    _output_started = false;
}

// Takes the short `_interrupt_lock` and not `_lock`, which a running start holds. With no start in
// progress it cancels a token that no start watches, so nothing happens.
void BassPlaybackBackend::interrupt_start() noexcept {
    CancelToken token;
    {
        std::lock_guard g(_interrupt_lock);
        token = _start_interrupt;
    }
    token.cancel();
}

// ---------------------------------------------------------------- seeking, position, stop

int BassPlaybackBackend::_transition_frames_locked() const {
    return static_cast<int>(std::max<long long>(32, round_even(std::max(1, _sample_rate) * CROSSMERE_RAMP_SEC)));
}

// Tries the exact seek first and then looser modes, stopping at the first one BASS accepts. The
// bridge and `_last_position_sec` change after that acceptance, so a refused seek leaves both as
// they were. Without a stream, or on a live one, it returns false at once.
bool BassPlaybackBackend::_seek_locked(double position_sec) {
    if (_stream == 0 || _live_stream) return false;
    const double target_sec = std::max(0.0, position_sec);
    const std::uint64_t target = _api->dll.BASS_ChannelSeconds2Bytes(_stream, target_sec);
    if (target == BASS_UINT64_ERROR) return false;
    std::vector<std::uint32_t> modes = {BASS_POS_BYTE | BASS_POS_FLUSH, BASS_POS_BYTE | BASS_POS_FLUSH | BASS_POS_INEXACT};
    // Scanning reads the file up to the target: never through the media cache.
    if (!_cached_file) modes.push_back(BASS_POS_BYTE | BASS_POS_FLUSH | BASS_POS_SCAN | BASS_POS_INEXACT);
    for (const std::uint32_t mode : modes) {
        if (_api->dll.BASS_ChannelSetPosition(_stream, target, mode) == 0) continue;
        _rt->begin_output_epoch(_transition_frames_locked());
        _last_position_sec = target_sec;
        _rt->set_transport(target_sec, true);
        return true;
    }
    return false;
}

// Keeps the last good position when BASS reports an error, which for BASS_ChannelBytes2Seconds is
// a negative value; without a stream it returns the stored one.
double BassPlaybackBackend::_capture_position_locked() {
    if (_stream == 0) return _last_position_sec;
    const std::uint64_t position = _api->dll.BASS_ChannelGetPosition(_stream, BASS_POS_BYTE);
    if (position != BASS_UINT64_ERROR) {
        const double seconds = _api->dll.BASS_ChannelBytes2Seconds(_stream, position);
        if (seconds >= 0.0) _last_position_sec = seconds;
    }
    return _last_position_sec;
}

bool BassPlaybackBackend::seek(double position_sec) {
    std::lock_guard lock(_lock);
    const bool moved = _seek_locked(position_sec);
    if (moved) _publish(_snapshot_locked());
    return moved;
}

void BassPlaybackBackend::stop() {
    std::lock_guard lock(_lock);
    // Read while the stream still exists: the idle snapshot published below takes its position
    // from `_last_position_sec`.
    _capture_position_locked();
    _reset_stream_locked();
    _publish(_idle_snapshot_locked());
}

// ---------------------------------------------------------------- snapshot and close

PlaybackSnapshot BassPlaybackBackend::_idle_snapshot_locked() const {
    PlaybackSnapshot s;
    s.position_sec = _last_position_sec;
    s.source_duration_sec = _source_duration_sec;
    s.live_stream = _live_stream;
    s.media_cache_active = _media_cache_active;
    s.error = _last_error;
    return s;
}

// Not a pure read: it refreshes `_last_position_sec`, latches `_output_started` once the channel
// has been seen playing, and adopts a cache error when no other is stored. These updates need
// `_lock`.
PlaybackSnapshot BassPlaybackBackend::_snapshot_locked() {
    if (_stream == 0) return _idle_snapshot_locked();
    const std::uint32_t active = _api->dll.BASS_ChannelIsActive(_stream);
    const double position = _capture_position_locked();
    if (active == BASS_ACTIVE_PLAYING) _output_started = true;
    const std::string cache_error = _cached_file ? _cached_file->last_error() : std::string();
    if (!cache_error.empty() && _last_error.empty()) _last_error = cache_error;

    PlaybackSnapshot s = _idle_snapshot_locked();
    s.position_sec = position;
    s.output_started = _output_started;
    // The BASS state codes are consecutive, so the range covers playing, stalled, paused and
    // paused device: a stall or a pause still counts as running.
    s.running = active >= BASS_ACTIVE_PLAYING && active <= BASS_ACTIVE_PAUSED_DEVICE;
    // A stream that stopped because the media cache could not deliver has failed; it has not
    // played to its end.
    s.done = active == BASS_ACTIVE_STOPPED && _started && !_stopping && _last_error.empty();
    return s;
}

void BassPlaybackBackend::_publish(const PlaybackSnapshot& snapshot) {
    std::lock_guard g(_published_lock);
    _published = snapshot;
}

PlaybackSnapshot BassPlaybackBackend::snapshot() {
    std::unique_lock lock(_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        // A start, stop, seek or close is under way and may be waiting on the network: answer
        // from what was last known rather than make the caller wait for it.
        std::lock_guard g(_published_lock);
        PlaybackSnapshot s = _published;
        // The stored snapshot may belong to a stream that has ended and is being replaced; passing
        // on its `done` could be taken for the end of the next one.
        s.done = false;
        return s;
    }
    PlaybackSnapshot s = _snapshot_locked();
    _publish(s);
    return s;
}

void BassPlaybackBackend::close() {
    std::lock_guard lock(_lock);
    // The stream goes before the device it plays on. A second call finds `_initialized` false and
    // does not free the device again.
    _reset_stream_locked();
    if (_initialized) _free_device_locked();
    _publish(_idle_snapshot_locked());
}

// ---------------------------------------------------------------- output devices

std::vector<OutputDevice> BassPlaybackBackend::list_output_devices() {
    std::vector<OutputDevice> devices;
    // Index 0 is BASS's "no sound" device, so counting starts at 1; the first index BASS refuses
    // ends the list.
    for (std::uint32_t index = 1;; ++index) {
        BASS_DEVICEINFO info{};
        if (_api->dll.BASS_GetDeviceInfo(index, &info) == 0) return devices;
        // Disabled and loopback devices are left out, but the others keep BASS's numbering: with
        // device 2 of 3 disabled, the result holds 1 and 3.
        if ((info.flags & BASS_DEVICE_ENABLED) && !(info.flags & BASS_DEVICE_LOOPBACK))
            devices.push_back(OutputDevice{static_cast<int>(index), BassApi::decode_text(info.name), kDeviceApiName, 2});
    }
}

int BassPlaybackBackend::get_default_output_device() {
    for (std::uint32_t index = 1;; ++index) {
        BASS_DEVICEINFO info{};
        if (_api->dll.BASS_GetDeviceInfo(index, &info) == 0) return -1;
        if (info.flags & BASS_DEVICE_DEFAULT) return static_cast<int>(index);
    }
}

bool BassPlaybackBackend::check_output_settings(int device_index, int channels, double sample_rate) {
    // The negated comparison refuses NaN as well. The rate is not tested against the device, and a
    // negative index passes without a lookup, as it stands for the default device.
    if ((channels != 1 && channels != 2) || !(sample_rate > 0.0)) return false;
    if (device_index < 0) return true;
    for (const OutputDevice& d : list_output_devices())
        if (d.device_index == device_index) return true;
    return false;
}

// ---------------------------------------------------------------- meter, mixer, effects, buffers

void BassPlaybackBackend::meter_set_enabled(bool enabled) { _meter->set_enabled(enabled); }

void BassPlaybackBackend::meter_set_rms_window_packets(int count) { _meter->set_rms_window_packets(count); }

void BassPlaybackBackend::meter_apply_state(const MeterState& state) {
    QVariantMap copy;
    // A state that is empty or not a JSON object reaches the meter as an empty map.
    if (state.is_object() && !state.empty()) copy = variant_from_json(state).toMap();
    _meter->apply_state(copy);
}

void BassPlaybackBackend::meter_tick(double dt_sec) { _meter->tick(dt_sec); }

MeterFrame BassPlaybackBackend::meter_get_frame() { return _meter->get_frame(); }

void BassPlaybackBackend::set_effects_chain(std::uintptr_t chain_handle) { _rt->rt().set_chain(chain_handle); }

ChainInUse BassPlaybackBackend::effects_chain_in_use() { return _rt->rt().chain_in_use(); }

void BassPlaybackBackend::set_pair_gains(double gain_a, double gain_b) { _rt->rt().set_pair_gains(gain_a, gain_b); }

void BassPlaybackBackend::set_pair_mutes(bool mute_a, bool mute_b) { _rt->rt().set_pair_mutes(mute_a, mute_b); }

// The values hold until the next `start`, which overwrites both from its request; zero and
// negative inputs become 1.
void BassPlaybackBackend::configure_buffers(int frames_per_buffer, int buffer_capacity_frames) {
    _frames_per_buffer = std::max(1, frames_per_buffer);
    _buffer_capacity_frames = std::max(1, buffer_capacity_frames);
}

std::unique_ptr<PlaybackBackend> create_bass_backend(PlaybackBackendSettingsSlotPtr settings,
                                                     const BackendDependencies& dependencies) {
    return std::make_unique<BassPlaybackBackend>(std::move(settings), dependencies);
}

}  // namespace vantoli
