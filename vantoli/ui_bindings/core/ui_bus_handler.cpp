#include "vantoli/ui_bindings/core/ui_bus_handler.h"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>
#include <utility>

#include "vantoli/core/errors.h"
#include "vantoli/core/shared_slot.h"

namespace vantoli {

namespace {

const std::string TAG_INIT = "[UI-GW] ";
const std::string TAG_IN = "[UI-GW <-] ";
const std::string TAG_OUT = "[UI-GW ->] ";
const std::string CALLBACK_FAILED = "UiBusGateway callback failed";

// How many deliveries this thread is inside: more than one means a delivery opened an event loop
// (a modal dialog, an event processing of its own) and the next ran inside it.
thread_local int t_delivery_depth = 0;
// Whether the outer delivery in hand has had one run inside it reported already.
thread_local bool t_nesting_reported = false;

struct DeliveryDepth {
    DeliveryDepth() { ++t_delivery_depth; }
    ~DeliveryDepth() {
        if (--t_delivery_depth == 0) t_nesting_reported = false;
    }
};

std::string kind_of(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string out = (status == 0 && plain) ? plain : mangled;
    std::free(plain);
    return out;
}

// Worded and bounded as the bus's own slow-handler warning, so one reading of the log finds both.
void log_if_slow(const LoggerPtr& log, const BusMessage& msg, std::chrono::steady_clock::duration took) {
    if (!log) return;
    const double sec = std::chrono::duration<double>(took).count();
    if (sec <= EventBus::SLOW_HANDLER_SEC) return;
    log_line(log, LogLevel::Warning, TAG_INIT,
             "handler of target " + std::to_string(msg.target) + " opcode " + std::to_string(msg.opcode) + " took " +
                 std::to_string(static_cast<long long>(sec * 1000.0)) + " ms on the GUI thread");
}

}  // namespace

// Shared with the bus handler and with every task handed to the dispatcher, so neither ever
// touches a gateway that is gone.
struct UiBusHandler::State {
    std::int64_t ui_target = 0;
    LoggerPtr logger;
    GuiDispatcher dispatcher;
    // Read on the bus thread once per message, written at wiring and at teardown.
    SharedSlot<const Callback> cb;
    std::atomic<bool> closed{false};

    void failed(const std::string& detail) const {
        log_line(logger, LogLevel::Error, std::string(), CALLBACK_FAILED + (detail.empty() ? "" : ": " + detail));
    }

    void on_bus_msg(const std::shared_ptr<State>& self, const BusMessagePtr& msg) {
        if (!msg) return;
        log_line(logger, LogLevel::Debug, TAG_IN, msg->short_text());
        std::shared_ptr<const Callback> current = cb.load();
        if (!current) return;
        std::weak_ptr<State> gateway = self;
        LoggerPtr log = logger;
        const bool on_gui_thread = static_cast<bool>(dispatcher);
        // The task keeps the callback read now, so a later set_callback does not redirect this
        // message; it does nothing once the gateway is gone.
        GuiTask task = [gateway, current, msg, log, on_gui_thread]() {
            const std::shared_ptr<State> s = gateway.lock();
            if (!s || s->closed.load()) return;
            const DeliveryDepth depth;
            if (t_delivery_depth > 1 && !t_nesting_reported) {
                // Once per outer delivery: a loop left open would report every message it runs.
                t_nesting_reported = true;
                log_line(log, LogLevel::Warning, std::string(),
                         "UiBusGateway: " + msg->short_text() +
                             " was delivered inside another delivery, which opened an event loop");
            }
            const auto begun = std::chrono::steady_clock::now();
            try {
                (*current)(*msg);
            } catch (const std::exception& e) {
                log_line(log, LogLevel::Error, std::string(), CALLBACK_FAILED + ": " + kind_of(e) + ": " + e.what());
            } catch (...) {
                log_line(log, LogLevel::Error, std::string(), CALLBACK_FAILED + ": unknown exception");
            }
            // Without a dispatcher the bus times this call itself; with one the window's thread
            // does the work, and a long delivery there is a frozen window and a late pause.
            if (on_gui_thread) log_if_slow(log, *msg, std::chrono::steady_clock::now() - begun);
        };
        if (!dispatcher) {
            task();
            return;
        }
        // With a dispatcher the callback never runs here, on the bus thread: a hand-over that
        // fails loses this message for this interface, and the next one is handed over as usual.
        try {
            dispatcher(std::move(task));
        } catch (const std::exception& e) {
            failed(kind_of(e) + ": " + e.what());
        } catch (...) {
            failed("unknown exception");
        }
    }
};

UiBusHandler::UiBusHandler(std::shared_ptr<EventBus> event_bus, BusInt ui_target, LoggerPtr logger,
                           GuiDispatcher dispatcher)
    : _state(std::make_shared<State>()), _bus(std::move(event_bus)) {
    if (!_bus) throw TypeError("UiBusHandler needs an event bus");
    _state->ui_target = ui_target.value();
    _state->logger = std::move(logger);
    _state->dispatcher = std::move(dispatcher);
    std::weak_ptr<State> weak = _state;
    _sub = _bus->subscribe(_state->ui_target, [weak](const BusMessagePtr& msg) {
        if (auto s = weak.lock()) s->on_bus_msg(s, msg);
    });
    log_line(_state->logger, LogLevel::Debug, TAG_INIT,
             "init sender_id '" + std::to_string(_state->ui_target) + "'");
}

UiBusHandler::~UiBusHandler() {
    _state->closed.store(true);
    _state->cb.store(nullptr);
    _bus->unsubscribe(_state->ui_target, _sub);
}

void UiBusHandler::set_callback(Callback cb) {
    _state->cb.store(cb ? std::make_shared<const Callback>(std::move(cb)) : nullptr);
}

bool UiBusHandler::post(BusInt target, BusInt opcode, QVariant payload, BusInt corr_id) {
    auto msg = std::make_shared<const BusMessage>(target, opcode, std::move(payload), corr_id, _state->ui_target,
                                                  _state->ui_target);
    log_line(_state->logger, LogLevel::Debug, TAG_OUT, msg->short_text());
    return _bus->post(msg);
}

int UiBusHandler::delivery_depth() { return t_delivery_depth; }

std::int64_t UiBusHandler::ui_target() const {
    return _state->ui_target;
}

}  // namespace vantoli
