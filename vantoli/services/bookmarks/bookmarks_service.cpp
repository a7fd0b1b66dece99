#include "vantoli/services/bookmarks/bookmarks_service.h"

#include <QVariantHash>
#include <QVariantList>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <cstring>
#include <string_view>

#include "vantoli/core/errors.h"
#include "vantoli/core/number_text.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/bookmarks/bookmarks_bus_handler.h"

namespace vantoli {

namespace {

const std::string LOG_TAG = "[BOOKMARKS] ";
const QString TRACK_VALID = QStringLiteral("track_valid");
const QString TRACK_NOT_VALID = QStringLiteral("track_not_valid");

using Json = BookmarkJson;

std::optional<std::int64_t> int_of_double(double d) {
    if (!std::isfinite(d)) return std::nullopt;
    const double t = std::trunc(d);
    // 2^63 is exactly representable; everything from it on does not fit.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

std::optional<std::int64_t> int_of_text(QStringView text) { return parse_whole_number(text); }

std::optional<std::int64_t> int_of(const QVariant& x) {
    switch (number_kind(x)) {
        case NumberKind::Boolean:
            return x.toBool() ? 1 : 0;
        case NumberKind::Signed:
            return x.toLongLong();
        case NumberKind::Unsigned: {
            const qulonglong u = x.toULongLong();
            if (u > static_cast<qulonglong>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        case NumberKind::Real:
            return int_of_double(x.toDouble());
        case NumberKind::None:
            break;
    }
    if (x.typeId() == QMetaType::QString) return int_of_text(x.toString());
    if (x.typeId() == QMetaType::QByteArray) return int_of_text(QString::fromUtf8(x.toByteArray()));
    return std::nullopt;
}

std::optional<std::int64_t> int_of(const Json& x) {
    switch (x.type()) {
        case Json::value_t::boolean:
            return x.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer:
            return x.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const std::uint64_t u = x.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float:
            return int_of_double(x.get<double>());
        case Json::value_t::string: {
            const std::string& s = x.get_ref<const std::string&>();
            // The common case, a plain run of digits, needs no conversion to a text object.
            std::int64_t n = 0;
            const auto res = std::from_chars(s.data(), s.data() + s.size(), n);
            if (!s.empty() && res.ec == std::errc() && res.ptr == s.data() + s.size()) return n;
            return int_of_text(QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())));
        }
        default:
            return std::nullopt;
    }
}

std::optional<double> float_of(const QVariant& x) {
    switch (number_kind(x)) {
        case NumberKind::Boolean:
            return x.toBool() ? 1.0 : 0.0;
        case NumberKind::Signed:
            return static_cast<double>(x.toLongLong());
        case NumberKind::Unsigned:
            return static_cast<double>(x.toULongLong());
        case NumberKind::Real:
            return x.toDouble();
        case NumberKind::None:
            break;
    }
    if (x.typeId() == QMetaType::QString) return parse_float_text(x.toString());
    if (x.typeId() == QMetaType::QByteArray) return parse_float_text(QString::fromUtf8(x.toByteArray()));
    return std::nullopt;
}

std::optional<double> float_of(const Json& x) {
    switch (x.type()) {
        case Json::value_t::boolean:
            return x.get<bool>() ? 1.0 : 0.0;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return x.get<double>();
        case Json::value_t::string: {
            const std::string& s = x.get_ref<const std::string&>();
            return parse_float_text(QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())));
        }
        default:
            return std::nullopt;
    }
}

double clamp_fraction(double v) {
    // Written so that NaN ends at 1.0: it fails the first comparison.
    v = v < 1.0 ? v : 1.0;
    v = v > 0.0 ? v : 0.0;
    return v;
}

bool json_empty(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return true;
        case Json::value_t::boolean:
            return !v.get<bool>();
        case Json::value_t::number_integer:
            return v.get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned:
            return v.get<std::uint64_t>() == 0;
        case Json::value_t::number_float:
            return v.get<double>() == 0.0;
        case Json::value_t::string:
            return v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return v.empty();
        default:
            return false;
    }
}

