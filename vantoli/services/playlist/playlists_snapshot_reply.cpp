#include "vantoli/services/playlist/playlists_snapshot_reply.h"

#include <algorithm>
#include <optional>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/services/playlist/playlists_core.h"
#include "vantoli/services/playlist/playlists_service.h"

namespace vantoli {

using namespace payload;

void PlaylistsSnapshotReply::request(const BusMessage& msg) {
    const std::int64_t target = msg.reply_to != 0 ? msg.reply_to : T_UI;
    auto reply = std::make_unique<Reply>();
    reply->target = target;
    reply->corr = msg.corr_id;
    reply->snap = _ctx.core.snapshot_head();
    _reply = std::move(reply);
    _pacing.begin(PlaylistsAnswerPacing::Answer::Snapshot);
    // A short list is answered at once; a long one a step at a time, the other requests waiting.
    next_step();
}

void PlaylistsSnapshotReply::next_step() {
    try {
        if (!step()) _pacing.post_step();
    } catch (...) {
        // No answer then, as a request that failed in one go gives none; the held requests go on.
        _reply.reset();
        _pacing.end(PlaylistsAnswerPacing::Answer::Snapshot);
        throw;
    }
}

bool PlaylistsSnapshotReply::step() {
    Reply& r = *_reply;
    const auto& playlists = _ctx.core.state()._playlists;
    std::size_t budget = SNAPSHOT_STEP;
    while (r.playlist < r.snap.playlists.size()) {
        const Playlist& p = *playlists[r.playlist];
        const std::size_t to = std::min(p.tracks.size(), r.next + budget);
        PlaylistsCore::snapshot_rows(p, r.next, to, r.snap.playlists[r.playlist].rows);
        budget -= to - r.next;
        r.next = to;
        if (r.next < p.tracks.size()) return false;
        ++r.playlist;
        r.next = 0;
        if (budget == 0 && r.playlist < r.snap.playlists.size()) return false;
    }
    const std::unique_ptr<Reply> done = std::move(_reply);
    send(done->snap, done->target, done->corr);
    _pacing.end(PlaylistsAnswerPacing::Answer::Snapshot);
    return true;
}

void PlaylistsSnapshotReply::send(const PlaylistsSnapshot& snap, std::int64_t target, std::int64_t corr) {
    QVariantList playlists;
    playlists.reserve(static_cast<qsizetype>(snap.playlists.size()));
    for (const SnapshotPlaylist& p : snap.playlists)
        playlists.append(QVariant(QVariantList{qint(p.playlist_id), p.name, QVariant::fromValue(p.rows)}));
    _ctx.publish(target, PLE_SNAPSHOT,
                 QVariantList{qint(snap.active_id), qint(snap.repeat_mode), qint(snap.order_mode), playlists}, corr);
    try {
        const PlaylistStats s = _ctx.svc.playlist_stats(snap.active_id);
        _ctx.publish(target, PLE_PLAYLIST_STATS,
                     QVariantList{qint(snap.active_id), qint(s.tracks), qint(s.dur_ms), qint(s.file_size)}, corr);
    } catch (...) {
        // The snapshot has gone out; the statistics are left out.
        log_current_error(_ctx.logger, LogLevel::Warning, "[PLS-GW] ",
                          "the statistics of playlist " + std::to_string(snap.active_id) + " could not be sent");
    }
    // A user interface asks for the snapshot as it starts: one that starts while a track plays
    // missed the cover announced with the track's start.
    if (target == T_UI) {
        if (const std::optional<QVariantList> cover = _cover.now_playing()) _ctx.publish(T_UI, PLE_NOW_PLAYING_COVER, *cover, 0);
    }
}

}  // namespace vantoli
