#include "vantoli/services/playlist/playlists_state_codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vantoli/backend/cache/media_source.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/core/utf8_text.h"
#include "vantoli/core/zlib_inflate.h"
#include "vantoli/services/playlist/playlists_shared_blocks.h"

namespace vantoli {

namespace {

// ---------------------------------------------------------------- varints

inline void put_varint(std::string& out, std::int64_t value) {
    std::uint64_t n = value < 0 ? 0 : static_cast<std::uint64_t>(value);
    while (n >= 0x80) {
        out.push_back(static_cast<char>((n & 0x7F) | 0x80));
        n >>= 7;
    }
    out.push_back(static_cast<char>(n));
}

inline void put_bytes(std::string& out, const QByteArray& b) {
    put_varint(out, b.size());
    out.append(b.constData(), static_cast<std::size_t>(b.size()));
}

// The body of a compressed blob, inflated a piece at a time as the reader asks for it: a large
// body is never held whole, and each piece is still in the processor's cache when it is read.
class InflatingSource {
public:
    static constexpr std::size_t PIECE = std::size_t{1} << 18;

    InflatingSource(const char* data, std::size_t size) : _in(data), _in_size(size) {
        // zlib that cannot be set up says nothing of the blob.
        if (const int rc = inflateInit(&_z); rc != Z_OK)
            throw ResourceError(std::string("zlib: cannot initialise inflate: ") + (_z.msg ? _z.msg : zError(rc)));
    }
    ~InflatingSource() { inflateEnd(&_z); }
    InflatingSource(const InflatingSource&) = delete;
    InflatingSource& operator=(const InflatingSource&) = delete;

    // Moves the unread bytes [from, end) of the buffer to its front and inflates until at least
    // `need` bytes are unread or the stream has ended. Answers the buffer and its filled size.
    std::pair<const char*, std::size_t> refill(std::size_t from, std::size_t need) {
        std::size_t filled = _filled - from;
        if (filled && from) std::memmove(_buf.data(), _buf.data() + from, filled);
        _filled = filled;
        while (_filled < need && !_ended) {
            const std::size_t want = std::max(need, _filled + PIECE);
            if (_buf.size() < want) _buf.resize(std::max(want, _buf.size() * 2));
            _inflate_into(_buf.data() + _filled, _buf.size() - _filled);
        }
        return {_buf.data(), _filled};
    }

    // Reads the rest of the stream, so its end and checksum are checked as for any other blob.
    void finish() {
        char sink[16384];
        while (!_ended) _inflate_into(sink, sizeof sink, false);
    }
    // Whether bytes follow the end of the stream; meaningful once it has ended.
    bool bytes_after_end() const { return _consumed < _in_size; }

private:
    z_stream _z{};
    const char* _in;
    std::size_t _in_size;
    std::size_t _consumed = 0;
    std::size_t _produced = 0;
    bool _ended = false;
    std::string _buf;
    std::size_t _filled = 0;

    void _inflate_into(char* out, std::size_t room, bool keep = true) {
        room = std::min<std::size_t>(room, ZLIB_INFLATE_PIECE);
        const std::size_t piece = std::min(_in_size - _consumed, ZLIB_INFLATE_PIECE);
        _z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(_in + _consumed));
        _z.avail_in = static_cast<uInt>(piece);
        _z.next_out = reinterpret_cast<Bytef*>(out);
        _z.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&_z, Z_NO_FLUSH);
        _consumed += piece - _z.avail_in;
        const std::size_t made = room - _z.avail_out;
        _produced += made;
        if (keep) _filled += made;
        if (_produced > MAX_PLAYLISTS_BODY_BYTES)
            throw PlaylistsStateError("zlib: inflated data exceeds " + std::to_string(MAX_PLAYLISTS_BODY_BYTES) +
                                      " bytes");
        if (rc == Z_STREAM_END) {
            _ended = true;
            return;
        }
        if (rc == Z_OK) return;
        if (rc == Z_MEM_ERROR) throw ResourceError("zlib: out of memory while decompressing data");
        // No progress possible: with all input used, the stream ended before its end marker.
        if (rc == Z_BUF_ERROR && _consumed < _in_size) return;
        const std::string why = _z.msg ? _z.msg
                                       : (rc == Z_BUF_ERROR ? "incomplete or truncated stream" : "invalid data");
        throw PlaylistsStateError("zlib: error while decompressing data: " + why);
    }
};

// Thrown out of line, so the checks of every field of a record inline to a compare each.
[[noreturn, gnu::cold, gnu::noinline]] void refuse(const char* why) { throw PlaylistsStateError(why); }

// A varint of at most four bytes read where ten can be read; its length, or 0 for a longer one.
inline int short_varint(const char* at, std::uint64_t& value) {
    const auto* p = reinterpret_cast<const unsigned char*>(at);
    std::uint64_t v = p[0];
    if (v < 0x80) {
        value = v;
        return 1;
    }
    v = (v & 0x7F) | std::uint64_t{p[1] & 0x7Fu} << 7;
    if (p[1] < 0x80) {
        value = v;
        return 2;
    }
    v |= std::uint64_t{p[2] & 0x7Fu} << 14;
    if (p[2] < 0x80) {
        value = v;
        return 3;
    }
    v |= std::uint64_t{p[3] & 0x7Fu} << 21;
    if (p[3] < 0x80) {
        value = v;
        return 4;
    }
    return 0;
}


