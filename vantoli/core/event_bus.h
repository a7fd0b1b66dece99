#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vantoli/core/bus_messages.h"

namespace vantoli {

// Every request and event travels through one bus. Posting only queues the message and never
// waits; one dispatcher thread delivers messages in order, first to the subscribers of the
// message's target, then to those of T_ALL. Handlers therefore never run at the same time.
class EventBus {
public:
    using Handler = std::function<void(const BusMessagePtr&)>;
    using HandlerId = std::uint64_t;

    // A capacity of 0 or less means an unbounded queue.
    explicit EventBus(long long queue_max_size = 10000, const std::string& name = "BusDispatcher");
    ~EventBus();
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    // Adds `handler` to the end of the target's list; the same handler may be added again.
    // The returned id names this one entry for unsubscribe.
    HandlerId subscribe(std::int64_t target, Handler handler);
    // Removes the entry with this id from the target's list; never fails.
    void unsubscribe(std::int64_t target, HandlerId id);

    // Queues the message; a full queue drops it. A null message only wakes the dispatcher.
    void post(BusMessagePtr msg);
    void post(BusMessage msg) { post(std::make_shared<const BusMessage>(std::move(msg))); }

    // Stops delivery and waits up to `drain_timeout_sec` for the dispatcher to end; true when
    // it did. Messages still queued are dropped. A dispatcher still inside a handler when the
    // time is up finishes that call and delivers nothing more, not even to the other handlers
    // of the same message. A later call waits again for the same dispatcher.
    bool shutdown(double drain_timeout_sec = 0.5);

    const std::string& name() const;
    long long max_size() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

}  // namespace vantoli
