#include "scripted_scanner.h"

#include <stdexcept>

namespace vantoli {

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
    std::lock_guard lk(_m);
    ++_stops;
}

void ScriptedScanner::set_notify(std::function<void()> cb) {
    std::lock_guard lk(_m);
    _notify = std::move(cb);
}

void ScriptedScanner::ensure_versions_at_least(const std::vector<VersionFloor>& items) {
    std::lock_guard lk(_m);
    _floors.push_back(items);
}

void ScriptedScanner::enqueue_scan(const std::vector<ScanItem>& items, int priority) {
    {
        std::lock_guard lk(_m);
        _enqueued.push_back({items, priority});
    }
    _notify_now();
}

std::vector<std::int64_t> ScriptedScanner::pop_changed_ids(int limit) {
    std::lock_guard lk(_m);
    std::vector<std::int64_t> out;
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

std::vector<ListMetaItem> ScriptedScanner::get_batch(const std::vector<std::int64_t>& ids,
                                                     const std::vector<VersionFloor>& if_newer_than) {
    std::lock_guard lk(_m);
    std::map<std::int64_t, std::int64_t> known(if_newer_than.begin(), if_newer_than.end());
    std::vector<ListMetaItem> out;
    for (auto id : ids) {
        auto it = _lists.find(id);
        if (it == _lists.end()) continue;
        auto k = known.find(id);
        if (it->second.ver > (k == known.end() ? 0 : k->second)) out.push_back(it->second);
    }
    return out;
}

ScanStats ScriptedScanner::stats() {
    return {};
}

MetadataEntry ScriptedScanner::force_read_cover(std::int64_t track_id, const QString& path) {
    std::lock_guard lk(_m);
    if (_cover_failure) throw std::runtime_error("unreadable file");
    if (auto it = _covers.find(track_id); it != _covers.end()) return it->second;
    return MetadataEntry(track_id, path);
}

void ScriptedScanner::_notify_now() {
    std::function<void()> cb;
    {
        std::lock_guard lk(_m);
        ++_notifications;
        cb = _notify;
    }
    if (cb) cb();
}

}  // namespace vantoli
