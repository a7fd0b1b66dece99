#pragma once

// Inside the media cache only: the state the service, its leases and its fill tasks share. It
// lives as long as any of them (they hold it by shared pointer), so a lease or a fill that
// outlives the service object still finds it.
//
// Locks: `_lock` guards the registry, the openings, the fill tasks and the known heads; it is
// never held across a session's discovery, a close, a join or any disk or network work. A
// session's own lock is taken after it, never before.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/cache/media_cache_session.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/event.h"
#include "vantoli/core/logger.h"

namespace vantoli {

class MediaCacheServiceCore : public std::enable_shared_from_this<MediaCacheServiceCore> {
public:
    std::int64_t startup_transfer_bytes = 0;
    std::int64_t warmup_transfer_bytes = 0;
    std::int64_t background_transfer_bytes = 0;
    std::int64_t bulk_transfer_bytes = 0;
    double metadata_flush_interval_sec = 0.0;
    std::shared_ptr<MediaCacheStore> store;
    LoggerPtr logger;
    // Parent of every fill task's token: closing the service cancels them all.
    CancelToken token;

    struct Entry {
        MediaCacheSessionKey key;
        std::shared_ptr<MediaCacheSession> session;
        int count = 0;
    };
    mutable std::recursive_mutex _lock;
    std::vector<Entry> _sessions;  // insertion order
    std::map<MediaCacheSessionKey, std::shared_ptr<Event>> _opening;
    std::set<std::shared_ptr<MediaCacheBackgroundTask>> _background_tasks;
    // What discovery found per key, kept after the session closes: a later session of the key
    // asks the server nothing it was told already (a manifest without a whole chunk cannot
    // stand for it). Forgotten when the entry is cleared or the file proves changed; at most
    // KNOWN_HEADS_KEPT, the oldest going first.
    std::map<MediaCacheSessionKey, MediaSourceHead> _known_heads;
    std::vector<MediaCacheSessionKey> _known_heads_order;
    static constexpr std::size_t KNOWN_HEADS_KEPT = 256;

    // Absolute, home-expanded, link-resolved text of the folder, as keys compare it.
    static std::string cache_base(const CacheDir& cache_dir);
    std::int64_t transfer_bytes_for(MediaCachePriority p) const;

    // Registry and leases.
    Entry* find_entry(const MediaCacheSessionKey& key);
    // Finds or creates the key's session and counts one user of it. Concurrent opens of one key
    // make one discovery; the others wait for it and try again when it fails.
    std::shared_ptr<MediaCacheSession> acquire(const MediaCacheSessionKey& key, const std::string& url,
                                               const MediaCacheOpenOptions& o);
    void finish_opening(const MediaCacheSessionKey& key,
                        const std::shared_ptr<MediaCacheSession>& session);
    // Under _lock.
    void remember_head_locked(const MediaCacheSessionKey& key, const MediaSourceHead& head);
    void forget_head_locked(const MediaCacheSessionKey& key);
    // The heads of the URLs a clear of `cache_dir` removes (all but `keep_urls` when `urls` is
    // none).
    void forget_cleared_heads(const std::optional<std::vector<std::string>>& urls,
                              const CacheDir& cache_dir, const std::vector<std::string>& keep_urls);
    std::unique_ptr<MediaCacheLease> open(std::string_view url, const MediaCacheOpenOptions& o);
    // Counts one lease of `session` off; the last one closes the session. A lease whose session
    // was replaced in the meantime leaves the new session's count alone.
    void release(const MediaCacheSessionKey& key, const std::shared_ptr<MediaCacheSession>& session);
    // The session's file changed on the server: retire it (once, whoever sees it first), drop
    // its entry files when asked, and hand the lease a fresh session of the same key.
    std::shared_ptr<MediaCacheSession> replace_changed(const MediaCacheSessionKey& key,
                                                       const std::shared_ptr<MediaCacheSession>& old,
                                                       bool reset_entry);
    std::vector<std::filesystem::path> live_data_paths() const;
    std::vector<std::string> active_urls(const CacheDir& cache_dir) const;
    std::optional<MediaCacheStatus> active_status(std::string_view url,
                                                  const CacheDir& cache_dir) const;
    int retry_pending_deletions();

    // Fill tasks (media_cache_fill.cpp).
    std::shared_ptr<MediaCacheBackgroundTask> start_fill(std::string_view url,
                                                         const BackgroundFillOptions& o);
    void task_finished(const MediaCacheBackgroundTask* task);

    // Cancels the fills (waiting up to 1 s for each) and closes every session.
    void close();
};

}  // namespace vantoli