const Json& stored_member(const Json& obj, const char* key) {
    static const Json null_value;
    if (!obj.is_object()) return null_value;
    const auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

// The text a stored value stands for: a text as it is, anything else in its JSON form.
QString json_text(const Json& v) {
    if (v.is_string()) return QString::fromStdString(v.get_ref<const std::string&>());
    return QString::fromStdString(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QString variant_text(const QVariant& v) {
    if (v.typeId() == QMetaType::QString) return v.toString();
    return json_text(json_from_variant(v));
}

// The key of a metadata pair: a text, or a number, boolean or null in its JSON form. Lists and
// maps cannot be keys.
std::string pair_key(const Json& k) {
    if (k.is_string()) return k.get<std::string>();
    if (k.is_array() || k.is_object()) throw TypeError("unhashable metadata key");
    return k.dump();
}

Json json_from_variant_at(const QVariant& value, int depth) {
    if (depth > BookmarksService::MAX_JSON_DEPTH) return Json();
    if (!value.isValid() || value.isNull()) {
        // A null text is still a text.
        if (value.typeId() == QMetaType::QString) return Json(std::string());
        return Json();
    }
    switch (number_kind(value)) {
        case NumberKind::Boolean:
            return Json(value.toBool());
        case NumberKind::Signed:
            return Json(static_cast<std::int64_t>(value.toLongLong()));
        case NumberKind::Unsigned:
            return Json(static_cast<std::uint64_t>(value.toULongLong()));
        case NumberKind::Real:
            return Json(value.toDouble());
        case NumberKind::None:
            break;
    }
    switch (value.typeId()) {
        case QMetaType::QString:
            return Json(value.toString().toStdString());
        case QMetaType::QVariantList:
        case QMetaType::QStringList: {
            Json arr = Json::array();
            for (const QVariant& v : value.toList()) arr.push_back(json_from_variant_at(v, depth + 1));
            return arr;
        }
        case QMetaType::QVariantMap: {
            Json obj = Json::object();
            const QVariantMap m = value.toMap();
            for (auto it = m.cbegin(); it != m.cend(); ++it)
                obj[it.key().toStdString()] = json_from_variant_at(it.value(), depth + 1);
            return obj;
        }
        case QMetaType::QVariantHash: {
            Json obj = Json::object();
            const QVariantHash m = value.toHash();
            for (auto it = m.cbegin(); it != m.cend(); ++it)
                obj[it.key().toStdString()] = json_from_variant_at(it.value(), depth + 1);
            return obj;
        }
        default:
            // Bytes, dates and the like have no JSON form.
            return Json();
    }
}

QVariant variant_from_json_at(const Json& v, int depth) {
    if (depth > BookmarksService::MAX_JSON_DEPTH) return QVariant();
    switch (v.type()) {
        case Json::value_t::boolean:
            return v.get<bool>();
        case Json::value_t::number_integer:
            return QVariant::fromValue<qlonglong>(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: {
            const std::uint64_t u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<qlonglong>::max()))
                return QVariant::fromValue<qlonglong>(static_cast<qlonglong>(u));
            return QVariant::fromValue<qulonglong>(u);
        }
        case Json::value_t::number_float:
            return v.get<double>();
        case Json::value_t::string:
            return QString::fromStdString(v.get_ref<const std::string&>());
        case Json::value_t::array: {
            QVariantList out;
            out.reserve(static_cast<qsizetype>(v.size()));
            for (const Json& e : v) out.append(variant_from_json_at(e, depth + 1));
            return out;
        }
        case Json::value_t::object: {
            QVariantMap out;
            for (auto it = v.begin(); it != v.end(); ++it)
                out.insert(QString::fromStdString(it.key()), variant_from_json_at(it.value(), depth + 1));
            return out;
        }
        default:
            return QVariant();
    }
}

// ---- the compact writer

void put_int(std::string& out, std::int64_t n) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

void put_text(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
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

// Whether the text nests arrays and objects deeper than `limit`; texts inside strings do not
// count.
bool nests_deeper_than(const QByteArray& text, int limit) {
    int depth = 0;
    bool in_string = false;
    const char* p = text.constData();
    const char* end = p + text.size();
    for (; p < end; ++p) {
        const char c = *p;
        if (in_string) {
            if (c == '\\') ++p;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') --depth;
    }
    return false;
}

std::optional<Json> parse_json(const QByteArray& text) {
    if (nests_deeper_than(text, BookmarksService::MAX_JSON_DEPTH)) return std::nullopt;
    Json doc = Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    if (!doc.is_discarded()) return doc;
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- conversions

std::int64_t _now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t _to_int(const QVariant& x, std::int64_t default_value) { return int_of(x).value_or(default_value); }
std::int64_t _to_int(const BookmarkJson& x, std::int64_t default_value) { return int_of(x).value_or(default_value); }
double _clamp_0_1(const QVariant& x) { return clamp_fraction(float_of(x).value_or(0.0)); }
double _clamp_0_1(const BookmarkJson& x) { return clamp_fraction(float_of(x).value_or(0.0)); }

BookmarkJson json_from_variant(const QVariant& value) { return json_from_variant_at(value, 0); }
QVariant variant_from_json(const BookmarkJson& value) { return variant_from_json_at(value, 0); }

BookmarkJson metadata_object(const BookmarkJson& value) {
    if (json_empty(value)) return Json::object();
    if (value.is_object()) return value;
    if (value.is_array()) {
        Json out = Json::object();
        for (const Json& pair : value) {
            if (!pair.is_array() || pair.size() != 2)
                throw TypeError("track_metadata must be a map or a list of pairs");
            out[pair_key(pair[0])] = pair[1];
        }
        return out;
    }
    throw TypeError("track_metadata must be a map or a list of pairs");
}

BookmarkJson metadata_object(const QVariant& value) {
    if (counts_as_empty(value)) return Json::object();
    const int type = value.typeId();
    if (type == QMetaType::QVariantMap || type == QMetaType::QVariantHash) return json_from_variant(value);
    if (type == QMetaType::QVariantList) return metadata_object(json_from_variant(value));
    throw TypeError("track_metadata must be a map or a list of pairs");
}

// ---------------------------------------------------------------- records

QVariantMap Bookmark::to_dict() const {
    QVariantMap m;
    m.insert("bookmark_id", QVariant::fromValue<qlonglong>(bookmark_id));
    m.insert("playlist_id", QVariant::fromValue<qlonglong>(playlist_id));
    m.insert("track_id", QVariant::fromValue<qlonglong>(track_id));
    m.insert("position", position);
    m.insert("track_metadata", track_metadata.is_object() ? variant_from_json(track_metadata) : QVariantMap());
    m.insert("state", state);
    m.insert("invalid_reason", invalid_reason);
    m.insert("created_at", QVariant::fromValue<qlonglong>(created_at));
    return m;
}

BookmarkJson Bookmark::to_json() const {
    Json j = Json::object();
    j["bookmark_id"] = bookmark_id;
    j["playlist_id"] = playlist_id;
    j["track_id"] = track_id;
    j["position"] = position;
    j["track_metadata"] = track_metadata.is_object() ? track_metadata : Json::object();
    j["state"] = state.toStdString();
    j["invalid_reason"] = invalid_reason.toStdString();
    j["created_at"] = created_at;
    return j;
}

Bookmark Bookmark::from_dict(const BookmarkJson& data) {
    Bookmark b;
    b.bookmark_id = _to_int(stored_member(data, "bookmark_id"), 0);
    b.playlist_id = _to_int(stored_member(data, "playlist_id"), 0);
    b.track_id = _to_int(stored_member(data, "track_id"), 0);
    b.position = _clamp_0_1(stored_member(data, "position"));
    b.track_metadata = metadata_object(stored_member(data, "track_metadata"));
    const Json& st = stored_member(data, "state");
    b.state = json_empty(st) ? TRACK_VALID : json_text(st);
    const Json& reason = stored_member(data, "invalid_reason");
    b.invalid_reason = json_empty(reason) ? QString() : json_text(reason);
    const std::int64_t now = _now_ms();
    const std::int64_t created = _to_int(stored_member(data, "created_at"), now);
    b.created_at = created == 0 ? now : created;
    return b;
}

QVariantMap BookmarksState::to_dict() const {
    QVariantMap m;
    m.insert("version", 2);
    m.insert("next_id", QVariant::fromValue<qlonglong>(next_id == 0 ? 1 : next_id));
    QVariantList list;
    list.reserve(static_cast<qsizetype>(bookmarks.size()));
    for (const Bookmark& b : bookmarks) list.append(b.to_dict());
    m.insert("bookmarks", list);
    m.insert("last_playing_bookmark", last_playing_bookmark ? QVariant(last_playing_bookmark->to_dict()) : QVariant());
    return m;
}

BookmarkJson BookmarksState::to_json() const {
    Json j = Json::object();
    j["version"] = 2;
    j["next_id"] = next_id == 0 ? 1 : next_id;
    Json list = Json::array();
    for (const Bookmark& b : bookmarks) list.push_back(b.to_json());
    j["bookmarks"] = std::move(list);
    j["last_playing_bookmark"] = last_playing_bookmark ? last_playing_bookmark->to_json() : Json();
    return j;
}

namespace {

// Reads a state; `resume_dropped` tells that the resume point could not be read and was left out.
BookmarksState read_state(const Json& data, bool& resume_dropped) {
    resume_dropped = false;
    BookmarksState out;
    std::int64_t max_id = 0;
    const Json& entries = stored_member(data, "bookmarks");
    // A text or an object holds no records; any other non-empty scalar is no list at all.
    if (!json_empty(entries) && !entries.is_array() && !entries.is_string() && !entries.is_object())
        throw TypeError("bookmarks must be a list");
    if (entries.is_array()) {
        out.bookmarks.reserve(entries.size());
        for (const Json& e : entries) {
            if (!e.is_object()) continue;
            Bookmark b;
            try {
                b = Bookmark::from_dict(e);
            } catch (const std::exception&) {
                continue;  // one unreadable record is left out, the rest stay
            }
            if (b.bookmark_id <= 0) continue;
            max_id = std::max(max_id, b.bookmark_id);
            out.bookmarks.push_back(std::move(b));
        }
    }
    const Json& last = stored_member(data, "last_playing_bookmark");
    if (last.is_object()) {
        try {
            Bookmark b = Bookmark::from_dict(last);
            if (b.bookmark_id <= 0) b.bookmark_id = BookmarksService::SPECIAL_LAST_PLAYING_ID;
            out.last_playing_bookmark = std::move(b);
        } catch (const std::exception&) {
            resume_dropped = true;
        }
    }
    const std::int64_t stored_next = _to_int(stored_member(data, "next_id"), 0);
    out.next_id = stored_next <= 0 ? max_id + 1 : std::max(stored_next, max_id + 1);
    return out;
}

}  // namespace

BookmarksState BookmarksState::from_dict(const BookmarkJson& data) {
    bool resume_dropped = false;
    BookmarksState s = read_state(data, resume_dropped);
    if (resume_dropped) throw TypeError("last_playing_bookmark cannot be read");
    return s;
}

QByteArray write_bookmarks_blob(const BookmarksState& state) {
    std::string out;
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
    LoggerPtr logger = options.logger;
    auto svc = std::make_shared<BookmarksService>(PrivateTag{}, std::move(options));
    // The state exists before the gateway can hand over its first request.
    svc->_bus_handler = std::make_unique<BookmarksBusHandler>(std::move(event_bus), svc, logger);
    return svc;
}

BookmarksService::BookmarksService(PrivateTag, BookmarksServiceOptions options)
    : _logger(std::move(options.logger)),
      _blob_writer(options.blob_writer ? std::move(options.blob_writer)
                                       : std::function<QByteArray(const BookmarksState&)>(write_bookmarks_blob)) {}

BookmarksService::~BookmarksService() = default;

void BookmarksService::_log(LogLevel level, const std::string& msg) const { log_line(_logger, level, LOG_TAG, msg); }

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
    const QString st_text = counts_as_empty(st) ? QString() : strip_blanks(variant_text(st));
    b.state = st_text.isEmpty() ? TRACK_VALID : st_text;
    const QVariant reason = snap.value("invalid_reason");
    b.invalid_reason = counts_as_empty(reason) ? QString() : strip_blanks(variant_text(reason));
    b.track_metadata = metadata_object(snap.value("track_metadata"));
    b.bookmark_id = bookmark_id;
    b.created_at = _now_ms();
    return b;
}

Bookmark BookmarksService::create(const QVariant& snapshot) {
    std::int64_t new_id = state.next_id;
    if (new_id <= 0) new_id = 1;
    // The identifier is used up before the snapshot is read, so a failed create skips it.
    state.next_id = new_id + 1;
    Bookmark b = _bookmark_from_snapshot(snapshot, new_id);
    state.bookmarks.insert(state.bookmarks.begin(), b);
    _changed();
    return b;
}

std::optional<Bookmark> BookmarksService::update(const QVariant& bookmark_id, const QVariant& snapshot) {
    const std::int64_t id = _to_int(bookmark_id, 0);
    if (id <= 0) return std::nullopt;
    const auto it = std::find_if(state.bookmarks.begin(), state.bookmarks.end(),
                                 [id](const Bookmark& b) { return b.bookmark_id == id; });
    if (it == state.bookmarks.end()) return std::nullopt;
    Bookmark b = _bookmark_from_snapshot(snapshot, id);
    b.created_at = it->created_at;
    *it = b;
    _changed();
    return b;
}

bool BookmarksService::delete_bookmark(const QVariant& bookmark_id) {
    const std::int64_t id = _to_int(bookmark_id, 0);
    if (id <= 0) return false;
    const auto removed = std::erase_if(state.bookmarks, [id](const Bookmark& b) { return b.bookmark_id == id; });
    if (removed == 0) return false;
    _changed();
    return true;
}

void BookmarksService::clear() {
    state.bookmarks.clear();
    _changed();
}

std::optional<Bookmark> BookmarksService::update_last_playing(const QVariant& snapshot) {
    if (counts_as_empty(snapshot)) {
        state.last_playing_bookmark.reset();
        _changed();
        return std::nullopt;
    }
    Bookmark b = _bookmark_from_snapshot(snapshot, SPECIAL_LAST_PLAYING_ID);
    b.created_at = _now_ms();
    state.last_playing_bookmark = b;
    _changed();
    return b;
}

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
    const bool changed = b->state != TRACK_NOT_VALID || b->invalid_reason != new_reason;
    b->state = TRACK_NOT_VALID;
    b->invalid_reason = new_reason;
    if (!changed) return nullptr;
    _changed();
    return b;
}

Bookmark* BookmarksService::restore(const QVariant& bookmark_id) {
    if (_to_int(bookmark_id, 0) <= 0) return nullptr;
    Bookmark* b = resolve(bookmark_id);
    if (!b) return nullptr;
    const bool changed = b->state != TRACK_VALID || !b->invalid_reason.isEmpty();
    b->state = TRACK_VALID;
    b->invalid_reason.clear();
    if (!changed) return nullptr;
    _changed();
    return b;
}

namespace {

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

bool BookmarksService::import_state_dict(const BookmarkJson& data) {
    try {
        bool resume_dropped = false;
        BookmarksState read = read_state(data, resume_dropped);
        state = std::move(read);
        // A resume point that cannot be read is dropped alone: the list stays.
        return !resume_dropped;
    } catch (const std::exception&) {
        state = BookmarksState();
        return false;
    }
}

QByteArray BookmarksService::export_state_bytes() {
    if (_kept_blob) return *_kept_blob;
    QByteArray blob;
    try {
        blob = _blob_writer(state);
    } catch (const std::exception& e) {
        _log(LogLevel::Error, std::string("writing the state failed: ") + e.what());
        blob.clear();
    }
    if (!blob.isEmpty()) _last_blob = blob;
    return blob;
}

bool BookmarksService::import_state_bytes(const QByteArray& blob) {
    if (blob.isEmpty()) {
        state = BookmarksState();
        _kept_blob.reset();
        _last_blob = blob;
        return true;
    }
    std::optional<Json> doc = parse_json(blob);
    if (!doc) {
        // Bytes that are not UTF-8 are read with U+FFFD in their place.
        const QByteArray repaired = QString::fromUtf8(blob).toUtf8();
        if (repaired != blob) doc = parse_json(repaired);
    }
    if (!doc) {
        _kept_blob = blob;
        return false;
    }
    if (!doc->is_object()) *doc = Json::object();
    const bool ok = import_state_dict(*doc);
    if (ok) {
        _kept_blob.reset();
        _last_blob = blob;
    } else {
        _kept_blob = blob;
    }
    return ok;
}

}  // namespace vantoli
