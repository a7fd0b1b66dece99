/*
 * Sends the cache commands and holds the latest policy, size and error for whoever registers.
 * State and error events update those fields first and then call _notify, which hands the fields
 * to the registered listeners. A cleared event resets the error without notifying. Listeners are
 * told apart by an owner pointer that is only compared, never dereferenced.
 */
#include "vantoli/ui_bindings/core/media_cache_router.h"

#include <QVariantList>
#include <QVariantMap>
#include <algorithm>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

using namespace payload;

namespace {

const QString OPERATION_FAILED = QStringLiteral("Media cache operation failed");

// Every entry converted, or an error and nothing: the stored policy never holds half of a new one.
MediaCachePolicyMap policy_of(const QVariant& raw) {
    MediaCachePolicyMap out;
    if (counts_as_empty(raw)) return out;
    if (!is_map(raw)) throw TypeError(std::string("a cache policy must be a dictionary, not '") + raw.typeName() + "'");
    const QVariantMap m = map_copy(raw);
    for (auto it = m.begin(); it != m.end(); ++it) out.insert(it.key(), to_int(it.value()));
    return out;
}

}  // namespace

MediaCacheUIRouter::MediaCacheUIRouter() = default;

bool MediaCacheUIRouter::op_filter(std::int64_t op) const {
    return op == MCE_STATE || op == MCE_CLEARED || op == MCE_ERROR;
}

bool MediaCacheUIRouter::_publish(std::int64_t opcode, const QVariant& payload) const {
    return _publish_to(T_MEDIA_CACHE, opcode, payload, 0);
}

// ---------------------------------------------------------------- commands

void MediaCacheUIRouter::request_initial_state() { _publish(MC_CMD_REQUEST_STATE, QVariantList{}); }

void MediaCacheUIRouter::configure(const UiArg& max_bytes, const UiArg& retention_days) {
    const QVariantList p{qint(to_int(max_bytes.value())), qint(to_int(retention_days.value()))};
    _publish(MC_CMD_CONFIGURE, p);
}

void MediaCacheUIRouter::clear_all() {
    // No addresses given and none kept: everything goes.
    _publish(MC_CMD_CLEAR, QVariantList{QVariant(), QVariantList{}});
}

void MediaCacheUIRouter::trim() { _publish(MC_CMD_TRIM, QVariantList{}); }

// ---------------------------------------------------------------- listeners

void MediaCacheUIRouter::add_listener(const void* owner, MediaCacheListener listener) {
    if (!owner) throw TypeError("a media cache listener needs an owner");
    if (!listener) throw TypeError("a media cache listener must be callable");
    // Adding again for a known owner calls the new listener once below but does not store it:
    // later notifications still go to the first one. Replacing a listener therefore takes a
    // remove_listener first.
    const bool known = std::any_of(_listeners.begin(), _listeners.end(),
                                   [owner](const Registration& r) { return r.owner == owner; });
    // Stored as a copy, not moved, because the same listener is called on the next line.
    if (!known) _listeners.push_back({owner, listener});
    listener(_policy, _size_bytes, _error);
}

void MediaCacheUIRouter::remove_listener(const void* owner) {
    // Nothing here follows the owner's lifetime: a listener stays registered, and is called, until
    // this runs for its owner.
    std::erase_if(_listeners, [owner](const Registration& r) { return r.owner == owner; });
}

void MediaCacheUIRouter::_notify() const {
    // A listener that adds or removes listeners changes the next notification, not this one.
    const std::vector<Registration> snapshot = _listeners;
    // Calls go in order of registration. A listener that throws ends the round, so those after it
    // are not called.
    for (const Registration& r : snapshot) r.listener(_policy, _size_bytes, _error);
}

// ---------------------------------------------------------------- events

void MediaCacheUIRouter::on_bus_msg(const BusMessage& msg) {
    switch (msg.opcode) {
        case MCE_STATE: {
            const QVariantList t = exactly(msg.payload, 2);
            // Conversion comes before the first assignment, so a policy that cannot be read throws
            // with the old policy, size and error all still in place and no listener called.
            _policy = policy_of(t.at(0));
            // A size that cannot be read counts as 0 and a negative one is raised to 0, so -5 is
            // stored as 0.
            _size_bytes = std::max<std::int64_t>(0, to_int_or(t.at(1), 0));
            _error.clear();
            _notify();
            return;
        }
        case MCE_CLEARED:
            // The new size follows in the state event the cache sends next.
            _error.clear();
            return;
        case MCE_ERROR: {
            QVariant message;
            try {
                // Only a payload of the wrong shape gets the fallback text. A single value that is
                // empty passes this step and becomes an empty text below.
                message = exactly(msg.payload, 1).at(0);
            } catch (const Error&) {
                message = OPERATION_FAILED;
            }
            // The policy and size are left alone, so listeners get the new error together with the
            // last known state.
            _error = counts_as_empty(message) ? QString() : ui_values::render(message);
            _notify();
            return;
        }
        default:
            return;
    }
}

}  // namespace vantoli
