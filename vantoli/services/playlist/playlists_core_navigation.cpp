// Track resolution, playback navigation and the next-track peek.
#include <QDir>
#include <algorithm>
#include <numeric>
#include <random>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/playlist/playlists_core.h"

namespace vantoli {

namespace {

// Compares many stored paths with one hint: the hint is trimmed and keyed once.
class HintMatcher {
public:
    // A blank hint leaves the key unbuilt, and such a matcher matches nothing; callers ask empty()
    // first and then look by id alone.
    explicit HintMatcher(const QString& hint) : _trimmed(strip_blanks(hint)) {
        if (!_trimmed.isEmpty()) _key = PlaylistsCore::_path_key(_trimmed);
    }
    bool empty() const { return _trimmed.isEmpty(); }
    bool matches(const QString& path) const {
        if (_trimmed.isEmpty() || path.isEmpty()) return false;
        // The plain text comparison settles the common case without building a key for each stored
        // path. Only spellings that differ, such as "/m/x/../a.mp3" against "/m/a.mp3", need the
        // key comparison below.
        if (strip_blanks_view(path) == _trimmed) return true;
        return PlaylistsCore::_path_key(path) == _key;
    }

private:
    QString _trimmed;
    QString _key;
};

// One engine per thread, seeded from eight random_device values on the thread's first shuffle;
// later shuffles go on with its sequence, so no seeding is repeated and no lock is needed.
std::mt19937_64& shuffle_rng() {
    thread_local std::mt19937_64 rng{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    return rng;
}

// A position of -1 stands for no current track, so it has to fail for every length; with n = 0 no
// index passes.
bool in_range(std::int64_t i, std::size_t n) {
    return i >= 0 && static_cast<std::uint64_t>(i) < n;
}

}  // namespace

// ---------------------------------------------------------------- resolution

QString PlaylistsCore::_path_key(const QString& path) {
    const QString text = strip_blanks(path);
    if (text.isEmpty()) return QString();
    // An address is its own key, letter case included.
    const qsizetype scheme = text.indexOf(QLatin1String("://"));
    if (scheme >= 0 && scheme + 3 <= 16) return text;
    QString p = text;
    // mid(1) keeps the slash: with the home folder "/home/u", "~/a.mp3" becomes "/home/u/a.mp3". A
    // form like "~name/a.mp3" is not expanded and goes on as a relative path.
    if (p == u"~" || p.startsWith(QLatin1String("~/"))) p = QDir::homePath() + p.mid(1);
    // A relative path is keyed against the process's current directory, so its key holds only
    // while that directory stays the same. cleanPath then works on the text alone: it folds "."
    // and ".." and doubled slashes, but follows no symbolic links and keeps letter case.
    if (!QDir::isAbsolutePath(p)) p = QDir::currentPath() + u'/' + p;
    return QDir::cleanPath(p);
}

// An empty path is the same as nothing, not even another empty one, so entries without a path
// never pass for each other.
bool PlaylistsCore::_same_track_path(const QString& left, const QString& right) {
    if (left.isEmpty() || right.isEmpty()) return false;
    if (strip_blanks_view(left) == strip_blanks_view(right)) return true;
    return _path_key(left) == _path_key(right);
}

// The pick, peek and resolve methods here all test tracks through this one, which is how a running
// watch sees every track they pass over. A track with an empty path counts as unplayable but is
// not recorded, as there is no file to tell of.
bool PlaylistsCore::_playable(const TrackRef& t) const {
    if (_playable_path(t.path)) return true;
    if (_missing_seen && !t.path.isEmpty()) {
        // A walk may pass a track twice (around a repeated playlist): it is told once.
        if (_missing_ids.insert(t.track_id).second) _missing_seen->push_back(ResolvedTrack{t.playlist_id, t.track_id, t.path});
    }
    return false;
}

// Starting a watch while one runs drops the findings so far; watches do not nest.
void PlaylistsCore::begin_missing_watch() {
    _missing_seen.emplace();
    _missing_ids.clear();
}

// Without a running watch the answer is an empty list. The reset is what stops _playable from
// recording.
std::vector<ResolvedTrack> PlaylistsCore::end_missing_watch() {
    std::vector<ResolvedTrack> out = _missing_seen ? std::move(*_missing_seen) : std::vector<ResolvedTrack>{};
    _missing_seen.reset();
    _missing_ids = {};
    return out;
}

ResolvedTrack PlaylistsCore::_answer(std::int64_t pid, const TrackRef& t) const {
    return ResolvedTrack{pid, t.track_id, t.path};
}

// An unplayable track gives an empty ResolvedTrack, and callers here recognise that by its empty
// path.
ResolvedTrack PlaylistsCore::_resolved_track_ref(const Playlist& p, const TrackRef& tr) const {
    if (!_playable(tr)) return {};
    return _answer(p.playlist_id, tr);
}

// The candidates rank: a track with both the id and the hinted path, then the first track with the
// hinted path, then the id alone. So for id 7 and a hint that only track 9 matches, track 9 is
// taken. Playability is tested last, on the one chosen: if it cannot be played, no other candidate
// is tried.
ResolvedTrack PlaylistsCore::_resolve_in_playlist(const Playlist* p, std::int64_t track_id,
                                                  const QString& path_hint) const {
    if (!p) return {};
    const HintMatcher hint(path_hint);
    const TrackRef* taken = nullptr;
    if (!hint.empty()) {
        if (track_id > 0)
            for (const auto& t : p->tracks)
                if (t->track_id == track_id && hint.matches(t->path)) {
                    taken = t.get();
                    break;
                }
        if (!taken)
            for (const auto& t : p->tracks)
                if (hint.matches(t->path)) {
                    taken = t.get();
                    break;
                }
    }
    if (!taken && track_id > 0)
        for (const auto& t : p->tracks)
            if (t->track_id == track_id) {
                taken = t.get();
                break;
            }
    return taken ? _resolved_track_ref(*p, *taken) : ResolvedTrack{};
}

// With a playlist id the search stays inside that playlist; without one it goes through the index
// of the whole state, by the same ranking of id and hint together, hint, then id.
ResolvedTrack PlaylistsCore::resolve_track(std::int64_t track_id, std::optional<std::int64_t> playlist_id,
                                           const QString& path_hint) const {
    if (playlist_id) return _resolve_in_playlist(find_playlist(*playlist_id), track_id, path_hint);

    const auto& index = st()._track_index;
    const HintMatcher hint(path_hint);
    const TrackRef* taken = nullptr;
    const Playlist* owner = nullptr;
    if (!hint.empty()) {
        // Ids are unique, so the first entry with the id is the one the index holds.
        if (track_id > 0) {
            const TrackRef* t = index.find(track_id);
            // The owner is looked up within the condition, so a track whose playlist cannot be
            // found is not taken and the search by path below still runs.
            if (t && hint.matches(t->path) && (owner = find_playlist(t->playlist_id))) taken = t;
        }
        if (!taken) {
            taken = index.find_first(
                [&](const TrackRef& t) { return hint.matches(t.path) && find_playlist(t.playlist_id) != nullptr; });
            if (taken) owner = find_playlist(taken->playlist_id);
        }
    }
    if (!taken) {
        taken = index.find(track_id);
        if (!taken) return {};
        owner = find_playlist(taken->playlist_id);
        if (!owner) return {};
    }
    return _resolved_track_ref(*owner, *taken);
}

// ---------------------------------------------------------------- navigation

void PlaylistsCore::_ensure_shuffle(Playlist& p) {
    // The order holds positions in `tracks`, not track ids. It is drawn anew only when its length
    // differs from the track count, so an edit that keeps the length, such as a sort, must carry
    // the order over itself.
    const std::size_t n = p.tracks.size();
    if (p.shuffle_order.size() != n) {
        p.shuffle_order.resize(n);
        std::iota(p.shuffle_order.begin(), p.shuffle_order.end(), std::int64_t{0});
        std::shuffle(p.shuffle_order.begin(), p.shuffle_order.end(), shuffle_rng());
        p.shuffle_pos = -1;
    }
    // The shuffle place is derived from the current track on each call, so a track chosen by
    // set_current_track becomes the point the walk goes on from. With order [3, 0, 2, 1] and
    // current index 2 the place becomes 2, and the next entry is track 1. Without a current track
    // the place is left as it is.
    if (in_range(p.current_index, n)) {
        const auto it = std::find(p.shuffle_order.begin(), p.shuffle_order.end(), p.current_index);
        p.shuffle_pos = it == p.shuffle_order.end() ? -1 : it - p.shuffle_order.begin();
    }
}

// Gives 0 for the last playlist and for an unknown id: the walk through playlists does not wrap
// round to the first, and callers take only an id above 0.
std::int64_t PlaylistsCore::_next_playlist_id(std::int64_t pid) const {
    const auto& list = st()._playlists;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i]->playlist_id == pid) return i + 1 < list.size() ? list[i + 1]->playlist_id : 0;
    return 0;
}

