#pragma once

#include <QVariant>
#include <cstdint>
#include <memory>

#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"

namespace vantoli {

class BookmarksService;

// The bookmarks service's only connection to the bus. The bus thread only queues what reaches
// the bookmarks target; the worker "BookmarksWorker" handles one request at a time in arrival
// order and publishes its outcome: state and error events to the user interfaces, resolve
// answers to the requester, the stored blob to storage.
//
// The worker shares the gateway's core and holds the service only while it handles a request,
// so it may outlive a shutdown that timed out.
class BookmarksBusHandler {
public:
    static constexpr long long QUEUE_CAPACITY = 2048;

    // Starts the worker, then subscribes to the bookmarks target. The service is held weakly:
    // it owns the gateway. `stored_state_follows`: storage is about to hand over the stored
    // bookmarks (the application loads its state after building the services), so every request
    // that comes first is held until storage has (or has reported there are none), then handled
    // in order on top of them: the stored state never replaces a listener's change.
    BookmarksBusHandler(std::shared_ptr<EventBus> bus, std::weak_ptr<BookmarksService> service,
                        LoggerPtr logger = {}, bool stored_state_follows = false);
    // Unsubscribes and stops the worker if shutdown has not.
    ~BookmarksBusHandler();
    BookmarksBusHandler(const BookmarksBusHandler&) = delete;
    BookmarksBusHandler& operator=(const BookmarksBusHandler&) = delete;

    // Sets the stop flag, wakes the worker and waits up to `drain_timeout_sec` for it to end.
    // Requests still queued are never handled. The subscription stays: later messages wait in
    // the queue unhandled. Never fails.
    void shutdown(double drain_timeout_sec = 0.5);

    // Posts one message with the bookmarks target as sender; any thread.
    void publish(std::int64_t target, std::int64_t opcode, const QVariant& payload, std::int64_t corr_id = 0,
                 std::int64_t reply_to = 0);

    // Whether the worker still runs.
    bool worker_alive() const;

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

}  // namespace vantoli
