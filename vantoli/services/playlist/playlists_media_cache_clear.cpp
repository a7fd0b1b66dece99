/*
 * Asks the media cache to drop the remote files of one playlist and passes the outcome back to
 * whoever asked. A request is stored under a fresh number and posted to the bus with that number
 * as its correlation id. The answer comes back later through the success or failure handler, which
 * takes the stored entry out by that number and publishes to the original target. The table of
 * waiting requests is shared state, touched under its lock.
 */
#include "vantoli/services/playlist/playlists_media_cache_clear.h"

#include <QVariantMap>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/services/playlist/playlists_service.h"

namespace vantoli {

using namespace payload;

std::size_t PlaylistsMediaCacheClear::pending() const {
    std::lock_guard g(_cache_request_lock);
    return _pending_cache_requests.size();
}

void PlaylistsMediaCacheClear::request(std::int64_t pid, std::int64_t reply_target, std::int64_t corr_id) {
    QVariantList urls;
    for (const QString& u : _ctx.svc.playlist_media_urls(pid)) urls.append(u);
    std::int64_t request_id = 0;
    {
        // The entry is stored before the command is posted, so an answer that comes back at once
        // finds it. The lock ends with this block because the post below may have to wait for room
        // on the bus.
        std::lock_guard g(_cache_request_lock);
        request_id = ++_cache_request_seq;
        _pending_cache_requests[request_id] = {pid, reply_target, corr_id};
    }
    // Its request waits for the cache's answer, so the command must arrive.
    _ctx.bus->post_until_queued(BusMessage(T_MEDIA_CACHE, MC_CMD_CLEAR, QVariantList{urls, QVariantList{}}, request_id,
                                           _ctx.sender_id, _ctx.sender_id),
                                _ctx.workers->stop);
}

// Lookup and removal happen under one lock, so a request is answered at most once: a second
// answer, or one with an unknown number, gets false and leaves `entry` untouched.
bool PlaylistsMediaCacheClear::take(std::int64_t request_id, std::tuple<std::int64_t, std::int64_t, std::int64_t>& entry) {
    std::lock_guard g(_cache_request_lock);
    auto it = _pending_cache_requests.find(request_id);
    if (it == _pending_cache_requests.end()) return false;
    entry = it->second;
    _pending_cache_requests.erase(it);
    return true;
}

void PlaylistsMediaCacheClear::finish(const BusMessage& msg) {
    std::tuple<std::int64_t, std::int64_t, std::int64_t> entry;
    if (!take(msg.corr_id, entry)) return;
    const auto [pid, reply_target, corr] = entry;
    QVariantMap result;
    if (auto t = as_tuple(msg.payload); t && t->size() == 1) {
        if (!is_map(t->at(0))) return;  // no result to report; the request has been answered by the cache
        result = map_copy(t->at(0));
    }
    // The reply carries the asker's correlation id, not the cache's: a request with id 42 sent out
    // as number 7 is answered under 42. A count missing from the result is reported as 0.
    _ctx.publish(reply_target, PLE_MEDIA_CACHE_CLEARED,
                 QVariantList{qint(pid), qint(to_int_or(result.value(QStringLiteral("removed_entries")), 0)),
                              qint(to_int_or(result.value(QStringLiteral("removed_bytes")), 0))},
                 corr);
}

void PlaylistsMediaCacheClear::fail(const BusMessage& msg) {
    std::tuple<std::int64_t, std::int64_t, std::int64_t> entry;
    if (!take(msg.corr_id, entry)) return;
    const std::int64_t reply_target = std::get<1>(entry);
    const std::int64_t corr = std::get<2>(entry);
    QString text = QStringLiteral("Media cache operation failed");
    // The general text stands unless the payload is a tuple of exactly one element.
    if (auto t = as_tuple(msg.payload); t && t->size() == 1) text = to_text_or_empty(t->at(0));
    _ctx.publish(reply_target, MCE_ERROR, QVariantList{text}, corr);
}

}  // namespace vantoli