// Walks forward to the first playable track and moves the position there. When none is left, an
// automatic step leaves the position alone for pick_next_auto to decide on, while a step the
// listener asked for moves it to the last entry.
ResolvedTrack PlaylistsCore::_pick_next_in_playlist(std::int64_t pid, Playlist& p, bool automatic,
                                                    bool from_start) {
    const std::size_t n = p.tracks.size();
    if (st()._order_mode == PL_ORDER_SHUFFLE) {
        _ensure_shuffle(p);
        const auto& order = p.shuffle_order;
        const auto len = static_cast<std::int64_t>(order.size());
        // The place is capped so that one beyond the end starts at len and finds nothing: with 5
        // entries, place 2 starts at 3, and place 9 is capped to 4 and starts at 5. An unset place
        // starts at 0.
        std::int64_t cursor = (from_start || p.shuffle_pos < 0) ? 0 : std::min(p.shuffle_pos, len - 1) + 1;
        for (; cursor < len; ++cursor) {
            const std::int64_t idx = order[static_cast<std::size_t>(cursor)];
            if (in_range(idx, n) && _playable(*p.tracks[static_cast<std::size_t>(idx)])) {
                p.current_index = idx;
                p.shuffle_pos = cursor;
                return _answer(pid, *p.tracks[static_cast<std::size_t>(idx)]);
            }
        }
        if (!automatic && len > 0) {
            p.shuffle_pos = len - 1;
            p.current_index = order.back();
        }
        return {};
    }
    const auto size = static_cast<std::int64_t>(n);
    const std::int64_t ci = p.current_index;
    // Of 10 tracks, current index 3 starts at 4 and -1 starts at 0, while 9 or more starts at 10,
    // so the loop does not run.
    const std::int64_t start = from_start ? 0 : (ci < 0 ? 0 : (ci >= size ? size : ci + 1));
    for (std::int64_t i = start; i < size; ++i) {
        if (_playable(*p.tracks[static_cast<std::size_t>(i)])) {
            p.current_index = i;
            return _answer(pid, *p.tracks[static_cast<std::size_t>(i)]);
        }
    }
    if (!automatic) p.current_index = std::max<std::int64_t>(0, size - 1);
    return {};
}

