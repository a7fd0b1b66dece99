#pragma once

// The playlists model: the whole playlists state with the values playlist files gave for their
// tracks, and every playlist and track operation on it. The playlists service is a facade over
// one core; its persistence, runtime and gateway work on that same core. Every call comes from
// the state's one thread; nothing here locks.
//
// Positions after an edit: removing, reordering, moving or sorting tracks keeps the current
// track current by its id, and carries a shuffle order over by track id, so playback that goes
// on after an edit neither repeats nor skips an entry. When the current track itself is removed,
// the current position becomes the one just before the first remaining track that followed it
// (-1 when that is the first track, the last position when none followed), so the next step
// plays that follower.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vantoli/core/id_table.h"
#include "vantoli/domain/playback_models.h"
#include "vantoli/domain/playlist_models.h"
#include "vantoli/services/playlist/playlists_shared_blocks.h"

namespace vantoli {

// A sort taken apart, so that a long playlist need not be sorted in one go on the state's thread:
// the keys are copied out of the records a range of tracks at a time (`gather`, on the state's
// thread, in list order from the first track), the order is computed from those copies alone
// (`compute`, on any thread, once the whole list is gathered), and the state's thread applies it
// (`PlaylistsCore::apply_sort_order`) while the playlist is still as it was gathered. The order is
// the one `sort_playlist_if_ready` and `force_sort_playlist` give: they run the same steps at once.
class PlaylistSortWork {
public:
    // `n`: the playlist's length, to size the copies; `every_key`: a track without the mode's
    // scanned key stops the gather.
    PlaylistSortWork(std::int64_t mode, bool every_key, std::size_t n);

    // Copies the keys of tracks [from, to); false when `every_key` and one lacks its key. Builds
    // the path keys a track lacks, so it is for the state's thread only.
    bool gather(Playlist& p, std::size_t from, std::size_t to);
    std::size_t gathered() const { return _ids.size(); }
    void compute();
    // The positions, at the gather, of the tracks in their sorted order.
    const std::vector<std::size_t>& order() const { return _order; }
    // The ids of the tracks in their sorted order.
    std::vector<std::int64_t> sorted_ids() const;
    // Lets the copies of the keys and ids go, once the order (and the ids in it) are taken.
    void release_keys();

private:
    struct Keyed {
        std::uint64_t head;
        std::size_t at;
        std::uint32_t len;
        std::uint32_t pos;
    };
    std::int64_t _mode;
    bool _every_key;
    bool _path_mode;
    std::vector<std::int64_t> _ids;
    std::vector<std::size_t> _order;
    // Scanned byte keys: one buffer, and per track its first bytes and place there.
    std::vector<Keyed> _keyed;
    std::string _keys;
    // Path keys: the folder keys (shared copies), the segment starts and one buffer of names.
    PathSortKeyMaker _maker;
    std::vector<QString> _folders;
    std::vector<double> _starts;
    std::vector<char16_t> _names;
    std::vector<std::size_t> _name_at;  // offsets: the buffer may still move
};

// Whether a path can be played; resolution and navigation pass over entries that cannot.
using PathCheck = std::function<bool(const QString&)>;

class PlaylistsCore {
public:
    static constexpr const char* DEFAULT_PLAYLIST_NAME = "Default";
    // Longest automatic name, in characters.
    static constexpr int AUTO_NAME_MAX = 128;
    // A playlist of fewer tracks than this, all of one artist's album, is named after it; a
    // longer one after the folder its tracks share.
    static constexpr std::size_t AUTO_NAME_BY_TAGS_BELOW = 50;

    // An empty state: no playlist yet, both id counters at 1.
    explicit PlaylistsCore(PathCheck playable);
    PlaylistsCore(const PlaylistsCore&) = delete;
    PlaylistsCore& operator=(const PlaylistsCore&) = delete;

    PlaylistsState& state() { return _state; }
    const PlaylistsState& state() const { return _state; }
    // The values playlist files and time segments gave, by track id, until a merge has put them
    // in their track's record (`settle_meta_override`). Those of tracks removed before outlive
    // them and go only with the whole state.
    IdTable<MetaOverride>& meta_overrides() { return _meta_overrides; }
    const IdTable<MetaOverride>& meta_overrides() const { return _meta_overrides; }
    // The values a playlist file or a time segment gave a track, laid over what its scans read:
    // from the overrides while they wait there, else from the record's own fields it marks as
    // given. None for a track given none.
    std::optional<MetaOverride> meta_override(std::int64_t tid) const;
    // After a merge into `t`: where the record now holds every value its override gave, the
    // record marks them as given and the override goes (the table's room too, once it is empty).
    // A hundred thousand entries of a list with titles would otherwise keep a second record each
    // for the whole session.
    void settle_meta_override(TrackRef& t);
    IdTable<QString>& cover_overrides() { return _cover_overrides; }
    const IdTable<QString>& cover_overrides() const { return _cover_overrides; }

