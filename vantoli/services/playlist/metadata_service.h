#pragma once

// The track metadata scanner as the playlists service drives it.
//
// The playlists service reaches the scanner only through `MetadataScanner`: it queues scans on
// the bus thread, is woken through one notification callback, pulls the stored results on the
// bus thread and asks for one track's embedded cover on its cover thread. `MetadataService` is
// the scanner the application builds; tests hand the playlists service a scripted scanner of
// their own through the same interface.
//
// Every operation of an implementation must be safe to call from any thread: the notification
// runs on whichever thread did the work, `force_read_cover` runs on the cover thread beside the
// bus thread.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vantoli {

// The scanned metadata of one track. The empty text, 0 and the empty byte string mean "not
// known". Durations in milliseconds, rates in Hz, bit rates in bit/s, sizes in bytes.
struct MetadataEntry {
    std::int64_t track_id = 0;
    QString path;
    std::int64_t ver = 0;  // the scan version; 0 for an entry that was never stored
    QString title;
    QString artist;
    QString album;
    std::int64_t dur_ms = 0;
    std::int64_t sample_rate = 0;
    std::int64_t bitrate = 0;
    std::int64_t channels = 0;
    std::int64_t file_size = 0;
    QString ext;
    std::int64_t track_no = 0;
    std::int64_t disc_no = 0;
    QString cover_ref;  // absolute path of the extracted cover file, or empty
    QByteArray sk_trackno;
    QByteArray sk_artist_title;
    QByteArray sk_title;

    MetadataEntry() = default;
    MetadataEntry(std::int64_t track_id, QString path)
        : track_id(track_id), path(std::move(path)) {}
};

// One track's sort keys as stored by the scanner.
struct SortKeysItem {
    std::int64_t track_id = 0;
    QByteArray sk_trackno;
    QByteArray sk_artist_title;
    QByteArray sk_title;
    std::int64_t ver = 0;

    bool operator==(const SortKeysItem&) const = default;
};

// One track's list fields as stored by the scanner.
struct ListMetaItem {
    std::int64_t track_id = 0;
    std::int64_t ver = 0;
    QString title;
    QString artist;
    QString album;
    std::int64_t dur_ms = 0;
    std::int64_t sample_rate = 0;
    std::int64_t bitrate = 0;
    std::int64_t channels = 0;
    std::int64_t file_size = 0;
    QString ext;
    QString cover_ref;

    bool operator==(const ListMetaItem&) const = default;
};

// The scan queue's counters. `done` and `errors` count the current batch: they restart when scans
// are queued while nothing is queued, in flight or pending.
struct ScanStats {
    std::int64_t queued = 0;
    std::int64_t inflight = 0;
    std::int64_t done = 0;
    std::int64_t errors = 0;

    bool operator==(const ScanStats&) const = default;
};

using ScanItem = std::pair<std::int64_t, QString>;           // (track id, path)
using VersionFloor = std::pair<std::int64_t, std::int64_t>;  // (track id, version)

class MetadataScanner {
public:
    virtual ~MetadataScanner() = default;

    // Starts the worker threads. The playlists service calls it once.
    virtual void start() = 0;
    // Stops the workers; a second call does no harm and nothing restarts a stopped scanner.
    virtual void stop() = 0;

    // Keeps the one callback (an empty one clears it). It is called without arguments after
    // every `enqueue_scan`, after every stored result and after every finished scan, on the
    // thread that did the work. It must not block; what it throws is swallowed.
    virtual void set_notify(std::function<void()> cb) = 0;

    // Raises each track's version counter (ids above 0) to at least the given version, so the
    // next stored result of that track is newer than what its playlist record holds.
    virtual void ensure_versions_at_least(const std::vector<VersionFloor>& items) = 0;

    // Queues the items (ids above 0, non-empty paths), smaller priority numbers read first; a
    // track already waiting is queued again only for a smaller number. Returns at once, then
    // notifies.
    virtual void enqueue_scan(const std::vector<ScanItem>& items, int priority) = 0;

    // Removes and returns the oldest ids of tracks whose result was stored since they were last
    // taken (a track stored twice is listed twice); all of them when `limit` is 0 or less.
    virtual std::vector<std::int64_t> pop_changed_ids(int limit) = 0;

    // Sort keys of the given ids that have a stored result, in the given order.
    virtual std::vector<SortKeysItem> get_sort_keys_items(const std::vector<std::int64_t>& ids) = 0;

    // List fields of the given ids whose stored result is newer than the version `if_newer_than`
    // names for them (0 when it names none), in the given order.
    virtual std::vector<ListMetaItem> get_batch(const std::vector<std::int64_t>& ids,
                                                const std::vector<VersionFloor>& if_newer_than) = 0;

    virtual ScanStats stats() = 0;

    // Reads one track at once, on the calling thread, with its embedded cover extracted to the
    // cover cache (`cover_ref`); the stored title, artist and album of the track, when there are
    // any, are copied onto the result. Nothing is stored. A failed read gives an entry with only
    // the id and the path.
    virtual MetadataEntry force_read_cover(std::int64_t track_id, const QString& path) = 0;
};

// The application's scanner. Until the tag reader is built in it stays idle: it accepts scans
// and notifies as a scanner does, but reads nothing, stores nothing, reports nothing pending and
// extracts no cover.
class MetadataService final : public MetadataScanner {
public:
    // A worker count of 0 or less takes the default for this machine.
    explicit MetadataService(int workers = 0);
    ~MetadataService() override;

    MetadataService(const MetadataService&) = delete;
    MetadataService& operator=(const MetadataService&) = delete;

    int workers() const { return _workers; }
    bool started() const;
    bool stopped() const;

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

    // The default worker count for `processors` processors (0 or less: unknown).
    static int default_workers(int processors);

private:
    void _wake();

    const int _workers;
    mutable std::mutex _lock;
    std::function<void()> _notify;
    bool _started = false;
    bool _stopped = false;
};

}  // namespace vantoli
