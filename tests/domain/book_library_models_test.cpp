/*
 * Checks how loosely typed book entries, given as JSON or as Qt variants, become BookItem values
 * and are written back. Reading does the clean-up: it trims texts, converts numbers and booleans,
 * drops blank genres and chapters without an address, and throws TypeError for shapes it cannot
 * use. Writing changes nothing, so a value made by hand may differ after one trip through both,
 * while a value that was read comes back equal. The longest test holds the two ways of reading a
 * variant entry, direct and through JSON, to the same result.
 */
#include "vantoli/domain/book_library_models.h"

#include <gtest/gtest.h>

#include "support/qt_printers.h"

#include <QSet>
#include <QVariantHash>
#include <optional>
#include <QVariantList>

#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

using json = nlohmann::ordered_json;

// Even an entry without any key gets a usable id, the fixed word book, while the other members
// keep their defaults.
TEST(BookLibraryModels, EmptyEntryGivesDefaults) {
    const BookItem b = book_from_dict(json::object());
    EXPECT_EQ(b, BookItem{.book_id = "book"});
    EXPECT_EQ(b.uid, 0);
    EXPECT_TRUE(b.genres.isEmpty());
    EXPECT_TRUE(b.chapters.isEmpty());
}

TEST(BookLibraryModels, ReadsUid) {
    struct Case {
        json in;
        std::int64_t uid;
    };
    // Fractions are cut toward zero, so 7.9 gives 7 and -3.7 gives -3. Text must be a whole number
    // once trimmed, which is why "1.5" gives 0 although the number 1.5 would give 1. Values
    // outside the signed 64-bit range, such as 1e30 and 2^64 - 1, give 0 instead of wrapping
    // round.
    const Case cases[] = {
        {12, 12},
        {"12", 12},
        {" 12 ", 12},
        {"-4", -4},
        {7.9, 7},
        {-3.7, -3},
        {true, 1},
        {false, 0},
        {nullptr, 0},
        {"abc", 0},
        {"1.5", 0},
        {json::array({1}), 0},
        {json::object({{"a", 1}}), 0},
        {1e30, 0},
        {"", 0},
        {18446744073709551615ull, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(book_from_dict(json{{"uid", c.in}}).uid, c.uid) << c.in.dump();
    }
}

TEST(BookLibraryModels, BookIdFallsBackToTitleThenBook) {
    struct Case {
        json in;
        const char* book_id;
    };
    // The first of id, title and the word book that is not blank after trimming wins. A numeric id
    // of 0 counts as blank, as null does, whereas 42 becomes the text "42".
    const Case cases[] = {
        {{{"id", " b-1 "}, {"title", "T"}}, "b-1"},
        {{{"title", "  The Title  "}}, "The Title"},
        {{{"id", "   "}, {"title", " T "}}, "T"},
        {{{"id", 42}}, "42"},
        {{{"id", nullptr}, {"title", nullptr}}, "book"},
        {{{"id", 0}, {"title", ""}}, "book"},
    };
    for (const auto& c : cases) EXPECT_EQ(book_from_dict(c.in).book_id, c.book_id) << c.in.dump();
}

TEST(BookLibraryModels, TextConversion) {
    struct Case {
        json in;
        const char* out;
    };
    // Null, false, zero and empty containers all become empty text, so a stray 0 never shows up as
    // "0". Other numbers keep their kind: 5.0 stays "5.0" and is not shortened to "5". A filled
    // container is written as compact JSON. Trimming also removes the ideographic and the no-break
    // space, not just ASCII blanks.
    const Case cases[] = {
        {" Name\t", "Name"},
        {"\u3000Name\u00a0", "Name"},
        {"", ""},
        {nullptr, ""},
        {false, ""},
        {0, ""},
        {0.0, ""},
        {true, "True"},
        {42, "42"},
        {-7, "-7"},
        {1.5, "1.5"},
        {5.0, "5.0"},
        {1e16, "1e+16"},
        {json::array(), ""},
        {json::object(), ""},
        {json::array({1, "a"}), "[1,\"a\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(_as_str(c.in), c.out) << c.in.dump();
    // Every text key goes through the same conversion.
    const BookItem b = book_from_dict(json{{"author", " A "},
                                           {"description", 5},
                                           {"cover", true},
                                           {"reader", nullptr},
                                           {"duration", "10:00"},
                                           {"annotation_author", " x"},
                                           {"cover_artist", "y "},
                                           {"sound", 1.25},
                                           {"page_url", " http://p "}});
    EXPECT_EQ(b.author, "A");
    EXPECT_EQ(b.description, "5");
    EXPECT_EQ(b.cover, "True");
    EXPECT_EQ(b.reader, "");
    EXPECT_EQ(b.duration, "10:00");
    EXPECT_EQ(b.annotation_author, "x");
    EXPECT_EQ(b.cover_artist, "y");
    EXPECT_EQ(b.sound, "1.25");
    EXPECT_EQ(b.page_url, "http://p");
}

TEST(BookLibraryModels, ReadsGenres) {
    struct Case {
        json in;
        QStringList out;
    };
    // Blank and null items are dropped but duplicates stay, in their order. Items go through the
    // text conversion, so 5 becomes "5". An object contributes its keys and its values are
    // ignored. Null, zero and false mean no genres, whereas the bare values 5 and true are refused
    // in MalformedEntriesFail.
    const Case cases[] = {
        {json::array({" Fantasy ", "  ", nullptr, 5}), {"Fantasy", "5"}},
        {json::array({"a", "a", "b"}), {"a", "a", "b"}},
        // One text is one genre, not one genre per character.
        {" Science Fiction ", {"Science Fiction"}},
        {"   ", {}},
        {"", {}},
        {nullptr, {}},
        {0, {}},
        {false, {}},
        {json::object({{"Drama", 1}, {" Poetry ", 2}}), {"Drama", "Poetry"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(book_from_dict(json{{"genres", c.in}}).genres, c.out) << c.in.dump();
}

TEST(BookLibraryModels, ReadsChapters) {
    // The address decides whether an item counts: without one, or with a blank one, it is skipped
    // even if it has a title. With an address but no title, the address serves as title too. Empty
    // items of any kind are passed over, so these eight give three chapters.
    const json in = json::array({
        {{"title", " One "}, {"url", " http://h/1.mp3 "}},
        {{"title", ""}, {"url", "http://h/2.mp3"}},
        {{"title", "No address"}},
        {{"title", "Blank address"}, {"url", "   "}},
        nullptr,
        json::object(),
        json::array(),
        {{"url", "http://h/3.mp3"}, {"extra", 1}},
    });
    const BookItem b = book_from_dict(json{{"chapters", in}});
    const QList<BookChapter> want = {
        {"One", "http://h/1.mp3"},
        {"http://h/2.mp3", "http://h/2.mp3"},
        {"http://h/3.mp3", "http://h/3.mp3"},
    };
    EXPECT_EQ(b.chapters, want);
    // An empty or zero value in place of the list means no chapters; "abc" or 3 in the same place
    // throws.
    EXPECT_TRUE(book_from_dict(json{{"chapters", ""}}).chapters.isEmpty());
    EXPECT_TRUE(book_from_dict(json{{"chapters", 0}}).chapters.isEmpty());
}

TEST(BookLibraryModels, MalformedEntriesFail) {
    // One bad part fails the whole entry; no partly filled book is returned. Null is accepted as a
    // field or a chapter but not as the entry itself, and a chapter list holding [1] fails where
    // one holding [] is fine.
    const json bad[] = {
        json::array({1}),
        json("text"),
        json(nullptr),
        json{{"genres", 5}},
        json{{"genres", true}},
        json{{"chapters", 3}},
        json{{"chapters", true}},
        json{{"chapters", "abc"}},
        json{{"chapters", json::object({{"x", 1}})}},
        json{{"chapters", json::array({"text"})}},
        json{{"chapters", json::array({7})}},
        json{{"chapters", json::array({json::array({1})})}},
    };
    for (const auto& b : bad) EXPECT_THROW(book_from_dict(b), TypeError) << b.dump();
    EXPECT_THROW(book_from_dict(QVariant(QVariantList{1})), TypeError);
    EXPECT_THROW(book_from_dict(QVariant()), TypeError);
}

TEST(BookLibraryModels, WritesAllKeysInOrder) {
    // The whole text is compared because ordered_json keeps insertion order, so moving a key in
    // the writer breaks this test.
    EXPECT_EQ(book_to_dict(BookItem{}).dump(),
              R"({"uid":0,"id":"","title":"","author":"","genres":[],"description":"",)"
              R"("cover":"","reader":"","duration":"","annotation_author":"","cover_artist":"",)"
              R"("sound":"","page_url":"","chapters":[]})");
    const BookItem b{.uid = 7,
                     .book_id = "b7",
                     .title = "T",
                     .author = "A",
                     .genres = {"g1", "g2"},
                     .chapters = {{"c1", "u1"}, {"c2", "u2"}}};
    const json d = book_to_dict(b);
    EXPECT_EQ(d["genres"].dump(), R"(["g1","g2"])");
    EXPECT_EQ(d["chapters"].dump(), R"([{"title":"c1","url":"u1"},{"title":"c2","url":"u2"}])");
    EXPECT_EQ(d["uid"].get<std::int64_t>(), 7);
    // Texts are written as held: no trimming, no filtering.
    const BookItem raw{.title = " x ", .genres = {" "}, .chapters = {{"", ""}}};
    // The chapter without an address is written out here, though reading the result back would
    // drop it.
    const json r = book_to_dict(raw);
    EXPECT_EQ(r["title"], " x ");
    EXPECT_EQ(r["genres"].dump(), R"([" "])");
    EXPECT_EQ(r["chapters"].size(), 1u);
}

TEST(BookLibraryModels, RoundTripsAndNormalises) {
    const json entry = {
        {"uid", "15"},
        {"id", " x15 "},
        {"title", " Title "},
        {"author", "Au"},
        {"genres", json::array({"G", " ", "H"})},
        {"description", "D"},
        {"cover", "c.jpg"},
        {"reader", "R"},
        {"duration", "1:00:00"},
        {"sound", "S"},
        {"chapters", json::array({{{"title", "c1"}, {"url", "u1"}}, {{"url", "u2"}}})},
    };
    const BookItem first = book_from_dict(entry);
    // The first read has already cleaned the entry, so a second pass, through JSON or a variant
    // map, must find nothing left to change.
    EXPECT_EQ(book_from_dict(book_to_dict(first)), first);
    EXPECT_EQ(book_from_dict(QVariant(book_to_variant_map(first))), first);

    // Here the trip does change the value: the missing id is taken from the trimmed title, " g "
    // becomes "g", the blank genre goes, chapter {"", "u"} gets its address as title, and {"t",
    // ""} is lost for want of an address.
    const BookItem raw{.title = " T ", .genres = {" ", " g "}, .chapters = {{"", "u"}, {"t", ""}}};
    const BookItem norm = book_from_dict(book_to_dict(raw));
    EXPECT_EQ(norm,
              (BookItem{.book_id = "T", .title = "T", .genres = {"g"}, .chapters = {{"u", "u"}}}));
}

TEST(BookLibraryModels, VariantEntriesReadLikeJson) {
    const QVariantMap m{
        {"uid", 3.9},
        {"title", " T "},
        {"genres", QStringList{"a", " "}},
        {"chapters", QVariantList{QVariantMap{{"url", "u"}}, QVariant()}},
    };
    const BookItem b = book_from_dict(QVariant(m));
    EXPECT_EQ(
        b, (BookItem{
               .uid = 3, .book_id = "T", .title = "T", .genres = {"a"}, .chapters = {{"u", "u"}}}));
    const QVariantMap v = book_to_variant_map(b);
    EXPECT_EQ(v.size(), 14);
    EXPECT_EQ(v.value("uid").toLongLong(), 3);
    EXPECT_EQ(v.value("chapters").toList().value(0).toMap().value("title").toString(), "u");
}

// A map of plain texts is read without the JSON detour; a hash always takes it. Both must give
// the same book, or both fail, for every kind of entry.
TEST(BookLibraryModels, MapEntriesReadLikeTheSameEntryThroughJson) {
    // Half of a surrogate pair has no UTF-8 form, so a detour through JSON cannot carry it as it
    // is; the direct path has to end with the same text.
    const QString lone = QString(QChar(0xD800)) + "x";
    const QString pair = QString::fromUtf8("\xF0\x9F\x93\x96 book");
    const QVariantMap base{
        {"uid", 7},
        {"id", " b7 "},
        {"title", "  Title\t"},
        {"author", "Ann\u00a0"},
        {"genres", QVariantList{"Drama", " ", QVariant(), "Sea "}},
        {"description", QString("line\nnext") + QChar(0) + "end"},
        {"reader", ""},
        {"page_url", " https://x.example/p "},
        {"chapters", QVariantList{QVariantMap{{"url", " u1 "}}, QVariantMap{}, QVariant(),
                                  QVariantMap{{"title", "T2"}, {"url", "u2"}, {"extra", 1}},
                                  QVariantMap{{"title", "no url"}, {"url", "  "}}}},
    };
    // Each case differs from the base in one key, so a failing trace index points at a single
    // field.
    const auto with = [&base](const char* key, const QVariant& value) {
        QVariantMap m = base;
        m.insert(key, value);
        return m;
    };
    const QVariantMap cases[] = {
        base,
        QVariantMap{},
        with("title", pair),
        with("title", lone),
        with("id", QVariant()),
        with("id", "   "),
        with("author", 42),
        with("sound", true),
        with("uid", "12"),
        with("uid", 3.9),
        with("uid", true),
        with("uid", QVariant()),
        with("genres", QStringList{"a", "", "b"}),
        with("genres", "Drama"),
        with("genres", QVariantList{}),
        with("genres", 5),
        with("genres", QVariantList{"a", 3}),
        with("chapters", "x"),
        with("chapters", QVariantList{"x"}),
        with("chapters", QVariantList{false, QVariantMap{{"url", "u"}}}),
        with("chapters", QVariantList{QVariantMap{{"title", 5}, {"url", "u"}}}),
        with("chapters", QVariantList{QVariantMap{{"url", lone}}}),
        with("chapters", QVariantMap{{"url", "u"}}),
    };
    int i = 0;
    for (const QVariantMap& m : cases) {
        SCOPED_TRACE(i++);
        QVariantHash h;
        for (auto it = m.begin(); it != m.end(); ++it) h.insert(it.key(), it.value());
        // A failed read leaves its optional empty, so two failures compare equal and a single one
        // breaks both expectations. Only TypeError is caught; any other exception fails the test.
        std::optional<BookItem> direct, through_json;
        bool direct_failed = false, json_failed = false;
        try {
            direct = book_from_dict(QVariant(m));
        } catch (const TypeError&) {
            direct_failed = true;
        }
        try {
            through_json = book_from_dict(QVariant(h));
        } catch (const TypeError&) {
            json_failed = true;
        }
        EXPECT_EQ(direct_failed, json_failed);
        EXPECT_EQ(direct, through_json);
    }
}

TEST(BookLibraryModels, ValueSemantics) {
    const BookItem a{.uid = 1, .title = "T", .chapters = {{"c", "u"}}};
    const BookItem b{.uid = 1, .title = "T", .chapters = {{"c", "u"}}};
    const BookItem c{.uid = 1, .title = "T", .chapters = {{"c", "v"}}};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(qHash(a), qHash(b));
    // The set keeps two of the three: a and b are one value, while c differs only in a chapter's
    // address.
    EXPECT_EQ((QSet<BookItem>{a, b, c}).size(), 2);
    EXPECT_EQ(QVariant::fromValue(a).value<BookItem>(), a);
    EXPECT_EQ((BookChapter{"c", "u"}), (BookChapter{"c", "u"}));
}

}  // namespace
}  // namespace vantoli
