/*
 * Keeps the bookmark list and the resume point in one in-memory state, and turns that state into a
 * map for the bus and into compact JSON for storage. Snapshots given to create, update and
 * update_last_playing pass through _bookmark_from_snapshot, which finishes a whole record before a
 * stored one is touched, so a snapshot that throws leaves the stored records as they were.
 * invalidate and restore find their record through resolve and edit it in place.
 * export_state_bytes and import_stored_state are the way out to storage and back, and both keep
 * _last_blob as the fallback. The changing methods publish and save nothing themselves; that is
 * left to the caller.
 */
#include "vantoli/services/bookmarks/bookmarks_service.h"

#include <QVariantHash>
#include <QVariantList>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <cstring>
#include <string_view>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/number_text.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/bookmarks/bookmarks_bus_handler.h"

namespace vantoli {

namespace {

const std::string LOG_TAG = "[BOOKMARKS] ";
const QString TRACK_VALID = QString::fromLatin1(BOOKMARK_TRACK_VALID);
const QString TRACK_NOT_VALID = QString::fromLatin1(BOOKMARK_TRACK_NOT_VALID);

using Json = BookmarkJson;

// ---- the compact writer

void put_int(std::string& out, std::int64_t n) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and its error code need not be checked.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

// Copies stretches of plain bytes in one go and stops only at a byte that JSON must escape. For a,
// newline, b the newline at i = 1 flushes one byte, writes \n and moves run to 2; the append after
// the loop then adds the b.
void put_text(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative where char is
        // signed, pass for control characters and be escaped. As it is they go through unchanged.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void put_text(std::string& out, const QString& s) {
    // The view passed on points into this array, so the array must be a named local that outlives
    // the call.
    const QByteArray utf8 = s.toUtf8();
    put_text(out, std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

void put_record(std::string& out, const Bookmark& b) {
    out += "{\"bookmark_id\":";
    put_int(out, b.bookmark_id);
    out += ",\"playlist_id\":";
    put_int(out, b.playlist_id);
    out += ",\"track_id\":";
    put_int(out, b.track_id);
    out += ",\"position\":";
    // Positions are clamped, but a hand-set one that is not finite is still written as JSON.
    out += std::isfinite(b.position) ? format_float_repr(b.position) : std::string("null");
    // Indent -1 writes no white space, and false keeps non-ASCII as UTF-8. The replace handler
    // puts U+FFFD for invalid bytes, where the default handler would throw and one bad title would
    // fail the whole blob.
    out += ",\"track_metadata\":";
    if (b.track_metadata.is_object())
        out += b.track_metadata.dump(-1, ' ', false, Json::error_handler_t::replace);
    else
        out += "{}";
    out += ",\"state\":";
    put_text(out, b.state);
    out += ",\"invalid_reason\":";
    put_text(out, b.invalid_reason);
    out += ",\"created_at\":";
    put_int(out, b.created_at);
    out.push_back('}');
}

// The stored syntax takes a number past the double range, or a text that is not UTF-8, as a value
// of its own: the record that holds it is left out alone, not the whole document.
std::optional<Json> parse_stored_document(const QByteArray& text) {
    // Only ValueError is taken as bad text. Other exceptions, such as a failed allocation, pass
    // through to import_stored_state, which must not report them as a damaged blob.
    try {
        return parse_json_text(std::string_view(text.constData(), static_cast<std::size_t>(text.size())),
                               JsonSyntax::Stored);
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

}  // namespace

// An empty state with next_id 0 or 1 gives
// {"version":2,"next_id":1,"bookmarks":[],"last_playing_bookmark":null}. List order is kept, so
// reading the blob back can restore it.
QByteArray write_bookmarks_blob(const BookmarksState& state) {
    std::string out;
    // Only a size estimate to save reallocations: ten bookmarks reserve 3264 bytes, and longer
    // records still fit because the string grows.
    out.reserve(64 + state.bookmarks.size() * 320);
    out += "{\"version\":2,\"next_id\":";
    put_int(out, state.next_id == 0 ? 1 : state.next_id);
    out += ",\"bookmarks\":[";
    bool first = true;
    for (const Bookmark& b : state.bookmarks) {
        if (!first) out.push_back(',');
        first = false;
        put_record(out, b);
    }
    out += "],\"last_playing_bookmark\":";
    if (state.last_playing_bookmark)
        put_record(out, *state.last_playing_bookmark);
    else
        out += "null";
    out.push_back('}');
    return QByteArray(out.data(), static_cast<qsizetype>(out.size()));
}

// ---------------------------------------------------------------- service

std::shared_ptr<BookmarksService> BookmarksService::create(std::shared_ptr<EventBus> event_bus,
                                                           BookmarksServiceOptions options) {
    // Both values are copied out here because the options are moved into the service before the
    // gateway needs them.
    LoggerPtr logger = options.logger;
    const bool stored_state_follows = options.stored_state_follows;
    // The gateway takes a weak pointer to the service, which exists only once a shared_ptr owns
    // it. That is why the gateway is built here and not in the constructor.
    auto svc = std::make_shared<BookmarksService>(PrivateTag{}, std::move(options));
    // The state exists before the gateway can hand over its first request.
    svc->_bus_handler = std::make_unique<BookmarksBusHandler>(std::move(event_bus), svc, logger, stored_state_follows);
    return svc;
}

BookmarksService::BookmarksService(PrivateTag, BookmarksServiceOptions options)
    : _logger(std::move(options.logger)),
      _blob_writer(options.blob_writer ? std::move(options.blob_writer)
                                       : std::function<QByteArray(const BookmarksState&)>(write_bookmarks_blob)) {}

// Defined here because the header only forward-declares BookmarksBusHandler, and destroying the
// unique_ptr to it needs the complete type.
BookmarksService::~BookmarksService() = default;

void BookmarksService::_log(LogLevel level, const std::string& msg) const { log_line(_logger, level, LOG_TAG, msg); }

// Changes nothing in the service. A null or empty snapshot still gives a record, built from the
// defaults below, since a missing key reaches the readers as an invalid QVariant.
Bookmark BookmarksService::_bookmark_from_snapshot(const QVariant& snapshot, std::int64_t bookmark_id) const {
    QVariantMap snap;
    if (!counts_as_empty(snapshot)) {
        if (snapshot.typeId() == QMetaType::QVariantMap)
            snap = snapshot.toMap();
        else if (snapshot.typeId() == QMetaType::QVariantHash) {
            const QVariantHash h = snapshot.toHash();
            for (auto it = h.cbegin(); it != h.cend(); ++it) snap.insert(it.key(), it.value());
        } else {
            throw TypeError("a bookmark snapshot must be a map");
        }
    }
    Bookmark b;
    b.playlist_id = _to_int(snap.value("playlist_id"), 0);
    b.track_id = _to_int(snap.value("track_id"), 0);
    b.position = _clamp_0_1(snap.value("position"));
    const QVariant st = snap.value("state");
    const QString st_text = counts_as_empty(st) ? QString() : strip_blanks(bookmark_value_text(st));
    // Only a missing or blank state falls back to valid; other text is kept as given, not checked
    // against the two known states.
    b.state = st_text.isEmpty() ? TRACK_VALID : st_text;
    const QVariant reason = snap.value("invalid_reason");
    b.invalid_reason = counts_as_empty(reason) ? QString() : strip_blanks(bookmark_value_text(reason));
    b.track_metadata = metadata_object(snap.value("track_metadata"));
    b.bookmark_id = bookmark_id;
    b.created_at = _now_ms();
    return b;
}

Bookmark BookmarksService::create(const QVariant& snapshot) {
    // An identifier of zero or below would make a record that update, delete_bookmark, invalidate
    // and restore all turn down, so numbering starts again at 1.
    std::int64_t new_id = state.next_id;
    if (new_id <= 0) new_id = 1;
    // The identifier is used up before the snapshot is read, so a failed create skips it.
    state.next_id = new_id + 1;
    Bookmark b = _bookmark_from_snapshot(snapshot, new_id);
    // New bookmarks go to the front, so the list runs from newest to oldest as far as create fills
    // it.
    state.bookmarks.insert(state.bookmarks.begin(), b);
    return b;
}

std::optional<Bookmark> BookmarksService::update(const QVariant& bookmark_id, const QVariant& snapshot) {
    const std::int64_t id = _to_int(bookmark_id, 0);
    if (id <= 0) return std::nullopt;
    const auto it = std::find_if(state.bookmarks.begin(), state.bookmarks.end(),
                                 [id](const Bookmark& b) { return b.bookmark_id == id; });
    if (it == state.bookmarks.end()) return std::nullopt;
    // This replaces the record, it does not merge: a field absent from the snapshot falls back to
    // its default. Only the identifier, the creation time and the place in the list survive.
    Bookmark b = _bookmark_from_snapshot(snapshot, id);
    b.created_at = it->created_at;
    *it = b;
    return b;
}

bool BookmarksService::delete_bookmark(const QVariant& bookmark_id) {
    const std::int64_t id = _to_int(bookmark_id, 0);
    if (id <= 0) return false;
    const auto removed = std::erase_if(state.bookmarks, [id](const Bookmark& b) { return b.bookmark_id == id; });
    if (removed == 0) return false;
    return true;
}

// next_id and the resume point stay, so identifiers of cleared bookmarks are not handed out again.
void BookmarksService::clear() {
    state.bookmarks.clear();
}

std::optional<Bookmark> BookmarksService::update_last_playing(const QVariant& snapshot) {
    if (counts_as_empty(snapshot)) {
        state.last_playing_bookmark.reset();
        return std::nullopt;
    }
    // Built before the stored resume point is replaced, so a snapshot that throws leaves the old
    // one in place.
    Bookmark b = _bookmark_from_snapshot(snapshot, SPECIAL_LAST_PLAYING_ID);
    b.created_at = _now_ms();
    state.last_playing_bookmark = b;
    return b;
}

// The pointer leads into the state itself: edits through it are edits of the stored record, and it
// must not be kept across a call that adds, removes or imports bookmarks.
Bookmark* BookmarksService::resolve(const QVariant& bookmark_id) {
    const std::int64_t id = _to_int(bookmark_id, 0);
    if (id < 0) return nullptr;
    if (id == SPECIAL_LAST_PLAYING_ID) return state.last_playing_bookmark ? &*state.last_playing_bookmark : nullptr;
    for (Bookmark& b : state.bookmarks)
        if (b.bookmark_id == id) return &b;
    return nullptr;
}

Bookmark* BookmarksService::invalidate(const QVariant& bookmark_id, const QString& reason) {
    if (_to_int(bookmark_id, 0) <= 0) return nullptr;
    Bookmark* b = resolve(bookmark_id);
    if (!b) return nullptr;
    const QString new_reason = strip_blanks(reason);
    // Null answers both "no such bookmark" and "nothing changed". A second call with the same
    // reason returns null, which lets a caller skip a needless save or event.
    const bool changed = b->state != TRACK_NOT_VALID || b->invalid_reason != new_reason;
    b->state = TRACK_NOT_VALID;
    b->invalid_reason = new_reason;
    if (!changed) return nullptr;
    return b;
}

Bookmark* BookmarksService::restore(const QVariant& bookmark_id) {
    if (_to_int(bookmark_id, 0) <= 0) return nullptr;
    Bookmark* b = resolve(bookmark_id);
    if (!b) return nullptr;
    // A bookmark already valid but with a reason left over counts as changed, because the reason
    // is cleared.
    const bool changed = b->state != TRACK_VALID || !b->invalid_reason.isEmpty();
    b->state = TRACK_VALID;
    b->invalid_reason.clear();
    if (!changed) return nullptr;
    return b;
}

namespace {

// Decides whether a cached map may be sent again. A field added to Bookmark and its map must be
// compared here too, or a change to that field alone would go on sending the old map.
bool same_record(const Bookmark& a, const Bookmark& b) {
    return a.bookmark_id == b.bookmark_id && a.playlist_id == b.playlist_id && a.track_id == b.track_id &&
           // Bitwise: a NaN position is the same record as itself.
           std::memcmp(&a.position, &b.position, sizeof a.position) == 0 && a.created_at == b.created_at &&
           a.state == b.state && a.invalid_reason == b.invalid_reason && a.track_metadata == b.track_metadata;
}

}  // namespace

QVariantMap BookmarksService::_cached_dict(const Bookmark& b, std::unordered_map<std::int64_t, DictCacheEntry>& next) const {
    const auto hit = _dict_cache.find(b.bookmark_id);
    if (hit != _dict_cache.end() && same_record(hit->second.record, b)) {
        const auto [it, inserted] = next.try_emplace(b.bookmark_id, std::move(hit->second));
        _dict_cache.erase(hit);
        return it->second.dict;
    }
    QVariantMap dict = b.to_dict();
    next.try_emplace(b.bookmark_id, DictCacheEntry{b, dict});
    return dict;
}

QVariantMap BookmarksService::export_state_dict() const {
    // The same keys and values as the state's own dictionary, from the records' cached forms.
    std::lock_guard g(_dict_mutex);
    // Entries still in use move into this new cache, and the old one is dropped at the end, so
    // deleted bookmarks do not pile up in it.
    std::unordered_map<std::int64_t, DictCacheEntry> next;
    next.reserve(state.bookmarks.size());
    QVariantMap m;
    m.insert("version", 2);
    m.insert("next_id", QVariant::fromValue<qlonglong>(state.next_id == 0 ? 1 : state.next_id));
    QVariantList list;
    list.reserve(static_cast<qsizetype>(state.bookmarks.size()));
    for (const Bookmark& b : state.bookmarks) list.append(_cached_dict(b, next));
    m.insert("bookmarks", list);
    m.insert("last_playing_bookmark",
             state.last_playing_bookmark ? QVariant(state.last_playing_bookmark->to_dict()) : QVariant());
    _dict_cache = std::move(next);
    return m;
}

bool BookmarksService::import_state_dict(const BookmarkJson& data, BookmarksReadLoss* loss) {
    try {
        BookmarksReadLoss left_out;
        // Read into a local first: if memory runs out, the exception leaves before the state is
        // assigned.
        BookmarksState read = read_bookmarks_state(data, left_out);
        state = std::move(read);
        // What cannot be read is left out alone: the rest stays.
        if (loss) *loss = left_out;
        return true;
    } catch (const std::exception& e) {
        if (is_resource_failure(e)) throw;
        state = BookmarksState();
        return false;
    }
}

QByteArray BookmarksService::export_state_bytes() {
    QByteArray blob;
    try {
        blob = _blob_writer(state);
    } catch (const std::exception& e) {
        _log(LogLevel::Error, std::string("writing the state failed: ") + e.what());
        blob.clear();
    }
    // An empty result marks a failed write and must not replace the last good blob, which
    // last_blob() offers as the fallback.
    if (!blob.isEmpty()) _last_blob = blob;
    return blob;
}

BlobRead BookmarksService::import_stored_state(const QByteArray& blob) {
    try {
        if (blob.isEmpty()) {
            state = BookmarksState();
            _last_blob = blob;
            return BlobRead::read();
        }
        const std::optional<Json> doc = parse_stored_document(blob);
        // Returns before the state or _last_blob is touched, unlike the damaged case below, which
        // empties the state.
        if (!doc) return BlobRead::damaged("the bookmarks are not JSON");
        BookmarksReadLoss loss;
        try {
            state = read_stored_bookmarks(*doc, loss);
        } catch (const std::exception& e) {
            // Rethrown to the outer handler, which answers unavailable. Treating it as damage
            // would empty the state over a shortage of memory.
            if (is_resource_failure(e)) throw;
            state = BookmarksState();
            return BlobRead::damaged(std::string("the bookmarks cannot be read: ") + e.what());
        }
        // Set only once the document has been read, so a damaged blob never becomes the fallback.
        _last_blob = blob;
        QVariantMap lost;
        // Losses are listed only when there are some: three unreadable records give one entry of
        // 3, and a full read gives an empty map.
        if (loss.records > 0) lost.insert(SET_ASIDE_LOST_RECORDS, QVariant::fromValue<qlonglong>(loss.records));
        if (loss.resume_point) lost.insert(SET_ASIDE_LOST_RESUME_POINT, true);
        return BlobRead::read(lost);
    } catch (const std::exception& e) {
        if (!is_resource_failure(e)) throw;
        return BlobRead::unavailable(e.what());
    }
}

bool BookmarksService::import_state_bytes(const QByteArray& blob) { return import_stored_state(blob).read_at_all(); }

}  // namespace vantoli
