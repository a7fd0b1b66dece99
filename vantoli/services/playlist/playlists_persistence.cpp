#include "vantoli/services/playlist/playlists_persistence.h"

namespace vantoli {

// No state codec is built in yet: every blob is kept as it came and handed back unchanged.

QByteArray PlaylistsPersistence::export_state_bytes() {
    return _kept_blob;
}

bool PlaylistsPersistence::import_state_bytes(const QByteArray& data) {
    if (!data.isEmpty()) _kept_blob = data;
    return false;
}

}  // namespace vantoli
