#pragma once

// The now-playing cover: the cover of the newest selection, sent to the user interfaces at once
// when the service knows it, else looked for in the track's file and folder by the cover pump
// "pl-cover-pump", which hands what it found back to the bus thread (PL_INTERNAL_COVER_FOUND).
// Only the newest selection's cover is stored and shown. The pump never touches the playlists.

#include <QString>
#include <QVariantList>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/worker_thread.h"
#include "vantoli/services/playlist/playlists_gateway_context.h"
#include "vantoli/services/playlist/playlists_service.h"

namespace vantoli {

class PlaylistsCoverPump {
public:
    explicit PlaylistsCoverPump(PlaylistsGatewayContext& ctx);
    PlaylistsCoverPump(const PlaylistsCoverPump&) = delete;
    PlaylistsCoverPump& operator=(const PlaylistsCoverPump&) = delete;

    void start();
    // The cover of the newest selection: at once when known, else from the pump.
    void request(std::int64_t playlist_id, std::int64_t track_id, const QString& path);
    // The pump's answer, on the bus thread.
    void on_found(const BusMessage& msg);
    // The now-playing cover last announced, (playlist id, track id, picture): a user interface
    // that starts while a track plays is told it with the snapshot it asks for.
    std::optional<QVariantList> now_playing() const;
    std::int64_t seq() const;
    // Makes a lookup under way stale and wakes the pump to find the gateway's stop (cancelled
    // before).
    void stop();
    bool join_for(double seconds) { return _thr.join_for(seconds); }
    bool running() const { return _thr.running(); }

private:
    struct CoverRequest {
        std::int64_t seq = 0;
        NowPlayingCoverJob job;
    };
    // What the pump shares with the gateway; the thread owns it.
    struct Shared {
        std::shared_ptr<PlaylistsWorkerPost> post;
        std::mutex cover_m;
        std::condition_variable cover_cv;
        std::optional<CoverRequest> cover_req;  // the one request waiting; a newer one replaces it

        static void loop(const std::shared_ptr<Shared>& p);
    };

    PlaylistsGatewayContext& _ctx;
    std::shared_ptr<Shared> _shared;
    mutable std::recursive_mutex _cover_lock;
    std::int64_t _cover_seq = 0;
    // Under `_cover_lock`.
    std::optional<QVariantList> _now_playing_cover;
    WorkerThread _thr;
};

}  // namespace vantoli
