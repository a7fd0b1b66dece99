#pragma once

// The playlists' records: the entries and playlists the playlists service keeps, its whole state
// as one value, and the rows, pages and snapshot it sends to the user interfaces.
//
// The records hold no lock; the state belongs to one thread (see the playlists service).

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vantoli/core/id_table.h"
#include "vantoli/domain/path_sort_keys.h"

namespace vantoli {

// The values of a track that a copy of the playlists state keeps as they stand: everything the
// state file holds of a track but the texts that as a rule repeat the track before (artist,
// album, format hint, cover), which a copy keeps once per run. A value added here is copied with
// the rest; the state file's writer and reader name each one.
struct TrackValues {
    std::int64_t track_id = 0;
    // A file path, a segment reference "<path>#t=<start>,<end>" or an address. Changed on a
    // record only through set_path, which lets its path keys go with the old path.
    QString path;
    std::int64_t meta_ver = 0;  // version of the list fields; 0 until a scan was merged
    QString title;
    std::int64_t dur_ms = 0;
    std::int64_t sample_rate = 0;
    std::int64_t bitrate = 0;
    std::int64_t channels = 0;
    std::int64_t file_size = 0;
    QByteArray sk_trackno;
    QByteArray sk_artist_title;
    QByteArray sk_title;
    std::int64_t ver = 0;  // version of the sort keys

    TrackValues() = default;
    TrackValues(std::int64_t track_id, QString path) : track_id(track_id), path(std::move(path)) {}
};

// The ids a record keeps beside its values. A base of its own ahead of them, so that a record's
// first cache line holds every id with the path: the index's removes and reorders read those
// and nothing else.
struct TrackPlacing {
    std::int64_t playlist_id = 0;
    // The number of the record's last placing in the track index that holds it; 0 for none yet.
    // Kept by that index, beside the ids a reorder writes anyway.
    std::uint64_t index_placing = 0;
};

// One entry of one playlist. Plain values only, so a playlist of many thousand entries stays
// small; the scanned sort keys are kept pre-built so that a sort only compares bytes.
struct TrackRef : TrackPlacing, TrackValues {
    QString artist;
    QString album;
    QString ext;
    QString cover_ref;

    TrackRef(std::int64_t track_id, std::int64_t playlist_id, QString path)
        : TrackPlacing{playlist_id}, TrackValues(track_id, std::move(path)) {}

    void set_path(QString path);

    // The keys of the name and folder-and-name orders, built the first time a sort asks for
    // them: a load or an add of many thousand tracks builds none a sort may never need. `keys`
    // builds them when they are missing; one maker along the tracks of a folder shares its key.
    // Not for a const record: the keys are built in place, on the state's one thread, the only
    // one that reads a track.
    const PathSortKeys& path_keys(PathSortKeyMaker* keys = nullptr) {
        if (!_path_keys_built) _build_path_keys(keys);
        return _path_keys;
    }
    bool has_path_keys() const { return _path_keys_built; }

    // Versioned stores: an older version changes nothing, an equal one is stored again.
    void set_list_meta(std::int64_t meta_ver, const QString& title, const QString& artist,
                       const QString& album, std::int64_t dur_ms, std::int64_t sample_rate,
                       std::int64_t bitrate, std::int64_t channels, std::int64_t file_size,
                       const QString& ext, const QString& cover_ref = QString());
    void set_sort_keys(const QByteArray& sk_trackno, const QByteArray& sk_artist_title,
                       const QByteArray& sk_title, std::int64_t ver);

    // The stored key a sort in `mode` compares: mode 1 the track-number key, mode 3 the title
    // key, every other mode the artist-and-title key.
    const QByteArray& sort_key_for_mode(std::int64_t mode) const;

    // Which values a playlist file or a time segment gave the track, once the record holds them
    // itself (the GIVEN_ bits): they stay over what a later scan reads. Until its first merge a
    // track's given values wait in the playlists' overrides (`PlaylistsCore::meta_override`).
    static constexpr std::uint8_t GIVEN_TITLE = 1, GIVEN_ARTIST = 2, GIVEN_ALBUM = 4, GIVEN_DURATION = 8;
    std::uint8_t given_values() const { return _given; }
    void set_given_values(std::uint8_t bits) { _given = bits; }

private:
    PathSortKeys _path_keys;
    bool _path_keys_built = false;
    // Beside the flag above, in room the record has anyway.
    std::uint8_t _given = 0;

