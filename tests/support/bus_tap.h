#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "support/wait.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/event_bus.h"

namespace vantoli::test {

// Records every message the bus delivers (it listens on T_ALL) and lets a test wait for them.
class BusTap {
public:
    explicit BusTap(EventBus& bus) : _bus(bus) {
        _id = bus.subscribe(T_ALL, [this](const BusMessagePtr& m) {
            {
                std::lock_guard g(_m);
                _seen.push_back(m);
            }
            _cv.notify_all();
        });
    }
    // The dispatcher may be inside the handler right now: it must have left it before the
    // recorded messages go.
    ~BusTap() { _bus.unsubscribe_and_wait(T_ALL, _id); }
    BusTap(const BusTap&) = delete;
    BusTap& operator=(const BusTap&) = delete;

    std::vector<BusMessagePtr> all() const {
        std::lock_guard g(_m);
        return _seen;
    }
    std::vector<BusMessagePtr> matching(const std::function<bool(const BusMessage&)>& pred) const {
        std::vector<BusMessagePtr> out;
        std::lock_guard g(_m);
        for (const auto& m : _seen)
            if (pred(*m)) out.push_back(m);
        return out;
    }
    std::vector<BusMessagePtr> with_opcode(std::int64_t opcode) const {
        return matching([opcode](const BusMessage& m) { return m.opcode == opcode; });
    }
    // Waits until at least `n` recorded messages match; returns whether they did in time. The
    // default limit only bounds a failing test: a passing one returns when the message comes,
    // and a loaded machine (or the sanitizers) may take many seconds to deliver it.
    bool wait_count(const std::function<bool(const BusMessage&)>& pred, std::size_t n,
                    double seconds = HANG_GUARD_SEC) const {
        // Messages are only ever appended: each wake-up reads only those that came since the last,
        // so a wait over thousands of deliveries does not hold the dispatcher behind ever longer
        // scans under the lock.
        std::unique_lock g(_m);
        std::size_t c = 0, read = 0;
        return _cv.wait_for(g, std::chrono::duration<double>(seconds), [&] {
            for (; read < _seen.size(); ++read) c += pred(*_seen[read]) ? 1 : 0;
            return c >= n;
        });
    }
    bool wait_opcode(std::int64_t opcode, std::size_t n = 1, double seconds = HANG_GUARD_SEC) const {
        return wait_count([opcode](const BusMessage& m) { return m.opcode == opcode; }, n, seconds);
    }
    // Posts a marker to nobody and waits until it comes back: every message posted before it
    // has been delivered by then.
    bool settle(double seconds = HANG_GUARD_SEC) {
        const std::int64_t marker = 987654321;
        const auto before = with_opcode(marker).size();
        _bus.post(BusMessage(55555, marker));
        return wait_opcode(marker, before + 1, seconds);
    }

    // Settles again and again until a round delivers nothing but its own marker: the messages
    // that handlers posted while handling earlier ones have been delivered too.
    bool settle_all(double seconds = HANG_GUARD_SEC) {
        for (int round = 0; round < 1000; ++round) {
            const auto before = all().size();
            if (!settle(seconds)) return false;
            if (all().size() == before + 1) return true;
        }
        return false;
    }

private:
    EventBus& _bus;
    EventBus::HandlerId _id = 0;
    mutable std::mutex _m;
    mutable std::condition_variable _cv;
    std::vector<BusMessagePtr> _seen;
};

}  // namespace vantoli::test