    // Swaps a complete staged state in. The playing context stays; the id counters never go
    // below the live ones, so no id handed out in this run is handed out again; both override
    // maps are cleared, so no old override lands on a restored track. Ends with the Default and
    // active playlist made sure of.
    void replace_state(PlaylistsState&& staged);

    // Called with the ids of the tracks that left the state (removed with their playlist or on
    // their own, or replaced by a whole new state), once they are gone. The service forgets
    // them in its scanner: a stored state may give its tracks those same ids.
    using TracksGone = std::function<void(const std::vector<std::int64_t>&)>;
    void set_tracks_gone(TracksGone gone) { _tracks_gone = std::move(gone); }

    // --- the playing context ---
    // The playlist next and previous follow: the playing one while a track is latched, else
    // the active one.
    std::int64_t get_playing_id() const;
    // A negative playlist id keeps the playing playlist; a track id of 0 or less latches none.
    void latch_playing_context(std::int64_t pid, std::int64_t tid);

    // --- playlists and the Default playlist ---
    std::int64_t default_pid() const;
    Playlist* find_playlist(std::int64_t pid) const;
    void ensure_default();
    void ensure_active();
    void rebuild_track_index_for(Playlist& playlist);
    std::int64_t add_playlist(const QString& name);
    bool remove_playlist(std::int64_t pid);
    bool remove_all_playlists();
    bool rename_playlist(std::int64_t pid, const QString& new_name);
    // A playlist's name as the state file will give it back: without blanks at either end, a
    // surrogate without its partner or a leading byte order mark (which the file cannot hold),
    // so that a name the listener gives never reads back empty or as "Default".
    static QString playlist_name_text(QStringView name);
    bool set_active(std::int64_t pid);
    std::int64_t get_active_id();

    // --- editing tracks ---
    std::vector<TrackPathPair> add_tracks(std::int64_t pid, const QStringList& paths);
    std::int64_t remove_tracks(std::int64_t pid, const std::vector<std::int64_t>& track_ids);
    // Refuses a list of the wrong length, with an id that is not in the playlist, or with an id
    // given twice.
    bool reorder_tracks(std::int64_t pid, const std::vector<std::int64_t>& ordered_ids);
    // An id given twice is moved once, at its first place.
    bool move_tracks(std::int64_t pid, const std::vector<std::int64_t>& moved_ids,
                     std::int64_t dest_index);
    bool _all_have_key(const Playlist& playlist, std::int64_t mode) const;
    // Modes 4 (name) and 5 (folder and name) sort by keys taken from the paths at sort time and
    // are always ready; the other modes sort by the scanned byte keys.
    bool sort_playlist_if_ready(std::int64_t pid, std::int64_t mode);
    bool force_sort_playlist(std::int64_t pid, std::int64_t mode);
    std::vector<std::int64_t> playlist_track_ids(std::int64_t pid) const;
    // Puts the tracks in `order` (old positions in their new order, as a sort work gave them),
    // as a sort would: false, changing nothing, when it is not as long as the playlist.
    bool apply_sort_order(Playlist& p, const std::vector<std::size_t>& order);

    // The key by which modes 4 and 5 compare a path: the file name (mode 4) or the folder and
    // then the file name (mode 5), letter case folded and digit runs compared by value.
    static QString path_sort_key(const QString& path, std::int64_t mode);

    // --- resolution ---
    static QString _path_key(const QString& path);
    static bool _same_track_path(const QString& left, const QString& right);
    ResolvedTrack _resolved_track_ref(const Playlist& p, const TrackRef& tr) const;
    ResolvedTrack _resolve_in_playlist(const Playlist* p, std::int64_t track_id,
                                       const QString& path_hint = QString()) const;
    ResolvedTrack resolve_track(std::int64_t track_id, std::optional<std::int64_t> playlist_id = std::nullopt,
                                const QString& path_hint = QString()) const;

