/*
 * Converts a book between BookItem and two outer forms, ordered JSON and QVariant maps, and hashes
 * books and chapters. The JSON overload of book_from_dict holds the full reading rules. The
 * QVariant overload first tries book_from_plain_map and, when that gives none, rebuilds the entry
 * with json_from_variant and hands it to the JSON overload. Both roads must give the same book for
 * the same entry, so a change to a reading rule belongs in both. book_to_dict and
 * book_to_variant_map write the keys that the readers look up.
 */
#include "vantoli/domain/book_library_models.h"

#include <QVariantHash>
#include <QVariantList>
#include <cmath>
#include <optional>

#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

using json = nlohmann::ordered_json;

namespace {

// Tells which values read as false: null, false, any zero, and an empty text, list or map. A text
// of blanks or "0" is not empty here; blanks are cut later, in _as_str.
bool json_counts_as_empty(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            return true;
        case json::value_t::boolean:
            return !v.get<bool>();
        case json::value_t::number_integer:
            return v.get<std::int64_t>() == 0;
        case json::value_t::number_unsigned:
            return v.get<std::uint64_t>() == 0;
        case json::value_t::number_float:
            return v.get<double>() == 0.0;
        case json::value_t::string:
            return v.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
        case json::value_t::binary:
            return v.empty();
    }
    return false;
}

// Gives a reference into obj, or to one shared null when the key is missing, so that callers need
// no separate test for absence. The reference must not outlive obj.
const json& member(const json& obj, const char* key) {
    static const json null_value;
    const auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

// Reads a uid leniently: whatever cannot be a signed 64-bit number becomes 0 and does not throw. A
// fraction is cut toward zero, so 12.9 gives 12 and -12.9 gives -12.
std::int64_t uid_of(const json& v) {
    if (json_counts_as_empty(v)) return 0;
    switch (v.type()) {
        // Only true arrives here, since false already counted as empty.
        case json::value_t::boolean:
            return 1;
        case json::value_t::number_integer:
            return v.get<std::int64_t>();
        case json::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
        }
        case json::value_t::number_float: {
            const double d = v.get<double>();
            if (!std::isfinite(d)) return 0;
            const double t = std::trunc(d);
            // The bound is 2^63 exactly. The lower end fits in 64 signed bits and is allowed; the
            // upper end is one past INT64_MAX and is refused, because casting it would be
            // undefined.
            if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) return 0;
            return static_cast<std::int64_t>(t);
        }
        case json::value_t::string:
            return parse_whole_number(QString::fromStdString(v.get<std::string>())).value_or(0);
        default:
            return 0;
    }
}

// Calls fn(const json&) for each element that iterating a catalogue value yields: a list's
// elements (read in place), a map's keys, and a text as one element. Values that read as false
// yield nothing; anything else cannot be iterated.
template <typename Fn>
void for_each_element(const json& v, const char* key, Fn&& fn) {
    if (json_counts_as_empty(v)) return;
    switch (v.type()) {
        case json::value_t::array:
            for (const json& e : v) fn(e);
            return;
        case json::value_t::object: {
            // The keys are gathered first: a failure on one of them leaves nothing half done
            // that a list would not leave.
            std::vector<json> keys;
            for (const auto& item : v.items()) keys.emplace_back(item.key());
            for (const json& k : keys) fn(k);
            return;
        }
        // The text goes to fn whole, so genres given as "Fantasy" make one genre and not seven
        // letters.
        case json::value_t::string:
            fn(v);
            return;
        default:
            throw TypeError(std::string("book \"") + key + "\" is not a list: " + v.dump());
    }
}

// Rebuilds a variant as JSON, going down into lists and maps, so that the JSON reader can apply
// its rules to it. Types with no case of their own become whatever text QVariant makes of them.
json json_from_variant(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return nullptr;
    // Numbers are sorted out before the switch on the type, so the various integer and floating
    // types end in one of four JSON kinds, and signed and unsigned values each keep their full
    // range.
    switch (number_kind(v)) {
        case NumberKind::Boolean:
            return v.toBool();
        case NumberKind::Signed:
            return static_cast<std::int64_t>(v.toLongLong());
        case NumberKind::Unsigned:
            return static_cast<std::uint64_t>(v.toULongLong());
        case NumberKind::Real:
            return v.toDouble();
        case NumberKind::None:
            break;
    }
    switch (v.typeId()) {
        case QMetaType::QVariantList:
        case QMetaType::QStringList: {
            json a = json::array();
            for (const QVariant& e : v.toList()) a.push_back(json_from_variant(e));
            return a;
        }
        case QMetaType::QVariantMap: {
            json o = json::object();
            const QVariantMap m = v.toMap();
            for (auto it = m.cbegin(); it != m.cend(); ++it)
                o[it.key().toStdString()] = json_from_variant(it.value());
            return o;
        }
        // A QVariantHash has no fixed order, so the members of this object come in no order to
        // rely on, unlike those of a QVariantMap, which come sorted by key.
        case QMetaType::QVariantHash: {
            json o = json::object();
            const QVariantHash m = v.toHash();
            for (auto it = m.cbegin(); it != m.cend(); ++it)
                o[it.key().toStdString()] = json_from_variant(it.value());
            return o;
        }
        default:
            return v.toString().toStdString();
    }
}

}  // namespace