// The body with a moving index: a stored uncompressed body as it is, or a compressed one through
// its inflating source.
struct Reader {
    const char* buf;
    std::size_t size;
    std::size_t i = 0;
    InflatingSource* source = nullptr;
    // The newest form is the one this program writes, and it never writes a number past the
    // signed range: there such a number is damage.
    bool strict = false;

    // Whether `n` more bytes can be read; those the body holds are in the buffer after the call.
    bool ensure(std::size_t n) { return size - i >= n || refill(n); }
    [[gnu::noinline]] bool refill(std::size_t n) {
        // No stored body can hold more than the ceiling; asking for more would only allocate.
        if (!source || n > MAX_PLAYLISTS_BODY_BYTES) return false;
        std::tie(buf, size) = source->refill(i, n);
        i = 0;
        return size >= n;
    }
    // Inlined: a record reads sixteen of them.
    [[gnu::always_inline]] std::uint64_t varint() {
        ensure(10);  // at the end of the body fewer are there, which _vdec tells apart
        // Most numbers of a record take one byte, nearly all the rest at most four.
        if (i < size && static_cast<unsigned char>(buf[i]) < 0x80) return static_cast<unsigned char>(buf[i++]);
        if (size - i >= 10) {
            std::uint64_t v = 0;
            if (const int n = short_varint(buf + i, v)) {
                i += static_cast<std::size_t>(n);
                return v;
            }
        }
        const auto [v, next] = _vdec(buf, size, i);
        i = next;
        return v;
    }
    // Stored numbers are unsigned: in an older form one past the signed range reads as its top,
    // never as a negative value that a save would write as 0.
    [[gnu::always_inline]] std::int64_t integer() {
        const std::uint64_t v = varint();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) [[unlikely]]
            return past_signed_range();
        return static_cast<std::int64_t>(v);
    }
    [[gnu::cold, gnu::noinline]] std::int64_t past_signed_range() const {
        if (strict) refuse("a number past the signed range");
        return std::numeric_limits<std::int64_t>::max();
    }
    QByteArray bytes() {
        const std::uint64_t n = varint();
        if (!ensure(n)) throw PlaylistsStateError("truncated bytes");
        QByteArray b(buf + i, static_cast<qsizetype>(n));
        i += static_cast<std::size_t>(n);
        return b;
    }
    // A record's three sort keys, each a slice of the load's blocks of keys.
    void keys(KeyBlocks& blocks, QByteArray (&out)[3]) {
        for (QByteArray& key : out) {
            const std::uint64_t n = varint();
            if (!ensure(n)) throw PlaylistsStateError("truncated bytes");
            const auto len = static_cast<std::size_t>(n);
            if (len == 0) {
                key = QByteArray(buf + i, 0);
                continue;
            }
            std::memcpy(blocks.room(len), buf + i, len);
            key = blocks.value(blocks.add(len));
            i += len;
        }
    }
    // The place of the next table entry's bytes, for the caller to decode before it reads on.
    std::pair<const char*, std::size_t> table_entry() {
        if (!ensure(1)) throw PlaylistsStateError("truncated string");
        const std::uint64_t n = varint();
        if (!ensure(n)) throw PlaylistsStateError("truncated string");
        const char* at = buf + i;
        i += static_cast<std::size_t>(n);
        return {at, static_cast<std::size_t>(n)};
    }
};

// What a count read from a blob reserves at most: the rest grows as entries are actually read.
constexpr std::uint64_t RESERVE_AT_MOST = std::uint64_t{1} << 16;
// The most tracks the index makes room for ahead of those read.
constexpr std::size_t INDEX_GUESS_AT_MOST = std::size_t{1} << 18;

// The largest stored id the newest form may hold: the service counts its ids up from 1, and no
// counter comes near it. A larger one is damage, so no id counter of the service can ever reach
// the end of its range.
constexpr std::int64_t MAX_STORED_ID = std::numeric_limits<std::int64_t>::max() / 2;

// The newest form's writer numbers its texts in the order its records first name them, reading
// the records as they are stored, and stores only texts a record names. A record that names a
// text no record before it has reached, or a table holding one that no record names, was not
// written so: a changed byte or a record read out of step.
class FirstNamed {
public:
    explicit FirstNamed(std::size_t table_size) : _table_size(table_size) {}
    [[gnu::always_inline]] void check(std::uint64_t id) {
        if (id < _next) return;
        if (id != _next || id >= _table_size) [[unlikely]] refuse("a text named out of its order");
        ++_next;
    }
    void check_all_named() const {
        if (_next != _table_size) refuse("a text that no record names");
    }

private:
    std::uint64_t _next = 1;  // id 0, the empty text, is never stored
    std::uint64_t _table_size;
};

template <typename Taken>
std::int64_t free_id(std::int64_t from, Taken taken) {
    std::int64_t id = from;
    while (id <= 0 || taken(id)) ++id;
    return id;
}

// ---------------------------------------------------------------- string table

