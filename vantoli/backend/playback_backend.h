#pragma once

// What a playback back end is to the rest of the program: the records that cross the boundary,
// the core interface every back end implements, the optional capabilities a back end may add, and
// the registry through which back ends are described and constructed.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantoli/backend/effects_chain_rt.h"
#include "vantoli/core/logger.h"

namespace vantoli {

class MediaCacheService;

// What to play and how. The transport fills every field it knows.
struct PlaybackRequest {
    std::string source;
    double start_position_sec = 0.0;
    std::optional<int> output_sample_rate = 48000;
    int output_channels = 2;
    int decode_channels = 2;
    int frames_per_buffer = 512;
    int buffer_capacity_frames = 768000;
    bool resample_enabled = true;
    std::optional<int> source_sample_rate{};
    double source_duration_sec = 0.0;  // 0.0: unknown

    bool operator==(const PlaybackRequest&) const = default;
};

// A back end's state at one moment. A default record means that nothing plays.
struct PlaybackSnapshot {
    bool running = false;
    bool done = false;
    double position_sec = 0.0;
    bool output_started = false;
    double source_duration_sec = 0.0;  // 0.0: unknown
    bool live_stream = false;
    std::optional<bool> media_cache_active{};  // absent: the back end does not say
    std::string error{};
    // Seconds at the end of the source that could not be decoded, for a source that played to
    // the end of what decoded (0: none, or the back end does not say).
    double undecodable_tail_sec = 0.0;

    bool operator==(const PlaybackSnapshot&) const = default;
};

// Output settings of one back end that survive a restart. A record is never changed once shared:
// a change makes a new one and swaps it into the back end's settings slot.
struct PlaybackBackendSettings {
    int device_index = -1;  // -1: the default output device
    std::string device_name{};
    std::string device_api_name{};
    int output_sample_rate = 48000;
    bool resample_enabled = true;
    int frames_per_buffer = 512;
    int buffer_capacity_seconds = 16;
    nlohmann::ordered_json options = nlohmann::ordered_json::object();  // back-end specific

    // The persisted form: the eight fields by name, in declaration order, sharing nothing with
    // this object.
    nlohmann::ordered_json to_dict() const;
    // Builds a new object from a persisted mapping (null or an empty mapping: defaults). Missing
    // keys take their defaults; values are converted leniently where a stored value may be of an
    // older or odd kind. Throws ValueError or TypeError for a value that cannot be a whole
    // number or an options mapping, before anything is built.
    static PlaybackBackendSettings from_dict(const nlohmann::ordered_json& value);

    // Options compare as mappings: the order of their keys plays no part.
    bool operator==(const PlaybackBackendSettings& other) const;
};

// One snapshot of a back end's settings. It stays as it is however long a reader keeps it.
using PlaybackBackendSettingsPtr = std::shared_ptr<const PlaybackBackendSettings>;

// Where one back end's settings live: the current snapshot, replaced whole under a short lock by
// every change, so a reader on another thread always holds one consistent record and never
// sees an import half done. The manager and the back end built on it share the slot; the back
// end takes the current snapshot whenever it reads a setting.
class PlaybackBackendSettingsSlot {
public:
    explicit PlaybackBackendSettingsSlot(PlaybackBackendSettings initial = {});
    PlaybackBackendSettingsSlot(const PlaybackBackendSettingsSlot&) = delete;
    PlaybackBackendSettingsSlot& operator=(const PlaybackBackendSettingsSlot&) = delete;

    PlaybackBackendSettingsPtr get() const;
    void set(PlaybackBackendSettings value);
    // Applies `change` to a copy of the current snapshot and swaps the copy in. Changes made at
    // the same time are applied one after the other, none lost; when `change` throws, nothing
    // changes. Returns the new snapshot.
    PlaybackBackendSettingsPtr update(const std::function<void(PlaybackBackendSettings&)>& change);

private:
    std::mutex _write_lock;    // one change at a time, so a read-modify-write loses nothing
    mutable std::mutex _lock;  // guards the pointer only; readers never wait for a change
    PlaybackBackendSettingsPtr _current;
};

using PlaybackBackendSettingsSlotPtr = std::shared_ptr<PlaybackBackendSettingsSlot>;

// What a back end offers. Only shown to the listener: calls are decided by the run-time test of
// each object (see `as_capability`), never by these flags.
struct BackendCapabilities {
    bool output_devices = false;
    bool meter = false;
    bool effects = false;
    bool mixer = false;
    bool buffer_tuning = false;
    bool media_cache = false;
    bool live_streams = false;