// The mirror of _pick_next_in_playlist: a step the listener asked for that finds nothing playable
// before the current track moves the position to the first entry.
ResolvedTrack PlaylistsCore::_pick_prev_in_playlist(std::int64_t pid, Playlist& p, bool automatic) {
    const std::size_t n = p.tracks.size();
    if (st()._order_mode == PL_ORDER_SHUFFLE) {
        _ensure_shuffle(p);
        const auto& order = p.shuffle_order;
        const auto len = static_cast<std::int64_t>(order.size());
        // Place 2 starts at 1, and place 0 starts at -1, so the loop does not run. An unset place
        // starts at entry 0, which needs an order with at least one entry; pick_prev turns an
        // empty playlist away before this.
        std::int64_t cursor = p.shuffle_pos < 0 ? 0 : std::min(p.shuffle_pos, len) - 1;
        for (; cursor >= 0; --cursor) {
            const std::int64_t idx = order[static_cast<std::size_t>(cursor)];
            if (in_range(idx, n) && _playable(*p.tracks[static_cast<std::size_t>(idx)])) {
                p.current_index = idx;
                p.shuffle_pos = cursor;
                return _answer(pid, *p.tracks[static_cast<std::size_t>(idx)]);
            }
        }
        if (!automatic) {
            p.shuffle_pos = 0;
            if (len > 0) p.current_index = order.front();
        }
        return {};
    }
    const auto size = static_cast<std::int64_t>(n);
    const std::int64_t ci = p.current_index;
    if (ci > 0) {
        // A current index beyond the end starts at the last track: with 5 tracks, index 12 starts
        // at 4, while index 3 starts at 2.
        const std::int64_t start = ci - 1 >= size ? size - 1 : ci - 1;
        for (std::int64_t i = start; i >= 0; --i) {
            if (_playable(*p.tracks[static_cast<std::size_t>(i)])) {
                p.current_index = i;
                return _answer(pid, *p.tracks[static_cast<std::size_t>(i)]);
            }
        }
    }
    if (!automatic) p.current_index = 0;
    return {};
}

