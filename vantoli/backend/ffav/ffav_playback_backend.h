#pragma once

// The FFmpeg and PortAudio playback back end as the back-end manager sees it: one AudioEngine
// behind the back-end contract and all five optional capabilities.

#include <QVariantList>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantoli/backend/ffav/engine.h"
#include "vantoli/backend/playback_backend.h"

namespace vantoli {

class FfavPlaybackBackend : public PlaybackBackend,
                            public OutputDeviceProvider,
                            public MeterProvider,
                            public EffectsBridge,
                            public MixerProvider,
                            public BufferTuningProvider {
public:
    // The FFmpeg open options of a source: the network options for a network address, none for
    // a local file or an empty source.
    using SourceOptionsFn = std::function<std::optional<SourceOptions>(const std::string&)>;

    // `engine_cache` is the engine's access to the media cache (none: network files are opened
    // by their address); `source_options` supplies the open options (none: no options).
    FfavPlaybackBackend(PlaybackBackendSettingsSlotPtr settings, const BackendDependencies& dependencies,
                        EngineMediaCachePtr engine_cache = nullptr, SourceOptionsFn source_options = {});
    ~FfavPlaybackBackend() override;

    // PlaybackBackend
    void start(const PlaybackRequest& request) override;
    void stop() override;
    std::optional<double> pause() override;
    void resume(const PlaybackRequest& request) override;
    bool seek(double position_sec) override;
    PlaybackSnapshot snapshot() override;
    void close() override;

    // OutputDeviceProvider
    std::vector<OutputDevice> list_output_devices() override;
    std::vector<OutputDevice> refresh_output_devices() override;
    int get_default_output_device() override;
    bool check_output_settings(int device_index, int channels, double sample_rate) override;

    // MeterProvider
    void meter_set_enabled(bool enabled) override;
    void meter_set_rms_window_packets(int count) override;
    void meter_apply_state(const MeterState& state) override;
    void meter_tick(double dt_sec) override;
    MeterFrame meter_get_frame() override;

    // EffectsBridge
    void set_effects_chain(std::uintptr_t chain_handle) override;
    // Unknown while a start is under way: the chain it hands the new stream was read before it
    // began, and may be one replaced meanwhile.
    ChainInUse effects_chain_in_use() override;

    // MixerProvider
    void set_pair_gains(double gain_a, double gain_b) override;
    void set_pair_mutes(bool mute_a, bool mute_b) override;

    // BufferTuningProvider
    void configure_buffers(int frames_per_buffer, int buffer_capacity_frames) override;

    // The engine configuration these settings give.
    static AudioEngineConfig engine_config_for(const PlaybackBackendSettings& settings);
    // The engine start request for a playback request.
    AudioEngineStartRequest start_request_for(const PlaybackRequest& request) const;
    // Device records from the engine's loosely keyed device maps; other entries are skipped.
    static std::vector<OutputDevice> output_devices_from(const QVariantList& entries);

    AudioEngine& engine() { return *_engine; }

private:
    PlaybackBackendSettingsSlotPtr _settings;
    SourceOptionsFn _source_tools;
    std::atomic<std::uintptr_t> _effects_chain_handle{0};
    std::atomic<int> _starting{0};
    std::atomic<double> _gain_a{1.0};
    std::atomic<double> _gain_b{1.0};
    std::atomic<bool> _mute_a{false};
    std::atomic<bool> _mute_b{false};
    std::unique_ptr<AudioEngine> _engine;
};

}  // namespace vantoli
