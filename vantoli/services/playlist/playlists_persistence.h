#pragma once

// The playlists state as one stored blob: written at quit, read back at start-up.

#include <QByteArray>

namespace vantoli {

class PlaylistsService;

class PlaylistsPersistence {
public:
    explicit PlaylistsPersistence(PlaylistsService& svc) : _svc(svc) {}

    // The blob of the whole playlists state.
    QByteArray export_state_bytes();

    // Replaces the service's playlists by the stored ones. A blob is decoded into a staging
    // `PlaylistsState` that replaces the live one (`PlaylistsService::replace_state`) only when
    // it is whole, so a failure changes nothing and answers false; it never throws.
    bool import_state_bytes(const QByteArray& data);

private:
    PlaylistsService& _svc;
    // A stored blob that could not be read in. It is exported again unchanged, so a failed
    // import never overwrites the listener's playlists with the empty start-up state.
    QByteArray _kept_blob;
};

}  // namespace vantoli
