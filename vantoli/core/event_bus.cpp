#include "vantoli/core/event_bus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "vantoli/core/blocking_queue.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/worker_thread.h"

namespace vantoli {

namespace {

// Set on the threads that must never wait for room (EventBus::NeverWaitHere).
thread_local bool t_never_wait = false;

struct Entry {
    EventBus::HandlerId id;
    std::shared_ptr<const EventBus::Handler> fn;
};
// Lists are replaced, never edited, so a delivery can keep the list it copied without a lock.
using HandlerList = std::vector<Entry>;
using HandlerListPtr = std::shared_ptr<const HandlerList>;

}  // namespace

// Everything the dispatcher touches lives here, shared with its thread, so a thread that
// outlives a timed-out shutdown never touches freed memory.
struct EventBus::State {
    explicit State(long long capacity) : q(capacity), maxsize(capacity) {}

    std::recursive_mutex lock;
    std::unordered_map<std::int64_t, HandlerListPtr> subs;
    BlockingQueue<BusMessagePtr> q;
    CancelToken stop;
    // Set when a shutdown gave up waiting: the dispatcher then calls no further handler.
    std::atomic<bool> abandoned{false};
    WorkerThread thr;
    long long maxsize;
    std::string name;
    std::atomic<HandlerId> next_id{1};
    LoggerPtr logger;

    // Deliveries begun and ended, so an unsubscriber can wait for the one in hand.
    std::mutex delivery_m;
    std::condition_variable delivery_cv;
    std::uint64_t deliveries_begun = 0;
    std::uint64_t deliveries_ended = 0;

    void loop() {
        std::deque<BusMessagePtr> batch;
        while (!stop.cancelled()) {
            // Asleep until a message comes or the shutdown's cancel wakes it.
            if (batch.empty() && q.pop_batch(stop, batch) == 0) continue;
            BusMessagePtr msg = std::move(batch.front());
            batch.pop_front();
            q.release_one();
            if (msg) deliver(*msg, msg);
        }
        q.release(static_cast<long long>(batch.size()));
    }

    void deliver(const BusMessage& msg, const BusMessagePtr& ptr) {
        {
            std::lock_guard g(delivery_m);
            ++deliveries_begun;
        }
        struct Ended {
            State& st;
            ~Ended() {
                std::lock_guard g(st.delivery_m);
                ++st.deliveries_ended;
                st.delivery_cv.notify_all();
            }
        } ended{*this};

        HandlerListPtr own;
        HandlerListPtr all;
        {
            std::lock_guard g(lock);
            if (auto it = subs.find(msg.target); it != subs.end()) own = it->second;
            if (msg.target != T_ALL) {
                if (auto it = subs.find(T_ALL); it != subs.end()) all = it->second;
            }
        }
        for (const HandlerListPtr* list : {&own, &all}) {
            if (!*list) continue;
            for (const Entry& e : **list) {
                if (abandoned.load()) return;
                call(e, msg, ptr);
            }
        }
    }

    // One handler call. Failures and slow calls are logged, never passed on: one failing handler
    // must not keep the others from their message.
    void call(const Entry& e, const BusMessage& msg, const BusMessagePtr& ptr) {
        const auto begun = std::chrono::steady_clock::now();
        try {
            (*e.fn)(ptr);
        } catch (const std::exception& ex) {
            log_line(logger, LogLevel::Warning, "[BUS] ", describe(msg) + " failed: " + ex.what());
        } catch (...) {
            log_line(logger, LogLevel::Warning, "[BUS] ", describe(msg) + " failed with an unknown error");
        }
        if (!logger) return;
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        if (took > SLOW_HANDLER_SEC)
            log_line(logger, LogLevel::Warning, "[BUS] ",
                     describe(msg) + " took " + std::to_string(static_cast<long long>(took * 1000.0)) +
                         " ms on the bus thread");
    }

    // `cancel` may be null: only the shutdown ends the wait then.
    bool post_until_queued(BusMessagePtr msg, const CancelToken* cancel) {
        if (stop.cancelled()) return false;
        if (q.try_push(msg)) return true;
        if (cancel && cancel->cancelled()) return false;
        if (t_never_wait || thr.is_current()) {
            q.push_beyond_bound(std::move(msg));
            return true;
        }
        if (!cancel) return q.push_wait(std::move(msg), stop);
        // One token for both reasons to give up: the poster's stop and the bus's shutdown.
        const CancelToken either;
        const CancelCallback by_poster(*cancel, [either] { either.cancel(); });
        const CancelCallback by_shutdown(stop, [either] { either.cancel(); });
        return q.push_wait(std::move(msg), either);
    }

