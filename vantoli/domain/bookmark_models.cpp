// The bookmark records, their dictionary forms and the conversions by which stored and sent
// values are read.
#include "vantoli/domain/bookmark_models.h"

#include <QVariantHash>
#include <QVariantList>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "vantoli/core/blob_read.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/json_variant.h"
#include "vantoli/core/number_text.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

namespace {

const QString TRACK_VALID = QString::fromLatin1(BOOKMARK_TRACK_VALID);

using Json = BookmarkJson;

// The finiteness and range tests come before the cast because casting a double that does not fit
// an int64 is undefined behaviour. So 2.9 gives 2, -2.9 gives -2, and 1e19 gives nothing. The
// lower bound, -2^63, is itself a valid int64 and passes.
std::optional<std::int64_t> int_of_double(double d) {
    if (!std::isfinite(d)) return std::nullopt;
    const double t = std::trunc(d);
    // 2^63 is exactly representable; everything from it on does not fit.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

std::optional<std::int64_t> int_of_text(QStringView text) { return parse_whole_number(text); }

// Tries the number kinds first, then texts; bytes are read as UTF-8 and follow the same text
// rules. An empty result means "no whole number here", and _to_int turns it into the caller's
// default.
std::optional<std::int64_t> int_of(const QVariant& x) {
    switch (number_kind(x)) {
        case NumberKind::Boolean:
            return x.toBool() ? 1 : 0;
        case NumberKind::Signed:
            return x.toLongLong();
        case NumberKind::Unsigned: {
            const qulonglong u = x.toULongLong();
            // A plain cast of a value above the signed maximum would come out negative, so
            // 9223372036854775808 is refused instead of becoming a negative identifier.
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

// The same rules for parsed JSON. The library's parser stores non-negative whole numbers as
// unsigned, so ordinary identifiers read from a document arrive through the unsigned case rather
// than the signed one.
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
            // The end pointer must reach the end of the text: "1_000" parses as 1 and stops at the
            // underscore, so it goes on to the full parser. Blanks around the number, a leading
            // plus and overflow also end up there.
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

// Whole numbers are accepted as well as fractions, so a position stored as 1 reads as 1.0. Lists,
// maps and null give nothing, which _clamp_0_1 turns into 0.0.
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
    // Negative values end at 0.0, and so does -0.0, since it is not greater than 0.0. With the
    // line above, 1.7 gives 1.0 and -0.3 gives 0.0.
    v = v > 0.0 ? v : 0.0;
    return v;
}

// Decides which stored values count as "not given": null, false, zero, and empty texts, lists and
// maps. A text such as "0" or a single blank is not empty. The readers below use this to choose
// defaults, so a change here alters what they accept.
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

// Returns a reference, either into obj or to one shared null, so obj must outlive the result. A
// value that is no map acts as a map without keys, which is why reading a null record gives a
// record of defaults.
const Json& stored_member(const Json& obj, const char* key) {
    static const Json null_value;
    if (!obj.is_object()) return null_value;
    const auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

// The text a stored value stands for: a text as it is, anything else in its JSON form.
QString json_text(const Json& v) {
    if (v.is_string()) return QString::fromStdString(v.get_ref<const std::string&>());
    // The replace handler puts a substitute character where a text inside the value is not valid
    // UTF-8; the default handler would throw. Non-ASCII characters are kept as they are, not
    // escaped.
    return QString::fromStdString(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The key of a metadata pair: a text, or a number, boolean or null in its JSON form. Lists and
// maps cannot be keys.
std::string pair_key(const Json& k) {
    // Keys of different kinds can meet in one name: the number 1 and the text "1" both become "1",
    // and null becomes "null".
    if (k.is_string()) return k.get<std::string>();
    if (k.is_array() || k.is_object()) throw TypeError("unhashable metadata key");
    return k.dump();
}

// The outermost value has depth 0 and each list or map level adds one. A value past the bound
// becomes null and the rest of the tree is kept, so the recursion is bounded and the conversion
// does not fail on deep input.
Json json_from_variant_at(const QVariant& value, int depth) {
    if (depth > BOOKMARK_MAX_JSON_DEPTH) return Json();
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
            // A QVariantMap iterates in key order, so the resulting object has sorted keys,
            // whatever order the sender inserted them in.
            for (auto it = m.cbegin(); it != m.cend(); ++it)
                obj[it.key().toStdString()] = json_from_variant_at(it.value(), depth + 1);
            return obj;
        }
        case QMetaType::QVariantHash: {
            Json obj = Json::object();
            const QVariantHash m = value.toHash();
            // A QVariantHash has no defined order, and the ordered JSON object keeps the order met
            // here, so equal hashes may give differently ordered keys.
            for (auto it = m.cbegin(); it != m.cend(); ++it)
                obj[it.key().toStdString()] = json_from_variant_at(it.value(), depth + 1);
            return obj;
        }
        default:
            // Bytes, dates and the like have no JSON form.
            return Json();
    }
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

BookmarkJson bookmark_json_from_variant(const QVariant& value) { return json_from_variant_at(value, 0); }
QVariant variant_from_bookmark_json(const BookmarkJson& value) {
    return variant_from_json(value, BOOKMARK_MAX_JSON_DEPTH);
}

// Only a QString is returned unchanged. Other values go through JSON, so true gives "true", and an
// invalid value or one without a JSON form gives "null" rather than an empty text.
QString bookmark_value_text(const QVariant& value) {
    if (value.typeId() == QMetaType::QString) return value.toString();
    return json_text(bookmark_json_from_variant(value));
}

BookmarkJson metadata_object(const BookmarkJson& value) {
    if (json_empty(value)) return Json::object();
    if (value.is_object()) return value;
    if (value.is_array()) {
        Json out = Json::object();
        for (const Json& pair : value) {
            // The shape is checked before the two elements are taken, because indexing a constant
            // array past its end is undefined. One bad pair fails the whole value; no partial
            // object is returned.
            if (!pair.is_array() || pair.size() != 2)
                throw TypeError("track_metadata must be a map or a list of pairs");
            // Assignment through the key overwrites an earlier pair: [["a",1],["a",2]] gives
            // {"a":2}.
            out[pair_key(pair[0])] = pair[1];
        }
        return out;
    }
    throw TypeError("track_metadata must be a map or a list of pairs");
}

// The type is tested before converting, since the conversion turns unsupported kinds into null and
// null would then pass as empty metadata. Only a list needs the other overload, which checks its
// pairs; a non-empty QStringList is refused.
BookmarkJson metadata_object(const QVariant& value) {
    if (counts_as_empty(value)) return Json::object();
    const int type = value.typeId();
    if (type == QMetaType::QVariantMap || type == QMetaType::QVariantHash) return bookmark_json_from_variant(value);
    if (type == QMetaType::QVariantList) return metadata_object(bookmark_json_from_variant(value));
    throw TypeError("track_metadata must be a map or a list of pairs");
}

// ---------------------------------------------------------------- records

QVariantMap Bookmark::to_dict() const {
    QVariantMap m;
    // The explicit qlonglong gives the value one fixed 64-bit type in the map; std::int64_t is a
    // plain long on some platforms, which QVariant's constructors do not take unambiguously.
    m.insert("bookmark_id", QVariant::fromValue<qlonglong>(bookmark_id));
    m.insert("playlist_id", QVariant::fromValue<qlonglong>(playlist_id));
    m.insert("track_id", QVariant::fromValue<qlonglong>(track_id));
    m.insert("position", position);
    // The field is public and could hold something other than an object, so receivers are given an
    // empty map in that case.
    m.insert("track_metadata", track_metadata.is_object() ? variant_from_bookmark_json(track_metadata) : QVariantMap());
    m.insert("state", state);
    m.insert("invalid_reason", invalid_reason);
    m.insert("created_at", QVariant::fromValue<qlonglong>(created_at));
    return m;
}

// The ordered object keeps insertion order, so this sequence is the written key order.
// stored_record requires each of these keys with the kind of value written here, so the two must
// be changed together.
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

// Reads each field by itself, with a default for what is absent or unusable: an identifier of "12"
// gives 12, one of [1] gives 0. Identifiers are not checked for being positive here;
// read_bookmarks_state does that afterwards.
Bookmark Bookmark::from_dict(const BookmarkJson& data) {
    Bookmark b;
    b.bookmark_id = _to_int(stored_member(data, "bookmark_id"), 0);
    b.playlist_id = _to_int(stored_member(data, "playlist_id"), 0);
    b.track_id = _to_int(stored_member(data, "track_id"), 0);
    b.position = _clamp_0_1(stored_member(data, "position"));
    b.track_metadata = metadata_object(stored_member(data, "track_metadata"));
    const Json& st = stored_member(data, "state");
    // Empty values, such as a missing key, false or 0, count as a valid track. Other values are
    // kept as text without comparing them to the known states, so 5 becomes "5".
    b.state = json_empty(st) ? TRACK_VALID : json_text(st);
    const Json& reason = stored_member(data, "invalid_reason");
    b.invalid_reason = json_empty(reason) ? QString() : json_text(reason);
    // The clock is read once, so a missing time and a stored 0 are replaced by the same moment.
    // Negative times are kept.
    const std::int64_t now = _now_ms();
    const std::int64_t created = _to_int(stored_member(data, "created_at"), now);
    b.created_at = created == 0 ? now : created;
    return b;
}

QVariantMap BookmarksState::to_dict() const {
    QVariantMap m;
    m.insert("version", 2);
    // A next_id of 0 is sent as 1, because identifiers start at 1. to_json does the same, and
    // read_stored_bookmarks refuses a document whose next_id is below 1.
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
    // The key is written even without a resume point, as null, which both readers take as "none"
    // and not as a loss.
    j["last_playing_bookmark"] = last_playing_bookmark ? last_playing_bookmark->to_json() : Json();
    return j;
}

// Reads the list first, keeping what it can, then the resume point, and derives next_id last
// because that depends on the identifiers kept. Repeated identifiers are not filtered here, unlike
// in read_stored_bookmarks.
BookmarksState read_bookmarks_state(const BookmarkJson& data, BookmarksReadLoss& loss) {
    // Clears counts left from an earlier read, so the same loss object can be used again.
    loss = BookmarksReadLoss();
    BookmarksState out;
    std::int64_t max_id = 0;
    const Json& entries = stored_member(data, "bookmarks");
    // A text or an object holds no records; any other non-empty scalar is no list at all.
    if (!json_empty(entries) && !entries.is_array() && !entries.is_string() && !entries.is_object())
        throw TypeError("bookmarks must be a list");
    if (entries.is_array()) {
        out.bookmarks.reserve(entries.size());
        for (const Json& e : entries) {
            if (!e.is_object()) {
                ++loss.records;
                continue;
            }
            Bookmark b;
            try {
                b = Bookmark::from_dict(e);
            } catch (const std::exception& ex) {
                // Running out of memory says nothing about the record. Counting it as unreadable
                // would drop good bookmarks, so it is thrown on.
                if (is_resource_failure(ex)) throw;
                ++loss.records;  // one unreadable record is left out, the rest stay
                continue;
            }
            if (b.bookmark_id <= 0) {
                ++loss.records;
                continue;
            }
            max_id = std::max(max_id, b.bookmark_id);
            out.bookmarks.push_back(std::move(b));
        }
    }
    const Json& last = stored_member(data, "last_playing_bookmark");
    // Anything that is no map, a number for instance, counts as having no resume point and is not
    // reported as a loss.
    if (last.is_object()) {
        try {
            Bookmark b = Bookmark::from_dict(last);
            // The resume point lies outside the list and gets its fixed identifier when it has
            // none. That identifier is left out of max_id, or next_id would jump past 4294967295.
            if (b.bookmark_id <= 0) b.bookmark_id = LAST_PLAYING_BOOKMARK_ID;
            out.last_playing_bookmark = std::move(b);
        } catch (const std::exception& ex) {
            if (is_resource_failure(ex)) throw;
            loss.resume_point = true;
        }
    }
    const std::int64_t stored_next = _to_int(stored_member(data, "next_id"), 0);
    // The next identifier must lie above all those kept. With identifiers 3 and 7, a stored 5
    // gives 8, a stored 20 stays 20, and a missing one gives 8.
    out.next_id = stored_next <= 0 ? max_id + 1 : std::max(stored_next, max_id + 1);
    return out;
}

namespace {

// Whether a value inside a stored record is one the writer writes: texts and keys UTF-8, numbers
// finite (the writer has no form for the others).
bool stored_value_ok(const Json& v) {
    // Walks lists and maps to the bottom, and one bad text, key or number fails the whole value.
    // Booleans, whole numbers and null pass through the default case.
    switch (v.type()) {
        case Json::value_t::string:
            return is_valid_utf8(v.get_ref<const std::string&>());
        case Json::value_t::number_float:
            return std::isfinite(v.get<double>());
        case Json::value_t::array:
            return std::all_of(v.begin(), v.end(), [](const Json& e) { return stored_value_ok(e); });
        case Json::value_t::object:
            for (auto it = v.begin(); it != v.end(); ++it)
                if (!is_valid_utf8(it.key()) || !stored_value_ok(it.value())) return false;
            return true;
        default:
            return true;
    }
}

// One stored record as the writer writes it, or nothing.
std::optional<Bookmark> stored_record(const Json& e) {
    // Converts nothing, unlike Bookmark::from_dict: an identifier stored as "3" makes the record
    // unreadable here, while from_dict would read 3. The checks all come before the Bookmark is
    // filled.
    if (!e.is_object()) return std::nullopt;
    // The order of these names fixes the indexes 0 to 7 used for the references below; moving a
    // name means moving its reference too.
    const char* const keys[] = {"bookmark_id", "playlist_id", "track_id",       "position",
                                "track_metadata", "state",   "invalid_reason", "created_at"};
    const Json* f[8];
    for (int k = 0; k < 8; ++k) {
        const auto it = e.find(keys[k]);
        if (it == e.end()) return std::nullopt;
        f[k] = &*it;
    }
    const Json &id = *f[0], &pid = *f[1], &tid = *f[2], &pos = *f[3], &meta = *f[4], &st = *f[5], &reason = *f[6],
               &created = *f[7];
    // The test holds for signed and unsigned whole numbers but not for floating ones, so 3.0 is
    // refused as an identifier.
    if (!id.is_number_integer() || !pid.is_number_integer() || !tid.is_number_integer() ||
        !created.is_number_integer())
        return std::nullopt;
    // Accepts whole numbers too, so a position of 0 or 1 without a decimal point passes.
    if (!pos.is_number()) return std::nullopt;
    const double position = pos.get<double>();
    if (!(position >= 0.0 && position <= 1.0)) return std::nullopt;  // NaN fails too
    if (!meta.is_object() || !stored_value_ok(meta)) return std::nullopt;
    if (!st.is_string() || st.get_ref<const std::string&>().empty() || !stored_value_ok(st)) return std::nullopt;
    if (!reason.is_string() || !stored_value_ok(reason)) return std::nullopt;
    Bookmark b;
    b.bookmark_id = id.get<std::int64_t>();
    b.playlist_id = pid.get<std::int64_t>();
    b.track_id = tid.get<std::int64_t>();
    b.position = position;
    b.track_metadata = meta;
    b.state = QString::fromStdString(st.get_ref<const std::string&>());
    b.invalid_reason = QString::fromStdString(reason.get_ref<const std::string&>());
    b.created_at = created.get<std::int64_t>();
    return b;
}

}  // namespace

BookmarksState read_stored_bookmarks(const BookmarkJson& doc, BookmarksReadLoss& loss) {
    loss = BookmarksReadLoss();
    // Faults of the document as a whole throw before any record is read, so a caller gets either
    // an exception or a state with its losses counted.
    if (!doc.is_object()) throw ValueError("the stored bookmarks are not a map");
    const auto entries = doc.find("bookmarks");
    if (entries == doc.end() || !entries->is_array()) throw ValueError("the stored bookmarks hold no list");
    const auto next = doc.find("next_id");
    // The tests run left to right, so the value is fetched only once it is known to exist and to
    // be a whole number.
    if (next == doc.end() || !next->is_number_integer() || next->get<std::int64_t>() < 1)
        throw ValueError("the stored bookmarks hold no next identifier");
    BookmarksState out;
    std::int64_t max_id = 0;
    std::unordered_set<std::int64_t> ids;
    out.bookmarks.reserve(entries->size());
    ids.reserve(entries->size());
    for (const Json& e : *entries) {
        std::optional<Bookmark> b = stored_record(e);
        // The service gives each bookmark an identifier of its own, from 1 up.
        if (!b || b->bookmark_id <= 0 || !ids.insert(b->bookmark_id).second) {
            // The identifier is added to the set only when it is positive, and a repeated one
            // fails the insertion. Of two entries with identifier 4, the first stays and the
            // second is counted as lost.
            ++loss.records;
            continue;
        }
        max_id = std::max(max_id, b->bookmark_id);
        out.bookmarks.push_back(std::move(*b));
    }
    const auto last = doc.find("last_playing_bookmark");
    if (last != doc.end() && !last->is_null()) {
        std::optional<Bookmark> b = stored_record(*last);
        // The resume point is not checked against the identifiers in the list, nor does it count
        // toward max_id.
        if (b && b->bookmark_id > 0)
            out.last_playing_bookmark = std::move(*b);
        else
            loss.resume_point = true;
    }
    // A stored next_id that lags behind is raised: with 9 as the highest identifier kept, a stored
    // 6 gives 10. This keeps new bookmarks from reusing an identifier in the list.
    out.next_id = std::max(next->get<std::int64_t>(), max_id + 1);
    return out;
}

// Entries of the list that cannot be read are dropped without notice; only a lost resume point is
// an error. Callers that need the count use read_bookmarks_state.
BookmarksState BookmarksState::from_dict(const BookmarkJson& data) {
    BookmarksReadLoss loss;
    BookmarksState s = read_bookmarks_state(data, loss);
    if (loss.resume_point) throw TypeError("last_playing_bookmark cannot be read");
    return s;
}

}  // namespace vantoli
