#pragma once

// The payload of each message of the storage and playlists families, read and written in one
// place: one struct per opcode, with `decode` (what the receiver reads) and `encode` (what the
// sender writes). A payload of the wrong shape is refused as a whole: `decode` throws the
// project's ValueError or TypeError, which the bus logs as the request's failure, so a missing or
// misplaced value never reads as 0. The encoded forms are the ones the bus has always carried,
// value for value and type for type; the remote's JSON is made from them.

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vantoli::wire {

// ---------------------------------------------------------------- storage requests

// ST_LOAD_BLOB: (key).
struct LoadBlob {
    std::int64_t key = 0;
    static LoadBlob decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const LoadBlob&) const = default;
};

// ST_SAVE_BLOB and the owners' *_STATE_BYTES answers to storage: (key, blob); no blob reads as
// an empty one.
struct SaveBlob {
    std::int64_t key = 0;
    QByteArray blob;
    static SaveBlob decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const SaveBlob&) const = default;
};

// ST_SAVE_BLOBS: ((key, blob), ...). The pairs as given: a key given twice is storage's to settle.
struct SaveBlobs {
    std::vector<std::pair<std::int64_t, QByteArray>> pairs;
    static SaveBlobs decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const SaveBlobs&) const = default;
};

// ST_SET_ASIDE_BLOB: (key, blob), or (key, blob, lost) from an owner that read the rest, or
// (key, blob, lost or an empty map, {"restored": true}) from one that took the save before's blob
// in its place.
struct SetAsideBlob {
    std::int64_t key = 0;
    QByteArray blob;
    std::optional<QVariantMap> lost;
    bool restored = false;
    static SetAsideBlob decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const SetAsideBlob&) const = default;
};

// ST_KEY_WITHHELD: (key, why) from an owner that holds its stored blob unread for the session.
struct KeyWithheld {
    std::int64_t key = 0;
    QString why;
    static KeyWithheld decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const KeyWithheld&) const = default;
};

// The owners' import messages from storage: (blob), or (blob, previous) with the save before's
// blob of the key to fall back on. A sender other than storage sends (blob) alone.
struct StoredImport {
    QByteArray blob;
    QByteArray previous;
    static StoredImport decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const StoredImport&) const = default;
};

// ST_REQUEST_SET_ASIDE: nothing; whatever comes is not read.
struct RequestSetAside {
    static QVariant encode();
};

// ---------------------------------------------------------------- storage events

// STE_BLOB_LOADED: (key, blob), the blob empty when nothing is stored.
struct BlobLoaded {
    std::int64_t key = 0;
    QByteArray blob;
    static BlobLoaded decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const BlobLoaded&) const = default;
};

// STE_BLOB_SAVED: (key, 1 when stored, 0 when not).
struct BlobSaved {
    std::int64_t key = 0;
    bool ok = false;
    static BlobSaved decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const BlobSaved&) const = default;
};

// STE_SET_ASIDE, and each entry of STE_SET_ASIDE_LIST: (key, path) or (key, path, lost), or
// (key, path, lost or an empty map, {"restored": true, "not_kept": text}): the part came back from
// the save before; the copy of what could not be read could not be kept (why; the path is then
// that of the state file).
struct SetAside {
    std::int64_t key = 0;
    QString path;
    std::optional<QVariantMap> lost;
    bool restored = false;
    QString not_kept{};
    static SetAside decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const SetAside&) const = default;
};

// STE_SET_ASIDE_LIST: (the entries announced so far).
struct SetAsideList {
    std::vector<SetAside> entries;
    static SetAsideList decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const SetAsideList&) const = default;
};

// STE_NOT_SAVING: (reason, path, the system's words), or with the count of the times saving
// stopped this session (reason, path, words, round), which STE_SAVING_AGAIN repeats: (round).
struct NotSaving {
    std::int64_t reason = 0;
    QString path;
    QString detail;
    std::int64_t round = 0;
    static NotSaving decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const NotSaving&) const = default;
};

struct SavingAgain {
    std::int64_t round = 0;
    static SavingAgain decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const SavingAgain&) const = default;
};

// STE_KEY_NOT_SAVED: (key), a part whose stored state its owner holds unread, so what changes
// in it this session is not saved.
struct KeyNotSaved {
    std::int64_t key = 0;
    static KeyNotSaved decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const KeyNotSaved&) const = default;
};

// ---------------------------------------------------------------- playlists requests

// PL_ADD_PLAYLIST: (name); a name that counts as empty asks for the default one.
struct AddPlaylist {
    QString name;
    static AddPlaylist decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const AddPlaylist&) const = default;
};

// PL_REMOVE_PLAYLIST, PL_SET_ACTIVE, PL_CLEAR_PLAYLIST: (playlist id).
struct PlaylistId {
    std::int64_t playlist_id = 0;
    static PlaylistId decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const PlaylistId&) const = default;
};

// PL_GET_PLAYLIST_STATS, PL_GET_LAST_ADD_DIR, PL_RESCAN_ALL_TAG_METADATA: (playlist id), where a
// value that counts as empty means the active playlist (0).
struct PlaylistIdOrActive {
    std::int64_t playlist_id = 0;
    static PlaylistIdOrActive decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const PlaylistIdOrActive&) const = default;
};

// PL_RENAME_PLAYLIST: (playlist id, name).
struct RenamePlaylist {
    std::int64_t playlist_id = 0;
    QString name;
    static RenamePlaylist decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const RenamePlaylist&) const = default;
};

