#pragma once

// The main router of one user interface, and the contract of the domain routers under it. The
// main router takes every message from the interface's gateway and offers it to each attached
// domain router whose filter accepts the opcode, in attach order; it gives each domain router one
// publish function that posts through the gateway; at start-up it asks each router, in attach
// order, to request its service's state. Each domain router serves one service area: its requests
// become messages for that service's target, and that service's events, arriving on the user
// interface's target, become calls on its view.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/logger.h"

namespace vantoli {

class UiBusHandler;

// One loosely typed argument of a router request, as an adapter or the browser's dispatcher has
// it: a number, a text, a list, a map or none. The request converts it by its own rules and
// throws ValueError or TypeError, before posting anything, for a value that does not convert.
class UiArg {
public:
    UiArg() = default;  // none
    UiArg(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
    template <std::integral T>
    UiArg(T v) {  // NOLINT
        if constexpr (std::is_same_v<T, bool>)
            _v = QVariant(v);
        else if constexpr (std::is_signed_v<T>)
            _v = QVariant::fromValue<qlonglong>(static_cast<qlonglong>(v));
        else
            _v = QVariant::fromValue<qulonglong>(static_cast<qulonglong>(v));
    }
    template <std::floating_point T>
    UiArg(T v) : _v(static_cast<double>(v)) {}                      // NOLINT
    UiArg(const char* text) : _v(QString::fromUtf8(text)) {}       // NOLINT
    UiArg(const QString& text) : _v(text) {}                       // NOLINT
    UiArg(const QByteArray& bytes) : _v(bytes) {}                  // NOLINT
    UiArg(const QStringList& texts) : _v(texts) {}                 // NOLINT
    UiArg(const QVariantList& values) : _v(values) {}              // NOLINT
    UiArg(const QVariantMap& map) : _v(map) {}                     // NOLINT
    UiArg(const QVariant& value) : _v(value) {}                    // NOLINT
    UiArg(const std::vector<std::int64_t>& ids);                   // NOLINT

    const QVariant& value() const { return _v; }

private:
    QVariant _v;
};

// The function through which a domain router posts: (target, opcode, payload, correlation id).
using PublishFn = std::function<void(std::int64_t, std::int64_t, const QVariant&, std::int64_t)>;
// The same, answering whether the message was queued (false: the full bus dropped it).
using QueuedPublishFn = std::function<bool(std::int64_t, std::int64_t, const QVariant&, std::int64_t)>;

class DomainRouter {
public:
    virtual ~DomainRouter() = default;

    // Whether the router handles events with this opcode.
    virtual bool op_filter(std::int64_t op) const = 0;
    // Until this is called (by the main router, at attach) every request is dropped silently.
    // A function that answers nothing counts every message as queued.
    template <typename F>
    void set_publish(F&& publish_cb) {
        using Fn = std::decay_t<F>;
        if constexpr (std::is_same_v<Fn, std::nullptr_t>) {
            _publish_cb = nullptr;
        } else if constexpr (std::is_void_v<std::invoke_result_t<Fn&, std::int64_t, std::int64_t, const QVariant&,
                                                                  std::int64_t>>) {
            if constexpr (std::is_constructible_v<bool, const Fn&>) {
                if (!static_cast<bool>(publish_cb)) {
                    _publish_cb = nullptr;
                    return;
                }
            }
            _publish_cb = [fn = Fn(std::forward<F>(publish_cb))](std::int64_t target, std::int64_t opcode,
                                                                   const QVariant& payload, std::int64_t corr_id) {
                fn(target, opcode, payload, corr_id);
                return true;
            };
        } else {
            _publish_cb = QueuedPublishFn(std::forward<F>(publish_cb));
        }
    }
    // Whether a publish function is set: until then every request is dropped.
    bool has_publish() const { return static_cast<bool>(_publish_cb); }
    // Posts the router's state requests, each with an empty payload and correlation id 0.
    virtual void request_initial_state() = 0;
    // Handles one accepted event. Throws ValueError or TypeError for a payload that does not
    // convert, before any view call; what a view throws passes through.
    virtual void on_bus_msg(const BusMessage& msg) = 0;

protected:
    // Posts through the publish function, or does nothing while none is set; true when the
    // message was queued.
    bool _publish_to(std::int64_t target, std::int64_t opcode, const QVariant& payload, std::int64_t corr_id) const {
        return _publish_cb ? _publish_cb(target, opcode, payload, corr_id) : false;
    }

    QueuedPublishFn _publish_cb;
};

using DomainRouterPtr = std::shared_ptr<DomainRouter>;

class UiBusRouter {
public:
    // Installs itself as the gateway's callback. `logger` is accepted and not used.
    explicit UiBusRouter(std::shared_ptr<UiBusHandler> bus_handler, LoggerPtr logger = nullptr);
    // A message still queued for the router is dropped once it is gone.
    ~UiBusRouter();
    UiBusRouter(const UiBusRouter&) = delete;
    UiBusRouter& operator=(const UiBusRouter&) = delete;

    // Offers the message to every attached router that accepts its opcode, in attach order. An
    // exception from a router ends the walk for this message and reaches the caller (the
    // gateway's task, which logs it).
    void on_bus_msg(const BusMessage& msg);
    // Posts through the gateway with the interface's target as sender and reply target; false
    // when the full bus dropped the message.
    bool publish(BusInt target, BusInt opcode, const QVariant& payload, BusInt corr_id = 0);
    // Appends each router and gives it the publish function; TypeError for an empty entry, after
    // it has been appended (the fan-out skips it).
    void attach_routers(const std::vector<DomainRouterPtr>& routers);
    // Asks each attached router, in attach order, for its state requests.
    void request_initial_state();

    std::vector<DomainRouterPtr> routers() const;

private:
    struct Core;
    std::shared_ptr<Core> _core;
    std::shared_ptr<UiBusHandler> _bus_handler;
    std::mutex _attach_lock;
};

// Rules the domain routers share to read events and convert request arguments.
namespace ui_values {

// Whether a view is there and has the operation.
template <typename View>
bool offers(const std::shared_ptr<View>& view, typename View::Op op) {
    return view && view->offers(op);
}

// A finite real from a number or a text that spells one: ValueError for anything else (NaN,
// infinity and texts that are no number included), so no real reaches a view unchecked.
double to_real(const QVariant& v);

// Any value as readable text, never failing: texts as they are, numbers in their usual form,
// none as "None", sequences and maps spelled out.
QString render(const QVariant& v);

// A list value's elements; TypeError for anything that is no sequence.
QVariantList to_list(const QVariant& v);

// What a playback error without a message says.
inline const QString PLAYBACK_ERROR = QStringLiteral("Playback error");

}  // namespace ui_values

}  // namespace vantoli
