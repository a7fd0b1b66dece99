#pragma once

// Bus bridge for the playlists service: the service's only connection to the bus. Every request
// on the playlists target is handled on the bus thread, one at a time; the answers and events go
// out through `publish`. Two pump threads keep slow work off the bus thread: "pl-meta-pump"
// turns the scanner's signals into flush requests, and "pl-cover-pump" looks for the playing
// track's cover in its file and folder; a "pl-import" worker reads the playlist file of each
// import. None touches the playlists: what they find comes back as a message to the service's
// own target.

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"
#include "vantoli/core/worker_thread.h"
#include "vantoli/services/playlist/playlists_core.h"
#include "vantoli/services/playlist/playlists_runtime.h"
#include "vantoli/services/playlist/playlists_service.h"

namespace vantoli {

class PlaylistsBusHandler {
public:
    // Subscribes to the playlists target, starts the service's scanner, registers the scanner's
    // signal and starts both pumps. `core`, `runtime` and `metadata` are the service's own parts;
    // the gateway outlives none of them. `stored_state_follows`: storage is about to hand over
    // the stored playlists (the application loads its state after building the services), so
    // every request that comes first waits for them (see `holding_for_stored_state`).
    PlaylistsBusHandler(std::shared_ptr<EventBus> bus, PlaylistsService& service, PlaylistsCore& core,
                        PlaylistsRuntime& runtime, std::shared_ptr<MetadataScanner> metadata,
                        LoggerPtr logger = {}, bool stored_state_follows = false);
    // Leaves the bus (waiting for a delivery under way) and shuts down if that has not happened.
    ~PlaylistsBusHandler();
    PlaylistsBusHandler(const PlaylistsBusHandler&) = delete;
    PlaylistsBusHandler& operator=(const PlaylistsBusHandler&) = delete;

    void on_msg(const BusMessagePtr& msg);

    // Posts one message with the playlists target as sender and no reply target; callable from
    // any thread.
    void publish(std::int64_t target, std::int64_t opcode, const QVariant& payload, std::int64_t corr_id = 0);
    Publisher publisher();

    // Stops both pumps (waiting up to `drain_timeout_sec` for each) and stops the service. The
    // subscription stays: requests still delivered are handled as before.
    void shutdown(double drain_timeout_sec = 0.5);

    // The resolved-track payload of an answer: (0, 0, "") for no track, else (playlist id,
    // track id, path) and the track's playback metadata when any of it is known.
    QVariantList _with_playback_metadata(const ResolvedTrack& answer) const;

    // Media-cache clearing of one playlist's remote files.
    void _request_playlist_cache_clear(std::int64_t pid, std::int64_t reply_target, std::int64_t corr_id);
    void _finish_playlist_cache_clear(const BusMessage& msg);
    void _fail_playlist_cache_clear(const BusMessage& msg);

    // The cover of the newest selection: at once when known, else from the cover pump.
    void _request_now_playing_cover(std::int64_t playlist_id, std::int64_t track_id, const QString& path);

    // --- state, for tests ---
    std::int64_t cover_seq() const;
    std::size_t pending_cache_requests() const;
    bool meta_pump_running() const;
    bool cover_pump_running() const;
    // Imports whose playlist file is being read or waits to be taken back on the bus thread; one
    // counts until the bus thread has posted what follows from its items.
    int imports_pending() const;
    // Every import handed to a reader so far.
    std::int64_t imports_started() const;
    // State exports asked for and not answered yet: each is answered by the save worker once its
    // bytes are made.
    int state_saves_pending() const;
    // Every state export handed to the save worker so far.
    std::int64_t state_saves_started() const;
    // Sorts of long playlists asked for and not done yet (the one under way among them).
    std::size_t sorts_pending() const { return _sorts.size(); }
    // Runs on each sort worker before it computes its order; set before the sort is asked for.
    void set_sort_worker_hook(std::function<void()> hook);
    // Every sort handed to a sort worker so far. Bus thread only, as the two above.
    std::int64_t sorts_started() const { return _sorts_started; }
    // Whether requests are held until storage hands over the stored playlists (or reports that
    // there are none): a stored state imported after a listener's change would replace it, so
    // the change waits and is applied on top of the stored playlists instead. Bus thread only.
    bool holding_for_stored_state() const { return _awaiting_stored_state; }