// Every text once, by id in order of first appearance. Open addressing over the ids, with each
// text's hash kept beside its id: a blob of a hundred thousand tracks asks it six hundred
// thousand times, and a lookup then costs one hash and, as a rule, one comparison.
class StringTable {
public:
    std::vector<const QString*> texts;  // id 1 at index 0

    explicit StringTable(std::size_t expected) {
        std::size_t cap = 64;
        while (cap < expected * 2) cap <<= 1;
        _slots.assign(cap, Slot{});
        texts.reserve(expected);
    }

    std::uint32_t sid(const QString& s) {
        if (s.isEmpty()) return 0;
        const auto h = static_cast<std::uint32_t>(qHash(s));
        std::size_t i = h & (_slots.size() - 1);
        while (_slots[i].id != 0) {
            if (_slots[i].hash == h && *texts[_slots[i].id - 1] == s) return _slots[i].id;
            i = (i + 1) & (_slots.size() - 1);
        }
        texts.push_back(&s);
        const auto id = static_cast<std::uint32_t>(texts.size());
        _slots[i] = Slot{id, h};
        if (texts.size() * 2 > _slots.size()) _grow();
        return id;
    }

    // The id of a text that often repeats the one before it in its column (a book's artist,
    // album, format and cover), without hashing it again when it does.
    std::uint32_t sid_repeating(const QString& s, const QString*& last, std::uint32_t& last_id) {
        if (last && (last->constData() == s.constData() ? last->size() == s.size() : *last == s)) return last_id;
        last = &s;
        last_id = sid(s);
        return last_id;
    }

private:
    struct Slot {
        std::uint32_t id = 0;  // 0: free
        std::uint32_t hash = 0;
    };
    std::vector<Slot> _slots;

    void _grow() {
        std::vector<Slot> old(_slots.size() * 2);
        old.swap(_slots);
        for (const Slot& sl : old) {
            if (sl.id == 0) continue;
            std::size_t i = sl.hash & (_slots.size() - 1);
            while (_slots[i].id != 0) i = (i + 1) & (_slots.size() - 1);
            _slots[i] = sl;
        }
    }
};

// The body written in pieces and compressed as it grows, so it is never held whole: each piece
// is still in the processor's cache when zlib reads it, and the blob grows only by what the
// compressed stream needs.
class DeflatingBody {
public:
    static constexpr std::size_t PIECE = std::size_t{1} << 17;

    explicit DeflatingBody(std::size_t expected_blob) {
        if (deflateInit(&_z, PLAYLISTS_ZLIB_LEVEL) != Z_OK) throw PlaylistsStateError("zlib: compression failed");
        _out.resize(static_cast<qsizetype>(std::max<std::size_t>(expected_blob, 4096)));
        std::memcpy(_out.data(), MAGIC, 4);
        _out[4] = static_cast<char>(FLAG_ZLIB);
        _used = 5;
        piece.reserve(PIECE + 4096);
    }
    ~DeflatingBody() { deflateEnd(&_z); }
    DeflatingBody(const DeflatingBody&) = delete;
    DeflatingBody& operator=(const DeflatingBody&) = delete;

    // What is being written; hand it over with `flush_if_full` now and then.
    std::string piece;

    void flush_if_full() {
        if (piece.size() >= PIECE) _deflate(Z_NO_FLUSH);
    }
    QByteArray finish() {
        _deflate(Z_FINISH);
        _out.resize(static_cast<qsizetype>(_used));
        // The room was reserved for the body as it would be uncompressed, some twenty times the
        // blob; the blob is kept, and handed out again while nothing changes, so it keeps none.
        if (static_cast<std::size_t>(_out.capacity()) - _used > _used / 8) _out.squeeze();
        return std::move(_out);
    }

private:
    z_stream _z{};
    QByteArray _out;
    std::size_t _used = 0;

    void _deflate(int flush) {
        // zlib counts input in 32 bits: a piece holding one enormous text goes in slices.
        constexpr std::size_t SLICE = std::size_t{1} << 30;
        for (std::size_t at = 0; at < piece.size(); at += SLICE)
            _deflate_slice(piece.data() + at, std::min(SLICE, piece.size() - at), Z_NO_FLUSH);
        if (flush != Z_NO_FLUSH) _deflate_slice(piece.data(), 0, flush);
        piece.clear();
    }
    void _deflate_slice(char* data, std::size_t size, int flush) {
        _z.next_in = reinterpret_cast<Bytef*>(data);
        _z.avail_in = static_cast<uInt>(size);
        while (true) {
            if (_used == static_cast<std::size_t>(_out.size()))
                _out.resize(static_cast<qsizetype>(_out.size()) * 2);
            const std::size_t room = std::min<std::size_t>(static_cast<std::size_t>(_out.size()) - _used, 1u << 30);
            _z.next_out = reinterpret_cast<Bytef*>(_out.data() + _used);
            _z.avail_out = static_cast<uInt>(room);
            const int rc = deflate(&_z, flush);
            _used += room - _z.avail_out;
            if (rc == Z_STREAM_ERROR) throw PlaylistsStateError("zlib: compression failed");
            if (flush == Z_FINISH ? rc == Z_STREAM_END : (_z.avail_in == 0 && _z.avail_out != 0)) break;
        }
    }
};

