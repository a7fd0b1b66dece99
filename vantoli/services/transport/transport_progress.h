#pragma once

// Part of the transport service (its public interface is transport_service.h): the thread
// "TransportProgress", which runs the service's progress tick once per period.

#include <functional>
#include <memory>

#include "vantoli/core/cancel_token.h"
#include "vantoli/core/worker_thread.h"

namespace vantoli {

class TransportProgressLoop {
public:
    using Tick = std::function<void(double period_sec)>;

    // Cancelling `parent` ends the loop as stop() does, without the wait.
    explicit TransportProgressLoop(double period_sec, const CancelToken& parent = CancelToken())
        : _period_sec(period_sec), _stop(parent.child()) {}
    ~TransportProgressLoop() { stop(0.0); }
    TransportProgressLoop(const TransportProgressLoop&) = delete;
    TransportProgressLoop& operator=(const TransportProgressLoop&) = delete;

    // Runs `tick` now and then once per period until stopped; an exception ends only that tick.
    void start(Tick tick);
    // Asks the loop to end and waits up to `join_sec` for it; true when it has ended. Called
    // from the loop's own thread it only asks.
    bool stop(double join_sec);
    bool is_current() const { return _thread.is_current(); }
    double period_sec() const { return _period_sec; }

private:
    double _period_sec;
    CancelToken _stop;
    WorkerThread _thread;
};

}  // namespace vantoli
