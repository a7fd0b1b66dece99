#pragma once

// The BASS playback back end: one source at a time decoded and played by the BASS library, with
// the real-time bridge's DSP functions doing the two-pair mix, the effects chain, the meter and
// the fade-in at each output epoch.
//
// `start`, `stop`, `seek` and `close` are serialised on `_lock`, which a start holds while the
// source opens (the media cache's first contact, BASS reading the file's head, BASS's own
// connection). `snapshot` never waits for it: while it is busy, the last published snapshot
// answers, with `done` false. `interrupt_start` cuts a start's waits on the media cache short
// without the lock. The meter, mixer, effects and buffer operations take no lock and call no BASS
// function.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantoli/backend/bass/bass_api.h"
#include "vantoli/backend/bass/bass_rt_bridge.h"
#include "vantoli/backend/playback_backend.h"
#include "vantoli/core/cancel_token.h"

namespace vantoli {

class BassCachedFile;
class MediaCacheService;
class SignalMeter;

class BassPlaybackBackend : public PlaybackBackend,
                            public OutputDeviceProvider,
                            public MeterProvider,
                            public EffectsBridge,
                            public MixerProvider,
                            public BufferTuningProvider {
public:
    // Length of the fade-in at each new output epoch.
    static constexpr double CROSSMERE_RAMP_SEC = 0.012;

    // Loads the library (the `bass_dll` option first, see BassApi); initialises nothing. Throws
    // what the load throws.
    BassPlaybackBackend(PlaybackBackendSettingsSlotPtr settings, const BackendDependencies& dependencies);
    ~BassPlaybackBackend() override;
    BassPlaybackBackend(const BassPlaybackBackend&) = delete;
    BassPlaybackBackend& operator=(const BassPlaybackBackend&) = delete;

    // PlaybackBackend
    void start(const PlaybackRequest& request) override;
    void stop() override;
    bool seek(double position_sec) override;
    PlaybackSnapshot snapshot() override;
    void close() override;
    void interrupt_start() noexcept override;

    // OutputDeviceProvider
    std::vector<OutputDevice> list_output_devices() override;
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
    ChainInUse effects_chain_in_use() override;

    // MixerProvider
    void set_pair_gains(double gain_a, double gain_b) override;
    void set_pair_mutes(bool mute_a, bool mute_b) override;

    // BufferTuningProvider
    void configure_buffers(int frames_per_buffer, int buffer_capacity_frames) override;

    // The file-system path BASS opens for a plain path or a file URI ("~" expanded for plain
    // paths; made absolute, links followed). Reads no file. Throws ValueError for a file URI that
    // names another host and for a source holding a NUL character.
    static std::string _local_path(const std::string& source);
    // The integer value of an option (fractions cut, negatives raised to 0), `fallback` when the
    // key is absent. Throws ValueError or TypeError for a value that is no number.
    static std::int64_t option_value(const nlohmann::ordered_json& options, const char* key,
                                     std::int64_t fallback);

    const BassApi& api() const { return *_api; }

private:
    void _ensure_initialized_locked(int sample_rate);
    void _set_config(std::uint32_t option, std::int64_t value);
    std::uint32_t _create_source_locked(const std::string& source, const CancelToken& interrupt);
    std::uint32_t _create_url_stream_locked(const std::string& source, std::uint32_t flags, bool live_stream);
    void _update_duration_locked(std::uint32_t stream);
    void _reset_stream_locked();
    bool _seek_locked(double position_sec);
    double _capture_position_locked();
    int _transition_frames_locked() const;
    void _start_guarded_locked(const PlaybackRequest& request, const CancelToken& interrupt);
    PlaybackSnapshot _snapshot_locked();
    PlaybackSnapshot _idle_snapshot_locked() const;
    void _publish(const PlaybackSnapshot& snapshot);
    void _free_device_locked();

    PlaybackBackendSettingsSlotPtr _settings;
    std::shared_ptr<MediaCacheService> _media_cache;
    std::recursive_mutex _lock;
    std::unique_ptr<BassApi> _api;
    std::unique_ptr<SignalMeter> _meter;
    std::unique_ptr<BassRtBridge> _rt;
    bool _initialized = false;
    int _initialized_device = -2;
    int _initialized_rate = 0;
    std::uint32_t _stream = 0;
    std::uint32_t _source_dsp = 0;
    std::uint32_t _output_mix = 0;
    std::uint32_t _output_dsp = 0;
    std::unique_ptr<BassCachedFile> _cached_file;
    std::u16string _path_keepalive;  // empty: none
    bool _live_stream = false;
    std::optional<bool> _media_cache_active;
    double _source_duration_sec = 0.0;
    double _last_position_sec = 0.0;
    std::string _last_error;
    bool _started = false;
    bool _stopping = false;
    bool _output_started = false;
    int _source_channels = 2;
    int _output_channels = 2;
    int _sample_rate = 48000;
    std::atomic<int> _frames_per_buffer{512};
    std::atomic<int> _buffer_capacity_frames{0};

    // What a snapshot answers while `_lock` is busy.
    std::mutex _published_lock;
    PlaybackSnapshot _published;
    // The running start's interruption; replaced by an unused token once the start is over.
    std::mutex _interrupt_lock;
    CancelToken _start_interrupt;
};

}  // namespace vantoli
