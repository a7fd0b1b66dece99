#pragma once

// A metadata scanner for the playlists tests: it records what it is asked, answers from what the
// test put in, and reads no file.
//
// With a reader set it also scans as the application's scanner does: a worker thread of its own
// takes the queued scans, smaller priority numbers first, asks the reader for each track's
// fields, stores them under a new version (above the track's version floor), lists the track as
// changed and notifies; `stats` then counts the batch. Without a reader queued scans are only
// recorded and nothing is ever pending.

#include <QString>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "support/wait.h"
#include "vantoli/core/worker_thread.h"

#include "vantoli/services/playlist/metadata_service.h"

namespace vantoli {

class ScriptedScanner : public MetadataScanner {
public:
    struct Enqueued {
        std::vector<ScanItem> items;
        int priority = 0;
    };
    // What one read finds; the version and track id are the scanner's.
    struct Read {
        ListMetaItem list;
        SortKeysItem keys;
    };
    // Nothing for a read that fails.
    using Reader = std::function<std::optional<Read>(std::int64_t track_id, const QString& path)>;

    ScriptedScanner() = default;
    ~ScriptedScanner() override;
    ScriptedScanner(const ScriptedScanner&) = delete;
    ScriptedScanner& operator=(const ScriptedScanner&) = delete;

    // Starts the worker that reads queued scans through `reader`.
    void set_reader(Reader reader);
    // While held the worker takes no scan: what is queued stays queued, and pending.
    void hold();
    void release();
    // Waits until nothing is queued or being read; false when that takes longer than `seconds`.
    bool wait_idle(double seconds = HANG_GUARD_SEC) const;
    // The priority of every read, in the order the worker took them.
    std::vector<std::pair<std::int64_t, int>> reads() const;

    // What the scanner was asked.
    int starts() const;
    int stops() const;
    std::vector<std::vector<VersionFloor>> floors() const;
    std::vector<Enqueued> enqueued() const;
    int notifications() const;
    // Every id it was told to forget, in order.
    std::vector<std::int64_t> forgotten() const;

    // A stored result: it is listed as changed and served as rows.
    void store(const ListMetaItem& list, const SortKeysItem& keys);
    // What `force_read_cover` answers for a track id; without an entry it answers id and path.
    void set_cover_entry(std::int64_t track_id, const MetadataEntry& entry);
    void set_cover_failure(bool fail);
    // Runs at the start of every `force_read_cover`, on the reading thread (a test holds a
    // cover read there); `cover_reads` counts the reads begun.
    void set_cover_gate(std::function<void()> gate);
    int cover_reads() const;

    void start() override;
    void stop() override;
    void set_notify(std::function<void()> cb) override;
    void ensure_versions_at_least(const std::vector<VersionFloor>& items) override;
    void enqueue_scan(const std::vector<ScanItem>& items, int priority) override;
    std::vector<std::int64_t> pop_changed_ids(int limit) override;
    std::vector<SortKeysItem> get_sort_keys_items(const std::vector<std::int64_t>& ids) override;
    std::vector<MetadataRow> get_batch(const std::vector<std::int64_t>& ids, int projection,
                                       const std::vector<VersionFloor>& if_newer_than) override;
    // Drops what it holds and queues of the tracks; a read in flight is not stored.
    void forget_tracks(const std::vector<std::int64_t>& track_ids) override;
    ScanStats stats() override;
    MetadataEntry force_read_cover(std::int64_t track_id, const QString& path) override;

private:
    void _notify_now();
    void _work();
    void _stop_worker();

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
    std::function<void()> _cover_gate;
    int _cover_reads = 0;

    // Reading mode.
    Reader _reader;
    bool _held = false;
    bool _worker_stop = false;
    mutable std::condition_variable _cv;
    std::map<std::pair<int, std::uint64_t>, ScanItem> _queue;  // (priority, arrival) -> item
    std::map<std::int64_t, std::pair<int, std::uint64_t>> _queued_at;
    std::uint64_t _arrivals = 0;
    std::int64_t _inflight = 0;
    std::int64_t _done = 0;
    std::int64_t _errors = 0;
    std::map<std::int64_t, std::int64_t> _versions;
    std::vector<std::pair<std::int64_t, int>> _reads;
    std::vector<std::int64_t> _forgotten;
    std::int64_t _reading = 0;  // the track being read, 0 for none
    bool _drop_reading = false;  // it was forgotten meanwhile
    WorkerThread _worker;
};

}  // namespace vantoli
