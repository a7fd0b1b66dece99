#include "vantoli/backend/ffav/pa_stream.h"

#include <portaudio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "crossmere/crossmere.h"
#include "vantoli/backend/ffav/ringbuffer.h"
#include "vantoli/backend/ffav/signal_meter.h"
#include "vantoli/core/errors.h"

namespace vantoli {

namespace {

constexpr int kMaxFramesPerBuffer = 65536;

// PortAudio's text, and for a failure of the host's own (ALSA, whose own report is kept off the
// terminal) the host's reason too, so the one line the program logs says why.
std::string pa_text(PaError err) {
    std::string text = Pa_GetErrorText(err);
    if (err == paUnanticipatedHostError) {
        const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        if (host && host->errorText && *host->errorText) text += std::string(" (") + host->errorText + ")";
    }
    return text;
}

// -1 picks the default output device; anything else must name an existing device.
PaDeviceIndex resolve_output_device(int device_index) {
    if (device_index < 0) {
        const PaDeviceIndex def = Pa_GetDefaultOutputDevice();
        if (def == paNoDevice) throw Error("No default output device");
        return def;
    }
    if (device_index >= Pa_GetDeviceCount())
        throw ValueError("Invalid output device index: " + std::to_string(device_index));
    return device_index;
}

}  // namespace

// Everything the real-time callback touches. Made by `open`, released by `close` once
// PortAudio no longer calls back.
struct PaStreamOut::Shared {
    RingBuffer* ring = nullptr;
    RtBridge* bridge = nullptr;  // the stream holds it for as long as it is open
    SignalMeter* meter = nullptr;
    std::uint32_t ring_channels = 2;
    std::uint32_t out_channels = 2;
    double sample_rate = 48000.0;
    std::uint32_t chunk_frames = 512;
    std::unique_ptr<float[]> in;       // chunk_frames × ring_channels, interleaved
    std::unique_ptr<float[]> planar;   // 2 × chunk_frames, pair A for the effects chain
    CrossmereState* fade = nullptr;

    // The counters the callback keeps live in the stream object's status, which a stream that
    // would not close keeps alive with the rest of what its callback reads.
    std::shared_ptr<PaStreamStatus> status_keep;
    PaStreamStatus* status = nullptr;

    ~Shared() { crossmere_destroy(fade); }

    // The usual stereo pair to a stereo device: one gain over the block.
    bool plain_stereo() const noexcept { return ring_channels == 2 && out_channels == 2; }

    void mix(float* out, std::uint32_t frames, float ga, float gb) const noexcept {
        const bool has_b = ring_channels >= 4;
        const float* src = in.get();
        if (plain_stereo()) {
            // The same products as the general loop below. Runs of a fixed length through a local
            // array, which nothing else can alias, vectorise without a check of the buffers' overlap.
            const std::size_t n = 2 * static_cast<std::size_t>(frames);
            std::size_t i = 0;
            for (; i + 8 <= n; i += 8) {
                std::array<float, 8> run;
                for (std::size_t j = 0; j < 8; ++j) run[j] = ga * src[i + j];
                std::memcpy(out + i, run.data(), sizeof run);
            }
            for (; i < n; ++i) out[i] = ga * src[i];
            return;
        }
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float* f = src + i * ring_channels;
            float l = ga * f[0];
            float r = ga * f[1];
            if (has_b) {
                l += gb * f[2];
                r += gb * f[3];
            }
            float* o = out + i * out_channels;
            if (out_channels == 1) {
                o[0] = 0.5f * (l + r);
            } else {
                o[0] = l;
                o[1] = r;
                for (std::uint32_t c = 2; c < out_channels; ++c) o[c] = 0.0f;
            }
        }
    }

