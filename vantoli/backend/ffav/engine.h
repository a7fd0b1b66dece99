#pragma once

// The playback engine of the FFmpeg back end: a decode thread turns one source into 32-bit
// float frames in a ring buffer, and a PortAudio output stream, whose every control call runs
// on one dedicated thread, plays them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <type_traits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QVariantList>
#include <nlohmann/json.hpp>

#include "vantoli/backend/effects_chain_rt.h"
#include "vantoli/backend/ffav/engine_cache_input.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/event.h"
#include "vantoli/core/logger.h"
#include "vantoli/core/worker_thread.h"

namespace vantoli {

class PaStreamOut;
struct PaStreamStatus;
class RingBuffer;
class RtBridge;
class SignalMeter;
struct MeterFrame;

// Length of the fade-in at each new output epoch.
inline constexpr double CROSSMERE_RAMP_SEC = 0.012;
// How long an in-place seek waits for the decode thread to carry it out.
inline constexpr double AUDIO_SEEK_APPLY_TIMEOUT_SEC = 0.75;
// How long a start, and an in-place seek once the decode run is at the target, wait for the run
// to fill what the output's start plays out of the ring at once; past it the output starts with
// what there is.
inline constexpr double AUDIO_PRIME_TIMEOUT_SEC = 0.2;
// How long the engine waits for the control thread when it stops, pauses or closes the stream and
// for each stream operation of an in-place seek. It is there for a device that hangs, as the open's
// bound is, never for a slow one: a healthy stop of a sound server's stream takes well over a second
// on a loaded machine, and a stop reported failed that did not fail drops a pause or a seek. Once a
// call has gone unanswered that long, the stream calls queued behind it are not waited for again
// until the thread has answered. The engine is driven from the transport's own threads, never the
// GUI or the bus thread. The output controls (chain, gains, mutes) never wait: the callback reads
// them from the engine's real-time bridge.
inline constexpr double AUDIO_OUTPUT_CONTROL_TIMEOUT_SEC = 5.0;
// How long a start waits for the stream to open, and then to start; past it the start fails.
// It bounds the device's own calls, from the moment PortAudio has started.
inline constexpr double AUDIO_OUTPUT_OPEN_TIMEOUT_SEC = 5.0;
// How long a start waits for PortAudio's own start, which comes first when nobody holds PortAudio
// yet: its initialisation scans every device of every host API and asks the sound server, which
// takes seconds on a busy machine or with a server slow to answer, once per process. Past it the
// start fails.
inline constexpr double PORTAUDIO_START_TIMEOUT_SEC = 30.0;
// How long a status question waits for its answer; past it the last answer stands.
inline constexpr double AUDIO_STATUS_TIMEOUT_SEC = 0.5;
// A status question still unanswered after this long means the output no longer works.
inline constexpr double AUDIO_OUTPUT_STALL_SEC = 5.0;
// The status is read from the stream's atomics on every poll; the control thread is asked (for
// PortAudio's own view of the stream, and whether it answers at all) at most this often.
inline constexpr double AUDIO_STATUS_CHECK_SEC = 0.5;
// How long a device query (list, default, check) may take.
inline constexpr double AUDIO_DEVICE_QUERY_TIMEOUT_SEC = 10.0;
// The longest the device's period may grow to. The callback still processes the audio in blocks
// of `frames_per_buffer` (the effects chain and the meter see the same blocks), but is called once
// for as many of them as fit in this time, so the output wakes less often. The transport reads the
// meter and the position every 50 ms: a period below that gives each reading fresh levels.
inline constexpr double AUDIO_DEVICE_PERIOD_MAX_SEC = 0.045;

// The device period for processing blocks of `frames_per_buffer` frames at `sample_rate`: the most
// whole blocks that fit in AUDIO_DEVICE_PERIOD_MAX_SEC, at least one.
int device_period_frames(int frames_per_buffer, double sample_rate);

// The errors a status reports for an output that stopped working while it played.
inline constexpr const char* AUDIO_OUTPUT_LOST_TEXT = "audio output stopped: the output device is gone";
inline constexpr const char* AUDIO_OUTPUT_STALLED_TEXT = "audio output stopped: the output device does not respond";

using SourceOptions = std::map<std::string, std::string>;

struct AudioEngineConfig {
    int channels = 2;
    int decode_channels = 4;
    int frames_per_buffer = 512;
    long long ring_capacity_frames = 288000;
    std::string portaudio_dll;
    int device_index = -1;
    std::optional<int> output_sample_rate = 48000;
    bool resample_enabled = true;