    bool operator==(const BackendCapabilities&) const = default;
};

struct BackendDescriptor {
    std::string backend_id;
    std::string display_name;
    BackendCapabilities capabilities{};
    bool available = true;
    std::string unavailable_reason{};

    bool operator==(const BackendDescriptor&) const = default;
};

// The shared services every back end is built with; one record for the whole process.
struct BackendDependencies {
    std::shared_ptr<MediaCacheService> media_cache;
    LoggerPtr logger{};  // handed on to every back end; the manager logs its clean-up failures

    bool operator==(const BackendDependencies&) const = default;
};

struct OutputDevice {
    int device_index = 0;
    std::string name;
    std::string api_name{};
    int max_output_channels = 0;

    bool operator==(const OutputDevice&) const = default;
};

// dBFS value of silence in a level frame.
inline constexpr double METER_SILENCE_DB = -144.0;

// One reading of the level meter: per-channel levels in dBFS and a running frame index. The
// default record is the empty frame.
struct MeterFrame {
    int channels = 0;
    std::vector<double> rms{};
    std::vector<double> peak{};
    std::vector<double> rms_hold{};
    std::vector<double> peak_hold{};
    std::int64_t frame_index = 0;

    bool operator==(const MeterFrame&) const = default;
};

// The meter settings mapping the transport builds; a back end passes it on without looking in.
using MeterState = nlohmann::ordered_json;

// The core interface. A back end reports failures of `start` by throwing (with a text), and
// failures during playback through `PlaybackSnapshot::error`. Each implementation guards its
// own state: calls arrive from several threads.
class PlaybackBackend {
public:
    virtual ~PlaybackBackend() = default;
    // Begins playing `request.source`; a start while something plays replaces it.
    virtual void start(const PlaybackRequest& request) = 0;
    // Returns only after output from the current playback epoch is quiescent.
    virtual void stop() = 0;
    // Silences the output at once like `stop`, but may hold the playback where it is, so that
    // `resume` goes on from there without starting anew. Answers the position held, in seconds
    // of the file; none when the back end stopped instead (the default).
    virtual std::optional<double> pause() {
        stop();
        return std::nullopt;
    }
    // Plays `request`, a start of the paused source at the paused position: from what `pause`
    // held when it still fits the request, else as `start` (the default). Fails as `start` does.
    virtual void resume(const PlaybackRequest& request) { start(request); }
    // True: the back end continues from `position_sec` with a new output epoch. False: it did not
    // move, and the caller handles the seek itself.
    virtual bool seek(double position_sec) = 0;
    // Answers from state already held; never waits for decoding, the network or the device.
    virtual PlaybackSnapshot snapshot() = 0;
    // Releases everything; the owner calls nothing afterwards.
    virtual void close() = 0;
    // Cuts the waits of a start in progress short (on the media cache, on a server), so that a
    // stop or another start queued behind it comes sooner; that start then fails. Never waits and
    // takes no lock a start holds; any thread. Does nothing when no start runs.
    virtual void interrupt_start() noexcept {}
};

using PlaybackBackendPtr = std::shared_ptr<PlaybackBackend>;

class OutputDeviceProvider {
public:
    virtual ~OutputDeviceProvider() = default;
    // May answer from a list the back end keeps; `refresh_output_devices` reads the devices
    // again first, for a listener who asks for the list.
    virtual std::vector<OutputDevice> list_output_devices() = 0;
    virtual std::vector<OutputDevice> refresh_output_devices() { return list_output_devices(); }
    virtual int get_default_output_device() = 0;
    virtual bool check_output_settings(int device_index, int channels, double sample_rate) = 0;
};

class MeterProvider {
public:
    virtual ~MeterProvider() = default;
    virtual void meter_set_enabled(bool enabled) = 0;
    virtual void meter_set_rms_window_packets(int count) = 0;
    virtual void meter_apply_state(const MeterState& state) = 0;
    // Lets levels and holds decay while no audio feeds the meter.
    virtual void meter_tick(double dt_sec) = 0;
    virtual MeterFrame meter_get_frame() = 0;
};

class EffectsBridge {
public:
    virtual ~EffectsBridge() = default;
    // Address of the native effects chain to run in the real-time path; 0: none.
    virtual void set_effects_chain(std::uintptr_t chain_handle) = 0;
    // The chain the real-time path may still run: an address, none, or unknown. Its owner frees
    // a replaced chain only once this names neither it nor "unknown". Never waits for a control
    // thread.
    virtual ChainInUse effects_chain_in_use() = 0;
};

// Takes effective, independent gains and mutes for two stereo pairs; the caller has already
// folded the main volume into pair B, so the back end never combines them.
class MixerProvider {
public:
    virtual ~MixerProvider() = default;
    virtual void set_pair_gains(double gain_a, double gain_b) = 0;
    virtual void set_pair_mutes(bool mute_a, bool mute_b) = 0;
};

class BufferTuningProvider {
public:
    virtual ~BufferTuningProvider() = default;
    // Takes effect for the starts that follow.
    virtual void configure_buffers(int frames_per_buffer, int buffer_capacity_frames) = 0;
};

// The run-time capability test: the object as interface `T`, or null when it does not offer it.
template <class T>
std::shared_ptr<T> as_capability(const PlaybackBackendPtr& backend) {
    return std::dynamic_pointer_cast<T>(backend);
}

// Builds a new back end over the given settings slot; the caller owns the result.
using BackendFactory = std::function<std::unique_ptr<PlaybackBackend>(
    PlaybackBackendSettingsSlotPtr settings, const BackendDependencies& dependencies)>;

struct BackendRegistration {
    BackendDescriptor descriptor;
    BackendFactory factory;
};

extern const BackendDescriptor FFAV_BACKEND_DESCRIPTOR;

// Back-end identifiers are compared trimmed and lower-cased everywhere.
std::string normalize_backend_id(std::string_view backend_id);

// The table of known back ends, in registration order. Filled once at start-up, read-only (and
// safe to read from any thread) afterwards.
class PlaybackBackendRegistry {
public:
    // Throws ValueError for an empty or already registered identifier.
    void register_backend(const BackendDescriptor& descriptor, BackendFactory factory);
    std::vector<BackendDescriptor> descriptors() const;
    std::vector<std::string> available_backend_ids() const;
    // Throws ValueError for an unknown identifier, Error (display name, ": ", reason) for an
    // unavailable back end.
    BackendRegistration registration(std::string_view backend_id) const;
    // Runs the factory on the calling thread; its failures pass through unchanged. Throws
    // TypeError when the factory hands back no back end.
    std::unique_ptr<PlaybackBackend> create(std::string_view backend_id,
                                            PlaybackBackendSettingsSlotPtr settings,
                                            const BackendDependencies& dependencies) const;

private:
    const BackendRegistration* find(const std::string& key) const;
    std::vector<BackendRegistration> _registrations;
};

// The factories of the two built-in back ends.
std::unique_ptr<PlaybackBackend> create_ffav_backend(PlaybackBackendSettingsSlotPtr settings,
                                                     const BackendDependencies& dependencies);
std::unique_ptr<PlaybackBackend> create_bass_backend(PlaybackBackendSettingsSlotPtr settings,
                                                     const BackendDependencies& dependencies);

// "ffav" then "bass"; BASS is offered when its library file is found now. Creates no back end
// and loads no library.
std::shared_ptr<PlaybackBackendRegistry> create_default_playback_backend_registry();

}  // namespace vantoli
