#pragma once

// Stand-ins for the transport's tests: a scriptable back end (with meter, mixer and effects
// bridge), a media cache and source tools that answer on cue, and a recorder of what the
// transport posts on a real bus.

#include <QVariant>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/cache/media_source_tools.h"
#include "vantoli/backend/playback_backend.h"
#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/event.h"
#include "vantoli/core/event_bus.h"
#include "support/wait.h"
#include "vantoli/services/transport/transport_bus_handler.h"
#include "vantoli/services/transport/transport_media.h"

namespace vantoli::transport_test {

// A local file, and an address the media cache would take (nothing listens on port 9).
inline const QString LOCAL = QStringLiteral("/music/book/ch01.mp3");
inline const QString NET = QStringLiteral("http://127.0.0.1:9/book/ch01.mp3");

// What the scripted back end does and what it was asked, shared with the test.
struct BackendScript {
    mutable std::mutex m;
    // Behaviour.
    std::string start_error;   // non-empty: start throws Error(start_error)
    std::exception_ptr start_exception;  // set: start throws this instead
    int fail_starts_after = -1;  // >= 0: starts after this many successful ones throw
    bool auto_output = true;   // output_started becomes true at once after a start
    bool seek_result = false;  // answer of an in-place seek
    // Set: start and snapshot wait (outside the lock) until the gate opens, like a back end
    // whose device or sound server hangs; `*_entered` tells the test one is waiting.
    std::shared_ptr<Event> start_gate;
    std::shared_ptr<Event> snapshot_gate;
    Event start_entered;
    Event snapshot_entered;
    // An interruption that reaches a start waiting at its gate opens the gate and makes that
    // start fail, as a back end's cut-short wait does; one that finds no start waiting is only
    // counted.
    bool start_waiting = false;
    bool start_interrupted = false;
    int interrupts = 0;
    // State seen through snapshots.
    bool running = false;
    bool done = true;
    bool output_started = false;
    bool live = false;
    double position = 0.0;
    double duration = 0.0;
    std::optional<bool> media_cache_active;
    std::string error;
    double undecodable_tail = 0.0;
    MeterFrame frame;
    // Journal.
    std::vector<PlaybackRequest> requests;
    std::vector<double> seeks;
    int stops = 0;
    int meter_ticks = 0;
    std::vector<std::string> calls;  // capability calls in order