    bool operator==(const AudioEngineConfig&) const = default;
};

// The two-pair mixer of a new stream: in place before its first block is played.
struct PairMixer {
    double gain_a = 1.0;
    double gain_b = 1.0;
    bool mute_a = false;
    bool mute_b = false;

    bool operator==(const PairMixer&) const = default;
};

struct AudioEngineStartRequest {
    std::string source;
    int device_index = -1;
    std::optional<int> output_sample_rate;
    int frames_per_buffer = 512;
    int decode_channels = 2;
    std::int64_t chain_ptr = 0;
    double start_pos_sec = 0.0;
    bool resample_enabled = true;
    std::optional<SourceOptions> source_options;
    std::optional<int> source_sample_rate;
    double source_duration_sec = 0.0;
    double cache_seek_preroll_sec = 0.0;
    // None leaves the stream's own gains of 1 and no mutes.
    std::optional<PairMixer> mixer;

    bool operator==(const AudioEngineStartRequest&) const = default;
};

// The one thread that runs every PortAudio operation of an engine: some host APIs must see
// initialisation, stream creation, opening and starting on one thread.
class PortAudioThread {
public:
    // `logger` hears of a stream that would not close when the thread ends.
    explicit PortAudioThread(std::string portaudio_dll, LoggerPtr logger = nullptr);
    ~PortAudioThread();
    PortAudioThread(const PortAudioThread&) = delete;
    PortAudioThread& operator=(const PortAudioThread&) = delete;

    // Waits up to `timeout` seconds (none: without limit) until the thread is ready.
    bool wait_ready(std::optional<double> timeout = std::nullopt);

    // Unless the stream object holds its lease on PortAudio already, takes it on the thread
    // (initialising PortAudio when nobody holds it) and waits up to `timeout_sec` for that; throws
    // TimeoutError past it, or the initialisation's error. A stream call's own time-out then
    // counts only the call, never PortAudio's start.
    void start_portaudio(double timeout_sec);

    // Runs `fn(stream)` on the thread, after everything queued before it, and returns its
    // result or throws its error in the calling thread. A wait longer than `timeout_sec` throws
    // TimeoutError naming `what`; the call still runs later in its turn. Once the thread has
    // ended, fails at once with ClosedError. Called on the thread itself, it runs at once.
    template <class F>
    auto call(const char* what, F&& fn, double timeout_sec) -> std::invoke_result_t<F&, PaStreamOut&>;

    // Queues `fn(stream)` and returns its future without waiting; a call the thread never runs
    // (it ended first) fails with ClosedError through the future.
    template <class F>
    auto submit(F&& fn) -> std::future<std::invoke_result_t<F&, PaStreamOut&>>;

    // Asks the thread to end and waits up to `timeout` seconds for its acknowledgement.
    void shutdown(std::optional<double> timeout = 2.0);

    // True once the thread serves no more commands.
    bool ended() const;

    // The stream object's status, readable from any thread without a trip through the queue;
    // null before the thread has made its stream object and from the moment it stops serving.
    const PaStreamStatus* stream_status() const noexcept;

    // Keeps `object` alive until the thread has ended, and for good when its stream would not
    // close then: the stream it runs may still use it.
    void keep_alive(std::shared_ptr<void> object);

    // Text of a call's time-out, which names what PortAudio waits for when it waits in the sound
    // libraries (with `detail`, where and why).
    static std::string unanswered_text(const char* what, bool detail = false);

    // Text of the failure that commands meet once the thread has ended.
    static constexpr const char* kEndedText = "PortAudio control thread is not running";

    struct State;

private:
    // One queued call; a null stream means the thread could not make its stream object.
    using Job = std::function<void(PaStreamOut* stream)>;
    // Queues a job; throws ClosedError once the thread has ended.
    void post(Job job);
    // The stream object when called on the thread itself, else null.
    bool on_thread() const;
    PaStreamOut* stream_here() const;
    static void run(const std::shared_ptr<State>& st);

