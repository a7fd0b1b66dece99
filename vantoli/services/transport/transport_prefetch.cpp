// The background fill of a paused network file, and the next track's warm-up: near the end of a
// cached track the playlists service is asked which track comes next, and the opening of that
// file is fetched ahead of time.

#include "vantoli/services/transport/transport_prefetch.h"

#include <algorithm>
#include <cmath>

#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/cache/media_source.h"
#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_api_payloads.h"
#include "vantoli/core/media_ref.h"
#include "vantoli/services/transport/transport_bus_handler.h"
#include "vantoli/services/transport/transport_internal.h"
#include "vantoli/services/transport/transport_media.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {

using namespace transport_detail;

// ---------------------------------------------------------------- the record

bool TransportPrefetch::mark_next_requested(const Key& key) {
    // Only the latest key is remembered: the same track ticking on gets false, while a different
    // playlist, track or reference replaces the record and gets true.
    if (_next_requested && *_next_requested == key) return false;
    _next_requested = key;
    return true;
}

void TransportPrefetch::cancel_next(bool reset_request) {
    // The running worker holds the old token and sees it cancelled. A fresh child must follow, or
    // the next warm-up would start out cancelled.
    _next_cancel.cancel();
    _next_cancel = _parent.child();
    if (reset_request) _next_requested.reset();
}

bool TransportPrefetch::fill_running_for(const QString& url) const {
    // A finished fill does not count as running, so a new one may replace it. Only the fill's
    // address is trimmed here; the caller passes `url` trimmed.
    return _fill && to_q(_fill->url()).trimmed() == url && !_fill->is_done();
}

void TransportPrefetch::cancel_fill() {
    // The member is empty before the task is told to end, so repeated calls do nothing. The
    // progress tick relies on that, calling this on every stopped tick.
    auto task = std::move(_fill);
    _fill.reset();
    if (task) task->cancel();
}

void TransportPrefetch::warm_next(TransportMediaCache& cache, MediaSourceTools& tools,
                                  MediaCacheService& service, const QString& path, double duration_sec,
                                  const CancelToken& cancel) {
    try {
        cache.buffer_position_window(
            to_std(path), 0.0, duration_sec,
            {.window_sec = NEXT_TRACK_PREFETCH_WINDOW_SEC, .pre_window_sec = 0.0, .minimum_bytes = 0},
            cancel, TransportCachePriority::WARMUP);
        // A window that was already cached may return without noticing a cancel, so the token is
        // looked at again before FFmpeg starts.
        if (cancel.cancelled()) return;
        // FFmpeg opens the file through the cache and decodes its first frame, which caches the
        // container header and the first packets beyond the window.
        tools.warm_cache(to_std(path), service, cancel);
    } catch (...) {
        // A warm-up that fails costs nothing but the head start; the next play fetches itself.
    }
}

// ---------------------------------------------------------------- the service's side

double TransportService::_cache_duration_for_current_locked() const {
    // The furthest point of the file known from the state, in file seconds, since duration_sec may
    // cover only a segment. A segment from 600 to 900 with duration 300 gives 900; a start of 600
    // without an end and duration 1200 gives 1800.
    const double d = _pb.duration_sec, s = _pb.seg_start_sec, e = _pb.seg_end_sec;
    if (e > 0.0) return std::max(e, s + d);
    return std::max(d, s + d);
}

void TransportService::_cancel_next_prefetch_locked(bool reset_request) {
    _prefetch->cancel_next(reset_request);
}

void TransportService::_cancel_media_cache_background_fill_locked() { _prefetch->cancel_fill(); }

void TransportService::_start_media_cache_background_fill_locked() {
    if (!_pb.media_cache_enabled || _pb.is_live) return;
    const QString url = _pb.path.trimmed();
    if (url.isEmpty()) return;
    // Repeated starts for the same file keep the running download; one for another file is
    // cancelled below.
    if (_prefetch->fill_running_for(url)) return;
    _prefetch->cancel_fill();
    const MediaCacheStatus status = _media_cache->status(to_std(url));
    const std::int64_t total = status.size;
    // Without a size there is no offset to work out, and a complete file has nothing left to
    // fetch.
    if (total <= 0 || status.complete) return;
    const double duration = _cache_duration_for_current_locked();
    // position_sec counts from the segment's start, so the start is added. At 300 s into a segment
    // from 600 to 1200, 900 / 1200 of a 40,000,000 byte file gives offset 30,000,000. With no
    // duration the fill begins at byte 0.
    const double position = _pb.seg_start_sec + _pb.position_sec;
    std::int64_t start_offset = 0;
    if (duration > 0.0)
        start_offset = clamp_to_int<std::int64_t>(position / duration * static_cast<double>(total), 0, total);
    _prefetch->set_fill(_media_cache->start_background_fill(to_std(url), start_offset, total));
}

