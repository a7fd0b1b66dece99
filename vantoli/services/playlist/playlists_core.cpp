// Playlists, the Default playlist, track editing, views and automatic naming.
#include "vantoli/services/playlist/playlists_core.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/media_ref.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/core/utf8_text.h"
#include "vantoli/services/playlist/playlists_shared_blocks.h"

namespace vantoli {

namespace {

// Keeps the playlists and their tracks in one state and carries out the edits, sorts, page reads
// and automatic names asked of it. Each playlist owns its track records, while a shared index
// points at the same records by id, so an edit has to change both. Edits that change a track list
// also renew its stamp, and removals report the ids that left once the records are gone from the
// index. A sort gathers copies of the keys, computes an order from those copies alone, and then
// applies it to the list by permutation.
const QString& default_name() {
    static const QString name = QString::fromLatin1(PlaylistsCore::DEFAULT_PLAYLIST_NAME);
    return name;
}

// The first `n` characters, counted as code points (a surrogate pair is one character).
QString left_code_points(const QString& text, int n) {
    // `i` walks UTF-16 units while `count` walks characters, so a cut never splits a surrogate
    // pair: for "a", one emoji and "b" with n = 2, `i` ends at 3 and the emoji stays whole. A lone
    // surrogate counts as one character.
    qsizetype i = 0;
    int count = 0;
    while (i < text.size() && count < n) {
        i += (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ? 2 : 1;
        ++count;
    }
    return text.left(i);
}

}  // namespace

PlaylistsCore::PlaylistsCore(PathCheck playable) : _playable_path(std::move(playable)) {}

// The listener gets ids and not records, because the records are destroyed by the time this runs.
// It is optional, and an empty list is not reported.
void PlaylistsCore::_gone(const std::vector<std::int64_t>& track_ids) const {
    if (_tracks_gone && !track_ids.empty()) _tracks_gone(track_ids);
}

// An override still waiting in the map wins. Once settle_meta_override has folded it into the
// record, the same answer is rebuilt from the record's given bits, with the fields that were not
// given left at their defaults.
std::optional<MetaOverride> PlaylistsCore::meta_override(std::int64_t tid) const {
    if (const auto it = _meta_overrides.find(tid); it != _meta_overrides.end()) return it->second;
    const TrackRef* t = _state._track_index.find(tid);
    const std::uint8_t given = t ? t->given_values() : 0;
    if (given == 0) return std::nullopt;
    MetaOverride ov;
    if (given & TrackRef::GIVEN_TITLE) ov.title = t->title;
    if (given & TrackRef::GIVEN_ARTIST) ov.artist = t->artist;
    if (given & TrackRef::GIVEN_ALBUM) ov.album = t->album;
    if (given & TrackRef::GIVEN_DURATION) ov.dur_ms = t->dur_ms;
    return ov;
}

// Moves an override out of the map and into the track's own record, where a few bits say which
// values were given. This works only when the record already holds those very values, since
// meta_override later reads them back from there.
void PlaylistsCore::settle_meta_override(TrackRef& t) {
    const auto it = _meta_overrides.find(t.track_id);
    if (it == _meta_overrides.end()) return;
    const MetaOverride& ov = it->second;
    // A value the record does not hold as given (a merge that changed nothing) leaves the whole
    // override waiting for the next.
    std::uint8_t given = 0;
    // A value the override does not set counts as held and gets no bit. With only a title set,
    // `given` ends as GIVEN_TITLE alone, and a difference in artist, album or duration does not
    // matter.
    const auto mark = [&](bool set, bool held, std::uint8_t bit) {
        if (!set) return true;
        given |= bit;
        return held;
    };
    const bool held = mark(!ov.title.isEmpty(), t.title == ov.title, TrackRef::GIVEN_TITLE) &&
                      mark(!ov.artist.isEmpty(), t.artist == ov.artist, TrackRef::GIVEN_ARTIST) &&
                      mark(!ov.album.isEmpty(), t.album == ov.album, TrackRef::GIVEN_ALBUM) &&
                      mark(ov.dur_ms > 0, t.dur_ms == ov.dur_ms, TrackRef::GIVEN_DURATION);
    // The && above stops at the first mismatch, so `given` may be incomplete here; it is used only
    // when everything matched.
    if (!held) return;
    t.set_given_values(given);
    _meta_overrides.erase(it);
    if (_meta_overrides.empty()) _meta_overrides.clear();
}

void PlaylistsCore::replace_state(PlaylistsState&& staged) {
    // The old ids have to be collected before the move below, which replaces the records they are
    // read from.
    std::vector<std::int64_t> replaced;
    replaced.reserve(_state._track_index.size());
    for (const TrackRef* t : _state._track_index.in_order()) replaced.push_back(t->track_id);
    staged.reindex();
    // The counters only grow, so an id handed out under the old state is not given to a new
    // playlist or track. With 120 here and 80 in the staged state, the next track id stays 120.
    staged._next_pid = std::max(staged._next_pid, _state._next_pid);
    staged._next_tid = std::max(staged._next_tid, _state._next_tid);
    // What is playing carries on through the exchange, so its ids come from the old state and not
    // from the staged one.
    staged._playing_pid = _state._playing_pid;
    staged._playing_tid = _state._playing_tid;
    _state = std::move(staged);
    // Overrides are keyed by track id and belong to the replaced tracks; kept, they could settle
    // on a new track that carries the same id.
    _meta_overrides.clear();
    _cover_overrides.clear();
    _gone(replaced);
    // The staged state may lack a Default playlist or name an active one it does not hold; both
    // are put right before anyone reads it.
    ensure_default();
    ensure_active();
}

std::int64_t PlaylistsCore::get_playing_id() const {
    // The latched playlist counts only while a track is latched with it; otherwise the active
    // playlist stands in.
    return _state._playing_tid > 0 ? _state._playing_pid : _state._active_pid;
}

void PlaylistsCore::latch_playing_context(std::int64_t pid, std::int64_t tid) {
    // A negative `pid` keeps the playlist latched before and changes the track alone. A `tid` of
    // zero or less is stored as 0, which sends get_playing_id back to the active playlist.
    if (pid >= 0) _state._playing_pid = pid;
    _state._playing_tid = tid > 0 ? tid : 0;
}

// ---------------------------------------------------------------- playlists

std::int64_t PlaylistsCore::default_pid() const {
    // Id 0 decides before the name does, so a playlist that merely bears the default name is taken
    // only when no playlist has id 0. The answer is -1 when neither is found.
    for (const auto& p : st()._playlists)
        if (p->playlist_id == 0) return 0;
    for (const auto& p : st()._playlists)
        if (p->name == default_name()) return p->playlist_id;
    return -1;
}

// The list holds pointers, so the result stays valid while playlists are added or shifted, and
// ends with the removal of that playlist or a replaced state.
Playlist* PlaylistsCore::find_playlist(std::int64_t pid) const {
    for (const auto& p : st()._playlists)
        if (p->playlist_id == pid) return p.get();
    return nullptr;
}

// Restores the rules the other methods lean on: one playlist has id 0, bears the default name and
// stands first, the active id names an existing playlist, and the next id lies above every id in
// use. Calling it on a state that already keeps them changes nothing.
void PlaylistsCore::ensure_default() {
    auto& s = st();
    auto& list = s._playlists;
    auto it = std::find_if(list.begin(), list.end(), [](const PlaylistPtr& p) { return p->playlist_id == 0; });
    if (it == list.end()) {
        // A stored state of an older version may hold the Default under another id.
        it = std::find_if(list.begin(), list.end(), [](const PlaylistPtr& p) { return p->name == default_name(); });
        if (it != list.end()) {
            Playlist& legacy = **it;
            const std::int64_t old_id = legacy.playlist_id;
            // The id is stored in the playlist, in each of its tracks and perhaps as the active
            // id, so the three change together; a track left with the old id would no longer count
            // as belonging to this playlist in resolve_playlist_auto_name.
            legacy.playlist_id = 0;
            for (auto& t : legacy.tracks) t->playlist_id = 0;
            if (s._active_pid == old_id) s._active_pid = 0;
        }
    }
    if (it == list.end()) {
        list.insert(list.begin(), std::make_unique<Playlist>(0, default_name()));
    } else {
        (*it)->name = default_name();
        if (it != list.begin()) {
            // The pointer is taken out first, because erasing the slot while it still owned the
            // playlist would destroy it. The erase also invalidates `it`, so the insert asks for
            // begin() again.
            PlaylistPtr d = std::move(*it);
            list.erase(it);
            list.insert(list.begin(), std::move(d));
        }
    }
    // Id 0 is certain to exist by this point, which makes it a valid fallback.
    if (!find_playlist(s._active_pid)) s._active_pid = 0;
    std::int64_t highest = 0;
    for (const auto& p : list) highest = std::max(highest, p->playlist_id);
    // With ids 0, 3 and 7 and a stored counter of 5, the next id becomes 8. The floor of 1 keeps 0
    // for the Default playlist.
    s._next_pid = std::max({s._next_pid, highest + 1, std::int64_t{1}});
}

void PlaylistsCore::ensure_active() {
    auto& s = st();
    // A valid active id returns at once, so the repair costs one search in the usual case.
    if (find_playlist(s._active_pid)) return;
    if (s._playlists.empty()) ensure_default();
    s._active_pid = s._playlists.empty() ? 0 : s._playlists.front()->playlist_id;
}

void PlaylistsCore::rebuild_track_index_for(Playlist& playlist) {
    // The index holds exactly the tracks of every playlist, so the entries claiming this
    // playlist are its own tracks: each is moved to the end in the playlist's order, without a
    // lookup, since the index already holds every one of them.
    auto& index = st()._track_index;
    // The records lie apart in memory, so each is asked for sixteen tracks ahead, for writing,
    // since the loop sets its playlist id.
    constexpr std::size_t ahead = 16;
    const std::size_t n = playlist.tracks.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + ahead < n) __builtin_prefetch(playlist.tracks[i + ahead].get(), 1);
        TrackRef* t = playlist.tracks[i].get();
        t->playlist_id = playlist.playlist_id;
        // Moving each track to the end in turn leaves the playlist as one run in its own order: an
        // index of A1 A2 B1, rebuilt for a playlist now ordered A2 A1, becomes B1 A2 A1.
        index.move_last(t);
    }
}