    void render(float* out, std::uint32_t frames) noexcept {
        const std::uintptr_t chain_now = bridge->take_chain();
        std::uint32_t offset = 0;
        while (offset < frames) {
            const std::uint32_t n = std::min(chunk_frames, frames - offset);
            const RtBridge::PairGains gains = bridge->pair_gains();
            const float ga = gains.a;
            const float gb = ring_channels >= 4 ? gains.b : 0.0f;
            const auto got = static_cast<std::uint32_t>(ring->read(in.get(), n));
            if (got < n) std::memset(in.get() + got * ring_channels, 0, (n - got) * ring_channels * sizeof(float));
            status->sample_pos.fetch_add(got, std::memory_order_relaxed);
            if (chain_now != 0)
                RtBridge::run_chain(chain_now, in.get(), n, ring_channels, planar.get(), planar.get() + chunk_frames);
            float* o = out + offset * out_channels;
            // The stereo pair is metered as it is mixed, in one pass over the block; the fade-in
            // then changes only the first blocks of an output epoch, which are measured again.
            SignalMeter::BlockLevels levels;
            const bool measured = meter && plain_stereo() && meter->enabled() &&
                                  meter->scale_and_measure(in.get(), ga, o, n, out_channels, levels);
            if (!measured) mix(o, n, ga, gb);
            const bool faded = crossmere_fade_interleaved(fade, o, n, out_channels, got > 0 ? 1 : 0) != 0;
            if (measured && !faded)
                meter->feed_measured(levels, n, sample_rate);
            else if (meter)
                meter->feed(o, n, out_channels, sample_rate);
            offset += n;
        }
        if (ring->drained()) status->done.store(true, std::memory_order_release);
    }
};

namespace {

int pa_callback(const void*, void* output, unsigned long frame_count, const PaStreamCallbackTimeInfo*,
                PaStreamCallbackFlags, void* user) noexcept {
    auto* shared = static_cast<PaStreamOut::Shared*>(user);
    shared->render(static_cast<float*>(output), static_cast<std::uint32_t>(frame_count));
    return paContinue;
}

// Runs on PortAudio's side once the stream has become inactive: after a stop, and when the host
// gave up on the device.
void pa_finished(void* user) noexcept {
    static_cast<PaStreamOut::Shared*>(user)->status->finished.store(true, std::memory_order_release);
}

}  // namespace

PaStreamOut::PaStreamOut() = default;

PaStreamOut::~PaStreamOut() {
    try {
        close();
    } catch (...) {
        // Nothing is left to report to once the stream object goes: what follows keeps the
        // stream's callback safe instead.
    }
    abandon();
}

void PaStreamOut::abandon() noexcept {
    if (!_stream) return;
    // A stream PortAudio would not close may still call back: what the callback reads stays for
    // the rest of the process, and so does PortAudio, which an end would tear down under it.
    static auto* kept_lock = new std::mutex;
    static auto* kept = new std::vector<std::shared_ptr<const void>>;
    std::lock_guard guard(*kept_lock);
    kept->push_back(std::shared_ptr<Shared>(std::move(_shared)));
    kept->push_back(std::move(_ring));
    kept->push_back(std::move(_bridge));
    kept->push_back(std::move(_session));
    _stream = nullptr;
    _started = false;
}

void PaStreamOut::init_portaudio(const std::string&, const LoggerPtr& logger) {
    if (!_session) _session = acquire_portaudio(logger);
}

