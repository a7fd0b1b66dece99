#pragma once

// The clearing of one playlist's remote files from the media cache (PL_CLEAR_MEDIA_CACHE): the
// gateway asks the media cache (MC_CMD_CLEAR) under a request number of its own and answers the
// request once the cache's answer to that number comes.

#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>

#include "vantoli/core/bus_messages.h"
#include "vantoli/services/playlist/playlists_gateway_context.h"

namespace vantoli {

class PlaylistsMediaCacheClear {
public:
    explicit PlaylistsMediaCacheClear(PlaylistsGatewayContext& ctx) : _ctx(ctx) {}
    PlaylistsMediaCacheClear(const PlaylistsMediaCacheClear&) = delete;
    PlaylistsMediaCacheClear& operator=(const PlaylistsMediaCacheClear&) = delete;

    void request(std::int64_t pid, std::int64_t reply_target, std::int64_t corr_id);
    // The media cache's answers: what it removed, or why it failed.
    void finish(const BusMessage& msg);
    void fail(const BusMessage& msg);
    std::size_t pending() const;

private:
    // The request an answer belongs to, taken out of the pending ones.
    bool take(std::int64_t request_id, std::tuple<std::int64_t, std::int64_t, std::int64_t>& entry);

    PlaylistsGatewayContext& _ctx;
    mutable std::recursive_mutex _cache_request_lock;
    std::int64_t _cache_request_seq = 0;
    // request id -> (playlist id, reply target, correlation id of the request)
    std::map<std::int64_t, std::tuple<std::int64_t, std::int64_t, std::int64_t>> _pending_cache_requests;
};

}  // namespace vantoli