// The add-playlist rules on a state being loaded: an empty name makes an automatically named
// "New Playlist"; "Default" makes sure of the reserved playlist 0 and answers 0.
std::int64_t staged_add_playlist(PlaylistsState& st, const QString& name) {
    QString nm = strip_blanks(name);
    bool auto_name = false;
    if (nm.isEmpty()) {
        nm = QStringLiteral("New Playlist");
        auto_name = true;
    }
    if (nm == QLatin1String(PlaylistsService::DEFAULT_PLAYLIST_NAME)) {
        const bool exists = std::any_of(st._playlists.begin(), st._playlists.end(),
                                        [](const PlaylistPtr& p) { return p->playlist_id == 0; });
        if (!exists) st._playlists.insert(st._playlists.begin(), std::make_unique<Playlist>(0, nm));
        return 0;
    }
    const std::int64_t pid = st._next_pid++;
    st._playlists.push_back(std::make_unique<Playlist>(pid, nm, auto_name));
    return pid;
}

Playlist* staged_find(const PlaylistsState& st, std::int64_t pid) {
    for (const auto& p : st._playlists)
        if (p->playlist_id == pid) return p.get();
    return nullptr;
}

bool http_address(const QString& path) {
    return path.size() > 7 && path.startsWith(QLatin1String("http"), Qt::CaseInsensitive);
}

}  // namespace

// ---------------------------------------------------------------- primitives

void _venc_into(QByteArray& out, std::int64_t n) {
    std::string s;
    put_varint(s, n);
    out.append(s.data(), static_cast<qsizetype>(s.size()));
}

QByteArray _venc(std::int64_t n) {
    QByteArray out;
    _venc_into(out, n);
    return out;
}

std::pair<std::uint64_t, std::size_t> _vdec(const char* buf, std::size_t size, std::size_t i) {
    std::uint64_t value = 0;
    int shift = 0;
    while (true) {
        if (i >= size) throw PlaylistsStateError("truncated varint");
        const auto b = static_cast<unsigned char>(buf[i++]);
        // The tenth group holds bit 63 alone: anything more is past 64 bits.
        if (shift == 63 && (b & 0x7E)) throw PlaylistsStateError("varint too long");
        value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return {value, i};
        shift += 7;
        if (shift > 63) throw PlaylistsStateError("varint too long");
    }
}

void _write_bytes_into(QByteArray& out, const QByteArray& b) {
    _venc_into(out, b.size());
    out.append(b);
}

QByteArray _write_bytes(const QByteArray& b) {
    QByteArray out;
    _write_bytes_into(out, b);
    return out;
}

std::pair<QByteArray, std::size_t> _read_bytes(const char* buf, std::size_t size, std::size_t i) {
    const auto [n, next] = _vdec(buf, size, i);
    if (n > size - next) throw PlaylistsStateError("truncated bytes");
    return {QByteArray(buf + next, static_cast<qsizetype>(n)), next + static_cast<std::size_t>(n)};
}

// ---------------------------------------------------------------- writing

