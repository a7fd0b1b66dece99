#pragma once

#include <QVariant>
#include <cstdint>
#include <memory>
#include <string>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"

namespace vantoli {

class StorageService;

// The storage service's gateway on T_STORAGE. Loads and saves each run on a worker thread of
// their own, so the state file is never touched on the bus thread; outcomes are announced on
// T_STORAGE, and a loaded blob that is not empty is handed to its owner. What cannot be read is
// put aside beside the state file instead of blocking the saves: a state file that does not
// decode is set aside under a dated name (the state of the save before taking its place when
// there is one, see StorageService), and a blob its owner hands back is copied before its key is
// written again; each file put aside is announced to the user interfaces. A state file that can
// be neither read nor replaced is announced to them once too (STE_NOT_SAVING). A batch of blobs
// (ST_SAVE_BLOBS) is written in one replacement of the file, so the blobs of one round never
// reach the disk apart; each of its keys is reported as a save of its own.
class StorageBusHandler {
public:
    StorageBusHandler(std::shared_ptr<EventBus> bus, std::shared_ptr<StorageService> svc,
                      LoggerPtr logger = nullptr);
    ~StorageBusHandler();
    StorageBusHandler(const StorageBusHandler&) = delete;
    StorageBusHandler& operator=(const StorageBusHandler&) = delete;

    // The bus callback. Throws for a malformed request, before any worker exists.
    void on_msg(const BusMessagePtr& msg);

    void publish(std::int64_t target, std::int64_t opcode, const QVariant& payload,
                 std::int64_t corr_id = 0, std::int64_t reply_to = 0);

    // Waits for each worker in flight, up to the time-out each. It neither unsubscribes nor
    // refuses later requests; a worker still running afterwards finishes on its own.
    void shutdown(double drain_timeout_sec = 10.0);

    // Workers created and not yet finished.
    std::size_t inflight() const;

    struct Core;

private:
    std::shared_ptr<Core> _core;
    EventBus::HandlerId _sub = 0;
};

}  // namespace vantoli