// PL_REMOVE_TRACKS, PL_REORDER_TRACKS: (playlist id, (track id, ...)).
struct PlaylistTracks {
    std::int64_t playlist_id = 0;
    std::vector<std::int64_t> track_ids;
    static PlaylistTracks decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const PlaylistTracks&) const = default;
};

// PL_MOVE_TRACKS: (playlist id, (track id, ...), destination row); no ids move nothing.
struct MoveTracks {
    std::int64_t playlist_id = 0;
    std::vector<std::int64_t> track_ids;
    std::int64_t dest = 0;
    static MoveTracks decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const MoveTracks&) const = default;
};

// PL_SORT: (playlist id, sort mode).
struct Sort {
    std::int64_t playlist_id = 0;
    std::int64_t mode = 0;
    static Sort decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const Sort&) const = default;
};

// PL_GET_PLAYLISTS_PAGE: (cursor, limit).
struct PlaylistsPageRequest {
    std::int64_t cursor = 0;
    std::int64_t limit = 0;
    static PlaylistsPageRequest decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const PlaylistsPageRequest&) const = default;
};

// PL_GET_TRACKS_PAGE: (playlist id, cursor, limit).
struct TracksPageRequest {
    std::int64_t playlist_id = 0;
    std::int64_t cursor = 0;
    std::int64_t limit = 0;
    static TracksPageRequest decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const TracksPageRequest&) const = default;
};

// PL_GET_TRACK_ROW, PL_SELECT_TRACK: (playlist id, track id).
struct TrackInPlaylist {
    std::int64_t playlist_id = 0;
    std::int64_t track_id = 0;
    static TrackInPlaylist decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const TrackInPlaylist&) const = default;
};

// PL_EXPORT_PLAYLIST_BYTES: (playlist id or 0 for the active one, format).
struct ExportPlaylistBytes {
    std::int64_t playlist_id = 0;
    QString format;
    static ExportPlaylistBytes decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const ExportPlaylistBytes&) const = default;
};

// PL_IMPORT_PLAYLIST_FILE: (name[, path[, last folder]]), read leniently: a payload that cannot
// be read still makes an empty playlist of the default name.
struct ImportPlaylistFile {
    QString name;
    QString path;
    QString last_dir;
    static ImportPlaylistFile decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const ImportPlaylistFile&) const = default;
};

// PL_ADD_TRACKS: (playlist id[, (entry, ...)[, last folder]]), read leniently: a payload that
// cannot be read adds nothing to the Default playlist; entries that are no sequence fail.
struct AddTracks {
    std::int64_t playlist_id = 0;
    QVariantList entries;
    QString last_dir;
    static AddTracks decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const AddTracks&) const = default;
};

// PL_RESOLVE_TRACK: (track id) or (playlist id, track id[, path hint]), read leniently: a
// payload that cannot be read asks for track 0, which finds nothing.
struct ResolveTrack {
    std::optional<std::int64_t> playlist_id;
    std::int64_t track_id = 0;
    QString hint;
    static ResolveTrack decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const ResolveTrack&) const = default;
};

// PL_PEEK_NEXT_AUTO: (playlist id, track id) of the track that plays; anything shorter asks
// from nowhere (0, 0).
struct PeekNextAuto {
    std::int64_t playlist_id = 0;
    std::int64_t track_id = 0;
    static PeekNextAuto decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const PeekNextAuto&) const = default;
};

// PLE_TRACKS_MISSING: ((playlist id, track id, path), ...); a track that is no such triple
// refuses the whole payload.
struct TracksMissing {
    struct Track {
        std::int64_t playlist_id = 0;
        std::int64_t track_id = 0;
        QString path;
        bool operator==(const Track&) const = default;
    };
    std::vector<Track> tracks;
    static TracksMissing decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const TracksMissing&) const = default;
};

// PL_SET_REPEAT_MODE, PL_SET_PLAY_ORDER: (mode); anything but one value means mode 0.
struct Mode {
    std::int64_t mode = 0;
    static Mode decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const Mode&) const = default;
};

// PL_CLEAR_MEDIA_CACHE: (playlist id); anything but one value, or one that counts as empty,
// means the active playlist (0).
struct ClearMediaCache {
    std::int64_t playlist_id = 0;
    static ClearMediaCache decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const ClearMediaCache&) const = default;
};

// PL_IMPORT_STATE_BYTES: (blob); none reads as an empty blob.
struct ImportStateBytes {
    QByteArray blob;
    static ImportStateBytes decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const ImportStateBytes&) const = default;
};

// ---------------------------------------------------------------- the playlists gateway's own steps

// PL_INTERNAL_SORT_STEP: (sort serial, 1 once the order is computed, else 0).
struct SortStep {
    std::int64_t serial = 0;
    bool computed = false;
    static SortStep decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const SortStep&) const = default;
};

// PL_INTERNAL_IMPORT_READ: (read serial).
struct ImportRead {
    std::int64_t serial = 0;
    static ImportRead decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const ImportRead&) const = default;
};

// PL_INTERNAL_COVER_FOUND: (selection serial, playlist id, track id, cover, whether to keep it).
struct CoverFound {
    std::int64_t serial = 0;
    std::int64_t playlist_id = 0;
    std::int64_t track_id = 0;
    QString cover;
    bool remember = false;
    static CoverFound decode(const QVariant& payload);
    QVariant encode() const;
    bool operator==(const CoverFound&) const = default;
};

}  // namespace vantoli::wire