// Every name a user gives passes through here before it is compared or stored, so adding and
// renaming judge the same text. The result can be empty: add_playlist then picks a name itself,
// and rename_playlist refuses.
QString PlaylistsCore::playlist_name_text(QStringView name) {
    std::string utf8;
    append_utf8(utf8, name);
    return strip_blanks(utf8_text_dropping_invalid(utf8.data(), utf8.size()));
}

std::int64_t PlaylistsCore::add_playlist(const QString& name) {
    auto& s = st();
    QString nm = playlist_name_text(name);
    bool auto_name = false;
    if (nm.isEmpty()) {
        nm = QStringLiteral("New Playlist");
        // The mark lets automatic naming replace this placeholder later; a name that was given is
        // not marked.
        auto_name = true;
    }
    // The default name never makes a second playlist of that name: the existing Default is
    // answered, after ensure_default has brought it to id 0 and to the front, or a new one is made
    // under id 0.
    if (nm == default_name()) {
        if (default_pid() >= 0) {
            ensure_default();
            return 0;
        }
        s._playlists.insert(s._playlists.begin(), std::make_unique<Playlist>(0, default_name()));
        if (!find_playlist(s._active_pid)) s._active_pid = 0;
        return 0;
    }
    // The id comes from the counter and not from the list, so the id of a removed playlist is not
    // used again for a new one.
    const std::int64_t pid = s._next_pid++;
    s._playlists.push_back(std::make_unique<Playlist>(pid, nm, auto_name));
    if (!find_playlist(s._active_pid)) s._active_pid = 0;
    return pid;
}

bool PlaylistsCore::remove_playlist(std::int64_t pid) {
    // The Default playlist cannot be removed; remove_all_playlists empties it by making a new one.
    if (pid == 0) return false;
    auto& s = st();
    auto it = std::find_if(s._playlists.begin(), s._playlists.end(),
                           [pid](const PlaylistPtr& p) { return p->playlist_id == pid; });
    if (it == s._playlists.end()) return false;
    std::vector<std::int64_t> gone;
    gone.reserve((*it)->tracks.size());
    // The index holds plain pointers to these records, so its entries go before the erase below
    // destroys the tracks.
    for (const auto& t : (*it)->tracks) {
        s._track_index.erase(t->track_id);
        gone.push_back(t->track_id);
    }
    s._playlists.erase(it);
    // Removing the active playlist makes the Default active. Removing another leaves the active
    // one alone.
    if (s._active_pid == pid) {
        s._active_pid = 0;
        ensure_active();
    }
    ensure_default();
    // Reported last, so that a listener that looks at the playlists finds them already in order.
    _gone(gone);
    return true;
}

bool PlaylistsCore::remove_all_playlists() {
    // The Default goes as well, tracks included, and ensure_default then makes an empty one. The
    // id counters are not reset, so later playlists and tracks still get new ids.
    auto& s = st();
    std::vector<std::int64_t> gone;
    gone.reserve(s._track_index.size());
    for (const auto& p : s._playlists)
        for (const auto& t : p->tracks) {
            s._track_index.erase(t->track_id);
            gone.push_back(t->track_id);
        }
    s._playlists.clear();
    s._active_pid = 0;
    ensure_default();
    _gone(gone);
    return true;
}