// Turns any JSON value into trimmed text without throwing. Values that read as false, including
// the number 0 and false itself, give an empty text, so callers have a single test for "nothing
// there".
QString _as_str(const json& x) {
    if (json_counts_as_empty(x)) return QString("");
    try {
        switch (x.type()) {
            case json::value_t::string: {
                // Read in place, and copied again only when there are blanks to cut.
                const std::string& bytes = x.get_ref<const std::string&>();
                QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
                // The view points into text, so text has to stay alive until toString has made its
                // copy. Equal sizes mean nothing was cut, and the original is returned without
                // another copy.
                const QStringView kept = strip_blanks_view(text);
                return kept.size() == text.size() ? text : kept.toString();
            }
            case json::value_t::boolean:
                return QStringLiteral("True");
            case json::value_t::number_integer:
                return QString::number(x.get<std::int64_t>());
            case json::value_t::number_unsigned:
                return QString::number(x.get<std::uint64_t>());
            case json::value_t::number_float:
                return QString::fromStdString(format_float_repr(x.get<double>()));
            default:
                // A list or map becomes its compact JSON text, for example ["a",1]. The replace
                // handler puts a substitute character for invalid UTF-8, where the default one
                // would throw.
                return strip_blanks(
                    QString::fromStdString(x.dump(-1, ' ', false, json::error_handler_t::replace)));
        }
    } catch (...) {
        return QString("");
    }
}

// Reads one book by the full rules. A missing field is left empty, while an entry, list or chapter
// of the wrong shape throws TypeError and no partly read book gets out.
BookItem book_from_dict(const json& b) {
    if (!b.is_object()) throw TypeError("book entry is not a dictionary: " + b.dump());
    BookItem r;
    r.uid = uid_of(member(b, "uid"));
    r.book_id = _as_str(member(b, "id"));
    // book_id never ends up empty: it falls back to the title, then to "book". The test runs on
    // the trimmed text, so an id of blanks, or the number 0, falls back as well.
    if (r.book_id.isEmpty()) r.book_id = _as_str(member(b, "title"));
    if (r.book_id.isEmpty()) r.book_id = QStringLiteral("book");
    r.title = _as_str(member(b, "title"));
    r.author = _as_str(member(b, "author"));
    for_each_element(member(b, "genres"), "genres", [&r](const json& g) {
        QString s = _as_str(g);
        // Genres that are empty after trimming are dropped; repeats and order are kept.
        if (!s.isEmpty()) r.genres.append(std::move(s));
    });
    r.description = _as_str(member(b, "description"));
    r.cover = _as_str(member(b, "cover"));
    r.reader = _as_str(member(b, "reader"));
    r.duration = _as_str(member(b, "duration"));
    r.annotation_author = _as_str(member(b, "annotation_author"));
    r.cover_artist = _as_str(member(b, "cover_artist"));
    r.sound = _as_str(member(b, "sound"));
    r.page_url = _as_str(member(b, "page_url"));
    // A text of chapters would yield characters, and a character has no "url".
    const json& chapter_value = member(b, "chapters");
    if (chapter_value.is_string() && !json_counts_as_empty(chapter_value))
        throw TypeError("book \"chapters\" is not a list: " + chapter_value.dump());
    if (chapter_value.is_array()) r.chapters.reserve(static_cast<qsizetype>(chapter_value.size()));
    // A map given for the chapters yields its keys, which are texts and not objects, so the first
    // key that is not empty throws in the check below.
    for_each_element(chapter_value, "chapters", [&r](const json& c) {
        if (json_counts_as_empty(c)) return;  // stands for an empty chapter: no address
        if (!c.is_object()) throw TypeError("book chapter is not a dictionary: " + c.dump());
        QString title = _as_str(member(c, "title"));
        QString url = _as_str(member(c, "url"));
        // A chapter without an address is dropped even if it has a title. One with an address but
        // no title takes the address as its title.
        if (url.isEmpty()) return;
        if (title.isEmpty()) title = url;
        r.chapters.append(BookChapter{std::move(title), std::move(url)});
    });
    return r;
}

