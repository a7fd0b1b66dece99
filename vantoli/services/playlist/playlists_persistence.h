#pragma once

// The playlists state as one stored blob, written at quit and read back at start-up, and the
// portable form of all playlists that the listener exports to a file and imports elsewhere: the
// blob with every local cover image inlined ("QLX1", then a zlib stream of a JSON document).

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "vantoli/core/logger.h"
#include "vantoli/services/playlist/playlists_core.h"
#include "vantoli/services/playlist/playlists_service.h"

namespace vantoli {

inline constexpr char PORTABLE_STATE_MAGIC[] = "QLX1";

// The parts of a portable state: the inner state blob and the covers by reference.
struct PortableState {
    QByteArray state;
    std::vector<std::pair<QString, QString>> covers;  // reference, data URI; first occurrence first
};

class PlaylistsPersistence {
public:
    // Works on `core`, the service's model; adds tracks through `svc`.
    PlaylistsPersistence(PlaylistsService& svc, PlaylistsCore& core, LoggerPtr logger = {})
        : _svc(svc), _core(core), _logger(std::move(logger)) {}

    // The blob of the whole playlists state.
    QByteArray export_state_bytes();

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

    // A plain M3U text of one playlist: the header and its paths; "" for an unknown playlist.
    QString export_m3u(std::int64_t pid) const;
    // Adds the non-empty paths to a playlist through the service.
    std::vector<TrackPathPair> import_paths(std::int64_t pid, const QStringList& paths);

private:
    PlaylistsService& _svc;
    PlaylistsCore& _core;
    LoggerPtr _logger;
};

}  // namespace vantoli
