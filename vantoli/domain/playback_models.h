#pragma once

// What a playback request is resolved to: the track the playlists answer with, and the facts the
// transport falls back on while the file has not told its own.

#include <QString>
#include <cstdint>

namespace vantoli {

// The answer of a resolution or a pick: the playlist holding the track, the track and its stored
// path, or (0, 0, "") for no track. Playlist 0 is the Default playlist, so "no track" is told by
// the track id or the path, never by the playlist id.
struct ResolvedTrack {
    std::int64_t playlist_id = 0;
    std::int64_t track_id = 0;
    QString path;

    bool found() const { return playlist_id >= 0 && track_id > 0 && !path.isEmpty(); }
    bool operator==(const ResolvedTrack&) const = default;
};

// The facts the transport falls back on for a resolved track. On the bus it is a map with the
// four keys, sent only when one of them is not 0.
struct PlaybackMetadata {
    std::int64_t dur_ms = 0;
    std::int64_t sample_rate = 0;
    std::int64_t bitrate = 0;
    std::int64_t channels = 0;

    bool empty() const { return dur_ms == 0 && sample_rate == 0 && bitrate == 0 && channels == 0; }
    bool operator==(const PlaybackMetadata&) const = default;
};

}  // namespace vantoli
