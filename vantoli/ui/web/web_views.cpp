// The browser views: the state records the pages mirror, and the frames that carry them.

#include "vantoli/ui/web/web_views.h"

#include <QMetaType>
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <unordered_map>
#include <unordered_set>
#include <mutex>
#include <optional>

#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/json_text.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/domain/media_technical_info.h"
#include "vantoli/ui/add_notice.h"
#include "vantoli/ui/state_notice.h"
#include "vantoli/ui_bindings/core/ui_bus_router.h"

namespace vantoli {

using namespace payload;

namespace {

// Tracks are kept in pieces of this many, so appending or updating a few copies a few pieces.
constexpr std::size_t CHUNK_TRACKS = WebPlaylistEntry::CHUNK_TRACKS;

std::string s8(const QString& s) { return s.toStdString(); }

// A sequence's values, or the empty list for a value that counts as empty.
QVariantList list_or_empty(const QVariant& v) {
    if (counts_as_empty(v)) return {};
    return ui_values::to_list(v);
}

// Text, the empty text for an empty value; any value has a text form.
QString text_or_empty(const QVariant& v) {
    if (counts_as_empty(v)) return QString();
    return ui_values::render(v);
}

using ChunkPtr = std::shared_ptr<const WebTrackChunk>;

// Appends rows to a playlist's pieces, written straight into the pieces the new record will hold.
// A last piece that is not full is copied and filled first, so the pieces stay full whatever the
// size of each add: an add copies at most one piece besides its own rows, and a playlist of n
// tracks keeps about n / CHUNK_TRACKS pieces (one piece per small add would make every later
// copy of the record as long as the playlist).
class RowAppender {
public:
    // `expected`: how many rows are coming, to size the pieces (rows may be fewer).
    RowAppender(std::vector<ChunkPtr>& chunks, std::size_t expected) : _chunks(chunks), _expected(expected) {}

    void add(WebTrackPayload&& t) {
        if (!_open || _open->size() == CHUNK_TRACKS) _start();
        _open->push_back(std::move(t));
        if (_expected > 0) --_expected;
    }

private:
    void _start() {
        const std::size_t coming = std::max<std::size_t>(_expected, 1);
        auto c = std::make_shared<WebTrackChunk>();
        if (!_open && !_chunks.empty() && _chunks.back()->size() < CHUNK_TRACKS) {
            // The last piece may be shared with earlier records: it is copied, never changed.
            const WebTrackChunk& last = *_chunks.back();
            c->reserve(std::min(CHUNK_TRACKS, last.size() + coming));
            for (const WebTrackPayload& t : last) c->push_back(WebTrackPayload(t));
            _chunks.back() = c;
        } else {
            c->reserve(std::min(CHUNK_TRACKS, coming));
            _chunks.push_back(c);
        }
        _open = std::move(c);
    }

    std::vector<ChunkPtr>& _chunks;
    std::size_t _expected;
    std::shared_ptr<WebTrackChunk> _open;  // only in the record being built, not yet handed out
};

// Rows converted in one operation share equal details; only the last few are compared, since
// equal rows come together (an add of untagged tracks, the chapters of one book).
class DetailsShare {
public:
    std::shared_ptr<const WebTrackDetails> share(WebTrackDetails&& d) {
        for (const auto& r : _recent)
            if (r && *r == d) return r;
        auto p = std::make_shared<const WebTrackDetails>(std::move(d));
        _recent[_next] = p;
        _next = (_next + 1) % _recent.size();
        return p;
    }

private:
    std::array<std::shared_ptr<const WebTrackDetails>, 4> _recent;
    std::size_t _next = 0;
};

// Formed as the row is written, not as it is taken in: a whole library comes in one snapshot, and
// forming this text for each of 100,000 tracks as it is taken in held up every other message for
// seconds (a minute under the sanitizers); the text of a large record is written on a worker.
QString technical_info_of(const WebTrackPayload& t) {
    const WebTrackDetails& d = *t.details;
    return format_media_technical_info(describe_media_source(t.path), d.ext, qint(d.sample_rate), qint(d.bitrate),
                                       qint(d.channels), qint(d.file_size), qint(d.dur_ms));
}

OrderedJson track_json(const WebTrackPayload& t) {
    const WebTrackDetails& d = *t.details;
    OrderedJson o = OrderedJson::object();
    o["id"] = t.id;
    o["path"] = s8(t.path);
    o["title"] = s8(d.title);
    o["artist"] = s8(d.artist);
    o["album"] = s8(d.album);
    o["dur_ms"] = d.dur_ms;
    o["sample_rate"] = d.sample_rate;
    o["bitrate"] = d.bitrate;
    o["channels"] = d.channels;
    o["file_size"] = d.file_size;
    o["ext"] = s8(d.ext);
    o["technical_info"] = s8(technical_info_of(t));
    return o;
}

OrderedJson devices_json(const std::shared_ptr<const std::vector<WebDeviceEntry>>& devices) {
    OrderedJson a = OrderedJson::array();
    if (!devices) return a;
    for (const WebDeviceEntry& d : *devices) {
        OrderedJson o = OrderedJson::object();
        o["name"] = s8(d.name);
        o["api"] = s8(d.api);
        o["max_out"] = d.max_out;
        o["device_index"] = d.device_index;
        o["default"] = d.is_default;
        a.push_back(std::move(o));
    }
    return a;
}

// ---- JSON text written straight from the records, exactly as the frame dump writes it

void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// A text as a JSON string. Plain ASCII, by far the most common, is copied as it stands; other
// text goes through its UTF-8 form, checked once.
void append_json_string(std::string& out, const QString& s) {
    const char16_t* p = reinterpret_cast<const char16_t*>(s.utf16());
    const std::size_t n = static_cast<std::size_t>(s.size());
    bool plain = true;
    for (std::size_t i = 0; i < n && plain; ++i) plain = p[i] >= 0x20 && p[i] < 0x80 && p[i] != '"' && p[i] != '\\';
    if (plain) {
        const std::size_t at = out.size();
        out.resize(at + n + 2);
        char* d = out.data() + at;
        *d++ = '"';
        for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<char>(p[i]);
        d[n] = '"';
        return;
    }
    const QByteArray u8 = s.toUtf8();
    const std::string_view u(u8.constData(), static_cast<std::size_t>(u8.size()));
    if (!is_valid_utf8(u)) {
        // Qt writes what has no UTF-8 form as '?', so this is not expected; the dump's own
        // replacement keeps the text the same should it happen.
        out += OrderedJson(std::string(u)).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
        return;
    }
    out += '"';
    append_json_escaped(out, u);  // well-formed UTF-8: only what JSON requires is escaped
    out += '"';
}

void write_track(std::string& out, const WebTrackPayload& row) {
    const WebTrackDetails& t = *row.details;
    out += "{\"id\":";
    append_int(out, row.id);
    out += ",\"path\":";
    append_json_string(out, row.path);
    out += ",\"title\":";
    append_json_string(out, t.title);
    out += ",\"artist\":";
    append_json_string(out, t.artist);
    out += ",\"album\":";
    append_json_string(out, t.album);
    out += ",\"dur_ms\":";
    append_int(out, t.dur_ms);
    out += ",\"sample_rate\":";
    append_int(out, t.sample_rate);
    out += ",\"bitrate\":";
    append_int(out, t.bitrate);
    out += ",\"channels\":";
    append_int(out, t.channels);
    out += ",\"file_size\":";
    append_int(out, t.file_size);
    out += ",\"ext\":";
    append_json_string(out, t.ext);
    out += ",\"technical_info\":";
    append_json_string(out, technical_info_of(row));
    out += '}';
}

// {"pid": pid, "tracks": [rows]}: the data of a frame that changes some rows of one playlist.
void write_rows(std::string& out, std::int64_t pid, const std::vector<WebTrackPayload>& rows) {
    out += "{\"pid\":";
    append_int(out, pid);
    out += ",\"tracks\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        write_track(out, rows[i]);
    }
    out += "]}";
}

// Room for the text of the tracks' fixed parts and numbers, beside their texts, and for the
// technical line beside its format name.
constexpr std::size_t TRACK_TEXT_ROOM = 256;
constexpr std::size_t TECHNICAL_INFO_ROOM = 64;

OrderedJson backends_json(const QVariantList& backends) {
    OrderedJson a = OrderedJson::array();
    for (const QVariant& b : backends) a.push_back(json_of_variant(b));
    return a;
}

}  // namespace