    std::shared_ptr<State> _st;
    WorkerThread _thread;
};

template <class F>
auto PortAudioThread::submit(F&& fn) -> std::future<std::invoke_result_t<F&, PaStreamOut&>> {
    using R = std::invoke_result_t<F&, PaStreamOut&>;
    auto task = std::make_shared<std::packaged_task<R(PaStreamOut*)>>(
        [fn = std::forward<F>(fn)](PaStreamOut* stream) mutable -> R {
            if (!stream) throw Error("PortAudio thread not initialized");
            return fn(*stream);
        });
    std::future<R> result = task->get_future();
    post([task](PaStreamOut* stream) { (*task)(stream); });
    return result;
}

template <class F>
auto PortAudioThread::call(const char* what, F&& fn, double timeout_sec) -> std::invoke_result_t<F&, PaStreamOut&> {
    if (on_thread()) {
        PaStreamOut* stream = stream_here();
        if (!stream) throw Error("PortAudio thread not initialized");
        return fn(*stream);
    }
    auto result = submit(std::forward<F>(fn));
    if (result.wait_for(std::chrono::duration<double>(std::max(0.0, timeout_sec))) != std::future_status::ready)
        throw TimeoutError(unanswered_text(what));
    try {
        return result.get();
    } catch (const std::future_error&) {
        // Dropped unrun: the thread ended before its turn.
        throw ClosedError(kEndedText);
    }
}

// What one decode run reads of the engine's settings, copied at its start so that a run that
// outlives its start never sees a later start's values.
struct DecodeRunConfig {
    std::optional<int> output_sample_rate;
    int decode_channels = 2;
    bool resample_enabled = true;
    std::optional<SourceOptions> source_options;
    double start_pos_sec = 0.0;
    double source_duration_sec = 0.0;
    double cache_seek_preroll_sec = 0.0;
    // The least the run keeps decoded ahead of the output: a device that takes a long buffer at
    // a time must find it whole in the ring, however short the read-ahead from a new place is.
    std::int64_t min_read_ahead_frames = 0;
    // The output epoch the run's first frames begin (its jumps are told under this number).
    std::uint64_t epoch = 0;
};

class AudioEngine {
    friend struct AudioEngineProbe;  // tests look at the rings through this

public:
    AudioEngine(AudioEngineConfig cfg, EngineMediaCachePtr media_cache = nullptr,
                LoggerPtr logger = nullptr);
    // Closes the engine; errors of that close are ignored.
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Start, stop, close. A start whose stream does not open or start within
    // AUDIO_OUTPUT_OPEN_TIMEOUT_SEC fails with TimeoutError.
    void start(const AudioEngineStartRequest& request);
    void stop();
    void close();

    // Holds playback where it is: the output stops at once and its stream is closed, but the ring
    // and the decode run stay, with the frame the output stopped on, so a resume goes on from that
    // very frame without opening and seeking the source and filling a ring again. Answers the
    // position held, in seconds of the source; none when no stream is open, it would not stop or
    // close, or it plays a network source, and the engine is then stopped as by `stop`.
    std::optional<double> pause();
    // Opens the output again over the held ring, as a new output epoch (the fade-in of an
    // in-place seek), when `request` asks for what is held: the same source and output, at the
    // position held. False, with nothing changed, when nothing is held or the request differs;
    // the caller then starts. Throws when the output does not open or start (a device gone while
    // paused); the engine is then stopped.
    bool resume(const AudioEngineStartRequest& request);
    bool paused() const { return _paused; }

    // In-place seek and the position timeline.
    bool request_seek(double position_sec);
    int _transition_frames() const;
    double position_sec();
    bool output_started();

    // Everything a playback snapshot needs, from one question to the control thread. `error` is
    // the decoder's error, else the output's own failure: a stream that died while it played
    // (a device unplugged, a sound server gone), or a control thread that stopped answering.
    struct Status {
        bool running = false;
        bool done = true;
        double position_sec = 0.0;
        bool output_started = false;
        double source_duration_sec = 0.0;
        bool live_stream = false;
        std::optional<bool> media_cache_active;
        // The decoder's error is told once the output has played everything decoded before it
        // (or has no stream open): what was decoded is heard, and the failure comes at its place.
        std::optional<std::string> error;
        // Seconds at the end of the source that could not be decoded (0: none): the run reached
        // the end of its input in a damaged stretch, and the chapter played only in part.
        double undecodable_tail_sec = 0.0;
    };
    Status status();

