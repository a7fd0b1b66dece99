#include "vantoli/services/coordinator/coordinator_bus_handler.h"

#include <exception>

#include "vantoli/core/bus_api.h"
#include "vantoli/services/coordinator/coordinator_service.h"

namespace vantoli {

CoordinatorBusHandler::CoordinatorBusHandler(std::shared_ptr<EventBus> bus, std::weak_ptr<CoordinatorService> service,
                                             LoggerPtr logger)
    : _bus(std::move(bus)), _logger(std::move(logger)), _svc(std::move(service)), _sender_id(T_PLAYBACK) {
    // The subscription reaches the service only while it lives; a delivery that is under way
    // when the service goes keeps it alive to the end of that delivery.
    _subscription = _bus->subscribe(_sender_id, [weak = _svc](const BusMessagePtr& msg) {
        if (auto svc = weak.lock()) svc->bus_handler().on_msg(msg);
    });
    _log(LogLevel::Debug, "init sender_id '" + std::to_string(_sender_id) + "'");
}

CoordinatorBusHandler::~CoordinatorBusHandler() {
    _bus->unsubscribe(_sender_id, _subscription);
}

void CoordinatorBusHandler::publish(std::int64_t target, std::int64_t opcode, const QVariant& payload,
                                    std::int64_t corr_id, std::int64_t reply_to) {
    auto msg = make_message(target, opcode, payload, corr_id, reply_to, _sender_id);
    if (_logger) _log(LogLevel::Debug, msg->short_text(), " ->");
    try {
        // The commands and questions to the services end in something the listener waits for
        // (a track playing, stopping, sought); sent on the bus thread, they never wait, and go
        // in beyond a full queue's bound rather than be lost. What the user interfaces hear is
        // posted plainly: the next state report replaces it.
        if (target == T_UI)
            _bus->post(std::move(msg));
        else
            _bus->post_until_queued(std::move(msg));
    } catch (const std::exception& e) {
        _log(LogLevel::Error, std::string("bus post failed: ") + e.what());
    } catch (...) {
        _log(LogLevel::Error, "bus post failed: unknown error");
    }
}

void CoordinatorBusHandler::on_msg(const BusMessagePtr& msg) {
    if (!msg) return;
    auto svc = _svc.lock();
    if (!svc) return;
    const std::int64_t op = msg->opcode;
    if (_logger) _log(LogLevel::Debug, msg->short_text(), " <-");
    if (PB_CMD_PLAY_SELECTED <= op && op <= PB_CMD_PLAY_BOOKMARK) {
        svc->on_command(op, msg->payload);
    } else if (op == PLE_TRACK_RESOLVED) {
        svc->on_track_resolved(msg->corr_id, msg->payload);
    } else if (op == BME_RESOLVED) {
        svc->on_bookmark_resolved(msg->corr_id, msg->payload);
    } else if (op == BME_RESOLVE_FAILED) {
        svc->on_bookmark_resolve_failed(msg->corr_id, msg->payload);
    } else if (op == TRE_FINISHED) {
        svc->on_transport_finished(msg->payload);
    } else if (op == TRE_ERROR) {
        svc->on_transport_error(msg->corr_id, msg->payload);
    } else if (op == PB_INTERNAL_QUERY_TIMEOUT && msg->sender == _sender_id) {
        // Only the coordinator's own timer ends a query by time.
        svc->_on_timeout(msg->corr_id);
    }
}

void CoordinatorBusHandler::_log(LogLevel level, const std::string& msg, const std::string& direction) const {
    log_line(_logger, level, "[COORD-GW" + direction + "] ", msg);
}

}  // namespace vantoli
