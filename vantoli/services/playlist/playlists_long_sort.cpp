#include "vantoli/services/playlist/playlists_long_sort.h"

#include <algorithm>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_api_payloads.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/services/playlist/playlists_runtime.h"

namespace vantoli {

using namespace payload;

// One sort. Its keys are copied out of the playlist a step at a time while other requests are
// handled in between; a change of the playlist's tracks or of their keys in the meantime (its
// stamp moved on, or another playlist stands under its id) starts the copy again, so the order
// applied is always that of the playlist as it stands.
struct PlaylistsLongSort::Task {
    std::int64_t pid = 0;
    std::int64_t mode = 0;
    std::int64_t corr = 0;
    std::int64_t total = 0;
    // A request, or a job the runtime kept waiting for keys and handed over once they came or
    // the scan ended.
    Kind kind = Kind::Request;
    std::int64_t serial = 0;  // of the copy under way; steps of an earlier one are stale; 0 before
    const Playlist* playlist = nullptr;
    std::uint64_t stamp = 0;
    std::size_t next = 0;
    bool computing = false;  // the worker has the copies
    // A track lacked its key: the tracks that lack one are being looked for, a step at a time.
    bool collecting = false;
    std::vector<ScanItem> missing;
    int restarts = 0;
    // Filled by the worker: the order, and the order events to send.
    struct Work {
        PlaylistSortWork sort;
        std::vector<QVariantList> chunks;
        // A forced sort puts tracks without their key first instead of waiting for them.
        Work(std::int64_t mode, bool every_key, std::size_t n) : sort(mode, every_key, n) {}
    };
    std::shared_ptr<Work> work;
};

PlaylistsLongSort::PlaylistsLongSort(PlaylistsGatewayContext& ctx, PlaylistsAnswerPacing& pacing,
                                     PlaylistsMetaPump& meta)
    : _ctx(ctx), _pacing(pacing), _meta(meta), _shared(std::make_shared<Shared>(ctx.workers)) {}

void PlaylistsLongSort::request(std::int64_t pid, std::int64_t mode, std::int64_t corr) {
    const Playlist* p = _ctx.core.find_playlist(pid);
    const auto total = p ? static_cast<std::int64_t>(p->tracks.size()) : std::int64_t{0};
    _ctx.publish(T_UI, PLE_SORT_STARTED, QVariantList{qint(pid), qint(mode), qint(corr), qint(total)}, 0);
    auto task = std::make_shared<Task>();
    task->pid = pid;
    task->mode = mode;
    task->corr = corr;
    task->total = total;
    _sorts.push_back(std::move(task));
    // Behind a sort under way a request waits its turn, so the sorts end in request order.
    start_waiting();
}

bool PlaylistsLongSort::take(std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total, bool forced) {
    const Playlist* p = _ctx.core.find_playlist(pid);
    if (!p || p->tracks.size() < SORT_OFF_THREAD_MIN || _ctx.shut_down) return false;
    auto task = std::make_shared<Task>();
    task->kind = forced ? Kind::Forced : Kind::Ready;
    task->pid = pid;
    task->mode = mode;
    task->corr = corr;
    task->total = total;
    // Started once the flush that hands it over is done (the runtime is in the middle of it).
    _sorts.push_back(std::move(task));
    return true;
}

void PlaylistsLongSort::post_step() {
    const std::int64_t serial = _sorts.empty() ? 0 : _sorts.front()->serial;
    _ctx.post_step(PL_INTERNAL_SORT_STEP, wire::SortStep{serial, false}.encode());
}

void PlaylistsLongSort::start_waiting() {
    if (!_sorts.empty() && _sorts.front()->serial == 0) run();
}

void PlaylistsLongSort::run() {
    while (!_sorts.empty() && !_pacing.busy_with(PlaylistsAnswerPacing::Answer::Events)) {
        Task& task = *_sorts.front();
        if (begin(task)) return;
        _sorts.pop_front();
    }
}

void PlaylistsLongSort::next() {
    _sorts.pop_front();
    run();
}

bool PlaylistsLongSort::begin(Task& task) {
    const Playlist* p = _ctx.core.find_playlist(task.pid);
    if (!p || p->tracks.size() < SORT_OFF_THREAD_MIN || _ctx.shut_down || task.restarts > SORT_MAX_RESTARTS) {
        // A waiting job moves on at flushes; one is asked for so it never waits for a scanner signal.
        const Publisher out = _pacing.publisher();
        bool waits = false;
        switch (task.kind) {
            case Kind::Request: waits = _ctx.runtime.on_sort_request(task.pid, task.mode, task.corr, task.total, out); break;
            case Kind::Ready: waits = _ctx.runtime.finish_ready_sort(task.pid, task.mode, task.corr, task.total, out); break;
            case Kind::Forced: _ctx.runtime.finish_forced_sort(task.pid, task.mode, task.corr, task.total, out); break;
        }
        if (waits) _meta.request_flush();
        _pacing.pace();
        if (p && p->tracks.size() >= 2) _ctx.note_tracks_changed();
        return false;
    }
    task.serial = ++_sort_serial;
    task.playlist = p;
    task.stamp = p->tracks_stamp;
    task.next = 0;
    task.computing = false;
    task.collecting = false;
    task.missing.clear();
    task.work = std::make_shared<Task::Work>(task.mode, task.kind != Kind::Forced, p->tracks.size());
    post_step();
    return true;
}

void PlaylistsLongSort::on_step(const BusMessage& msg) {
    const auto [serial, computed] = wire::SortStep::decode(msg.payload);
    if (_sorts.empty()) return;
    Task& task = *_sorts.front();
    if (serial != task.serial || computed != task.computing) return;  // a step of an earlier copy
    Playlist* p = _ctx.core.find_playlist(task.pid);
    if (p != task.playlist || !p || p->tracks_stamp != task.stamp) {
        // The playlist changed under the copy: the sort starts again from what is there now.
        ++task.restarts;
        if (!begin(task)) next();
        return;
    }
    if (task.collecting) return collect_missing(task, *p);
    if (!computed) return gather(task, *p);
    apply(task, *p);
}

void PlaylistsLongSort::collect_missing(Task& task, Playlist& p) {
    const std::size_t to = std::min(p.tracks.size(), task.next + SORT_GATHER_STEP);
    for (std::size_t i = task.next; i < to; ++i) {
        const TrackRef& t = *p.tracks[i];
        if (t.sort_key_for_mode(task.mode).isEmpty()) task.missing.emplace_back(t.track_id, t.path);
    }
    task.next = to;
    if (task.next < p.tracks.size()) {
        post_step();
        return;
    }
    // The sort waits for a scan, as a short playlist's would.
    if (_ctx.runtime.wait_for_missing_keys(task.pid, task.mode, task.corr, task.total, std::move(task.missing),
                                           _ctx.publisher))
        _meta.request_flush();
    next();
}

void PlaylistsLongSort::gather(Task& task, Playlist& p) {
    const std::size_t to = std::min(p.tracks.size(), task.next + SORT_GATHER_STEP);
    if (!task.work->sort.gather(p, task.next, to)) {
        // A track lacks its key: the sort waits for a scan, as a short playlist's would.
        task.work.reset();
        if (task.kind == Kind::Ready) {
            // Its keys had come, so a track added since lacks one: it waits for the scan's end.
            _ctx.runtime.wait_again_for_scan(task.pid, task.mode, task.corr, task.total);
            _meta.request_flush();
            next();
        } else {
            // The tracks lacking their key are looked for from the first, a step at a time.
            task.collecting = true;
            task.next = 0;
            task.missing.clear();
            post_step();
        }
        return;
    }
    task.next = to;
    if (task.next < p.tracks.size()) {
        post_step();
        return;
    }
    task.computing = true;
    ++_sorts_started;
    compute(task);
}

void PlaylistsLongSort::compute(Task& task) {
    const std::shared_ptr<Task::Work> work = task.work;
    auto shared = _shared;
    const std::int64_t pid = task.pid, corr = task.corr;
    const auto order = [work, pid, corr] {
        work->sort.compute();
        const std::vector<std::int64_t> ids = work->sort.sorted_ids();
        work->sort.release_keys();
        const std::size_t size = PlaylistsRuntime::ORDER_CHUNK;
        for (std::size_t offset = 0; offset < ids.size(); offset += size) {
            const std::size_t end = std::min(ids.size(), offset + size);
            work->chunks.push_back(QVariantList{
                qint(pid), qint(corr), qint(static_cast<std::int64_t>(offset)),
                qint_list(std::vector<std::int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(offset),
                                                    ids.begin() + static_cast<std::ptrdiff_t>(end)))});
        }
    };
    const BusMessage done(T_PLAYLISTS_SERVICE, PL_INTERNAL_SORT_STEP, wire::SortStep{task.serial, true}.encode(), 0, 0,
                          _ctx.sender_id);
    if (shared->sorters.start("pl-sort", [shared, order, done](const CancelToken& cancel) {
            if (shared->sort_hook) shared->sort_hook();
            order();
            shared->post->post(done, &cancel);
        }))
        return;
    // No worker: the order is computed here, and goes in at once.
    order();
    Playlist* p = _ctx.core.find_playlist(task.pid);
    apply(task, *p);
}

void PlaylistsLongSort::apply(Task& task, Playlist& p) {
    // The playlist is as its keys were copied: the order goes in at once.
    const std::shared_ptr<Task::Work> work = task.work;
    _ctx.core.apply_sort_order(p, work->sort.order());
    _ctx.note_tracks_changed();
    for (QVariantList& chunk : work->chunks) _pacing.queue(T_UI, PLE_SORT_ORDER_CHUNK, std::move(chunk), 0);
    work->chunks.clear();
    _pacing.queue(T_UI, PLE_SORT_DONE, QVariantList{qint(task.pid), qint(task.corr)}, 0);
    _sorts.pop_front();
    _pacing.pace();
    run();
}

}  // namespace vantoli
