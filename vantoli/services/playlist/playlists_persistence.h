#pragma once

// The playlists state as one stored blob, written at quit and read back at start-up, and the
// portable form of all playlists that the listener exports to a file and imports elsewhere: the
// blob with every local cover image inlined ("QLX1", then a zlib stream of a JSON document).

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vantoli/core/blob_read.h"
#include "vantoli/core/logger.h"
#include "vantoli/services/playlist/playlists_core.h"
#include "vantoli/services/playlist/playlists_service.h"
#include "vantoli/services/playlist/playlists_state_codec.h"

namespace vantoli {

inline constexpr char PORTABLE_STATE_MAGIC[] = "QLX1";

// The parts of a portable state: the inner state blob and the covers by reference.
struct PortableState {
    QByteArray state;
    std::vector<std::pair<QString, QString>> covers;  // reference, data URI; first occurrence first
};

// One save of the playlists state: what the blob holds, copied on the thread that owns the
// playlists, and encoded by `run` on any thread, so the encoding never holds that thread.
class StateExport {
public:
    QByteArray run() const;

private:
    friend class PlaylistsPersistence;
    std::shared_ptr<const StoredPlaylistsState> _state;
    // The copy of the save before, let go with the job: wherever the job ends (the save worker),
    // not on the thread that owns the playlists, for whom freeing 100,000 tracks is a stall.
    std::shared_ptr<const StoredPlaylistsState> _replaced;
};

// A stored blob decoded, not yet in the playlists: made by `decode_stored_state` on any thread,
// put in place by `apply_decoded_state` on the thread that owns the playlists.
struct DecodedStoredState {
    PlaylistsState state;
    std::vector<std::pair<QString, QString>> covers;
    std::uint64_t unreadable_tracks = 0;
    // Set when the blob could not be decoded; the playlists then stay as they are.
    std::optional<BlobRead> failed;
};

class PlaylistsPersistence {
public:
    // Works on `core`, the service's model; adds tracks through `svc`.
    PlaylistsPersistence(PlaylistsService& svc, PlaylistsCore& core, LoggerPtr logger = {})
        : _svc(svc), _core(core), _logger(std::move(logger)) {}

    // The blob of the whole playlists state.
    QByteArray export_state_bytes();
    // The same as a job: the copy is taken now, the encoding waits for `run`. `same_tracks`: no
    // track of any playlist has changed since the job prepared before (see `stored_copy`), whose
    // tracks this one then shares.
    StateExport prepare_state_export(bool same_tracks = false);
    // The same in parts: the copy begun now, taken a step at a time (`StoredCopyInSteps::step`)
    // while the playlists stay as they are, and made a job of once it is whole.
    std::unique_ptr<StoredCopyInSteps> begin_state_export(bool same_tracks = false);
    StateExport finish_state_export(StoredCopyInSteps& copy);

    // All playlists with their covers inline; the bare state blob when that cannot be built.
    QByteArray export_portable_state_bytes();

    // A portable state split into its parts; any other input comes back whole, without covers.
    // Throws when a portable state is damaged.
    static PortableState _unpack_portable_state(const QByteArray& data);

    // Replaces the service's playlists by the stored ones, from a portable state or a bare blob.
    // Both are decoded, covers written out included, into a staging `PlaylistsState` that
    // replaces the live one (`PlaylistsCore::replace_state`) only when it is whole, so a
    // failure changes nothing, is logged and answers false; it never throws.
    bool import_state_bytes(const QByteArray& data);
    // The same, with what the read came to: read (tracks that name no path left out, counted),
    // damaged, or unavailable when memory or zlib's set-up failed, which says nothing of the blob.
    BlobRead import_stored_state(const QByteArray& data);
    // The same in two halves: the decoding, which touches nothing of the playlists and may run
    // on any thread (a failure is logged there), and the replacement of the playlists by it.
    static DecodedStoredState decode_stored_state(const QByteArray& data, const LoggerPtr& logger);
    BlobRead apply_decoded_state(DecodedStoredState decoded);

    // A plain M3U text of one playlist: the header and its paths; "" for an unknown playlist.
    QString export_m3u(std::int64_t pid) const;
    // Adds the non-empty paths to a playlist through the service.
    std::vector<TrackPathPair> import_paths(std::int64_t pid, const QStringList& paths);

private:
    PlaylistsService& _svc;
    PlaylistsCore& _core;
    LoggerPtr _logger;
    // The copy of the job prepared last: its tracks are shared with the next while none changes.
    std::shared_ptr<const StoredPlaylistsState> _last_copy;
};

}  // namespace vantoli
