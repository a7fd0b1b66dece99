// The metadata service and its scan worker pool.

#include "vantoli/services/playlist/metadata_service.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "vantoli/core/id_table.h"
#include "vantoli/core/media_ref.h"
#include "vantoli/core/task_group.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/playlist/playlists_shared_blocks.h"

namespace vantoli {

namespace {

// One queued scan request, or a stop marker (track id 0).
struct Request {
    int priority = 0;
    std::uint64_t seq = 0;
    std::int64_t track_id = 0;
    QString path;
};

struct Later {
    bool operator()(const Request& a, const Request& b) const {
        return a.priority != b.priority ? a.priority > b.priority : a.seq > b.seq;
    }
};

// A queue or table emptied of this many places and more gives its room back: one that held a
// large import's tracks would otherwise keep that room for the whole session.
constexpr std::size_t KEEP_ROOM = 4096;

// An unbounded priority queue on which workers wait without a time limit.
class RequestQueue {
public:
    void push(std::vector<Request>&& batch) {
        if (batch.empty()) return;
        {
            // No room is reserved for the batch: reserving just enough each time would move the
            // whole queue at every batch of a large import, under the lock the workers wait on.
            std::lock_guard lock(_m);
            for (auto& r : batch) {
                _heap.push_back(std::move(r));
                std::push_heap(_heap.begin(), _heap.end(), Later{});
            }
        }
        if (batch.size() == 1)
            _cv.notify_one();
        else
            _cv.notify_all();
    }
    Request pop() {
        std::unique_lock lock(_m);
        _cv.wait(lock, [this] { return !_heap.empty(); });
        std::pop_heap(_heap.begin(), _heap.end(), Later{});
        Request r = std::move(_heap.back());
        _heap.pop_back();
        if (_heap.empty() && _heap.capacity() > KEEP_ROOM) std::vector<Request>().swap(_heap);
        return r;
    }
    std::size_t capacity() const {
        std::lock_guard lock(_m);
        return _heap.capacity();
    }

private:
    mutable std::mutex _m;
    std::condition_variable _cv;
    std::vector<Request> _heap;  // a heap by Later: the next request at the front
};

// A table emptied after it held many entries is replaced by a small one.
template <typename V>
void let_go_if_emptied(IdTable<V>& table) {
    if (table.empty() && table.capacity() > KEEP_ROOM) table.clear();
}

void call_quietly(const std::function<void()>& fn, const LoggerPtr& logger) {
    if (!fn) return;
    try {
        fn();
    } catch (const std::exception& e) {
        log_line(logger, LogLevel::Warning, "[metadata] ", std::string("notify failed: ") + e.what());
    } catch (...) {
        log_line(logger, LogLevel::Warning, "[metadata] ", "notify failed");
    }
}

}  // namespace

// ---- Scanner ------------------------------------------------------------------------------------

struct Scanner::State {
    std::shared_ptr<Extractor> extractor;
    OnEntry on_entry;
    OnDone on_done;
    LoggerPtr logger;
    TaskGroup workers;
    RequestQueue queue;
    std::atomic<std::uint64_t> seq{0};

    // Pending, the counters and the forgetting below; taken before the queue's own lock.
    mutable std::mutex lock;
    // The live request of each waiting track: its queue entry is the one numbered `seq`.
    struct Live {
        int priority = 0;
        std::uint64_t seq = 0;
    };
    // Tables the bus thread fills by the hundred thousand in an import, under the lock the
    // workers wait on: they grow a few places per put, never all at once.
    IdTable<Live> pending;
    std::int64_t queued = 0;
    std::int64_t inflight = 0;
    std::int64_t done = 0;
    std::int64_t errors = 0;
    int started = 0;
    // Scans in flight per track; an entry goes when its last scan is settled.
    std::unordered_map<std::int64_t, int> scanning;
    // A forgotten track with scans in flight: the results of its requests numbered below this
    // are thrown away. Goes with the track's last scan in flight.
    std::unordered_map<std::int64_t, std::uint64_t> forgotten_below;
    // Results being handed to `on_entry` now, per track; `forget` waits on `delivered` until
    // none of its tracks has one.
    std::unordered_map<std::int64_t, int> delivering;
    std::condition_variable delivered;

    explicit State(LoggerPtr l) : logger(l), workers(CancelToken(), l) {}

    bool stopping() const { return workers.token().cancelled(); }

