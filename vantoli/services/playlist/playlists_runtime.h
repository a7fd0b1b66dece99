#pragma once

// The longer workflows behind the playlists gateway: chunked adding, the merge of scanned
// metadata, sorting, automatic naming and the tag rescan. The runtime keeps only their transient
// state; every change of playlists and tracks is the service's. Everything here runs on the bus
// thread and sends its events through the publisher it is handed; it never posts on its own.
//
// Adds run one at a time in arrival order, one chunk of entries per call (less where the step's
// time runs out first), so the gateway can hand the bus thread to other requests between chunks.
// A playlist file among the entries is read by the gateway's reader off the bus thread, and its
// items go in a chunk at a time too.

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariant>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vantoli/services/playlist/playlists_core.h"
#include "vantoli/services/playlist/playlists_service.h"

namespace vantoli {

// How a workflow sends an event: (target, opcode, payload, correlation id).
using Publisher = std::function<void(std::int64_t, std::int64_t, const QVariant&, std::int64_t)>;

class PlaylistsRuntime {
public:
    // The most tracks one add step announces, and the most changed tracks one flush merges.
    static constexpr int ADD_CHUNK = 512;
    static constexpr int FLUSH_LIMIT = 1000;
    // How long one add step or flush may hold the bus thread: it takes its tracks a slice at a
    // time and ends, short of its count, once the time it has run and what announcing its
    // tracks will cost (as the steps before measured it) reach the budget. On a quiet machine a
    // step reaches its count first, so what it sends is as the counts make it; on a loaded one a
    // Pause from a page waits behind no step longer than this.
    static constexpr std::int64_t STEP_BUDGET_NS = 8'000'000;
    static constexpr int ADD_SLICE = 64;
    static constexpr int FLUSH_SLICE = 125;
    // How many tracks of a playlist being named a flush looks at, in its readiness check and in
    // its search for the folder they share: a playlist of 100,000 would hold the bus otherwise.
    static constexpr std::size_t AUTONAME_STEP = 4096;
    // The folder search splits each path into its folders, some ten microseconds a track on a
    // busy machine: fewer per flush.
    static constexpr std::size_t AUTONAME_FOLD_STEP = 256;
    static constexpr int ORDER_CHUNK = 512;
    static constexpr double SCAN_PROGRESS_INTERVAL_SEC = 0.25;
    // A scan batch of this many tracks or more (an import, a rescan) ends with the memory its
    // work freed given back to the system.
    static constexpr std::int64_t RELEASE_AFTER_TRACKS = 10000;

    struct SortJob {
        std::int64_t pid = 0;
        std::int64_t mode = 0;
        std::int64_t total = 0;
        std::unordered_set<std::int64_t> missing;
    };

    // Works on `core`, the service's model, and reads the scanner's changes; edits go through
    // `svc`.
    PlaylistsRuntime(PlaylistsService& svc, PlaylistsCore& core, std::shared_ptr<MetadataScanner> metadata,
                     LoggerPtr logger = {})
        : _svc(svc), _core(core), _metadata(std::move(metadata)), _logger(std::move(logger)) {}
    PlaylistsRuntime(const PlaylistsRuntime&) = delete;
    PlaylistsRuntime& operator=(const PlaylistsRuntime&) = delete;

    // The next workflow correlation number, 1 to 2147483647, wrapping; 0 is never handed out.
    std::int64_t alloc_corr();

    // The monotonic clock, in nanoseconds, the steps are timed by; an empty one is the steady
    // clock. Tests set one of their own.
    using StepClock = std::function<std::int64_t()>;
    void set_step_clock(StepClock clock) { _clock = std::move(clock); }
    // The same bound for the gateway's other steps: the clock, and whether a step begun at
    // `began` has had its time.
    std::int64_t step_now() const { return _now(); }
    bool step_spent(std::int64_t began) const { return _spent(began, 0); }

