#pragma once

// Sorts in request order (PL_SORT, and the sorts the runtime kept waiting for keys). A playlist
// of at least SORT_OFF_THREAD_MIN tracks is sorted a step at a time: its keys are copied out
// SORT_GATHER_STEP tracks per delivery (PL_INTERNAL_SORT_STEP), the order is computed on a
// "pl-sort" worker and applied in one more delivery, and its events go out paced (see
// `PlaylistsAnswerPacing`). Shorter ones are sorted by the runtime in the request itself.

#include <QVariantList>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/task_group.h"
#include "vantoli/services/playlist/playlists_answer_pacing.h"
#include "vantoli/services/playlist/playlists_core.h"
#include "vantoli/services/playlist/playlists_gateway_context.h"
#include "vantoli/services/playlist/playlists_meta_pump.h"

namespace vantoli {

class PlaylistsLongSort {
public:
    static constexpr std::size_t SORT_OFF_THREAD_MIN = 4096;
    static constexpr std::size_t SORT_GATHER_STEP = 16384;
    // A playlist that changes under its sort this often is then sorted in one go.
    static constexpr int SORT_MAX_RESTARTS = 2;

    PlaylistsLongSort(PlaylistsGatewayContext& ctx, PlaylistsAnswerPacing& pacing, PlaylistsMetaPump& meta);
    PlaylistsLongSort(const PlaylistsLongSort&) = delete;
    PlaylistsLongSort& operator=(const PlaylistsLongSort&) = delete;

    // A sort request: announced at once, run once the sorts asked for before it are done.
    void request(std::int64_t pid, std::int64_t mode, std::int64_t corr);
    // Takes a waiting sort of a long playlist from the runtime (see `set_long_sort_starter`).
    bool take(std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total, bool forced);
    // Runs the sorts when the first has not begun (none is under way).
    void start_waiting();
    // A step of the sort under way, on the bus thread.
    void on_step(const BusMessage& msg);

    // Sorts of long playlists asked for and not done yet (the one under way among them).
    std::size_t pending() const { return _sorts.size(); }
    // Every sort handed to a sort worker so far. Bus thread only.
    std::int64_t started() const { return _sorts_started; }
    // Runs on each sort worker before it computes its order; set before the sort is asked for.
    void set_worker_hook(std::function<void()> hook) { _shared->sort_hook = std::move(hook); }
    // A sort worker only computes on its own copies.
    bool join_for(double seconds) { return _shared->sorters.join_for(seconds); }

private:
    struct Task;
    enum class Kind { Request, Ready, Forced };
    // What the sort workers share with the gateway; the threads own it.
    struct Shared {
        explicit Shared(std::shared_ptr<PlaylistsWorkerPost> p) : post(std::move(p)), sorters(post->stop) {}
        std::shared_ptr<PlaylistsWorkerPost> post;
        // One at a time computes the order of keys the bus thread copied out, and lets the copies go.
        TaskGroup sorters;
        std::function<void()> sort_hook;  // for tests
    };

    // Runs the sorts in order until one has to wait for its steps.
    void run();
    // Starts the copy of the task's keys; false when the sort was done (or found not ready) at once.
    bool begin(Task& task);
    // The sort of the first task is over (done, or left to the runtime): the next ones run.
    void next();
    void post_step();
    // The steps of a copy: the tracks lacking their key looked for, the keys gathered, the order
    // computed on a worker, the order applied.
    void collect_missing(Task& task, Playlist& p);
    void gather(Task& task, Playlist& p);
    void compute(Task& task);
    void apply(Task& task, Playlist& p);

    PlaylistsGatewayContext& _ctx;
    PlaylistsAnswerPacing& _pacing;
    PlaylistsMetaPump& _meta;
    std::shared_ptr<Shared> _shared;
    // The sorts in request order, the one under way first.
    std::deque<std::shared_ptr<Task>> _sorts;
    std::int64_t _sort_serial = 0;
    std::int64_t _sorts_started = 0;
};

}  // namespace vantoli
