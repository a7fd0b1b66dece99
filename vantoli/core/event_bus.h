#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/logger.h"

namespace vantoli {

// Every request and event travels through one bus. A plain post only queues the message and
// never waits (a full queue drops it); a message that must arrive is posted with
// post_until_queued. One dispatcher thread delivers messages in order, first to the subscribers
// of the message's target, then to those of T_ALL. Handlers therefore never run at the same time, and a
// slow one holds up every service: with a logger, a handler call that takes longer than
// SLOW_HANDLER_SEC is logged as a warning, and so is every exception a handler lets out (the bus
// then goes on with the next handler).
class EventBus {
public:
    using Handler = std::function<void(const BusMessagePtr&)>;
    using HandlerId = std::uint64_t;

    static constexpr double SLOW_HANDLER_SEC = 0.02;

    // A capacity of 0 or less means an unbounded queue.
    explicit EventBus(long long queue_max_size = 10000, const std::string& name = "BusDispatcher",
                      LoggerPtr logger = {});
    ~EventBus();
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    // Adds `handler` to the end of the target's list; the same handler may be added again.
    // The returned id names this one entry for unsubscribe.
    HandlerId subscribe(std::int64_t target, Handler handler);
    // Removes the entry with this id from the target's list; never fails. A delivery that had
    // already begun may still call the handler once.
    void unsubscribe(std::int64_t target, HandlerId id);
    // Removes the entry, then waits up to `seconds` until the delivery under way when it was
    // removed (if any) has returned, so what the handler touches may be freed once this returns
    // true. From the dispatcher thread itself it only removes the entry and returns true.
    bool unsubscribe_and_wait(std::int64_t target, HandlerId id, double seconds = 60.0);

    // Queues the message and says whether it was queued: a full queue drops it and answers
    // false, so a sender whose message must not be lost can post it again later. A null message
    // only wakes the dispatcher.
    bool post(BusMessagePtr msg);
    bool post(BusMessage msg) { return post(std::make_shared<const BusMessage>(std::move(msg))); }

    // Queues a message that must arrive (an answer someone waits for, state that is not saved
    // otherwise, the next step of work under way). While the queue is full it waits for room,
    // with no time-out, and says whether the message was queued: false once `cancel` (the
    // poster's own stop) is cancelled or the bus is shut down first. A poster already stopped
    // waits no more: its post is a plain one. After the shutdown nothing is queued. Two kinds of
    // thread never wait: the dispatcher (a handler that waited for room
    // would wait for itself) and a thread marked with NeverWaitHere (the GUI thread); their
    // message is queued at once, beyond the bound, behind everything queued, so it is neither
    // lost nor waited for. A poster must not wait while it holds a lock that a handler may take:
    // the dispatcher, stuck on that lock, would never make room.
    bool post_until_queued(BusMessagePtr msg, const CancelToken& cancel);
    bool post_until_queued(BusMessage msg, const CancelToken& cancel) {
        return post_until_queued(std::make_shared<const BusMessage>(std::move(msg)), cancel);
    }
    // For a poster with no stop of its own (storage, whose work is never cancelled; the
    // coordinator): only the bus's shutdown ends the wait.
    bool post_until_queued(BusMessagePtr msg);
    bool post_until_queued(BusMessage msg) { return post_until_queued(std::make_shared<const BusMessage>(std::move(msg))); }

    // Marks the calling thread, for the object's life, as one that must never wait on the bus:
    // its post_until_queued queues beyond the bound instead of waiting. The program's main thread
    // (the GUI's, or the browser remote's in that mode) holds one from its start.
    class NeverWaitHere {
    public:
        NeverWaitHere();
        ~NeverWaitHere();
        NeverWaitHere(const NeverWaitHere&) = delete;
        NeverWaitHere& operator=(const NeverWaitHere&) = delete;

    private:
        bool _before;
    };

    // Posts now waiting for room (post_until_queued); for tests and diagnostics.
    int posts_waiting() const;

    // Stops delivery and waits up to `drain_timeout_sec` for the dispatcher to end; true when
    // it did. Messages still queued are dropped. A dispatcher still inside a handler when the
    // time is up finishes that call and delivers nothing more, not even to the other handlers
    // of the same message. A later call waits again for the same dispatcher.
    bool shutdown(double drain_timeout_sec = 0.5);

    const std::string& name() const;
    long long max_size() const;

    class Handle;
    // A hold on the bus for a thread that may outlive it (see Handle).
    Handle handle() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

// What a thread that may outlive the bus (one a join's time-out left behind) keeps of it instead
// of a reference: it shares the bus's state, so it never touches freed memory. While the bus runs
// it posts and unsubscribes as the bus does; once the bus is shut down (or gone) a post is
// dropped (false) and an unsubscribe changes nothing anyone reads.
class EventBus::Handle {
public:
    bool post(BusMessagePtr msg) const;
    bool post_until_queued(BusMessagePtr msg, const CancelToken& cancel) const;
    bool post_until_queued(BusMessagePtr msg) const;
    void unsubscribe(std::int64_t target, HandlerId id) const;

private:
    friend class EventBus;
    explicit Handle(std::shared_ptr<State> state) : _state(std::move(state)) {}
    std::shared_ptr<State> _state;
};

}  // namespace vantoli