bool PlaylistsCore::rename_playlist(std::int64_t pid, const QString& new_name) {
    Playlist* p = find_playlist(pid);
    if (!p) return false;
    const QString nm = playlist_name_text(new_name);
    // The Default keeps its name, and no other playlist may take it, because default_pid and
    // ensure_default fall back to recognising the Default by that name.
    if (nm.isEmpty() || p->playlist_id == 0 || nm == default_name()) return false;
    p->name = nm;
    // A name chosen by hand ends automatic naming for this playlist, even if it equals the name it
    // had.
    p->auto_name = false;
    return true;
}

bool PlaylistsCore::set_active(std::int64_t pid) {
    // An unknown id leaves the active playlist as it was.
    if (!find_playlist(pid)) return false;
    st()._active_pid = pid;
    return true;
}

std::int64_t PlaylistsCore::get_active_id() {
    // Reading the active id may first repair it, which is why this getter is not const.
    ensure_active();
    return st()._active_pid;
}

// ---------------------------------------------------------------- editing tracks

std::vector<TrackPathPair> PlaylistsCore::add_tracks(std::int64_t pid, const QStringList& paths) {
    Playlist* p = find_playlist(pid);
    if (!p) return {};
    auto& s = st();
    // Noted before the loop, since afterwards a playlist that was empty cannot be told from one
    // that had tracks.
    const bool was_empty = p->tracks.empty();
    std::vector<TrackPathPair> added;
    added.reserve(static_cast<std::size_t>(paths.size()));
    // The tracks' own copies of their paths, made here in shared blocks that the adds fill one
    // after another: a path of its own costs an allocation with the allocator's overhead, and
    // the text came from the thread that read it (a playlist file's reader, among its passing
    // allocations), where one kept path every few hundred bytes would keep that thread's memory
    // from ever going back.
    for (const QString& given : paths) {
        if (given.isEmpty()) continue;
        const QString path = _path_blocks.copy(reinterpret_cast<const char16_t*>(given.constData()), static_cast<std::size_t>(given.size()));
        // Each path gets an id of its own, so the same path given twice becomes two tracks that
        // can be moved and removed apart.
        const std::int64_t tid = s._next_tid++;
        auto t = std::make_unique<TrackRef>(tid, p->playlist_id, path);
        // The index takes the plain pointer before ownership moves into the list. Moving the
        // unique_ptr does not move the record, so the pointer stays right.
        s._track_index.put_last(t.get());
        p->tracks.push_back(std::move(t));
        added.emplace_back(tid, path);
    }
    _path_blocks.settle();
    // A call that added nothing, because all paths were empty, keeps the old stamp and so does not
    // look like a change.
    if (!added.empty()) p->tracks_stamp = next_tracks_stamp();
    // Only a playlist that had no tracks gets a first current track: a playlist whose current
    // position stands before its first track (its current track was removed) keeps it there, so
    // the next step still plays that first track. A playlist with tracks may thus keep -1 after
    // an add; that is meant, and setting 0 here "to keep the invariant" would skip that track.
    if (p->current_index < 0 && was_empty && !p->tracks.empty()) p->current_index = 0;
    return added;
}

std::int64_t PlaylistsCore::remove_tracks(std::int64_t pid, const std::vector<std::int64_t>& track_ids) {
    Playlist* p = find_playlist(pid);
    if (!p || track_ids.empty()) return 0;
    // A set makes the test quick for long lists and lets an id given twice count once. Ids that
    // are not in this playlist match nothing and are ignored.
    const std::unordered_set<std::int64_t> gone(track_ids.begin(), track_ids.end());
    auto& index = st()._track_index;

    const auto n = static_cast<std::int64_t>(p->tracks.size());
    const std::int64_t ci = p->current_index;
    const bool has_current = ci >= 0 && ci < n;
    // -2 is used because -1 is a real result: it means the position before the first track.
    std::int64_t new_current = -2;  // not settled yet
    std::vector<TrackPtr> kept;
    kept.reserve(p->tracks.size());
    std::vector<std::int64_t> left;
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        TrackPtr& t = p->tracks[static_cast<std::size_t>(i)];
        if (gone.count(t->track_id)) {
            index.erase(t->track_id);
            left.push_back(t->track_id);
            ++count;
            continue;
        }
        if (has_current && new_current == -2) {
            // With A B C D and current 1 (B), removing A finds B when nothing is kept yet, so the
            // current index becomes 0 and still means B. Removing B instead settles at C with A
            // kept, giving 0, and the next step plays C.
            if (i == ci) new_current = static_cast<std::int64_t>(kept.size());
            // The current track went: the position before its first remaining follower.
            else if (i > ci) new_current = static_cast<std::int64_t>(kept.size()) - 1;
        }
        // Records are moved out as the loop goes, so `p->tracks` is left with empty pointers and
        // has to be refilled from `kept` on every way out, even when nothing was removed.
        kept.push_back(std::move(t));
    }
    if (count == 0) {
        // Nothing matched: put the records back as they were.
        p->tracks = std::move(kept);
        return 0;
    }
    p->tracks = std::move(kept);
    // The stamp is renewed only past the early return above, so a call that matched nothing does
    // not count as a change.
    p->tracks_stamp = next_tracks_stamp();
    rebuild_track_index_for(*p);
    const auto size = static_cast<std::int64_t>(p->tracks.size());
    // Still -2 means the current track went and nothing after it stayed, so the last track becomes
    // current: A B C with C current and removed gives 1. When no track is left this yields -1.
    if (has_current)
        p->current_index = new_current == -2 ? size - 1 : new_current;
    else if (p->current_index >= size)
        p->current_index = size - 1;
    _gone(left);
    return count;
}

// `order[i]` is the old position of the track that goes to place `i`, and it must name each
// position exactly once: a repeated one would move from an emptied pointer and lose a track.
// Callers check or construct it that way.
void PlaylistsCore::_permute(Playlist& p, const std::vector<std::size_t>& order) {
    const std::size_t n = p.tracks.size();
    std::vector<TrackPtr> moved;
    moved.reserve(n);
    std::vector<std::int64_t> new_pos(n);
    for (std::size_t i = 0; i < n; ++i) {
        moved.push_back(std::move(p.tracks[order[i]]));
        // `new_pos` is the inverse, from old place to new. Order {2, 0, 1} turns A B C into C A B
        // and gives new_pos {1, 2, 0}, so a current index of 0 (A) becomes 1.
        new_pos[order[i]] = static_cast<std::int64_t>(i);
    }
    p.tracks = std::move(moved);
    p.tracks_stamp = next_tracks_stamp();
    const auto size = static_cast<std::int64_t>(n);
    // The current index follows its track, so reordering does not change which track is current.
    // An index outside the list, such as -1, stays as it is.
    if (p.current_index >= 0 && p.current_index < size)
        p.current_index = new_pos[static_cast<std::size_t>(p.current_index)];
    // The shuffle order holds list positions, so its entries are translated too and the same
    // tracks follow in the same shuffled sequence. One of another length does not fit this list
    // and is left untouched.
    if (p.shuffle_order.size() == n)
        for (auto& e : p.shuffle_order)
            if (e >= 0 && e < size) e = new_pos[static_cast<std::size_t>(e)];
    rebuild_track_index_for(p);
}

