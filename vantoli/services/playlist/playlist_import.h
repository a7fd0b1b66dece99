#pragma once

// Playlist files (M3U, M3U8, PLS, XSPF, CUE) as the playlists service reads them when they are
// added to a playlist: each file becomes the media items it lists, with titles, durations and
// covers where the file gives them.
//
// Readers take the file's path, decode its text (UTF-8, else Windows-1251, else ISO-8859-1),
// resolve locations against the file's folder and skip what they cannot use. They throw only
// when the file cannot be read (and the PLS reader on text that is not INI).

#include <QString>
#include <QStringList>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vantoli/core/errors.h"
#include "vantoli/domain/folder_walk.h"

namespace vantoli {

// One entry of a playlist file: what to play and what the file says about it. Empty texts and a
// duration of 0 mean that the file gave nothing.
struct ImportItem {
    QString path;  // resolved: a local path, an address or a segment reference
    QString title;
    QString artist;
    QString album;
    std::int64_t dur_ms = 0;
    QString cover_ref;  // a local image path, as a rule

    bool operator==(const ImportItem&) const = default;
};

// The lists the folder walk takes files by, so that what a folder gives is what is known here.
inline constexpr const auto& PLAYLIST_EXTS = PLAYLIST_FILE_EXTS;
inline constexpr const auto& AUDIO_EXTS = AUDIO_FILE_EXTS;
// The largest image, in bytes, that a playlist file carries inline.
inline constexpr std::int64_t MAX_EMBEDDED_COVER_BYTES = 16777216;
// The largest playlist file read, in bytes: room for the largest inline cover in base64 beside
// the entries; a larger file is refused rather than read whole into memory.
inline constexpr qint64 MAX_PLAYLIST_FILE_BYTES = 33554432;

// A PLS file whose text is not INI.
class PlaylistParseError : public Error {
public:
    using Error::Error;
};

// The extension of the path's last component from its last dot on, lower-cased; "" when there
// is none (a leading dot starts no extension). Surrounding white space is ignored.
QString playlist_file_extension(const QString& path);

// Whether the text's last extension, in any letter case, is that of a playlist file (.m3u,
// .m3u8, .pls, .xspf, .cue). Surrounding white space is ignored; no file-system access.
bool is_playlist_like(const QString& path);

// The items of a playlist file, in the file's order, by the reader its extension selects; an
// empty list, without opening anything, for any other extension. Throws IoError when the file
// cannot be read and PlaylistParseError for a PLS file that is not INI.
std::vector<ImportItem> parse_playlist_file(const QString& path);

// How the playlists service reads a playlist file; `parse_playlist_file` unless a test gives
// its own.
using PlaylistFileReader = std::function<std::vector<ImportItem>(const QString& path)>;

std::vector<ImportItem> parse_m3u(const QString& path);
std::vector<ImportItem> parse_pls(const QString& path);
std::vector<ImportItem> parse_xspf(const QString& path);
std::vector<ImportItem> parse_cue(const QString& path);

// ---- the reading frame shared by the readers

// The whole file as text: UTF-8 (a byte-order mark dropped), else Windows-1251, else
// ISO-8859-1. Throws IoError when the file cannot be read or is larger than
// MAX_PLAYLIST_FILE_BYTES.
QString _read_text_guess(const QString& path);
// Decodes bytes by the same rule.
QString decode_playlist_text(const QByteArray& bytes);
// Windows-1251 read strictly: empty when a byte has no character (0x98).
std::optional<QString> decode_cp1251(const QByteArray& bytes);

// The folder of a playlist file as its path names it ("" for a bare file name).
QString playlist_base_dir(const QString& path);

// A location written in a playlist file as a path or address: a file address of this machine
// ("file:" in any letter case, then "/path", "///path" or "//localhost/path") becomes its path,
// percent escapes decoded as UTF-8 (kept as written when that gives no UTF-8 text); one of
// another host ("file://server/share/a.mp3") names no local path and stays the address it is, as
// other addresses do; a relative path is joined to the playlist's folder
// and normalised ('\' read as a separator, as lists written on Windows use it), an absolute path
// or a drive path ("D:\x.mp3") comes back unchanged. "" for a blank location.
QString _resolve_location(const QString& base_dir, QStringView loc);

// The lines of a text as a text reader splits them: at line feed, carriage return, both, and the
// other Unicode line breaks.
QStringList split_playlist_lines(const QString& text);

// ---- covers

// The cover to keep for a reference read from a playlist file: an inline image ("data:image/
// <type>;base64,<data>") is written once into the imported-covers folder under the digest of its
// bytes and that file's path is answered ("" when it is too large, not strict base64, empty or
// of an unknown type, or cannot be written); any other reference is resolved as a location.
QString _materialize_cover_ref(const QString& base_dir, const QString& cover_ref);
// The folder imported covers are written to.
QString imported_covers_dir();
// The file-name extension of an image type; "" for a type that is not kept.
QString image_ext_for_mime(const QString& mime);

// ---- CUE helpers

// The value without surrounding blanks and without one pair of matching outer quotes.
QString _strip_q(const QString& v);
double _cue_frames_to_sec(std::int64_t mm, std::int64_t ss, std::int64_t ff);
// The length in seconds of a local audio file, from its tags' stream facts; 0 when unknown.
double _probe_duration_sec(const QString& path);

}  // namespace vantoli
