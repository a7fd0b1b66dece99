#pragma once

// The playlists state blob: every playlist and track of the playlists service in one compact
// byte string ("PLS4", a flags byte, then a zlib stream of varints and a string table that holds
// every text once). Older blobs ("PLS1" to "PLS3") are read as well.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "vantoli/core/errors.h"
#include "vantoli/domain/playlist_models.h"
#include "vantoli/services/playlist/playlists_core.h"
#include "vantoli/services/playlist/playlists_service.h"

namespace vantoli {

inline constexpr char MAGIC_V1[] = "PLS1";
inline constexpr char MAGIC_V2[] = "PLS2";
inline constexpr char MAGIC_V3[] = "PLS3";
inline constexpr char MAGIC_V4[] = "PLS4";
inline constexpr const char* MAGIC = MAGIC_V4;
inline constexpr unsigned char FLAG_ZLIB = 1;
inline constexpr int PLAYLISTS_ZLIB_LEVEL = 3;
// The most a stored body may inflate to: a state of far more than a million tracks stays below.
inline constexpr std::size_t MAX_PLAYLISTS_BODY_BYTES = std::size_t{512} << 20;
// How many tracks of the active playlist a load queues for an early scan, and at what priority.
inline constexpr int EARLY_SCAN_TRACKS = 200;
inline constexpr int EARLY_SCAN_PRIORITY = -20;

// A blob that cannot be read. The text is one of "empty", "bad magic", "truncated varint",
// "varint too long", "truncated string", "truncated bytes", a zlib error, or, for the newest
// form, the value found there that its writer never writes.
class PlaylistsStateError : public Error {
public:
    using Error::Error;
};

// What the blob holds of the state, copied out of the live records so that it can be encoded on
// another thread while the playlists go on changing. The texts and keys share their data with
// the records (implicit sharing), so a copy costs a count per value, not the text itself; the
// texts that as a rule repeat the track before (artist, album, format hint, cover) are held once
// per run, and each track names them by place.
struct StoredTrack : TrackValues {
    // Artist, album, format hint and cover, by place in StoredPlaylistsState::_repeating.
    std::uint32_t repeating[4] = {};
};

using StoredTracks = std::vector<StoredTrack>;

struct StoredPlaylist {
    std::int64_t playlist_id = 0;
    std::int64_t current_index = -1;
    QString name;
    QString last_add_dir;
    // Never null; shared with the copy before while no track has changed since.
    std::shared_ptr<const StoredTracks> tracks;
};

struct StoredPlaylistsState {
    std::int64_t _active_pid = 0;
    std::int64_t _repeat_mode = 0;
    std::int64_t _order_mode = 0;
    std::vector<StoredPlaylist> _playlists;
    // Never null; shared along with the tracks that name its texts.
    std::shared_ptr<const std::vector<QString>> _repeating;
};

// The copy of what the blob holds of `state`. `same_tracks`, when given, is an earlier copy of
// this state taken while every track was as it is now, in every playlist it then had: only the
// playlists' names, folders and current positions, the active playlist and the modes may have
// changed since, and playlists added since are empty. Its tracks are then shared instead of
// copied again, so such a copy costs a few values per playlist; one that does not fit (a
// playlist whose track count differs, a new playlist with tracks) is copied whole.
StoredPlaylistsState stored_copy(const PlaylistsState& state, const StoredPlaylistsState* same_tracks = nullptr);

// The same copy taken a number of tracks at a time, so that the thread that owns the playlists
// need not copy a long list in one go: `step` copies up to `budget` more tracks and answers
// whether the copy is whole, `take` then hands it over. The state must not change from the
// construction to the last step; the copy is the one `stored_copy` gives.
class StoredCopyInSteps {
public:
    StoredCopyInSteps(const PlaylistsState& state, const StoredPlaylistsState* same_tracks = nullptr);
    bool step(const PlaylistsState& state, std::size_t budget);
    bool done() const { return _done; }
    StoredPlaylistsState take() { return std::move(_out); }

private:
    StoredPlaylistsState _out;
    std::shared_ptr<std::vector<QString>> _texts;
    std::shared_ptr<StoredTracks> _tracks;  // of the playlist being copied
    const QString* _last[4] = {};
    std::uint32_t _last_at[4] = {};
    std::size_t _playlist = 0;
    std::size_t _next = 0;
    bool _done = false;
};

// The blob of a state, version 4.
QByteArray encode_playlists_state(const PlaylistsState& state);
QByteArray encode_playlists_state(const StoredPlaylistsState& state);
// The blob of the model's state, after its Default and active playlists are made sure of.
QByteArray encode_playlists_state(PlaylistsCore& core);

// A blob of any version read into a new state value; throws PlaylistsStateError. Nothing is
// taken from a live service: ids and modes are those of the blob, and older versions create
// their playlists by the add-playlist rules (an empty name gives an automatically named
// "New Playlist", the name "Default" the reserved playlist 0). The newest form is read as its
// writer writes it: a value the writer never writes (a text that is not UTF-8 or is named out of
// the order the table was built in, a text no record names, an id given twice, or 0 for a track,
// a playlist that names no text, the Default under another name, a number past the signed range,
// unknown flags, bytes after the last record) fails the whole blob, since a record's end is known
// only from its fields and everything after the fault may be read out of step. A name the file
// could not hold as an earlier program kept it (a lone surrogate or a byte order mark alone, which
// read back empty; a byte order mark before "Default") is read by the add-playlist rules: an
// unnamed "New Playlist" under its own id, or the Default, which then takes that record's tracks.
// `unreadable_tracks`, when given, counts the track records of an older form left out because
// they name no path the blob holds. A failure of memory or of zlib's set-up throws ResourceError
// or std::bad_alloc: that is no damage.
PlaylistsState decode_playlists_state(const QByteArray& blob, std::uint64_t* unreadable_tracks = nullptr);
// Reads the blob into a staging state, swaps it into the service's model whole (replace_state)
// and queues the early scan of the active playlist's first tracks through the service. Throws,
// leaving the model untouched, when the blob cannot be read.
void decode_playlists_state(PlaylistsService& svc, PlaylistsCore& core, const QByteArray& blob);
// The early scan after a load: the first tracks of the active playlist that were never scanned.
void queue_early_scan(PlaylistsService& svc, PlaylistsCore& core);

// Unsigned LEB128 varints and counted byte strings, as the body stores them. A negative value
// is written as 0. Readers take a view and an index and answer the value and the next index.
void _venc_into(QByteArray& out, std::int64_t n);
QByteArray _venc(std::int64_t n);
std::pair<std::uint64_t, std::size_t> _vdec(const char* buf, std::size_t size, std::size_t i);
void _write_bytes_into(QByteArray& out, const QByteArray& b);
QByteArray _write_bytes(const QByteArray& b);
std::pair<QByteArray, std::size_t> _read_bytes(const char* buf, std::size_t size, std::size_t i);

}  // namespace vantoli
