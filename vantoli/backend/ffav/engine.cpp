#include "vantoli/backend/ffav/engine.h"

#include <QString>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <tuple>

#include "vantoli/backend/ffav/ffmpeg_io.h"
#include "vantoli/backend/cache/media_source.h"
#include "vantoli/backend/ffav/pa_stream.h"
#include "vantoli/backend/ffav/ringbuffer.h"
#include "vantoli/backend/ffav/signal_meter.h"
#include "vantoli/backend/rt_bridge.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/json_variant.h"

namespace vantoli {

// ---------------------------------------------------------------------------------------------
// The PortAudio control thread

struct PortAudioThread::State {
    std::string dll;
    LoggerPtr logger;
    std::mutex m;
    std::condition_variable cv;
    std::deque<Job> q;  // under m
    bool stop = false;   // under m: a shutdown was asked for
    bool ended = false;  // under m: no command is served any more
    Event ready;
    std::unique_ptr<PaStreamOut> pa;
    // The stream object's status, kept here past the object itself; `status` is published once
    // it is made and withdrawn when the thread stops serving.
    std::shared_ptr<const PaStreamStatus> status_keep;
    std::atomic<const PaStreamStatus*> status{nullptr};
    std::atomic<std::thread::id> tid{};
    // Set on the thread once the stream object holds its lease on PortAudio, which it keeps.
    std::atomic<bool> leased{false};
    std::vector<std::shared_ptr<void>> keep_alive;  // under m
    Event done;  // set once the thread has cleaned up
};

PortAudioThread::PortAudioThread(std::string portaudio_dll, LoggerPtr logger) : _st(std::make_shared<State>()) {
    _st->dll = std::move(portaudio_dll);
    _st->logger = std::move(logger);
    auto st = _st;
    _thread.start("PortAudioThread", [st] { run(st); });
}

PortAudioThread::~PortAudioThread() {
    shutdown(0.5);
    _thread.join_for(0.5);
}

bool PortAudioThread::wait_ready(std::optional<double> timeout) {
    if (!timeout) {
        _st->ready.wait();
        return true;
    }
    return _st->ready.wait_for(*timeout);
}

void PortAudioThread::start_portaudio(double timeout_sec) {
    if (_st->leased.load(std::memory_order_acquire)) return;
    try {
        call(
            "start PortAudio",
            [st = _st](PaStreamOut& pa) {
                pa.init_portaudio(st->dll, st->logger);
                st->leased.store(true, std::memory_order_release);
            },
            timeout_sec);
    } catch (const TimeoutError&) {
        // A start that fails a play says in full what it waits for.
        throw TimeoutError(unanswered_text("start PortAudio", true));
    }
}

std::string PortAudioThread::unanswered_text(const char* what, bool detail) {
    std::string text = std::string("the audio output did not answer in time: ") + what;
    // A wait inside the sound libraries is named: JACK's client open, or PortAudio's own start.
    if (const std::optional<std::string> waits = portaudio_waits_for(detail))
        text += " (PortAudio waits in " + *waits + ")";
    return text;
}

void PortAudioThread::keep_alive(std::shared_ptr<void> object) {
    std::lock_guard lock(_st->m);
    _st->keep_alive.push_back(std::move(object));
}

bool PortAudioThread::ended() const {
    std::lock_guard lock(_st->m);
    return _st->ended;
}

const PaStreamStatus* PortAudioThread::stream_status() const noexcept {
    return _st->status.load(std::memory_order_acquire);
}

bool PortAudioThread::on_thread() const { return _st->tid.load() == std::this_thread::get_id(); }

PaStreamOut* PortAudioThread::stream_here() const { return on_thread() ? _st->pa.get() : nullptr; }

void PortAudioThread::post(Job job) {
    {
        std::lock_guard lock(_st->m);
        if (_st->ended || _st->stop) throw ClosedError(kEndedText);
        _st->q.push_back(std::move(job));
    }
    _st->cv.notify_one();
}

void PortAudioThread::run(const std::shared_ptr<State>& st) {
    st->tid.store(std::this_thread::get_id());
    try {
        st->pa = std::make_unique<PaStreamOut>();
        if (!st->dll.empty()) {
            try {
                st->pa->init_portaudio(st->dll, st->logger);
                st->leased.store(true, std::memory_order_release);
            } catch (...) {
                // The stream's own operations initialise PortAudio again and report what fails.
            }
        }
    } catch (...) {
        // Without a stream object every call fails with "PortAudio thread not initialized".
        st->pa.reset();
    }
    if (st->pa) {
        st->status_keep = st->pa->status();
        st->status.store(st->status_keep.get(), std::memory_order_release);
    }
    st->ready.set();

    for (;;) {
        Job job;
        {
            std::unique_lock lock(st->m);
            st->cv.wait(lock, [&] { return st->stop || !st->q.empty(); });
            // Asked to stop: what is still queued is dropped, and its callers learn that the
            // thread has ended.
            if (st->stop) {
                st->status.store(nullptr, std::memory_order_release);
                break;
            }
            job = std::move(st->q.front());
            st->q.pop_front();
        }
        // A job carries its own result and error to its caller.
        job(st->pa.get());
    }

    bool stuck = false;
    if (st->pa) {
        try {
            st->pa->stop(false);
        } catch (...) {
            // Closing the stream next ends it whatever this answered.
        }
        try {
            st->pa->close();
        } catch (const std::exception& e) {
            // The stream may still call back: the stream object, and what it reads, stay to the
            // process's end, and so does what this thread keeps alive for it.
            stuck = true;
            log_line(st->logger, LogLevel::Warning, "[PLAYBACK-START][FfAV] ",
                     std::string(e.what()) + "; it and what it plays from stay until the process ends");
        } catch (...) {
            stuck = true;
            log_line(st->logger, LogLevel::Warning, "[PLAYBACK-START][FfAV] ",
                     "the output stream could not be closed; it and what it plays from stay until the process ends");
        }
    }
    // A stream that would not close is given up on as it stands, with no further close that could
    // free what its callback still reads; the object itself is no part of that and goes.
    if (stuck) st->pa->abandon();
    st->pa.reset();
    std::vector<std::shared_ptr<void>> kept;
    std::deque<Job> dropped;
    {
        std::lock_guard lock(st->m);
        st->ended = true;
        kept.swap(st->keep_alive);
        dropped.swap(st->q);
    }
    dropped.clear();
    if (stuck) {
        static auto* kept_lock = new std::mutex;
        static auto* kept_for_good = new std::vector<std::shared_ptr<void>>;
        std::lock_guard lock(*kept_lock);
        for (auto& k : kept) kept_for_good->push_back(std::move(k));
    }
    st->done.set();
}

void PortAudioThread::shutdown(std::optional<double> timeout) {
    {
        std::lock_guard lock(_st->m);
        if (_st->stop) return;
        _st->stop = true;
        // From here the thread serves nothing, and its stream counts as closed.
        _st->status.store(nullptr, std::memory_order_release);
    }
    _st->cv.notify_one();
    if (on_thread()) return;
    if (timeout)
        _st->done.wait_for(std::max(0.0, *timeout));
    else
        _st->done.wait();
}

// ---------------------------------------------------------------------------------------------
// The engine

AudioEngine::AudioEngine(AudioEngineConfig cfg, EngineMediaCachePtr media_cache, LoggerPtr logger)
    : _cfg(std::move(cfg)), _s(std::make_shared<Shared>()) {
    _s->media_cache = std::move(media_cache);
    _s->logger = std::move(logger);
    _pa_thread = std::make_unique<PortAudioThread>(_cfg.portaudio_dll, _s->logger);
    // Commands queue up until the thread serves them, so a slow start is not waited out.
    _pa_thread->wait_ready(2.0);
    _run_token = _closing.child();
    _meter = std::make_shared<SignalMeter>(_cfg.channels > 0 ? _cfg.channels : 2, 10);
    _rt = std::make_shared<RtBridge>();
    // The stream feeds the meter by its address until the control thread has closed it.
    _pa_thread->keep_alive(_meter);
    _cfg_rate.store(_cfg.output_sample_rate.value_or(0));
}

AudioEngine::~AudioEngine() {
    try {
        close();
    } catch (...) {
        // A destructor cannot report; close() logs what it can.
        log("close failed while destroying the engine");
    }
}

void AudioEngine::log(const std::string& text) const { _s->log(text); }

void AudioEngine::warn(const std::string& text) const {
    log_line(_s->logger, LogLevel::Warning, "[PLAYBACK-START][FfAV] ", text);
}

bool AudioEngine::_is_network_source(const std::string& source) {
    return is_network_media_source(QString::fromStdString(source));
}

std::optional<std::string> AudioEngine::_complete_cached_source(const std::string& source) const {
    return complete_cached_source(*_s, source);
}

std::optional<int> AudioEngine::source_sample_rate() const {
    std::lock_guard lock(_s->seek_state_lock);
    return _source_sr;
}

void AudioEngine::start(const AudioEngineStartRequest& request) {
    if (_closed) throw ClosedError("audio engine is closed");
    const auto t0 = std::chrono::steady_clock::now();
    const std::string source = request.source;
    const double start_pos = request.start_pos_sec;
    log("engine start source='" + source + "' position=" + format_fixed(start_pos, 3));

    if (_paused || is_running()) stop();

    _cfg.device_index = request.device_index;
    _cfg.resample_enabled = request.resample_enabled;
    _cfg.output_sample_rate = request.output_sample_rate;
    _cfg.frames_per_buffer = request.frames_per_buffer;
    _cfg.decode_channels =
        (request.decode_channels == 2 || request.decode_channels == 4) ? request.decode_channels : 2;

    DecodeRunConfig run;
    if (request.source_options && !request.source_options->empty())
        run.source_options = *request.source_options;
    run.source_duration_sec = std::max(0.0, request.source_duration_sec);
    run.cache_seek_preroll_sec = std::max(0.0, request.cache_seek_preroll_sec);
    {
        std::lock_guard lock(_s->seek_state_lock);
        _s->detected_duration_sec = run.source_duration_sec;
        _s->live_stream_detected = false;
        _s->media_cache_active.reset();
        _s->undecodable_tail_sec = 0.0;
    }

    // The source's rate: given, or probed unless the stream rate is settled anyway.
    std::optional<int> source_sr;
    if (request.source_sample_rate && *request.source_sample_rate > 0) {
        source_sr = *request.source_sample_rate;
    } else {
        const bool skip = _cfg.resample_enabled && _cfg.output_sample_rate.has_value() &&
                          _is_network_source(source);
        if (!skip) {
            const auto complete = _complete_cached_source(source);
            const std::string probe_source = complete ? *complete : source;
            const std::optional<SourceOptions> probe_options =
                probe_source != source ? std::nullopt : run.source_options;
            source_sr = probe_sample_rate(probe_source, probe_options);
        }
    }
    const int src = source_sr.value_or(0) > 0 ? *source_sr : 48000;
    if (_cfg.resample_enabled) {
        if (_cfg.output_sample_rate.value_or(0) <= 0) _cfg.output_sample_rate = src;
    } else {
        _cfg.output_sample_rate = src;
    }

    _cfg_rate.store(_cfg.output_sample_rate.value_or(0));
    // A position that is no number starts at the beginning, as a negative one does.
    run.start_pos_sec = std::isfinite(start_pos) ? std::max(0.0, start_pos) : 0.0;
    run.output_sample_rate = _cfg.output_sample_rate;
    run.decode_channels = _cfg.decode_channels;
    run.resample_enabled = _cfg.resample_enabled;
    run.epoch = ++_last_epoch;
    _set_timeline(run.start_pos_sec, 0, run.epoch, 0);
    {
        std::lock_guard lock(_s->seek_state_lock);
        _source_sr = source_sr;
    }

    const auto capacity = static_cast<std::int64_t>(std::max(1LL, _cfg.ring_capacity_frames));
    if (_spare_ring && _spare_ring->capacity_frames() == capacity && _spare_ring->channels() == _cfg.decode_channels) {
        _ringbuffer = std::move(_spare_ring);
        _ringbuffer->reset();
    } else {
        _spare_ring.reset();
        _ringbuffer = std::make_shared<RingBuffer>(capacity, _cfg.decode_channels);
    }
    _started_request = request;

    // The chain and the mixer are in place before the stream opens, so its first block already
    // plays them. A gain refused leaves 1, as a refused change on a running stream leaves the
    // value before it.
    _rt->set_chain(static_cast<std::uintptr_t>(request.chain_ptr));
    const PairMixer mixer = request.mixer.value_or(PairMixer{});
    _rt->set_pair_gains(1.0, 1.0);
    set_pair_gains(mixer.gain_a, mixer.gain_b);
    _rt->set_pair_mutes(mixer.mute_a, mixer.mute_b);

    auto rb = _ringbuffer;
    auto bridge = _rt;
    const int dch = _cfg.decode_channels;
    const int och = _cfg.channels;
    const double rate = static_cast<double>(*_cfg.output_sample_rate);
    const int fpb = _cfg.frames_per_buffer;
    const int period = device_period_frames(fpb, rate);
    const int dev = _cfg.device_index;
    const std::uintptr_t meter = _meter->ptr();
    _output = OutputShape{dch, och, rate, fpb, period, dev};
    // The stream's buffer is a few periods; the ring must be able to prime it from a new place.
    run.min_read_ahead_frames = 4LL * period;
    // The decode run starts before the stream opens, so that it has opened its source and written
    // the device's first buffer by the time the stream starts (waited for below, as after a seek).
    _run_cfg = run;
    std::optional<std::string> previous_error = _launch_decode_run(run, source);
    try {
        // PortAudio's start first, on a bound of its own: the open's bound is for a device that
        // hangs, and a slow device scan is no such thing.
        _pa_thread->start_portaudio(PORTAUDIO_START_TIMEOUT_SEC);
        _output.buffer_frames = _pa_thread->call("open the output stream",
                                                 [=](PaStreamOut& pa) {
                                                     pa.open(rb, bridge, dch, och, rate, fpb, dev, meter, period);
                                                     return pa.buffer_frames();
                                                 },
                                                 AUDIO_OUTPUT_OPEN_TIMEOUT_SEC);
        _wait_for_prime();
        _pa_thread->call("start the output stream", [](PaStreamOut& pa) { pa.start(); }, AUDIO_OUTPUT_OPEN_TIMEOUT_SEC);
    } catch (...) {
        // No run goes on for an output that never started; the last run's error stays.
        stop();
        std::lock_guard lock(_s->seek_state_lock);
        _s->last_decode_error = std::move(previous_error);
        throw;
    }
    log("PortAudio started after " +
        format_fixed(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(), 1) +
        " ms");
}

std::optional<std::string> AudioEngine::_launch_decode_run(const DecodeRunConfig& run, const std::string& source) {
    // Nothing of an earlier run's seek hand-shake reaches this one: a request the last run never
    // served would otherwise move the new one at its first packet.
    _s->seek_req_sec.store(0.0);
    _s->seek_evt.clear();
    _s->seek_applied.store(false);
    _s->seek_applied_evt.clear();
    // Each run has a token of its own, a child of the engine's: a stop cancels this run, a close
    // every run.
    _run_token = _closing.child();
    auto token = std::make_shared<int>(0);
    std::optional<std::string> previous_error;
    {
        std::lock_guard lock(_s->seek_state_lock);
        previous_error = std::move(_s->last_decode_error);
        _s->last_decode_error.reset();
        _s->active_decode_token = token;
        _s->active_range_reader.reset();
        _s->inplace_seek_supported = false;
    }
    auto s = _s;
    auto rb = _ringbuffer;
    const CancelToken stop_token = _run_token;
    std::shared_ptr<const void> tok = token;
    _decode_thread = std::make_unique<WorkerThread>();
    _decode_thread->start("", [s, run, source, stop_token, rb, tok] {
        _decode_loop(s, run, source, stop_token, rb, tok);
    });
    return previous_error;
}

template <class F>
auto AudioEngine::_control(const char* what, F&& op) -> std::invoke_result_t<F&, PaStreamOut&> {
    // A call queued behind one the thread has not answered cannot be answered sooner: waiting for
    // it again would only add one bound after another to a stop on a hung device.
    const bool behind = _unanswered.valid() && _unanswered.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    try {
        return _pa_thread->call(what, std::forward<F>(op), behind ? 0.0 : AUDIO_OUTPUT_CONTROL_TIMEOUT_SEC);
    } catch (const TimeoutError&) {
        if (!behind) {
            try {
                _unanswered = _pa_thread->submit([](PaStreamOut&) {}).share();
            } catch (const ClosedError&) {
                // The thread has ended: every later call fails at once anyway.
            }
        }
        throw;
    }
}

void AudioEngine::stop() {
    _paused = false;
    auto rb = std::move(_ringbuffer);
    _run_token.cancel();
    if (rb) rb->wake_writer();
    _stream_quietly("stop the output stream", [](PaStreamOut& pa) { pa.stop(true); });
    if (rb) {
        rb->clear();
        rb->set_eof(true);
    }
    if (_decode_thread) {
        if (!_decode_thread->join_for(2.0)) warn("decode thread still running after stop; left to end alone");
        _decode_thread.reset();
    }
    _stream_quietly("close the output stream", [](PaStreamOut& pa) { pa.close(); });
    // Nobody else holds the ring once the decode run has ended and the stream has let it go; a
    // run left to end alone, or a stream that would not close, keeps its own.
    if (rb && rb.use_count() == 1 && !_closed) _spare_ring = std::move(rb);
}

std::optional<double> AudioEngine::pause() {
    if (_closed) return std::nullopt;
    if (_paused) return _held_pos_sec;
    // A network source is not held: its connection would not outlast a long pause, and the
    // media cache's background fill takes the download over while paused.
    if (!_ringbuffer || !_decode_thread || _is_network_source(_started_request.source)) {
        stop();
        return std::nullopt;
    }
    // The stream itself is closed: a stopped stream whose device goes away meanwhile cannot be
    // told from a working one, and starting it again can hang the control thread for good,
    // while an open finds the device gone at once. The ring and the decode run are what a start
    // takes long to make again; they stay.
    std::int64_t frames = 0;
    try {
        frames = _control("stop the output for a pause", [](PaStreamOut& pa) {
            if (!pa.is_open()) throw ClosedError("no output stream is open");
            pa.stop(true);
            const std::int64_t taken = pa.get_sample_pos();
            pa.close();
            return taken;
        });
    } catch (const std::exception& e) {
        // Nothing is held: the output stops for good, and a resume starts afresh.
        if (!dynamic_cast<const ClosedError*>(&e)) warn(std::string("pause: ") + e.what());
        stop();
        return std::nullopt;
    }
    StreamState st;
    st.open = true;
    st.sample_pos = frames;
    _held_pos_sec = position_from(st);
    {
        // With the stream closed the position reads the held one; the epoch's frames played so
        // far stay counted, for its jumps after the resume.
        std::lock_guard lock(_timeline_lock);
        _pos_epoch_frames += std::max<std::int64_t>(0, frames - _pos_base_frames);
        _pos_jumps_counted = _s->jump_at(_pos_epoch, _pos_epoch_frames);
        _pos_offset_sec = _held_pos_sec;
        _pos_base_frames = 0;
    }
    _paused = true;
    return _held_pos_sec;
}

namespace {

// Whether a start request asks for the output a held stream plays, wherever it starts. The
// chain and the mixer do not count (the stream takes their changes as it plays), nor the
// duration, which only the decode run's start used.
bool same_output(const AudioEngineStartRequest& a, const AudioEngineStartRequest& b) {
    auto key = [](const AudioEngineStartRequest& r) {
        return std::tie(r.source, r.device_index, r.output_sample_rate, r.frames_per_buffer, r.decode_channels,
                        r.resample_enabled, r.source_options, r.source_sample_rate, r.cache_seek_preroll_sec);
    };
    return key(a) == key(b);
}

}  // namespace

bool AudioEngine::resume(const AudioEngineStartRequest& request) {
    if (!_paused || _closed) return false;
    const int rate = std::max(1, _cfg_rate.load());
    // Half a frame: the position the pause answered, carried through the caller's arithmetic.
    if (!same_output(request, _started_request) || !std::isfinite(request.start_pos_sec) ||
        std::fabs(request.start_pos_sec - _held_pos_sec) > 0.5 / rate)
        return false;
    if (_ringbuffer->capacity_frames() != std::max(1LL, _cfg.ring_capacity_frames)) return false;
    _paused = false;
    // The new stream's count starts at 0 at the held position; `output_started` waits for its
    // first audio.
    {
        std::lock_guard lock(_timeline_lock);
        _pos_offset_sec = _held_pos_sec;
        _pos_base_frames = 0;
    }
    // The chain, the gains and the mutes stay on the bridge, where every change reached them.
    const int fade = _transition_frames();
    const OutputShape o = _output;
    auto rb = _ringbuffer;
    auto bridge = _rt;
    const std::uintptr_t meter = _meter->ptr();
    try {
        _output.buffer_frames = _pa_thread->call("open the output stream again",
                                                 [=](PaStreamOut& pa) {
                                                     pa.open(rb, bridge, o.ring_channels, o.out_channels, o.rate,
                                                             o.block, o.device, meter, o.period);
                                                     // A new epoch from the held frame, faded in as after a seek.
                                                     pa.begin_output_epoch(fade);
                                                     pa.start();
                                                     return pa.buffer_frames();
                                                 },
                                                 AUDIO_OUTPUT_OPEN_TIMEOUT_SEC);
    } catch (const std::exception& e) {
        warn(std::string("the held playback could not go on: ") + e.what());
        stop();
        throw;
    }
    return true;
}

void AudioEngine::close() {
    if (_closed) return;
    _closed = true;
    _closing.cancel();
    stop();
    _pa_thread->shutdown(1.5);
}

void AudioEngine::_stream_quietly(const char* what, const std::function<void(PaStreamOut&)>& op) {
    try {
        _control(what, op);
    } catch (const ClosedError&) {
        // An engine whose control thread has ended has no stream left to act on.
    } catch (const std::exception& e) {
        warn(std::string("could not ") + what + ": " + e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// In-place seek and the position timeline

int AudioEngine::_transition_frames() const {
    int rate = _cfg_rate.load();
    if (rate <= 0) rate = source_sample_rate().value_or(0);
    if (rate <= 0) rate = 48000;
    rate = std::max(1, rate);
    return std::max(32, static_cast<int>(std::lround(rate * CROSSMERE_RAMP_SEC)));
}

bool AudioEngine::request_seek(double position_sec) {
    // A held stream stays where it is: a seek made while paused is a new start.
    if (_paused) return false;
    if (!is_running()) return false;
    if (!_decode_thread || !_decode_thread->running()) return false;
    std::shared_ptr<EngineRangeReader> reader;
    bool seekable = false;
    {
        std::lock_guard lock(_s->seek_state_lock);
        seekable = _s->inplace_seek_supported;
        reader = _s->active_range_reader;
    }
    const double target = std::isfinite(position_sec) ? std::max(0.0, position_sec) : 0.0;
    if (!seekable) {
        // A run that reads the cache through a forward-only view cannot seek. Once the cache
        // holds the whole file, a new run reads the copy from the target behind the same output,
        // which stays open, where the caller's restart would stop the whole back end and start
        // it again. A run that has not opened its input yet has published no reader.
        if (!reader || !_complete_cached_source(_started_request.source)) return false;
        return _seek_with_new_run(target);
    }
    if (reader) {
        try {
            if (reader->has_pending_foreground_read()) return false;
        } catch (const std::exception& e) {
            warn(std::string("cache reader failed: ") + e.what());
            return false;
        }
    }
    try {
        _control("stop the output for a seek", [](PaStreamOut& pa) { pa.stop(true); });
    } catch (const std::exception& e) {
        warn(std::string("seek: ") + e.what());
        return false;
    }
    // The ring is cleared before the decode thread is told: frames it writes after the clear
    // and before it takes the seek are old, and its own clear when it takes the seek drops them;
    // a clear after the signal could instead drop the first frames at the target.
    if (_ringbuffer) _ringbuffer->clear();
    const std::uint64_t epoch = ++_last_epoch;
    _s->seek_req_sec.store(target);
    _s->seek_epoch.store(epoch);
    _s->seek_applied.store(false);
    _s->seek_applied_evt.clear();
    _s->seek_evt.set();
    // A write waiting for room goes through at once, and the seek is taken at the next packet.
    if (_ringbuffer) _ringbuffer->wake_writer();
    if (!_s->seek_applied_evt.wait_for(AUDIO_SEEK_APPLY_TIMEOUT_SEC)) return false;
    if (!_s->seek_applied.load()) return false;
    std::int64_t base = 0;
    try {
        base = _control("read the output position", [](PaStreamOut& pa) { return pa.get_sample_pos(); });
    } catch (const std::exception& e) {
        warn(std::string("seek: ") + e.what());
    }
    return _start_seek_epoch(target, base, epoch);
}

void AudioEngine::_wait_for_prime() {
    // The output's start fills the device's whole buffer from the ring at once: what the decode
    // run has not written by then is played as silence ahead of the audio (a whole buffer of it
    // when the ring is still empty, most of a tenth of a second on a sound server). The run
    // writes that much within milliseconds of opening or seeking its source; one that takes
    // longer (a slow disk, a server) is not waited for past a bound, and the output then starts
    // with what there is.
    if (!_ringbuffer) return;
    const std::int64_t prime = _output.buffer_frames > 0 ? _output.buffer_frames : 2LL * _output.period;
    _ringbuffer->wait_for_fill(std::min(prime, _ringbuffer->capacity_frames()), AUDIO_PRIME_TIMEOUT_SEC);
}

bool AudioEngine::_start_seek_epoch(double target, std::int64_t base, std::uint64_t epoch) {
    _wait_for_prime();
    _set_timeline(target, base, epoch, 0);
    const int fade = _transition_frames();
    try {
        _control("begin an output epoch", [fade](PaStreamOut& pa) { pa.begin_output_epoch(fade); });
        _control("reset the output's end", [](PaStreamOut& pa) { pa.reset_done(); });
        _control("restart the output after a seek", [](PaStreamOut& pa) { pa.start(); });
    } catch (const std::exception& e) {
        warn(std::string("seek: ") + e.what());
        return false;
    }
    return true;
}

bool AudioEngine::_seek_with_new_run(double target) {
    // The output stops first, and with it every read of the ring: the old run's last frames never
    // play, and the ring can be emptied for the new run with nobody reading it.
    std::int64_t base = 0;
    try {
        base = _control("stop the output for a seek", [](PaStreamOut& pa) {
            pa.stop(true);
            return pa.get_sample_pos();
        });
    } catch (const std::exception& e) {
        warn(std::string("seek: ") + e.what());
        return false;
    }
    // The old run reads a copy on disk by now and ends at once. One that does not is left to the
    // caller's restart, which waits for it as any stop does; the output stays stopped meanwhile.
    _run_token.cancel();
    _ringbuffer->wake_writer();
    if (!_decode_thread->join_for(AUDIO_SEEK_APPLY_TIMEOUT_SEC)) {
        warn("seek: the decode run did not end in time; playback restarts instead");
        return false;
    }
    _decode_thread.reset();
    _ringbuffer->reset();
    DecodeRunConfig run = _run_cfg;
    run.start_pos_sec = target;
    run.epoch = ++_last_epoch;
    _launch_decode_run(run, _started_request.source);
    return _start_seek_epoch(target, base, run.epoch);
}

AudioEngine::StreamState AudioEngine::_stream_state() {
    using namespace std::chrono;
    // The progress loop asks twenty times a second: from the stream's atomics, which cost no
    // trip through the control thread, and only now and then from the thread itself, which also
    // tells a device PortAudio gave up on without a word and a thread that no longer answers.
    if (const PaStreamStatus* status = _pa_thread->stream_status()) {
        const auto now = steady_clock::now();
        std::lock_guard lock(_status_lock);
        if (now - _status_checked_at < duration<double>(AUDIO_STATUS_CHECK_SEC)) {
            // A question the thread has left unanswered for too long still means a stall, told
            // with the last answer it gave, as the question itself tells it.
            if (_status_trip.valid() && now - _status_asked_at > duration<double>(AUDIO_OUTPUT_STALL_SEC) &&
                _status_trip.wait_for(seconds(0)) != std::future_status::ready) {
                StreamState last = _last_state;
                last.stalled = true;
                return last;
            }
            StreamState st = _read_status_locked(*status);
            // What is read while the thread answers stands for it once it stops answering.
            if (!_status_trip.valid() || _status_trip.wait_for(seconds(0)) == std::future_status::ready)
                _last_state = st;
            return st;
        }
        _status_checked_at = now;
    }
    return _checked_stream_state();
}

AudioEngine::StreamState AudioEngine::_read_status_locked(const PaStreamStatus& status) const {
    StreamState st;
    st.starts = status.starts.load(std::memory_order_acquire);
    st.open = status.open.load(std::memory_order_acquire);
    if (!st.open) return StreamState{};
    st.done = status.done.load(std::memory_order_acquire);
    st.sample_pos = status.sample_pos.load(std::memory_order_relaxed);
    st.failed = status.started.load(std::memory_order_acquire) &&
                (status.finished.load(std::memory_order_acquire) || _failed_start == st.starts);
    return st;
}

AudioEngine::StreamState AudioEngine::_checked_stream_state() {
    using namespace std::chrono;
    std::shared_future<StreamState> trip;
    {
        std::lock_guard lock(_status_lock);
        // One status question at a time stands in the control thread's queue: while one waits
        // there (the thread is busy or hangs), later questions wait for its answer instead of
        // queueing more.
        if (_status_trip.valid() && _status_trip.wait_for(seconds(0)) != std::future_status::ready) {
            trip = _status_trip;
        } else {
            try {
                trip = _pa_thread->submit([](PaStreamOut& pa) {
                                      return StreamState{pa.is_open(), pa.is_done(), pa.get_sample_pos(),
                                                         pa.failed(), false,
                                                         pa.status()->starts.load(std::memory_order_acquire)};
                                  }).share();
            } catch (const std::exception&) {
                return StreamState{};  // the control thread has ended: nothing is open
            }
            _status_trip = trip;
            _status_asked_at = steady_clock::now();
        }
    }
    if (trip.wait_for(duration<double>(AUDIO_STATUS_TIMEOUT_SEC)) != std::future_status::ready) {
        // No answer in time: what the stream's atomics say stands (else the last answer), and a
        // thread that stays silent too long is an output that no longer works.
        const PaStreamStatus* status = _pa_thread->stream_status();
        std::lock_guard lock(_status_lock);
        if (steady_clock::now() - _status_asked_at > duration<double>(AUDIO_OUTPUT_STALL_SEC)) {
            StreamState last = _last_state;
            last.stalled = true;
            return last;
        }
        return status ? _read_status_locked(*status) : _last_state;
    }
    try {
        const StreamState st = trip.get();
        std::lock_guard lock(_status_lock);
        _last_state = st;
        if (st.open && st.failed) _failed_start = st.starts;
        return st;
    } catch (const std::exception&) {
        return StreamState{};
    }
}

void AudioEngine::_set_timeline(double offset, std::int64_t base, std::uint64_t epoch, std::int64_t epoch_frames) {
    std::lock_guard lock(_timeline_lock);
    _pos_offset_sec = offset;
    _pos_base_frames = base;
    _pos_epoch = epoch;
    _pos_epoch_frames = epoch_frames;
    _pos_jumps_counted = 0.0;
}

double AudioEngine::position_from(const StreamState& st) const {
    if (!st.open) {
        std::lock_guard lock(_timeline_lock);
        return _pos_offset_sec;
    }
    int rate = _cfg_rate.load();
    if (rate <= 0) rate = source_sample_rate().value_or(0);
    if (rate <= 0) rate = 48000;
    double offset = 0.0, counted = 0.0;
    std::int64_t played = 0, before = 0;
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(_timeline_lock);
        offset = _pos_offset_sec;
        counted = _pos_jumps_counted;
        played = st.sample_pos - _pos_base_frames;
        before = _pos_epoch_frames;
        epoch = _pos_epoch;
    }
    return offset + static_cast<double>(played) / rate + _s->jump_at(epoch, before + played) - counted;
}

bool AudioEngine::output_started_from(const StreamState& st) const {
    if (!st.open) return false;
    std::lock_guard lock(_timeline_lock);
    return st.sample_pos > _pos_base_frames;
}

double AudioEngine::position_sec() { return position_from(_stream_state()); }

bool AudioEngine::output_started() { return output_started_from(_stream_state()); }

AudioEngine::Status AudioEngine::status() {
    const StreamState st = _stream_state();
    Status out;
    out.running = st.open;
    out.done = !st.open || st.done;
    out.position_sec = position_from(st);
    out.output_started = output_started_from(st);
    out.source_duration_sec = source_duration_sec();
    out.live_stream = live_stream_detected();
    out.media_cache_active = media_cache_active();
    if (!st.open || st.done) out.error = last_decode_error();
    {
        std::lock_guard lock(_s->seek_state_lock);
        out.undecodable_tail_sec = _s->undecodable_tail_sec;
    }
    // The output's own failure stands behind the decoder's: a decoder that failed first is what
    // the listener needs to hear about.
    if (!out.error && st.open && !st.done) {
        if (st.failed)
            out.error = AUDIO_OUTPUT_LOST_TEXT;
        else if (st.stalled)
            out.error = AUDIO_OUTPUT_STALLED_TEXT;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Status, controls, meter, devices

bool AudioEngine::is_running() { return _stream_state().open; }

bool AudioEngine::is_done() {
    const StreamState st = _stream_state();
    return !st.open || st.done;
}

ChainInUse AudioEngine::get_chain_inuse() const { return _rt->chain_in_use(); }

void AudioEngine::set_chain_ptr(std::optional<std::int64_t> chain_ptr) {
    _rt->set_chain(static_cast<std::uintptr_t>(chain_ptr.value_or(0)));
}

void AudioEngine::set_pair_gains(double gain_a, double gain_b) {
    if (!pair_gains_valid(gain_a, gain_b)) {
        warn("pair gains refused: " + format_fixed(gain_a, 3) + ", " + format_fixed(gain_b, 3) +
             " (they must be finite and not negative)");
        return;
    }
    _rt->set_pair_gains(gain_a, gain_b);
}

void AudioEngine::set_pair_mutes(bool mute_a, bool mute_b) { _rt->set_pair_mutes(mute_a, mute_b); }

double AudioEngine::source_duration_sec() const {
    std::lock_guard lock(_s->seek_state_lock);
    return std::max(0.0, _s->detected_duration_sec);
}

bool AudioEngine::live_stream_detected() const {
    std::lock_guard lock(_s->seek_state_lock);
    return _s->live_stream_detected;
}

std::optional<bool> AudioEngine::media_cache_active() const {
    std::lock_guard lock(_s->seek_state_lock);
    return _s->media_cache_active;
}

std::optional<std::string> AudioEngine::last_decode_error() const {
    std::lock_guard lock(_s->seek_state_lock);
    return _s->last_decode_error;
}

void AudioEngine::meter_set_enabled(bool enabled) { _meter->set_enabled(enabled); }

void AudioEngine::meter_set_rms_window_packets(int n) {
    try {
        _meter->set_rms_window_packets(n);
    } catch (const std::exception& e) {
        warn(std::string("meter window refused: ") + e.what());
    }
}

void AudioEngine::meter_apply_state(const nlohmann::ordered_json& st) {
    try {
        QVariantMap map;
        if (st.is_object()) map = variant_from_json(st).toMap();
        _meter->apply_state(map);
    } catch (const std::exception& e) {
        warn(std::string("meter settings refused: ") + e.what());
    }
}

void AudioEngine::meter_tick(double dt_sec) { _meter->tick(dt_sec); }

MeterFrame AudioEngine::meter_get_frame() { return _meter->get_frame(); }

QVariantList AudioEngine::list_output_devices(bool refresh) {
    return _pa_thread->call("list the output devices",
                            [dll = _cfg.portaudio_dll, refresh](PaStreamOut&) {
                                return vantoli::list_output_devices(dll, refresh);
                            },
                            AUDIO_DEVICE_QUERY_TIMEOUT_SEC);
}

int AudioEngine::get_default_output_device() {
    return _pa_thread->call("find the default output device",
                            [dll = _cfg.portaudio_dll](PaStreamOut&) { return vantoli::get_default_output_device(dll); },
                            AUDIO_DEVICE_QUERY_TIMEOUT_SEC);
}

bool AudioEngine::check_output_settings(int device_index, int channels, double sample_rate) {
    return _pa_thread->call("check the output settings",
                            [=, dll = _cfg.portaudio_dll](PaStreamOut&) {
                                return vantoli::check_output_settings(device_index, channels, sample_rate, dll);
                            },
                            AUDIO_DEVICE_QUERY_TIMEOUT_SEC);
}

int device_period_frames(int frames_per_buffer, double sample_rate) {
    const int block = std::max(1, frames_per_buffer);
    if (!std::isfinite(sample_rate) || sample_rate <= 0.0) return block;
    const double blocks = std::floor(AUDIO_DEVICE_PERIOD_MAX_SEC * sample_rate / block);
    return static_cast<int>(std::clamp(blocks, 1.0, std::max(1.0, std::floor(65536.0 / block)))) * block;
}

void AudioEngine::configure_buffers(int frames_per_buffer, long long ring_capacity_frames) {
    _cfg.frames_per_buffer = frames_per_buffer;
    _cfg.ring_capacity_frames = ring_capacity_frames;
}

std::optional<int> AudioEngine::probe_sample_rate(const std::string& source,
                                                  const std::optional<SourceOptions>& options) {
    const int rate = ffmpeg_probe_sample_rate(source, options.value_or(SourceOptions{}));
    if (rate <= 0) return std::nullopt;
    return rate;
}

}  // namespace vantoli