std::size_t WebPlaylistEntry::track_count() const {
    std::size_t n = 0;
    for (const auto& c : chunks) n += c->size();
    return n;
}

OrderedJson to_json(const WebPlaylistsState& s) {
    OrderedJson o = OrderedJson::object();
    o["active_id"] = s.active_id;
    OrderedJson lists = OrderedJson::array();
    for (const WebPlaylistEntry& p : s.playlists) {
        OrderedJson e = OrderedJson::object();
        e["id"] = p.id;
        e["name"] = s8(p.name);
        OrderedJson tracks = OrderedJson::array();
        for (const auto& c : p.chunks)
            for (const WebTrackPayload& t : *c) tracks.push_back(track_json(t));
        e["tracks"] = std::move(tracks);
        lists.push_back(std::move(e));
    }
    o["playlists"] = std::move(lists);
    return o;
}

void write_json(std::string& out, const WebPlaylistsState& s, const CancelToken* stop) {
    // One pass to size the text, so the large text is never moved while it grows.
    std::size_t room = 64;
    for (const WebPlaylistEntry& p : s.playlists) {
        room += 64 + static_cast<std::size_t>(p.name.size());
        for (const auto& c : p.chunks)
            for (const WebTrackPayload& t : *c) {
                const WebTrackDetails& d = *t.details;
                room += TRACK_TEXT_ROOM + static_cast<std::size_t>(t.path.size() + d.title.size() + d.artist.size() +
                                                                   d.album.size() + 2 * d.ext.size() +
                                                                   TECHNICAL_INFO_ROOM);
            }
    }
    out.reserve(out.size() + room);
    out += "{\"active_id\":";
    append_int(out, s.active_id);
    out += ",\"playlists\":[";
    bool first_list = true;
    for (const WebPlaylistEntry& p : s.playlists) {
        if (!first_list) out += ',';
        first_list = false;
        out += "{\"id\":";
        append_int(out, p.id);
        out += ",\"name\":";
        append_json_string(out, p.name);
        out += ",\"tracks\":[";
        bool first = true;
        for (const auto& c : p.chunks) {
            // A piece at a time: the remote that ends does not wait for the rest of a large record.
            if (stop && stop->cancelled()) throw InterruptedError("the remote has stopped");
            for (const WebTrackPayload& t : *c) {
                if (!first) out += ',';
                first = false;
                write_track(out, t);
            }
        }
        out += "]}";
    }
    out += "]}";
}

OrderedJson to_json(const WebTransportState& s) {
    OrderedJson o = OrderedJson::object();
    o["device_index"] = s.device_index;
    o["samplerate"] = s.samplerate;
    o["resample"] = s.resample;
    o["gain_a"] = s.gain_a;
    o["gain_b"] = s.gain_b;
    o["mute_a"] = s.mute_a;
    o["mute_b"] = s.mute_b;
    o["devices"] = devices_json(s.devices);
    o["pos_norm"] = s.pos_norm;
    o["duration_ms"] = s.duration_ms;
    o["play_pid"] = s.play_pid;
    o["play_tid"] = s.play_tid;
    o["play_path"] = s8(s.play_path);
    o["play_state"] = s.play_state;
    o["play_pos"] = s.play_pos;
    o["play_dur_ms"] = s.play_dur_ms;
    for (WebTransportState::Extra e : s.extras) {
        switch (e) {
            case WebTransportState::Extra::backends:
                o["backends"] = backends_json(s.backends);
                break;
            case WebTransportState::Extra::selected_backend_id:
                o["selected_backend_id"] = s8(s.selected_backend_id);
                break;
            case WebTransportState::Extra::backend_switching:
                o["backend_switching"] = s.backend_switching;
                break;
        }
    }
    return o;
}