namespace {

const TrackRef& record(const TrackPtr& t) { return *t; }
const StoredTrack& record(const StoredTrack& t) { return t; }
const Playlist& record(const PlaylistPtr& p) { return *p; }
const StoredPlaylist& record(const StoredPlaylist& p) { return p; }
const std::vector<TrackPtr>& tracks_of(const Playlist& p) { return p.tracks; }
const StoredTracks& tracks_of(const StoredPlaylist& p) { return *p.tracks; }

// Artist, album, format hint and cover of a track, by column.
const QString& repeating(const PlaylistsState&, const TrackRef& t, int column) {
    switch (column) {
        case 0: return t.artist;
        case 1: return t.album;
        case 2: return t.ext;
        default: return t.cover_ref;
    }
}
const QString& repeating(const StoredPlaylistsState& st, const StoredTrack& t, int column) {
    return (*st._repeating)[t.repeating[column]];
}

// One writer for the live state and for its stored copy: both name their fields alike.
template <typename State>
QByteArray encode_state(const State& st) {
    const auto& playlists = st._playlists;

    // The table, in first-appearance order, and each record's ids, in record order.
    std::size_t n_tracks = 0;
    for (const auto& p : playlists) n_tracks += tracks_of(record(p)).size();
    StringTable table(n_tracks * 2 + playlists.size() * 2 + 16);
    const QString* last[4] = {};
    std::uint32_t last_id[4] = {};
    std::vector<std::uint32_t> sids;
    sids.reserve(playlists.size() * 2 + n_tracks * 6);
    for (const auto& pp : playlists) {
        const auto& p = record(pp);
        sids.push_back(table.sid(p.name));
        sids.push_back(table.sid(p.last_add_dir));
        for (const auto& tt : tracks_of(p)) {
            const auto& t = record(tt);
            sids.push_back(table.sid(t.path));
            sids.push_back(table.sid(t.title));
            for (int c = 0; c < 4; ++c) sids.push_back(table.sid_repeating(repeating(st, t, c), last[c], last_id[c]));
        }
    }

    std::int64_t active_index = 0;
    if (st._active_pid != 0) {
        for (std::size_t k = 0; k < playlists.size(); ++k)
            if (record(playlists[k]).playlist_id == st._active_pid) {
                active_index = static_cast<std::int64_t>(k);
                break;
            }
    }

    // A scanned track takes some two hundred bytes of body, which compress to well under half.
    DeflatingBody deflating(64 + n_tracks * 96);
    std::string& body = deflating.piece;
    put_varint(body, active_index);
    put_varint(body, static_cast<std::int64_t>(playlists.size()));
    put_varint(body, st._repeat_mode);
    put_varint(body, st._order_mode);
    put_varint(body, static_cast<std::int64_t>(table.texts.size()));
    std::string utf8;
    for (const QString* s : table.texts) {
        utf8.clear();
        append_utf8(utf8, *s);
        put_varint(body, static_cast<std::int64_t>(utf8.size()));
        body += utf8;
        deflating.flush_if_full();
    }
    std::size_t k = 0;
    for (const auto& pp : playlists) {
        const auto& p = record(pp);
        put_varint(body, p.playlist_id);
        put_varint(body, sids[k++]);
        put_varint(body, p.current_index < 0 ? 0 : p.current_index);
        put_varint(body, sids[k++]);
        put_varint(body, static_cast<std::int64_t>(tracks_of(p).size()));
        for (const auto& tt : tracks_of(p)) {
            const auto& t = record(tt);
            put_varint(body, t.track_id);
            put_varint(body, sids[k++]);  // path
            put_varint(body, t.meta_ver);
            put_varint(body, sids[k++]);  // title
            put_varint(body, sids[k++]);  // artist
            put_varint(body, sids[k++]);  // album
            put_varint(body, t.dur_ms);
            put_varint(body, t.sample_rate);
            put_varint(body, t.bitrate);
            put_varint(body, t.channels);
            put_varint(body, t.file_size);
            put_varint(body, sids[k++]);  // format hint
            put_varint(body, sids[k++]);  // cover
            put_bytes(body, t.sk_trackno);
            put_bytes(body, t.sk_artist_title);
            put_bytes(body, t.sk_title);
            put_varint(body, t.ver);
            deflating.flush_if_full();
        }
    }
    return deflating.finish();
}

}  // namespace

QByteArray encode_playlists_state(const PlaylistsState& st) { return encode_state(st); }
QByteArray encode_playlists_state(const StoredPlaylistsState& st) { return encode_state(st); }

namespace {

// Readies for a copy the headers whose counts the copy raises. A count is raised by a locked
// instruction, which lets no other load pass it: without this each copied text waits for its own
// miss, one after the other, where prefetched ones arrive side by side.
template <typename Text>
inline void prefetch_count(const Text& text) {
    __builtin_prefetch(const_cast<Text&>(text).data_ptr().d_ptr(), 1);
}

// The playlists' own values, with the tracks and their texts left for the caller.
StoredPlaylistsState stored_frame(const PlaylistsState& st) {
    StoredPlaylistsState out;
    out._active_pid = st._active_pid;
    out._repeat_mode = st._repeat_mode;
    out._order_mode = st._order_mode;
    out._playlists.reserve(st._playlists.size());
    for (const auto& p : st._playlists) {
        StoredPlaylist& sp = out._playlists.emplace_back();
        sp.playlist_id = p->playlist_id;
        sp.current_index = p->current_index;
        sp.name = p->name;
        sp.last_add_dir = p->last_add_dir;
    }
    return out;
}

// The tracks of an earlier copy, for every playlist of `st`; false where one does not fit.
bool share_tracks(const PlaylistsState& st, const StoredPlaylistsState& earlier, StoredPlaylistsState& out) {
    static const auto no_tracks = std::make_shared<const StoredTracks>();
    std::unordered_map<std::int64_t, const StoredPlaylist*> by_id;
    by_id.reserve(earlier._playlists.size());
    for (const StoredPlaylist& p : earlier._playlists) by_id.emplace(p.playlist_id, &p);
    for (std::size_t k = 0; k < st._playlists.size(); ++k) {
        const std::size_t n = st._playlists[k]->tracks.size();
        const auto it = by_id.find(st._playlists[k]->playlist_id);
        if (it != by_id.end() && it->second->tracks->size() == n)
            out._playlists[k].tracks = it->second->tracks;
        else if (n == 0)
            out._playlists[k].tracks = no_tracks;
        else
            return false;
    }
    out._repeating = earlier._repeating;
    return true;
}

}  // namespace

StoredPlaylistsState stored_copy(const PlaylistsState& st, const StoredPlaylistsState* same_tracks) {
    StoredCopyInSteps copy(st, same_tracks);
    copy.step(st, std::numeric_limits<std::size_t>::max());
    return copy.take();
}

StoredCopyInSteps::StoredCopyInSteps(const PlaylistsState& st, const StoredPlaylistsState* same_tracks)
    : _out(stored_frame(st)) {
    if (same_tracks && share_tracks(st, *same_tracks, _out)) {
        _done = true;
        return;
    }
    _texts = std::make_shared<std::vector<QString>>();
}

