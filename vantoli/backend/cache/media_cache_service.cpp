/*
 * Shares one download session per key among counted leases, and answers status, window and
 * clean-up requests for the cached files. An open goes through the core, where acquire counts a
 * listed session up or creates one while other callers with the same key wait; the lease's close
 * hands the count back through release. Range requests run through the lease's _on_session, which
 * can swap in a new session once when the source has changed. The core's _lock guards the
 * sessions, the openings in progress and the remembered heads, and is let go while a session is
 * created or closed. The facade prefers a live session's status to the stored one and tells the
 * store which entries are live before it clears or trims.
 */
#include "vantoli/backend/cache/media_cache_service.h"

#include <algorithm>
#include <cmath>

#include "vantoli/backend/cache/media_cache_service_internal.h"
#include "vantoli/backend/cache/media_cache_session.h"

namespace vantoli {

namespace fs = std::filesystem;

// Only the exact values pass: 5 throws instead of falling to a neighbouring level.
MediaCachePriority media_cache_priority_from_int(std::int64_t value) {
    switch (value) {
        case 0:
            return MediaCachePriority::FOREGROUND;
        case 10:
            return MediaCachePriority::WARMUP;
        case 20:
            return MediaCachePriority::BACKGROUND;
        case 30:
            return MediaCachePriority::BULK;
        default:
            throw ValueError(std::to_string(value) + " is not a valid MediaCachePriority");
    }
}

// Each call makes a new object, and open() puts its address in the session key. Wrapping the same
// function twice therefore gives two separate sessions; callers that want to share one must keep
// and pass the same pointer.
OpenUrlPtr make_opener(OpenUrl fn) { return std::make_shared<const OpenUrl>(std::move(fn)); }

// Walks the ranges in order and pushes a cursor to the end of each one that covers it; the first
// gap stops the walk. With size 100, ranges [0, 40), [30, 60), [80, 100) and start 10, the cursor
// goes 10, 40, 60, and 60 is returned because the next range begins at 80.
std::optional<std::int64_t> next_uncached_offset(const MediaCacheStatus& status,
                                                 std::int64_t start) {
    const std::int64_t size = std::max<std::int64_t>(0, status.size);
    std::int64_t cursor = std::max<std::int64_t>(0, std::min(start, size));
    std::vector<ByteRange> ranges = status.ranges;
    // The single pass below relies on ascending starts: out of order, a range beyond the cursor
    // would be taken for a gap that a later range fills. The sort works on a copy, so the caller's
    // status keeps its order.
    std::sort(ranges.begin(), ranges.end());
    for (const auto& [a, b] : ranges) {
        if (b <= cursor) continue;
        if (a > cursor) return cursor;
        cursor = std::max(cursor, b);
        if (cursor >= size) return std::nullopt;
    }
    if (cursor < size) return cursor;
    return std::nullopt;
}

namespace {

// A byte count from a product of times and sizes, which may be anything (a duration from a
// playlist, a window from settings): clamped in double before it becomes an integer, so a NaN
// or an infinite or huge value never reaches the conversion.
std::int64_t bytes_from_double(double value, std::int64_t most) {
    // Written as a negated comparison because a NaN fails every comparison: it lands here and
    // gives 0, where a test for value <= 0 would let it through.
    if (!(value > 0.0)) return 0;
    if (value >= static_cast<double>(most)) return most;
    return static_cast<std::int64_t>(value);
}

}  // namespace

// Maps times to bytes as if the bit rate were constant. With size 8000, duration 80, position 40,
// a pre-window of 10, a window of 20 and chunks of 500, the position is byte 4000, the start 3000
// and the end 4000 + 2000 = 6000. The window counts from the position, not from the start.
ByteRange byte_window_for_position(std::int64_t size, double position_sec, double duration_sec,
                                   const ByteWindowOptions& o) {
    size = std::max<std::int64_t>(0, size);
    if (size <= 0) return {0, 0};
    const double duration = std::isfinite(duration_sec) ? duration_sec : 0.0;
    // Without a usable duration a position cannot be turned into bytes, so the answer is the first
    // chunk whatever the position is.
    if (duration <= 0.0) return {0, std::min(size, std::max<std::int64_t>(0, o.chunk_size))};
    double position = std::isfinite(position_sec) ? position_sec : 0.0;
    position = std::clamp(position, 0.0, duration);
    const double sz = static_cast<double>(size);
    // Capped at the last byte, so a position at the very end still gives a window that is not
    // empty: 80 of 80 seconds in 8000 bytes is byte 7999.
    const std::int64_t position_byte = bytes_from_double(position / duration * sz, size - 1);
    const std::int64_t pre_bytes =
        bytes_from_double(std::max(0.0, o.pre_window_sec) / duration * sz, size);
    // Taking off no more than position_byte keeps the start from going below 0 near the beginning
    // of the file.
    const std::int64_t start = position_byte - std::min(position_byte, pre_bytes);
    // A window shorter than a second counts as one second, and the end below reaches at least one
    // chunk past the position where the file is long enough.
    const std::int64_t window_bytes =
        bytes_from_double(std::max(1.0, o.window_sec) / duration * sz, size);
    // Sums kept within the file, so they cannot overflow whatever the options are.
    std::int64_t end =
        position_byte + std::min(size - position_byte, std::max(o.chunk_size, window_bytes));
    // The minimum counts from the start, so bytes before the position are part of it. In the
    // example above a minimum of 4000 moves the end from 6000 to 3000 + 4000 = 7000.
    end = std::max(end, start + std::min(size - start, std::max<std::int64_t>(0, o.minimum_bytes)));
    return {start, std::max(start, end)};
}

// ---------------------------------------------------------------------------------------------
// The service core

std::string MediaCacheServiceCore::cache_base(const CacheDir& cache_dir) {
    // No folder and the default folder given by name lead to the same text, so both opens get the
    // same key and the lookups by folder find either.
    return normalized_path_text(cache_dir ? *cache_dir : default_media_cache_dir());
}

std::int64_t MediaCacheServiceCore::transfer_bytes_for(MediaCachePriority p) const {
    switch (p) {
        case MediaCachePriority::FOREGROUND:
            return startup_transfer_bytes;
        case MediaCachePriority::WARMUP:
            return warmup_transfer_bytes;
        case MediaCachePriority::BACKGROUND:
            return background_transfer_bytes;
        // BULK lands here, as would a level added to the enum without a case of its own.
        default:
            return bulk_transfer_bytes;
    }
}

// The caller must hold _lock, and must not use the pointer after letting it go: another thread may
// add or erase entries and so move them.
MediaCacheServiceCore::Entry* MediaCacheServiceCore::find_entry(const MediaCacheSessionKey& key) {
    for (auto& e : _sessions)
        if (e.key == key) return &e;
    return nullptr;
}

// Returns a session with one count taken for the caller, to be given back through release. Of
// several callers with a new key, the first creates the session and the rest wait. A failed
// creation throws only in the caller that tried it; those waiting look again, and one of them
// makes the next attempt.
std::shared_ptr<MediaCacheSession> MediaCacheServiceCore::acquire(const MediaCacheSessionKey& key,
                                                                  const std::string& url,
                                                                  const MediaCacheOpenOptions& o) {
    while (true) {
        std::shared_ptr<Event> wait_on;
        std::optional<MediaSourceHead> known_head;
        {
            std::lock_guard g(_lock);
            if (Entry* e = find_entry(key)) {
                // Counted under the same lock as the lookup, so a release on another thread cannot
                // close the session in between.
                ++e->count;
                return e->session;
            }
            auto it = _opening.find(key);
            if (it == _opening.end()) {
                // The event marks this caller as the one that opens; later callers with the key
                // find it and wait. The head found by an earlier session is copied here, while the
                // lock protects the map.
                _opening.emplace(key, std::make_shared<Event>());
                if (const auto h = _known_heads.find(key); h != _known_heads.end()) known_head = h->second;
            } else {
                wait_on = it->second;
            }
        }
        if (wait_on) {
            // Waits without the lock, which finish_opening needs before it can set the event.
            // Waking up promises no session, since the opening may have failed or the session may
            // be closed again, so the loop starts over.
            wait_on->wait();
            continue;
        }
        std::shared_ptr<MediaCacheSession> session;
        try {
            MediaCacheSessionOptions so;
            so.cache_dir = o.cache_dir;
            // Taken from the key, which holds the size after open() raised it to the minimum; the
            // raw option could differ from what the sharing is based on.
            so.chunk_size = key.chunk_size;
            so.timeout_sec = o.timeout_sec;
            so.opener = o.opener;
            so.metadata_flush_interval_sec = metadata_flush_interval_sec;
            so.prime_first_chunk = o.prime_first_chunk;
            so.known_size = o.known_size;
            so.known_head = known_head;
            so.cancel = o.cancel;
            so.logger = logger;
            session = MediaCacheSession::create(url, so);
        } catch (...) {
            // The mark has to go on failure too, or the waiting callers and every later open of
            // this key would wait forever.
            finish_opening(key, nullptr);
            throw;
        }
        finish_opening(key, session);
        return session;
    }
}

// Lists the session, with the creator's count of 1, and removes the opening mark under one lock.
// Were there a moment with neither in place, another caller would start a second session for the
// same key. The event is set after the lock is let go, so that woken callers can take it at once.
// A null session means the opening failed.
void MediaCacheServiceCore::finish_opening(const MediaCacheSessionKey& key,
                                           const std::shared_ptr<MediaCacheSession>& session) {
    std::shared_ptr<Event> ev;
    {
        std::lock_guard g(_lock);
        if (session) {
            _sessions.push_back(Entry{key, session, 1});
            remember_head_locked(key, session->head());
        }
        auto it = _opening.find(key);
        if (it != _opening.end()) {
            ev = it->second;
            _opening.erase(it);
        }
    }
    if (ev) ev->set();
}

// Needs _lock held. Heads without a positive size are not kept.
void MediaCacheServiceCore::remember_head_locked(const MediaCacheSessionKey& key,
                                                 const MediaSourceHead& head) {
    if (head.size <= 0) return;
    // True only for a key not seen before, so the order list holds each key once. An update
    // changes the head but not its place, and the key that was added first is the one dropped when
    // the list grows past KNOWN_HEADS_KEPT.
    if (_known_heads.insert_or_assign(key, head).second) {
        _known_heads_order.push_back(key);
        if (_known_heads_order.size() > KNOWN_HEADS_KEPT) {
            _known_heads.erase(_known_heads_order.front());
            _known_heads_order.erase(_known_heads_order.begin());
        }
    }
}

// Needs _lock held. The map and the order list must lose the key together: one left in the list
// would be added twice later, and its old place would drop the new head too early.
void MediaCacheServiceCore::forget_head_locked(const MediaCacheSessionKey& key) {
    if (_known_heads.erase(key) == 0) return;
    std::erase(_known_heads_order, key);
}

// Without a url list all heads of this folder go, except those in keep_urls, which wins over urls.
// Heads are dropped for each chunk size and opener, since only folder and url are compared.
void MediaCacheServiceCore::forget_cleared_heads(const std::optional<std::vector<std::string>>& urls,
                                                 const CacheDir& cache_dir,
                                                 const std::vector<std::string>& keep_urls) {
    const std::string base = cache_base(cache_dir);
    // Keys hold trimmed urls, so the caller's are trimmed before comparing.
    const auto listed = [](const std::vector<std::string>& list, const std::string& url) {
        return std::any_of(list.begin(), list.end(), [&](const std::string& u) { return strip_text(u) == url; });
    };
    std::lock_guard g(_lock);
    // Collected first because erasing from the map inside its own loop would invalidate the
    // iterator in use.
    std::vector<MediaCacheSessionKey> gone;
    for (const auto& [key, head] : _known_heads) {
        if (key.cache_base != base || listed(keep_urls, key.url)) continue;
        if (!urls || listed(*urls, key.url)) gone.push_back(key);
    }
    for (const auto& key : gone) forget_head_locked(key);
}

std::unique_ptr<MediaCacheLease> MediaCacheServiceCore::open(std::string_view url_in,
                                                             const MediaCacheOpenOptions& o) {
    const std::string url = strip_text(url_in);
    if (url.empty()) throw ValueError("url is required");
    // The minimum is applied before the key is built, so opens asking for chunks of 1000 and 20000
    // bytes both become 65536 and share a session.
    MediaCacheSessionKey key{cache_base(o.cache_dir), url,
                             std::max<std::int64_t>(65536, o.chunk_size),
                             reinterpret_cast<std::uintptr_t>(o.opener.get())};
    auto session = acquire(key, url, o);
    // From here on the lease owns the count that acquire took, and an exception further down gives
    // it back.
    std::unique_ptr<MediaCacheLease> lease(
        new MediaCacheLease(shared_from_this(), key, session));
    // A session shared from an earlier open may not have been primed, so the first chunk is
    // checked here for each such open. It ends at the file size when the file is shorter than a
    // chunk.
    if (o.prime_first_chunk) {
        const std::int64_t first_end = std::min(lease->size(), lease->chunk_size());
        if (!lease->is_range_cached(0, first_end)) {
            try {
                MediaCacheRangeOptions ro;
                ro.cancel = o.cancel;
                lease->ensure_range(0, first_end, ro);
            } catch (...) {
                lease->close();
                throw;
            }
        }
    }
    return lease;
}

// Counts one lease off and closes the session with the last one. Finding no entry is normal:
// replace_changed and close() take sessions off the list while leases still point to them, and
// close those themselves.
void MediaCacheServiceCore::release(const MediaCacheSessionKey& key,
                                    const std::shared_ptr<MediaCacheSession>& session) {
    std::shared_ptr<MediaCacheSession> to_close;
    {
        std::lock_guard g(_lock);
        for (auto it = _sessions.begin(); it != _sessions.end(); ++it) {
            // The key alone is not enough: after a replacement it names the new session, whose
            // count a lease on the old one must not lower.
            if (!(it->key == key) || it->session != session) continue;
            if (it->count > 1) {
                --it->count;
            } else {
                to_close = it->session;
                _sessions.erase(it);
            }
            break;
        }
    }
    // Done outside the lock, since retry_pending_deletions takes it again to list the live paths.
    // By then this session is no longer among them.
    if (to_close) {
        to_close->close();
        retry_pending_deletions();
    }
}

// Several leases can report the same change. The first finds the old session listed and retires
// it; the others find it gone but marked as changed, and go straight to acquire, which lets them
// share the new session. Null means the old session went away for another reason, such as close().
// A returned session carries a count for the caller.
std::shared_ptr<MediaCacheSession> MediaCacheServiceCore::replace_changed(
    const MediaCacheSessionKey& key, const std::shared_ptr<MediaCacheSession>& old,
    bool reset_entry) {
    bool retired = false;
    {
        std::lock_guard g(_lock);
        // What was discovered no longer holds: the next session asks the server again.
        forget_head_locked(key);
        for (auto it = _sessions.begin(); it != _sessions.end(); ++it) {
            if (it->key == key && it->session == old) {
                _sessions.erase(it);
                retired = true;
                break;
            }
        }
        // Done under the lock that removed the entry, so a lease that finds the entry gone also
        // finds the session retired.
        if (retired) old->_retire_changed();
    }
    if (!retired && !old->source_changed()) return nullptr;
    if (retired) {
        // Closed before its files are removed, as Windows normally refuses to delete a file that
        // is still open. Only the call that retired the session deletes: a later one could hit
        // files that the new session is already filling.
        old->close();
        if (reset_entry) {
            std::error_code ec;
            fs::remove(old->data_path, ec);
            fs::remove(old->meta_path, ec);
        }
    }
    // The known size is left unset, because the old length may not fit the changed file.
    MediaCacheOpenOptions o;
    o.cache_dir = old->cache_dir();
    o.chunk_size = old->chunk_size;
    o.timeout_sec = old->timeout_sec;
    o.opener = old->opener();
    return acquire(key, old->url, o);
}

std::vector<fs::path> MediaCacheServiceCore::live_data_paths() const {
    std::lock_guard g(_lock);
    std::vector<fs::path> out;
    for (const auto& e : _sessions) out.push_back(e.session->data_path);
    return out;
}

// The set drops repeats, as one url can be open with several chunk sizes or openers; the result
// comes out sorted.
std::vector<std::string> MediaCacheServiceCore::active_urls(const CacheDir& cache_dir) const {
    const std::string base = cache_base(cache_dir);
    std::set<std::string> urls;
    {
        std::lock_guard g(_lock);
        for (const auto& e : _sessions)
            if (e.key.cache_base == base) urls.insert(e.key.url);
    }
    return {urls.begin(), urls.end()};
}

// Chunk size and opener are ignored, so with several sessions for a url the first listed answers.
// The session's status() runs under _lock and must not call back into the core.
std::optional<MediaCacheStatus> MediaCacheServiceCore::active_status(std::string_view url,
                                                                     const CacheDir& cache_dir) const {
    const std::string base = cache_base(cache_dir);
    const std::string u = strip_text(url);
    std::lock_guard g(_lock);
    for (const auto& e : _sessions)
        if (e.key.cache_base == base && e.key.url == u) return e.session->status();
    return std::nullopt;
}

int MediaCacheServiceCore::retry_pending_deletions() {
    return store->retry_pending_deletions(live_data_paths());
}

// The lists are emptied under the lock but worked through without it, because a task that ends
// gives its lease back through release, which takes the lock. Leases still open stay valid
// objects; closing them later finds no entry and does nothing.
void MediaCacheServiceCore::close() {
    token.cancel();
    std::vector<std::shared_ptr<MediaCacheBackgroundTask>> tasks;
    std::vector<std::shared_ptr<MediaCacheSession>> sessions;
    {
        std::lock_guard g(_lock);
        tasks.assign(_background_tasks.begin(), _background_tasks.end());
        _background_tasks.clear();
        for (auto& e : _sessions) sessions.push_back(e.session);
        _sessions.clear();
    }
    // All tasks are cancelled before the first wait, so they wind down side by side. Each wait is
    // limited to a second, so three stuck tasks hold this up for about three seconds.
    for (auto& t : tasks) t->cancel();
    for (auto& t : tasks) t->wait(1.0);
    for (auto& s : sessions) s->close();
    store->retry_pending_deletions({});
}

// ---------------------------------------------------------------------------------------------
// Leases

MediaCacheLease::MediaCacheLease(std::shared_ptr<MediaCacheServiceCore> service,
                                 MediaCacheSessionKey key,
                                 std::shared_ptr<MediaCacheSession> session)
    : _service(std::move(service)), _key(std::move(key)), _session(std::move(session)) {}

MediaCacheLease::~MediaCacheLease() {
    try {
        // An exception leaving a destructor would end the program, so a failed close is only
        // logged.
        close();
    } catch (const std::exception& e) {
        log_line(_service->logger, LogLevel::Warning, "media cache lease: ", e.what());
    }
}

// Hands out a shared pointer, so the session object outlives the caller's use of it even if
// another thread replaces it or closes the lease meanwhile.
std::shared_ptr<MediaCacheSession> MediaCacheLease::session() const {
    std::lock_guard g(_lock);
    return _session;
}

std::string MediaCacheLease::url() const { return session()->url; }
std::int64_t MediaCacheLease::size() const { return session()->size; }
std::int64_t MediaCacheLease::chunk_size() const { return session()->chunk_size; }
fs::path MediaCacheLease::data_path() const { return session()->data_path; }
MediaCacheStatus MediaCacheLease::status() const { return session()->status(); }
bool MediaCacheLease::is_range_cached(std::int64_t start, std::int64_t end) const {
    return session()->is_range_cached(start, end);
}
QByteArray MediaCacheLease::read_at(std::int64_t start, std::int64_t n) const {
    return session()->read_at(start, n);
}

// Runs op at most twice. A change seen by this lease asks for the old files to be deleted; one
// seen by another lease shows up as an interruption and leaves them alone, as that lease deals
// with them. A second failure of either kind goes to the caller.
template <typename Op>
auto MediaCacheLease::_on_session(const MediaCacheRangeOptions& o, Op op) {
    bool reopened = false;
    while (true) {
        const auto s = session();
        bool reset = false;
        std::exception_ptr failure;
        try {
            return op(*s);
        } catch (const MediaSourceChangedError&) {
            if (reopened || closed()) throw;
            reset = true;
            failure = std::current_exception();
        } catch (const InterruptedError&) {
            // Another lease found the file changed and retired this session.
            if (reopened || closed() || !s->source_changed() || o.cancel.cancelled())
                throw;
            failure = std::current_exception();
        }
        reopened = true;
        auto fresh = _service->replace_changed(_key, s, reset);
        // No replacement came, so the caller gets the error that op threw.
        if (!fresh) std::rethrow_exception(failure);
        {
            // A close may have come while the new session opened: it released the old one, so
            // the new one is kept only by a lease still open, and let go of here otherwise.
            std::lock_guard g(_lock);
            if (!_closed) {
                _session = std::move(fresh);
                continue;
            }
        }
        _service->release(_key, fresh);
        std::rethrow_exception(failure);
    }
}

std::int64_t MediaCacheLease::_budget(const MediaCacheRangeOptions& o) const {
    return (o.transfer_bytes && *o.transfer_bytes != 0) ? *o.transfer_bytes
                                                        : _service->transfer_bytes_for(o.priority);
}

void MediaCacheLease::ensure_range(std::int64_t start, std::int64_t end,
                                   const MediaCacheRangeOptions& o) {
    const std::int64_t budget = _budget(o);
    // The lambda may run again on a new session. The deadline is a point in time, so it covers
    // both runs together.
    _on_session(o, [&](MediaCacheSession& s) {
        s.ensure_range(start, end, o.priority, budget, o.cancel, o.progress, o.deadline);
    });
}

std::int64_t MediaCacheLease::readable_bytes(std::int64_t pos, std::int64_t limit) const {
    return session()->readable_bytes(pos, limit);
}

std::int64_t MediaCacheLease::wait_readable(std::int64_t pos, std::int64_t limit,
                                            const MediaCacheRangeOptions& o) {
    const std::int64_t budget = _budget(o);
    return _on_session(o, [&](MediaCacheSession& s) {
        return s.wait_readable(pos, limit, o.priority, budget, o.cancel, o.deadline, o.read_attempts.get());
    });
}

bool MediaCacheLease::closed() const {
    std::lock_guard g(_lock);
    return _closed;
}

// May be called repeatedly or from several threads: the flag lets one call through, so the count
// is given back once. The lease's lock is let go before release takes the core's.
void MediaCacheLease::close() {
    std::shared_ptr<MediaCacheSession> s;
    {
        std::lock_guard g(_lock);
        if (_closed) return;
        _closed = true;
        // _session stays set, so size(), url() and the like still work on a closed lease.
        s = _session;
    }
    _service->release(_key, s);
}

// ---------------------------------------------------------------------------------------------
// The service facade

MediaCacheService::MediaCacheService(const MediaCacheServiceOptions& o)
    : _core(std::make_shared<MediaCacheServiceCore>()) {
    // Each budget is raised to at least the one before it, so a less urgent level never has a
    // smaller one. A startup of 1000000 with a warmup of 500000 gives 1000000 for both.
    _core->startup_transfer_bytes = std::max<std::int64_t>(65536, o.startup_transfer_bytes);
    _core->warmup_transfer_bytes = std::max(_core->startup_transfer_bytes, o.warmup_transfer_bytes);
    _core->background_transfer_bytes =
        std::max(_core->warmup_transfer_bytes, o.background_transfer_bytes);
    _core->bulk_transfer_bytes = std::max(_core->background_transfer_bytes, o.bulk_transfer_bytes);
    _core->metadata_flush_interval_sec = std::max(0.0, o.metadata_flush_interval_sec);
    _core->store = o.store ? o.store
                           : std::make_shared<MediaCacheStore>(DEFAULT_MEDIA_CACHE_MAX_BYTES,
                                                               DEFAULT_MEDIA_CACHE_RETENTION_DAYS, o.logger);
    _core->logger = o.logger;
}

// Only drops this object's share of the core; stopping tasks and sessions is the work of close().
MediaCacheService::~MediaCacheService() = default;

std::int64_t MediaCacheService::startup_transfer_bytes() const {
    return _core->startup_transfer_bytes;
}
std::int64_t MediaCacheService::warmup_transfer_bytes() const {
    return _core->warmup_transfer_bytes;
}
std::int64_t MediaCacheService::background_transfer_bytes() const {
    return _core->background_transfer_bytes;
}
std::int64_t MediaCacheService::bulk_transfer_bytes() const { return _core->bulk_transfer_bytes; }
double MediaCacheService::metadata_flush_interval_sec() const {
    return _core->metadata_flush_interval_sec;
}
MediaCacheStore& MediaCacheService::store() const { return *_core->store; }
const LoggerPtr& MediaCacheService::logger() const { return _core->logger; }

std::int64_t MediaCacheService::transfer_bytes_for(MediaCachePriority priority) const {
    return _core->transfer_bytes_for(priority);
}
std::int64_t MediaCacheService::transfer_bytes_for(std::int64_t priority) const {
    return _core->transfer_bytes_for(media_cache_priority_from_int(priority));
}

std::unique_ptr<MediaCacheLease> MediaCacheService::open(std::string_view url,
                                                         const MediaCacheOpenOptions& options) {
    return _core->open(url, options);
}

std::optional<MediaCacheStatus> MediaCacheService::active_status(std::string_view url,
                                                                 const CacheDir& cache_dir) const {
    return _core->active_status(url, cache_dir);
}

std::vector<std::string> MediaCacheService::active_urls(const CacheDir& cache_dir) const {
    return _core->active_urls(cache_dir);
}

MediaCacheStatus MediaCacheService::status(std::string_view url, const CacheDir& cache_dir) const {
    // A live session comes first, since what it has written to disk may lag behind by the flush
    // interval.
    if (auto a = _core->active_status(url, cache_dir)) return *a;
    return _core->store->status(url, cache_dir);
}

// While a session is live its word is final: if it is incomplete the answer is none, and the store
// is not asked. If it is complete, the file on disk must still pass the check against its size.
std::optional<fs::path> MediaCacheService::complete_file(std::string_view url,
                                                         const CacheDir& cache_dir) {
    const auto active = _core->active_status(url, cache_dir);
    if (!active) return _core->store->complete_file(url, cache_dir);
    if (!active->complete) return std::nullopt;
    fs::path p = active->data_path && !active->data_path->empty()
                     ? *active->data_path
                     : cache_paths(url, cache_dir).first;
    if (!data_image_is_complete(p, active->size)) return std::nullopt;
    return p;
}

MediaCacheStatus MediaCacheService::prefix_info(std::string_view url,
                                                const CacheDir& cache_dir) const {
    MediaCacheStatus st = status(url, cache_dir);
    // Worked out before the call below, which moves st away. A status without a path falls back to
    // the one derived from the url.
    const fs::path p = st.data_path && !st.data_path->empty() ? *st.data_path
                                                              : cache_paths(url, cache_dir).first;
    return with_cached_prefix(std::move(st), p);
}

MediaCachePolicy MediaCacheService::configure_policy(std::optional<std::int64_t> max_bytes,
                                                     std::optional<std::int64_t> retention_days) {
    return _core->store->configure(max_bytes, retention_days);
}

MediaCachePolicy MediaCacheService::policy() const { return _core->store->policy(); }

std::int64_t MediaCacheService::size_bytes(const CacheDir& cache_dir) const {
    return _core->store->size_bytes(cache_dir);
}

MediaCacheClearResult MediaCacheService::clear(std::optional<std::vector<std::string>> urls,
                                               const CacheDir& cache_dir,
                                               const std::vector<std::string>& keep_urls) {
    MediaCacheClearOptions o;
    // urls is empty after this move, so the later call reads o.urls.
    o.urls = std::move(urls);
    o.cache_dir = cache_dir;
    o.keep_urls = keep_urls;
    o.active_urls = _core->active_urls(cache_dir);
    o.active_data_paths = _core->live_data_paths();
    // A cleared entry is asked of the server afresh when it is next opened.
    _core->forget_cleared_heads(o.urls, cache_dir, keep_urls);
    return _core->store->clear(o);
}

std::int64_t MediaCacheService::trim(const MediaCacheTrimRequest& request) {
    MediaCacheTrimOptions o;
    o.cache_dir = request.cache_dir;
    o.max_bytes = request.max_bytes;
    o.max_age_days = request.max_age_days;
    o.keep_urls = request.keep_urls;
    o.active_urls = _core->active_urls(request.cache_dir);
    o.active_data_paths = _core->live_data_paths();
    return _core->store->trim(o);
}

int MediaCacheService::retry_pending_deletions() { return _core->retry_pending_deletions(); }

void MediaCacheService::maybe_trim(const CacheDir& cache_dir) {
    // Linux would let the periodic trim delete a file a session is filling; spare live entries.
    _core->store->maybe_trim(cache_dir, _core->active_urls(cache_dir), _core->live_data_paths());
}

bool MediaCacheService::is_position_window_cached(std::string_view url, double position_sec,
                                                  double duration_sec,
                                                  const PositionWindowOptions& o) const {
    const MediaCacheStatus st = status(url, o.cache_dir);
    if (st.empty()) return false;
    ByteWindowOptions w;
    w.window_sec = o.window_sec;
    w.pre_window_sec = o.pre_window_sec;
    w.minimum_bytes = o.minimum_bytes;
    // Uses the entry's own chunk size, so the window matches the one buffer_position_window
    // fetches for the same options.
    w.chunk_size = st.chunk_size > 0 ? st.chunk_size : DEFAULT_MEDIA_CACHE_CHUNK_BYTES;
    const auto [start, end] = byte_window_for_position(st.size, position_sec, duration_sec, w);
    // The window must lie within a single range: [0, 50) and [50, 100) listed separately do not
    // count for [40, 60).
    for (const auto& [r0, r1] : st.ranges)
        if (r0 <= start && r1 >= end) return true;
    return false;
}

// Blocks until the window is cached. If the download throws, the lease's destructor gives the
// session back.
MediaCacheStatus MediaCacheService::buffer_position_window(std::string_view url,
                                                           double position_sec,
                                                           double duration_sec,
                                                           const PositionWindowOptions& o) {
    MediaCacheOpenOptions oo;
    oo.cache_dir = o.cache_dir;
    // Primes at the start of the file, where the window begins with the first chunk anyway. The
    // negated test also sends a NaN there, as byte_window_for_position treats it as position 0.
    oo.prime_first_chunk = !(position_sec > 0.0);
    auto lease = open(url, oo);
    ByteWindowOptions w;
    w.window_sec = o.window_sec;
    w.pre_window_sec = o.pre_window_sec;
    w.minimum_bytes = o.minimum_bytes;
    w.chunk_size = lease->chunk_size();
    const auto [start, end] = byte_window_for_position(lease->size(), position_sec, duration_sec, w);
    MediaCacheRangeOptions ro;
    ro.priority = o.priority;
    ro.cancel = o.cancel;
    lease->ensure_range(start, end, ro);
    // Read while the lease still holds the session open, so it includes the range just fetched.
    MediaCacheStatus st = lease->status();
    lease->close();
    return st;
}

void MediaCacheService::close() { _core->close(); }

}  // namespace vantoli
