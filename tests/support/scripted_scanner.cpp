/*
 * Serves rows, sort keys and covers from maps under one mutex, and can fill the first two from a
 * worker loop. `enqueue_scan` queues items by priority and arrival; `_work` takes the first, calls
 * the reader, stores the result under a new version and lists the id as changed. The notified side
 * drains those ids with `pop_changed_ids` and fetches the data with `get_batch` or
 * `get_sort_keys_items`. Reader, notify callback and cover gate run with the mutex released, so
 * they may call back in. `set_reader` has to come before the scans it should read, since earlier
 * ones are not queued.
 */
#include "scripted_scanner.h"

#include <chrono>
#include <stdexcept>

namespace vantoli {

ScriptedScanner::~ScriptedScanner() {
    _stop_worker();
}

void ScriptedScanner::set_reader(Reader reader) {
    {
        std::lock_guard lk(_m);
        _reader = std::move(reader);
        // Cleared before the thread starts, because `_work` returns as soon as it sees the flag
        // set.
        _worker_stop = false;
    }
    // With the worker already running, a further call only swaps the reader, which takes effect
    // from the next item.
    if (!_worker.started()) _worker.start("scripted-scan", [this] { _work(); });
}

void ScriptedScanner::hold() {
    std::lock_guard lk(_m);
    _held = true;
}

void ScriptedScanner::release() {
    {
        std::lock_guard lk(_m);
        _held = false;
    }
    _cv.notify_all();
}

bool ScriptedScanner::wait_idle(double seconds) const {
    std::unique_lock lk(_m);
    // An item leaves the queue before it is read, so the in-flight count is needed as well. While
    // scans are held with items queued, this runs into the timeout.
    return _cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return _queue.empty() && _inflight == 0; });
}

std::vector<std::pair<std::int64_t, int>> ScriptedScanner::reads() const {
    std::lock_guard lk(_m);
    return _reads;
}

void ScriptedScanner::_stop_worker() {
    {
        std::lock_guard lk(_m);
        // The worker looks at the flag only between items: a read under way is still finished and
        // stored, and what is queued stays unread.
        _worker_stop = true;
    }
    _cv.notify_all();
    if (_worker.started()) _worker.join_for(HANG_GUARD_SEC);
}

void ScriptedScanner::_work() {
    std::unique_lock lk(_m);
    for (;;) {
        _cv.wait(lk, [&] { return _worker_stop || (!_held && !_queue.empty()); });
        if (_worker_stop) return;
        // The map is sorted by (priority, arrival): keys (5,1), (0,2), (5,3) are taken as (0,2),
        // (5,1), (5,3).
        const auto first = _queue.begin();
        const ScanItem item = first->second;
        _reads.emplace_back(item.first, first->first.first);
        _queued_at.erase(item.first);
        _queue.erase(first);
        ++_inflight;
        _reading = item.first;
        _drop_reading = false;
        // Copied because `set_reader` may replace the member while the read runs unlocked.
        Reader reader = _reader;
        lk.unlock();
        std::optional<Read> got;
        try {
            got = reader(item.first, item.second);
        } catch (...) {
            got.reset();  // a reader that throws is a failed read
        }
        lk.lock();
        _reading = 0;
        // A track forgotten during its read leaves nothing behind and is not counted as an error
        // either.
        if (_drop_reading) got.reset();
        if (got) {
            const std::int64_t ver = ++_versions[item.first];
            got->list.track_id = got->keys.track_id = item.first;
            got->list.ver = got->keys.ver = ver;
            _lists[item.first] = got->list;
            _keys[item.first] = got->keys;
            _changed.push_back(item.first);
            // `_notify_now` locks the same non-recursive mutex. At this first notification the
            // read still counts as in flight.
            lk.unlock();
            _notify_now();
            lk.lock();
        } else if (!_drop_reading) {
            ++_errors;
        }
        --_inflight;
        ++_done;
        lk.unlock();
        _cv.notify_all();
        // Sent after the counters moved, so a listener can see the finished batch in `stats`; for
        // a failed read it is the only notification.
        _notify_now();
        lk.lock();
    }
}

