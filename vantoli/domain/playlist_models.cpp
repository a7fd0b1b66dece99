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
    return next.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- records

void TrackRef::set_path(QString p) {
    path = std::move(p);
    _path_keys = PathSortKeys();
    _path_keys_built = false;
}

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
    if (v < ver) return;
    sk_trackno = trackno;
    sk_artist_title = artist_title;
    sk_title = title_key;
    ver = v;
}

const QByteArray& TrackRef::sort_key_for_mode(std::int64_t mode) const {
    if (mode == 1) return sk_trackno;
    if (mode == 3) return sk_title;
    return sk_artist_title;
}

// ---------------------------------------------------------------- track index

namespace {
constexpr std::size_t NO_PLACE = static_cast<std::size_t>(-1);
}  // namespace

TrackIndex::TrackIndex(TrackIndex&& other) noexcept
    : _slots(std::move(other._slots)),
      _old(std::move(other._old)),
      _moved(other._moved),
      _size(other._size),
      _next_placing(other._next_placing) {
    other._slots.clear();
    other._old.clear();
    other._moved = 0;
    other._size = 0;
}

TrackIndex& TrackIndex::operator=(TrackIndex&& other) noexcept {
    if (this != &other) {
        _slots = std::move(other._slots);
        _old = std::move(other._old);
        _moved = other._moved;
        _size = other._size;
        _next_placing = std::max(_next_placing, other._next_placing);
        other._slots.clear();
        other._old.clear();
        other._moved = 0;
        other._size = 0;
    }
    return *this;
}

TrackRef* TrackIndex::_left() {
    static TrackRef mark(0, 0, QString());
    return &mark;
}

std::size_t TrackIndex::_home(std::int64_t id, std::size_t slot_count) {
    // Runs of eight consecutive ids keep their order within a line; the runs themselves are
    // spread by a multiplicative hash of their number.
    constexpr int RUN_BITS = 3;
    const auto u = static_cast<std::uint64_t>(id);
    std::uint64_t run = (u >> RUN_BITS) * 0x9E3779B97F4A7C15ULL;
    run ^= run >> 32;
    const std::uint64_t mixed = run << RUN_BITS | (u & ((1u << RUN_BITS) - 1));
    return static_cast<std::size_t>(mixed) & (slot_count - 1);
}

std::size_t TrackIndex::_probe(const std::vector<Slot>& table, std::int64_t id) {
    const std::size_t mask = table.size() - 1;
    std::size_t i = _home(id, table.size());
    while (table[i].track && table[i].id != id) i = (i + 1) & mask;
    return i;
}

std::size_t TrackIndex::_find_old(std::int64_t id) const {
    if (_moved >= _old.size()) return NO_PLACE;
    const std::size_t i = _probe(_old, id);
    if (!_old[i].track || _old[i].track == _left() || i < _moved) return NO_PLACE;
    return i;
}

void TrackIndex::_rehash(std::size_t slot_count) {
    _move_on(NO_PLACE);
    std::vector<Slot> old(slot_count);
    old.swap(_slots);
    const std::size_t mask = _slots.size() - 1;
    for (const Slot& s : old) {
        if (!s.track) continue;
        std::size_t i = _home(s.id, _slots.size());
        while (_slots[i].track) i = (i + 1) & mask;
        _slots[i] = s;
    }
}

void TrackIndex::_move_on(std::size_t places) {
    const std::size_t mask = _slots.size() - 1;
    const std::size_t end = places >= _old.size() - _moved ? _old.size() : _moved + places;
    for (; _moved < end; ++_moved) {
        const Slot& s = _old[_moved];
        if (!s.track || s.track == _left()) continue;
        std::size_t i = _home(s.id, _slots.size());
        while (_slots[i].track) i = (i + 1) & mask;
        _slots[i] = s;
    }
    if (_moved >= _old.size()) {
        std::vector<Slot>().swap(_old);
        _moved = 0;
    }
}