OrderedJson to_json(const WebBookmarksState& s) {
    OrderedJson o = OrderedJson::object();
    o["version"] = s.version;
    o["next_id"] = s.next_id;
    OrderedJson list = OrderedJson::array();
    for (const QVariant& b : s.bookmarks) list.push_back(json_of_variant(b));
    o["bookmarks"] = std::move(list);
    o["last_playing_bookmark"] = json_of_variant(s.last_playing_bookmark);
    return o;
}

namespace {

std::string notice_kind(std::int64_t key) {
    switch (key) {
        case SET_ASIDE_STATE_FILE: return "state_file";
        case SET_ASIDE_STATE_FILE_RESTORED: return "state_file_restored";
        case SET_ASIDE_STATE_FILE_REPLACED: return "state_file_replaced";
        case SET_ASIDE_STATE_FILE_MISSING_RESTORED: return "state_file_missing_restored";
        case SET_ASIDE_STATE_FILE_UNREADABLE_RESTORED: return "state_file_unreadable_restored";
        case SET_ASIDE_STATE_FILE_UNREAD_REPLACED: return "state_file_unread_replaced";
        case STORE_KEY_PLAYLISTS: return "playlists";
        case STORE_KEY_BOOKMARKS: return "bookmarks";
        case STORE_KEY_TRANSPORT: return "transport";
        case STORE_KEY_WAVEFORM: return "waveform";
        case STORE_KEY_BOOK_LIBRARY: return "book_library";
        default: return "key_" + std::to_string(key);
    }
}

}  // namespace

OrderedJson to_json(const WebStateNotices& s) {
    OrderedJson list = OrderedJson::array();
    for (const WebStateNotice& n : s.notices) {
        OrderedJson o = OrderedJson::object();
        o["kind"] = n.kind;
        o["path"] = s8(n.path);
        o["message"] = s8(n.message);
        list.push_back(std::move(o));
    }
    OrderedJson o = OrderedJson::object();
    o["notices"] = std::move(list);
    return o;
}

OrderedJson to_json(const WebAddNotices& s) {
    OrderedJson list = OrderedJson::array();
    for (const WebAddNotice& n : s.notices) {
        OrderedJson names = OrderedJson::array();
        for (const QString& name : n.names) names.push_back(s8(name));
        OrderedJson o = OrderedJson::object();
        o["count"] = n.count;
        o["names"] = std::move(names);
        o["message"] = s8(n.message);
        list.push_back(std::move(o));
    }
    OrderedJson o = OrderedJson::object();
    o["notices"] = std::move(list);
    return o;
}

OrderedJson to_json(const WebWaveformState& s) {
    OrderedJson o = OrderedJson::object();
    o["wave_id"] = s8(s.wave_id);
    o["points"] = s.points;
    o["duration_ms"] = s.duration_ms;
    o["has_chunks"] = s.has_chunks;
    if (s.path) o["path"] = s8(*s.path);
    return o;
}

// ---------------------------------------------------------------- playlists

namespace {

// A record of more tracks has its text built apart from the server's loop: one of 20,000 tracks
// (about 7 MB) took 25 to 55 ms to write, during which no request was answered. Up to this many
// it takes a few milliseconds, less than handing it to a worker and back.
constexpr std::size_t BUILT_APART_TRACKS = 2000;

}  // namespace

struct WebPlaylistsRecord::Text {
    std::shared_ptr<const WebPlaylistsState> state;
    CancelToken stop;
    std::mutex lock;  // held while the text is built
    // Written once, before `built` is set; read without the lock once it is.
    std::optional<QByteArray> json;
    std::atomic<bool> built{false};

    QByteArray get() {
        if (built.load(std::memory_order_acquire)) return *json;
        std::lock_guard g(lock);
        if (!json) {
            std::string out;
            write_json(out, *state, &stop);
            json = QByteArray::fromStdString(out);
            built.store(true, std::memory_order_release);
        }
        return *json;
    }
};

WebPlaylistsRecord::WebPlaylistsRecord(std::shared_ptr<const WebPlaylistsState> state, std::uint64_t version,
                                       CancelToken stop)
    : _state(std::move(state)), _version(version), _text(std::make_shared<Text>()) {
    _text->state = _state;
    _text->stop = std::move(stop);
    // The frame writes the record's JSON text, built once whether a frame, a greeting or the state
    // read asks first; for a frame of a large record it is built on a worker, so it does not hold
    // up the server's loop.
    _frame = WsMessage::written("playlists_snapshot", [text = _text](std::string& out) {
        const QByteArray j = text->get();
        out.append(j.constData(), static_cast<std::size_t>(j.size()));
    });
    _frame.version = _version;
    for (const WebPlaylistEntry& p : _state->playlists) _tracks += p.track_count();
    if (built_apart()) _frame.text->build_apart();
}

QByteArray WebPlaylistsRecord::json() const { return _text->get(); }

bool WebPlaylistsRecord::json_built() const { return _text->built.load(std::memory_order_acquire); }

bool WebPlaylistsRecord::built_apart() const { return _tracks > BUILT_APART_TRACKS; }

// ---------------------------------------------------------------- what has come since the start

void WebStateLoad::mark(Part part) {
    std::function<void()> callback;
    {
        std::lock_guard g(_lock);
        const unsigned all = PLAYLISTS | BOOKMARKS;
        if (_have == all) return;
        _have |= part;
        if (_have != all) return;
        callback = _callback;
    }
    if (callback) callback();
}

