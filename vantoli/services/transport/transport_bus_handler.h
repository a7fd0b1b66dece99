#pragma once

#include <QVariant>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"

namespace vantoli {

class TransportService;

// The transport's gateway on the bus: the only way messages enter the transport and the only way
// it posts. On the bus thread a message is only taken apart and checked; a payload of the wrong
// shape or type is dropped there. The call it turns into runs on the gateway's own command
// thread "TransportCommands", in arrival order, so a slow start or stop of the audio output never
// holds up the bus.
//
// The command thread and the bus subscription own the gateway's state (the subscription through
// a weak reference) and reach the service only through a weak reference locked for one command,
// so a command still running when shutdown() stops waiting touches nothing that is gone.
class TransportBusHandler {
public:
    // Commands that wait longer than this queue allows are dropped.
    static constexpr long long COMMAND_QUEUE_SIZE = 2048;
    // How long shutdown() waits for the command thread.
    static constexpr double SHUTDOWN_JOIN_SEC = 2.0;

    TransportBusHandler(EventBus& bus, std::weak_ptr<TransportService> service, LoggerPtr logger = {},
                        bool auto_load_state = false, std::int64_t auto_load_corr_id = 3);
    ~TransportBusHandler();
    TransportBusHandler(const TransportBusHandler&) = delete;
    TransportBusHandler& operator=(const TransportBusHandler&) = delete;

    // Detaches from the bus and ends the command thread (commands still queued are dropped),
    // waiting for it up to SHUTDOWN_JOIN_SEC unless called on it. publish keeps working. A
    // second call changes nothing.
    void shutdown();

    // Posts one message with the transport as sender; never throws for a failed post.
    void publish(std::int64_t target, std::int64_t opcode, const QVariant& payload = QVariant(),
                 std::int64_t corr_id = 0, std::int64_t reply_to = 0);

    // The bus handler.
    void on_msg(const BusMessagePtr& msg);

    // Runs `call` on the command thread after everything queued before it; false when the
    // queue is full or the gateway is shut down. Used by on_msg, and by tests to wait for the
    // queue to drain.
    bool enqueue(std::function<void()> call);

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

// Payload conversions of the transport's commands. Each returns nothing when the value does not
// convert; the gateway then drops the message.
namespace transport_payload {
// A sequence payload (a list), or nothing.
std::optional<QVariantList> as_tuple(const QVariant& v);
// Integers stay, fractions are truncated toward zero, booleans give 0 or 1, texts must spell an
// integer; none, non-finite numbers and other kinds do not convert.
std::optional<std::int64_t> to_int(const QVariant& v);
// Numbers and texts that spell a finite number.
std::optional<double> to_float(const QVariant& v);
// A false value (none, empty text, 0, false) gives the empty text; texts stay; numbers give
// their decimal text.
QString to_text(const QVariant& v);
bool is_map(const QVariant& v);
}  // namespace transport_payload

}  // namespace vantoli