    struct Pumps;

private:
    struct Link;

    void _dispatch(const BusMessage& msg);
    void _on_storage(const BusMessagePtr& msg);
    void _release_held();
    void _deliver_held(const BusMessagePtr& m, const char* lead, const char* failed);
    void _post_flush_request();
    void _post_add_step();
    void _on_cover_found(const BusMessage& msg);
    std::int64_t _workflow_corr(const BusMessage& msg);
    void _log(LogLevel level, const std::string& msg, const std::string& direction = "") const;

    // Branches of on_msg.
    void _export_state_bytes(const BusMessage& msg);
    void _import_state_bytes(const BusMessage& msg);
    void _export_playlist_bytes(const BusMessage& msg);
    std::int64_t _add_playlist(const QVariant& name, std::int64_t corr);
    void _import_playlist_file(const BusMessage& msg);
    void _on_import_read(const BusMessage& msg);
    void _remove_playlist(const BusMessage& msg);
    void _remove_all_playlist();
    void _rename_playlist(const BusMessage& msg);
    void _set_active(const BusMessage& msg);
    void _clear_playlist(const BusMessage& msg);
    void _add_tracks(const BusMessage& msg);
    void _remove_tracks(const BusMessage& msg);
    void _reorder_tracks(const BusMessage& msg);
    void _move_tracks(const BusMessage& msg);
    void _sort(const BusMessage& msg);
    void _rescan_all_tag_metadata(const BusMessage& msg);
    void _get_snapshot(const BusMessage& msg);
    void _get_playlists_page(const BusMessage& msg);
    void _get_tracks_page(const BusMessage& msg);
    void _get_playlist_stats(const BusMessage& msg);
    void _get_track_row(const BusMessage& msg);
    void _get_last_add_dir(const BusMessage& msg);
    void _resolve_track(const BusMessage& msg);
    void _clear_media_cache(const BusMessage& msg);
    void _answer_track(const BusMessage& msg, const ResolvedTrack& answer);
    void _peek_next_auto(const BusMessage& msg);
    void _select_track(const BusMessage& msg);
    void _set_mode(const BusMessage& msg, bool repeat);

    // A playlist of at least this many tracks is sorted a step at a time: its keys are copied
    // out SORT_GATHER_STEP tracks per delivery, the order is computed on a "pl-sort" worker and
    // applied in one more delivery. Shorter ones are sorted in the request itself.
    static constexpr std::size_t SORT_OFF_THREAD_MIN = 4096;
    static constexpr std::size_t SORT_GATHER_STEP = 16384;
    // A playlist that changes under its sort this often is then sorted in one go.
    static constexpr int SORT_MAX_RESTARTS = 2;
    struct SortTask;
    enum class SortKind { Request, Ready, Forced };
    void _run_sorts();
    // Runs the sorts when the first has not begun (none is under way).
    void _start_waiting_sort();
    bool _begin_sort(SortTask& task);
    void _sort_step(const BusMessage& msg);
    void _post_sort_step();
    // Takes a waiting sort of a long playlist from the runtime (see `set_long_sort_starter`).
    bool _take_long_sort(std::int64_t pid, std::int64_t mode, std::int64_t corr, std::int64_t total, bool forced);