    // Under `lock`: whether the result of request `r` is still wanted; if so it counts as being
    // delivered until `settle`.
    bool begin_delivery(const Request& r) {
        const auto f = forgotten_below.find(r.track_id);
        if (f != forgotten_below.end() && r.seq < f->second) return false;
        ++delivering[r.track_id];
        return true;
    }

    void settle(std::int64_t id, bool delivered_result, bool failed) {
        std::lock_guard lk(lock);
        if (failed) ++errors;
        --inflight;
        ++done;
        if (delivered_result) {
            const auto d = delivering.find(id);
            if (d != delivering.end() && --d->second <= 0) {
                delivering.erase(d);
                delivered.notify_all();
            }
        }
        const auto sc = scanning.find(id);
        if (sc != scanning.end() && --sc->second <= 0) {
            scanning.erase(sc);
            forgotten_below.erase(id);
        }
    }

    static void run(const std::shared_ptr<State>& self, const CancelToken& stop) {
        while (!stop.cancelled()) {
            Request r = self->queue.pop();
            if (r.track_id <= 0) continue;  // a stop marker
            {
                std::lock_guard lk(self->lock);
                const auto it = self->pending.find(r.track_id);
                if (it == self->pending.end() || it->second.seq != r.seq)
                    continue;  // replaced by a newer request, taken, or forgotten
                self->pending.erase(it);
                let_go_if_emptied(self->pending);
                if (self->queued > 0) --self->queued;
                ++self->inflight;
                ++self->scanning[r.track_id];
            }
            std::optional<MetadataEntry> entry;
            try {
                const ScanStopScope scope(stop);
                entry = self->extractor->extract(r.track_id, r.path);
            } catch (const std::exception& e) {
                log_line(self->logger, LogLevel::Warning, "[metadata] ",
                         "scan of track " + std::to_string(r.track_id) + " failed: " + e.what());
            } catch (...) {
                log_line(self->logger, LogLevel::Warning, "[metadata] ",
                         "scan of track " + std::to_string(r.track_id) + " failed");
            }
            bool failed = !entry;
            bool delivering = false;
            if (entry) {
                std::lock_guard lk(self->lock);
                delivering = self->begin_delivery(r);
            }
            if (delivering) {
                try {
                    self->on_entry(std::move(*entry));
                } catch (const std::exception& e) {
                    failed = true;
                    log_line(self->logger, LogLevel::Warning, "[metadata] ",
                             std::string("storing a scan failed: ") + e.what());
                } catch (...) {
                    failed = true;
                    log_line(self->logger, LogLevel::Warning, "[metadata] ", "storing a scan failed");
                }
            }
            self->settle(r.track_id, delivering, failed);
            call_quietly(self->on_done, self->logger);
        }
    }
};

Scanner::Scanner(std::shared_ptr<Extractor> extractor, OnEntry on_entry, int workers,
                 OnDone on_done, LoggerPtr logger)
    : _state(std::make_shared<State>(logger)), _wn(workers > 0 ? workers : 1) {
    _state->extractor = std::move(extractor);
    _state->on_entry = std::move(on_entry);
    _state->on_done = std::move(on_done);
}

Scanner::~Scanner() { stop(0.0); }

void Scanner::start() {
    for (int i = 0; i < _wn; ++i) {
        // The thread holds the state for its whole life, so nothing it touches can go away.
        auto state = _state;
        if (!_state->workers.start("meta-scan-" + std::to_string(i),
                                   [state](const CancelToken& stop) { State::run(state, stop); }))
            return;
        std::lock_guard lk(_state->lock);
        ++_state->started;
    }
}

void Scanner::stop(double timeout_sec) {
    _state->workers.cancel_all();
    int n = 0;
    {
        std::lock_guard lk(_state->lock);
        n = _state->started;
    }
    std::vector<Request> markers;
    for (int i = 0; i < n; ++i) markers.push_back(Request{STOP_PRIORITY, _state->seq++, 0, {}});
    _state->queue.push(std::move(markers));
    if (timeout_sec > 0 && n > 0) _state->workers.join_for(timeout_sec * n);
}

void Scanner::enqueue_many(const std::vector<ScanItem>& items, int priority) {
    std::lock_guard lk(_state->lock);
    State& s = *_state;
    if (s.queued == 0 && s.inflight == 0 && s.pending.empty()) {
        s.done = 0;
        s.errors = 0;
    }
    std::vector<Request> batch;
    batch.reserve(items.size());
    for (const auto& [id, path] : items) {
        if (id <= 0 || path.isEmpty()) continue;
        const auto it = s.pending.find(id);
        std::uint64_t seq = 0;
        if (it == s.pending.end()) {
            seq = s.seq++;
            s.pending[id] = State::Live{priority, seq};
            ++s.queued;
        } else if (it->second.priority > priority) {
            seq = s.seq++;
            it->second = {priority, seq};  // the older queue entry is dropped when it comes up
        } else {
            continue;
        }
        batch.push_back(Request{priority, seq, id, path});
    }
    s.queue.push(std::move(batch));
}

void Scanner::forget(const std::vector<std::int64_t>& track_ids) {
    State& s = *_state;
    std::unique_lock lk(s.lock);
    // Every request numbered from here on was made after the forget.
    const std::uint64_t mark = s.seq.load();
    std::vector<std::int64_t> wait_for;
    for (const std::int64_t id : track_ids) {
        // The queue entry stays and is dropped as stale when it comes up.
        if (s.pending.erase(id) && s.queued > 0) --s.queued;
        let_go_if_emptied(s.pending);
        if (s.scanning.count(id)) s.forgotten_below[id] = mark;
        if (s.delivering.count(id)) wait_for.push_back(id);
    }
    // A result handed over before the mark may still be on its way into the store.
    s.delivered.wait(lk, [&] {
        return std::none_of(wait_for.begin(), wait_for.end(),
                            [&](std::int64_t id) { return s.delivering.count(id) != 0; });
    });
}

std::vector<std::int64_t> Scanner::idle_among(const std::vector<std::int64_t>& track_ids) const {
    std::vector<std::int64_t> out;
    std::lock_guard lk(_state->lock);
    for (const std::int64_t id : track_ids)
        if (!_state->pending.count(id) && !_state->scanning.count(id)) out.push_back(id);
    return out;
}

std::size_t Scanner::room_held() const {
    std::size_t room = _state->queue.capacity();
    std::lock_guard lk(_state->lock);
    return room + _state->pending.capacity();
}

ScanStats Scanner::stats() const {
    std::lock_guard lk(_state->lock);
    return ScanStats{_state->queued, _state->inflight, _state->done, _state->errors};
}

// ---- MetadataService ---------------------------------------------------------------------------

TakenChanges MetadataScanner::take_changes(int limit) {
    TakenChanges out;
    out.ids = pop_changed_ids(limit);
    if (out.ids.empty()) return out;
    out.keys = get_sort_keys_items(out.ids);
    out.rows = rows_of<ListMetaItem>(get_batch(out.ids, PROJECTION_LIST_ITEMS, {}));
    return out;
}

struct MetadataService::Core {
    mutable std::mutex lock;  // entries, versions and the changed list
    // Grown a few places per put (a store's, a seed's), so neither a worker storing a result
    // nor the bus thread seeding an import's versions holds the lock for a whole table's move.
    IdTable<std::shared_ptr<const MetadataEntry>> entries;
    IdTable<std::int64_t> ver;
    std::deque<std::int64_t> changed;
    // Entries a take handed out, freed by the next worker that stores a result: they were made
    // on the workers, and the bus thread freeing them by the thousand would wait on the
    // workers' own allocations.
    std::vector<std::shared_ptr<const MetadataEntry>> handed_out;
    // The blocks the takes copy their texts and keys into, kept from one take to the next:
    // while an import is scanned a take has a row or two, and a block of its own each time
    // would cost more than its values, kept for the session among the flush's passing
    // allocations.
    SharedBlocks<char16_t> row_texts;
    SharedBlocks<char> row_keys;

