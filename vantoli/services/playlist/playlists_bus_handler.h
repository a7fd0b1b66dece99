#pragma once

// Bus bridge for the playlists service: the service's only connection to the bus. Every request
// on the playlists target is handled on the bus thread, one at a time; the answers and events go
// out through `publish`. The gateway dispatches: the short requests it answers itself, the
// longer workflows are classes of their own that it hands their requests and steps to (see
// playlists_gateway_context.h). Slow work stays off the bus thread: the pumps ("pl-meta-pump"
// turns the scanner's signals into flush requests, "pl-cover-pump" looks for the playing track's
// cover), the reads of playlist files ("pl-import"), the state's encoding ("pl-state-save"), a
// long sort's order ("pl-sort") and the return of freed memory after a large scan
// ("pl-give-back"). None of them touches the playlists: what they find comes back as a message to
// the service's own target.

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"
#include "vantoli/services/playlist/playlists_answer_pacing.h"
#include "vantoli/services/playlist/playlists_core.h"
#include "vantoli/services/playlist/playlists_cover_pump.h"
#include "vantoli/services/playlist/playlists_file_import.h"
#include "vantoli/services/playlist/playlists_gateway_context.h"
#include "vantoli/services/playlist/playlists_long_sort.h"
#include "vantoli/services/playlist/playlists_media_cache_clear.h"
#include "vantoli/services/playlist/playlists_meta_pump.h"
#include "vantoli/services/playlist/playlists_runtime.h"
#include "vantoli/services/playlist/playlists_service.h"
#include "vantoli/services/playlist/playlists_snapshot_reply.h"
#include "vantoli/services/playlist/playlists_state_save.h"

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

    // --- state, for tests ---
    std::int64_t cover_seq() const { return _cover.seq(); }
    std::size_t pending_cache_requests() const { return _cache_clear.pending(); }
    bool meta_pump_running() const { return _meta.running(); }
    bool cover_pump_running() const { return _cover.running(); }
    // Imports whose playlist file is being read or waits to be taken back on the bus thread; one
    // counts until the bus thread has posted what follows from its items.
    int imports_pending() const { return _imports.pending(); }
    // Every import handed to a reader so far.
    std::int64_t imports_started() const { return _imports.started(); }
    // State exports asked for and not answered yet: each is answered by the save worker once its
    // bytes are made.
    int state_saves_pending() const { return _state_save.pending(); }
    // Every state export handed to the save worker so far.
    std::int64_t state_saves_started() const { return _state_save.started(); }
    std::int64_t state_saves_that_gave_memory_back() const { return _state_save.saves_that_gave_memory_back(); }
    // Sorts of long playlists asked for and not done yet (the one under way among them).
    std::size_t sorts_pending() const { return _sorts.pending(); }
    // Runs on each sort worker before it computes its order; set before the sort is asked for.
    void set_sort_worker_hook(std::function<void()> hook) { _sorts.set_worker_hook(std::move(hook)); }
    // Every sort handed to a sort worker so far. Bus thread only, as the two above.
    std::int64_t sorts_started() const { return _sorts.started(); }
    // Whether requests are held until storage hands over the stored playlists (or reports that
    // there are none): a stored state imported after a listener's change would replace it, so
    // the change waits and is applied on top of the stored playlists instead. Bus thread only.
    bool holding_for_stored_state() const { return _awaiting_stored_state; }

private:
    struct Link;

    void _dispatch(const BusMessage& msg);
    // The workflows' own messages to the gateway, taken only from its own target as sender.
    void _dispatch_internal(const BusMessage& msg);
    void _meta_flush();
    void _release_memory();
    void _reply_step();
    void _on_storage(const BusMessagePtr& msg);
    void _release_held();
    void _deliver_held(const BusMessagePtr& m, const char* lead, const char* failed);
    // What waited behind an answer goes on: first the sorts asked for before it, then the rest in
    // arrival order, until one of them answers a part at a time again.
    void _end_reply();

    // Branches of on_msg.
    void _import_state_bytes(const BusMessage& msg);
    void _export_playlist_bytes(const BusMessage& msg);
    std::int64_t _add_playlist(const QString& name, std::int64_t corr);
    void _import_playlist_file(const BusMessage& msg);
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
    void _get_playlists_page(const BusMessage& msg);
    void _get_tracks_page(const BusMessage& msg);
    void _get_playlist_stats(const BusMessage& msg);
    void _get_track_row(const BusMessage& msg);
    void _get_last_add_dir(const BusMessage& msg);
    void _resolve_track(const BusMessage& msg);
    void _clear_media_cache(const BusMessage& msg);
    // Answers a request that chooses what plays with the track `choose` finds, then tells the user
    // interfaces of the tracks it found without their file. A `resolution` that lands on such a
    // track answers with its ids and no path.
    void _answer_track(const BusMessage& msg, const std::function<ResolvedTrack()>& choose, bool resolution = false);
    void _peek_next_auto(const BusMessage& msg);
    void _select_track(const BusMessage& msg);
    void _set_mode(const BusMessage& msg, bool repeat);

    std::shared_ptr<MetadataScanner> _metadata;
    // The parts, in the order they are built: each takes those before it.
    PlaylistsGatewayContext _ctx;
    PlaylistsMetaPump _meta;
    PlaylistsCoverPump _cover;
    PlaylistsAnswerPacing _pacing;
    PlaylistsFileImport _imports;
    PlaylistsStateSave _state_save;
    PlaylistsSnapshotReply _snapshot;
    PlaylistsLongSort _sorts;
    PlaylistsMediaCacheClear _cache_clear;
    // "pl-give-back": gives the memory a large scan's work freed back to the system, one at a
    // time; it touches nothing of the gateway's.
    TaskGroup _memory_release;

    std::shared_ptr<Link> _link;
    EventBus::HandlerId _subscription = 0;
    // Bus thread only: requests that came before the stored playlists, in arrival order.
    bool _awaiting_stored_state = false;
    std::vector<BusMessagePtr> _held;
    std::optional<EventBus::HandlerId> _storage_subscription;
};

}  // namespace vantoli