int ScriptedScanner::starts() const {
    std::lock_guard lk(_m);
    return _starts;
}

int ScriptedScanner::stops() const {
    std::lock_guard lk(_m);
    return _stops;
}

std::vector<std::vector<VersionFloor>> ScriptedScanner::floors() const {
    std::lock_guard lk(_m);
    return _floors;
}

std::vector<ScriptedScanner::Enqueued> ScriptedScanner::enqueued() const {
    std::lock_guard lk(_m);
    return _enqueued;
}

int ScriptedScanner::notifications() const {
    std::lock_guard lk(_m);
    return _notifications;
}

void ScriptedScanner::store(const ListMetaItem& list, const SortKeysItem& keys) {
    {
        std::lock_guard lk(_m);
        _lists[list.track_id] = list;
        _keys[keys.track_id] = keys;
        _changed.push_back(list.track_id);
    }
    _notify_now();
}

void ScriptedScanner::set_cover_entry(std::int64_t track_id, const MetadataEntry& entry) {
    std::lock_guard lk(_m);
    _covers[track_id] = entry;
}

void ScriptedScanner::set_cover_failure(bool fail) {
    std::lock_guard lk(_m);
    _cover_failure = fail;
}

void ScriptedScanner::start() {
    std::lock_guard lk(_m);
    ++_starts;
}

void ScriptedScanner::stop() {
    {
        std::lock_guard lk(_m);
        ++_stops;
    }
    _stop_worker();
}

void ScriptedScanner::set_notify(std::function<void()> cb) {
    std::lock_guard lk(_m);
    _notify = std::move(cb);
}

void ScriptedScanner::ensure_versions_at_least(const std::vector<VersionFloor>& items) {
    std::lock_guard lk(_m);
    _floors.push_back(items);
    // Floors only raise a version: a floor of 5 leaves 9 alone, while 12 lifts it to 12 and the
    // next read is stored as 13.
    for (const auto& [tid, ver] : items)
        if (tid > 0 && _versions[tid] < ver) _versions[tid] = ver;
}

void ScriptedScanner::enqueue_scan(const std::vector<ScanItem>& items, int priority) {
    {
        std::lock_guard lk(_m);
        _enqueued.push_back({items, priority});
        if (_reader) {
            // Counters restart only when nothing is pending, so scans added to a running batch add
            // to its counts.
            if (_queue.empty() && _inflight == 0) {
                _done = 0;
                _errors = 0;
            }
            for (const ScanItem& item : items) {
                if (item.first <= 0 || item.second.isEmpty()) continue;
                if (auto at = _queued_at.find(item.first); at != _queued_at.end()) {
                    // A track is queued at most once. Queued at 5 and asked again at 5 or 9, it
                    // keeps its place and path; asked at 1, it is requeued with the new path and
                    // arrival number.
                    if (at->second.first <= priority) continue;
                    _queue.erase(at->second);
                    _queued_at.erase(at);
                }
                const std::pair<int, std::uint64_t> key{priority, ++_arrivals};
                _queue.emplace(key, item);
                _queued_at[item.first] = key;
            }
        }
    }
    _cv.notify_all();
    _notify_now();
}

std::vector<std::int64_t> ScriptedScanner::pop_changed_ids(int limit) {
    std::lock_guard lk(_m);
    std::vector<std::int64_t> out;
    // A limit of 0 or less takes everything. An id stored twice since the last call comes out
    // twice.
    while (!_changed.empty() && (limit <= 0 || static_cast<int>(out.size()) < limit)) {
        out.push_back(_changed.front());
        _changed.pop_front();
    }
    return out;
}

std::vector<SortKeysItem> ScriptedScanner::get_sort_keys_items(const std::vector<std::int64_t>& ids) {
    std::lock_guard lk(_m);
    std::vector<SortKeysItem> out;
    for (auto id : ids)
        if (auto it = _keys.find(id); it != _keys.end()) out.push_back(it->second);
    return out;
}