namespace {

// A text value read straight from the variant, as the JSON road reads it: empty stays empty,
// anything else loses its surrounding blanks. None for a value that is no text, or a text that
// the JSON road's UTF-8 round trip would change (a lone surrogate).
std::optional<QString> plain_text(const QVariant& v) {
    // A missing key reaches this as an invalid variant and gives a null QString. The JSON road
    // gives an empty one instead, and the two compare equal.
    if (!v.isValid() || v.isNull()) return QString();
    if (v.typeId() != QMetaType::QString) return std::nullopt;
    const QString s = v.toString();
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (!s[i].isSurrogate()) continue;
        // A high surrogate counts only with a low one right after it, and the extra step below
        // then skips that second half. A high one at the end of the text, or a low one on its own,
        // sends the entry to the JSON road.
        if (!s[i].isHighSurrogate() || i + 1 >= s.size() || !s[i + 1].isLowSurrogate()) return std::nullopt;
        ++i;
    }
    const QStringView kept = strip_blanks_view(s);
    return kept.size() == s.size() ? s : kept.toString();
}

// The catalogue entry read without the JSON detour when every value is of the kinds a catalogue
// sends (texts, a list of texts for the genres, a list of maps of texts for the chapters); none
// for anything else, which the JSON road then reads with all its rules.
std::optional<BookItem> book_from_plain_map(const QVariantMap& m) {
    // Nothing here reports a wrong shape. The first value that does not fit gives up the whole
    // entry, and the JSON road decides whether to convert it or throw.
    BookItem r;
    // The uid goes through the same conversion as on the JSON road, so a number, a text or any
    // other kind gives the same result on both, and it cannot cause a fallback.
    r.uid = uid_of(json_from_variant(m.value(QStringLiteral("uid"))));
    const auto text = [&m](const char* key) { return plain_text(m.value(QLatin1String(key))); };
    const std::optional<QString> id = text("id"), title = text("title"), author = text("author"),
                                 description = text("description"), cover = text("cover"), reader = text("reader"),
                                 duration = text("duration"), annotation = text("annotation_author"),
                                 cover_artist = text("cover_artist"), sound = text("sound"), page = text("page_url");
    // All eleven optionals are tested here because the lines below dereference them without asking
    // again.
    for (const auto* t : {&id, &title, &author, &description, &cover, &reader, &duration, &annotation, &cover_artist,
                          &sound, &page})
        if (!*t) return std::nullopt;
    // The same fallback order as in the JSON overload; the texts are already trimmed.
    r.book_id = !id->isEmpty() ? *id : !title->isEmpty() ? *title : QStringLiteral("book");
    r.title = *title;
    r.author = *author;
    r.description = *description;
    r.cover = *cover;
    r.reader = *reader;
    r.duration = *duration;
    r.annotation_author = *annotation;
    r.cover_artist = *cover_artist;
    r.sound = *sound;
    r.page_url = *page;

    const QVariant genres = m.value(QStringLiteral("genres"));
    if (genres.isValid() && !genres.isNull()) {
        // A single text or a map is allowed for the genres too, but only the JSON road knows how
        // to read those.
        if (genres.typeId() != QMetaType::QVariantList && genres.typeId() != QMetaType::QStringList)
            return std::nullopt;
        for (const QVariant& g : genres.toList()) {
            std::optional<QString> s = plain_text(g);
            // One genre that is no text, such as the number 5, is enough to send the whole book to
            // the JSON road, where it becomes "5".
            if (!s) return std::nullopt;
            if (!s->isEmpty()) r.genres.append(std::move(*s));
        }
    }
    const QVariant chapters = m.value(QStringLiteral("chapters"));
    if (chapters.isValid() && !chapters.isNull()) {
        if (chapters.typeId() != QMetaType::QVariantList) return std::nullopt;
        const QVariantList list = chapters.toList();
        r.chapters.reserve(list.size());
        for (const QVariant& c : list) {
            if (!c.isValid() || c.isNull()) continue;  // an empty chapter: no address
            if (c.typeId() != QMetaType::QVariantMap) return std::nullopt;
            const QVariantMap cm = c.toMap();
            std::optional<QString> ctitle = plain_text(cm.value(QStringLiteral("title")));
            std::optional<QString> url = plain_text(cm.value(QStringLiteral("url")));
            if (!ctitle || !url) return std::nullopt;
            if (url->isEmpty()) continue;
            // The address is copied into the title before both are moved out below; after the move
            // it could no longer be read.
            if (ctitle->isEmpty()) ctitle = url;
            r.chapters.append(BookChapter{std::move(*ctitle), std::move(*url)});
        }
    }
    return r;
}

}  // namespace