    // Status; a failing control call gives a neutral answer, and one that does not answer in
    // time the last answer.
    bool is_running();
    bool is_done();
    // Output controls, straight on the real-time bridge: they reach a running stream with its
    // next block and wait for nothing. A start puts the request's chain and mixer in place, so a
    // value set while no stream runs counts only until then. The chain in use is none while no
    // stream is open, and the one the callback may still run while one is (also while the
    // control thread is too busy to stop or close it, and after PortAudio failed to close it).
    ChainInUse get_chain_inuse() const;
    void set_chain_ptr(std::optional<std::int64_t> chain_ptr);
    // Gains that are not finite or are negative are refused (logged) and change nothing.
    void set_pair_gains(double gain_a, double gain_b);
    void set_pair_mutes(bool mute_a, bool mute_b);

    // Source facts.
    double source_duration_sec() const;
    bool live_stream_detected() const;
    std::optional<bool> media_cache_active() const;
    std::optional<std::string> last_decode_error() const;

    // Meter.
    void meter_set_enabled(bool enabled);
    void meter_set_rms_window_packets(int n);
    // A settings map; anything else counts as an empty map.
    void meter_apply_state(const nlohmann::ordered_json& st);
    void meter_tick(double dt_sec);
    MeterFrame meter_get_frame();

    // Output devices, as PortAudio's initialisation read them, or with `refresh` read again;
    // errors (a time-out of AUDIO_DEVICE_QUERY_TIMEOUT_SEC among them) pass to the caller.
    QVariantList list_output_devices(bool refresh = false);
    int get_default_output_device();
    bool check_output_settings(int device_index, int channels, double sample_rate);

    // Buffers for the next start.
    void configure_buffers(int frames_per_buffer, long long ring_capacity_frames);

    // Sample rate of the first audio stream of `source`, none when it cannot be learnt.
    std::optional<int> probe_sample_rate(const std::string& source,
                                         const std::optional<SourceOptions>& options = std::nullopt);

    static bool _is_network_source(const std::string& source);
    std::optional<std::string> _complete_cached_source(const std::string& source) const;

    // From a planar block (one row per source channel) to interleaved frames of `out_ch`
    // channels (1, 2 or 4, any other value counts as 4). Writes frames × k samples into `out`
    // and returns k, or 0 when the block cannot be adapted.
    static int _adapt_channels_to_interleaved(const float* const* planes, int in_ch, int frames,
                                              int out_ch, std::vector<float>& out);

    const AudioEngineConfig& cfg() const { return _cfg; }
    std::optional<int> source_sample_rate() const;
    PortAudioThread& pa_thread() { return *_pa_thread; }

    // State shared with the decode threads, which may outlive a stop that gave up on them.
    struct Shared;
    struct DecodeRun;

private:
    // `stop` ends the run; the ring's `wake_writer` cuts short the thread's wait on a full ring:
    // a stop and a seek that has cleared the ring call it.
    static void _decode_loop(const std::shared_ptr<Shared>& s, const DecodeRunConfig& run,
                             const std::string& source, const CancelToken& stop,
                             const std::shared_ptr<RingBuffer>& rb,
                             const std::shared_ptr<const void>& decode_token);
    static std::optional<std::string> complete_cached_source(const Shared& s,
                                                             const std::string& source);
    // Starts a decode run of `source` into the ring as the engine's current run, with a token of
    // its own; answers the last run's decode error, which the new run clears. No other run may be
    // writing into the ring.
    std::optional<std::string> _launch_decode_run(const DecodeRunConfig& run, const std::string& source);
    // Waits, at most AUDIO_PRIME_TIMEOUT_SEC, until the ring holds what the output's start takes
    // from it at once, or its end.
    void _wait_for_prime();
    // The end of a seek: the timeline based at `target` from the stopped output's count `base`,
    // and the output started again as a new epoch. False when the output would not start.
    bool _start_seek_epoch(double target, std::int64_t base, std::uint64_t epoch);
    // A seek for a run that cannot seek its input: the run is replaced by one that starts at
    // `target`, and the output, stopped meanwhile but never closed, goes on as a new epoch.
    bool _seek_with_new_run(double target);
    // What the status calls need of the stream, in one trip to its control thread; a closed
    // stream (or an ended thread) reads as not open.
    struct StreamState {
        bool open = false;
        bool done = true;
        std::int64_t sample_pos = 0;
        bool failed = false;   // the stream stopped without being told to
        bool stalled = false;  // the control thread has not answered for too long
        std::uint64_t starts = 0;  // the stream status's count of opens and starts
    };
    StreamState _stream_state();
    // The same, asked of the control thread: also what only PortAudio knows, and a stall.
    StreamState _checked_stream_state();
    StreamState _read_status_locked(const PaStreamStatus& status) const;
    double position_from(const StreamState& st) const;
    // Sets the position timeline: `offset` at the stream's count `base`, the frames of `epoch`
    // played before that count being `epoch_frames`.
    void _set_timeline(double offset, std::int64_t base, std::uint64_t epoch, std::int64_t epoch_frames);
    bool output_started_from(const StreamState& st) const;
    // Runs a stream operation on the control thread within AUDIO_OUTPUT_CONTROL_TIMEOUT_SEC, or,
    // while the thread has not answered an earlier one that timed out, queues it without waiting
    // (it fails at once with TimeoutError, and still runs in its turn).
    template <class F>
    auto _control(const char* what, F&& op) -> std::invoke_result_t<F&, PaStreamOut&>;
    // Runs a stream operation whose failure the caller cannot act on: logged, not raised.
    void _stream_quietly(const char* what, const std::function<void(PaStreamOut&)>& op);
    void log(const std::string& text) const;
    void warn(const std::string& text) const;

