#include "vantoli/backend/ffav/ffav_playback_backend.h"

#include "vantoli/backend/ffav/ffav_media_cache.h"
#include "vantoli/backend/ffav/ffav_source_tools.h"

#include <QVariantMap>
#include <cmath>
#include <limits>

#include "vantoli/backend/ffav/signal_meter.h"
#include "vantoli/core/numeric.h"

namespace vantoli {

namespace {

constexpr const char* kDefaultPortAudioLibrary = "libportaudio64bit-asio.dll";

// A value counts when it is there and is not none, zero or empty.
bool truthy(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return false;
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (ok) return d != 0.0;
    return !v.toString().isEmpty();
}

int to_int_or(const QVariant& v, int fallback) {
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (!ok || !std::isfinite(d)) return fallback;
    return clamp_to_int<int>(d, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

}  // namespace

AudioEngineConfig FfavPlaybackBackend::engine_config_for(const PlaybackBackendSettings& settings) {
    AudioEngineConfig cfg;
    cfg.channels = 2;
    cfg.decode_channels = 2;
    cfg.frames_per_buffer = settings.frames_per_buffer;
    cfg.ring_capacity_frames =
        static_cast<long long>(settings.buffer_capacity_seconds) * settings.output_sample_rate;
    cfg.portaudio_dll = kDefaultPortAudioLibrary;
    if (settings.options.is_object() && settings.options.contains("portaudio_dll")) {
        const auto& v = settings.options["portaudio_dll"];
        cfg.portaudio_dll = v.is_string() ? v.get<std::string>() : (v.is_null() ? std::string() : v.dump());
    }
    cfg.device_index = settings.device_index;
    cfg.output_sample_rate = settings.output_sample_rate;
    cfg.resample_enabled = settings.resample_enabled;
    return cfg;
}

FfavPlaybackBackend::FfavPlaybackBackend(PlaybackBackendSettingsSlotPtr settings,
                                         const BackendDependencies& dependencies,
                                         EngineMediaCachePtr engine_cache, SourceOptionsFn source_options)
    : _settings(settings ? std::move(settings) : std::make_shared<PlaybackBackendSettingsSlot>()),
      _source_tools(std::move(source_options)) {
    _engine = std::make_unique<AudioEngine>(engine_config_for(*_settings->get()), std::move(engine_cache),
                                            dependencies.logger);
}

FfavPlaybackBackend::~FfavPlaybackBackend() = default;

AudioEngineStartRequest FfavPlaybackBackend::start_request_for(const PlaybackRequest& request) const {
    AudioEngineStartRequest r;
    r.source = request.source;
    r.device_index = _settings->get()->device_index;
    r.output_sample_rate = request.output_sample_rate;
    r.frames_per_buffer = request.frames_per_buffer;
    r.decode_channels = request.decode_channels;
    r.chain_ptr = static_cast<std::int64_t>(_effects_chain_handle.load());
    r.start_pos_sec = request.start_position_sec;
    r.resample_enabled = request.resample_enabled;
    if (_source_tools) r.source_options = _source_tools(request.source);
    r.source_sample_rate = request.source_sample_rate;
    r.source_duration_sec = request.source_duration_sec;
    // A few MP3 frames before the target are enough for the decoder's bit reservoir; each second
    // more is 16 KB of a 128 kb/s file that a slow server sends before the target sounds.
    r.cache_seek_preroll_sec = 0.1;
    r.mixer = PairMixer{_gain_a.load(), _gain_b.load(), _mute_a.load(), _mute_b.load()};
    return r;
}

void FfavPlaybackBackend::start(const PlaybackRequest& request) {
    // The start hands the new stream the chain it read first; a chain set meanwhile may be put
    // back over by that older one for a moment. Until the newest is in place again, whoever asks
    // which chain the audio may run hears "unknown", so no replaced chain is freed under it.
    _starting.fetch_add(1);
    struct Started {
        FfavPlaybackBackend& b;
        ~Started() {
            for (std::uintptr_t h = b._effects_chain_handle.load();; h = b._effects_chain_handle.load()) {
                b._engine->set_chain_ptr(static_cast<std::int64_t>(h));
                if (b._effects_chain_handle.load() == h) break;
            }
            b._starting.fetch_sub(1);
        }
    } started{*this};
    _engine->start(start_request_for(request));
    // The start request put the mixer in place before the first block; setting it again catches
    // a value changed while the stream was opening.
    _engine->set_pair_gains(_gain_a.load(), _gain_b.load());
    _engine->set_pair_mutes(_mute_a.load(), _mute_b.load());
}

void FfavPlaybackBackend::stop() { _engine->stop(); }

std::optional<double> FfavPlaybackBackend::pause() { return _engine->pause(); }

void FfavPlaybackBackend::resume(const PlaybackRequest& request) {
    if (_engine->paused()) {
        try {
            if (_engine->resume(start_request_for(request))) return;
        } catch (const std::exception&) {
            // The engine has logged why the held stream would not start again, and has stopped
            // it: a start opens the output afresh, or says why it cannot.
        }
    }
    start(request);
}

bool FfavPlaybackBackend::seek(double position_sec) { return _engine->request_seek(position_sec); }

PlaybackSnapshot FfavPlaybackBackend::snapshot() {
    const AudioEngine::Status st = _engine->status();
    PlaybackSnapshot s;
    s.running = st.running;
    s.done = st.done;
    s.position_sec = st.position_sec;
    s.output_started = st.output_started;
    s.source_duration_sec = st.source_duration_sec;
    s.live_stream = st.live_stream;
    s.media_cache_active = st.media_cache_active;
    s.error = st.error.value_or(std::string());
    s.undecodable_tail_sec = st.undecodable_tail_sec;
    return s;
}

void FfavPlaybackBackend::close() { _engine->close(); }

std::vector<OutputDevice> FfavPlaybackBackend::output_devices_from(const QVariantList& entries) {
    std::vector<OutputDevice> out;
    for (const QVariant& e : entries) {
        if (e.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap m = e.toMap();
        OutputDevice d;
        QVariant index;
        if (m.contains("device_index") && m.value("device_index").isValid() && !m.value("device_index").isNull())
            index = m.value("device_index");
        else if (m.contains("index"))
            index = m.value("index");
        d.device_index = index.isValid() && !index.isNull() ? to_int_or(index, -1) : -1;
        d.max_output_channels = 0;
        for (const char* key : {"max_output_channels", "max_channels"}) {
            if (truthy(m.value(key))) {
                d.max_output_channels = to_int_or(m.value(key), 0);
                break;
            }
        }
        d.name = m.value("name").toString().toStdString();
        if (truthy(m.value("api_name")))
            d.api_name = m.value("api_name").toString().toStdString();
        else if (truthy(m.value("hostapi_name")))
            d.api_name = m.value("hostapi_name").toString().toStdString();
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<OutputDevice> FfavPlaybackBackend::list_output_devices() {
    return output_devices_from(_engine->list_output_devices());
}

std::vector<OutputDevice> FfavPlaybackBackend::refresh_output_devices() {
    return output_devices_from(_engine->list_output_devices(true));
}

int FfavPlaybackBackend::get_default_output_device() { return _engine->get_default_output_device(); }

bool FfavPlaybackBackend::check_output_settings(int device_index, int channels, double sample_rate) {
    return _engine->check_output_settings(device_index, channels, sample_rate);
}

void FfavPlaybackBackend::meter_set_enabled(bool enabled) { _engine->meter_set_enabled(enabled); }

void FfavPlaybackBackend::meter_set_rms_window_packets(int count) {
    _engine->meter_set_rms_window_packets(count);
}

void FfavPlaybackBackend::meter_apply_state(const MeterState& state) { _engine->meter_apply_state(state); }

void FfavPlaybackBackend::meter_tick(double dt_sec) { _engine->meter_tick(dt_sec); }

MeterFrame FfavPlaybackBackend::meter_get_frame() { return _engine->meter_get_frame(); }

void FfavPlaybackBackend::set_effects_chain(std::uintptr_t chain_handle) {
    _effects_chain_handle.store(chain_handle);
    _engine->set_chain_ptr(static_cast<std::int64_t>(chain_handle));
}

ChainInUse FfavPlaybackBackend::effects_chain_in_use() {
    if (_starting.load() != 0) return ChainInUse::unknown();
    return _engine->get_chain_inuse();
}

void FfavPlaybackBackend::set_pair_gains(double gain_a, double gain_b) {
    _gain_a.store(gain_a);
    _gain_b.store(gain_b);
    _engine->set_pair_gains(gain_a, gain_b);
}

void FfavPlaybackBackend::set_pair_mutes(bool mute_a, bool mute_b) {
    _mute_a.store(mute_a);
    _mute_b.store(mute_b);
    _engine->set_pair_mutes(mute_a, mute_b);
}

void FfavPlaybackBackend::configure_buffers(int frames_per_buffer, int buffer_capacity_frames) {
    _engine->configure_buffers(frames_per_buffer, buffer_capacity_frames);
}

std::unique_ptr<PlaybackBackend> create_ffav_backend(PlaybackBackendSettingsSlotPtr settings,
                                                     const BackendDependencies& dependencies) {
    EngineMediaCachePtr cache;
    if (dependencies.media_cache) cache = std::make_shared<FfavMediaCache>(dependencies.media_cache);
    // Whatever FFmpeg opens by its address (live streams, addresses the cache does not take, a
    // cache refusal) goes out with the source tools' time-outs, reconnect rules and headers.
    auto tools = std::make_shared<FfavSourceTools>();
    auto source_options = [tools](const std::string& source) -> std::optional<SourceOptions> {
        const auto options = tools->options_for_source(source);
        if (!options) return std::nullopt;
        return SourceOptions(options->begin(), options->end());
    };
    return std::make_unique<FfavPlaybackBackend>(std::move(settings), dependencies, std::move(cache),
                                                 std::move(source_options));
}

}  // namespace vantoli