bool PlaylistsCore::reorder_tracks(std::int64_t pid, const std::vector<std::int64_t>& ordered_ids) {
    Playlist* p = find_playlist(pid);
    // The request must name every track of the playlist, so a list made before an add or a removal
    // is refused by its length.
    if (!p || ordered_ids.size() != p->tracks.size()) return false;
    std::unordered_map<std::int64_t, std::size_t> pos;
    pos.reserve(p->tracks.size());
    for (std::size_t i = 0; i < p->tracks.size(); ++i) pos.emplace(p->tracks[i]->track_id, i);
    std::vector<std::size_t> order;
    order.reserve(ordered_ids.size());
    std::vector<char> used(p->tracks.size(), 0);
    for (const std::int64_t id : ordered_ids) {
        const auto it = pos.find(id);
        // Equal length, no unknown id and no id twice together make `order` a full permutation.
        // Nothing has been changed yet, so a refusal leaves the playlist as it was.
        if (it == pos.end() || used[it->second]) return false;
        used[it->second] = 1;
        order.push_back(it->second);
    }
    _permute(*p, order);
    return true;
}

bool PlaylistsCore::move_tracks(std::int64_t pid, const std::vector<std::int64_t>& moved_ids,
                                std::int64_t dest_index) {
    Playlist* p = find_playlist(pid);
    if (!p || moved_ids.empty()) return false;
    // The tracks are split into those that stay, in list order, and those that move, which are
    // later taken in the order the caller named them.
    const std::unordered_set<std::int64_t> moving(moved_ids.begin(), moved_ids.end());
    std::vector<std::size_t> remaining;
    std::unordered_map<std::int64_t, std::size_t> moved_pos;
    remaining.reserve(p->tracks.size());
    for (std::size_t i = 0; i < p->tracks.size(); ++i) {
        const std::int64_t id = p->tracks[i]->track_id;
        if (moving.count(id))
            moved_pos.emplace(id, i);
        else
            remaining.push_back(i);
    }
    if (remaining.size() == p->tracks.size()) return false;
    // The destination counts among the tracks that stay, not in the old list: moving D and B of A
    // B C D E to 1 leaves A C E and gives A D B C E. A value below 0 means the front, one past the
    // end means the back.
    const auto dest = static_cast<std::size_t>(
        std::clamp<std::int64_t>(dest_index, 0, static_cast<std::int64_t>(remaining.size())));
    std::vector<std::size_t> taken;
    for (const std::int64_t id : moved_ids) {
        const auto it = moved_pos.find(id);
        if (it == moved_pos.end()) continue;
        taken.push_back(it->second);
        moved_pos.erase(it);  // an id given twice moves once
    }
    if (taken.empty()) return false;
    std::vector<std::size_t> order(remaining.begin(), remaining.begin() + static_cast<std::ptrdiff_t>(dest));
    order.insert(order.end(), taken.begin(), taken.end());
    order.insert(order.end(), remaining.begin() + static_cast<std::ptrdiff_t>(dest), remaining.end());
    _permute(*p, order);
    return true;
}

bool PlaylistsCore::_all_have_key(const Playlist& playlist, std::int64_t mode) const {
    // Path modes sort by keys built from the path itself, so no track has to wait for its
    // metadata.
    if (mode == PL_SORT_MODE_NAME || mode == PL_SORT_MODE_FOLDER_AND_NAME) return true;
    for (const auto& t : playlist.tracks)
        if (t->sort_key_for_mode(mode).isEmpty()) return false;
    return true;
}

QString PlaylistsCore::path_sort_key(const QString& path, std::int64_t mode) {
    // Makes the key of one path by the same maker that a sort uses, with the folder part only in
    // the folder mode.
    PathSortKeyMaker maker;
    return maker.make(path).text(mode == PL_SORT_MODE_FOLDER_AND_NAME);
}

PlaylistSortWork::PlaylistSortWork(std::int64_t mode, bool every_key, std::size_t n)
    : _mode(mode), _every_key(every_key), _path_mode(mode == PL_SORT_MODE_NAME || mode == PL_SORT_MODE_FOLDER_AND_NAME) {
    // The 48 units per name and 32 bytes per key are estimates that save regrowth; longer texts
    // still fit, as the buffers grow. `_name_at` has one place more than there are tracks for the
    // closing offset that compute adds.
    _ids.reserve(n);
    if (_path_mode) {
        _folders.reserve(n);
        _starts.reserve(n);
        _names.reserve(n * 48);
        _name_at.reserve(n + 1);
    } else {
        _keyed.reserve(n);
        _keys.reserve(n * 32);
    }
}

// May be called for one range after another, but the ranges have to follow each other from 0
// without gaps: a track's place in the gathered arrays is taken as its position in the playlist.
// False means a required key is missing, and the gathered part is then of no use.
bool PlaylistSortWork::gather(Playlist& p, std::size_t from, std::size_t to) {
    to = std::min(to, p.tracks.size());
    if (_path_mode) {
        // The keys a track lacks are built here, in list order, so that one maker shares a
        // folder's key along its tracks. The name keys are gathered into one buffer, in order:
        // the tracks' own copies lie wherever the tracks were made, and a sort that jumped
        // between them would mostly wait for memory. The folder keys (shared by the tracks of a
        // folder) and segment starts lie beside them by position; a start decides only between
        // equal keys.
        constexpr std::size_t ahead = 8;
        for (std::size_t i = from; i < to; ++i) {
            if (i + ahead < to) __builtin_prefetch(p.tracks[i + ahead].get());
            TrackRef& t = *p.tracks[i];
            const PathSortKeys& k = t.path_keys(&_maker);
            _ids.push_back(t.track_id);
            _folders.push_back(k.folder);
            _starts.push_back(k.start);
            // Offsets are stored instead of pointers because `_names` may move as it grows.
            _name_at.push_back(_names.size());
            _names.insert(_names.end(), k.name.utf16(), k.name.utf16() + k.name.size());
        }
        return true;
    }
    // Byte keys compare as unsigned bytes, a prefix before the longer key. As for the names, the
    // keys are gathered into one buffer, and each entry carries its first eight bytes as a
    // number: most comparisons end there, without reading the key at all, and the rest read the
    // buffer instead of jumping between the tracks' own copies.
    constexpr std::size_t record_ahead = 16, key_ahead = 8;
    for (std::size_t i = from; i < to; ++i) {
        // The key's own line of the record: the record spans several.
        if (i + record_ahead < to) __builtin_prefetch(&p.tracks[i + record_ahead]->sort_key_for_mode(_mode));
        // This reads the record to find its key, which is why the record itself was asked for
        // eight tracks earlier.
        if (i + key_ahead < to) __builtin_prefetch(p.tracks[i + key_ahead]->sort_key_for_mode(_mode).constData());
        const TrackRef& t = *p.tracks[i];
        const QByteArray& k = t.sort_key_for_mode(_mode);
        const auto len = static_cast<std::size_t>(k.size());
        // Stops at the first track without a key, before any track has been moved.
        if (_every_key && len == 0) return false;
        // The first byte lands in the highest place, so comparing the numbers compares the bytes
        // in order. "AB" becomes 0x4142000000000000, with the missing bytes as zero.
        std::uint64_t head = 0;
        for (std::size_t b = 0; b < 8; ++b)
            head = (head << 8) | (b < len ? static_cast<unsigned char>(k.constData()[b]) : 0u);
        // Both sizes are read before the appends below, so they are this key's offset and this
        // track's position.
        _keyed.push_back({head, _keys.size(), static_cast<std::uint32_t>(len), static_cast<std::uint32_t>(_ids.size())});
        _ids.push_back(t.track_id);
        _keys.append(k.constData(), len);
    }
    return true;
}

