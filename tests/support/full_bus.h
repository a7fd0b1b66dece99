#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "support/wait.h"
#include "vantoli/core/event.h"
#include "vantoli/core/event_bus.h"

namespace vantoli::test {

// A full bus made on purpose, as a burst of events that outruns the dispatcher makes one.
// fill() holds the dispatcher inside a handler of its own and queues fillers behind it until the
// queue refuses one, and a few beyond; the dispatcher then delivers the trigger given (so a
// service handles it with the queue full) and stops again right after it, the queue still full,
// until release(). A post then meets the full bus wherever it comes from: the handler of the
// trigger on the bus thread, or a worker the trigger set going. After release() the fillers are
// delivered, then whatever was queued behind them.
class FullBus {
public:
    // A target no service uses.
    static constexpr std::int64_t TARGET = 990001;
    // Bounds only a failing test: a passing one goes on as soon as its event comes.
    static constexpr double HANG_GUARD_SEC = vantoli::HANG_GUARD_SEC;

    explicit FullBus(EventBus& bus) : _bus(bus) {
        _id = bus.subscribe(TARGET, [this](const BusMessagePtr& m) {
            switch (m->opcode) {
                case BLOCK:
                    _entered.set();
                    _filled.wait_for(HANG_GUARD_SEC);
                    // Taking the trigger and the hold out of the queue makes room for two: two
                    // more fillers keep it full (the bus thread's own posts never wait).
                    for (int i = 0; i < 2; ++i) _bus.post_until_queued(BusMessage(TARGET, FILLER));
                    return;
                case HOLD:
                    _held.set();
                    _released.wait_for(HANG_GUARD_SEC);
                    return;
                default:
                    if (++_delivered == _queued.load()) _drained.set();
            }
        });
    }
    ~FullBus() {
        release();
        _bus.unsubscribe_and_wait(TARGET, _id);
    }
    FullBus(const FullBus&) = delete;
    FullBus& operator=(const FullBus&) = delete;

    // Fills the queue, lets the dispatcher deliver `trigger` (when given) and holds it after
    // that, the queue still full; true once it holds there.
    bool fill(std::optional<BusMessage> trigger = std::nullopt) {
        if (_bus.max_size() <= 0) return false;  // an unbounded queue is never full
        if (!_bus.post(BusMessage(TARGET, BLOCK)) || !_entered.wait_for(HANG_GUARD_SEC)) return false;
        if (trigger && !_bus.post(std::move(*trigger))) return false;
        if (!_bus.post(BusMessage(TARGET, HOLD))) return false;
        int n = 0;
        while (_bus.post(BusMessage(TARGET, FILLER))) ++n;
        _queued = n + 2;
        _filled.set();
        return _held.wait_for(HANG_GUARD_SEC);
    }

    // Waits until `n` posts wait for room on the full bus.
    bool posts_waiting(int n) const {
        return wait_until([&] { return _bus.posts_waiting() >= n; }, HANG_GUARD_SEC);
    }

    void release() {
        _filled.set();
        _released.set();
    }

    // Waits until every filler has been delivered.
    bool drained() { return _queued.load() == 0 || _drained.wait_for(HANG_GUARD_SEC); }

private:
    static constexpr std::int64_t BLOCK = 1;
    static constexpr std::int64_t HOLD = 2;
    static constexpr std::int64_t FILLER = 3;

    EventBus& _bus;
    EventBus::HandlerId _id = 0;
    Event _entered, _filled, _held, _released, _drained;
    std::atomic<int> _queued{0};
    std::atomic<int> _delivered{0};
};

}  // namespace vantoli::test