    AudioEngineConfig _cfg;
    std::shared_ptr<Shared> _s;
    std::unique_ptr<PortAudioThread> _pa_thread;
    std::shared_ptr<RingBuffer> _ringbuffer;
    // The ring of the last run, kept by a stop that found no one else holding it, for the next
    // start of the same size: a large ring is then not allocated and faulted in again.
    std::shared_ptr<RingBuffer> _spare_ring;
    std::unique_ptr<WorkerThread> _decode_thread;
    // Cancelled by close; each start's run token is its child, cancelled by the stop.
    CancelToken _closing;
    CancelToken _run_token;
    std::shared_ptr<SignalMeter> _meter;
    // What the stream's callback shares with the engine; each stream holds it while it is open.
    std::shared_ptr<RtBridge> _rt;
    // The configured output rate, readable from the status threads while a start changes it.
    std::atomic<int> _cfg_rate{0};
    bool _closed = false;
    // Set when a control call timed out: ready once the thread has gone past that call.
    std::shared_future<void> _unanswered;
    // The request of the running start and the stream it opened, and while paused the position
    // held.
    struct OutputShape {
        int ring_channels = 2;
        int out_channels = 2;
        double rate = 48000.0;
        int block = 512;
        int period = 512;
        int device = -1;
        std::int64_t buffer_frames = 0;  // what the device holds ahead of what it plays
    };
    AudioEngineStartRequest _started_request;
    // The decode settings of the running start, for a run that replaces its run at a seek.
    DecodeRunConfig _run_cfg;
    OutputShape _output;
    bool _paused = false;
    double _held_pos_sec = 0.0;
    std::optional<int> _source_sr;  // under _s->seek_state_lock
    // The position timeline: the source position _pos_offset_sec holds at the stream's sample
    // count _pos_base_frames, where the output has played _pos_epoch_frames of the frames the
    // decode run wrote from the place of output epoch _pos_epoch (a start, a seek) on. Replaced
    // together. The run's jumps in that epoch (holes it passed over, a rewind to the start) move
    // the position from the frame they begin at.
    mutable std::mutex _timeline_lock;
    double _pos_offset_sec = 0.0;
    std::int64_t _pos_base_frames = 0;
    std::uint64_t _pos_epoch = 0;
    std::int64_t _pos_epoch_frames = 0;
    double _pos_jumps_counted = 0.0;  // the epoch's jumps _pos_offset_sec holds already
    // The number of the last output epoch begun; only the thread that drives the engine counts.
    std::uint64_t _last_epoch = 0;
    // The status question in the control thread's queue, when it was asked, and the last answer.
    std::mutex _status_lock;
    std::shared_future<StreamState> _status_trip;
    std::chrono::steady_clock::time_point _status_asked_at;
    std::chrono::steady_clock::time_point _status_checked_at;
    // The start (by the status's count) the control thread last found failed: it stays failed
    // for the reads from the atomics that follow.
    std::optional<std::uint64_t> _failed_start;
    StreamState _last_state;
};

// State shared by the engine and its decode runs.
struct AudioEngine::Shared {
    EngineMediaCachePtr media_cache;
    LoggerPtr logger;