// Reads only what gather copied and touches no track, so it can run away from the thread that owns
// the playlists. The result lists, for each new place, the old position, as _permute expects.
void PlaylistSortWork::compute() {
    const std::size_t n = _ids.size();
    _order.assign(n, 0);
    if (_path_mode) {
        struct Entry {
            const char16_t* name;
            std::uint32_t len;
            std::uint32_t pos;
        };
        // The end of the last name, so that every length is the difference of two neighbouring
        // offsets. It is appended on each call, so compute belongs once after the last gather.
        _name_at.push_back(_names.size());
        std::vector<Entry> entries(n);
        for (std::size_t i = 0; i < n; ++i)
            entries[i] = {_names.data() + _name_at[i], static_cast<std::uint32_t>(_name_at[i + 1] - _name_at[i]),
                          static_cast<std::uint32_t>(i)};
        const std::vector<double>& starts = _starts;
        // Breaks ties between tracks with equal path keys, by where their segments start; if the
        // starts are equal too, the stable sorts keep the list order.
        const auto start_less = [&starts](std::uint32_t a, std::uint32_t b) { return starts[a] < starts[b]; };
        if (_mode == PL_SORT_MODE_FOLDER_AND_NAME) {
            // The folder keys are compared once, not in every comparison: the tracks of a folder
            // share one key (or a few copies of it), so the distinct keys are few; each gets its
            // rank in the order of the key texts, a track's rank decides between folders and
            // only the tracks of one folder compare names. The whole key text puts a '\0'
            // between folder and name, so of two folder keys where one begins the other the
            // shorter comes first whatever the names, as long as no folder key holds a '\0'
            // itself; a list where one does compares whole keys instead.
            std::vector<std::uint32_t> rank(n);
            bool ranked = true;
            {
                struct Use {
                    const char16_t* data;
                    std::uint32_t len;
                    std::uint32_t pos;
                };
                std::vector<Use> uses(n);
                for (std::size_t i = 0; i < n; ++i)
                    uses[i] = {QStringView(_folders[i]).utf16(), static_cast<std::uint32_t>(_folders[i].size()),
                               static_cast<std::uint32_t>(i)};
                // Sorting by address brings the uses of one shared buffer together without reading
                // any text. std::less is used because the plain < on pointers into different
                // buffers has no guaranteed order.
                std::sort(uses.begin(), uses.end(), [](const Use& a, const Use& b) {
                    return a.data != b.data ? std::less<const char16_t*>()(a.data, b.data) : a.len < b.len;
                });
                // One entry per distinct copy: where its uses begin in `uses`.
                std::vector<std::size_t> copies;
                for (std::size_t i = 0; i < n; ++i)
                    if (i == 0 || uses[i].data != uses[i - 1].data || uses[i].len != uses[i - 1].len) copies.push_back(i);
                const auto text_of = [&uses](std::size_t at) { return QStringView(uses[at].data, uses[at].len); };
                for (const std::size_t c : copies)
                    if (text_of(c).contains(QChar(u'\0'))) ranked = false;
                if (ranked) {
                    std::vector<std::size_t> by_text = copies;
                    std::sort(by_text.begin(), by_text.end(),
                              [&text_of](std::size_t a, std::size_t b) { return text_of(a).compare(text_of(b)) < 0; });
                    // Indexed by a copy's first place in `uses`, so only those places are filled.
                    std::vector<std::uint32_t> copy_rank(n);
                    std::uint32_t r = 0;
                    for (std::size_t k = 0; k < by_text.size(); ++k) {
                        // The rank grows only when the text changes, so two separate copies of the
                        // same folder key share a rank. Copies reading "a", "a" and "b" get 0, 0
                        // and 1; different ranks for the two "a" would split one folder into two
                        // groups.
                        if (k > 0 && text_of(by_text[k]) != text_of(by_text[k - 1])) ++r;
                        copy_rank[by_text[k]] = r;
                    }
                    for (std::size_t k = 0; k < copies.size(); ++k) {
                        const std::size_t end = k + 1 < copies.size() ? copies[k + 1] : n;
                        // Each copy's run in `uses` ends where the next begins, and `pos` leads
                        // from there back to the tracks' places.
                        for (std::size_t i = copies[k]; i < end; ++i) rank[uses[i].pos] = copy_rank[copies[k]];
                    }
                }
            }
            if (ranked) {
                struct RankedEntry {
                    const char16_t* name;
                    std::uint32_t rank;
                    std::uint32_t name_len;
                    std::uint32_t pos;
                };
                std::vector<RankedEntry> keyed(n);
                for (std::size_t i = 0; i < n; ++i) keyed[i] = {entries[i].name, rank[i], entries[i].len, entries[i].pos};
                // Compares folder rank, then name, then segment start. Being stable, it leaves
                // tracks that are equal in all three in their present order.
                std::stable_sort(keyed.begin(), keyed.end(), [&start_less](const RankedEntry& a, const RankedEntry& b) {
                    if (a.rank != b.rank) return a.rank < b.rank;
                    const int c = QStringView(a.name, a.name_len).compare(QStringView(b.name, b.name_len));
                    return c < 0 || (c == 0 && start_less(a.pos, b.pos));
                });
                // Only the positions are written back; the names in `entries` no longer belong to
                // them, and the loop at the end reads nothing but `pos`.
                for (std::size_t i = 0; i < n; ++i) entries[i].pos = keyed[i].pos;
            } else {
                struct FolderEntry {
                    const char16_t* folder;
                    const char16_t* name;
                    std::uint32_t folder_len;
                    std::uint32_t name_len;
                    std::uint32_t pos;
                };
                std::vector<FolderEntry> keyed(n);
                for (std::size_t i = 0; i < n; ++i)
                    keyed[i] = {QStringView(_folders[i]).utf16(), entries[i].name, static_cast<std::uint32_t>(_folders[i].size()),
                                entries[i].len, entries[i].pos};
                std::stable_sort(keyed.begin(), keyed.end(), [&start_less](const FolderEntry& a, const FolderEntry& b) {
                    PathSortKeyView ka, kb;
                    ka.folder = QStringView(a.folder, a.folder_len);
                    ka.name = QStringView(a.name, a.name_len);
                    kb.folder = QStringView(b.folder, b.folder_len);
                    kb.name = QStringView(b.name, b.name_len);
                    // The same comparison steps as in the ranked case, with folder and name
                    // compared as one key text in place of the rank.
                    const int c = compare_path_sort_keys(ka, kb, true);
                    return c < 0 || (c == 0 && start_less(a.pos, b.pos));
                });
                for (std::size_t i = 0; i < n; ++i) entries[i].pos = keyed[i].pos;
            }
        } else {
            // Name mode leaves the folder out, so files of the same name from different folders
            // stand together, ordered by start and then by list position.
            std::stable_sort(entries.begin(), entries.end(), [&start_less](const Entry& a, const Entry& b) {
                const int c = QStringView(a.name, a.len).compare(QStringView(b.name, b.len));
                return c < 0 || (c == 0 && start_less(a.pos, b.pos));
            });
        }
        for (std::size_t i = 0; i < n; ++i) _order[i] = entries[i].pos;
    } else {
        // Taken once the buffer is complete; another gather could move it and leave this pointer
        // behind.
        const char* const base = _keys.data();
        // Equal keys keep their order by their positions, so the unstable sort orders as a stable
        // one would, and faster.
        std::sort(_keyed.begin(), _keyed.end(), [base](const Keyed& a, const Keyed& b) {
            // Equal heads with a key of eight bytes or fewer on either side: the shorter key is
            // the other's prefix (its missing bytes read as zero only where the other's are zero).
            if (a.head != b.head) return a.head < b.head;
            // A key "AB" and a key "AB" followed by a zero byte have the same head, so the lengths
            // 2 and 3 decide and the shorter comes first.
            if (a.len <= 8 || b.len <= 8) return a.len != b.len ? a.len < b.len : a.pos < b.pos;
            // Both keys are longer than eight bytes and agree in those eight, so only the rest is
            // compared. string_view compares char as unsigned bytes, which matches the order of
            // the heads.
            const int c = std::string_view(base + a.at + 8, a.len - 8).compare(std::string_view(base + b.at + 8, b.len - 8));
            return c != 0 ? c < 0 : a.pos < b.pos;
        });
        for (std::size_t i = 0; i < n; ++i) _order[i] = _keyed[i].pos;
    }
}

