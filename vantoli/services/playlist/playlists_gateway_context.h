#pragma once

// What the playlists gateway's workflows share: on the bus thread, the bus, the service's parts,
// publishing and the generations of the state; on their worker threads, the bus held weakly and
// the gateway's stop. Each workflow (the pumps, the file reads of imports, the state saves, the
// snapshot answer, the long sorts, the pacing of long answers, the media-cache clearing) is a
// class of its own over this context, and the gateway hands each request to one of them.

#include <QVariant>
#include <cstdint>
#include <memory>
#include <string>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"
#include "vantoli/services/playlist/playlists_runtime.h"

namespace vantoli {

class PlaylistsCore;
class PlaylistsService;

// What the gateway's worker threads share with it. Each thread owns it through a shared pointer,
// so one left behind by a timed-out join never touches the gateway or the service.
struct PlaylistsWorkerPost {
    std::weak_ptr<EventBus> bus;
    LoggerPtr logger;
    // Cancelled once, by the gateway's shutdown; every worker's own token is a child of it.
    CancelToken stop;

    // What the pumps and workers post must arrive: a file read for an import (the import waits
    // for it), a cover found, a flush (the scans' tags and the sorts waiting for them), a save's
    // answer, a sort's step. On a full bus it waits for room, holding no lock, until `cancel` or
    // the gateway stops; on the bus thread it never waits. It never throws.
    void post(BusMessage msg, const CancelToken* cancel = nullptr) const;
};

// The gateway's state its workflows share on the bus thread. Bus thread only, but for `workers`.
struct PlaylistsGatewayContext {
    PlaylistsGatewayContext(std::shared_ptr<EventBus> bus, PlaylistsService& svc, PlaylistsCore& core,
                            PlaylistsRuntime& runtime, LoggerPtr logger);
    PlaylistsGatewayContext(const PlaylistsGatewayContext&) = delete;
    PlaylistsGatewayContext& operator=(const PlaylistsGatewayContext&) = delete;

    // Posts one message with the playlists target as sender and no reply target; callable from
    // any thread. What someone waits for or saves from goes in even on a full queue (see
    // `must_arrive`); the rest is a plain post, lost on a full queue.
    void publish(std::int64_t target, std::int64_t opcode, const QVariant& payload, std::int64_t corr_id = 0) const;
    // A workflow's next step, a message of the gateway to itself: it must arrive, or the work
    // would wait for good; on the bus thread it goes in even on a full queue.
    void post_step(std::int64_t opcode, const QVariant& payload = QVariant()) const;
    void log(LogLevel level, const std::string& msg, const std::string& direction = "") const;

    // The correlation of a workflow a request starts: the request's own, else a new one.
    std::int64_t workflow_corr(const BusMessage& msg);

    // An add goes on a chunk per delivery: `more` is what the runtime's step answered, and the
    // next step is asked for unless one is on its way.
    void continue_add(bool more) {
        if (more && !add_step_posted) post_add_step();
    }
    void post_add_step();

    // Every message that may change the playlists moves the state's generation on; the state
    // saved at a generation is handed out again while nothing has, so the periodic save of an
    // unchanged list costs no copy and no encoding of every track. The tracks' generation moves
    // on with every change of a track or of a playlist's tracks; a save while it stands where the
    // save before left it shares that save's copy of the tracks.
    void note_tracks_changed() {
        ++state_generation;
        ++tracks_generation;
    }

    // What someone waits for or saves from, among what the gateway publishes.
    static bool must_arrive(std::int64_t opcode);

    const std::shared_ptr<EventBus> bus;
    const std::int64_t sender_id;
    PlaylistsService& svc;
    PlaylistsCore& core;
    PlaylistsRuntime& runtime;
    const LoggerPtr logger;
    const std::shared_ptr<PlaylistsWorkerPost> workers;
    // The gateway's publish, as the runtime's workflows are handed it.
    const Publisher publisher;

    std::uint64_t state_generation = 1;
    std::uint64_t tracks_generation = 1;
    // The tracks' generation of the save that copied the tracks last.
    std::uint64_t copied_tracks_generation = 0;
    // Whether the next step of an add is on its way.
    bool add_step_posted = false;
    // Set by the gateway's shutdown: no worker starts after it.
    bool shut_down = false;
};

}  // namespace vantoli
