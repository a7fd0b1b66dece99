#pragma once

// The user interface's control plane for the media cache: it sends the cache commands to the
// media cache and keeps the last cache state it heard of (policy, size, error). It has no view:
// whoever wants that state (the cache settings dialog, while it is open) registers a listener,
// which gets the state at once and again after every change.

#include <QMap>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

#include "vantoli/ui_bindings/core/ui_bus_router.h"

namespace vantoli {

// The cache policy as the media cache reports it ("max_bytes", "retention_days").
using MediaCachePolicyMap = QMap<QString, std::int64_t>;
// Called with the policy, the cache's size in bytes and the last error ("" when none).
using MediaCacheListener =
    std::function<void(const MediaCachePolicyMap& policy, std::int64_t size_bytes, const QString& error)>;

class MediaCacheUIRouter : public DomainRouter {
public:
    MediaCacheUIRouter();

    bool op_filter(std::int64_t op) const override;
    void request_initial_state() override;
    void on_bus_msg(const BusMessage& msg) override;

    // Sets the size limit (bytes) and the retention (days); each must convert to a whole number,
    // else ValueError or TypeError and nothing is sent.
    void configure(const UiArg& max_bytes, const UiArg& retention_days);
    // Removes every cached address.
    void clear_all();
    void trim();

    // Listeners are told apart by their owner (the dialog passes itself): adding for an owner
    // already registered keeps the one registration. Either way `listener` is called at once with
    // the last known state; what it throws reaches the caller, the registration stays.
    void add_listener(const void* owner, MediaCacheListener listener);
    // Removes the owner's listener; an owner never added is ignored.
    void remove_listener(const void* owner);

    // The last known state: empty policy, 0 and "" until the cache first answers.
    const MediaCachePolicyMap& policy() const { return _policy; }
    std::int64_t size_bytes() const { return _size_bytes; }
    const QString& error() const { return _error; }

private:
    bool _publish(std::int64_t opcode, const QVariant& payload) const;
    void _notify() const;

    struct Registration {
        const void* owner;
        MediaCacheListener listener;
    };
    std::vector<Registration> _listeners;
    MediaCachePolicyMap _policy;
    std::int64_t _size_bytes = 0;
    QString _error;
};

}  // namespace vantoli
