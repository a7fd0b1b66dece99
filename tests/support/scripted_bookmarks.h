#pragma once

// A bookmarks service for the playback tests: it answers the coordinator's bookmark lookups
// from a table on the bus, as the real service's worker would, and records the restores and
// invalidations it is sent.

#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/event_bus.h"

namespace vantoli::test {

class ScriptedBookmarks {
public:
    // Subscribes to the bookmarks target.
    explicit ScriptedBookmarks(std::shared_ptr<EventBus> bus);
    ~ScriptedBookmarks();
    ScriptedBookmarks(const ScriptedBookmarks&) = delete;
    ScriptedBookmarks& operator=(const ScriptedBookmarks&) = delete;

    // A bookmark record in the form the real service answers with.
    static QVariantMap record(std::int64_t bookmark_id, std::int64_t playlist_id, std::int64_t track_id,
                              double position, const QString& path);

    // The answer for a bookmark id: its record, or a refusal with a code and a message.
    void put(std::int64_t bookmark_id, const QVariantMap& record);
    void refuse(std::int64_t bookmark_id, const QString& code, const QString& message);
    // Lookups of this id get no answer at all.
    void ignore(std::int64_t bookmark_id);

    // Every message the peer received, in order.
    std::vector<BusMessagePtr> received() const;
    std::vector<BusMessagePtr> received(std::int64_t opcode) const;

private:
    void _on_msg(const BusMessagePtr& msg);

    std::shared_ptr<EventBus> _bus;
    EventBus::HandlerId _sub = 0;
    mutable std::mutex _m;
    std::map<std::int64_t, QVariantMap> _records;
    std::map<std::int64_t, std::pair<QString, QString>> _refusals;
    std::map<std::int64_t, bool> _ignored;
    std::vector<BusMessagePtr> _received;
};

}  // namespace vantoli::test
