/*
 * Keeps many books compactly: all their text lies as UTF-8 in one block of characters, and flat
 * lists of entries, genres and chapters refer to it by offset and size. A Builder encodes books
 * into these lists, storing short repeated texts once, and finish() hands the catalogue over and
 * starts an empty one. Readers decode text into QStrings on each request, as single fields, whole
 * books or variant maps. The last functions carry a catalogue inside a QVariant and take it out
 * again.
 */
#include "vantoli/domain/book_catalogue.h"

#include <QByteArray>

#include <limits>
#include <mutex>
#include <utility>

#include "vantoli/core/errors.h"

namespace vantoli {

namespace {

// Texts up to this length of the kinds that repeat are looked up before they are stored; a
// catalogue's authors, genres, readers and chapter titles are short, its descriptions and
// addresses are not, and hardly ever repeat.
constexpr std::size_t SHARED_MAX_BYTES = 96;
// The table of shared texts stops taking new ones here: a catalogue whose chapter titles are all
// different would otherwise hold a second copy of each while it is read.
constexpr std::size_t SHARED_MAX_COUNT = 1 << 17;

// Decides which of a book's own fields go through the table of shared texts. Genres and chapter
// titles are not named here because add() asks for sharing directly.
constexpr bool text_repeats(BookCatalogue::Text t) {
    using T = BookCatalogue::Text;
    switch (t) {
        case T::Author:
        case T::Reader:
        case T::Duration:
        case T::AnnotationAuthor:
        case T::CoverArtist:
        case T::Sound:
        case T::Cover:  // a catalogue's books often share one placeholder picture
            return true;
        default:
            return false;
    }
}

// The text field of a BookItem that a Text names.
template <typename Book>
auto& field_of(Book& b, BookCatalogue::Text t) {
    using T = BookCatalogue::Text;
    // A template so that add() can read from a const book and book() can write into a new one
    // through the same mapping.
    switch (t) {
        case T::Id:
            return b.book_id;
        case T::Title:
            return b.title;
        case T::Author:
            return b.author;
        case T::Description:
            return b.description;
        case T::Cover:
            return b.cover;
        case T::Reader:
            return b.reader;
        case T::Duration:
            return b.duration;
        case T::AnnotationAuthor:
            return b.annotation_author;
        case T::CoverArtist:
            return b.cover_artist;
        case T::Sound:
            return b.sound;
        case T::PageUrl:
            return b.page_url;
    }
    // Gives a value outside the cases above a valid reference too.
    return b.book_id;
}

// The keys of book_to_variant_map, made once: thousands of maps share them.
struct MapKeys {
    QString uid = QStringLiteral("uid"), id = QStringLiteral("id"), title = QStringLiteral("title"),
            author = QStringLiteral("author"), genres = QStringLiteral("genres"),
            description = QStringLiteral("description"), cover = QStringLiteral("cover"),
            reader = QStringLiteral("reader"), duration = QStringLiteral("duration"),
            annotation_author = QStringLiteral("annotation_author"), cover_artist = QStringLiteral("cover_artist"),
            sound = QStringLiteral("sound"), page_url = QStringLiteral("page_url"),
            chapters = QStringLiteral("chapters"), url = QStringLiteral("url");
};

// Built on first use, and thread-safe as a local static. Copying a key into a map only raises the
// reference count of its QString data.
const MapKeys& map_keys() {
    static const MapKeys keys;
    return keys;
}

constexpr BookCatalogue::Text ALL_TEXTS[] = {
    BookCatalogue::Text::Id,          BookCatalogue::Text::Title,    BookCatalogue::Text::Author,
    BookCatalogue::Text::Description, BookCatalogue::Text::Cover,    BookCatalogue::Text::Reader,
    BookCatalogue::Text::Duration,    BookCatalogue::Text::AnnotationAuthor,
    BookCatalogue::Text::CoverArtist, BookCatalogue::Text::Sound,    BookCatalogue::Text::PageUrl,
};
// add() and book() both walk this list, so a kind of text missing from it would be lost without a
// sign; a differing count stops the build instead.
static_assert(std::size(ALL_TEXTS) == BookCatalogue::TEXT_COUNT);

// Offsets, sizes and counts are kept in 32 bits. 4294967295 still passes; one more throws rather
// than wrapping round to point at some other text.
std::uint32_t checked_u32(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) throw ValueError("the book catalogue is too large to keep");
    return static_cast<std::uint32_t>(n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading.

const BookCatalogueRef& BookCatalogue::empty() {
    // One instance shared by all callers, so an empty catalogue costs no allocation after the
    // first call.
    static const BookCatalogueRef none = std::make_shared<const BookCatalogue>();
    return none;
}

// Positions follow the list: books[i] becomes entry i.
BookCatalogueRef BookCatalogue::from_books(const QList<BookItem>& books) {
    Builder b;
    for (const BookItem& book : books) b.add(book);
    return b.finish();
}

QString BookCatalogue::qtext(Str s) const {
    // An empty text has no bytes in the block. It comes back as an empty but not null QString,
    // even if the book added held a null one.
    if (s.size == 0) return QString("");
    return QString::fromUtf8(_chars.data() + s.at, static_cast<qsizetype>(s.size));
}

QString BookCatalogue::text(std::size_t i, Text t) const {
    // Neither the index nor the kind is checked here: `i` must be below the number of entries, and
    // the kind's numeric value is its slot in the array.
    return qtext(_entries[i].texts[static_cast<std::size_t>(t)]);
}

// Spares the decoding that text() does. The bytes belong to the catalogue, so the caller must keep
// it alive while using the view.
std::string_view BookCatalogue::utf8(std::size_t i, Text t) const {
    return view(_entries[i].texts[static_cast<std::size_t>(t)]);
}

QString BookCatalogue::genre(std::size_t i, std::size_t k) const {
    // A book's genres lie side by side: with genres_at 5, genre 1 is _genres[6]. `k` must stay
    // below the book's genres_n, since a larger one would reach into the next book's run.
    return qtext(_genres[_entries[i].genres_at + k]);
}

QStringList BookCatalogue::genres(std::size_t i) const {
    const Entry& e = _entries[i];
    QStringList out;
    out.reserve(static_cast<qsizetype>(e.genres_n));
    for (std::uint32_t k = 0; k < e.genres_n; ++k) out.append(qtext(_genres[e.genres_at + k]));
    return out;
}

BookChapter BookCatalogue::chapter(std::size_t i, std::size_t k) const {
    const Chapter& c = _chapters[_entries[i].chapters_at + k];
    return BookChapter{qtext(c.title), qtext(c.url)};
}

// The reverse of add(): builds a free-standing BookItem whose strings no longer depend on the
// catalogue.
BookItem BookCatalogue::book(std::size_t i) const {
    const Entry& e = _entries[i];
    BookItem b;
    b.uid = e.uid;
    for (const Text t : ALL_TEXTS) field_of(b, t) = text(i, t);
    b.genres = genres(i);
    b.chapters.reserve(static_cast<qsizetype>(e.chapters_n));
    for (std::uint32_t k = 0; k < e.chapters_n; ++k) b.chapters.append(chapter(i, k));
    return b;
}

// Gives the same content as book(), but keyed by name, with the chapters as a list of maps holding
// a title and a url.
QVariantMap BookCatalogue::variant_map(std::size_t i) const {
    const Entry& e = _entries[i];
    const MapKeys& k = map_keys();
    QVariantList chapters;
    chapters.reserve(static_cast<qsizetype>(e.chapters_n));
    for (std::uint32_t c = 0; c < e.chapters_n; ++c) {
        const Chapter& ch = _chapters[e.chapters_at + c];
        chapters.append(QVariantMap{{k.title, qtext(ch.title)}, {k.url, qtext(ch.url)}});
    }
    QVariantList genre_list;
    genre_list.reserve(static_cast<qsizetype>(e.genres_n));
    for (std::uint32_t g = 0; g < e.genres_n; ++g) genre_list.append(qtext(_genres[e.genres_at + g]));
    const auto t = [this, i](Text which) { return QVariant(text(i, which)); };
    return QVariantMap{
        {k.uid, QVariant::fromValue<qlonglong>(e.uid)},
        {k.id, t(Text::Id)},
        {k.title, t(Text::Title)},
        {k.author, t(Text::Author)},
        {k.genres, std::move(genre_list)},
        {k.description, t(Text::Description)},
        {k.cover, t(Text::Cover)},
        {k.reader, t(Text::Reader)},
        {k.duration, t(Text::Duration)},
        {k.annotation_author, t(Text::AnnotationAuthor)},
        {k.cover_artist, t(Text::CoverArtist)},
        {k.sound, t(Text::Sound)},
        {k.page_url, t(Text::PageUrl)},
        {k.chapters, std::move(chapters)},
    };
}

// A linear search, so its cost grows with the catalogue; with duplicate uids the first entry wins.
std::optional<std::size_t> BookCatalogue::index_of(std::int64_t uid) const {
    for (std::size_t i = 0; i < _entries.size(); ++i)
        if (_entries[i].uid == uid) return i;
    return std::nullopt;
}

QVariantList BookCatalogue::to_variant_list() const {
    QVariantList out;
    out.reserve(static_cast<qsizetype>(_entries.size()));
    for (std::size_t i = 0; i < _entries.size(); ++i) out.append(variant_map(i));
    return out;
}

// Counts capacity rather than size, because reserved but unused room belongs to the catalogue too.
std::size_t BookCatalogue::heap_bytes() const {
    return _chars.capacity() + _entries.capacity() * sizeof(Entry) + _genres.capacity() * sizeof(Str) +
           _chapters.capacity() * sizeof(Chapter);
}

// ---------------------------------------------------------------------------------------------
// Building.

BookCatalogue::Builder::Builder(std::size_t expected_text_bytes)
    : _out(std::make_unique<BookCatalogue>()),
      _shared(64, SharedHash{&_out->_chars}, SharedEq{&_out->_chars}) {
    // Pages of the block that are never written are never made resident, so a generous
    // reservation costs address space only.
    _out->_chars.reserve(expected_text_bytes);
}

// Hashes the bytes a Str refers to, not its numbers, so equal texts at different offsets meet. It
// goes through a pointer to the vector, not to its characters, because the characters move
// whenever the block grows.
std::size_t BookCatalogue::Builder::SharedHash::operator()(Str s) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(chars->data() + s.at, s.size));
}

bool BookCatalogue::Builder::SharedEq::operator()(Str a, Str b) const noexcept {
    return a.size == b.size && std::string_view(chars->data() + a.at, a.size) == std::string_view(chars->data() + b.at, b.size);
}

// Stores one text and answers where it lies. The text must be in the block before the lookup,
// since the table's functions can only read a Str from there.
BookCatalogue::Str BookCatalogue::Builder::put(const QString& text, bool shared) {
    if (text.isEmpty()) return Str{};
    std::vector<char>& chars = _out->_chars;
    // Encoded straight onto the end of the block; a text found among the shared ones is taken
    // off again.
    const std::size_t at = chars.size();
    // requiredSpace is an upper bound, so the block is first grown by that much and then cut to
    // what the encoder wrote.
    chars.resize(at + static_cast<std::size_t>(_utf8.requiredSpace(text.size())));
    char* const begin = chars.data() + at;
    const auto size = static_cast<std::size_t>(_utf8.appendToBuffer(begin, text) - begin);
    chars.resize(at + size);
    const Str s{checked_u32(at), checked_u32(size)};
    // Called only for its throw: offset and size can each fit in 32 bits while the end of the text
    // does not, as with 4294967290 and 10.
    checked_u32(at + size);
    if (!shared || size > SHARED_MAX_BYTES) return s;
    if (const auto it = _shared.find(s); it != _shared.end()) {
        // Say "Fantasy" is already stored at 100 and was just encoded again at 500: the block is
        // cut back to 500 and {100, 7} is returned. Nothing refers to the removed tail yet.
        chars.resize(at);
        return *it;
    }
    // With the table full, texts already in it are still found and shared; new ones are simply
    // stored each time.
    if (_shared.size() < SHARED_MAX_COUNT) _shared.insert(s);
    return s;
}

// Answers the book's position, which holds until reorder() is called. The entry is appended last,
// so an exception on the way leaves no half-filled book in the list.
std::size_t BookCatalogue::Builder::add(const BookItem& b) {
    BookCatalogue& c = *_out;
    Entry e;
    e.uid = b.uid;
    for (const Text t : ALL_TEXTS) e.texts[static_cast<std::size_t>(t)] = put(field_of(b, t), text_repeats(t));
    // The start is noted before the genres are pushed, and nothing else is pushed between them,
    // which keeps the book's run unbroken. The chapters below follow the same rule.
    e.genres_at = checked_u32(c._genres.size());
    e.genres_n = checked_u32(static_cast<std::size_t>(b.genres.size()));
    for (const QString& g : b.genres) c._genres.push_back(put(g, true));
    e.chapters_at = checked_u32(c._chapters.size());
    e.chapters_n = checked_u32(static_cast<std::size_t>(b.chapters.size()));
    for (const BookChapter& ch : b.chapters) c._chapters.push_back(Chapter{put(ch.title, true), put(ch.url, false)});
    c._entries.push_back(e);
    return c._entries.size() - 1;
}

// order[k] is the present position of the book that moves to k: {2, 0, 1} puts the third book
// first. Only entries move; their offsets into the text, genres and chapters stay right.
void BookCatalogue::Builder::reorder(const std::vector<std::size_t>& order) {
    std::vector<Entry>& entries = _out->_entries;
    if (order.size() != entries.size()) throw ValueError("a catalogue order must name every book once");
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    // at() throws std::out_of_range for a position past the end, and the entries are still
    // untouched then, as the new list replaces them only afterwards.
    for (const std::size_t i : order) sorted.push_back(entries.at(i));
    entries = std::move(sorted);
}

BookCatalogueRef BookCatalogue::Builder::finish() {
    // The table holds offsets into the block about to be handed over, which would mean nothing in
    // the next one.
    _shared.clear();
    BookCatalogue& c = *_out;
    // The lists grew by doubling; what they hold now stays for the catalogue's life.
    c._entries.shrink_to_fit();
    c._genres.shrink_to_fit();
    c._chapters.shrink_to_fit();
    // Leaves _out null, so a new catalogue must follow at once for the Builder to be usable again.
    BookCatalogueRef done(std::move(_out));
    // The table's functions look at the new, empty block from now on.
    _out = std::make_unique<BookCatalogue>();
    _shared = std::unordered_set<Str, SharedHash, SharedEq>(64, SharedHash{&_out->_chars}, SharedEq{&_out->_chars});
    return done;
}

// ---------------------------------------------------------------------------------------------
// As a payload.

QVariant catalogue_variant(BookCatalogueRef catalogue) {
    static std::once_flag registered;
    // The converter lets code that knows nothing of catalogues read the payload as a plain list of
    // maps, built only when asked for. Qt accepts one converter per pair of types, hence the
    // single registration, which call_once also guards across threads.
    std::call_once(registered, [] {
        QMetaType::registerConverter<BookCatalogueRef, QVariantList>(
            [](const BookCatalogueRef& c) { return c ? c->to_variant_list() : QVariantList{}; });
    });
    // A null reference is replaced by the empty catalogue, so a payload made here always holds
    // one.
    return QVariant::fromValue(catalogue ? std::move(catalogue) : BookCatalogue::empty());
}

BookCatalogueRef catalogue_in(const QVariant& value) {
    // Asks for the exact type: a QVariantList, even one converted from a catalogue, gives null,
    // and callers must be ready for that.
    if (value.metaType() != QMetaType::fromType<BookCatalogueRef>()) return nullptr;
    return value.value<BookCatalogueRef>();
}

}  // namespace vantoli