bool WebStateLoad::loaded() const {
    std::lock_guard g(_lock);
    return _have == (PLAYLISTS | BOOKMARKS);
}

void WebStateLoad::on_loaded(std::function<void()> callback) {
    std::lock_guard g(_lock);
    _callback = std::move(callback);
}

// ---------------------------------------------------------------- the playlists view

WebPlaylistsView::WebPlaylistsView(std::shared_ptr<WebBroadcaster> bc, std::shared_ptr<WebStateLoad> load)
    : _bc(std::move(bc)),
      _load(std::move(load)),
      _record(std::make_shared<const WebPlaylistsRecord>(std::make_shared<const WebPlaylistsState>(), 1,
                                                         _bc ? _bc->builders_token() : CancelToken())) {}

bool WebPlaylistsView::offers(Op op) const {
    switch (op) {
        case Op::apply_snapshot:
        case Op::add_playlist:
        case Op::rename_playlist:
        case Op::remove_playlist:
        case Op::set_active_playlist:
        case Op::append_tracks:
        case Op::apply_tracks_meta:
        case Op::remove_tracks:
        case Op::reorder_tracks:
            return true;
        default:
            return false;
    }
}

namespace {

WebTrackPayload payload_of(const TrackListItem& item, DetailsShare& share) {
    WebTrackDetails d;
    d.title = item.title;
    d.artist = item.artist;
    d.album = item.album;
    d.dur_ms = item.dur_ms;
    d.sample_rate = item.sample_rate;
    d.bitrate = item.bitrate;
    d.channels = item.channels;
    d.file_size = item.file_size;
    d.ext = item.ext;
    return WebTrackPayload{item.track_id, item.path, share.share(std::move(d))};
}

WebTrackPayload payload_of(const QVariant& item, DetailsShare& share) {
    if (item.metaType() == QMetaType::fromType<TrackListItem>()) return payload_of(item.value<TrackListItem>(), share);
    const QVariantList r = ui_values::to_list(item);
    if (r.size() < 12) throw IndexError("a track row needs 12 values, got " + std::to_string(r.size()));
    const std::int64_t id = to_int(r.at(0));
    QString path = to_text(r.at(1));
    WebTrackDetails d;
    d.title = to_text_or_empty(r.at(3));
    d.artist = to_text_or_empty(r.at(4));
    d.album = to_text_or_empty(r.at(5));
    d.dur_ms = to_int_or(r.at(6), 0);
    d.sample_rate = to_int_or(r.at(7), 0);
    d.bitrate = to_int_or(r.at(8), 0);
    d.channels = to_int_or(r.at(9), 0);
    d.file_size = to_int_or(r.at(10), 0);
    d.ext = to_text_or_empty(r.at(11));
    return WebTrackPayload{id, std::move(path), share.share(std::move(d))};
}

}  // namespace

WebTrackPayload WebPlaylistsView::_track_payload(const TrackListItem& item) {
    DetailsShare share;
    return payload_of(item, share);
}

WebTrackPayload WebPlaylistsView::_track_payload(const QVariant& item) {
    DetailsShare share;
    return payload_of(item, share);
}

namespace {

// The rows of a value: a list of TrackListItem, or any sequence of rows.
template <typename F>
void for_each_row(const QVariant& rows, F&& f) {
    if (counts_as_empty(rows)) return;
    if (rows.metaType() == QMetaType::fromType<QList<TrackListItem>>()) {
        const QList<TrackListItem> typed = rows.value<QList<TrackListItem>>();
        for (const TrackListItem& it : typed) f(QVariant(), &it);
        return;
    }
    for (const QVariant& r : ui_values::to_list(rows)) f(r, nullptr);
}

// The rows of a value appended to a playlist's pieces; a row that does not convert is left out.
void append_payloads(std::vector<ChunkPtr>& chunks, const QVariant& rows) {
    RowAppender out(chunks, 0);
    DetailsShare share;
    for_each_row(rows, [&](const QVariant& r, const TrackListItem* item) {
        WebTrackPayload t;
        try {
            t = item ? payload_of(*item, share) : payload_of(r, share);
        } catch (...) {
            return;  // a row that does not convert is left out; the others are kept
        }
        out.add(std::move(t));
    });
}

}  // namespace

void WebPlaylistsView::_replace(std::shared_ptr<const WebPlaylistsState> s) {
    _record.store(
        std::make_shared<const WebPlaylistsRecord>(std::move(s), _record.load()->version() + 1, _bc->builders_token()));
    _emit_snapshot();
}

void WebPlaylistsView::_replace(std::shared_ptr<const WebPlaylistsState> s, const std::string& change_type,
                                FrameWriter write_change) {
    const std::uint64_t base = _record.load()->version();
    _record.store(std::make_shared<const WebPlaylistsRecord>(std::move(s), base + 1, _bc->builders_token()));
    WsMessage change = WsMessage::written(change_type, std::move(write_change));
    change.version = base + 1;
    change.base = base;
    _bc->schedule(std::move(change));
}

void WebPlaylistsView::_emit_snapshot() { _bc->schedule(_record.load()->snapshot_frame()); }

void WebPlaylistsView::apply_snapshot(const QVariant& playlists, std::int64_t active_id, std::int64_t,
                                      std::int64_t) {
    auto next = std::make_shared<WebPlaylistsState>();
    for (const QVariant& element : list_or_empty(playlists)) {
        const QVariantList triple = exactly(element, 3);
        WebPlaylistEntry e;
        append_payloads(e.chunks, triple.at(2));
        e.id = to_int(triple.at(0));
        e.name = to_text(triple.at(1));
        next->playlists.push_back(std::move(e));
    }
    next->active_id = active_id;
    _replace(std::move(next));
    // The service's whole state, so its stored playlists are in from now on.
    if (_load) _load->mark(WebStateLoad::PLAYLISTS);
}

