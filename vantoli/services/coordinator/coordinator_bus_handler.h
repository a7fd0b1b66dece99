#pragma once

#include <QVariant>
#include <cstdint>
#include <memory>
#include <string>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"

namespace vantoli {

class CoordinatorService;

// The coordinator's only connection to the bus: subscribes the coordinator's target, turns each
// message into one call on the service, and posts what the service sends with the coordinator as
// sender. It has no queue and no thread; the service decides order, queueing and time-outs.
class CoordinatorBusHandler {
public:
    // Subscribes at once. The service is held weakly: it owns the gateway.
    CoordinatorBusHandler(std::shared_ptr<EventBus> bus, std::weak_ptr<CoordinatorService> service,
                          LoggerPtr logger = {});
    // Leaves the bus.
    ~CoordinatorBusHandler();
    CoordinatorBusHandler(const CoordinatorBusHandler&) = delete;
    CoordinatorBusHandler& operator=(const CoordinatorBusHandler&) = delete;

    // Posts one message with the coordinator as sender; a failed post is logged, never thrown.
    void publish(std::int64_t target, std::int64_t opcode, const QVariant& payload = QVariant(),
                 std::int64_t corr_id = 0, std::int64_t reply_to = 0);

    // The bus callback.
    void on_msg(const BusMessagePtr& msg);

    std::int64_t sender_id() const { return _sender_id; }
    const std::shared_ptr<EventBus>& bus() const { return _bus; }

private:
    void _log(LogLevel level, const std::string& msg, const std::string& direction = "") const;

    std::shared_ptr<EventBus> _bus;
    LoggerPtr _logger;
    std::weak_ptr<CoordinatorService> _svc;
    std::int64_t _sender_id;
    EventBus::HandlerId _subscription = 0;
};

}  // namespace vantoli
