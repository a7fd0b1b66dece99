#include "vantoli/services/playlist/metadata_service.h"

#include <algorithm>
#include <thread>

namespace vantoli {

int MetadataService::default_workers(int processors) {
    const int count = processors > 0 ? processors : 2;
    if (count < 4) return 2;
    return std::max(2, count / 2);
}

MetadataService::MetadataService(int workers)
    : _workers(workers > 0 ? workers
                           : default_workers(static_cast<int>(std::thread::hardware_concurrency()))) {}

MetadataService::~MetadataService() {
    stop();
}

bool MetadataService::started() const {
    std::lock_guard lk(_lock);
    return _started;
}

bool MetadataService::stopped() const {
    std::lock_guard lk(_lock);
    return _stopped;
}

void MetadataService::start() {
    std::lock_guard lk(_lock);
    if (!_stopped) _started = true;
}

void MetadataService::stop() {
    std::lock_guard lk(_lock);
    _stopped = true;
}

void MetadataService::set_notify(std::function<void()> cb) {
    std::lock_guard lk(_lock);
    _notify = std::move(cb);
}

void MetadataService::ensure_versions_at_least(const std::vector<VersionFloor>&) {}

void MetadataService::enqueue_scan(const std::vector<ScanItem>&, int) {
    _wake();
}

std::vector<std::int64_t> MetadataService::pop_changed_ids(int) {
    return {};
}

std::vector<SortKeysItem> MetadataService::get_sort_keys_items(const std::vector<std::int64_t>&) {
    return {};
}

std::vector<ListMetaItem> MetadataService::get_batch(const std::vector<std::int64_t>&,
                                                     const std::vector<VersionFloor>&) {
    return {};
}

ScanStats MetadataService::stats() {
    return {};
}

MetadataEntry MetadataService::force_read_cover(std::int64_t track_id, const QString& path) {
    return MetadataEntry(track_id, path);
}

void MetadataService::_wake() {
    std::function<void()> cb;
    {
        std::lock_guard lk(_lock);
        cb = _notify;
    }
    if (!cb) return;
    try {
        cb();
    } catch (...) {
        // The callback only wakes a consumer; a failing one must not fail the queueing thread.
    }
}

}  // namespace vantoli