void WebPlaylistsView::add_playlist(std::int64_t pid, const QString& name) {
    auto next = std::make_shared<WebPlaylistsState>(*state());
    WebPlaylistEntry e;
    e.id = pid;
    e.name = name;
    next->playlists.push_back(std::move(e));
    _replace(std::move(next));
}

void WebPlaylistsView::rename_playlist(std::int64_t pid, const QString& name) {
    auto next = std::make_shared<WebPlaylistsState>(*state());
    for (WebPlaylistEntry& e : next->playlists) {
        if (e.id == pid) {
            e.name = name;
            break;
        }
    }
    _replace(std::move(next));
}

void WebPlaylistsView::remove_playlist(std::int64_t pid) {
    auto next = std::make_shared<WebPlaylistsState>(*state());
    auto& p = next->playlists;
    p.erase(std::remove_if(p.begin(), p.end(), [pid](const WebPlaylistEntry& e) { return e.id == pid; }), p.end());
    _replace(std::move(next));
}

void WebPlaylistsView::set_active_playlist(std::int64_t pid) {
    auto next = std::make_shared<WebPlaylistsState>(*state());
    next->active_id = pid;
    _replace(std::move(next));
}

void WebPlaylistsView::append_tracks(std::int64_t pid, const QList<TrackListItem>& items) {
    auto next = std::make_shared<WebPlaylistsState>(*state());
    for (WebPlaylistEntry& e : next->playlists) {
        if (e.id != pid) continue;
        // Only the new rows go to the pages: a playlist that grows by many adds would otherwise
        // send itself whole with each one.
        auto added = std::make_shared<std::vector<WebTrackPayload>>();
        added->reserve(static_cast<std::size_t>(items.size()));
        RowAppender out(e.chunks, static_cast<std::size_t>(items.size()));
        DetailsShare share;
        for (const TrackListItem& it : items) {
            WebTrackPayload t = payload_of(it, share);
            added->push_back(t);
            out.add(std::move(t));
        }
        return _replace(std::move(next), "playlist_tracks_added",
                        [pid, added](std::string& o) { write_rows(o, pid, *added); });
    }
    // No such playlist: nothing changes.
}

void WebPlaylistsView::apply_tracks_meta(std::int64_t pid, const QVariant& items) {
    auto next = std::make_shared<WebPlaylistsState>(*state());
    auto changed = std::make_shared<std::vector<WebTrackPayload>>();
    WebPlaylistEntry* entry = nullptr;
    for (WebPlaylistEntry& e : next->playlists) {
        if (e.id == pid) {
            entry = &e;
            break;
        }
    }
    if (entry) {
        // The rows' ids first, so one pass over the tracks finds where each is (the later of
        // two tracks with one id).
        struct MetaRow {
            std::int64_t id;
            const TrackListItem* item;
            QVariant row;
        };
        QList<TrackListItem> typed;
        QVariantList loose;
        if (items.metaType() == QMetaType::fromType<QList<TrackListItem>>())
            typed = items.value<QList<TrackListItem>>();
        else
            loose = list_or_empty(items);
        std::vector<MetaRow> rows;
        std::unordered_set<std::int64_t> wanted;
        for (const TrackListItem& it : typed) {
            rows.push_back({it.track_id, &it, QVariant()});
            wanted.insert(it.track_id);
        }
        for (const QVariant& r : loose) {
            try {
                const std::int64_t id = to_int(ui_values::to_list(r).value(0));
                rows.push_back({id, nullptr, r});
                wanted.insert(id);
            } catch (...) {
                // A row without a readable id is left out.
            }
        }
        // Only the pieces whose id range holds a wanted id are looked into.
        std::vector<std::int64_t> sorted(wanted.begin(), wanted.end());
        std::sort(sorted.begin(), sorted.end());
        std::unordered_map<std::int64_t, std::pair<std::size_t, std::size_t>> where;
        for (std::size_t ci = 0; ci < entry->chunks.size(); ++ci) {
            const WebTrackChunk& c = *entry->chunks[ci];
            if (c.empty()) continue;
            const auto first = std::lower_bound(sorted.begin(), sorted.end(), c.min_id());
            if (first == sorted.end() || !c.may_hold(*first)) continue;
            for (std::size_t k = 0; k < c.size(); ++k)
                if (wanted.count(c[k].id)) where[c[k].id] = {ci, k};
        }
        std::vector<std::shared_ptr<WebTrackChunk>> copied(entry->chunks.size());
        DetailsShare share;
        for (const MetaRow& row : rows) {
            const auto it = where.find(row.id);
            if (it == where.end()) continue;
            WebTrackPayload t;
            try {
                t = row.item ? payload_of(*row.item, share) : payload_of(row.row, share);
            } catch (...) {
                continue;  // a row that does not convert is left out
            }
            const auto [ci, k] = it->second;
            if (!copied[ci]) {
                copied[ci] = std::make_shared<WebTrackChunk>(*entry->chunks[ci]);
                entry->chunks[ci] = copied[ci];
            }
            changed->push_back(t);
            copied[ci]->replace(k, std::move(t));
        }
    }
    // Only the rows that changed go to the pages, each replacing the last track of its id there.
    if (changed->empty()) return;
    _replace(std::move(next), "playlist_tracks_updated",
             [pid, changed](std::string& o) { write_rows(o, pid, *changed); });
}