// Swapping with an empty container returns the memory, where clear() would keep the capacity. The
// order stays usable afterwards, but sorted_ids needs `_ids` and has to be called before this.
void PlaylistSortWork::release_keys() {
    std::vector<std::int64_t>().swap(_ids);
    std::vector<Keyed>().swap(_keyed);
    std::string().swap(_keys);
    std::vector<QString>().swap(_folders);
    std::vector<double>().swap(_starts);
    std::vector<char16_t>().swap(_names);
    std::vector<std::size_t>().swap(_name_at);
}

// Translates the order from positions to track ids, which still mean the same tracks if the list
// has changed since it was gathered.
std::vector<std::int64_t> PlaylistSortWork::sorted_ids() const {
    std::vector<std::int64_t> out(_order.size());
    for (std::size_t i = 0; i < _order.size(); ++i) out[i] = _ids[_order[i]];
    return out;
}

// Runs the whole sort in one go on the calling thread. Without `every_key`, a track that has no
// key gets head 0 and length 0 and so comes before every track that has one.
bool PlaylistsCore::_sort(Playlist& p, std::int64_t mode, bool every_key) {
    PlaylistSortWork work(mode, every_key, p.tracks.size());
    if (!work.gather(p, 0, p.tracks.size())) return false;
    work.compute();
    _permute(p, work.order());
    return true;
}

bool PlaylistsCore::apply_sort_order(Playlist& p, const std::vector<std::size_t>& order) {
    // The length is all that is checked here. An equal length does not show that the same tracks
    // still stand in the same places, so the caller has to know that the list is the one the order
    // was computed for.
    if (order.size() != p.tracks.size()) return false;
    _permute(p, order);
    return true;
}

bool PlaylistsCore::sort_playlist_if_ready(std::int64_t pid, std::int64_t mode) {
    Playlist* p = find_playlist(pid);
    // An unknown playlist and one with fewer than two tracks both answer false, as does a missing
    // key, so false means that nothing was reordered.
    if (!p || p->tracks.size() < 2) return false;
    // The keys are looked at as they are gathered: a sort that cannot run yet stops there.
    return _sort(*p, mode, true);
}

// Differs from sort_playlist_if_ready in not asking for a key on every track.
bool PlaylistsCore::force_sort_playlist(std::int64_t pid, std::int64_t mode) {
    Playlist* p = find_playlist(pid);
    if (!p || p->tracks.size() < 2) return false;
    return _sort(*p, mode);
}

// An unknown playlist gives an empty list, the same answer as a playlist without tracks.
std::vector<std::int64_t> PlaylistsCore::playlist_track_ids(std::int64_t pid) const {
    std::vector<std::int64_t> ids;
    if (const Playlist* p = find_playlist(pid)) {
        ids.reserve(p->tracks.size());
        for (const auto& t : p->tracks) ids.push_back(t->track_id);
    }
    return ids;
}

// ---------------------------------------------------------------- views

TrackListItem PlaylistsCore::track_row(const TrackRef& t) {
    // The texts are QStrings, so a row shares them with the record and copies no characters; a
    // later change to the record does not reach a row already made.
    return TrackListItem{t.track_id, t.path,        t.meta_ver, t.title,    t.artist,    t.album,
                         t.dur_ms,   t.sample_rate, t.bitrate,  t.channels, t.file_size, t.ext};
}

PlaylistsSnapshot PlaylistsCore::snapshot() {
    PlaylistsSnapshot snap = snapshot_head();
    for (std::size_t i = 0; i < snap.playlists.size(); ++i) {
        // The head lists the playlists in the order of the state, and nothing between changes that
        // list, so the same `i` means the same playlist in both.
        const Playlist& p = *st()._playlists[i];
        snapshot_rows(p, 0, p.tracks.size(), snap.playlists[i].rows);
    }
    return snap;
}