    // Answers given a part per delivery, so no delivery holds the bus for all of them: the events
    // of a long sort's end (its order chunks, its done) go out ORDER_PACE at a time, the next ones
    // once a step posted behind them comes back, so they never fill the bus queue with hundreds of
    // messages at once; the rows of a long snapshot are made SNAPSHOT_STEP tracks per delivery.
    // Meanwhile every other request waits in `_held_for_reply`, then goes on in arrival order:
    // nothing changes under the answer, and peers see the events in the order one go gives them.
    static constexpr std::size_t ORDER_PACE = 32;
    static constexpr std::size_t SNAPSHOT_STEP = 16384;
    struct PacedEvent {
        std::int64_t target;
        std::int64_t opcode;
        QVariant payload;
        std::int64_t corr;
    };
    struct SnapshotReply {
        std::int64_t target = 0;
        std::int64_t corr = 0;
        PlaylistsSnapshot snap;
        std::size_t playlist = 0;  // the playlist whose rows are being made, and its next track
        std::size_t next = 0;
    };
    // A save's copy of a long list is likewise taken SAVE_COPY_STEP tracks per delivery; the save
    // worker gets it whole.
    static constexpr std::size_t SAVE_COPY_STEP = 16384;
    struct SaveCopy {
        std::uint64_t generation = 0;
        std::int64_t reply_target = 0;
        std::int64_t reply_corr = 0;
        std::unique_ptr<StoredCopyInSteps> copy;
    };
    bool _replying() const { return _pacing || _snapshot_reply != nullptr || _save_copy != nullptr; }
    void _continue_save_copy();
    void _queue_state_save(std::uint64_t generation, StateExport job, std::int64_t reply_target, std::int64_t reply_corr);
    std::unique_ptr<SaveCopy> _save_copy;
    Publisher _pacing_publisher();
    void _pace_events();
    bool _snapshot_step();
    void _continue_snapshot();
    void _send_snapshot(const PlaylistsSnapshot& snap, std::int64_t target, std::int64_t corr);
    void _post_reply_step();
    void _end_reply();
    std::deque<PacedEvent> _paced;
    bool _pacing = false;
    std::unique_ptr<SnapshotReply> _snapshot_reply;
    std::deque<BusMessagePtr> _held_for_reply;

    std::shared_ptr<EventBus> _bus;
    std::int64_t _sender_id;
    PlaylistsService& _svc;
    PlaylistsCore& _core;
    PlaylistsRuntime& _runtime;
    std::shared_ptr<MetadataScanner> _metadata;
    LoggerPtr _logger;
    Publisher _publish_fn;

    // Imports whose file is being read: read id -> (playlist id, correlation id, folder). Used on
    // the bus thread only.
    struct PendingImport {
        std::int64_t pid = 0;
        std::int64_t corr = 0;
        QString path;
        QString last_dir;
        // A playlist file among an add's entries: the add under way waits for it.
        bool for_add = false;
    };
    // Hands the read of a playlist file an add names to a reader; its number, 0 for none.
    std::int64_t _start_file_read(const QString& path, bool for_add, std::int64_t pid = 0, std::int64_t corr = 0,
                                  const QString& last_dir = QString());
    std::map<std::int64_t, PendingImport> _pending_imports;
    std::int64_t _import_seq = 0;

    mutable std::recursive_mutex _cache_request_lock;
    std::int64_t _cache_request_seq = 0;
    // request id -> (playlist id, reply target, correlation id of the request)
    std::map<std::int64_t, std::tuple<std::int64_t, std::int64_t, std::int64_t>> _pending_cache_requests;

    mutable std::recursive_mutex _cover_lock;
    std::int64_t _cover_seq = 0;
    // The now-playing cover last announced (playlist id, track id, picture), under `_cover_lock`:
    // a user interface that starts while a track plays is told it with the snapshot it asks for.
    std::optional<QVariantList> _now_playing_cover;

    // Bus thread only: whether the next step of an add is on its way.
    bool _add_step_posted = false;
    bool _shut_down = false;
    // Bus thread only. Every message that may change the playlists moves the generation on;
    // the state saved at a generation is handed out again while nothing has, so the periodic
    // save of an unchanged list costs no copy and no encoding of every track.
    std::uint64_t _state_generation = 1;
    // Bus thread only. Moves on with every change of a track or of a playlist's tracks; a save
    // while it stands where the save before left it shares that save's copy of the tracks.
    std::uint64_t _tracks_generation = 1;
    std::uint64_t _copied_tracks_generation = 0;
    // Bus thread only: the sorts in request order, the one under way first.
    std::deque<std::shared_ptr<SortTask>> _sorts;
    std::int64_t _sort_serial = 0;
    std::int64_t _sorts_started = 0;
    std::shared_ptr<Pumps> _pumps;
    std::shared_ptr<Link> _link;
    WorkerThread _meta_thr;
    WorkerThread _cover_thr;
    EventBus::HandlerId _subscription = 0;
    // Bus thread only: requests that came before the stored playlists, in arrival order.
    bool _awaiting_stored_state = false;
    std::vector<BusMessagePtr> _held;
    std::optional<EventBus::HandlerId> _storage_subscription;
    // Bus thread only: the stored playlists could not be read for want of memory. They stay in
    // the state file as they are: nothing is exported over them this session.
    bool _stored_state_withheld = false;
};

}  // namespace vantoli