namespace {

// A playlist's rows again, in pieces of their own: those `keep` takes, in the order `order` gives
// (the rows whose ids it does not name follow in their old order).
std::vector<ChunkPtr> rebuilt_rows(const WebPlaylistEntry& e, const std::unordered_set<std::int64_t>* drop,
                                   const std::vector<std::int64_t>* order) {
    std::vector<const WebTrackPayload*> rows;
    rows.reserve(e.track_count());
    for (const auto& c : e.chunks)
        for (const WebTrackPayload& t : *c)
            if (!drop || !drop->count(t.id)) rows.push_back(&t);
    if (order) {
        std::unordered_map<std::int64_t, std::size_t> rank;
        for (std::size_t i = 0; i < order->size(); ++i) rank.emplace((*order)[i], i);
        const auto rank_of = [&](const WebTrackPayload* t) {
            const auto it = rank.find(t->id);
            return it == rank.end() ? order->size() : it->second;
        };
        std::stable_sort(rows.begin(), rows.end(),
                         [&](const WebTrackPayload* a, const WebTrackPayload* b) { return rank_of(a) < rank_of(b); });
    }
    std::vector<ChunkPtr> chunks;
    RowAppender out(chunks, rows.size());
    for (const WebTrackPayload* t : rows) out.add(WebTrackPayload(*t));
    return chunks;
}

}  // namespace

void WebPlaylistsView::remove_tracks(std::int64_t pid, const std::vector<std::int64_t>& track_ids) {
    auto next = std::make_shared<WebPlaylistsState>(*state());
    const std::unordered_set<std::int64_t> drop(track_ids.begin(), track_ids.end());
    for (WebPlaylistEntry& e : next->playlists) {
        if (e.id != pid) continue;
        e.chunks = rebuilt_rows(e, &drop, nullptr);
        break;
    }
    _replace(std::move(next));
}

void WebPlaylistsView::reorder_tracks(std::int64_t pid, const std::vector<std::int64_t>& ordered_ids) {
    auto next = std::make_shared<WebPlaylistsState>(*state());
    for (WebPlaylistEntry& e : next->playlists) {
        if (e.id != pid) continue;
        e.chunks = rebuilt_rows(e, nullptr, &ordered_ids);
        break;
    }
    _replace(std::move(next));
}

// ---------------------------------------------------------------- errors

void schedule_playback_error(WebBroadcaster& bc, const QString& message) {
    const std::string m = s8(message);
    bc.schedule_broadcast("playback_error", [m] {
        OrderedJson o = OrderedJson::object();
        o["message"] = m;
        return o;
    });
}

void WebCoordinatorView::on_transport_error(const QString& message) { schedule_playback_error(*_bc, message); }

// ---------------------------------------------------------------- transport

OrderedJson to_json(const WebFailedTrack& f) {
    OrderedJson o = OrderedJson::object();
    o["pid"] = f.pid;
    o["tid"] = f.tid;
    o["path"] = s8(f.path);
    o["message"] = s8(f.message);
    return o;
}

WebTransportView::WebTransportView(std::shared_ptr<WebBroadcaster> bc) : _bc(std::move(bc)) {
    auto s = std::make_shared<WebTransportState>();
    s->devices = std::make_shared<const std::vector<WebDeviceEntry>>();
    _state.store(std::move(s));
    _failed.store(std::make_shared<const std::vector<WebFailedTrack>>());
}

bool WebTransportView::offers(Op op) const {
    return op == Op::set_play_progress || op == Op::sync_audio_menu_state || op == Op::on_playback_state_changed ||
           op == Op::set_controls || op == Op::on_transport_error || op == Op::on_playback_failed;
}

void WebTransportView::on_playback_failed(std::int64_t pid, std::int64_t tid, const QString& path,
                                          const QString& message) {
    const WebFailedTrack f{pid, tid, path, message};
    auto next = std::make_shared<std::vector<WebFailedTrack>>();
    for (const WebFailedTrack& e : *_failed.load())
        if (e.pid != pid || e.tid != tid) next->push_back(e);
    next->push_back(f);
    if (next->size() > MAX_FAILED_TRACKS) next->erase(next->begin(), next->end() - MAX_FAILED_TRACKS);
    _failed.store(std::move(next));
    _bc->schedule_broadcast("playback_failed", [f] { return to_json(f); });
}

void WebTransportView::set_controls(double gain_a, double gain_b, std::int64_t mute_a, std::int64_t mute_b,
                                    std::int64_t) {
    const std::shared_ptr<const WebTransportState> now = _state.load();
    _mute_a = mute_a;
    _mute_b = mute_b;
    if (now->gain_a == gain_a && now->gain_b == gain_b && now->mute_a == mute_a && now->mute_b == mute_b) return;
    auto next = std::make_shared<WebTransportState>(*now);
    next->gain_a = gain_a;
    next->gain_b = gain_b;
    next->mute_a = mute_a;
    next->mute_b = mute_b;
    std::shared_ptr<const WebTransportState> s = next;
    _state.store(std::move(next));
    _bc->schedule_broadcast("transport_state", [s] { return to_json(*s); });
}

void WebTransportView::on_transport_error(const QString& message) { schedule_playback_error(*_bc, message); }

void WebTransportView::set_play_progress(const QVariant& position, const QVariant& duration_ms, const QVariant&,
                                         const QVariant&, const QVariant&, const QVariant&, const QVariant&,
                                         const QVariant&) {
    _progress_msg_cnt = _progress_msg_cnt >= _progress_div ? 0 : _progress_msg_cnt + 1;
    const double pos = ui_values::to_real(position);
    const std::int64_t dur = to_int(duration_ms);
    auto next = std::make_shared<WebTransportState>(*_state.load());
    next->pos_norm = pos;
    next->duration_ms = dur;
    _state.store(std::move(next));
    _bc->schedule_broadcast("transport_progress", [pos, dur] {
        OrderedJson o = OrderedJson::object();
        o["pos_norm"] = pos;
        o["duration_ms"] = dur;
        return o;
    });
}