PlaylistsSnapshot PlaylistsCore::snapshot_head() {
    // Both repairs come before the list is read, because ensure_default may insert or move a
    // playlist.
    ensure_default();
    ensure_active();
    PlaylistsSnapshot snap;
    snap.active_id = get_active_id();
    snap.repeat_mode = st()._repeat_mode;
    snap.order_mode = st()._order_mode;
    snap.playlists.reserve(st()._playlists.size());
    for (const auto& p : st()._playlists) {
        SnapshotPlaylist entry{p->playlist_id, p->name, {}};
        // The rows get their room here but stay empty, so that snapshot_rows can fill them in
        // several parts without regrowing the list.
        entry.rows.reserve(static_cast<qsizetype>(p->tracks.size()));
        snap.playlists.push_back(std::move(entry));
    }
    return snap;
}

void PlaylistsCore::snapshot_rows(const Playlist& p, std::size_t from, std::size_t to, QList<TrackListItem>& rows) {
    // Rows are appended, so parts have to be asked for in order and without overlap. A `to` past
    // the end is cut to the list, and a `from` past the end adds nothing.
    const std::size_t n = std::min(to, p.tracks.size());
    // As the state save's copy does: the records and then their texts are asked for ahead, so the
    // counts the copies raise do not each wait for their own miss.
    constexpr std::size_t record_ahead = 16, text_ahead = 8;
    for (std::size_t i = from; i < n; ++i) {
        if (i + record_ahead < n) {
            // Every line of the record that holds a field of the row.
            const TrackRef* ahead = p.tracks[i + record_ahead].get();
            for (const void* field : {static_cast<const void*>(ahead), static_cast<const void*>(&ahead->title),
                                      static_cast<const void*>(&ahead->album), static_cast<const void*>(&ahead->ext)})
                __builtin_prefetch(field);
        }
        if (i + text_ahead < n) {
            const TrackRef& next = *p.tracks[i + text_ahead];
            // What is fetched is the string's shared header, where its reference count lies, and
            // for writing, since copying the string raises that count. data_ptr() is used because
            // it does not detach the text.
            for (const QString* text : {&next.path, &next.title, &next.artist, &next.album, &next.ext})
                __builtin_prefetch(const_cast<QString*>(text)->data_ptr().d_ptr(), 1);
        }
        rows.push_back(track_row(*p.tracks[i]));
    }
}

namespace {

// The end of a page that starts at `c` (below `total`) and holds at most `n` entries.
std::int64_t page_end(std::int64_t c, std::int64_t n, std::int64_t total) {
    // Written as a subtraction so that a huge `n` cannot overflow c + n. For total 120, c = 100
    // and n = 50, 50 >= 20 gives 120.
    return n >= total - c ? total : c + n;
}

}  // namespace

PlaylistsPage PlaylistsCore::playlists_page(std::int64_t cursor, std::int64_t limit) {
    // The cursor is a position in the list. With 120 playlists and a limit of 50, the pages end at
    // 50, 100 and 120, and the last one already says done.
    const std::int64_t c = cursor > 0 ? cursor : 0;
    const std::int64_t n = limit > 0 ? limit : 50;
    ensure_default();
    ensure_active();
    const auto& list = st()._playlists;
    const auto total = static_cast<std::int64_t>(list.size());
    PlaylistsPage page;
    // A cursor at or past the end gets an empty page marked done with its own cursor returned, so
    // a reader that asks once more still stops.
    if (c >= total) {
        page.next_cursor = c;
        page.active_id = get_active_id();
        page.done = 1;
        return page;
    }
    const std::int64_t end = page_end(c, n, total);
    for (std::int64_t i = c; i < end; ++i) {
        const Playlist& p = *list[static_cast<std::size_t>(i)];
        page.rows.push_back(PlaylistRow{p.playlist_id, p.name, static_cast<std::int64_t>(p.tracks.size())});
    }
    page.next_cursor = end;
    page.active_id = get_active_id();
    page.done = end >= total ? 1 : 0;
    return page;
}

TracksPage PlaylistsCore::tracks_page(std::int64_t pid, std::int64_t cursor, std::int64_t limit) const {
    TracksPage page;
    const Playlist* p = find_playlist(pid);
    // An unknown playlist gets the page as it is constructed, without a total or a cursor filled
    // in.
    if (!p) return page;
    const std::int64_t c = cursor > 0 ? cursor : 0;
    const std::int64_t n = limit > 0 ? limit : 200;
    const auto total = static_cast<std::int64_t>(p->tracks.size());
    // Set before the range check, so even a page past the end tells how many tracks there are.
    page.total = total;
    if (c >= total) {
        page.next_cursor = c;
        page.done = 1;
        return page;
    }
    const std::int64_t end = page_end(c, n, total);
    page.rows.reserve(static_cast<std::size_t>(end - c));
    for (std::int64_t i = c; i < end; ++i) page.rows.push_back(track_row(*p->tracks[static_cast<std::size_t>(i)]));
    page.next_cursor = end;
    page.done = end >= total ? 1 : 0;
    return page;
}

PlaylistStats PlaylistsCore::playlist_stats(std::int64_t pid) const {
    PlaylistStats stats;
    const Playlist* p = find_playlist(pid);
    if (!p) return stats;
    stats.tracks = static_cast<std::int64_t>(p->tracks.size());
    for (const auto& t : p->tracks) {
        // The sums hold what the records know at this moment, so they can grow as more metadata
        // arrives.
        stats.dur_ms += t->dur_ms;
        stats.file_size += t->file_size;
    }
    return stats;
}

// ---------------------------------------------------------------- automatic naming

bool PlaylistsCore::playlist_auto_name_enabled(std::int64_t pid) const {
    const Playlist* p = find_playlist(pid);
    // An unknown playlist answers false, so nobody tries to name it.
    return p && p->auto_name;
}

void PlaylistsCore::disable_playlist_auto_name(std::int64_t pid) {
    if (Playlist* p = find_playlist(pid)) p->auto_name = false;
}

bool PlaylistsCore::metadata_ready_for_tracks(const std::vector<std::int64_t>& track_ids) const {
    for (const std::int64_t id : track_ids) {
        const TrackRef* t = st()._track_index.find(id);
        // A track removed in the meantime counts as not ready, like one whose metadata version is
        // still 0. An empty list is ready.
        if (!t || t->meta_ver <= 0) return false;
    }
    return true;
}

