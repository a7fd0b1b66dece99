#include "vantoli/services/playlist/playlists_gateway_context.h"

#include "vantoli/core/bus_api.h"

namespace vantoli {

void PlaylistsWorkerPost::post(BusMessage msg, const CancelToken* cancel) const {
    auto b = bus.lock();
    if (!b) return;
    const std::int64_t target = msg.target, opcode = msg.opcode;
    try {
        if (!b->post_until_queued(std::move(msg), cancel ? *cancel : stop) && !stop.cancelled() &&
            !(cancel && cancel->cancelled()))
            log_line(logger, LogLevel::Warning, "[PLS-GW] ",
                     "a message (target=" + std::to_string(target) + " opcode=" + std::to_string(opcode) +
                         ") was not sent: the bus has stopped");
    } catch (...) {
        // The bus never throws on a post; should it, the next signal posts again. The pumps
        // end on what escapes here, so even the line's own failure stays here.
        try {
            log_current_error(logger, LogLevel::Warning, "[PLS-GW] ",
                              "a message (target=" + std::to_string(target) + " opcode=" + std::to_string(opcode) +
                                  ") could not be posted");
        } catch (...) {
            log_current_error(logger, LogLevel::Warning, "[PLS-GW] ", "a message could not be posted");
        }
    }
}

PlaylistsGatewayContext::PlaylistsGatewayContext(std::shared_ptr<EventBus> bus_, PlaylistsService& svc_,
                                                 PlaylistsCore& core_, PlaylistsRuntime& runtime_, LoggerPtr logger_)
    : bus(std::move(bus_)),
      sender_id(T_PLAYLISTS_SERVICE),
      svc(svc_),
      core(core_),
      runtime(runtime_),
      logger(std::move(logger_)),
      workers(std::make_shared<PlaylistsWorkerPost>()),
      publisher([this](std::int64_t target, std::int64_t opcode, const QVariant& payload, std::int64_t corr_id) {
          publish(target, opcode, payload, corr_id);
      }) {
    workers->bus = bus;
    workers->logger = logger;
}

// What someone waits for or saves from, among what the gateway publishes on the bus thread: a
// blob storage must copy before the playlists are written again, a part memory could not hold
// (storage tells the listener it is not saved), the state a save waits for, the
// end of a stored state's import (the launch waits for it), a track resolved for the coordinator,
// a snapshot (the launch, the periodic save, a remote), a playlist or tracks added (the launch
// waits for its own), a cache cleared, the playing track's cover and the tracks found without
// their file (told once). Sent on the bus thread, these never wait: a full queue takes them
// beyond its bound. The other events are replaced by the next one, or a user interface asks
// again.
bool PlaylistsGatewayContext::must_arrive(std::int64_t opcode) {
    switch (opcode) {
        case ST_SET_ASIDE_BLOB:
        case ST_KEY_WITHHELD:
        case PLE_STATE_BYTES:
        case PLE_STATE_IMPORTED:
        case PLE_TRACK_RESOLVED:
        case PLE_SNAPSHOT:
        case PLE_PLAYLIST_ADDED:
        case PLE_TRACKS_ADDED:
        case PLE_MEDIA_CACHE_CLEARED:
        case PLE_NOW_PLAYING_COVER:
        case PLE_TRACKS_MISSING:
            return true;
        default:
            return false;
    }
}

void PlaylistsGatewayContext::publish(std::int64_t target, std::int64_t opcode, const QVariant& payload,
                                      std::int64_t corr_id) const {
    auto msg = make_message(target, opcode, payload, corr_id, 0, sender_id);
    if (logger) log(LogLevel::Debug, msg->short_text(), " ->");
    if (must_arrive(opcode))
        bus->post_until_queued(std::move(msg), workers->stop);
    else
        bus->post(std::move(msg));
}

void PlaylistsGatewayContext::post_step(std::int64_t opcode, const QVariant& payload) const {
    bus->post_until_queued(BusMessage(T_PLAYLISTS_SERVICE, opcode, payload, 0, 0, sender_id), workers->stop);
}

void PlaylistsGatewayContext::post_add_step() {
    add_step_posted = true;
    post_step(PL_INTERNAL_ADD_CHUNK);
}

void PlaylistsGatewayContext::log(LogLevel level, const std::string& msg, const std::string& direction) const {
    log_line(logger, level, "[PLS-GW" + direction + "] ", msg);
}

std::int64_t PlaylistsGatewayContext::workflow_corr(const BusMessage& msg) {
    return msg.corr_id != 0 ? msg.corr_id : runtime.alloc_corr();
}

}  // namespace vantoli