void WebTransportView::sync_audio_menu_state(const AudioMenuState& menu) {
    if (menu.devices) {
        auto list = std::make_shared<std::vector<WebDeviceEntry>>();
        for (const QVariant& d : list_or_empty(*menu.devices)) {
            try {
                const QVariantList t = ui_values::to_list(d);
                if (t.size() < 4) continue;
                WebDeviceEntry e;
                e.name = text_or_empty(t.at(0));
                e.api = text_or_empty(t.at(1));
                e.max_out = to_int_or(t.at(2), 0);
                // Device 0 is a real device: only a missing index stands for none.
                const QVariant& idx = t.at(3);
                e.device_index = (!idx.isValid() || idx.isNull()) ? -1 : to_int(idx);
                e.is_default = to_int_or(t.value(4), 0) == 1;
                list->push_back(std::move(e));
            } catch (...) {
                // A device that does not convert is left out.
            }
        }
        auto next = std::make_shared<WebTransportState>(*_state.load());
        next->devices = list;
        _state.store(std::move(next));
        _bc->schedule_broadcast("transport_devices", [list] {
            OrderedJson o = OrderedJson::object();
            o["devices"] = devices_json(list);
            return o;
        });
    }
    if (menu.device_index || menu.samplerate || menu.resample_enabled) {
        auto next = std::make_shared<WebTransportState>(*_state.load());
        if (menu.device_index) next->device_index = *menu.device_index;
        if (menu.samplerate) next->samplerate = *menu.samplerate;
        if (menu.resample_enabled) next->resample = *menu.resample_enabled != 0 ? 1 : 0;
        std::shared_ptr<const WebTransportState> s = next;
        _state.store(std::move(next));
        _bc->schedule_broadcast("transport_state", [s] { return to_json(*s); });
    }
    if (menu.backends || menu.selected_backend_id || menu.backend_switching) {
        auto next = std::make_shared<WebTransportState>(*_state.load());
        auto mark = [&next](WebTransportState::Extra e) {
            if (std::find(next->extras.begin(), next->extras.end(), e) == next->extras.end()) next->extras.push_back(e);
        };
        if (menu.backends) {
            QVariantList kept;
            for (const QVariant& b : *menu.backends)
                if (is_map(b)) kept.push_back(QVariant(map_copy(b)));
            next->backends = kept;
            mark(WebTransportState::Extra::backends);
        }
        if (menu.selected_backend_id) {
            next->selected_backend_id = *menu.selected_backend_id;
            mark(WebTransportState::Extra::selected_backend_id);
        }
        if (menu.backend_switching) {
            next->backend_switching = *menu.backend_switching;
            mark(WebTransportState::Extra::backend_switching);
        }
        std::shared_ptr<const WebTransportState> s = next;
        _state.store(std::move(next));
        _bc->schedule_broadcast("transport_backends", [s] {
            OrderedJson o = OrderedJson::object();
            o["backends"] = backends_json(s->backends);
            o["selected_backend_id"] = s8(s->selected_backend_id);
            o["backend_switching"] = s->backend_switching;
            return o;
        });
    }
}

void WebTransportView::on_playback_state_changed(std::int64_t pid, std::int64_t tid, const QString& path,
                                                 std::int64_t state, double pos, std::int64_t dur_ms) {
    // A track that plays is no longer a failed one; the pages unmark it on this same frame.
    if (state == TR_STATE_PLAYING) {
        const auto failed = _failed.load();
        const auto it = std::find_if(failed->begin(), failed->end(),
                                     [&](const WebFailedTrack& e) { return e.pid == pid && e.tid == tid; });
        if (it != failed->end()) {
            auto kept = std::make_shared<std::vector<WebFailedTrack>>(*failed);
            kept->erase(kept->begin() + (it - failed->begin()));
            _failed.store(std::move(kept));
        }
    }
    auto next = std::make_shared<WebTransportState>(*_state.load());
    next->play_pid = pid;
    next->play_tid = tid;
    next->play_path = path;
    next->play_state = state;
    next->play_pos = pos;
    next->play_dur_ms = dur_ms;
    _state.store(std::move(next));
    const std::string p = s8(path);
    _bc->schedule_broadcast("transport_playback_state", [pid, tid, p, state, pos, dur_ms] {
        OrderedJson o = OrderedJson::object();
        o["pid"] = pid;
        o["tid"] = tid;
        o["path"] = p;
        o["state"] = state;
        o["pos"] = pos;
        o["dur_ms"] = dur_ms;
        return o;
    });
    _progress_msg_cnt = 0;
}

// ---------------------------------------------------------------- bookmarks

WebBookmarksView::WebBookmarksView(std::shared_ptr<WebBroadcaster> bc, std::shared_ptr<WebStateLoad> load)
    : _bc(std::move(bc)), _load(std::move(load)), _state(std::make_shared<const WebBookmarksState>()) {}

bool WebBookmarksView::offers(Op op) const { return op == Op::set_state; }

void WebBookmarksView::set_state(const QVariant& state) {
    if (!is_map(state)) return;
    const QVariantMap m = map_copy(state);
    auto next = std::make_shared<WebBookmarksState>();
    next->version = to_int_or(m.value("version"), 2);
    next->next_id = to_int_or(m.value("next_id"), 1);
    next->bookmarks = list_or_empty(m.value("bookmarks"));
    next->last_playing_bookmark = m.value("last_playing_bookmark");
    std::shared_ptr<const WebBookmarksState> s = next;
    _state.store(std::move(next));
    if (_load) _load->mark(WebStateLoad::BOOKMARKS);
    _bc->schedule_broadcast("bookmarks_state", [s] { return to_json(*s); });
}

// ---------------------------------------------------------------- stored state put aside

WebStateNoticeView::WebStateNoticeView(std::shared_ptr<WebBroadcaster> bc)
    : _bc(std::move(bc)), _state(std::make_shared<const WebStateNotices>()) {}

void WebStateNoticeView::show_set_aside(const wire::SetAside& entry) {
    add(WebStateNotice{notice_kind(entry.key), entry.path, state_notice_text(entry)});
}

