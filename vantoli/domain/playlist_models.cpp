// The playlists' records: versioned stores of a track's scanned fields, the track index and
// the state's reindexing.
#include "vantoli/domain/playlist_models.h"

#include <algorithm>

namespace vantoli {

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

TrackIndex::TrackIndex(TrackIndex&& other) noexcept
    : _map(std::move(other._map)), _head(other._head), _tail(other._tail) {
    other._map.clear();
    other._head = other._tail = nullptr;
}

TrackIndex& TrackIndex::operator=(TrackIndex&& other) noexcept {
    if (this != &other) {
        _map = std::move(other._map);
        _head = other._head;
        _tail = other._tail;
        other._map.clear();
        other._head = other._tail = nullptr;
    }
    return *this;
}

TrackRef* TrackIndex::find(std::int64_t track_id) const {
    const auto it = _map.find(track_id);
    return it == _map.end() ? nullptr : it->second.track;
}

void TrackIndex::_unlink(Node& n) {
    (n.prev ? n.prev->next : _head) = n.next;
    (n.next ? n.next->prev : _tail) = n.prev;
    n.prev = n.next = nullptr;
}

void TrackIndex::_link_last(Node& n) {
    n.prev = _tail;
    n.next = nullptr;
    (_tail ? _tail->next : _head) = &n;
    _tail = &n;
}

void TrackIndex::put_last(TrackRef* track) {
    auto [it, inserted] = _map.try_emplace(track->track_id);
    Node& n = it->second;
    n.track = track;
    if (!inserted) {
        if (_tail == &n) return;
        _unlink(n);
    }
    _link_last(n);
}

bool TrackIndex::erase(std::int64_t track_id) {
    const auto it = _map.find(track_id);
    if (it == _map.end()) return false;
    _unlink(it->second);
    _map.erase(it);
    return true;
}

void TrackIndex::clear() {
    _map.clear();
    _head = _tail = nullptr;
}

std::vector<TrackRef*> TrackIndex::in_order() const {
    std::vector<TrackRef*> out;
    out.reserve(_map.size());
    for (const Node* n = _head; n; n = n->next) out.push_back(n->track);
    return out;
}

bool PlaylistsState::_index_in_order() const {
    std::size_t total = 0;
    for (const auto& p : _playlists) total += p->tracks.size();
    if (total != _track_index.size()) return false;
    auto pl = _playlists.begin();
    std::size_t at = 0;
    bool in_order = true;
    _track_index.find_first([&](const TrackRef& t) {
        while (pl != _playlists.end() && at >= (*pl)->tracks.size()) {
            ++pl;
            at = 0;
        }
        if (pl == _playlists.end() || (*pl)->tracks[at].get() != &t || t.playlist_id != (*pl)->playlist_id ||
            t.track_id <= 0 || _track_index.find(t.track_id) != &t) {
            in_order = false;
            return true;
        }
        ++at;
        return false;
    });
    return in_order;
}

void PlaylistsState::reindex() {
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