    // --- tracks whose file is gone ---
    // Between these two calls every playability test records the track it finds unplayable (a
    // local file with nothing at its path), once each, in the order met. The gateway watches the
    // resolutions and picks that choose what plays, never a peek, so the listener is told of
    // the chapters passed over or asked for in vain.
    void begin_missing_watch();
    std::vector<ResolvedTrack> end_missing_watch();

    // --- navigation ---
    ResolvedTrack pick_current_or_first();
    ResolvedTrack pick_next();
    ResolvedTrack pick_prev();
    ResolvedTrack pick_next_auto();
    ResolvedTrack peek_next_auto(std::int64_t current_pid, std::int64_t current_tid);
    ResolvedTrack _peek_next_in_playlist(std::int64_t pid, Playlist& p, std::int64_t current_idx,
                                         bool from_start = false);
    std::int64_t _next_playlist_id(std::int64_t pid) const;
    void _ensure_shuffle(Playlist& p);
    ResolvedTrack _pick_next_in_playlist(std::int64_t pid, Playlist& p, bool automatic,
                                         bool from_start = false);
    ResolvedTrack _pick_prev_in_playlist(std::int64_t pid, Playlist& p, bool automatic);
    bool set_current_track(std::int64_t track_id, std::int64_t playlist_id = 0);

    // --- views ---
    static TrackListItem track_row(const TrackRef& t);
    PlaylistsSnapshot snapshot();
    // The snapshot in parts: its head (modes, active playlist, each playlist's id and name, rows
    // yet to come), then the rows of tracks [from, to) of one playlist appended to `rows`.
    PlaylistsSnapshot snapshot_head();
    static void snapshot_rows(const Playlist& p, std::size_t from, std::size_t to, QList<TrackListItem>& rows);
    PlaylistsPage playlists_page(std::int64_t cursor, std::int64_t limit);
    TracksPage tracks_page(std::int64_t pid, std::int64_t cursor, std::int64_t limit) const;
    PlaylistStats playlist_stats(std::int64_t pid) const;

    // --- automatic naming ---
    bool playlist_auto_name_enabled(std::int64_t pid) const;
    void disable_playlist_auto_name(std::int64_t pid);
    bool metadata_ready_for_tracks(const std::vector<std::int64_t>& track_ids) const;
    QString resolve_playlist_auto_name(std::int64_t pid, const std::vector<std::int64_t>& track_ids) const;
    static QString deepest_common_parent_basename(const QStringList& paths);
    // The components of the path's parent folder, root first; Windows rules for a path with a
    // backslash or a drive colon, POSIX rules otherwise.
    static QStringList as_parent_parts(const QString& path);
    // Cuts `common` (parent folder components, root first) to the leading ones it shares with
    // `parts`: folded over the tracks' paths, it leaves the folders they all share.
    static void keep_shared_parents(QStringList& common, const QStringList& parts);
    // The name `deepest_common_parent_basename` gives paths whose parent folders share `common`
    // (components, root first), the first of them in `own_folder`.
    static QString common_parent_name(const QStringList& common, const QString& own_folder);
    // A long playlist's automatic name: the folder its tracks share, else its name as it is.
    static QString auto_name_of_folder(const QString& folder, const QString& current_name);

private:
    PlaylistsState& st() { return _state; }
    const PlaylistsState& st() const { return _state; }
    // Whether the track can be played; one that cannot is recorded while a missing watch runs.
    bool _playable(const TrackRef& t) const;
    ResolvedTrack _answer(std::int64_t pid, const TrackRef& t) const;
    // Replaces the playlist's tracks by a permutation of them: `order` lists the old positions
    // in their new order. The current track and a shuffle order follow their tracks.
    void _permute(Playlist& p, const std::vector<std::size_t>& order);
    // `every_key`: a sort by scanned keys runs only when every track has its key, and answers
    // false, changing nothing, when one has none.
    bool _sort(Playlist& p, std::int64_t mode, bool every_key = false);

    void _gone(const std::vector<std::int64_t>& track_ids) const;

    PathCheck _playable_path;
    // The missing watch's findings; none while no watch runs. A const resolution records too.
    mutable std::optional<std::vector<ResolvedTrack>> _missing_seen;
    mutable std::unordered_set<std::int64_t> _missing_ids;  // those of `_missing_seen`
    TracksGone _tracks_gone;
    PlaylistsState _state;
    IdTable<MetaOverride> _meta_overrides;
    IdTable<QString> _cover_overrides;
    // The blocks added tracks' paths are copied into, kept open from one add to the next.
    SharedBlocks<char16_t> _path_blocks;
};

}  // namespace vantoli
