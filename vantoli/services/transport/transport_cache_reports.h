#pragma once

// Part of the transport service (its public interface is transport_service.h): the media-cache
// progress reports of the current track, with their stored status, throttle and display ranges.

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vantoli/backend/cache/media_cache_store.h"

namespace vantoli {

class TransportMediaCache;

// Report states as the user interfaces know them.
namespace transport_cache_state {
inline const QString BUFFERING_START = QStringLiteral("buffering_start");
inline const QString BUFFERING_SEEK = QStringLiteral("buffering_seek");
inline const QString BUFFERING_ERROR = QStringLiteral("buffering_error");
inline const QString CACHING = QStringLiteral("caching");
inline const QString COMPLETE = QStringLiteral("complete");
inline const QString DISABLED = QStringLiteral("disabled");
}  // namespace transport_cache_state

// What a report needs to know of the current track.
struct TransportCacheSubject {
    QString path;          // the file the cache holds
    QString display_path;  // the reference as the user interfaces know it
    bool stopped = true;
    bool cache_enabled = false;
};

// Builds and posts `TRE_MEDIA_CACHE_PROGRESS`. Not thread-safe: the transport calls it under its
// state lock.
class TransportCacheReports {
public:
    using Post = std::function<void(std::int64_t target, std::int64_t opcode, const QVariant& payload)>;
    using Clock = std::function<std::int64_t()>;  // milliseconds, monotonic

    // Unforced reports come at most once per this many milliseconds.
    static constexpr std::int64_t THROTTLE_MS = 450;

    TransportCacheReports(std::shared_ptr<TransportMediaCache> cache, Post post);

    // Replaces the monotonic clock (tests).
    void set_clock(Clock clock) { _clock = std::move(clock); }

    // The stored status that reports without a state of their own carry.
    void set_status(const QString& state, const QString& message = QString());
    void clear_status();
    const QString& state() const { return _state; }
    const QString& message() const { return _message; }
    // True while the stored status says playback waits for the cache.
    bool buffering() const;
    // True when the last report posted for `path` found it cached whole: later reports of it
    // say the same until playback changes.
    bool complete(const QString& path) const { return !path.isEmpty() && _complete_path == path; }

    // Whether the whole file's cached ranges are shown, or only the run from byte 0.
    void set_sparse(bool sparse) { _sparse = sparse; }
    bool sparse() const { return _sparse; }

    // The next unforced report goes out at once.
    void reset_throttle() { _last_emit_ms = 0; }

    // Posts one report of `subject`: `state` and `message` override the stored ones. Unforced
    // reports are skipped while stopped and within the throttle; "disabled" (or a track the
    // cache does not hold) is posted only when forced, and only to the user interfaces. Throws
    // what the cache's status throws.
    void publish(const TransportCacheSubject& subject, bool force = false, const QString& state = QString(),
              const QString& message = QString());
    // Stores the status, then posts a forced report with it.
    void report(const TransportCacheSubject& subject, const QString& state, const QString& message);

private:
    std::int64_t now_ms() const;

    std::shared_ptr<TransportMediaCache> _cache;
    Post _post;
    Clock _clock;
    std::int64_t _last_emit_ms = 0;
    QString _state;
    QString _message;
    bool _sparse = false;
    QString _complete_path;
};

// The cached byte ranges of a file as fractions 0..1 for the progress display. Without the
// sparse display only the run cached without a gap from byte 0 is shown; pairs stay unmerged.
QVariantList media_cache_display_ranges(const std::vector<ByteRange>& ranges, std::int64_t total,
                                        bool show_sparse);

}  // namespace vantoli
