#include "vantoli/domain/book_catalogue.h"

#include <gtest/gtest.h>

#include <QVariantList>
#include <vector>

#include "support/qt_printers.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

BookItem full_book(std::int64_t uid, const QString& id) {
    BookItem b;
    b.uid = uid;
    b.book_id = id;
    b.title = "Title of " + id;
    b.author = "Автор Общий";  // shared by every book made here
    b.genres = {"Проза", "Drama", "Проза"};
    b.description = "Line one\nline two \u2014 \U0001F4DA, and a NUL: " + QString(QChar(0)) + " in the middle";
    b.cover = ":/images/images/no_album_art_light.png";
    b.reader = "Reader " + id;
    b.duration = "10:00:00";
    b.annotation_author = "Annotator";
    b.cover_artist = "Artist";
    b.sound = "Studio";
    b.page_url = "https://books.example/" + id;
    for (int c = 1; c <= 3; ++c)
        b.chapters.append(BookChapter{QStringLiteral("Глава %1").arg(c), "https://books.example/" + id + "/" + QString::number(c)});
    return b;
}

std::vector<BookItem> sample_books() {
    std::vector<BookItem> books;
    books.push_back(BookItem{.book_id = "book"});  // every text empty, nothing listed
    books.push_back(full_book(11, "a"));
    books.push_back(full_book(12, "b"));
    BookItem lone = full_book(-5, "c");
    lone.genres = {""};  // an empty entry stays one
    lone.chapters = {BookChapter{"", "https://books.example/untitled"}};
    books.push_back(lone);
    return books;
}

BookCatalogueRef catalogue_of(const std::vector<BookItem>& books) {
    BookCatalogue::Builder b;
    for (const BookItem& book : books) b.add(book);
    return b.finish();
}

// What goes in comes out: each book, its dictionary form and its single texts, whatever texts it
// shares with others and whatever its texts hold.
TEST(BookCatalogue, EveryBookComesBackAsItWasAdded) {
    const std::vector<BookItem> books = sample_books();
    const BookCatalogueRef c = catalogue_of(books);
    ASSERT_EQ(c->size(), books.size());
    for (std::size_t i = 0; i < books.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c->book(i), books[i]);
        EXPECT_EQ(c->uid(i), books[i].uid);
        EXPECT_EQ(c->variant_map(i), book_to_variant_map(books[i]));
        EXPECT_EQ(c->text(i, BookCatalogue::Text::Description), books[i].description);
        EXPECT_EQ(c->genres(i), books[i].genres);
        ASSERT_EQ(c->chapter_count(i), std::size_t(books[i].chapters.size()));
        for (std::size_t k = 0; k < c->chapter_count(i); ++k) EXPECT_EQ(c->chapter(i, k), books[i].chapters[qsizetype(k)]);
    }
    // Empty texts read as empty texts, as a catalogue entry's do.
    EXPECT_FALSE(c->text(0, BookCatalogue::Text::Title).isNull());
    EXPECT_TRUE(BookCatalogue::empty()->is_empty());
}

TEST(BookCatalogue, ReorderedAndRenumberedBooksKeepTheirTexts) {
    const std::vector<BookItem> books = sample_books();
    BookCatalogue::Builder b;
    for (const BookItem& book : books) b.add(book);
    b.reorder({2, 0, 3, 1});
    b.set_uid(0, 700);
    const BookCatalogueRef c = b.finish();
    ASSERT_EQ(c->size(), 4u);
    BookItem first = books[2];
    first.uid = 700;
    EXPECT_EQ(c->book(0), first);
    EXPECT_EQ(c->book(1), books[0]);
    EXPECT_EQ(c->book(2), books[3]);
    EXPECT_EQ(c->book(3), books[1]);
    EXPECT_THROW(BookCatalogue::Builder().reorder({0}), ValueError);

    // The builder starts again empty; what it finished before is not touched.
    b.add(full_book(99, "later"));
    const BookCatalogueRef again = b.finish();
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ(again->book(0), full_book(99, "later"));
    EXPECT_EQ(c->book(3), books[1]);
}

TEST(BookCatalogue, UidLookupFindsTheFirstBookOfThatUid) {
    BookItem twin = full_book(12, "twin");
    const BookCatalogueRef c = catalogue_of({full_book(11, "a"), full_book(12, "b"), twin});
    EXPECT_EQ(c->index_of(12), std::optional<std::size_t>(1));
    EXPECT_EQ(c->index_of(11), std::optional<std::size_t>(0));
    EXPECT_EQ(c->index_of(13), std::nullopt);
    EXPECT_EQ(BookCatalogue::empty()->index_of(0), std::nullopt);
}

// As a payload the catalogue is shared, not copied, and still reads as the plain list of book
// maps a snapshot carried.
TEST(BookCatalogue, AsAPayloadItIsSharedAndReadsAsTheListOfBookMaps) {
    const std::vector<BookItem> books = sample_books();
    const BookCatalogueRef c = catalogue_of(books);
    const QVariant v = catalogue_variant(c);
    EXPECT_EQ(catalogue_in(v), c);
    EXPECT_EQ(catalogue_in(QVariant(v)), c);
    QVariantList expected;
    for (const BookItem& b : books) expected.append(book_to_variant_map(b));
    EXPECT_EQ(v.toList(), expected);
    EXPECT_EQ(c->to_variant_list(), expected);
    EXPECT_TRUE(v.canConvert<QVariantList>());
    // Anything else holds no catalogue; none stands for the empty one.
    EXPECT_EQ(catalogue_in(QVariant(expected)), nullptr);
    EXPECT_EQ(catalogue_in(QVariant()), nullptr);
    EXPECT_EQ(catalogue_in(catalogue_variant(nullptr)), BookCatalogue::empty());
    EXPECT_TRUE(catalogue_variant(nullptr).toList().isEmpty());
}

}  // namespace
}  // namespace vantoli