QString PlaylistsCore::resolve_playlist_auto_name(std::int64_t pid,
                                                  const std::vector<std::int64_t>& track_ids) const {
    // Only works out a name and stores nothing. An empty answer means that the playlist or all of
    // the given tracks are gone.
    const Playlist* p = find_playlist(pid);
    if (!p) return QString();
    std::vector<const TrackRef*> tracks;
    for (const std::int64_t id : track_ids) {
        const TrackRef* t = st()._track_index.find(id);
        // Ids may have been removed or may belong to another playlist by now; such tracks must not
        // shape this playlist's name.
        if (t && t->playlist_id == p->playlist_id) tracks.push_back(t);
    }
    if (tracks.empty()) return QString();

    // Only a group below this size is tried by its tags: if every track has the first one's artist
    // and album, the name is "artist - album". One differing track, or a first track lacking
    // either tag, leads on to the folder name.
    if (tracks.size() < AUTO_NAME_BY_TAGS_BELOW) {
        const QString artist0 = strip_blanks(tracks.front()->artist);
        const QString album0 = strip_blanks(tracks.front()->album);
        if (!artist0.isEmpty() && !album0.isEmpty()) {
            const bool one_album = std::all_of(tracks.begin() + 1, tracks.end(), [&](const TrackRef* t) {
                return strip_blanks(t->artist) == artist0 && strip_blanks(t->album) == album0;
            });
            if (one_album) return left_code_points(artist0 + QStringLiteral(" - ") + album0, AUTO_NAME_MAX);
        }
    }

    QStringList paths;
    for (const TrackRef* t : tracks)
        if (!t->path.isEmpty()) paths << t->path;
    // The folder shared by the tracks names the playlist; without one the current name stays.
    return auto_name_of_folder(deepest_common_parent_basename(paths), p->name);
}

QString PlaylistsCore::auto_name_of_folder(const QString& folder, const QString& current_name) {
    // Cut by characters and not by UTF-16 units, so the limit cannot leave half a surrogate pair
    // at the end.
    if (!folder.isEmpty()) return left_code_points(strip_blanks(folder), AUTO_NAME_MAX);
    const QString current = strip_blanks(current_name);
    return current.isEmpty() ? QStringLiteral("New Playlist") : current;
}

// Splits a path into its root and folders and drops the last component: "/m/a/1.mp3" gives "/",
// "m", "a", and "C:\m\1.mp3" gives "C:\", "m". It works on the text alone and does not look at the
// disk.
QStringList PlaylistsCore::as_parent_parts(const QString& path) {
    const QString& text = path;
    // The style is read from the path and not from the running system, so a playlist written under
    // Windows is split properly elsewhere.
    const bool windows = text.contains(u'\\') || (text.size() >= 2 && text[1] == u':');
    QString root;
    QStringView rest(text);
    if (windows) {
        auto is_sep = [](QChar c) { return c == u'/' || c == u'\\'; };
        if (text.size() >= 2 && text[1] == u':') {
            if (text.size() >= 3 && is_sep(text[2])) {
                // The separator is written as a backslash whichever one was given, so that "C:/"
                // and "C:\" compare as the same root.
                root = text.left(2) + u'\\';
                rest = rest.sliced(3);
            } else {
                // A drive without a separator, as in "C:m\1.mp3", is relative to that drive's
                // current folder, so its root "C:" stays different from "C:\".
                root = text.left(2);
                rest = rest.sliced(2);
            }
        } else if (text.size() >= 2 && is_sep(text[0]) && is_sep(text[1])) {
            // A network share: the server and the share name belong to the root.
            QStringView r = rest.sliced(2);
            QStringList unc;
            // Takes at most two names and skips repeated separators: "\\srv\share\a\1.mp3" gets
            // the root "\\srv\share\" and leaves "a\1.mp3" for the loop below.
            while (unc.size() < 2 && !r.isEmpty()) {
                qsizetype i = 0;
                while (i < r.size() && !is_sep(r[i])) ++i;
                if (i > 0) unc << r.first(i).toString();
                r = r.sliced(i);
                while (!r.isEmpty() && is_sep(r[0])) r = r.sliced(1);
            }
            root = QStringLiteral("\\\\") + unc.join(u'\\') + u'\\';
            rest = r;
        } else if (!text.isEmpty() && is_sep(text[0])) {
            root = QStringLiteral("\\");
            rest = rest.sliced(1);
        }
    } else if (text.startsWith(u'/')) {
        // Exactly two leading slashes are a root of their own under POSIX, while three or more
        // mean the same as one. `rest` keeps its slashes here, since the loop below drops empty
        // components.
        const bool two = text.size() >= 2 && text[1] == u'/' && (text.size() == 2 || text[2] != u'/');
        root = two ? QStringLiteral("//") : QStringLiteral("/");
    }

    QStringList parts;
    if (!root.isEmpty()) parts << root;
    qsizetype i = 0;
    while (i < rest.size()) {
        qsizetype j = i;
        while (j < rest.size() && rest[j] != u'/' && !(windows && rest[j] == u'\\')) ++j;
        const QStringView comp = rest.sliced(i, j - i);
        // Empty and "." components add nothing, so "/m//a/./x" and "/m/a/x" split alike. A ".." is
        // kept as an ordinary component and not resolved.
        if (!comp.isEmpty() && comp != u".") parts << comp.toString();
        i = j + 1;
    }
    const qsizetype after_root = root.isEmpty() ? 0 : 1;
    // Takes off the file name but never the root: "/1.mp3" leaves "/", and a bare "1.mp3" leaves
    // an empty list.
    if (parts.size() > after_root) parts.removeLast();
    return parts;
}

QString PlaylistsCore::deepest_common_parent_basename(const QStringList& paths) {
    std::vector<QStringList> all;
    for (const QString& p : paths)
        if (!p.isEmpty()) all.push_back(as_parent_parts(p));
    if (all.empty()) return QString();
    // Starts from the first path's parents and can only shrink. "/m/a/1.mp3" and "/m/b/2.mp3"
    // leave "/", "m", so the name is "m".
    QStringList common = all.front();
    for (auto it = all.begin() + 1; it != all.end(); ++it) keep_shared_parents(common, *it);
    // The first path's own folder goes along as the fallback for paths that share no named folder.
    return common_parent_name(common, all.front().isEmpty() ? QString() : all.front().last());
}

// Cuts `common` to the leading parts it shares with `parts`. Calling it for one path after another
// needs only the prefix found so far, not all the paths at once. Parts are compared exactly,
// including case.
void PlaylistsCore::keep_shared_parents(QStringList& common, const QStringList& parts) {
    qsizetype same = 0;
    while (same < common.size() && same < parts.size() && common[same] == parts[same]) ++same;
    if (same < common.size()) common.erase(common.begin() + same, common.end());
}

QString PlaylistsCore::common_parent_name(const QStringList& common, const QString& own_folder) {
    // Nothing in common, as with files on two drives, falls back to the folder handed in.
    if (common.isEmpty()) return own_folder;
    const QString& last = common.last();
    // A root alone makes no useful name: "/a/1.mp3" and "/b/2.mp3" share only "/", so the answer
    // is "a", the first path's folder.
    const bool bare_root = last == u"/" || last == u"\\" || last.endsWith(QLatin1String(":\\")) ||
                           last.endsWith(QLatin1String(":/"));
    return bare_root ? own_folder : last;
}

}  // namespace vantoli