// Works on the active playlist, not the playing one, and walks in list order even in shuffle mode.
// It starts at the current track, or at the first when there is none, and does not wrap: with
// current index 3, tracks 0 to 2 are not tried.
ResolvedTrack PlaylistsCore::pick_current_or_first() {
    const std::int64_t pid = get_active_id();
    Playlist* p = find_playlist(pid);
    if (!p || p->tracks.empty()) return {};
    const auto size = static_cast<std::int64_t>(p->tracks.size());
    for (std::int64_t i = std::max<std::int64_t>(p->current_index, 0); i < size; ++i) {
        if (_playable(*p->tracks[static_cast<std::size_t>(i)])) {
            p->current_index = i;
            return _answer(pid, *p->tracks[static_cast<std::size_t>(i)]);
        }
    }
    return {};
}

// The repeat mode plays no part in a step the listener asks for; only pick_next_auto reads it.
ResolvedTrack PlaylistsCore::pick_next() {
    const std::int64_t pid = get_playing_id();
    Playlist* p = find_playlist(pid);
    if (!p || p->tracks.empty()) return {};
    return _pick_next_in_playlist(pid, *p, false);
}

ResolvedTrack PlaylistsCore::pick_prev() {
    const std::int64_t pid = get_playing_id();
    Playlist* p = find_playlist(pid);
    if (!p || p->tracks.empty()) return {};
    return _pick_prev_in_playlist(pid, *p, false);
}

// The step at the end of a track. Repeating a track answers with the current one if it can be
// played, else goes on to the next; the other repeat modes matter only once the playlist has
// nothing playable left after the current track.
ResolvedTrack PlaylistsCore::pick_next_auto() {
    const std::int64_t pid = get_playing_id();
    Playlist* p = find_playlist(pid);
    if (!p || p->tracks.empty()) return {};
    const std::int64_t repeat = st()._repeat_mode;
    if (repeat == PL_REPEAT_TRACK && in_range(p->current_index, p->tracks.size())) {
        const TrackRef& t = *p->tracks[static_cast<std::size_t>(p->current_index)];
        if (_playable(t)) return _answer(pid, t);
    }
    ResolvedTrack ans = _pick_next_in_playlist(pid, *p, true);
    if (!ans.path.isEmpty()) return ans;
    if (repeat == PL_REPEAT_PLAYLIST) {
        // Clearing the current index too keeps _ensure_shuffle from setting the place back to the
        // old track. The second walk covers the whole playlist, the current track included, so a
        // playlist of one track plays it again. A shuffle order of the right length is kept, so
        // each round has the same order.
        p->current_index = -1;
        p->shuffle_pos = -1;
        return _pick_next_in_playlist(pid, *p, true, true);
    }
    if (repeat == PL_REPEAT_NEXT_PLAYLIST) {
        const std::int64_t next = _next_playlist_id(pid);
        Playlist* np = next > 0 ? find_playlist(next) : nullptr;
        // Only the playlist directly after this one is tried; when it is missing or empty,
        // playback ends here.
        if (np && !np->tracks.empty()) {
            np->current_index = -1;
            np->shuffle_pos = -1;
            latch_playing_context(next, 0);
            return _pick_next_in_playlist(next, *np, true, true);
        }
    }
    return {};
}