void TrackIndex::reserve(std::size_t n) {
    std::size_t want = 16;
    while (want < 2 * n) want <<= 1;
    if (want > _slots.size()) _rehash(want);
}

TrackRef* TrackIndex::find(std::int64_t track_id) const {
    if (_slots.empty()) return nullptr;
    if (TrackRef* t = _slots[_probe(_slots, track_id)].track) return t;
    const std::size_t at = _find_old(track_id);
    return at == NO_PLACE ? nullptr : _old[at].track;
}

void TrackIndex::put_last(TrackRef* track) {
    if (2 * (_size + 1) > _slots.size()) {
        if (_slots.empty()) {
            _slots.resize(16);
        } else {
            // A growth still under way (none is, short of a reserve's) ends first.
            _move_on(NO_PLACE);
            std::vector<Slot> bigger(2 * _slots.size());
            _old.swap(_slots);
            _slots.swap(bigger);
            _moved = 0;
        }
    }
    if (!_old.empty()) _move_on(GROWTH_STEP);
    Slot& s = _slots[_probe(_slots, track->track_id)];
    if (!s.track) {
        const std::size_t at = _find_old(track->track_id);
        if (at == NO_PLACE)
            ++_size;
        else
            _old[at].track = _left();
    }
    s = Slot{track->track_id, track};
    track->index_placing = _next_placing++;
}

void TrackIndex::move_last(TrackRef* track) {
    if (track->index_placing == 0) return put_last(track);
    track->index_placing = _next_placing++;
}

std::uint64_t TrackIndex::placing(const TrackRef& track) const {
    return find(track.track_id) == &track ? track.index_placing : 0;
}

bool TrackIndex::erase(std::int64_t track_id) {
    if (_slots.empty()) return false;
    const std::size_t mask = _slots.size() - 1;
    std::size_t hole = _probe(_slots, track_id);
    if (!_slots[hole].track) {
        const std::size_t at = _find_old(track_id);
        if (at == NO_PLACE) return false;
        _old[at].track = _left();
        --_size;
        return true;
    }
    // Close the hole: each later entry of the run whose home does not lie after the hole (in
    // probing order) moves back into it, so every entry stays reachable from its home.
    for (std::size_t j = (hole + 1) & mask; _slots[j].track; j = (j + 1) & mask) {
        const std::size_t home = _home(_slots[j].id, _slots.size());
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            _slots[hole] = _slots[j];
            hole = j;
        }
    }
    _slots[hole] = Slot{};
    --_size;
    return true;
}

void TrackIndex::clear() {
    _slots.clear();
    _old.clear();
    _moved = 0;
    _size = 0;
}

std::vector<TrackRef*> TrackIndex::in_order() const {
    std::vector<TrackRef*> out;
    out.reserve(_size);
    for (const Slot& s : _slots)
        if (s.track) out.push_back(s.track);
    for (std::size_t i = _moved; i < _old.size(); ++i)
        if (_old[i].track && _old[i].track != _left()) out.push_back(_old[i].track);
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
            if (placed <= last) return false;
            last = placed;
        }
    return true;
}

void PlaylistsState::reindex() {
    if (std::exchange(_indexed_in_order, false)) return;
    std::int64_t max_tid = 0;
    std::int64_t max_pid = 0;
    for (const auto& p : _playlists) {
        max_pid = std::max(max_pid, p->playlist_id);
        for (const auto& t : p->tracks) max_tid = std::max(max_tid, t->track_id);
    }
    _next_tid = std::max({_next_tid, max_tid + 1, std::int64_t{1}});
    _next_pid = std::max({_next_pid, max_pid + 1, std::int64_t{1}});
    // A loaded state comes indexed: building it again would cost a hundred thousand lookups.
    if (_index_in_order()) return;
    _track_index.clear();
    for (const auto& p : _playlists) {
        for (auto& t : p->tracks) {
            t->playlist_id = p->playlist_id;
            if (t->track_id <= 0 || _track_index.contains(t->track_id)) t->track_id = _next_tid++;
            _track_index.put_last(t.get());
        }
    }
}

}  // namespace vantoli
