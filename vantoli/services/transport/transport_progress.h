#pragma once

// Part of the transport service (its public interface is transport_service.h): the thread
// "TransportProgress", which runs the service's progress tick once per period while there is
// something to follow, and sleeps without a time-out while there is not.

#include <functional>
#include <memory>

#include "vantoli/core/cancel_token.h"
#include "vantoli/core/event.h"
#include "vantoli/core/logger.h"
#include "vantoli/core/worker_thread.h"

namespace vantoli {

class TransportProgressLoop {
public:
    // Returns whether the next tick is due after one period; false parks the loop until wake().
    using Tick = std::function<bool(double period_sec)>;

    // Cancelling `parent` ends the loop as stop() does, without the wait.
    // The first of a run of failing ticks is logged to `logger`.
    explicit TransportProgressLoop(double period_sec, const CancelToken& parent = CancelToken(),
                                   LoggerPtr logger = {})
        : _period_sec(period_sec), _stop(parent.child()), _logger(std::move(logger)) {}
    ~TransportProgressLoop() { stop(0.0); }
    TransportProgressLoop(const TransportProgressLoop&) = delete;
    TransportProgressLoop& operator=(const TransportProgressLoop&) = delete;

    // Runs `tick` now and then once per period until stopped; an exception ends only that tick
    // (the next one follows after the period). A tick that answers false parks the loop: it
    // sleeps, with no time-out, until wake() or the stop.
    void start(Tick tick);
    // Any thread, any time: a parked loop ticks at once; a running one ticks at least once more
    // after this call, so a change made before it is seen.
    void wake() { _wake->set(); }
    // wake() as a function that holds only the loop's wake-up, so it may outlive the loop.
    std::function<void()> waker() const {
        return [wake = _wake] { wake->set(); };
    }
    // Asks the loop to end and waits up to `join_sec` for it; true when it has ended. Called
    // from the loop's own thread it only asks.
    bool stop(double join_sec);
    bool is_current() const { return _thread.is_current(); }
    bool running() const { return _thread.running(); }
    double period_sec() const { return _period_sec; }
    // Whether the loop sleeps for want of anything to follow (not the pause between two ticks),
    // and a wait of at most `seconds` until it does; for tests and diagnostics.
    bool parked() const { return _parked->is_set(); }
    bool wait_parked(double seconds) const { return _parked->wait_for(seconds); }

private:
    double _period_sec;
    CancelToken _stop;
    LoggerPtr _logger;
    // Shared with the thread, which may outlive a timed-out join.
    std::shared_ptr<Event> _wake = std::make_shared<Event>();
    std::shared_ptr<Event> _parked = std::make_shared<Event>();
    WorkerThread _thread;
};

}  // namespace vantoli