void PaStreamOut::open(std::shared_ptr<RingBuffer> ring, std::shared_ptr<RtBridge> bridge, int ring_channels,
                       int out_channels, double sample_rate, int frames_per_buffer, int device_index,
                       std::uintptr_t meter_ptr, int device_period_frames) {
    if (!ring) throw ValueError("no ring buffer to play");
    if (ring_channels != 2 && ring_channels != 4)
        throw ValueError("ring channel count must be 2 or 4, got " + std::to_string(ring_channels));
    if (ring->channels() != ring_channels)
        throw ValueError("the ring holds " + std::to_string(ring->channels()) + " channels, not " +
                         std::to_string(ring_channels));
    if (out_channels < 1 || out_channels > 8)
        throw ValueError("output channel count must be in range 1..8, got " + std::to_string(out_channels));
    if (!std::isfinite(sample_rate) || sample_rate < 1.0)
        throw ValueError("invalid output sample rate: " + std::to_string(sample_rate));
    if (frames_per_buffer < 1 || frames_per_buffer > kMaxFramesPerBuffer)
        throw ValueError("frames per buffer must be in range 1..65536, got " + std::to_string(frames_per_buffer));
    const int period = device_period_frames > 0 ? device_period_frames : frames_per_buffer;
    if (period > kMaxFramesPerBuffer)
        throw ValueError("the device period must be at most 65536 frames, got " + std::to_string(period));

    close();
    init_portaudio({});

    const PaDeviceIndex device = resolve_output_device(device_index);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info) throw ValueError("Invalid output device index: " + std::to_string(device_index));
    if (info->maxOutputChannels < out_channels)
        throw Error("Output device " + std::to_string(device) + " has " + std::to_string(info->maxOutputChannels) +
                    " output channels, " + std::to_string(out_channels) + " needed");

    if (!bridge) bridge = std::make_shared<RtBridge>();
    auto shared = std::make_unique<Shared>();
    shared->status_keep = _status;
    shared->status = _status.get();
    shared->ring = ring.get();
    shared->bridge = bridge.get();
    shared->meter = SignalMeter::from_ptr(meter_ptr);
    shared->ring_channels = static_cast<std::uint32_t>(ring_channels);
    shared->out_channels = static_cast<std::uint32_t>(out_channels);
    shared->sample_rate = sample_rate;
    shared->chunk_frames = static_cast<std::uint32_t>(frames_per_buffer);
    shared->in = std::make_unique<float[]>(static_cast<std::size_t>(frames_per_buffer) * ring_channels);
    shared->planar = std::make_unique<float[]>(static_cast<std::size_t>(frames_per_buffer) * 2);
    shared->fade = crossmere_create();
    if (!shared->fade) throw std::bad_alloc();

    PaStreamParameters params{};
    params.device = device;
    params.channelCount = out_channels;
    params.sampleFormat = paFloat32;
    // The higher of the device's suggested latencies: a spoken-word player wants no dropouts
    // more than it wants a short path to the speaker. At least two periods, so one plays while
    // the callback fills the next.
    params.suggestedLatency = std::max(info->defaultHighOutputLatency, 2.0 * period / sample_rate);
    PaStream* stream = nullptr;
    // A start fills the device's buffer from the callback, that is from the ring, which the
    // decoder has begun to fill: the first audio then plays at once, where a buffer of silence
    // would first play out ahead of it (a whole latency at every start and resume).
    const PaError err = Pa_OpenStream(&stream, nullptr, &params, sample_rate, static_cast<unsigned long>(period),
                                      paPrimeOutputBuffersUsingStreamCallback, &pa_callback, shared.get());
    if (err != paNoError) throw Error("Could not open the output stream: " + pa_text(err));
    Pa_SetStreamFinishedCallback(stream, &pa_finished);
    const PaStreamInfo* stream_info = Pa_GetStreamInfo(stream);
    const double latency = stream_info ? stream_info->outputLatency : 0.0;
    _buffer_frames = std::isfinite(latency) && latency > 0.0 ? std::llround(latency * sample_rate) : 2LL * period;
    // The stream before this one is closed: no callback counts into the status any more.
    _status->sample_pos.store(0, std::memory_order_relaxed);
    _status->done.store(false, std::memory_order_relaxed);
    _status->finished.store(false, std::memory_order_relaxed);
    _status->started.store(false, std::memory_order_relaxed);
    _status->starts.fetch_add(1, std::memory_order_relaxed);

    // Before any start can let the callback run: from here it may take the bridge's chain.
    bridge->set_output_attached(true);
    portaudio_stream_opened();
    _stream = stream;
    _ring = std::move(ring);
    _bridge = std::move(bridge);
    _shared = std::move(shared);
    _status->open.store(true, std::memory_order_release);
}

void PaStreamOut::require_open(const char* what) const {
    if (!_stream) throw ClosedError(std::string("no output stream is open to ") + what);
}

void PaStreamOut::start() {
    require_open("start");
    auto* stream = static_cast<PaStream*>(_stream);
    if (Pa_IsStreamActive(stream) == 1) return;
    _status->finished.store(false, std::memory_order_release);
    _status->starts.fetch_add(1, std::memory_order_release);
    const PaError err = Pa_StartStream(stream);
    if (err != paNoError) throw Error("Could not start the output stream: " + pa_text(err));
    _started = true;
    _status->started.store(true, std::memory_order_release);
}

void PaStreamOut::stop(bool immediate) {
    if (!_stream) return;
    _started = false;
    _status->started.store(false, std::memory_order_release);
    auto* stream = static_cast<PaStream*>(_stream);
    if (Pa_IsStreamStopped(stream) == 1) return;
    const PaError err = immediate ? Pa_AbortStream(stream) : Pa_StopStream(stream);
    if (err != paNoError) throw Error("Could not stop the output stream: " + pa_text(err));
}

