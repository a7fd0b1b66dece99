// The playlists service's one road out to playlist files: a playlist rendered by the writer of
// the asked format, or all playlists as the portable state.
#include <optional>
#include <vector>

#include "vantoli/core/text_rules.h"
#include "vantoli/services/playlist/playlist_export.h"
#include "vantoli/services/playlist/playlists_persistence.h"
#include "vantoli/services/playlist/playlists_service.h"

namespace vantoli {

// Copies a playlist's playable tracks into plain export records, lays the overrides over them and
// hands the list to the writer the format name selects. The names for the portable state are
// answered before the playlist is looked up, so the id plays no part there and the result carries
// -1. An unknown playlist gives a default result, with id 0 and no bytes.
ExportedPlaylist PlaylistsService::export_playlist_bytes(std::int64_t pid, const QString& fmt) {
    const QString format = strip_blanks(fmt).toLower();
    if (format == u"state" || format == u"native")
        return ExportedPlaylist{-1, QStringLiteral("vantoli_state"), _persistence->export_portable_state_bytes()};

    const Playlist* p = _core->find_playlist(pid);
    if (!p) return ExportedPlaylist{};

    std::vector<ExportTrack> tracks;
    tracks.reserve(p->tracks.size());
    for (const auto& t : p->tracks) {
        // Playability is judged at the time of the export, so the file can hold fewer tracks than
        // the playlist.
        if (t->path.isEmpty() || !is_path_playable(t->path)) continue;
        ExportTrack e{t->path, t->title, t->artist, t->album, t->dur_ms, t->cover_ref};
        if (const std::optional<MetaOverride> m = _core->meta_override(t->track_id)) {
            // Overrides apply field by field; an empty text or a duration of 0 leaves the track's
            // own value standing.
            const MetaOverride& o = *m;
            if (!o.title.isEmpty()) e.title = o.title;
            if (!o.artist.isEmpty()) e.artist = o.artist;
            if (!o.album.isEmpty()) e.album = o.album;
            if (o.dur_ms > 0) e.dur_ms = o.dur_ms;
        }
        if (const auto c = _core->cover_overrides().find(t->track_id); c != _core->cover_overrides().end() && !c->second.isEmpty())
            e.cover_ref = c->second;
        tracks.push_back(std::move(e));
    }

    // The substitute name goes into the result as well as to the writers that take one.
    const QString name = p->name.isEmpty() ? QStringLiteral("Playlist") : p->name;
    QByteArray bytes;
    if (format == u"pls")
        bytes = export_pls(tracks, _logger);
    else if (format == u"xspf")
        bytes = export_xspf(name, tracks);
    else if (format == u"cue")
        bytes = export_cue(name, tracks, _logger);
    else
        bytes = export_m3u(tracks, true, _logger);  // "m3u", "m3u8" and every other name
    return ExportedPlaylist{p->playlist_id, name, std::move(bytes)};
}

}  // namespace vantoli