std::vector<MetadataRow> ScriptedScanner::get_batch(const std::vector<std::int64_t>& ids, int projection,
                                                    const std::vector<VersionFloor>& if_newer_than) {
    std::lock_guard lk(_m);
    std::map<std::int64_t, std::int64_t> known(if_newer_than.begin(), if_newer_than.end());
    std::vector<MetadataRow> out;
    for (auto id : ids) {
        auto it = _lists.find(id);
        if (it == _lists.end()) continue;
        auto k = known.find(id);
        // Without a floor the known version counts as 0. With a floor of 3, version 3 is left out
        // and version 4 is returned.
        if (it->second.ver <= (k == known.end() ? 0 : k->second)) continue;
        const ListMetaItem& l = it->second;
        const SortKeysItem keys = _keys.count(id) ? _keys.at(id) : SortKeysItem{id, {}, {}, {}, l.ver};
        if (projection == PROJECTION_LIST_ITEMS)
            out.emplace_back(l);
        else if (projection == PROJECTION_SORT_KEYS)
            out.emplace_back(keys);
        else  // this scanner keeps no track or disc numbers
            out.emplace_back(SummaryItem{id, l.ver, l.title, l.artist, l.album, l.dur_ms, 0, 0, l.cover_ref,
                                         keys.sk_artist_title});
    }
    return out;
}

void ScriptedScanner::forget_tracks(const std::vector<std::int64_t>& track_ids) {
    std::lock_guard lk(_m);
    _forgotten.insert(_forgotten.end(), track_ids.begin(), track_ids.end());
    for (const std::int64_t id : track_ids) {
        if (auto at = _queued_at.find(id); at != _queued_at.end()) {
            _queue.erase(at->second);
            _queued_at.erase(at);
        }
        // The item being read has already left the queue, so a flag tells the worker to drop its
        // result.
        if (id == _reading) _drop_reading = true;
        _lists.erase(id);
        _keys.erase(id);
        // The version count goes too, so a later read starts again at 1 unless a floor is set
        // first.
        _versions.erase(id);
        std::erase(_changed, id);
    }
}

std::vector<std::int64_t> ScriptedScanner::forgotten() const {
    std::lock_guard lk(_m);
    return _forgotten;
}

ScanStats ScriptedScanner::stats() {
    std::lock_guard lk(_m);
    if (!_reader) return {};
    return ScanStats{static_cast<std::int64_t>(_queue.size()), _inflight, _done, _errors};
}

void ScriptedScanner::set_cover_gate(std::function<void()> gate) {
    std::lock_guard lk(_m);
    _cover_gate = std::move(gate);
}

int ScriptedScanner::cover_reads() const {
    std::lock_guard lk(_m);
    return _cover_reads;
}

MetadataEntry ScriptedScanner::force_read_cover(std::int64_t track_id, const QString& path) {
    std::function<void()> gate;
    {
        std::lock_guard lk(_m);
        ++_cover_reads;
        // Copied and run unlocked, so a gate that blocks does not stall the other calls; the read
        // is already counted by then.
        gate = _cover_gate;
    }
    if (gate) gate();
    std::lock_guard lk(_m);
    // Checked after the gate, so a test can still switch failure on while the read is held there.
    // It wins over a stored entry.
    if (_cover_failure) throw std::runtime_error("unreadable file");
    if (auto it = _covers.find(track_id); it != _covers.end()) return it->second;
    return MetadataEntry(track_id, path);
}

void ScriptedScanner::_notify_now() {
    std::function<void()> cb;
    {
        std::lock_guard lk(_m);
        ++_notifications;
        // The callback runs on the thread that caused the change: the worker, or the caller of
        // `store` or `enqueue_scan`.
        cb = _notify;
    }
    if (cb) cb();
}

}  // namespace vantoli