// The walk of _pick_next_in_playlist from a given index, without moving the current index. In
// shuffle mode it may still draw the order, which stays in the playlist, so a later pick follows
// the same order the peek saw.
ResolvedTrack PlaylistsCore::_peek_next_in_playlist(std::int64_t pid, Playlist& p, std::int64_t current_idx,
                                                    bool from_start) {
    const std::size_t n = p.tracks.size();
    if (st()._order_mode == PL_ORDER_SHUFFLE) {
        _ensure_shuffle(p);
        const std::vector<std::int64_t> order = p.shuffle_order;
        std::size_t cursor = 0;  // the first entry to try
        // The cursor comes from the given index rather than from shuffle_pos: with order [3, 0, 2,
        // 1] and index 0, the search starts at entry 2, which is track 2.
        if (!from_start) {
            const auto it = std::find(order.begin(), order.end(), current_idx);
            cursor = it == order.end() ? 0 : static_cast<std::size_t>(it - order.begin()) + 1;
        }
        for (; cursor < order.size(); ++cursor) {
            const std::int64_t idx = order[cursor];
            if (in_range(idx, n) && _playable(*p.tracks[static_cast<std::size_t>(idx)]))
                return _answer(pid, *p.tracks[static_cast<std::size_t>(idx)]);
        }
        return {};
    }
    const auto size = static_cast<std::int64_t>(n);
    const std::int64_t start = from_start ? 0 : std::max<std::int64_t>(0, current_idx + 1);
    for (std::int64_t i = start; i < size; ++i)
        if (_playable(*p.tracks[static_cast<std::size_t>(i)])) return _answer(pid, *p.tracks[static_cast<std::size_t>(i)]);
    return {};
}

// Foretells pick_next_auto for a given track without latching a playlist or moving a current
// index. The track is found by id, since the playlist's own current index may point elsewhere; if
// it is no longer in the playlist, the answer is empty.
ResolvedTrack PlaylistsCore::peek_next_auto(std::int64_t current_pid, std::int64_t current_tid) {
    Playlist* p = find_playlist(current_pid);
    if (!p || p->tracks.empty()) return {};
    std::int64_t current_idx = -1;
    for (std::size_t i = 0; i < p->tracks.size(); ++i)
        if (p->tracks[i]->track_id == current_tid) {
            current_idx = static_cast<std::int64_t>(i);
            break;
        }
    if (current_idx < 0) return {};
    const std::int64_t repeat = st()._repeat_mode;
    if (repeat == PL_REPEAT_TRACK) return _resolved_track_ref(*p, *p->tracks[static_cast<std::size_t>(current_idx)]);
    ResolvedTrack ans = _peek_next_in_playlist(current_pid, *p, current_idx);
    if (!ans.path.isEmpty()) return ans;
    if (repeat == PL_REPEAT_PLAYLIST) return _peek_next_in_playlist(current_pid, *p, -1, true);
    if (repeat != PL_REPEAT_NEXT_PLAYLIST) return {};
    const std::int64_t next = _next_playlist_id(current_pid);
    Playlist* np = next > 0 ? find_playlist(next) : nullptr;
    if (!np || np->tracks.empty()) return {};
    return _peek_next_in_playlist(next, *np, -1, true);
}

// Sets only the current index: the playing context is not touched, and the shuffle place catches
// up at the next _ensure_shuffle. An unknown playlist or track changes nothing and gives false.
bool PlaylistsCore::set_current_track(std::int64_t track_id, std::int64_t playlist_id) {
    Playlist* p = find_playlist(playlist_id);
    if (!p) return false;
    for (std::size_t i = 0; i < p->tracks.size(); ++i)
        if (p->tracks[i]->track_id == track_id) {
            p->current_index = static_cast<std::int64_t>(i);
            return true;
        }
    return false;
}

}  // namespace vantoli