    void _build_path_keys(PathSortKeyMaker* keys);
};

using TrackPtr = std::unique_ptr<TrackRef>;

// A number no playlist's tracks have stood at before, in this process: a sort that works while
// other requests are handled tells by it whether the playlist it took its keys from is still as
// it was, even where a freed playlist's memory now holds another.
std::uint64_t next_tracks_stamp();

struct Playlist {
    std::int64_t playlist_id = 0;
    QString name;
    std::vector<TrackPtr> tracks;        // play order; the playlist owns its entries
    // Position of the current track; -1 for none, or before the first track once the playing one
    // was removed (the next step then plays the first track). So a playlist with tracks may hold
    // -1, also after an add: the core keeps it so on purpose.
    std::int64_t current_index = -1;
    bool auto_name = false;              // the name is still to be taken from the tracks
    QString last_add_dir;                // folder the listener last added entries from
    std::vector<std::int64_t> shuffle_order;  // positions in `tracks`, in shuffled order
    std::int64_t shuffle_pos = -1;            // position in `shuffle_order`; -1 for none
    // Renewed (`next_tracks_stamp`) by every change of the list of tracks or of a track's scanned
    // sort keys.
    std::uint64_t tracks_stamp = next_tracks_stamp();

    Playlist(std::int64_t playlist_id, QString name, bool auto_name = false)
        : playlist_id(playlist_id), name(std::move(name)), auto_name(auto_name) {}
};

using PlaylistPtr = std::unique_ptr<Playlist>;

// Every track of every playlist by id, in insertion order (a search over all playlists walks it
// in that order), with constant-time lookup, append, move to the end and erase. It points at the
// records the playlists own. Each record carries the number of its last placing, so putting an
// entry last touches that record alone: a sort that puts a hundred thousand entries last in a
// new order moves no neighbours about and, for records the index already holds, looks nothing up.
// The order is taken from those numbers when it is asked for.
//
// The entries lie in one `IdTable`, so an entry costs no allocation of its own, a load of a
// hundred thousand tracks fills one table sized from its counts, and a full table moves its
// entries to the bigger one a few places with each entry put in: moving 131,072 entries in one
// go held the bus thread 36 ms in the middle of an add whose steps are meant to end after 8.
class TrackIndex {
public:
    TrackIndex() = default;
    TrackIndex(const TrackIndex&) = delete;
    TrackIndex& operator=(const TrackIndex&) = delete;
    TrackIndex(TrackIndex&& other) noexcept;
    TrackIndex& operator=(TrackIndex&& other) noexcept;

    TrackRef* find(std::int64_t track_id) const;
    bool contains(std::int64_t track_id) const { return find(track_id) != nullptr; }
    std::size_t size() const { return _table.size(); }
    bool empty() const { return _table.empty(); }

    // Enters the record under its id at the end; an entry already held under that id is moved
    // to the end and points at this record from now on.
    void put_last(TrackRef* track);
    // The same for a record this index holds under its id: only its number changes. A record no
    // index has placed yet is entered as `put_last` enters it.
    void move_last(TrackRef* track);
    // Drops the entry; false when there was none.
    bool erase(std::int64_t track_id);
    void clear();
    // Room for `n` entries without growing the table: when that takes a bigger one, a growth
    // under way ends first and the entries move at once (a load makes room before it fills).
    void reserve(std::size_t n) { _table.reserve(n); }
    // How many places of the table being left the entries still have to be moved from: 0
    // once no growth is under way.
    std::size_t places_to_move() const { return _table.places_to_move(); }
    // How many places of the table being left each put moves on.
    static constexpr std::size_t GROWTH_STEP = IdTable<TrackRef*>::GROWTH_STEP;

