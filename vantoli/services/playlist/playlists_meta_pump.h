#pragma once

// The metadata pump "pl-meta-pump": it turns the scanner's signals into flush requests, one at a
// time, so the scans' results are merged on the bus thread (PL_INTERNAL_META_FLUSH) however
// often the scanner signals. It never touches the playlists.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "vantoli/core/event.h"
#include "vantoli/core/worker_thread.h"
#include "vantoli/services/playlist/playlists_gateway_context.h"

namespace vantoli {

class PlaylistsMetaPump {
public:
    explicit PlaylistsMetaPump(std::shared_ptr<PlaylistsWorkerPost> post);
    PlaylistsMetaPump(const PlaylistsMetaPump&) = delete;
    PlaylistsMetaPump& operator=(const PlaylistsMetaPump&) = delete;

    void start();
    // What the scanner calls when it has something new; any thread.
    std::function<void()> notifier() const;
    // Asks for a flush unless one is on its way; any thread.
    void request_flush();
    // The flush request on its way was delivered: signals from now on need one of their own.
    void flush_arrived();
    // Wakes the pump to find the gateway's stop (cancelled before).
    void wake();
    bool join_for(double seconds) { return _thr.join_for(seconds); }
    bool running() const { return _thr.running(); }

private:
    struct Shared {
        std::shared_ptr<PlaylistsWorkerPost> post;
        Event meta_evt;
        // When the flush request now on the bus was posted (steady milliseconds); 0 for none.
        std::atomic<std::int64_t> flush_posted_ms{0};

        // Whether a flush request posted less than the repost time before `now` is still to
        // be delivered.
        bool flush_on_its_way(std::int64_t now) const;
        void request_flush();
        static void loop(const std::shared_ptr<Shared>& p);
    };
    std::shared_ptr<Shared> _shared;
    WorkerThread _thr;
};

}  // namespace vantoli
