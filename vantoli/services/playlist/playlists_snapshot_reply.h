#pragma once

// The answer to PL_GET_SNAPSHOT: every playlist with its rows, then the active playlist's
// statistics, and to a user interface the now-playing cover. A short list is answered at once;
// the rows of a long one are made SNAPSHOT_STEP tracks per delivery while the other requests
// wait (see `PlaylistsAnswerPacing`), so the snapshot is that of the moment it was asked for.

#include <cstdint>
#include <memory>

#include "vantoli/core/bus_messages.h"
#include "vantoli/domain/playlist_models.h"
#include "vantoli/services/playlist/playlists_answer_pacing.h"
#include "vantoli/services/playlist/playlists_cover_pump.h"
#include "vantoli/services/playlist/playlists_gateway_context.h"

namespace vantoli {

class PlaylistsSnapshotReply {
public:
    static constexpr std::size_t SNAPSHOT_STEP = 4096;

    PlaylistsSnapshotReply(PlaylistsGatewayContext& ctx, PlaylistsAnswerPacing& pacing, PlaylistsCoverPump& cover)
        : _ctx(ctx), _pacing(pacing), _cover(cover) {}
    PlaylistsSnapshotReply(const PlaylistsSnapshotReply&) = delete;
    PlaylistsSnapshotReply& operator=(const PlaylistsSnapshotReply&) = delete;

    // The request: the answer goes to its reply target (the user interfaces by default) with its
    // correlation.
    void request(const BusMessage& msg);
    // The next step of a long answer.
    void next_step();

private:
    struct Reply {
        std::int64_t target = 0;
        std::int64_t corr = 0;
        PlaylistsSnapshot snap;
        std::size_t playlist = 0;  // the playlist whose rows are being made, and its next track
        std::size_t next = 0;
    };
    // Makes the rows of up to SNAPSHOT_STEP more tracks; at the last, sends the snapshot and lets
    // the requests held meanwhile go on. Returns whether it is done.
    bool step();
    void send(const PlaylistsSnapshot& snap, std::int64_t target, std::int64_t corr);

    PlaylistsGatewayContext& _ctx;
    PlaylistsAnswerPacing& _pacing;
    PlaylistsCoverPump& _cover;
    std::unique_ptr<Reply> _reply;
};

}  // namespace vantoli