    // The records in entry order.
    std::vector<TrackRef*> in_order() const;
    // The first record, in entry order, for which fn(const TrackRef&) answers true; or null.
    // Records are asked in no set order: fn must answer from the record alone.
    template <typename Fn>
    TrackRef* find_first(Fn&& fn) const {
        TrackRef* first = nullptr;
        _table.for_each([&](std::int64_t, TrackRef* t) {
            if ((!first || t->index_placing < first->index_placing) && fn(static_cast<const TrackRef&>(*t))) first = t;
        });
        return first;
    }
    // The number of the record's last placing when the index holds it under its own id, else 0:
    // of two records, the one placed later has the larger number.
    std::uint64_t placing(const TrackRef& track) const;

private:
    IdTable<TrackRef*> _table;
    std::uint64_t _next_placing = 1;
};

// The playlists state as one value: what a stored state replaces as a whole. A state import
// decodes into a staging value of its own and swaps it in only when it is complete
// (`PlaylistsCore::replace_state`).
struct PlaylistsState {
    std::int64_t _next_pid = 1;  // exceeds every playlist id in use; 0 is the Default's
    std::int64_t _next_tid = 1;  // exceeds every track id in use
    std::vector<PlaylistPtr> _playlists;  // tab order, leftmost first
    std::int64_t _active_pid = 0;
    std::int64_t _playing_pid = 0;  // the latched playing context; not stored
    std::int64_t _playing_tid = 0;  // 0: no playing track latched
    std::int64_t _repeat_mode = 0;
    std::int64_t _order_mode = 0;
    TrackIndex _track_index;

    PlaylistsState() = default;
    PlaylistsState(PlaylistsState&&) noexcept = default;
    PlaylistsState& operator=(PlaylistsState&&) noexcept = default;

    // Fills the index from the playlists in tab order and stamps every track with its
    // playlist's id. A track id of 0 or less, or one that an earlier track already holds, is
    // given a fresh id, so every id is unique; both counters end above every id in use.
    void reindex();
    // Marks the index as a load of the stored state builds it: every track in tab order, each
    // under its own positive id and stamped with its playlist's id, both counters above every id
    // in use. The next reindex then takes it as it is instead of walking every record again; the
    // tracks and the index must not change in between.
    void mark_indexed_in_order() { _indexed_in_order = true; }

private:
    bool _indexed_in_order = false;

    // Whether the index already holds every track, in tab order, each under a positive id and
    // stamped with its playlist's id: as a load builds it.
    bool _index_in_order() const;
};

// The row of one playlist entry that the user interfaces show.
struct TrackListItem {
    std::int64_t track_id = 0;
    QString path;
    std::int64_t meta_ver = 0;
    QString title;
    QString artist;
    QString album;
    std::int64_t dur_ms = 0;
    std::int64_t sample_rate = 0;
    std::int64_t bitrate = 0;
    std::int64_t channels = 0;
    std::int64_t file_size = 0;
    QString ext;

    bool operator==(const TrackListItem&) const = default;
};

struct PlaylistRow {
    std::int64_t playlist_id = 0;
    QString name;
    std::int64_t track_count = 0;

    bool operator==(const PlaylistRow&) const = default;
};

struct PlaylistsPage {
    std::int64_t next_cursor = 0;
    std::vector<PlaylistRow> rows;
    std::int64_t active_id = 0;
    int done = 1;
};

struct TracksPage {
    std::int64_t next_cursor = 0;
    std::vector<TrackListItem> rows;
    int done = 1;
    std::int64_t total = 0;
};

struct PlaylistStats {
    std::int64_t tracks = 0;
    std::int64_t dur_ms = 0;
    std::int64_t file_size = 0;

    bool operator==(const PlaylistStats&) const = default;
};

struct SnapshotPlaylist {
    std::int64_t playlist_id = 0;
    QString name;
    // In the form the snapshot's payload carries, so the rows are made once.
    QList<TrackListItem> rows;
};

struct PlaylistsSnapshot {
    std::int64_t active_id = 0;
    std::int64_t repeat_mode = 0;
    std::int64_t order_mode = 0;
    std::vector<SnapshotPlaylist> playlists;
};

// Values a playlist file or a time segment gave for a track, laid over the scanned ones.
struct MetaOverride {
    QString title;
    QString artist;
    QString album;
    std::int64_t dur_ms = 0;

    bool operator==(const MetaOverride&) const = default;
};

// A new entry as adding answers it: its track id and its path.
using TrackPathPair = std::pair<std::int64_t, QString>;

}  // namespace vantoli

Q_DECLARE_METATYPE(vantoli::TrackListItem)
Q_DECLARE_METATYPE(vantoli::PlaylistRow)
