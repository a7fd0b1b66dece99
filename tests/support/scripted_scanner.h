#pragma once

// A metadata scanner for the playlists tests: it records what it is asked, answers from what the
// test put in, and reads no file.

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "vantoli/services/playlist/metadata_service.h"

namespace vantoli {

class ScriptedScanner : public MetadataScanner {
public:
    struct Enqueued {
        std::vector<ScanItem> items;
        int priority = 0;
    };

    // What the scanner was asked.
    int starts() const;
    int stops() const;
    std::vector<std::vector<VersionFloor>> floors() const;
    std::vector<Enqueued> enqueued() const;
    int notifications() const;

    // A stored result: it is listed as changed and served as rows.
    void store(const ListMetaItem& list, const SortKeysItem& keys);
    // What `force_read_cover` answers for a track id; without an entry it answers id and path.
    void set_cover_entry(std::int64_t track_id, const MetadataEntry& entry);
    void set_cover_failure(bool fail);

    void start() override;
    void stop() override;
    void set_notify(std::function<void()> cb) override;
    void ensure_versions_at_least(const std::vector<VersionFloor>& items) override;
    void enqueue_scan(const std::vector<ScanItem>& items, int priority) override;
    std::vector<std::int64_t> pop_changed_ids(int limit) override;
    std::vector<SortKeysItem> get_sort_keys_items(const std::vector<std::int64_t>& ids) override;
    std::vector<ListMetaItem> get_batch(const std::vector<std::int64_t>& ids,
                                        const std::vector<VersionFloor>& if_newer_than) override;
    ScanStats stats() override;
    MetadataEntry force_read_cover(std::int64_t track_id, const QString& path) override;

private:
    void _notify_now();

    mutable std::mutex _m;
    int _starts = 0;
    int _stops = 0;
    int _notifications = 0;
    std::function<void()> _notify;
    std::vector<std::vector<VersionFloor>> _floors;
    std::vector<Enqueued> _enqueued;
    std::deque<std::int64_t> _changed;
    std::map<std::int64_t, ListMetaItem> _lists;
    std::map<std::int64_t, SortKeysItem> _keys;
    std::map<std::int64_t, MetadataEntry> _covers;
    bool _cover_failure = false;
};

}  // namespace vantoli
