#pragma once

#include <QVariant>
#include <cstdint>
#include <memory>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"

namespace vantoli {

class BookLibraryService;

// The book library's gateway on T_BOOK_LIBRARY: turns each BL_ request into one call on the
// service, answers the requests that expect an answer, and hands the service the function
// through which everything it sends leaves. A remote refresh asked for over the bus runs on a
// worker of its own, so the bus thread never waits for a server.
class BookLibraryBusHandler {
public:
    // Subscribes and starts the service; a service that cannot start runs without its start-up
    // refresh.
    BookLibraryBusHandler(std::shared_ptr<EventBus> bus, std::shared_ptr<BookLibraryService> service,
                          LoggerPtr logger = nullptr);
    ~BookLibraryBusHandler();
    BookLibraryBusHandler(const BookLibraryBusHandler&) = delete;
    BookLibraryBusHandler& operator=(const BookLibraryBusHandler&) = delete;

    // The bus callback.
    void on_msg(const BusMessagePtr& msg);
    // Posts one message with the book library as sender and no reply target.
    void publish(std::int64_t target, std::int64_t opcode, const QVariant& payload,
                 std::int64_t corr_id = 0);
    // Unsubscribes and stops the service; never fails, safe to repeat.
    void shutdown() noexcept;
    // Waits up to `seconds` for the refreshes asked for over the bus to end.
    bool wait_idle(double seconds);

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

}  // namespace vantoli
