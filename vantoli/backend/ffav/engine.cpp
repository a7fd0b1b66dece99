#include "vantoli/backend/ffav/engine.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>

#include "vantoli/backend/ffav/ffmpeg_io.h"
#include "vantoli/backend/cache/media_source.h"
#include "vantoli/backend/ffav/pa_stream.h"
#include "vantoli/backend/ffav/ringbuffer.h"
#include "vantoli/backend/ffav/signal_meter.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/core/errors.h"

namespace vantoli {

// ---------------------------------------------------------------------------------------------
// The PortAudio control thread

namespace {

struct Reply {
    Event done;
    bool ok = false;
    std::any result;
    std::exception_ptr error;
};

}  // namespace

struct PortAudioThread::Command {
    std::string kind;
    std::string name;
    PaCall call;
    QVariantList args;
    QVariantMap kwargs;
    std::shared_ptr<Reply> reply;
};

struct PortAudioThread::State {
    std::string dll;
    std::mutex m;
    std::condition_variable cv;
    std::deque<Command> q;
    bool ended = false;  // under m: no command is served any more
    std::atomic<bool> stop{false};
    Event ready;
    std::unique_ptr<PaStreamOut> pa;
    std::atomic<std::thread::id> tid{};
    std::vector<std::shared_ptr<void>> keep_alive;  // under m
};

namespace {

void answer(const std::shared_ptr<Reply>& r, bool ok, std::any result, std::exception_ptr error) {
    if (!r) return;
    try {
        r->ok = ok;
        r->result = std::move(result);
        r->error = std::move(error);
        r->done.set();
    } catch (...) {
    }
}

std::string kw_text(const QVariantMap& kwargs, const char* key, const QVariantList& args, int pos) {
    if (kwargs.contains(key)) return kwargs.value(key).toString().toStdString();
    if (pos < args.size()) return args.at(pos).toString().toStdString();
    return {};
}

}  // namespace

PortAudioThread::PortAudioThread(std::string portaudio_dll) : _st(std::make_shared<State>()) {
    _st->dll = std::move(portaudio_dll);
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

void PortAudioThread::keep_alive(std::shared_ptr<void> object) {
    std::lock_guard lock(_st->m);
    _st->keep_alive.push_back(std::move(object));
}

bool PortAudioThread::ended() const {
    std::lock_guard lock(_st->m);
    return _st->ended;
}

std::any PortAudioThread::execute(State& st, const Command& cmd) {
    if (cmd.kind == "pa") {
        if (!st.pa) throw Error("PortAudio thread not initialized");
        return cmd.call(*st.pa);
    }
    if (cmd.kind == "func") {
        const auto& a = cmd.args;
        const auto& kw = cmd.kwargs;
        if (cmd.name == "list_output_devices")
            return std::any(vantoli::list_output_devices(kw_text(kw, "portaudio_dll", a, 0)));
        if (cmd.name == "get_default_output_device")
            return std::any(vantoli::get_default_output_device(kw_text(kw, "portaudio_dll", a, 0)));
        if (cmd.name == "check_output_settings") {
            if (a.size() < 3) throw TypeError("check_output_settings needs three arguments");
            return std::any(vantoli::check_output_settings(a.at(0).toInt(), a.at(1).toInt(),
                                                           a.at(2).toDouble(),
                                                           kw_text(kw, "portaudio_dll", a, 3)));
        }
        throw Error("Unknown PortAudio function: " + cmd.name);
    }
    throw Error("Unknown command kind: " + cmd.kind);
}

void PortAudioThread::run(const std::shared_ptr<State>& st) {
    st->tid.store(std::this_thread::get_id());
    bool made = false;
    try {
        st->pa = std::make_unique<PaStreamOut>();
        made = true;
        if (!st->dll.empty()) {
            try {
                st->pa->init_portaudio(st->dll);
            } catch (...) {
            }
        }
    } catch (...) {
        st->pa.reset();
    }
    st->ready.set();

    while (made && !st->stop.load()) {
        Command cmd;
        {
            std::unique_lock lock(st->m);
            // Every way to end the thread, shutdown included, comes as a command.
            st->cv.wait(lock, [&] { return !st->q.empty(); });
            cmd = std::move(st->q.front());
            st->q.pop_front();
        }
        if (cmd.kind == "shutdown") {
            answer(cmd.reply, true, {}, nullptr);
            break;
        }
        try {
            answer(cmd.reply, true, execute(*st, cmd), nullptr);
        } catch (...) {
            answer(cmd.reply, false, {}, std::current_exception());
        }
    }

    if (st->pa) {
        try {
            st->pa->stop(false);
        } catch (...) {
        }
        try {
            st->pa->close();
        } catch (...) {
        }
    }
    st->pa.reset();

    // Nothing waits for ever on a thread that has ended: every queued command is answered.
    std::deque<Command> left;
    std::vector<std::shared_ptr<void>> kept;
    {
        std::lock_guard lock(st->m);
        st->ended = true;
        left.swap(st->q);
        kept.swap(st->keep_alive);
    }
    for (auto& cmd : left) {
        if (cmd.kind == "shutdown")
            answer(cmd.reply, true, {}, nullptr);
        else
            answer(cmd.reply, false, {}, std::make_exception_ptr(ClosedError(kEndedText)));
    }
}

std::any PortAudioThread::_submit(const std::string& kind, const std::string& name, PaCall call,
                                  QVariantList args, QVariantMap kwargs,
                                  std::optional<double> timeout) {
    Command cmd{kind, name, std::move(call), std::move(args), std::move(kwargs), nullptr};
    if (_st->tid.load() == std::this_thread::get_id()) return execute(*_st, cmd);
    auto reply = std::make_shared<Reply>();
    cmd.reply = reply;
    {
        std::lock_guard lock(_st->m);
        if (_st->ended || (_st->stop.load() && kind != "shutdown")) throw ClosedError(kEndedText);
        _st->q.push_back(std::move(cmd));
    }
    _st->cv.notify_one();
    if (timeout) {
        if (!reply->done.wait_for(std::max(0.0, *timeout))) throw TimeoutError("");
    } else {
        reply->done.wait();
    }
    if (reply->ok) return std::move(reply->result);
    std::rethrow_exception(reply->error);
}

std::any PortAudioThread::call_pa(const std::string& method, PaCall call,
                                  std::optional<double> timeout) {
    return _submit("pa", method, std::move(call), {}, {}, timeout);
}

std::any PortAudioThread::call_func(const std::string& func, QVariantList args, QVariantMap kwargs,
                                    std::optional<double> timeout) {
    return _submit("func", func, nullptr, std::move(args), std::move(kwargs), timeout);
}

void PortAudioThread::shutdown(std::optional<double> timeout) {
    if (_st->stop.exchange(true)) return;
    auto reply = std::make_shared<Reply>();
    {
        std::lock_guard lock(_st->m);
        if (_st->ended) return;
        _st->q.push_back(Command{"shutdown", "", nullptr, {}, {}, reply});
    }
    _st->cv.notify_one();
    if (_st->tid.load() == std::this_thread::get_id()) return;
    if (timeout)
        reply->done.wait_for(std::max(0.0, *timeout));
    else
        reply->done.wait();
}

// ---------------------------------------------------------------------------------------------
// The engine

namespace {

template <typename T>
T any_as(const std::any& a) {
    return std::any_cast<T>(a);
}

}  // namespace

AudioEngine::AudioEngine(AudioEngineConfig cfg, EngineMediaCachePtr media_cache, LoggerPtr logger)
    : _cfg(std::move(cfg)), _s(std::make_shared<Shared>()) {
    _s->media_cache = std::move(media_cache);
    _s->logger = std::move(logger);
    _pa_thread = std::make_unique<PortAudioThread>(_cfg.portaudio_dll);
    // Commands queue up until the thread serves them, so a slow start is not waited out.
    _pa_thread->wait_ready(2.0);
    _stop_evt = std::make_shared<Event>();
    _wake_evt = std::make_shared<Event>();
    _meter = std::make_shared<SignalMeter>(_cfg.channels > 0 ? _cfg.channels : 2, 10);
    // The stream feeds the meter by its address until the control thread has closed it.
    _pa_thread->keep_alive(_meter);
    _cfg_rate.store(_cfg.output_sample_rate.value_or(0));
}

AudioEngine::~AudioEngine() {
    try {
        close();
    } catch (...) {
    }
}

void AudioEngine::log(const std::string& text) const { _s->log(text); }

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

    if (is_running()) stop();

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
    run.start_pos_sec = std::max(0.0, start_pos);
    run.output_sample_rate = _cfg.output_sample_rate;
    run.decode_channels = _cfg.decode_channels;
    run.resample_enabled = _cfg.resample_enabled;
    {
        std::lock_guard lock(_timeline_lock);
        _pos_offset_sec = run.start_pos_sec;
        _pos_base_frames = 0;
    }
    {
        std::lock_guard lock(_s->seek_state_lock);
        _source_sr = source_sr;
    }
    _s->seek_req_sec.store(0.0);
    _s->seek_evt.clear();
    _s->seek_applied.store(false);
    _s->seek_applied_evt.clear();

    _stop_evt = std::make_shared<Event>();
    _stop_token = CancelToken();
    _wake_evt = std::make_shared<Event>();
    _ringbuffer = std::make_shared<RingBuffer>(
        static_cast<std::int64_t>(std::max(1LL, _cfg.ring_capacity_frames)), _cfg.decode_channels);

    auto rb = _ringbuffer;
    const auto chain = static_cast<std::uintptr_t>(request.chain_ptr);
    const int dch = _cfg.decode_channels;
    const int och = _cfg.channels;
    const double rate = static_cast<double>(*_cfg.output_sample_rate);
    const int fpb = _cfg.frames_per_buffer;
    const int dev = _cfg.device_index;
    const std::uintptr_t meter = _meter->ptr();
    const std::optional<PairMixer> mixer = request.mixer;
    _pa_thread->call_pa("open", [=](PaStreamOut& pa) {
        pa.open(rb, chain, dch, och, rate, fpb, dev, meter);
        // Between the open and the start, so the first block already plays at these values. A
        // value the stream refuses leaves its default, as a refused set on a running stream does.
        if (mixer) {
            try {
                pa.set_pair_gains(mixer->gain_a, mixer->gain_b);
            } catch (const std::exception&) {
            }
            pa.set_pair_mutes(mixer->mute_a, mixer->mute_b);
        }
        return std::any();
    });
    _pa_thread->call_pa("start", [](PaStreamOut& pa) {
        pa.start();
        return std::any();
    });
    log("PortAudio started after " +
        format_fixed(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(), 1) +
        " ms");

    auto token = std::make_shared<int>(0);
    {
        std::lock_guard lock(_s->seek_state_lock);
        _s->last_decode_error.reset();
        _s->active_decode_token = token;
        _s->active_range_reader.reset();
        _s->inplace_seek_supported = false;
    }
    auto s = _s;
    auto stop_evt = _stop_evt;
    auto stop_token = _stop_token;
    auto wake_evt = _wake_evt;
    std::shared_ptr<const void> tok = token;
    _decode_thread = std::make_unique<WorkerThread>();
    _decode_thread->start("", [s, run, source, stop_evt, stop_token, wake_evt, rb, tok] {
        _decode_loop(s, run, source, stop_evt, stop_token, wake_evt, rb, tok);
    });
}

void AudioEngine::stop() {
    auto rb = _ringbuffer;
    if (_stop_evt) _stop_evt->set();
    _stop_token.cancel();
    if (_wake_evt) _wake_evt->set();
    try {
        _pa_thread->call_pa("stop", [](PaStreamOut& pa) {
            pa.stop(true);
            return std::any();
        }, AUDIO_OUTPUT_CONTROL_TIMEOUT_SEC);
    } catch (...) {
    }
    if (rb) {
        rb->clear();
        rb->set_eof(true);
    }
    if (_decode_thread) {
        _decode_thread->join_for(2.0);
        _decode_thread.reset();
    }
    try {
        _pa_thread->call_pa("close", [](PaStreamOut& pa) {
            pa.close();
            return std::any();
        }, AUDIO_OUTPUT_CONTROL_TIMEOUT_SEC);
    } catch (...) {
    }
    _ringbuffer.reset();
}

void AudioEngine::close() {
    if (_closed) return;
    _closed = true;
    stop();
    try {
        _pa_thread->shutdown(1.5);
    } catch (...) {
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

std::int64_t AudioEngine::sample_pos_or_zero(std::optional<double> timeout) {
    try {
        return any_as<std::int64_t>(_pa_thread->call_pa(
            "get_sample_pos", [](PaStreamOut& pa) { return std::any(static_cast<std::int64_t>(pa.get_sample_pos())); },
            timeout));
    } catch (...) {
        return 0;
    }
}

bool AudioEngine::request_seek(double position_sec) {
    if (!is_running()) return false;
    if (!_decode_thread || !_decode_thread->running()) return false;
    std::shared_ptr<EngineRangeReader> reader;
    {
        std::lock_guard lock(_s->seek_state_lock);
        if (!_s->inplace_seek_supported) return false;
        reader = _s->active_range_reader;
    }
    if (reader) {
        try {
            if (reader->has_pending_foreground_read()) return false;
        } catch (...) {
            return false;
        }
    }
    const double target = std::max(0.0, position_sec);
    try {
        _pa_thread->call_pa("stop", [](PaStreamOut& pa) {
            pa.stop(true);
            return std::any();
        }, AUDIO_OUTPUT_CONTROL_TIMEOUT_SEC);
    } catch (...) {
        return false;
    }
    _s->seek_req_sec.store(target);
    _s->seek_applied.store(false);
    _s->seek_applied_evt.clear();
    _s->seek_evt.set();
    if (_ringbuffer) _ringbuffer->clear();
    // A write waiting for room goes through at once, and the seek is taken at the next packet.
    if (_wake_evt) _wake_evt->set();
    if (!_s->seek_applied_evt.wait_for(AUDIO_SEEK_APPLY_TIMEOUT_SEC)) return false;
    if (!_s->seek_applied.load()) return false;
    const std::int64_t base = sample_pos_or_zero(AUDIO_OUTPUT_CONTROL_TIMEOUT_SEC);
    {
        std::lock_guard lock(_timeline_lock);
        _pos_offset_sec = target;
        _pos_base_frames = base;
    }
    const int fade = _transition_frames();
    try {
        _pa_thread->call_pa("begin_output_epoch", [fade](PaStreamOut& pa) {
            pa.begin_output_epoch(fade);
            return std::any();
        }, AUDIO_OUTPUT_CONTROL_TIMEOUT_SEC);
        _pa_thread->call_pa("reset_done", [](PaStreamOut& pa) {
            pa.reset_done();
            return std::any();
        }, AUDIO_OUTPUT_CONTROL_TIMEOUT_SEC);
        _pa_thread->call_pa("start", [](PaStreamOut& pa) {
            pa.start();
            return std::any();
        }, AUDIO_OUTPUT_CONTROL_TIMEOUT_SEC);
    } catch (...) {
        return false;
    }
    return true;
}

AudioEngine::StreamState AudioEngine::_stream_state() {
    try {
        return std::any_cast<StreamState>(_pa_thread->call_pa("stream_state", [](PaStreamOut& pa) {
            return std::any(StreamState{pa.is_open(), pa.is_done(), pa.get_sample_pos()});
        }));
    } catch (...) {
        return {};
    }
}

double AudioEngine::position_sec() {
    const StreamState st = _stream_state();
    if (!st.open) {
        std::lock_guard lock(_timeline_lock);
        return _pos_offset_sec;
    }
    const std::int64_t frames = st.sample_pos;
    int rate = _cfg_rate.load();
    if (rate <= 0) rate = source_sample_rate().value_or(0);
    if (rate <= 0) rate = 48000;
    std::lock_guard lock(_timeline_lock);
    return _pos_offset_sec + static_cast<double>(frames - _pos_base_frames) / rate;
}

bool AudioEngine::output_started() {
    const StreamState st = _stream_state();
    if (!st.open) return false;
    std::lock_guard lock(_timeline_lock);
    return st.sample_pos > _pos_base_frames;
}

// ---------------------------------------------------------------------------------------------
// Status, controls, meter, devices

bool AudioEngine::is_running() { return _stream_state().open; }

bool AudioEngine::is_done() {
    const StreamState st = _stream_state();
    return !st.open || st.done;
}

std::int64_t AudioEngine::get_chain_inuse() {
    if (!is_running()) return 0;
    try {
        return any_as<std::int64_t>(_pa_thread->call_pa("get_chain_inuse", [](PaStreamOut& pa) {
            return std::any(static_cast<std::int64_t>(pa.get_chain_inuse()));
        }));
    } catch (...) {
        return 0;
    }
}

void AudioEngine::_apply_to_stream_quietly(const char* name,
                                           const std::function<void(PaStreamOut&)>& apply) {
    if (!is_running()) return;
    try {
        _pa_thread->call_pa(name, [apply](PaStreamOut& pa) {
            apply(pa);
            return std::any();
        });
    } catch (...) {
    }
}

void AudioEngine::set_chain_ptr(std::optional<std::int64_t> chain_ptr) {
    const auto p = static_cast<std::uintptr_t>(chain_ptr.value_or(0));
    _apply_to_stream_quietly("set_chain", [p](PaStreamOut& pa) { pa.set_chain(p); });
}

void AudioEngine::set_pair_gains(double gain_a, double gain_b) {
    _apply_to_stream_quietly("set_pair_gains",
                             [=](PaStreamOut& pa) { pa.set_pair_gains(gain_a, gain_b); });
}

void AudioEngine::set_pair_mutes(bool mute_a, bool mute_b) {
    _apply_to_stream_quietly("set_pair_mutes",
                             [=](PaStreamOut& pa) { pa.set_pair_mutes(mute_a, mute_b); });
}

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

void AudioEngine::meter_set_enabled(bool enabled) {
    try {
        _meter->set_enabled(enabled);
    } catch (...) {
    }
}

void AudioEngine::meter_set_rms_window_packets(int n) {
    try {
        _meter->set_rms_window_packets(n);
    } catch (...) {
    }
}

void AudioEngine::meter_apply_state(const nlohmann::ordered_json& st) {
    try {
        QVariantMap map;
        if (st.is_object())
            map = QJsonDocument::fromJson(QByteArray::fromStdString(st.dump())).object().toVariantMap();
        _meter->apply_state(map);
    } catch (...) {
    }
}

void AudioEngine::meter_tick(double dt_sec) {
    try {
        _meter->tick(dt_sec);
    } catch (...) {
    }
}

MeterFrame AudioEngine::meter_get_frame() {
    try {
        return _meter->get_frame();
    } catch (...) {
        return MeterFrame{};
    }
}

QVariantList AudioEngine::list_output_devices() {
    const std::any r = _pa_thread->call_func("list_output_devices", {},
                                             {{"portaudio_dll", QString::fromStdString(_cfg.portaudio_dll)}});
    if (!r.has_value()) return {};
    return any_as<QVariantList>(r);
}

int AudioEngine::get_default_output_device() {
    return any_as<int>(_pa_thread->call_func("get_default_output_device", {},
                                             {{"portaudio_dll", QString::fromStdString(_cfg.portaudio_dll)}}));
}

bool AudioEngine::check_output_settings(int device_index, int channels, double sample_rate) {
    return any_as<bool>(_pa_thread->call_func(
        "check_output_settings", {device_index, channels, sample_rate},
        {{"portaudio_dll", QString::fromStdString(_cfg.portaudio_dll)}}));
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