// Accepts a QVariantMap or QVariantHash and throws TypeError for anything else, naming the type it
// got.
BookItem book_from_dict(const QVariant& b) {
    const int t = b.typeId();
    if (t != QMetaType::QVariantMap && t != QMetaType::QVariantHash)
        throw TypeError(std::string("book entry is not a dictionary: ") +
                        (b.isValid() ? b.typeName() : "none"));
    // A catalogue snapshot's entries nearly always take the direct road: it reads the same and
    // spares the book library window two conversions of every text of a large catalogue.
    if (t == QMetaType::QVariantMap)
        if (std::optional<BookItem> direct = book_from_plain_map(b.toMap())) return std::move(*direct);
    // Reached by each QVariantHash and by maps the direct road gave up on. What that road had read
    // is thrown away and the entry is read again from the start.
    return book_from_dict(json_from_variant(b));
}

// Writes every key even when its value is empty. An empty book_id is written as it is, but
// book_from_dict would read it back as the title or as "book".
json book_to_dict(const BookItem& b) {
    json genres = json::array();
    for (const QString& g : b.genres) genres.push_back(g.toStdString());
    json chapters = json::array();
    for (const BookChapter& c : b.chapters) {
        json o = json::object();
        o["title"] = c.title.toStdString();
        o["url"] = c.url.toStdString();
        chapters.push_back(std::move(o));
    }
    // ordered_json keeps members in the order they are first set, so the sequence of these
    // assignments is the order of the keys in the output.
    json d = json::object();
    d["uid"] = b.uid;
    d["id"] = b.book_id.toStdString();
    d["title"] = b.title.toStdString();
    d["author"] = b.author.toStdString();
    d["genres"] = std::move(genres);
    d["description"] = b.description.toStdString();
    d["cover"] = b.cover.toStdString();
    d["reader"] = b.reader.toStdString();
    d["duration"] = b.duration.toStdString();
    d["annotation_author"] = b.annotation_author.toStdString();
    d["cover_artist"] = b.cover_artist.toStdString();
    d["sound"] = b.sound.toStdString();
    d["page_url"] = b.page_url.toStdString();
    d["chapters"] = std::move(chapters);
    return d;
}

QVariantMap book_to_variant_map(const BookItem& b) {
    // The keys are literals: a catalogue of thousands of books makes tens of thousands of
    // these maps, and a key built anew for each would cost as much as its value.
    QVariantList chapters;
    chapters.reserve(b.chapters.size());
    for (const BookChapter& c : b.chapters)
        chapters.append(QVariantMap{{QStringLiteral("title"), c.title}, {QStringLiteral("url"), c.url}});
    // The genres go out as a list of variants and not as a QStringList; book_from_plain_map takes
    // either. With texts and plain maps throughout, the result can normally be read back by the
    // direct road.
    QVariantList genres;
    genres.reserve(b.genres.size());
    for (const QString& g : b.genres) genres.append(g);
    return QVariantMap{
        {QStringLiteral("uid"), QVariant::fromValue<qlonglong>(b.uid)},
        {QStringLiteral("id"), b.book_id},
        {QStringLiteral("title"), b.title},
        {QStringLiteral("author"), b.author},
        {QStringLiteral("genres"), std::move(genres)},
        {QStringLiteral("description"), b.description},
        {QStringLiteral("cover"), b.cover},
        {QStringLiteral("reader"), b.reader},
        {QStringLiteral("duration"), b.duration},
        {QStringLiteral("annotation_author"), b.annotation_author},
        {QStringLiteral("cover_artist"), b.cover_artist},
        {QStringLiteral("sound"), b.sound},
        {QStringLiteral("page_url"), b.page_url},
        {QStringLiteral("chapters"), std::move(chapters)},
    };
}

// qHashRange calls this for each chapter when a whole book is hashed.
size_t qHash(const BookChapter& c, size_t seed) noexcept {
    return qHashMulti(seed, c.title, c.url);
}

size_t qHash(const BookItem& b, size_t seed) noexcept {
    seed = qHashMulti(seed, b.uid, b.book_id, b.title, b.author, b.description, b.cover, b.reader,
                      b.duration, b.annotation_author, b.cover_artist, b.sound, b.page_url);
    // Each result seeds the next step, so the single fields, the genres and the chapters all
    // affect the final hash. qHashRange depends on order, so the same genres in another sequence
    // generally hash differently.
    seed = qHashRange(b.genres.cbegin(), b.genres.cend(), seed);
    return qHashRange(b.chapters.cbegin(), b.chapters.cend(), seed);
}

}  // namespace vantoli