void PaStreamOut::close() {
    if (!_stream) return;
    // Closing also stops a running stream; once it succeeded PortAudio calls back no more. When it
    // fails (the stream could not be stopped), the stream is still there and may still call back:
    // it stays open, its bridge attached and its shared state alive.
    const PaError err = Pa_CloseStream(static_cast<PaStream*>(_stream));
    if (err != paNoError) throw Error("Could not close the output stream: " + pa_text(err));
    _stream = nullptr;
    _started = false;
    _status->open.store(false, std::memory_order_release);
    _status->started.store(false, std::memory_order_release);
    portaudio_stream_closed();
    _bridge->set_output_attached(false);
    _shared.reset();
    _bridge.reset();
    _ring.reset();
}

bool PaStreamOut::is_open() const noexcept { return _stream != nullptr; }

bool PaStreamOut::failed() const noexcept {
    if (!_stream || !_started) return false;
    return _status->finished.load(std::memory_order_acquire) ||
           Pa_IsStreamActive(static_cast<PaStream*>(_stream)) == 0;
}

bool PaStreamOut::is_done() const noexcept { return _shared && _status->done.load(std::memory_order_acquire); }

void PaStreamOut::reset_done() noexcept {
    if (_shared) _status->done.store(false, std::memory_order_release);
}

std::int64_t PaStreamOut::get_sample_pos() const noexcept {
    return _shared ? _status->sample_pos.load(std::memory_order_relaxed) : 0;
}

void PaStreamOut::begin_output_epoch(std::int64_t fade_frames) {
    require_open("begin an output epoch");
    const std::int64_t frames = std::clamp<std::int64_t>(fade_frames, 1, std::numeric_limits<std::int32_t>::max());
    crossmere_reset(_shared->fade, 1, static_cast<std::uint32_t>(frames));
}

void PaStreamOut::set_chain(std::uintptr_t chain_ptr) {
    require_open("set an effects chain on");
    _bridge->set_chain(chain_ptr);
}

std::uintptr_t PaStreamOut::get_chain_inuse() const noexcept {
    return _bridge ? _bridge->chain_in_use().address() : 0;
}

void PaStreamOut::set_pair_gains(double gain_a, double gain_b) {
    require_open("set pair gains on");
    if (!pair_gains_valid(gain_a, gain_b)) throw ValueError("pair gains must be finite and not negative");
    _bridge->set_pair_gains(gain_a, gain_b);
}

void PaStreamOut::set_pair_mutes(bool mute_a, bool mute_b) {
    require_open("set pair mutes on");
    _bridge->set_pair_mutes(mute_a, mute_b);
}

bool pair_gains_valid(double gain_a, double gain_b) noexcept {
    return std::isfinite(gain_a) && std::isfinite(gain_b) && gain_a >= 0.0 && gain_b >= 0.0;
}

QVariantList list_output_devices(const std::string&, bool refresh) {
    const PortAudioLeasePtr lease = acquire_portaudio();
    return portaudio_devices(*lease, refresh).outputs;
}

int get_default_output_device(const std::string&) {
    const PortAudioLeasePtr lease = acquire_portaudio();
    return portaudio_devices(*lease).default_output;
}

bool check_output_settings(int device_index, int channels, double sample_rate, const std::string&) {
    const PortAudioLeasePtr lease = acquire_portaudio();
    if (channels < 1 || !std::isfinite(sample_rate) || sample_rate <= 0.0) return false;
    PaDeviceIndex device = paNoDevice;
    try {
        device = resolve_output_device(device_index);
    } catch (const Error&) {
        return false;
    }
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info || info->maxOutputChannels < channels) return false;
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = channels;
    params.sampleFormat = paFloat32;
    params.suggestedLatency = info->defaultHighOutputLatency;
    // A real open (of a blocking stream), closed again unstarted, rather than PortAudio's format query: the query leaves
    // the buffer size to the device's maximum, which some devices take ages to set up, and an
    // open is the surer answer anyway.
    PaStream* probe = nullptr;
    if (Pa_OpenStream(&probe, nullptr, &params, sample_rate, 512, paNoFlag, nullptr, nullptr) != paNoError)
        return false;
    Pa_CloseStream(probe);
    return true;
}

}  // namespace vantoli