    mutable std::mutex notify_lock;  // only guards swapping the callback
    std::shared_ptr<const std::function<void()>> notify;
    LoggerPtr logger;

    void wake() const {
        std::shared_ptr<const std::function<void()>> cb;
        {
            std::lock_guard lk(notify_lock);
            cb = notify;
        }
        if (cb) call_quietly(*cb, logger);
    }

    void on_scanned(MetadataEntry e) {
        // Keys and the stored object first, outside the lock: a failure here stores nothing, and
        // the workers and the bus thread share the lock for every result.
        e.sk_trackno = build_sort_key_trackno(e.artist, e.title, e.album, e.disc_no, e.track_no);
        e.sk_artist_title =
            build_sort_key_artist_title(e.artist, e.title, e.album, e.disc_no, e.track_no);
        e.sk_title = build_sort_key_title(e.artist, e.title, e.album, e.disc_no, e.track_no);
        const std::int64_t id = e.track_id;
        auto stored = std::make_shared<MetadataEntry>(std::move(e));
        std::shared_ptr<const MetadataEntry> replaced;
        std::vector<std::shared_ptr<const MetadataEntry>> to_free;
        {
            std::lock_guard lk(lock);
            std::int64_t& v = ver[id];
            stored->ver = ++v;
            std::shared_ptr<const MetadataEntry>& slot = entries[id];
            replaced = std::move(slot);
            slot = std::move(stored);
            changed.push_back(id);
            to_free.swap(handed_out);
        }
        to_free.clear();
        wake();
    }