bool StoredCopyInSteps::step(const PlaylistsState& st, std::size_t budget) {
    while (!_done && budget > 0) {
        if (_playlist >= st._playlists.size()) {
            _out._repeating = std::move(_texts);
            _done = true;
            break;
        }
        const Playlist* p = st._playlists[_playlist].get();
        const std::size_t n = p->tracks.size();
        if (!_tracks) {
            _tracks = std::make_shared<StoredTracks>();
            _tracks->reserve(n);
        }
        const std::size_t end = n - _next > budget ? _next + budget : n;
        budget -= end - _next;
        // Two steps ahead: the records first, then, once they are in, the texts they hold.
        constexpr std::size_t record_ahead = 16, text_ahead = 8;
        for (std::size_t i = _next; i < end; ++i) {
            if (i + record_ahead < n) {
                // Every line of the record: the copy reads fields from all of them.
                const TrackRef* ahead = p->tracks[i + record_ahead].get();
                for (const void* field :
                     {static_cast<const void*>(ahead), static_cast<const void*>(&ahead->title),
                      static_cast<const void*>(&ahead->file_size), static_cast<const void*>(&ahead->sk_title),
                      static_cast<const void*>(&ahead->album), static_cast<const void*>(&ahead->cover_ref)})
                    __builtin_prefetch(field);
            }
            if (i + text_ahead < n) {
                const TrackRef& next = *p->tracks[i + text_ahead];
                prefetch_count(next.path);
                prefetch_count(next.title);
                prefetch_count(next.sk_trackno);
                prefetch_count(next.sk_artist_title);
                prefetch_count(next.sk_title);
            }
            const TrackPtr& t = p->tracks[i];
            StoredTrack& s = _tracks->emplace_back(StoredTrack{static_cast<const TrackValues&>(*t)});
            for (int c = 0; c < 4; ++c) {
                const QString& v = repeating(st, *t, c);
                // The same text as the track before, as a rule the very same data.
                if (!_last[c] || _last[c]->constData() != v.constData() || _last[c]->size() != v.size()) {
                    _last[c] = &v;
                    _last_at[c] = static_cast<std::uint32_t>(_texts->size());
                    _texts->push_back(v);
                }
                s.repeating[c] = _last_at[c];
            }
        }
        _next = end;
        if (_next < n) break;
        _out._playlists[_playlist].tracks = std::move(_tracks);
        _tracks.reset();
        ++_playlist;
        _next = 0;
    }
    // The last playlist may end exactly with the budget.
    if (!_done && _playlist >= st._playlists.size()) {
        _out._repeating = std::move(_texts);
        _done = true;
    }
    return _done;
}

QByteArray encode_playlists_state(PlaylistsCore& core) {
    core.ensure_default();
    core.ensure_active();
    return encode_playlists_state(core.state());
}

// ---------------------------------------------------------------- reading

