#pragma once

// Playlist files (M3U, M3U8, PLS, XSPF, CUE) as the playlists service reads them when they are
// added to a playlist: each file becomes the media items it lists.

#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

namespace vantoli {

// One entry of a playlist file: what to play and what the file says about it. Empty texts and a
// duration of 0 mean that the file gave nothing.
struct ImportItem {
    QString path;
    QString title;
    QString artist;
    QString album;
    std::int64_t dur_ms = 0;
    QString cover_ref;  // a local image path, as a rule

    bool operator==(const ImportItem&) const = default;
};

// Whether the text's last extension, in any letter case, is that of a playlist file (.m3u,
// .m3u8, .pls, .xspf, .cue). Surrounding white space is ignored; no file-system access.
bool is_playlist_like(const QString& path);

// The items of a playlist file, in the file's order; an empty list for a file kind that has no
// reader. Throws when the file cannot be read or parsed.
std::vector<ImportItem> parse_playlist_file(const QString& path);

// How the playlists service reads a playlist file; `parse_playlist_file` unless a test gives
// its own.
using PlaylistFileReader = std::function<std::vector<ImportItem>(const QString& path)>;

}  // namespace vantoli