    std::shared_ptr<const MetadataEntry> find(std::int64_t id) const {
        const auto it = entries.find(id);
        return it ? it->second : nullptr;
    }
};

int MetadataService::default_workers(int processors) {
    const int count = processors > 0 ? processors : 2;
    if (count < 4) return 2;
    return std::max(2, count / 2);
}

MetadataService::MetadataService(int workers) : MetadataService(nullptr, workers) {}

MetadataService::MetadataService(std::shared_ptr<Extractor> extractor, int workers,
                                 LoggerPtr logger)
    : _workers(workers > 0 ? workers
                           : default_workers(static_cast<int>(std::thread::hardware_concurrency()))),
      _core(std::make_shared<Core>()) {
    _core->logger = logger;
    if (!extractor) extractor = std::make_shared<TamselExtractor>();
    const std::shared_ptr<Core> core = _core;
    _scanner = std::make_unique<Scanner>(
        std::move(extractor), [core](MetadataEntry e) { core->on_scanned(std::move(e)); },
        _workers, [core] { core->wake(); }, logger);
}

MetadataService::~MetadataService() {
    stop();
    std::lock_guard lk(_core->notify_lock);
    _core->notify.reset();
}

bool MetadataService::started() const {
    std::lock_guard lk(_life);
    return _started;
}

bool MetadataService::stopped() const {
    std::lock_guard lk(_life);
    return _stopped;
}

void MetadataService::start() {
    {
        std::lock_guard lk(_life);
        if (_started || _stopped) return;
        _started = true;
    }
    _scanner->start();
}

void MetadataService::stop() {
    {
        std::lock_guard lk(_life);
        if (_stopped) return;
        _stopped = true;
    }
    _scanner->stop();
}

void MetadataService::set_notify(std::function<void()> cb) {
    auto next = cb ? std::make_shared<const std::function<void()>>(std::move(cb)) : nullptr;
    std::lock_guard lk(_core->notify_lock);
    _core->notify = std::move(next);
}

void MetadataService::ensure_versions_at_least(const std::vector<VersionFloor>& items) {
    std::lock_guard lk(_core->lock);
    for (const auto& [id, version] : items) {
        if (id <= 0 || version <= 0) continue;
        std::int64_t& v = _core->ver[id];
        if (version > v) v = version;
    }
}

void MetadataService::enqueue_scan(const std::vector<ScanItem>& items, int priority) {
    _scanner->enqueue_many(items, priority);
    _core->wake();
}

std::vector<std::int64_t> MetadataService::pop_changed_ids(int limit) {
    std::lock_guard lk(_core->lock);
    auto& changed = _core->changed;
    const std::size_t n =
        limit <= 0 ? changed.size() : std::min(changed.size(), static_cast<std::size_t>(limit));
    std::vector<std::int64_t> out(changed.begin(), changed.begin() + static_cast<std::ptrdiff_t>(n));
    changed.erase(changed.begin(), changed.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

TakenChanges MetadataService::take_changes(int limit) {
    TakenChanges out = _take_changes(limit);
    if (out.ids.empty()) return out;
    // The version counts of the tracks handed out go too, where nothing more of a track is on
    // its way: a scan queued later is seeded from the track's record first. The pool is asked
    // with the store's lock let go, and a result stored meanwhile keeps its track's count.
    const std::vector<std::int64_t> idle = _scanner->idle_among(out.ids);
    std::lock_guard lk(_core->lock);
    for (const std::int64_t id : idle)
        if (!_core->entries.count(id)) _core->ver.erase(id);
    let_go_if_emptied(_core->ver);
    return out;
}

TakenChanges MetadataService::_take_changes(int limit) {
    TakenChanges out;
    std::lock_guard lk(_core->lock);
    auto& changed = _core->changed;
    const std::size_t n = limit <= 0 ? changed.size() : std::min(changed.size(), static_cast<std::size_t>(limit));
    out.ids.assign(changed.begin(), changed.begin() + static_cast<std::ptrdiff_t>(n));
    changed.erase(changed.begin(), changed.begin() + static_cast<std::ptrdiff_t>(n));
    // Rows of all first, then the entries go: an id listed twice gets its row twice.
    std::vector<std::pair<std::int64_t, const MetadataEntry*>> found;
    found.reserve(n);
    for (const std::int64_t id : out.ids) {
        const auto it = _core->entries.find(id);
        if (it != _core->entries.end() && it->second->ver > 0) found.emplace_back(id, it->second.get());
    }
    _make_rows(found, _core->row_texts, _core->row_keys, out);
    for (const std::int64_t id : out.ids) {
        const auto it = _core->entries.find(id);
        if (it == _core->entries.end()) continue;
        _core->handed_out.push_back(std::move(it->second));
        _core->entries.erase(it);
    }
    let_go_if_emptied(_core->entries);
    return out;
}

std::vector<SortKeysItem> MetadataService::get_sort_keys_items(const std::vector<std::int64_t>& ids) {
    std::vector<SortKeysItem> out;
    out.reserve(ids.size());
    std::lock_guard lk(_core->lock);
    for (const std::int64_t id : ids) {
        const auto e = _core->find(id);
        if (!e || e->ver <= 0) continue;
        out.push_back(SortKeysItem{id, e->sk_trackno, e->sk_artist_title, e->sk_title, e->ver});
    }
    return out;
}

std::vector<MetadataRow> MetadataService::get_batch(const std::vector<std::int64_t>& ids, int projection,
                                                    const std::vector<VersionFloor>& if_newer_than) {
    std::unordered_map<std::int64_t, std::int64_t> newer;
    for (const auto& [id, v] : if_newer_than) newer[id] = v;
    std::vector<MetadataRow> out;
    out.reserve(ids.size());
    std::lock_guard lk(_core->lock);
    for (const std::int64_t id : ids) {
        const auto e = _core->find(id);
        if (!e) continue;
        const auto known = newer.find(id);
        if (e->ver <= (known == newer.end() ? 0 : known->second)) continue;
        if (projection == PROJECTION_LIST_ITEMS)
            out.emplace_back(ListMetaItem{id, e->ver, e->title, e->artist, e->album, e->dur_ms,
                                          e->sample_rate, e->bitrate, e->channels, e->file_size,
                                          e->ext, e->cover_ref});
        else if (projection == PROJECTION_SORT_KEYS)
            out.emplace_back(SortKeysItem{id, e->sk_trackno, e->sk_artist_title, e->sk_title, e->ver});
        else
            out.emplace_back(SummaryItem{id, e->ver, e->title, e->artist, e->album, e->dur_ms,
                                         e->track_no, e->disc_no, e->cover_ref, e->sk_artist_title});
    }
    return out;
}

void MetadataService::forget_tracks(const std::vector<std::int64_t>& track_ids) {
    if (track_ids.empty()) return;
    // The pool first: once it returns, no result of these tracks reaches the store, so what the
    // store holds of them now is all there is to drop.
    _scanner->forget(track_ids);
    const std::unordered_set<std::int64_t> gone(track_ids.begin(), track_ids.end());
    std::lock_guard lk(_core->lock);
    for (const std::int64_t id : gone) {
        _core->entries.erase(id);
        _core->ver.erase(id);
    }
    std::erase_if(_core->changed, [&](std::int64_t id) { return gone.count(id) != 0; });
}

ScanStats MetadataService::stats() { return _scanner->stats(); }

// The texts are made anew on the taking thread, or shared with the row before when equal (a
// book's chapters mostly share their artist, album and format, and often their keys): the taker
// keeps them for the session. The takes' new texts fill shared blocks, and their keys others:
// one allocation each for a value of a few bytes would cost more than the value, and the
// workers' own copies, among the passing allocations of their scans, would keep the workers'
// memory from ever going back.
void MetadataService::_make_rows(const std::vector<std::pair<std::int64_t, const MetadataEntry*>>& found,
                                 SharedBlocks<char16_t>& texts, SharedBlocks<char>& keys, TakenChanges& out) {
    // The texts and keys of an entry, and where each goes in its row.
    static constexpr std::array text_from{&MetadataEntry::title, &MetadataEntry::artist, &MetadataEntry::album,
                                          &MetadataEntry::ext, &MetadataEntry::cover_ref};
    static constexpr std::array text_to{&ListMetaItem::title, &ListMetaItem::artist, &ListMetaItem::album,
                                        &ListMetaItem::ext, &ListMetaItem::cover_ref};
    static constexpr std::array key_from{&MetadataEntry::sk_trackno, &MetadataEntry::sk_artist_title,
                                         &MetadataEntry::sk_title};
    static constexpr std::array key_to{&SortKeysItem::sk_trackno, &SortKeysItem::sk_artist_title,
                                       &SortKeysItem::sk_title};
    out.keys.reserve(found.size());
    out.rows.reserve(found.size());
    for (std::size_t k = 0; k < found.size(); ++k) {
        const auto [id, e] = found[k];
        const MetadataEntry* before = k > 0 ? found[k - 1].second : nullptr;
        ListMetaItem row{id, e->ver, {}, {}, {}, e->dur_ms, e->sample_rate, e->bitrate, e->channels, e->file_size, {}, {}};
        SortKeysItem key{id, {}, {}, {}, e->ver};
        for (std::size_t f = 0; f < text_from.size(); ++f) {
            const QString& v = e->*text_from[f];
            row.*text_to[f] = before && v == before->*text_from[f]
                                  ? out.rows.back().*text_to[f]
                                  : texts.copy(reinterpret_cast<const char16_t*>(v.constData()), static_cast<std::size_t>(v.size()));
        }
        for (std::size_t f = 0; f < key_from.size(); ++f) {
            const QByteArray& v = e->*key_from[f];
            key.*key_to[f] = before && v == before->*key_from[f] ? out.keys.back().*key_to[f]
                                                                 : keys.copy(v.constData(), static_cast<std::size_t>(v.size()));
        }
        out.rows.push_back(std::move(row));
        out.keys.push_back(std::move(key));
    }
    texts.settle();
    keys.settle();
}

std::size_t MetadataService::stored_entries() const {
    std::lock_guard lk(_core->lock);
    return _core->entries.size();
}

std::size_t MetadataService::kept_versions() const {
    std::lock_guard lk(_core->lock);
    return _core->ver.size();
}

std::size_t MetadataService::scan_room_held() const { return _scanner->room_held(); }

std::shared_ptr<const MetadataEntry> MetadataService::entry_for_track_id(std::int64_t track_id) const {
    std::lock_guard lk(_core->lock);
    return _core->find(track_id);
}

bool MetadataService::sort_key_ready(std::int64_t track_id, int mode) const {
    std::lock_guard lk(_core->lock);
    const auto e = _core->find(track_id);
    if (!e || e->ver <= 0) return false;
    if (mode == 1) return !e->sk_trackno.isEmpty();
    if (mode == 3) return !e->sk_title.isEmpty();
    return !e->sk_artist_title.isEmpty();
}

MetadataEntry MetadataService::force_read_cover(std::int64_t track_id, const QString& path) {
    const auto cached = entry_for_track_id(track_id);
    MetadataEntry out;
    try {
        // An address holds no cover the read could take, nor an artist or album (save an
        // archive's download link, whose item record names them): reading it would only ask its
        // server again, beside the playback of the same file, for nothing the lookup uses.
        const QString address = strip_blanks(parse_media_ref(path).base_path);
        if (describe_media_source(address).is_network() && !TamselExtractor::_archive_download_ref(address))
            out = MetadataEntry(track_id, path);
        else
            out = TamselExtractor(true, _core->logger).extract(track_id, path);
    } catch (const std::exception& e) {
        log_line(_core->logger, LogLevel::Warning, "[metadata] ",
                 std::string("cover read failed: ") + e.what());
        out = MetadataEntry(track_id, path);
    }
    if (cached) {
        // The list shows the stored texts; a fresh read must not make the playing row jump.
        out.title = cached->title;
        out.artist = cached->artist;
        out.album = cached->album;
    }
    return out;
}

}  // namespace vantoli