double TransportService::_refresh_duration_from_engine_locked(const PlaybackSnapshot& snap) {
    if (_pb.duration_sec > 0.0) return _pb.duration_sec;
    const double detected = snap.source_duration_sec;
    // The negated comparison also turns away NaN, which a plain `<= 0.0` would let through.
    if (!(detected > 0.0) || !std::isfinite(detected)) return 0.0;
    const double start = _pb.seg_start_sec, end = _pb.seg_end_sec;
    // For a 3600 s file, a segment from 600 to 900 lasts 300 s, a start of 600 without an end
    // leaves 3000 s, and no segment keeps 3600 s.
    double effective = detected;
    if (end > start)
        effective = std::max(0.0, end - start);
    else if (start > 0.0)
        effective = std::max(0.0, detected - start);
    if (effective <= 0.0) return 0.0;
    // Once stored, the length is returned by the first line on later calls. The start announcement
    // runs this before its live stream handling, which then resets duration and seekable.
    _pb.duration_sec = effective;
    const auto d = describe_media_source(_pb.path);
    _pb.seekable = !d.is_network() || d.is_http();
    return effective;
}

void TransportService::_maybe_request_next_prefetch_locked(const PlaybackSnapshot& snap) {
    if (_pb.state != TR_STATE_PLAYING || !_pb.media_cache_enabled) return;
    double duration = _pb.duration_sec;
    if (duration <= 0.0) duration = _refresh_duration_from_engine_locked(snap);
    if (duration <= 0.0) return;
    const double remaining = duration - _pb.position_sec;
    if (remaining > NEXT_TRACK_PREFETCH_THRESHOLD_SEC) return;
    // Noted before publishing, so later ticks of this track do not ask again even if no answer
    // comes.
    if (!_prefetch->mark_next_requested({_pb.playlist_id, _pb.track_id, _display_path_locked()})) return;
    _publish(T_PLAYLISTS_SERVICE, PL_PEEK_NEXT_AUTO, wire::PeekNextAuto{_pb.playlist_id, _pb.track_id}.encode(), 0,
             T_TRANSPORT);
}

void TransportService::handle_next_prefetch_candidate(std::int64_t source_pid,
                                                      std::int64_t source_tid,
                                                      std::int64_t next_pid, std::int64_t next_tid,
                                                      const QString& path,
                                                      const QVariant& metadata) {
    QString base;
    try {
        base = parse_media_ref(path).base_path.trimmed();
    } catch (...) {
        // An odd reference is taken as a plain address.
        base = path.trimmed();
    }
    // Parsing and this check need no transport state, so they run before the lock is taken.
    if (!is_http_media_cache_candidate_url(base)) return;
    Lock lock(_lock);
    if (_closed || _pb.state != TR_STATE_PLAYING) return;
    // The answer comes some time after the question; it counts only while the track it was asked
    // for still plays.
    if (_pb.playlist_id != source_pid || _pb.track_id != source_tid) return;
    // The next track can be another segment of the file now playing, whose opening needs no
    // separate warm-up.
    if (base == _pb.path.trimmed()) return;
    // Must come before the token is copied, because it replaces the token. Passing false keeps the
    // request record, or the next tick would ask again.
    _cancel_next_prefetch_locked(false);
    const CancelToken cancel = _prefetch->next_cancel();
    const double duration = std::max(0.0, _metadata_duration_sec(metadata));
    // Copied out under the lock, so the worker runs without reading the transport's members.
    auto cache = _media_cache;
    auto tools = _media_source_tools;
    auto service = _media_cache_service;
    _start_worker("NextTrackPrefetch-" + std::to_string(next_pid) + "-" + std::to_string(next_tid),
                  [cache, tools, service, base, duration, cancel](TransportService&, const CancelToken&) {
                      TransportPrefetch::warm_next(*cache, *tools, *service, base, duration, cancel);
                  });
}

}  // namespace vantoli
