// The playlists' records: versioned stores of a track's scanned fields, the track index and
// the state's reindexing.
#include "vantoli/domain/playlist_models.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace vantoli {

std::uint64_t next_tracks_stamp() {
    // Playlists are made on the state's thread and by a state's decode, which may run elsewhere.
    static std::atomic<std::uint64_t> next{1};
    // Relaxed order is enough: callers need distinct numbers, and no other data is published
    // through the counter.
    return next.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- records

void TrackRef::set_path(QString p) {
    path = std::move(p);
    // The old keys belong to the old path; left in place, they would sort the track by where it
    // used to be.
    _path_keys = PathSortKeys();
    _path_keys_built = false;
}

// A maker passed in lets a run of tracks share folder keys; without one, a temporary maker gives
// the same keys, unshared.
void TrackRef::_build_path_keys(PathSortKeyMaker* keys) {
    if (keys) {
        _path_keys = keys->make(path);
    } else {
        PathSortKeyMaker own;
        _path_keys = own.make(path);
    }
    _path_keys_built = true;
}

void TrackRef::set_list_meta(std::int64_t v, const QString& title_, const QString& artist_, const QString& album_,
                             std::int64_t dur_ms_, std::int64_t sample_rate_, std::int64_t bitrate_,
                             std::int64_t channels_, std::int64_t file_size_, const QString& ext_,
                             const QString& cover_ref_) {
    // Older results are dropped whole, equal ones are taken again: with version 5 held, 4 changes
    // nothing and 5 overwrites every field.
    if (v < meta_ver) return;
    meta_ver = v;
    title = title_;
    artist = artist_;
    album = album_;
    dur_ms = dur_ms_;
    sample_rate = sample_rate_;
    bitrate = bitrate_;
    channels = channels_;
    file_size = file_size_;
    ext = ext_;
    cover_ref = cover_ref_;
}

void TrackRef::set_sort_keys(const QByteArray& trackno, const QByteArray& artist_title, const QByteArray& title_key,
                             std::int64_t v) {
    // The sort keys have their own version, `ver`, so they and the list fields can arrive in
    // either order without blocking each other.
    if (v < ver) return;
    sk_trackno = trackno;
    sk_artist_title = artist_title;
    sk_title = title_key;
    ver = v;
}

const QByteArray& TrackRef::sort_key_for_mode(std::int64_t mode) const {
    if (mode == 1) return sk_trackno;
    if (mode == 3) return sk_title;
    // Every mode other than 1 and 3 falls back to the artist and title key.
    return sk_artist_title;
}

// ---------------------------------------------------------------- track index

TrackIndex::TrackIndex(TrackIndex&& other) noexcept
    : _table(std::move(other._table)), _next_placing(other._next_placing) {}

TrackIndex& TrackIndex::operator=(TrackIndex&& other) noexcept {
    if (this != &other) {
        _table = std::move(other._table);
        // Taking the larger counter keeps new placings above those already handed out by either
        // index.
        _next_placing = std::max(_next_placing, other._next_placing);
    }
    return *this;
}

TrackRef* TrackIndex::find(std::int64_t track_id) const {
    const auto* e = _table.find(track_id);
    return e ? e->second : nullptr;
}

void TrackIndex::put_last(TrackRef* track) {
    _table[track->track_id] = track;
    track->index_placing = _next_placing++;
}

// A record with a placing is taken to be in the table and only gets a later number, with no
// lookup; one that has 0 is entered first.
void TrackIndex::move_last(TrackRef* track) {
    if (track->index_placing == 0) return put_last(track);
    track->index_placing = _next_placing++;
}

std::uint64_t TrackIndex::placing(const TrackRef& track) const {
    // Compares the record itself, not just its id: another record with the same id, or one no
    // longer in the table, answers 0.
    return find(track.track_id) == &track ? track.index_placing : 0;
}

// Only the table entry goes. The record keeps its index_placing, so putting it back takes
// put_last, because move_last would merely renumber it.
bool TrackIndex::erase(std::int64_t track_id) { return _table.erase(track_id); }

// The placing counter runs on, so records entered afterwards still get higher numbers than before.
void TrackIndex::clear() { _table.clear(); }

std::vector<TrackRef*> TrackIndex::in_order() const {
    std::vector<TrackRef*> out;
    out.reserve(_table.size());
    _table.for_each([&](std::int64_t, TrackRef* t) { out.push_back(t); });
    // The table's own order means nothing here; the placings alone carry the sequence.
    std::sort(out.begin(), out.end(),
              [](const TrackRef* a, const TrackRef* b) { return a->index_placing < b->index_placing; });
    return out;
}

bool PlaylistsState::_index_in_order() const {
    std::size_t total = 0;
    for (const auto& p : _playlists) total += p->tracks.size();
    if (total != _track_index.size()) return false;
    // Every record in tab order, each placed after the one before: the index holds no other.
    std::uint64_t last = 0;
    for (const auto& p : _playlists)
        for (const auto& t : p->tracks) {
            if (t->track_id <= 0 || t->playlist_id != p->playlist_id) return false;
            const std::uint64_t placed = _track_index.placing(*t);
            // One test covers three cases: a record the index does not hold answers 0, a second
            // record with a repeated id does too, and a record out of tab order has a placing no
            // higher than the last.
            if (placed <= last) return false;
            last = placed;
        }
    return true;
}

void PlaylistsState::reindex() {
    // The flag serves for one call: it is cleared here, and that call skips the id counters as
    // well as the index.
    if (std::exchange(_indexed_in_order, false)) return;
    std::int64_t max_tid = 0;
    std::int64_t max_pid = 0;
    for (const auto& p : _playlists) {
        max_pid = std::max(max_pid, p->playlist_id);
        for (const auto& t : p->tracks) max_tid = std::max(max_tid, t->track_id);
    }
    // The counters only move up: with 41 as the largest track id the next is at least 42, and an
    // empty state starts at 1. This must precede the renumbering below, so that a new id cannot
    // meet one further on.
    _next_tid = std::max({_next_tid, max_tid + 1, std::int64_t{1}});
    _next_pid = std::max({_next_pid, max_pid + 1, std::int64_t{1}});
    // A loaded state comes indexed: building it again would cost a hundred thousand lookups.
    if (_index_in_order()) return;
    _track_index.clear();
    for (const auto& p : _playlists) {
        for (auto& t : p->tracks) {
            t->playlist_id = p->playlist_id;
            // The first holder of an id in tab order keeps it. With ids 5, 5 and a next id of 6,
            // the second track becomes 6; ids of 0 or less are replaced too.
            if (t->track_id <= 0 || _track_index.contains(t->track_id)) t->track_id = _next_tid++;
            _track_index.put_last(t.get());
        }
    }
}

}  // namespace vantoli
