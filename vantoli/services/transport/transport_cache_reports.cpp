/*
 * Turns the media cache's state for one track into progress messages on the bus. A caller stores a
 * status, and publish combines it with the cache's byte counts and ranges, settles which state and
 * message go out, and posts the result to the user interfaces and, for some states, to the
 * waveform service as well. The stored status outlives a single report, so later reports that name
 * no state repeat it. The throttle time and the path last found complete are also kept between
 * calls.
 */
#include "vantoli/services/transport/transport_cache_reports.h"

#include <algorithm>
#include <chrono>

#include "vantoli/core/bus_api.h"
#include "vantoli/services/transport/transport_media.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {

namespace st = transport_cache_state;

TransportCacheReports::TransportCacheReports(std::shared_ptr<TransportMediaCache> cache, Post post)
    : _cache(std::move(cache)), _post(std::move(post)) {}

void TransportCacheReports::set_status(const QString& state, const QString& message) {
    _state = state;
    _message = message;
}

void TransportCacheReports::clear_status() {
    _state.clear();
    _message.clear();
}

bool TransportCacheReports::buffering() const {
    return _state == st::BUFFERING_START || _state == st::BUFFERING_SEEK;
}

// The throttle measures intervals, so it reads a monotonic clock: a wall clock set back would
// silence the reports until it caught up again.
std::int64_t TransportCacheReports::now_ms() const {
    if (_clock) return _clock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void TransportCacheReports::report(const TransportCacheSubject& subject, const QString& state,
                                   const QString& message) {
    set_status(state, message);
    publish(subject, true, state, message);
}

void TransportCacheReports::publish(const TransportCacheSubject& subject, bool force, const QString& state,
                                 const QString& message) {
    const QString& path = subject.path;
    // The cache is asked by `path`, while receivers see the display path, or `path` when there is
    // none.
    const QString display = subject.display_path.isEmpty() ? subject.path : subject.display_path;
    if (!force && subject.stopped) return;
    if (state == st::DISABLED || path.isEmpty() || !subject.cache_enabled) {
        // Returns before the throttle and the complete path are touched, so a "disabled" report
        // changes neither.
        if (force)
            _post(T_UI, TRE_MEDIA_CACHE_PROGRESS,
                  QVariantList{display, st::DISABLED, 0, 0, QVariantList(), QString()});
        return;
    }
    const std::int64_t now = now_ms();
    if (!force && now - _last_emit_ms < THROTTLE_MS) return;
    // Forced reports restart the interval too. Being set before the cache is read, it is used up
    // even if the status call throws.
    _last_emit_ms = now;

    const MediaCacheStatus status = _cache->status(path.toStdString());
    const std::int64_t total = status.size;
    const std::int64_t cached = status.cached_bytes;
    const bool complete = status.complete;

    // An empty argument means "use the stored one", so a caller cannot blank a stored message by
    // passing an empty text.
    QString s = !state.isEmpty() ? state : _state;
    QString msg = !message.isEmpty() ? message : _message;

    const QVariantList ranges =
        complete ? QVariantList() : media_cache_display_ranges(status.ranges, total, _sparse);

    // Cleared for each report that gets this far, so a file that is no longer whole stops counting
    // as complete.
    _complete_path.clear();
    // A buffering state wins over a whole file: the wait is still reported, with an empty range
    // list. Only the local copy changes; the stored status stays.
    if (complete && s != st::BUFFERING_START && s != st::BUFFERING_SEEK) {
        s = st::COMPLETE;
        msg.clear();
        _complete_path = path;
    } else if (s.isEmpty() || s == QLatin1String("buffering")) {
        s = st::CACHING;
    }
    if (s == st::BUFFERING_START || s == st::BUFFERING_SEEK) {
        if (msg.isEmpty()) msg = QString::fromUtf8(TRANSPORT_BUFFERING_TEXT);
    } else if (s != st::BUFFERING_ERROR) {
        // Only buffering and error states carry a text; a leftover stored message is dropped here.
        msg.clear();
    }
    const QVariantList payload{display, s, QVariant::fromValue<qlonglong>(cached),
                               QVariant::fromValue<qlonglong>(total), ranges, msg};
    _post(T_UI, TRE_MEDIA_CACHE_PROGRESS, payload);
    // An error state goes to the user interfaces alone.
    if (s == st::CACHING || s == st::BUFFERING_START || s == st::BUFFERING_SEEK || s == st::COMPLETE)
        _post(T_WAVEFORM_SERVICE, TRE_MEDIA_CACHE_PROGRESS, payload);
}

QVariantList media_cache_display_ranges(const std::vector<ByteRange>& ranges, std::int64_t total,
                                        bool show_sparse) {
    QVariantList out;
    if (total <= 0) return out;
    std::vector<ByteRange> chosen;
    if (!show_sparse) {
        std::vector<ByteRange> sorted = ranges;
        std::sort(sorted.begin(), sorted.end());
        std::int64_t cursor = 0;
        for (const auto& [a, b] : sorted) {
            const std::int64_t s = std::clamp<std::int64_t>(a, 0, total);
            const std::int64_t e = std::max(s, std::min(total, b));
            if (e <= s) continue;
            // Sorted by start, so the first gap ends the run. With total 1000 and ranges 0-200,
            // 200-500, 700-900, the cursor reaches 500, 700 stops the loop, and the result is
            // 0-0.2 and 0.2-0.5.
            if (s > cursor) break;
            if (e > cursor) {
                chosen.emplace_back(s, e);
                cursor = e;
            }
        }
    } else {
        chosen = ranges;
    }
    const double t = static_cast<double>(total);
    for (const auto& [a, b] : chosen) {
        // Sparse ranges arrive here unclamped: 900-1200 of 1000 becomes 0.9-1.0, and one wholly
        // past the end becomes empty and is left out.
        const double s = std::clamp(static_cast<double>(a) / t, 0.0, 1.0);
        const double e = std::max(s, std::min(1.0, static_cast<double>(b) / t));
        if (e > s) out.append(QVariant(QVariantList{s, e}));
    }
    return out;
}

}  // namespace vantoli