    template <class F>
    auto with(F f) {
        std::lock_guard g(m);
        return f(*this);
    }
    std::vector<double> start_positions() const {
        std::lock_guard g(m);
        std::vector<double> out;
        for (const auto& r : requests) out.push_back(r.start_position_sec);
        return out;
    }
    int start_count() const {
        std::lock_guard g(m);
        return static_cast<int>(requests.size());
    }
};

class ScriptedBackend : public PlaybackBackend,
                        public MeterProvider,
                        public MixerProvider,
                        public EffectsBridge {
public:
    explicit ScriptedBackend(std::shared_ptr<BackendScript> s) : _s(std::move(s)) {}

    void start(const PlaybackRequest& request) override {
        wait_at(&BackendScript::start_gate, _s->start_entered, &BackendScript::start_waiting);
        std::lock_guard g(_s->m);
        if (_s->start_interrupted) {
            _s->start_interrupted = false;
            _s->running = false;
            throw Error("start interrupted");
        }
        const int successful = static_cast<int>(_s->requests.size());
        _s->requests.push_back(request);
        if (_s->start_exception) {
            _s->running = false;
            std::rethrow_exception(_s->start_exception);
        }
        if (!_s->start_error.empty() ||
            (_s->fail_starts_after >= 0 && successful >= _s->fail_starts_after)) {
            _s->running = false;
            throw Error(_s->start_error.empty() ? std::string("device busy") : _s->start_error);
        }
        _s->running = true;
        _s->done = false;
        _s->error.clear();
        _s->undecodable_tail = 0.0;
        _s->position = request.start_position_sec;
        _s->output_started = _s->auto_output;
    }
    void stop() override {
        std::lock_guard g(_s->m);
        _s->stops += 1;
        _s->running = false;
        _s->done = true;
        _s->output_started = false;
    }
    bool seek(double position_sec) override {
        std::lock_guard g(_s->m);
        _s->seeks.push_back(position_sec);
        if (!_s->seek_result || !_s->running) return false;
        _s->position = position_sec;
        _s->output_started = _s->auto_output;
        return true;
    }
    PlaybackSnapshot snapshot() override {
        wait_at(&BackendScript::snapshot_gate, _s->snapshot_entered);
        std::lock_guard g(_s->m);
        PlaybackSnapshot snap;
        snap.running = _s->running;
        snap.done = _s->done;
        snap.position_sec = _s->position;
        snap.output_started = _s->output_started;
        snap.source_duration_sec = _s->duration;
        snap.live_stream = _s->live;
        snap.media_cache_active = _s->media_cache_active;
        snap.error = _s->error;
        snap.undecodable_tail_sec = _s->undecodable_tail;
        return snap;
    }
    void close() override {}
    void interrupt_start() noexcept override {
        std::shared_ptr<Event> gate;
        {
            std::lock_guard g(_s->m);
            _s->interrupts += 1;
            if (!_s->start_waiting) return;
            _s->start_interrupted = true;
            gate = _s->start_gate;
        }
        if (gate) gate->set();
    }

    void meter_set_enabled(bool enabled) override { note("meter_set_enabled " + std::to_string(enabled)); }
    void meter_set_rms_window_packets(int count) override {
        note("meter_set_rms_window_packets " + std::to_string(count));
    }
    void meter_apply_state(const MeterState&) override { note("meter_apply_state"); }
    void meter_tick(double) override {
        std::lock_guard g(_s->m);
        _s->meter_ticks += 1;
    }
    MeterFrame meter_get_frame() override {
        std::lock_guard g(_s->m);
        return _s->frame;
    }
    void set_pair_gains(double a, double b) override {
        note("set_pair_gains " + std::to_string(a) + " " + std::to_string(b));
    }
    void set_pair_mutes(bool a, bool b) override {
        note("set_pair_mutes " + std::to_string(a) + " " + std::to_string(b));
    }
    void set_effects_chain(std::uintptr_t h) override { note("set_effects_chain " + std::to_string(h)); }
    ChainInUse effects_chain_in_use() override { return ChainInUse::none(); }

private:
    void wait_at(std::shared_ptr<Event> BackendScript::*gate_field, Event& entered,
                 bool BackendScript::*waiting = nullptr) {
        std::shared_ptr<Event> gate;
        {
            std::lock_guard g(_s->m);
            gate = (*_s).*gate_field;
            if (gate && waiting) (*_s).*waiting = true;
        }
        if (!gate) return;
        entered.set();
        gate->wait();
        if (waiting) {
            std::lock_guard g(_s->m);
            (*_s).*waiting = false;
        }
    }
    void note(const std::string& call) {
        std::lock_guard g(_s->m);
        _s->calls.push_back(call);
    }
    std::shared_ptr<BackendScript> _s;
};

inline const BackendDescriptor FAKE_DESCRIPTOR{
    "fake", "Fake", BackendCapabilities{true, true, true, true, true, true, true}, true, ""};

inline std::shared_ptr<PlaybackBackendManager> make_fake_manager(std::shared_ptr<BackendScript> s) {
    auto registry = std::make_shared<PlaybackBackendRegistry>();
    registry->register_backend(FAKE_DESCRIPTOR,
                               [s](PlaybackBackendSettingsSlotPtr, const BackendDependencies&) {
                                   return std::make_unique<ScriptedBackend>(s);
                               });
    return std::make_shared<PlaybackBackendManager>(registry, BackendDependencies{}, "fake");
}

// A media cache that answers from a table and can hold a seek buffer until released.
class FakeMediaCache : public TransportMediaCache {
public:
    struct Fill : TransportBackgroundFill {
        std::string u;
        std::int64_t offset = 0, size = 0;
        Event cancelled;
        std::string url() const override { return u; }
        bool is_done() const override { return cancelled.is_set(); }
        void cancel() override { cancelled.set(); }
    };