    // --- adding ---
    // Queues an add of `entries` to playlist `pid`: texts as they are, numbers in decimal; empty
    // values and values of other kinds name no entry and are left out. When no other add is under
    // way it starts at once and runs its first chunk. Returns whether work remains, for which the
    // caller hands the bus thread back and then calls `run_add_step`. Entries are read a chunk at
    // a time, so a huge add holds the bus thread no longer than one chunk, or than its step's
    // time where a chunk takes longer.
    // `reply_corr` is the request's own correlation identifier (0 when it had none): the track
    // events echo it, so a requester that sent one knows its own tracks among other adds.
    bool on_add_tracks(std::int64_t pid, QVariantList entries, std::int64_t corr, const Publisher& publish,
                       const QString& last_dir = QString(), std::int64_t reply_corr = 0);
    bool on_add_tracks(std::int64_t pid, const QStringList& paths, std::int64_t corr, const Publisher& publish,
                       const QString& last_dir = QString());
    // Runs the next chunk of the add under way, or starts the next queued add. Returns whether
    // work remains.
    bool run_add_step(const Publisher& publish);
    bool add_pending() const { return !_adds.empty(); }
    // How the playlist files an add names are read off the bus thread: `start(path)` hands the
    // read to a worker and returns a number for it (0: none could start, so the file is read at
    // once); the add waits until `file_read_back` is called with that number, once what was read
    // is the service's (`put_read_playlist_file`). Without one, files are read at once.
    using FileReadStarter = std::function<std::int64_t(const QString& path)>;
    void set_file_read_starter(FileReadStarter start) { _start_file_read = std::move(start); }
    // Whether the add under way waits for read number `seq`.
    bool awaits_file_read(std::int64_t seq) const;
    // Read `seq` is back. Returns whether the add can go on, for which the caller hands the bus
    // thread back and then calls `run_add_step`.
    bool file_read_back(std::int64_t seq);
    // Queues scans, ahead of plain adds, for the shown rows that have no scanned metadata yet.
    void prefetch_metadata_for_track_items(const std::vector<TrackListItem>& items);

    // --- scanned metadata ---
    // Merges up to FLUSH_LIMIT changed tracks (fewer once the step's time is spent), sends their
    // rows, advances the sort and naming jobs and reports scan progress. Returns whether the
    // scanner's change list may hold more, in which case the caller asks for another flush.
    // `changed` (when given) is set when the flush may have changed the playlists: it merged
    // tracks or a sort job was waiting.
    bool on_meta_flush(const Publisher& publish, bool* changed = nullptr);
    void _emit_list_items_updates(const std::vector<ListMetaItem>& li_items, const Publisher& publish);
    void _emit_scan_progress(const Publisher& publish, const std::optional<ScanStats>& stats = std::nullopt);
    // Whether a scan batch of RELEASE_AFTER_TRACKS or more has ended since the last call: the
    // copies its import and its scans made are gone by then, and the caller gives their memory
    // back, off the bus thread.
    bool take_memory_to_release() { return std::exchange(_memory_to_release, false); }
    // Whether the save now queued is the first since such a batch ended, with no add under way
    // and no scan waiting or running: the copy and the encoding of a state that large free
    // megabytes after the batch's own release, on the save's thread and the bus thread, and the
    // save's thread then gives them back. While an import runs no save does: the release walks
    // the arenas it works in, under their locks. A save that comes during the next import takes
    // the mark all the same, and that import's end sets it again.
    bool take_release_after_save();

    // --- sorting ---
    // Sorts at once when every track has its key; otherwise queues scans of the missing keys and
    // keeps a job. Returns whether a job waits (it then needs a flush to move on).
    bool on_sort_request(std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total,
                         const Publisher& publish);
    // The rest of `on_sort_request` for a playlist found not ready to sort (a track lacks its key,
    // too few tracks, or no such playlist): the job, its scans and its progress.
    bool wait_for_sort_keys(std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total,
                            const Publisher& publish);
    // The same for a caller that has already found the tracks lacking their key (in list order).
    bool wait_for_missing_keys(std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total,
                               std::vector<ScanItem> missing, const Publisher& publish);
    void _advance_sort_jobs(const std::vector<std::int64_t>& changed_ids, const Publisher& publish);
    // Ends every waiting job once nothing more will be scanned: sorts what can be sorted with
    // unscanned tracks first, and reports the end of every job.
    void _complete_waiting_sort_jobs(const Publisher& publish);
    void emit_order_chunks(std::int64_t pid, std::int64_t corr, const Publisher& publish, int chunk = ORDER_CHUNK);
    // How a waiting job whose keys have all come (`forced` false), or that ends with the scan
    // (`forced` true), hands its sort to the gateway, which sorts a long playlist a step at a
    // time: `start(pid, mode, corr, total, forced)` answers whether it took the sort, which it then
    // ends with `finish_ready_sort` or `finish_forced_sort` or in steps of its own. Without one,
    // or when it declines, the sort runs at once.
    using LongSortStarter = std::function<bool(std::int64_t, std::int64_t, std::int64_t, std::int64_t, bool)>;
    void set_long_sort_starter(LongSortStarter start) { _start_long_sort = std::move(start); }
    // A job whose keys have all come, sorted at once: when a track added since lacks its key the
    // job waits again, for the end of the scan. Returns whether it waits.
    bool finish_ready_sort(std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total,
                           const Publisher& publish);
    // A job ended with the scan: sorted at once with unscanned tracks first, and reported done.
    void finish_forced_sort(std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total,
                            const Publisher& publish);
    // A job handed over whose keys were found missing again waits once more, silently, for the
    // end of the scan, as `finish_ready_sort` leaves it. It then needs a flush to move on.
    void wait_again_for_scan(std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total);