    // The run registration and the facts of the current source. Nothing is called while the
    // lock is held.
    std::mutex seek_state_lock;
    std::shared_ptr<const void> active_decode_token;
    std::shared_ptr<EngineRangeReader> active_range_reader;
    bool inplace_seek_supported = false;
    double detected_duration_sec = 0.0;
    bool live_stream_detected = false;
    std::optional<bool> media_cache_active;
    std::optional<std::string> last_decode_error;

    // Seconds at the end of the source the current run could not decode; 0 until it says.
    double undecodable_tail_sec = 0.0;

    // The seek hand-shake: the values are written before the event that announces them is set.
    Event seek_evt;
    Event seek_applied_evt;
    std::atomic<bool> seek_applied{false};
    std::atomic<double> seek_req_sec{0.0};
    std::atomic<std::uint64_t> seek_epoch{0};

    // Where the audio of an output epoch runs ahead of the frames played: the run passed over a
    // hole, and the stream's own times say how long it was. Each jump is the epoch's frame it
    // begins at and the epoch's jumps in all from there on, in order. Only the newest epoch's
    // are kept; its number only grows. A leaf lock.
    std::mutex jumps_lock;
    std::uint64_t jumps_epoch = 0;
    std::vector<std::pair<std::int64_t, double>> jumps;
    // A run begins an epoch's jumps (none yet), unless a newer epoch has begun.
    void begin_jumps(std::uint64_t epoch) {
        std::lock_guard lock(jumps_lock);
        if (epoch < jumps_epoch) return;
        jumps_epoch = epoch;
        jumps.clear();
    }
    // The epoch's jumps come to `total` seconds from its frame `frame` on.
    void add_jump(std::uint64_t epoch, std::int64_t frame, double total) {
        // Enough for a hole every second of a long book; past it the last one takes the rest.
        constexpr std::size_t kMaxJumps = 1 << 16;
        std::lock_guard lock(jumps_lock);
        if (epoch != jumps_epoch) return;
        if (!jumps.empty() && (jumps.back().first == frame || jumps.size() >= kMaxJumps))
            jumps.back().second = total;
        else
            jumps.emplace_back(frame, total);
    }
    // The epoch's jumps up to its frame `frame` (a jump at that frame counts: its audio is what
    // plays next); 0 for an epoch that is not the newest.
    double jump_at(std::uint64_t epoch, std::int64_t frame) {
        std::lock_guard lock(jumps_lock);
        if (epoch != jumps_epoch || jumps.empty()) return 0.0;
        const auto it = std::upper_bound(jumps.begin(), jumps.end(), frame,
                                         [](std::int64_t f, const auto& j) { return f < j.first; });
        return it == jumps.begin() ? 0.0 : std::prev(it)->second;
    }

    // A run writes the facts only while it is the engine's current run.
    void set_error_if_active(const std::shared_ptr<const void>& token, std::string text) {
        std::lock_guard lock(seek_state_lock);
        if (active_decode_token == token) last_decode_error = std::move(text);
    }
    void set_duration_if_active(const std::shared_ptr<const void>& token, double sec) {
        std::lock_guard lock(seek_state_lock);
        if (active_decode_token == token) detected_duration_sec = sec;
    }
    void set_live_if_active(const std::shared_ptr<const void>& token) {
        std::lock_guard lock(seek_state_lock);
        if (active_decode_token == token) live_stream_detected = true;
    }
    void set_undecodable_tail_if_active(const std::shared_ptr<const void>& token, double sec) {
        std::lock_guard lock(seek_state_lock);
        if (active_decode_token == token) undecodable_tail_sec = sec;
    }
    void set_cache_active_if_active(const std::shared_ptr<const void>& token, bool active) {
        std::lock_guard lock(seek_state_lock);
        if (active_decode_token == token) media_cache_active = active;
    }
    void log(const std::string& text) const {
        log_line(logger, LogLevel::Debug, "[PLAYBACK-START][FfAV] ", text);
    }
    void warn(const std::string& text) const {
        log_line(logger, LogLevel::Warning, "[PLAYBACK-START][FfAV] ", text);
    }
};

}  // namespace vantoli