PlaylistsState decode_playlists_state(const QByteArray& blob, std::uint64_t* unreadable_tracks) {
    if (unreadable_tracks) *unreadable_tracks = 0;
    if (blob.size() < 5) refuse("empty");
    int version = 0;
    const char* const magics[] = {MAGIC_V1, MAGIC_V2, MAGIC_V3, MAGIC_V4};
    for (int v = 0; v < 4 && version == 0; ++v)
        if (std::memcmp(blob.constData(), magics[v], 4) == 0) version = v + 1;
    if (version == 0) refuse("bad magic");
    // The newest form is this program's own: whatever its writer never writes is damage there,
    // never data. The older forms come from earlier programs and are read as they always were.
    const bool ours = version == 4;
    const auto flags = static_cast<unsigned char>(blob[4]);
    if (ours && (flags & ~FLAG_ZLIB)) refuse("unknown flags");

    const char* data = blob.constData() + 5;
    const std::size_t size = static_cast<std::size_t>(blob.size() - 5);
    std::optional<InflatingSource> inflating;
    if (flags & FLAG_ZLIB) inflating.emplace(data, size);

    Reader r{inflating ? nullptr : data, inflating ? 0 : size, 0, inflating ? &*inflating : nullptr, ours};
    const std::int64_t active_index = r.integer();
    const std::uint64_t n_playlists = r.varint();
    // The writer names the place of the active playlist, or 0 when there is none.
    if (ours && active_index != 0 && static_cast<std::uint64_t>(active_index) >= n_playlists)
        refuse("an active playlist past the last one");
    PlaylistsState st;
    if (version >= 2) {
        st._repeat_mode = r.integer();
        st._order_mode = r.integer();
    }
    const std::uint64_t n_strings = r.varint();
    // Each entry takes at least its count byte: a count past what the body can hold is no
    // reason to reserve for it.
    if (n_strings > MAX_PLAYLISTS_BODY_BYTES) refuse("truncated string");
    TextBlocks texts;
    KeyBlocks keys_read;
    std::vector<TextBlocks::Slice> table;
    table.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n_strings, RESERVE_AT_MOST)) + 1);
    table.emplace_back();
    bool well_formed = true;
    for (std::uint64_t s = 0; s < n_strings; ++s) {
        const auto [utf8, n] = r.table_entry();
        table.push_back(n ? texts.add(utf16_of_utf8_dropping_invalid(utf8, n, texts.room(n), &well_formed))
                          : TextBlocks::Slice{});
    }
    // The writer stores every text as UTF-8 of its own making.
    if (ours && !well_formed) refuse("a text that is not UTF-8");
    const auto text = [&table, &texts](std::uint64_t id) -> QString {
        return id < table.size() ? texts.value(table[static_cast<std::size_t>(id)]) : QString();
    };
    FirstNamed named(table.size());

    st._next_pid = 1;
    st._next_tid = 1;
    st._active_pid = 0;
    std::unordered_set<std::int64_t> taken_pids;
    // The newest form: a playlist read into the Default, and the playlist the active place names.
    bool merged_into_default = false;
    std::int64_t stored_active_pid = 0;
    std::size_t index_room = 0;
    const int track_varints = version == 4 ? 13 : version == 3 ? 12 : 11;
    for (std::uint64_t pi = 0; pi < n_playlists; ++pi) {
        const std::int64_t stored_pid = version == 4 ? r.integer() : 0;
        const std::uint64_t name_id = r.varint();
        const std::int64_t current = r.integer();
        const std::uint64_t dir_id = version >= 3 ? r.varint() : 0;
        const std::uint64_t n_tracks = r.varint();
        if (ours) {
            named.check(name_id);
            named.check(dir_id);
        }
        const QString name = name_id < table.size() ? text(name_id) : QStringLiteral("Playlist");

        Playlist* p = nullptr;
        if (ours) {
            // The service gives each playlist a name and an id of its own, and the Default, id 0,
            // its reserved name.
            if (stored_pid > MAX_STORED_ID || taken_pids.count(stored_pid))
                refuse("a playlist id given twice or never given");
            if (name_id == 0) refuse("a playlist with no name");
            const bool reserved_name = name == QLatin1String(PlaylistsService::DEFAULT_PLAYLIST_NAME);
            if (stored_pid == 0 && !reserved_name) refuse("the reserved playlist under another name");
            if (stored_pid == 0 || reserved_name) {
                // Earlier programs kept a name as the listener gave it, and the file cannot hold
                // every text: a byte order mark before "Default" reads back as that name. Such a
                // playlist is read as the older forms read that name, into the Default.
                p = staged_find(st, 0);
                if (!p) {
                    auto made = std::make_unique<Playlist>(0, name);
                    p = made.get();
                    // The Default stands leftmost, where the add-playlist rules put it.
                    const auto at = stored_pid == 0 ? st._playlists.end() : st._playlists.begin();
                    st._playlists.insert(at, std::move(made));
                }
                merged_into_default = merged_into_default || stored_pid != 0;
            } else {
                // A name of a lone surrogate or of a byte order mark alone reads back empty: the
                // playlist is named as an unnamed one is.
                const bool unnamed = name.isEmpty();
                st._playlists.push_back(
                    std::make_unique<Playlist>(stored_pid, unnamed ? QStringLiteral("New Playlist") : name, unnamed));
                p = st._playlists.back().get();
            }
            // Whatever became of it, the id was this record's own.
            taken_pids.insert(stored_pid);
            if (stored_pid > 0) st._next_pid = std::max(st._next_pid, stored_pid + 1);
            if (static_cast<std::uint64_t>(active_index) == pi) stored_active_pid = p->playlist_id;
        } else {
            p = staged_find(st, staged_add_playlist(st, name));
            if (!p) {
                for (std::uint64_t ti = 0; ti < n_tracks; ++ti) {
                    for (int v = 0; v < track_varints; ++v) r.varint();
                    QByteArray keys[3];
                    r.keys(keys_read, keys);
                    r.varint();
                }
                continue;
            }
        }
        if (version >= 3) p->last_add_dir = text(dir_id);

        // A count past what the body can hold is no reason to reserve for it.
        const auto base = static_cast<std::int64_t>(p->tracks.size());
        p->tracks.reserve(static_cast<std::size_t>(base) +
                          static_cast<std::size_t>(std::min<std::uint64_t>(n_tracks, RESERVE_AT_MOST)));
        // Room in the index for this playlist and, as the playlists of a state are as a rule of
        // like size, as many again for each one still to come, so that it is built once (within
        // reason: counts read from a blob may be anything). Past that it grows to twice its room,
        // so that a state of many playlists does not rebuild it at each one.
        if (const std::size_t need = st._track_index.size() + p->tracks.capacity(); need > index_room) {
            const std::uint64_t rest = std::min<std::uint64_t>(n_playlists - pi - 1, INDEX_GUESS_AT_MOST);
            const std::size_t guess = std::min<std::size_t>(need + rest * p->tracks.capacity(), INDEX_GUESS_AT_MOST);
            index_room = std::max({need, 2 * index_room, guess});
            st._track_index.reserve(index_room);
        }
        for (std::uint64_t ti = 0; ti < n_tracks; ++ti) {
            const std::int64_t stored_tid = version == 4 ? r.integer() : 0;
            const std::uint64_t path_id = r.varint();
            const std::int64_t meta_ver = r.integer();
            const std::uint64_t title_id = r.varint();
            const std::uint64_t artist_id = r.varint();
            const std::uint64_t album_id = r.varint();
            const std::int64_t dur_ms = r.integer();
            const std::int64_t sample_rate = r.integer();
            const std::int64_t bitrate = r.integer();
            const std::int64_t channels = r.integer();
            const std::int64_t file_size = r.integer();
            const std::uint64_t ext_id = r.varint();
            const std::uint64_t cover_id = version >= 3 ? r.varint() : 0;
            QByteArray keys[3];
            r.keys(keys_read, keys);
            const std::int64_t ver = r.integer();
            if (ours) {
                named.check(path_id);
                named.check(title_id);
                named.check(artist_id);
                named.check(album_id);
                named.check(ext_id);
                named.check(cover_id);
                // Track ids are counted up from 1 and every track keeps its own, a track with no
                // path included.
                if (stored_tid <= 0 || stored_tid > MAX_STORED_ID)
                    refuse("a track id never given");
            }

            if (path_id >= table.size() || !table[static_cast<std::size_t>(path_id)].data) {
                // Dropped; it takes no id. Only a track with no path is written with path id 0
                // (or, in the newest form, with a text made only of what UTF-8 cannot hold): in an
                // older form any other id that names no path is damage of that track alone, left
                // out and counted; the newest form's ids are checked above.
                if (!ours && path_id != 0 && unreadable_tracks) ++*unreadable_tracks;
                continue;
            }
            std::int64_t tid = stored_tid;
            if (ours) {
                // Every id taken lies below the counter: a load in id order asks the index nothing.
                if (tid < st._next_tid && st._track_index.contains(tid))
                    refuse("a track id given twice");
            } else {
                tid = free_id(st._next_tid, [&](std::int64_t id) { return st._track_index.contains(id); });
            }
            st._next_tid = std::max(st._next_tid, tid + 1);

            auto t = std::make_unique<TrackRef>(tid, p->playlist_id, text(path_id));
            const QString& path = t->path;
            t->meta_ver = meta_ver;
            t->title = text(title_id);
            t->artist = text(artist_id);
            t->album = text(album_id);
            t->dur_ms = dur_ms;
            t->sample_rate = sample_rate;
            t->bitrate = bitrate;
            t->channels = channels;
            t->file_size = file_size;
            t->ext = text(ext_id);
            // A remote file whose size or rate is unknown is scanned again.
            if ((file_size <= 0 || bitrate <= 0) && http_address(path) && is_http_media_cache_candidate_url(path))
                t->meta_ver = 0;
            if (version >= 3) t->cover_ref = text(cover_id);
            t->sk_trackno = std::move(keys[0]);
            t->sk_artist_title = std::move(keys[1]);
            t->sk_title = std::move(keys[2]);
            t->ver = ver;
            st._track_index.put_last(t.get());
            p->tracks.push_back(std::move(t));
        }
        const auto kept = static_cast<std::int64_t>(p->tracks.size());
        // A playlist read into the Default after the Default's own tracks keeps the Default's
        // current track; the record's place counts among its own tracks otherwise.
        if (!ours || base == 0) {
            p->current_index = current >= kept || current < 0 ? kept - 1 : current;
        } else if (p->current_index < 0 && kept > base) {
            p->current_index = current >= kept - base || current < 0 ? kept - 1 : base + current;
        }
    }

    if (ours) {
        // The place is that of a record: the playlist it was read into.
        st._active_pid = stored_active_pid;
    } else if (active_index >= 0 && active_index < static_cast<std::int64_t>(st._playlists.size())) {
        st._active_pid = st._playlists[static_cast<std::size_t>(active_index)]->playlist_id;
    } else {
        // No playlist at that place: the first one is active (the Default, once it exists).
        st._active_pid = st._playlists.empty() ? 0 : st._playlists.front()->playlist_id;
    }
    if (ours) {
        // The counts said where the body ends: the writer puts nothing after its last record.
        if (r.ensure(1)) refuse("bytes after the last record");
        named.check_all_named();
    }
    if (inflating) {
        inflating->finish();
        if (ours && inflating->bytes_after_end()) refuse("bytes after the compressed body");
    }
    // Each playlist of the newest form is a new one, filled in order: the index is as the swap
    // into the model would check it to be. Older forms may add to a playlist made before.
    if (version == 4 && !merged_into_default) st.mark_indexed_in_order();
    return st;
}

void queue_early_scan(PlaylistsService& svc, PlaylistsCore& core) {
    const Playlist* p = core.find_playlist(core.get_active_id());
    if (!p || p->tracks.empty()) return;
    std::vector<ScanItem> items;
    const std::size_t n = std::min<std::size_t>(p->tracks.size(), EARLY_SCAN_TRACKS);
    for (std::size_t i = 0; i < n; ++i) {
        const TrackRef& t = *p->tracks[i];
        if (t.meta_ver <= 0) items.emplace_back(t.track_id, t.path);
    }
    if (!items.empty()) svc.enqueue_metadata_scan(items, EARLY_SCAN_PRIORITY);
}

void decode_playlists_state(PlaylistsService& svc, PlaylistsCore& core, const QByteArray& blob) {
    PlaylistsState staged = decode_playlists_state(blob);
    core.replace_state(std::move(staged));
    queue_early_scan(svc, core);
}

}  // namespace vantoli