    static std::string describe(const BusMessage& msg) {
        return "handler of target " + std::to_string(msg.target) + " opcode " + std::to_string(msg.opcode);
    }
};

EventBus::EventBus(long long queue_max_size, const std::string& name, LoggerPtr logger)
    : _state(std::make_shared<State>(queue_max_size)) {
    _state->name = name;
    _state->logger = std::move(logger);
    auto st = _state;
    _state->thr.start(name, [st] { st->loop(); });
}

EventBus::~EventBus() {
    if (!_state->stop.cancelled()) shutdown(0.5);
    // A dispatcher still inside a handler is detached by the worker; it owns the state.
}

EventBus::HandlerId EventBus::subscribe(std::int64_t target, Handler handler) {
    const HandlerId id = _state->next_id.fetch_add(1);
    auto fn = std::make_shared<const Handler>(std::move(handler));
    std::lock_guard g(_state->lock);
    auto& slot = _state->subs[target];
    auto list = slot ? std::make_shared<HandlerList>(*slot) : std::make_shared<HandlerList>();
    list->push_back(Entry{id, std::move(fn)});
    slot = std::move(list);
    return id;
}

void EventBus::unsubscribe(std::int64_t target, HandlerId id) { handle().unsubscribe(target, id); }

EventBus::Handle EventBus::handle() const { return Handle(_state); }

bool EventBus::Handle::post(BusMessagePtr msg) const {
    if (_state->stop.cancelled()) return false;
    return _state->q.try_push(std::move(msg));
}

bool EventBus::Handle::post_until_queued(BusMessagePtr msg, const CancelToken& cancel) const {
    return _state->post_until_queued(std::move(msg), &cancel);
}

bool EventBus::Handle::post_until_queued(BusMessagePtr msg) const {
    return _state->post_until_queued(std::move(msg), nullptr);
}

void EventBus::Handle::unsubscribe(std::int64_t target, HandlerId id) const {
    std::lock_guard g(_state->lock);
    auto it = _state->subs.find(target);
    if (it == _state->subs.end() || !it->second || it->second->empty()) return;
    const HandlerList& cur = *it->second;
    for (std::size_t i = 0; i < cur.size(); ++i) {
        if (cur[i].id != id) continue;
        if (cur.size() == 1) {
            _state->subs.erase(it);
            return;
        }
        auto list = std::make_shared<HandlerList>(cur);
        list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
        it->second = std::move(list);
        return;
    }
}

bool EventBus::unsubscribe_and_wait(std::int64_t target, HandlerId id, double seconds) {
    unsubscribe(target, id);
    if (_state->thr.is_current()) return true;
    std::unique_lock g(_state->delivery_m);
    // A delivery begun after this point reads the list without the entry.
    const std::uint64_t in_hand = _state->deliveries_begun;
    return _state->delivery_cv.wait_for(g, std::chrono::duration<double>(std::max(0.0, seconds)),
                                        [&] { return _state->deliveries_ended >= in_hand; });
}

bool EventBus::post(BusMessagePtr msg) { return _state->q.try_push(std::move(msg)); }

bool EventBus::post_until_queued(BusMessagePtr msg, const CancelToken& cancel) {
    return _state->post_until_queued(std::move(msg), &cancel);
}

bool EventBus::post_until_queued(BusMessagePtr msg) { return _state->post_until_queued(std::move(msg), nullptr); }

EventBus::NeverWaitHere::NeverWaitHere() : _before(t_never_wait) { t_never_wait = true; }
EventBus::NeverWaitHere::~NeverWaitHere() { t_never_wait = _before; }

int EventBus::posts_waiting() const { return _state->q.producers_waiting(); }

bool EventBus::shutdown(double drain_timeout_sec) {
    _state->stop.cancel();
    if (_state->thr.is_current()) return false;
    const bool ended = _state->thr.wait_ended(drain_timeout_sec);
    if (!ended) _state->abandoned.store(true);
    // Joins a dispatcher that ended; detaches one still inside a handler (it owns the state).
    _state->thr.join_for(0);
    return ended;
}

const std::string& EventBus::name() const { return _state->name; }
long long EventBus::max_size() const { return _state->maxsize; }

}  // namespace vantoli
