#pragma once

// The book catalogue as the library keeps it and hands it on: one immutable object shared by the
// service, every snapshot and the window that shows it. A catalogue of tens of thousands of books
// with hundreds of thousands of chapters would cost several times its file as separate texts,
// lists and maps (each text a heap block of UTF-16, each chapter a map of two), so every text
// lives as UTF-8 in one block of characters, a text that repeats (an author, a genre, a chapter
// title such as "Chapter 01") is kept once, and a book is a record of positions in that block.
// Texts, books and their dictionary forms are made when they are asked for.

#include <QMetaType>
#include <QString>
#include <QStringEncoder>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vantoli/domain/book_library_models.h"

namespace vantoli {

class BookCatalogue;
using BookCatalogueRef = std::shared_ptr<const BookCatalogue>;

class BookCatalogue {
public:
    // The single texts of a book, as BookItem names them.
    enum class Text : std::uint8_t {
        Id,
        Title,
        Author,
        Description,
        Cover,
        Reader,
        Duration,
        AnnotationAuthor,
        CoverArtist,
        Sound,
        PageUrl,
    };
    static constexpr std::size_t TEXT_COUNT = 11;

    class Builder;

    // The one empty catalogue, shared.
    static const BookCatalogueRef& empty();
    // Books in the given order, their uids as they are.
    static BookCatalogueRef from_books(const QList<BookItem>& books);

    std::size_t size() const { return _entries.size(); }
    bool is_empty() const { return _entries.empty(); }

    // Each of these takes an index below size().
    std::int64_t uid(std::size_t i) const { return _entries[i].uid; }
    QString text(std::size_t i, Text t) const;
    std::string_view utf8(std::size_t i, Text t) const;
    std::size_t genre_count(std::size_t i) const { return _entries[i].genres_n; }
    QString genre(std::size_t i, std::size_t k) const;
    std::string_view genre_utf8(std::size_t i, std::size_t k) const { return view(_genres[_entries[i].genres_at + k]); }
    QStringList genres(std::size_t i) const;
    std::size_t chapter_count(std::size_t i) const { return _entries[i].chapters_n; }
    BookChapter chapter(std::size_t i, std::size_t k) const;
    BookItem book(std::size_t i) const;
    // book_to_variant_map of book(i), made from the compact form directly.
    QVariantMap variant_map(std::size_t i) const;

    // The first book with this uid in catalogue order; none when no book has it.
    std::optional<std::size_t> index_of(std::int64_t uid) const;
    // Every book's variant_map, in order: the form a snapshot's "books" had as a plain list.
    QVariantList to_variant_list() const;

    // What the catalogue holds on the heap, in bytes (its blocks as allocated).
    std::size_t heap_bytes() const;

private:
    struct Str {
        std::uint32_t at = 0;
        std::uint32_t size = 0;
    };
    struct Entry {
        std::int64_t uid = 0;
        Str texts[TEXT_COUNT];
        std::uint32_t genres_at = 0, genres_n = 0;
        std::uint32_t chapters_at = 0, chapters_n = 0;
    };
    struct Chapter {
        Str title, url;
    };

    QString qtext(Str s) const;
    std::string_view view(Str s) const { return {_chars.data() + s.at, s.size}; }

    std::vector<char> _chars;
    std::vector<Entry> _entries;
    std::vector<Str> _genres;
    std::vector<Chapter> _chapters;
};

// Collects books into a catalogue. Not for use from two threads at once.
class BookCatalogue::Builder {
public:
    // `expected_text_bytes`: about how many bytes of text the books will bring (a catalogue's
    // file size is a good bound); the block is reserved at once, so it is not copied as it grows.
    explicit Builder(std::size_t expected_text_bytes = 0);

    // Appends a copy of the book's texts; answers its index. Throws ValueError once the texts
    // pass 4 GiB, which no catalogue the library reads comes near.
    std::size_t add(const BookItem& b);
    std::size_t size() const { return _out->_entries.size(); }
    void set_uid(std::size_t i, std::int64_t uid) { _out->_entries[i].uid = uid; }
    // Puts the books in a new order: the k-th book becomes the one that was order[k]. `order`
    // holds every index below size() once.
    void reorder(const std::vector<std::size_t>& order);
    // The catalogue; the builder is empty after it.
    BookCatalogueRef finish();
    // Drops every book added so far.
    void clear() { finish(); }

private:
    Str put(const QString& text, bool shared);

    // Texts by their place in the block of characters being built, hashed and compared by the
    // characters there.
    struct SharedHash {
        const std::vector<char>* chars;
        std::size_t operator()(Str s) const noexcept;
    };
    struct SharedEq {
        const std::vector<char>* chars;
        bool operator()(Str a, Str b) const noexcept;
    };

    std::unique_ptr<BookCatalogue> _out;
    QStringEncoder _utf8{QStringEncoder::Utf8, QStringEncoder::Flag::Stateless};
    // Texts of the kinds that repeat, each kept once; only short ones, and only so many, so
    // that texts that do not repeat cost the table little.
    std::unordered_set<Str, SharedHash, SharedEq> _shared;
};

// A catalogue as a payload value; it converts to the plain list of book maps (QVariant::toList).
QVariant catalogue_variant(BookCatalogueRef catalogue);
// The catalogue a payload value holds; none when it holds no catalogue.
BookCatalogueRef catalogue_in(const QVariant& value);

}  // namespace vantoli

Q_DECLARE_METATYPE(vantoli::BookCatalogueRef)