    MediaCacheStatus status(const std::string& url) override {
        std::lock_guard g(m);
        status_calls += 1;
        auto it = statuses.find(url);
        return it == statuses.end() ? MediaCacheStatus{} : it->second;
    }
    void retry_pending_deletions() override {
        std::lock_guard g(m);
        retries += 1;
    }
    bool is_position_window_cached(const std::string&, double, double,
                                   const TransportCacheWindow&) override {
        std::lock_guard g(m);
        return window_cached;
    }
    void buffer_position_window(const std::string& url, double position_sec, double,
                                const TransportCacheWindow&, const CancelToken& stop,
                                TransportCachePriority priority) override {
        std::shared_ptr<Event> gate;
        bool fail = false;
        {
            std::lock_guard g(m);
            buffers.push_back({url, position_sec, priority});
            gate = buffer_gate;
            fail = buffer_fails;
        }
        buffer_entered.set();
        if (gate) {
            // Waits for the test or for the transport to cancel, at most 5 s.
            for (int i = 0; i < 500 && !gate->is_set() && !stop.cancelled(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (stop.cancelled()) {
            buffer_cancelled.set();
            throw Error("media cache request canceled");
        }
        if (fail) throw IoError("range download failed");
    }
    std::shared_ptr<TransportBackgroundFill> start_background_fill(const std::string& url,
                                                                   std::int64_t start_offset,
                                                                   std::int64_t known_size) override {
        auto f = std::make_shared<Fill>();
        f->u = url;
        f->offset = start_offset;
        f->size = known_size;
        std::lock_guard g(m);
        fills.push_back(f);
        return f;
    }

    struct BufferCall {
        std::string url;
        double position;
        TransportCachePriority priority;
    };
    std::mutex m;
    std::map<std::string, MediaCacheStatus> statuses;
    bool window_cached = false;
    bool buffer_fails = false;
    std::shared_ptr<Event> buffer_gate;
    Event buffer_entered;
    Event buffer_cancelled;  // a buffer call ended because its stop was cancelled
    std::vector<BufferCall> buffers;
    std::vector<std::shared_ptr<Fill>> fills;
    int status_calls = 0;
    int retries = 0;
};

inline MediaCacheStatus cache_status(std::int64_t size, std::int64_t cached,
                                     std::vector<ByteRange> ranges, bool complete = false) {
    MediaCacheStatus s;
    s.valid = true;
    s.size = size;
    s.cached_bytes = cached;
    s.ranges = std::move(ranges);
    s.complete = complete;
    return s;
}

class FakeSourceTools : public MediaSourceTools {
public:
    // Records the call; with `probe_gate` set it holds the probe until the gate opens, like a
    // file on a slow disk.
    MediaProbe probe(const std::string& source) override {
        std::shared_ptr<Event> gate;
        MediaProbe out;
        {
            std::lock_guard g(m);
            probes.push_back(source);
            auto it = facts.find(source);
            out = it == facts.end() ? default_facts : it->second;
            gate = probe_gate;
        }
        probe_entered.set();
        if (gate) gate->wait();
        return out;
    }
    // Records the call; with `warm_gate` set it holds the warm-up until the gate opens or the
    // caller cancels (at most 5 s), like FFmpeg waiting on the cache.
    void warm_cache(const std::string& url, MediaCacheService& media_cache,
                    const CancelToken& cancel) override {
        std::shared_ptr<Event> gate;
        {
            std::lock_guard g(m);
            warmed.push_back(url);
            warm_service = &media_cache;
            gate = warm_gate;
        }
        warm_entered.set();
        if (gate)
            for (int i = 0; i < 500 && !gate->is_set() && !cancel.cancelled(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        {
            std::lock_guard g(m);
            warm_cancelled = cancel.cancelled();
        }
        warm_done.set();
    }
    std::mutex m;
    std::map<std::string, MediaProbe> facts;
    MediaProbe default_facts{2, 100.0, 44100};
    std::vector<std::string> probes;
    std::vector<std::string> warmed;
    MediaCacheService* warm_service = nullptr;  // the cache the last warm-up was given
    bool warm_cancelled = false;                // its cancel flag was set when it ended
    std::shared_ptr<Event> warm_gate;
    std::shared_ptr<Event> probe_gate;
    Event probe_entered;
    Event warm_entered;
    Event warm_done;
};

// Opens a gate when it leaves scope, so a failing test never leaves a thread waiting at it.
struct OpenOnExit {
    std::shared_ptr<Event> gate = std::make_shared<Event>();
    ~OpenOnExit() { gate->set(); }
};

// Records every message to the targets it watches, in delivery order.
class BusRecorder {
public:
    struct Rec {
        std::int64_t target, opcode;
        QVariant payload;
        std::int64_t corr_id, reply_to, sender;
        QVariantList list() const { return payload.toList(); }
    };
    static constexpr std::int64_t SYNC_TARGET = 9999;

    explicit BusRecorder(EventBus& bus,
                         std::vector<std::int64_t> targets = {T_UI, T_PLAYBACK, T_WAVEFORM_SERVICE,
                                                             T_PLAYLISTS_SERVICE, T_STORAGE})
        : _bus(bus) {
        for (auto t : targets) _subs.emplace_back(t, _bus.subscribe(t, [this](const BusMessagePtr& m) { add(*m); }));
        _subs.emplace_back(SYNC_TARGET, _bus.subscribe(SYNC_TARGET, [this](const BusMessagePtr& m) {
            std::lock_guard g(_m);
            _synced = std::max(_synced, m->corr_id);
            _cv.notify_all();
        }));
    }
    // The services under test post until they are closed, which may be after the recorder.
    ~BusRecorder() {
        for (const auto& [target, id] : _subs) _bus.unsubscribe_and_wait(target, id);
    }
    BusRecorder(const BusRecorder&) = delete;
    BusRecorder& operator=(const BusRecorder&) = delete;

    // Waits (at most 5 s) until everything posted before this call has been delivered; false
    // when the bus did not get there.
    bool sync() {
        const std::int64_t n = ++_sync_seq;
        _bus.post(BusMessage(SYNC_TARGET, 1, QVariant(), n));
        std::unique_lock g(_m);
        return _cv.wait_for(g, std::chrono::seconds(5), [&] { return _synced >= n; });
    }
    // Waits (at most `seconds`) until `pred` holds over the records.
    bool wait_for(const std::function<bool(const std::vector<Rec>&)>& pred, double seconds = HANG_GUARD_SEC) {
        std::unique_lock g(_m);
        return _cv.wait_for(g, std::chrono::duration<double>(seconds), [&] { return pred(_recs); });
    }
    bool wait_count(std::int64_t target, std::int64_t opcode, int n, double seconds = HANG_GUARD_SEC) {
        return wait_for([&](const std::vector<Rec>& r) { return count_in(r, target, opcode) >= n; },
                        seconds);
    }
    std::vector<Rec> records() const {
        std::lock_guard g(_m);
        return _recs;
    }
    std::vector<Rec> of(std::int64_t target, std::int64_t opcode) const {
        std::lock_guard g(_m);
        std::vector<Rec> out;
        for (const auto& r : _recs)
            if (r.target == target && r.opcode == opcode) out.push_back(r);
        return out;
    }
    int count(std::int64_t target, std::int64_t opcode) const {
        std::lock_guard g(_m);
        return count_in(_recs, target, opcode);
    }
    // Forgets everything delivered so far, after letting what is already posted arrive.
    void clear() {
        sync();
        std::lock_guard g(_m);
        _recs.clear();
    }
    // (target, opcode) pairs in order, leaving out the opcodes given.
    std::vector<std::pair<std::int64_t, std::int64_t>> sequence(
        std::vector<std::int64_t> without = {TRE_PROGRESS}) const {
        std::lock_guard g(_m);
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        for (const auto& r : _recs) {
            if (std::find(without.begin(), without.end(), r.opcode) != without.end()) continue;
            out.emplace_back(r.target, r.opcode);
        }
        return out;
    }
    static int count_in(const std::vector<Rec>& r, std::int64_t target, std::int64_t opcode) {
        int n = 0;
        for (const auto& x : r)
            if (x.target == target && x.opcode == opcode) ++n;
        return n;
    }

private:
    void add(const BusMessage& m) {
        std::lock_guard g(_m);
        _recs.push_back({m.target, m.opcode, m.payload, m.corr_id, m.reply_to, m.sender});
        _cv.notify_all();
    }
    EventBus& _bus;
    std::vector<std::pair<std::int64_t, EventBus::HandlerId>> _subs;
    mutable std::mutex _m;
    std::condition_variable _cv;
    std::vector<Rec> _recs;
    std::int64_t _synced = 0;
    std::int64_t _sync_seq = 0;
};

// Closes the service and lets it go, then waits until it is destroyed (a thread of its own that
// still runs lets go of it last), so the service is gone before the bus it posts on.
template <class Service>
void release(std::shared_ptr<Service>& svc) {
    svc->close();
    svc->bus_handler().shutdown();
    std::weak_ptr<Service> gone = svc;
    svc.reset();
    wait_until([&] { return gone.expired(); });
}

}  // namespace vantoli::transport_test
