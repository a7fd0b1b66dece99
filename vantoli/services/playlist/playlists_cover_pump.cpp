/*
 * Answers each selection on one of two paths, tied together by a sequence number. When the service
 * has a cover immediately, request() publishes it; otherwise it leaves a job in a one-place slot,
 * the pump thread resolves it and posts the result, and on_found() publishes that if its number is
 * still current. `_cover_lock` guards the number and the last cover, `cover_m` the slot; where
 * both are held, `_cover_lock` is taken first.
 */
#include "vantoli/services/playlist/playlists_cover_pump.h"

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_api_payloads.h"
#include "vantoli/core/bus_payload.h"

namespace vantoli {

using namespace payload;

PlaylistsCoverPump::PlaylistsCoverPump(PlaylistsGatewayContext& ctx) : _ctx(ctx), _shared(std::make_shared<Shared>()) {
    // Must be set before start(): the loop dereferences `post` on its first line.
    _shared->post = ctx.workers;
}

void PlaylistsCoverPump::start() {
    _thr.start("pl-cover-pump", [shared = _shared] { Shared::loop(shared); });
}

std::int64_t PlaylistsCoverPump::seq() const {
    std::lock_guard g(_cover_lock);
    return _cover_seq;
}

std::optional<QVariantList> PlaylistsCoverPump::now_playing() const {
    std::lock_guard g(_cover_lock);
    return _now_playing_cover;
}

void PlaylistsCoverPump::stop() {
    {
        std::lock_guard g(_cover_lock);
        ++_cover_seq;  // a resolution under way is stale now
    }
    {
        // With the stop token already cancelled, taking this lock means the pump either sees the
        // cancel or is already waiting, so the notify below cannot fall between its check and its
        // sleep.
        std::lock_guard g(_shared->cover_m);
        _shared->cover_req.reset();
    }
    _shared->cover_cv.notify_all();
}

void PlaylistsCoverPump::request(std::int64_t playlist_id, std::int64_t track_id, const QString& path) {
    std::optional<QString> immediate;
    {
        std::lock_guard g(_cover_lock);
        // If A gets 1 and B gets 2 while A is being resolved, A's answer comes back with 1 and
        // on_found() drops it.
        const std::int64_t seq = ++_cover_seq;
        _now_playing_cover.reset();
        {
            std::lock_guard q(_shared->cover_m);
            // Emptied even when the new cover is immediate, or the pump would spend a lookup on a
            // stale job.
            _shared->cover_req.reset();
        }
        immediate = _ctx.svc.immediate_now_playing_cover(playlist_id, track_id, path);
        if (immediate) _now_playing_cover = QVariantList{qint(playlist_id), qint(track_id), *immediate};
        if (!immediate) {
            CoverRequest req{seq, _ctx.svc.now_playing_cover_job(playlist_id, track_id, path)};
            {
                std::lock_guard q(_shared->cover_m);
                _shared->cover_req = std::move(req);
            }
            _shared->cover_cv.notify_all();
            return;
        }
    }
    // Published after the lock is released, since this event may wait for room in a full queue.
    _ctx.publish(T_UI, PLE_NOW_PLAYING_COVER, QVariantList{qint(playlist_id), qint(track_id), *immediate}, 0);
}

void PlaylistsCoverPump::on_found(const BusMessage& msg) {
    const auto [seq, pid, tid, cover, remember] = wire::CoverFound::decode(msg.payload);
    {
        std::lock_guard g(_cover_lock);
        // Only the newest selection's cover is stored and shown.
        if (seq != _cover_seq) return;
        _now_playing_cover = QVariantList{qint(pid), qint(tid), cover};
    }
    if (remember) _ctx.svc.store_found_cover(tid, cover);
    _ctx.publish(T_UI, PLE_NOW_PLAYING_COVER, QVariantList{qint(pid), qint(tid), cover}, 0);
}

void PlaylistsCoverPump::Shared::loop(const std::shared_ptr<Shared>& p) {
    const CancelToken& stop = p->post->stop;
    for (;;) {
        CoverRequest req;
        {
            std::unique_lock lk(p->cover_m);
            p->cover_cv.wait(lk, [&] { return stop.cancelled() || p->cover_req.has_value(); });
            if (stop.cancelled()) return;
            req = std::move(*p->cover_req);
            // A moved-from optional still holds a value; without the reset the next wait would
            // return at once with a spent job.
            p->cover_req.reset();
        }
        // The lookup runs without `cover_m`, so request() can refill the slot meanwhile.
        FoundCover found;
        try {
            found = PlaylistsService::resolve_cover_job(req.job);
        } catch (...) {
            log_current_error(p->post->logger, LogLevel::Warning, "[PLS-GW] ", "the cover lookup failed");
            found = FoundCover{};  // a lookup that fails finds no cover
        }
        if (stop.cancelled()) return;
        p->post->post(BusMessage(T_PLAYLISTS_SERVICE, PL_INTERNAL_COVER_FOUND,
                                 wire::CoverFound{req.seq, req.job.playlist_id, req.job.track_id, found.cover,
                                                  found.remember}
                                     .encode(),
                                 0, 0, T_PLAYLISTS_SERVICE));
    }
}

}  // namespace vantoli