void WebStateNoticeView::show_not_saving(std::int64_t reason, const QString& path, const QString& detail) {
    add(WebStateNotice{"not_saved", path, not_saving_text(reason, path, detail)});
}

void WebStateNoticeView::hide_not_saving() {
    auto next = std::make_shared<WebStateNotices>(*_state.load());
    std::erase_if(next->notices, [](const WebStateNotice& n) { return n.kind == "not_saved"; });
    publish(std::move(next));
}

void WebStateNoticeView::show_key_not_saved(std::int64_t key) {
    add(WebStateNotice{"not_saved_" + notice_kind(key), QString(), key_not_saved_text(key)});
}

void WebStateNoticeView::add(WebStateNotice notice) {
    auto next = std::make_shared<WebStateNotices>(*_state.load());
    // What was put aside stays ahead of the word that nothing is saved, however the two came in:
    // a save can fail before the answer naming the files put aside at start arrives.
    auto at = next->notices.end();
    if (notice.kind != "not_saved")
        at = std::find_if(next->notices.begin(), next->notices.end(),
                          [](const WebStateNotice& n) { return n.kind == "not_saved"; });
    next->notices.insert(at, std::move(notice));
    publish(std::move(next));
}

void WebStateNoticeView::publish(std::shared_ptr<WebStateNotices> next) {
    std::shared_ptr<const WebStateNotices> s = next;
    _state.store(std::move(next));
    _bc->schedule_broadcast("state_notices", [s] { return to_json(*s); });
}

// ---------------------------------------------------------------- what adds left out

WebAddNoticeView::WebAddNoticeView(std::shared_ptr<WebBroadcaster> bc)
    : _bc(std::move(bc)), _state(std::make_shared<const WebAddNotices>()) {}

void WebAddNoticeView::show_left_out(std::int64_t count, const QStringList& names,
                                     const std::vector<LeftOutWhy>& whys) {
    if (count <= 0) return;
    auto next = std::make_shared<WebAddNotices>(*_state.load());
    next->notices.push_back(WebAddNotice{count, names, add_notice_text(count, names, whys)});
    std::shared_ptr<const WebAddNotices> s = next;
    _state.store(std::move(next));
    _bc->schedule_broadcast("add_notices", [s] { return to_json(*s); });
}

// ---------------------------------------------------------------- waveform

WebWaveformView::WebWaveformView(std::shared_ptr<WebBroadcaster> bc)
    : _bc(std::move(bc)), _state(std::make_shared<const WebWaveformState>()) {}

bool WebWaveformView::offers(Op op) const {
    // The browser has no stream mode: wave errors always reach the pages.
    return op != Op::is_stream_mode;
}

void WebWaveformView::set_state(const QVariant&, const QVariant&) {}

void WebWaveformView::begin_wave(const QVariant& wave_id, const QVariant& path, const QVariant& points,
                                 const QVariant& duration_ms) {
    const QString id = text_or_empty(wave_id);
    const std::int64_t pts = to_int_or(points, 0);
    const std::int64_t dur = to_int_or(duration_ms, 0);
    const QString p = text_or_empty(path);
    _wave_id = id;
    _points = pts;
    _duration_ms = dur;
    _has_any_chunk = false;
    auto next = std::make_shared<WebWaveformState>(*_state.load());
    next->wave_id = id;
    next->path = p;
    next->points = pts;
    next->duration_ms = dur;
    next->has_chunks = false;
    _state.store(std::move(next));
    _bc->schedule_broadcast("waveform_started", [id, p, pts, dur] {
        OrderedJson o = OrderedJson::object();
        o["wave_id"] = s8(id);
        o["path"] = s8(p);
        o["points"] = pts;
        o["duration_ms"] = dur;
        return o;
    });
}

void WebWaveformView::apply_chunk(const QVariant& wave_id, const QVariant& start, const QVariant& mins,
                                  const QVariant& maxs) {
    if (text_or_empty(wave_id) != _wave_id) return;  // another wave's chunk
    QVariantList lo, hi;
    try {
        lo = list_or_empty(mins);
        hi = list_or_empty(maxs);
    } catch (...) {
        return;  // peaks that are no lists: the chunk is dropped
    }
    const std::int64_t first = to_int_or(start, 0);
    _has_any_chunk = true;
    auto next = std::make_shared<WebWaveformState>(*_state.load());
    next->has_chunks = true;
    _state.store(std::move(next));
    const QString id = _wave_id;
    _bc->schedule_broadcast("waveform_chunk", [id, first, lo, hi] {
        OrderedJson o = OrderedJson::object();
        o["wave_id"] = s8(id);
        o["start"] = first;
        o["mins"] = json_of_variant(QVariant(lo));
        o["maxs"] = json_of_variant(QVariant(hi));
        return o;
    });
}

void WebWaveformView::finish_wave(const QVariant& wave_id) {
    if (text_or_empty(wave_id) != _wave_id) return;
    auto next = std::make_shared<WebWaveformState>(*_state.load());
    next->wave_id = _wave_id;
    next->points = _points;
    next->duration_ms = _duration_ms;
    next->has_chunks = _has_any_chunk;
    _state.store(std::move(next));
    const QString id = _wave_id;
    const std::int64_t pts = _points, dur = _duration_ms;
    const bool any = _has_any_chunk;
    _bc->schedule_broadcast("waveform_done", [id, pts, dur, any] {
        OrderedJson o = OrderedJson::object();
        o["wave_id"] = s8(id);
        o["points"] = pts;
        o["duration_ms"] = dur;
        o["has_chunks"] = any;
        return o;
    });
}

void WebWaveformView::show_error(const QVariant& message) {
    const std::string m = s8(text_or_empty(message));
    _bc->schedule_broadcast("waveform_error", [m] {
        OrderedJson o = OrderedJson::object();
        o["message"] = m;
        return o;
    });
}

}  // namespace vantoli
