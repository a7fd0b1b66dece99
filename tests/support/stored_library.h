#pragma once

// A large stored library for tests of the real program: a playlists blob written with the
// program's own encoder, whose paths need not exist (the program shows and saves what the
// playlists hold, whatever the disk).

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "vantoli/services/playlist/playlists_state_codec.h"

namespace vantoli::test {

// `lists` playlists ("Default", then "Book 1", ...) of `tracks` tracks each; the active one is
// `active_pid`.
inline QByteArray large_library_blob(int lists, int tracks, std::int64_t active_pid = 0) {
    StoredPlaylistsState state;
    state._active_pid = active_pid;
    state._repeating = std::make_shared<const std::vector<QString>>(1, QString());
    std::int64_t next_id = 1;
    for (int p = 0; p < lists; ++p) {
        StoredPlaylist pl;
        pl.playlist_id = p;
        pl.name = p == 0 ? QStringLiteral("Default") : QStringLiteral("Book %1").arg(p);
        auto rows = std::make_shared<StoredTracks>();
        rows->reserve(static_cast<std::size_t>(tracks));
        for (int t = 0; t < tracks; ++t, ++next_id) {
            StoredTrack row;
            row.track_id = next_id;
            row.path = QStringLiteral("/books/book %1/chapter %2.mp3").arg(p).arg(t, 6, 10, QLatin1Char('0'));
            row.title = QStringLiteral("Chapter %1").arg(t);
            rows->push_back(std::move(row));
        }
        pl.tracks = std::move(rows);
        state._playlists.push_back(std::move(pl));
    }
    return encode_playlists_state(state);
}

}  // namespace vantoli::test
