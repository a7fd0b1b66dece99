#pragma once

// The bus gateway of one user interface. It listens on the interface's target, hands every
// message there to one callback, and posts the interface's requests with that target as sender
// and reply target, so every answer comes back to it. With a dispatcher (the desktop window's
// GUI-thread dispatcher) the callback runs wherever the dispatcher runs its tasks, never on the
// bus thread; without one (the browser remote) it runs on the bus thread.
// A delivery on the GUI thread longer than EventBus::SLOW_HANDLER_SEC is logged as a warning,
// worded as the bus's own ("... took N ms on the GUI thread").

#include <QVariant>
#include <cstdint>
#include <functional>
#include <memory>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"
#include "vantoli/ui_bindings/core/qt_dispatcher.h"

namespace vantoli {

class UiBusHandler {
public:
    using Callback = std::function<void(const BusMessage&)>;

    // Subscribes at once; until a callback is set, messages are dropped.
    UiBusHandler(std::shared_ptr<EventBus> event_bus, BusInt ui_target, LoggerPtr logger = nullptr,
                 GuiDispatcher dispatcher = nullptr);
    // Unsubscribes; a message already handed to the dispatcher is dropped when its task runs.
    ~UiBusHandler();
    UiBusHandler(const UiBusHandler&) = delete;
    UiBusHandler& operator=(const UiBusHandler&) = delete;

    // Replaces the callback; an empty one drops every further message. A message already handed
    // over still reaches the callback that was set at hand-over.
    void set_callback(Callback cb);

    // Posts one message with the interface's target as sender and reply target. Never waits;
    // false when the full bus dropped it, so a caller that must not lose it can try again.
    bool post(BusInt target, BusInt opcode, QVariant payload, BusInt corr_id = 0);

    std::int64_t ui_target() const;

    // How many deliveries of any gateway the calling thread is inside: 1 within a callback, 0
    // outside. A delivery that opens an event loop (a modal dialog, its own event processing) lets
    // the next one run inside it, at 2; the gateway logs that once per outer delivery, as a
    // warning naming the message that came in.
    static int delivery_depth();

private:
    struct State;
    std::shared_ptr<State> _state;
    std::shared_ptr<EventBus> _bus;
    EventBus::HandlerId _sub = 0;
};

}  // namespace vantoli