    // --- automatic naming and rescan ---
    void _advance_autoname_jobs(const Publisher& publish);
    void on_rescan_all_tag_metadata(std::int64_t pid, std::int64_t corr, const Publisher& publish);

    // Forgets every add, sort, naming and scan job: the playlists they were about are gone.
    void drop_jobs();

    // --- state, for tests ---
    const std::map<std::int64_t, SortJob>& pending_sort() const { return _pending_sort; }
    const std::map<std::int64_t, std::vector<std::int64_t>>& pending_autoname() const { return _pending_autoname; }
    std::int64_t scan_pid() const { return _scan_pid; }
    std::int64_t scan_corr() const { return _scan_corr; }
    void _set_last_corr(std::int64_t corr) { _next_corr = corr; }

private:
    struct AddJob {
        std::int64_t pid = 0;
        QVariantList entries;  // as they came; converted a chunk at a time
        std::int64_t corr = 0;
        std::int64_t reply_corr = 0;  // on PLE_TRACKS_ADDED
        QString last_dir;
        bool started = false;
        bool auto_job = false;
        qsizetype next = 0;       // the next of `entries` to read
        std::int64_t total = 0;   // entries that name something
        std::int64_t read = 0;    // of those, the ones added so far
        std::int64_t added_total = 0;
        bool folder_given = false;
        // The chunk taken from `entries`, while its playlist files are being read.
        QStringList piece;
        std::int64_t piece_named = 0;  // the entries of the chunk being added
        std::set<std::int64_t> reads_waiting;
        // The chunk with its playlist files replaced by their items, added a chunk at a time.
        PlaylistsService::PreparedAdd prepared;
        bool waiting() const { return !reads_waiting.empty(); }
        bool finished() const {
            return next >= entries.size() && piece.isEmpty() && reads_waiting.empty() && prepared.done();
        }
    };

    void _start_add(AddJob& job, const Publisher& publish);
    void _add_chunk(AddJob& job, const Publisher& publish);
    void _finish_add(AddJob& job, const Publisher& publish);
    void _end_sort(std::int64_t corr, const SortJob& job, bool forced, const Publisher& publish);

    PlaylistsService& _svc;
    PlaylistsCore& _core;
    std::shared_ptr<MetadataScanner> _metadata;
    LoggerPtr _logger;
    std::map<std::int64_t, SortJob> _pending_sort;
    std::vector<std::int64_t> _sort_order;  // correlation numbers of the sort jobs, oldest first
    // The ids of the tracks each naming job waits for, ascending: an add hands out ids in rising
    // order, and a hundred thousand of them in a tree of their own took megabytes, and
    // milliseconds on the bus thread to let go of.
    std::map<std::int64_t, std::vector<std::int64_t>> _pending_autoname;
    std::vector<std::int64_t> _autoname_order;  // playlist ids of the naming jobs, oldest first
    // How far the naming of a long playlist has come, AUTONAME_STEP tracks per flush: its tracks
    // below `ready_below` have their tags, and those below `folded_below` are folded into the
    // folder they share.
    struct AutonameProgress {
        std::int64_t ready_below = 0;
        bool ready = false;
        std::int64_t folded_below = 0;
        bool folded_any = false;
        QStringList common;
        QString own_folder;
        // The first tracks that are still in the playlist: a list of fewer than 50 is named
        // by its album instead.
        std::vector<std::int64_t> first_tracks;
    };
    std::map<std::int64_t, AutonameProgress> _autoname_progress;
    // A naming stopped for its step, not for tags still to come: the next flush goes on with it.
    bool _autoname_unfinished = false;
    // One step of a long playlist's naming; the name once it is found.
    std::optional<QString> _autoname_step(std::int64_t pid, const std::vector<std::int64_t>& ids);
    std::int64_t _next_corr = 1;
    double _last_meta_prog_emit = 0.0;
    std::int64_t _scan_last_pending = 0;
    std::int64_t _scan_pid = 0;
    std::int64_t _scan_corr = 0;
    bool _memory_to_release = false;
    bool _release_after_save = false;
    std::deque<AddJob> _adds;
    FileReadStarter _start_file_read;
    LongSortStarter _start_long_sort;

    // Step timing: the clock, and what the last step's announcement cost per track, which the
    // next step keeps room for.
    StepClock _clock;
    std::int64_t _add_tail_ns = 0;
    std::int64_t _flush_tail_ns = 0;
    std::int64_t _now() const;
    // Whether a step that began at `began` has no time left, with `reserved` still to spend.
    bool _spent(std::int64_t began, std::int64_t reserved) const {
        return _now() - began + reserved >= STEP_BUDGET_NS;
    }
    // The cost per track of the last announcement of `tracks`, from `from` until now.
    std::int64_t _tail_per_track(std::int64_t from, std::size_t tracks) const;
};

}  // namespace vantoli
