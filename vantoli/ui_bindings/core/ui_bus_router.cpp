#include "vantoli/ui_bindings/core/ui_bus_router.h"

#include <cmath>

#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/shared_slot.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/ui_bindings/core/ui_bus_handler.h"

namespace vantoli {

UiArg::UiArg(const std::vector<std::int64_t>& ids) : _v(payload::qint_list(ids)) {}

// What the gateway's callback reaches; it outlives the router while a delivery runs.
struct UiBusRouter::Core {
    using Routers = std::vector<DomainRouterPtr>;
    // Without a dispatcher the gateway delivers on the bus thread, and events already arrive while
    // the interface attaches its routers: a delivery walks the list it read, and an attach puts a
    // new list in place of the old one instead of growing the one being walked.
    SharedSlot<const Routers> routers{std::make_shared<const Routers>()};

    void fan_out(const BusMessage& msg) const {
        const std::int64_t op = msg.opcode;
        const std::shared_ptr<const Routers> current = routers.load();
        for (const DomainRouterPtr& r : *current) {
            if (!r) continue;
            if (r->op_filter(op)) r->on_bus_msg(msg);
        }
    }
};

UiBusRouter::UiBusRouter(std::shared_ptr<UiBusHandler> bus_handler, LoggerPtr /*logger*/)
    : _core(std::make_shared<Core>()), _bus_handler(std::move(bus_handler)) {
    if (!_bus_handler) throw TypeError("UiBusRouter needs a gateway");
    // Weak: a delivery still queued when the router is gone does nothing.
    std::weak_ptr<Core> core = _core;
    _bus_handler->set_callback([core](const BusMessage& msg) {
        if (auto c = core.lock()) c->fan_out(msg);
    });
}

UiBusRouter::~UiBusRouter() = default;

void UiBusRouter::on_bus_msg(const BusMessage& msg) {
    _core->fan_out(msg);
}

bool UiBusRouter::publish(BusInt target, BusInt opcode, const QVariant& payload, BusInt corr_id) {
    return _bus_handler->post(target, opcode, payload, corr_id);
}

void UiBusRouter::attach_routers(const std::vector<DomainRouterPtr>& routers) {
    // The routers hold the gateway weakly: the gateway's callback holds the routers.
    std::weak_ptr<UiBusHandler> gateway = _bus_handler;
    QueuedPublishFn publish = [gateway](std::int64_t target, std::int64_t opcode, const QVariant& payload,
                                        std::int64_t corr_id) {
        if (auto g = gateway.lock()) return g->post(target, opcode, payload, corr_id);
        return false;
    };
    // One attach at a time: each builds on the list the last one left.
    std::lock_guard g(_attach_lock);
    auto next = std::make_shared<Core::Routers>(*_core->routers.load());
    // A router is given its publish function before any delivery can reach it.
    for (const DomainRouterPtr& r : routers) {
        next->push_back(r);
        if (!r) {
            _core->routers.store(std::move(next));
            throw TypeError("attach_routers: an entry is not a domain router");
        }
        r->set_publish(publish);
    }
    _core->routers.store(std::move(next));
}

void UiBusRouter::request_initial_state() {
    const auto current = _core->routers.load();
    for (const DomainRouterPtr& r : *current)
        if (r) r->request_initial_state();
}

std::vector<DomainRouterPtr> UiBusRouter::routers() const {
    return *_core->routers.load();
}

namespace ui_values {

double to_real(const QVariant& v) {
    if (auto d = payload::to_float(v)) return *d;
    if (!v.isValid()) throw TypeError("float() argument must be a string or a real number, not 'NoneType'");
    throw ValueError("could not convert to a finite float: " + render(v).toStdString());
}

QString render(const QVariant& v) {
    if (!v.isValid()) return QStringLiteral("None");
    if (auto t = payload::as_tuple(v)) {
        QStringList parts;
        for (const QVariant& e : *t) {
            if (e.typeId() == QMetaType::QString)
                parts << QLatin1Char('\'') + e.toString() + QLatin1Char('\'');
            else
                parts << render(e);
        }
        return QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
    }
    if (payload::is_map(v)) {
        const QVariantMap m = payload::map_copy(v);
        QStringList parts;
        for (auto it = m.begin(); it != m.end(); ++it) parts << QLatin1Char('\'') + it.key() + "': " + render(it.value());
        return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    try {
        return payload::to_text(v);
    } catch (const Error&) {
        return QString::fromUtf8(v.typeName());
    }
}

QVariantList to_list(const QVariant& v) {
    if (auto t = payload::as_tuple(v)) return std::move(*t);
    if (!v.isValid()) throw TypeError("'NoneType' object is not iterable");
    throw TypeError(std::string("'") + v.typeName() + "' object is not iterable");
}

}  // namespace ui_values

}  // namespace vantoli
