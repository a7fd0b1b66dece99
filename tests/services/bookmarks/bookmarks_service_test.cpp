// The bookmarks service on its own: records, the stored document read and written, and the
// operations the gateway calls.

#include "vantoli/services/bookmarks/bookmarks_service.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QVariantList>
#include <functional>
#include <string>

#include "support/qt_printers.h"
#include "support/stored_blobs.h"
#include "vantoli/core/errors.h"
#include "vantoli/services/bookmarks/bookmarks_bus_handler.h"

namespace vantoli {
namespace {

using Json = BookmarkJson;
// The value is 4294967295, as the stored documents below show. That is past the signed 32-bit
// range, so it is kept as a qlonglong and goes into a QVariant without being cut.
constexpr qlonglong LAST = BookmarksService::SPECIAL_LAST_PLAYING_ID;

// Each test gets a fresh bus and service. The bus must stay declared above the service, because
// members are initialised in that order and the service is created from the bus.
struct BookmarksServiceTest : ::testing::Test {
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::shared_ptr<BookmarksService> svc = BookmarksService::create(bus);
    // The body runs before the members are destroyed, so the handler is shut down while the bus
    // still exists, and the bus itself goes last.
    ~BookmarksServiceTest() override {
        svc->bus_handler().shutdown();
        bus->shutdown(1.0);
    }
    // Takes the lenient dictionary route, where values are converted. The stored blob has a
    // stricter reader of its own, reached through import_state_bytes and import_stored_state.
    bool import_dict(const std::string& text) { return svc->import_state_dict(Json::parse(text)); }
    // Gives the identifiers in list order and keeps duplicates, so a comparison with it checks
    // order and count as well as membership.
    std::vector<std::int64_t> ids() const {
        std::vector<std::int64_t> out;
        for (const Bookmark& b : svc->state.bookmarks) out.push_back(b.bookmark_id);
        return out;
    }
};

// Builds a snapshot as a caller would send it. The extra entries go in last, so one with the same
// key would replace the base value.
QVariantMap snap(qlonglong pid, qlonglong tid, double pos, const QVariantMap& extra = {}) {
    QVariantMap m{{"playlist_id", pid}, {"track_id", tid}, {"position", pos}};
    for (auto it = extra.cbegin(); it != extra.cend(); ++it) m.insert(it.key(), it.value());
    return m;
}

// ---------------------------------------------------------------- conversions

TEST(BookmarkConversions, WholeNumbersAndFractionsAsStoredDataHoldsThem) {
    struct Case {
        QVariant in;
        std::int64_t as_int;  // with default -1
        // The same input run through the 0 to 1 clamp. It has no caller's default: what cannot be
        // read as a number gives 0.0.
        double clamped;
    };
    // Integers are cut toward zero, so 3.9 gives 3 and -0.5 gives 0. Numbers outside the signed
    // 64-bit range, such as 1e30, fall back to the default -1, yet the clamp still reads them as
    // large and gives 1.0. NaN also clamps to 1.0, and the text "1e400" behaves like a huge
    // number, not like bad text.
    const Case cases[] = {
        {QVariant(7), 7, 1.0},
        {QVariant(3.9), 3, 1.0},
        {QVariant(-0.5), 0, 0.0},
        {QVariant(true), 1, 1.0},
        {QVariant(QString(" 12 ")), 12, 1.0},
        {QVariant(QString("0.25")), -1, 0.25},
        {QVariant(QString("1_000")), 1000, 1.0},
        {QVariant(QString("NaN")), -1, 1.0},
        {QVariant(QString("-inf")), -1, 0.0},
        {QVariant(QString("1e400")), -1, 1.0},
        {QVariant(QString("abc")), -1, 0.0},
        {QVariant(QString("")), -1, 0.0},
        {QVariant(), -1, 0.0},
        {QVariant(QVariantList{1}), -1, 0.0},
        {QVariant(1e30), -1, 1.0},
        {QVariant::fromValue<qulonglong>(18446744073709551615ULL), -1, 1.0},
        {QVariant(std::numeric_limits<double>::quiet_NaN()), -1, 1.0},
    };
    // The expected values 0.0, 0.25 and 1.0 are exact in binary, so the doubles can be compared
    // without a tolerance.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.toString().toStdString());
        EXPECT_EQ(_to_int(c.in, -1), c.as_int);
        EXPECT_EQ(_clamp_0_1(c.in), c.clamped);
    }
}

// ---------------------------------------------------------------- reading the stored document

// The dictionary form is read with the lenient conversions of every value a sender may give.
TEST_F(BookmarksServiceTest, TheDictionaryFormIsReadFieldByField) {
    // Taken before the import, so that a creation time filled in during the read can be told from
    // one that came with the document.
    const std::int64_t before = _now_ms();
    // The first five records have no identifier above 0 and are dropped, as are the two entries
    // that are not objects. Of the three records numbered 5, the one whose metadata is 17 is
    // dropped whole, while the other two both stay: this form does not remove duplicates. None of
    // this makes the import fail.
    ASSERT_TRUE(import_dict(R"({"version":1,"next_id":3,"bookmarks":[
        {"bookmark_id":0},{"bookmark_id":-3},{"bookmark_id":null},{"bookmark_id":"abc"},{"playlist_id":1},
        {"bookmark_id":"7","position":-0.5,"state":"","created_at":0},
        {"bookmark_id":3.9,"position":1.7,"state":" track_valid ","created_at":-1},
        {"bookmark_id":5,"position":"0.25","invalid_reason":"X","track_metadata":[["title","A"],["title","B"],[1,2]]},
        {"bookmark_id":5,"position":null,"track_metadata":17},
        {"bookmark_id":5,"position":"NaN","track_metadata":{"path":"/b/c.mp3","n":[1,{"k":null}]}},
        {"bookmark_id":10,"track_metadata":[]},
        "not a record", 42
    ]})"));
    // The order of the document is kept. "7" and 3.9 were converted to 7 and 3.
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{7, 3, 5, 5, 10}));
    const auto& b = svc->state.bookmarks;
    EXPECT_EQ(b[0].position, 0.0);
    EXPECT_EQ(b[0].state, "track_valid");
    // A creation time of 0 counts as absent and becomes the current time, whereas the -1 of the
    // next record is kept as it is.
    EXPECT_GE(b[0].created_at, before);
    EXPECT_EQ(b[1].position, 1.0);
    EXPECT_EQ(b[1].state, " track_valid ");  // reading never trims
    EXPECT_EQ(b[1].created_at, -1);
    EXPECT_EQ(b[2].position, 0.25);
    EXPECT_EQ(b[2].invalid_reason, "X");
    // A list of pairs is read like a dictionary: the later "title" replaces the earlier one, and
    // the number 1 used as a key becomes the text "1".
    EXPECT_EQ(b[2].track_metadata, Json::parse(R"({"title":"B","1":2})"));
    EXPECT_EQ(b[3].position, 1.0);  // NaN
    EXPECT_EQ(b[3].track_metadata["n"][1]["k"], nullptr);
    // An empty list is an empty set of pairs, so it turns into an empty object and the record
    // stays.
    EXPECT_TRUE(b[4].track_metadata.is_object() && b[4].track_metadata.empty());
    // The stored next id is below the largest identifier.
    EXPECT_EQ(svc->state.next_id, 11);
    EXPECT_FALSE(svc->state.last_playing_bookmark);
}

// The next id ends up as the stored value or one more than the largest identifier in the list,
// whichever is higher, and at least 1.
TEST_F(BookmarksServiceTest, NextIdAndResumePointOfTheDictionaryForm) {
    struct Case {
        std::string doc;
        std::int64_t next_id;
        std::optional<std::int64_t> resume_id;
    };
    // An unreadable next id with bookmark 4 in the list gives 5. The resume point plays no part in
    // the numbering: with 99999 there and 2 in the list, the next id is 3. A resume identifier
    // that is 0 or missing becomes the special one, and a list that is not made of pairs gives no
    // resume point.
    const Case cases[] = {
        {R"({"next_id":50,"bookmarks":[{"bookmark_id":10}]})", 50, std::nullopt},
        {R"({"bookmarks":[]})", 1, std::nullopt},
        {R"({"next_id":0})", 1, std::nullopt},
        {R"({"next_id":"x","bookmarks":[{"bookmark_id":4}]})", 5, std::nullopt},
        {R"({"last_playing_bookmark":{"bookmark_id":0}})", 1, LAST},
        {R"({"last_playing_bookmark":{"bookmark_id":12}})", 1, 12},
        {R"({"last_playing_bookmark":{}})", 1, LAST},
        {R"({"last_playing_bookmark":[1,2]})", 1, std::nullopt},
        {R"({"last_playing_bookmark":{"bookmark_id":99999},"bookmarks":[{"bookmark_id":2}]})", 3, 99999},
    };
    // All cases share one service. That works because a successful import replaces the whole
    // state, so a resume point from one case does not reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        ASSERT_TRUE(import_dict(c.doc));
        EXPECT_EQ(svc->state.next_id, c.next_id);
        // Stops the test on a mismatch, because the lines after it dereference the optional.
        ASSERT_EQ(svc->state.last_playing_bookmark.has_value(), c.resume_id.has_value());
        if (c.resume_id) {
            EXPECT_EQ(svc->state.last_playing_bookmark->bookmark_id, *c.resume_id);
        }
    }
    // An empty object as the resume point gives its defaults.
    ASSERT_TRUE(import_dict(R"({"last_playing_bookmark":{}})"));
    // This refers into the service's state, so it must not be used after another import.
    const Bookmark& r = *svc->state.last_playing_bookmark;
    EXPECT_EQ(r.playlist_id, 0);
    EXPECT_EQ(r.track_id, 0);
    EXPECT_EQ(r.position, 0.0);
    EXPECT_EQ(r.state, "track_valid");
    EXPECT_EQ(r.invalid_reason, "");
    EXPECT_GT(r.created_at, 0);
}

TEST_F(BookmarksServiceTest, ImportOutcomesAndWhatStateTheyLeave) {
    // Next id 4 and one bookmark numbered 3 with track 9. It holds no resume point, so each case
    // adds one itself.
    const QByteArray good = test::stored_bookmarks(4, {test::stored_bookmark(3, 9)});
    struct Case {
        const char* name;
        QByteArray blob;
        bool ok;
        std::vector<std::int64_t> ids_after;  // the good state was loaded before
        bool resume_after;
    };
    // There are three outcomes. An empty blob is a valid empty state. Text that does not parse
    // fails and leaves the loaded state alone. Text that parses but has the wrong shape fails and
    // also clears the state. Unlike the dictionary form, a next id of 0 or "4" is refused here,
    // not repaired.
    const Case cases[] = {
        {"empty blob resets", QByteArray(), true, {}, false},
        {"not JSON keeps the state", "{\"version\":2,", false, {3}, true},
        {"0xFF outside a text is not JSON", QByteArray("\xff{}", 3), false, {3}, true},
        // The writer writes one map: anything else is no state it wrote, and leaves none.
        {"top-level array", "[1,2]", false, {}, false},
        {"top-level number", "17", false, {}, false},
        {"bookmarks a number", R"({"next_id":1,"bookmarks":5})", false, {}, false},
        {"bookmarks a text", R"({"next_id":1,"bookmarks":"abc"})", false, {}, false},
        {"no bookmarks", R"({"next_id":1})", false, {}, false},
        {"no next identifier", R"({"bookmarks":[]})", false, {}, false},
        {"a next identifier of 0", R"({"next_id":0,"bookmarks":[]})", false, {}, false},
        {"a next identifier as text", R"({"next_id":"4","bookmarks":[]})", false, {}, false},
        {"a next identifier past 64 bits", R"({"next_id":123456789012345678901234567890,"bookmarks":[]})", false, {},
         false},
        // The resume point alone is dropped; the list stays and counts as read.
        {"unreadable resume point", test::stored_bookmarks(9, {test::stored_bookmark(8)}, R"({"track_metadata":17})"),
         true, {8}, false},
        {"identifiers past 64 bits",
         test::stored_bookmarks(7, {test::stored_bookmark(6).replace("\"bookmark_id\":6", "\"bookmark_id\":123456789012345678901234567890"),
                                    test::stored_bookmark(6).replace("1700000000000", "-99999999999999999999999"),
                                    test::stored_bookmark(5)}),
         true, {5}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Loaded again for each case, because the case before may have cleared the list. The
        // update that follows gives the state a resume point, so a kept state can be told from a
        // cleared one in both parts.
        ASSERT_TRUE(svc->import_state_bytes(good));
        svc->update_last_playing(snap(1, 2, 0.5));
        EXPECT_EQ(svc->import_state_bytes(c.blob), c.ok);
        EXPECT_EQ(ids(), c.ids_after);
        EXPECT_EQ(svc->state.last_playing_bookmark.has_value(), c.resume_after);
    }
}

TEST_F(BookmarksServiceTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    // Bookmark 2 is loaded first so that a refusal can be seen to leave it in place. The nested
    // documents carry bookmark 1 instead.
    ASSERT_TRUE(svc->import_state_bytes(test::stored_bookmarks(3, {test::stored_bookmark(2)})));
    // Puts the nesting under one metadata key of an otherwise ordinary document. With an empty
    // closing text the brackets stay open, so the reader meets the full depth before it can find
    // the end missing.
    const auto nested = [](const std::string& open, const std::string& close, int depth) {
        std::string inside;
        for (int i = 0; i < depth; ++i) inside += open;
        for (int i = 0; i < depth && !close.empty(); ++i) inside += close;
        return test::stored_bookmarks(2, {test::stored_bookmark(1).replace(
                                             "\"track_metadata\":{}", "\"track_metadata\":{\"x\":" + QByteArray::fromStdString(inside) + "}")});
    };
    // Arrays and objects are both tried, since a parser may descend into each by a separate path.
    for (const char* open : {"[", "{\"a\":"}) {
        EXPECT_FALSE(svc->import_state_bytes(nested(open, "", 100000)));
        EXPECT_EQ(ids(), std::vector<std::int64_t>{2});
    }
    // Nesting that this program can itself write is read, and written back as it was.
    const QByteArray fine = nested("[", "]", 100);
    // A hundred closed levels pass, and the export must match byte for byte, so the nesting is
    // neither flattened nor cut short.
    EXPECT_TRUE(svc->import_state_bytes(fine));
    EXPECT_EQ(svc->export_state_bytes(), fine);
}

// ---------------------------------------------------------------- writing

TEST_F(BookmarksServiceTest, TheStoredDocumentIsCompactAndOrdered) {
    // A fresh service already writes all four keys. Numbering starts at 1, and a missing resume
    // point is written as null, not left out.
    EXPECT_EQ(svc->export_state_bytes(), QByteArray(R"({"version":2,"next_id":1,"bookmarks":[],"last_playing_bookmark":null})"));

    Bookmark b;
    b.bookmark_id = 4;
    b.playlist_id = 2;
    b.track_id = 30;
    // A whole number here must still be written as 1.0, which marks it as a floating-point value
    // in the document.
    b.position = 1.0;
    // The keys are out of alphabetical order on purpose: the writer has to keep title, z, a as
    // they came.
    b.track_metadata = Json::parse(R"({"title":"Глава 1","z":1,"a":[0.5,true,null]})");
    b.state = "track_not_valid";
    b.invalid_reason = QString("q\"\\\b\f\n\r\t") + QChar(0x01) + QChar(0x1f) + QChar(0x7f);
    b.created_at = 1700000000123;
    Bookmark r = b;
    r.bookmark_id = LAST;
    // The sum is not exactly 0.3. The writer must give enough digits, 0.30000000000000004, for
    // reading to restore the same double.
    r.position = 0.1 + 0.2;
    r.track_metadata = Json::object();
    r.state = "track_valid";
    r.invalid_reason = "";
    svc->state.bookmarks = {b};
    svc->state.last_playing_bookmark = r;
    svc->state.next_id = 0;  // written as 1
    // Raw literals keep the backslashes as the document has them. The 0x7f byte sits in an
    // ordinary literal because a raw one would not interpret the escape.
    const QByteArray expected = QString::fromUtf8(
                                    R"({"version":2,"next_id":1,"bookmarks":[{"bookmark_id":4,"playlist_id":2,"track_id":30,"position":1.0,)"
                                    R"("track_metadata":{"title":"Глава 1","z":1,"a":[0.5,true,null]},"state":"track_not_valid",)"
                                    R"("invalid_reason":"q\"\\\b\f\n\r\t\u0001\u001f)"
                                    "\x7f"
                                    R"(","created_at":1700000000123}],"last_playing_bookmark":{"bookmark_id":4294967295,"playlist_id":2,)"
                                    R"("track_id":30,"position":0.30000000000000004,"track_metadata":{},"state":"track_valid",)"
                                    R"("invalid_reason":"","created_at":1700000000123}})")
                                    .toUtf8();
    const QByteArray written = svc->export_state_bytes();
    EXPECT_EQ(written, expected);

    // Read back, it is the same state.
    svc->state.next_id = 9;
    // Both exports are taken before the import, because the import replaces the state they
    // describe.
    const QByteArray again = svc->export_state_bytes();
    const QVariantMap before = svc->export_state_dict();
    ASSERT_TRUE(svc->import_state_bytes(again));
    EXPECT_EQ(svc->export_state_dict(), before);
    EXPECT_EQ(svc->export_state_bytes(), again);
}

TEST_F(BookmarksServiceTest, MetadataWithoutAJsonFormIsWrittenAsNull) {
    // A byte array and a date have no JSON form. Each becomes null in its own place, also inside a
    // list, so the rest of the metadata survives. The keys come out sorted because QVariantMap
    // orders them.
    const QVariantMap md{{"title", "T"}, {"cover", QByteArray("\x89PNG")}, {"when", QVariant::fromValue(QDate(2020, 1, 1))},
                         {"list", QVariantList{1, QByteArray("x")}}};
    svc->create(snap(1, 2, 0.5, {{"track_metadata", md}}));
    const QByteArray blob = svc->export_state_bytes();
    // Empty bytes are how the service reports a failed write, so this shows that such metadata
    // does not make the whole export fail.
    ASSERT_FALSE(blob.isEmpty());
    // Only the metadata part is compared, since the creation time differs from run to run.
    EXPECT_TRUE(blob.contains(R"("track_metadata":{"cover":null,"list":[1,null],"title":"T","when":null})")) << blob.toStdString();
}

// ---------------------------------------------------------------- operations

TEST_F(BookmarksServiceTest, CreateNumbersNewestFirstAndUsesUpIdsOfFailedCreates) {
    const std::int64_t before = _now_ms();
    // The snapshot's own identifier 77 is ignored as well: the service numbers bookmarks itself,
    // starting at 1.
    const Bookmark b1 = svc->create(snap(1, 10, 0.25, {{"created_at", 5}, {"bookmark_id", 77}}));
    EXPECT_EQ(b1.bookmark_id, 1);
    EXPECT_GE(b1.created_at, before);  // the snapshot's time is ignored
    EXPECT_EQ(svc->state.next_id, 2);
    // An empty map is accepted and gives a bookmark of defaults, put at the front of the list.
    svc->create(QVariantMap());
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(svc->state.bookmarks[0].playlist_id, 0);
    EXPECT_EQ(svc->state.bookmarks[0].state, "track_valid");

    // The identifier is taken before the snapshot is converted. With 1 and 2 in use, these two
    // failures consume 3 and 4, so the next bookmark is 5.
    EXPECT_THROW(svc->create(snap(1, 1, 0, {{"track_metadata", 17}})), TypeError);
    EXPECT_THROW(svc->create(QVariant("text")), TypeError);
    EXPECT_EQ(svc->create(snap(1, 1, 0)).bookmark_id, 5);

    // A next id below 1 is treated as 1, and the counter then moves on to 2.
    for (std::int64_t broken : {0, -5}) {
        svc->state.next_id = broken;
        EXPECT_EQ(svc->create(QVariantMap()).bookmark_id, 1);
        EXPECT_EQ(svc->state.next_id, 2);
    }
}

TEST_F(BookmarksServiceTest, SnapshotFieldsAreConvertedAndTrimmed) {
    // Snapshots go through the same lenient conversions as the dictionary form: 4.8 becomes 4, and
    // the position "2" is clamped to 1.0. They differ in that state and reason are trimmed.
    const Bookmark b = svc->create(QVariantMap{{"playlist_id", "3"},
                                               {"track_id", 4.8},
                                               {"position", "2"},
                                               {"state", "  track_not_valid "},
                                               {"invalid_reason", " TRACK_NOT_FOUND "},
                                               {"track_metadata", QVariantList{QVariant(QVariantList{"path", "/a.mp3"})}}});
    EXPECT_EQ(b.playlist_id, 3);
    EXPECT_EQ(b.track_id, 4);
    EXPECT_EQ(b.position, 1.0);
    EXPECT_EQ(b.state, "track_not_valid");
    EXPECT_EQ(b.invalid_reason, "TRACK_NOT_FOUND");
    EXPECT_EQ(b.track_metadata, Json::parse(R"({"path":"/a.mp3"})"));
    // Trimming comes before the default is chosen, so a state of blanks counts as empty.
    EXPECT_EQ(svc->create(QVariantMap{{"state", "   "}}).state, "track_valid");
}

TEST_F(BookmarksServiceTest, UpdateAndDeleteWorkOnTheListOnly) {
    svc->create(snap(1, 1, 0.1));
    svc->create(snap(1, 2, 0.2));
    svc->create(snap(1, 3, 0.3));
    svc->update_last_playing(snap(9, 9, 0.9));
    // The newest bookmark comes first, so the list is 3, 2, 1 and index 1 is bookmark 2.
    const std::int64_t created = svc->state.bookmarks[1].created_at;
    // Makes bookmark 2 invalid first, so that the update can be seen to reset both the state and
    // the reason.
    svc->invalidate(2, "TRACK_NOT_FOUND");

    // The identifier may come as text. The record is rewritten where it stands, keeping its
    // position in the list and its creation time.
    const auto updated = svc->update("2", snap(5, 6, 0.75));
    ASSERT_TRUE(updated);
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{3, 2, 1}));
    EXPECT_EQ(svc->state.bookmarks[1].track_id, 6);
    EXPECT_EQ(svc->state.bookmarks[1].created_at, created);
    EXPECT_EQ(svc->state.bookmarks[1].state, "track_valid");  // the snapshot had no state
    EXPECT_EQ(svc->state.bookmarks[1].invalid_reason, "");

    // The special identifier is refused although a resume point exists at this moment: that one is
    // changed through update_last_playing.
    EXPECT_FALSE(svc->update(LAST, snap(1, 1, 0)));
    EXPECT_FALSE(svc->update(0, snap(1, 1, 0)));
    EXPECT_FALSE(svc->update(42, snap(1, 1, 0)));
    // Bad metadata throws before the record is touched, so track 6 from the earlier update is
    // still there.
    EXPECT_THROW(svc->update(2, snap(1, 1, 0, {{"track_metadata", "x"}})), TypeError);
    EXPECT_EQ(svc->state.bookmarks[1].track_id, 6);

    EXPECT_FALSE(svc->delete_bookmark(LAST));
    EXPECT_FALSE(svc->delete_bookmark(0));
    EXPECT_FALSE(svc->delete_bookmark(-1));
    EXPECT_FALSE(svc->delete_bookmark(42));
    EXPECT_TRUE(svc->state.last_playing_bookmark);

    // Duplicates from a sent dictionary all go.
    ASSERT_TRUE(import_dict(R"({"bookmarks":[{"bookmark_id":5},{"bookmark_id":4},{"bookmark_id":5}]})"));
    // The double 5.0 converts to 5, and both records with that number are removed in one call.
    EXPECT_TRUE(svc->delete_bookmark(QVariant(5.0)));
    EXPECT_EQ(ids(), std::vector<std::int64_t>{4});
}

TEST_F(BookmarksServiceTest, ClearKeepsTheResumePointAndTheNumbering) {
    svc->create(snap(1, 1, 0.1));
    svc->create(snap(1, 2, 0.2));
    svc->update_last_playing(snap(3, 4, 0.5));
    svc->clear();
    EXPECT_TRUE(ids().empty());
    EXPECT_TRUE(svc->state.last_playing_bookmark);
    // Identifiers 1 and 2 are not given out again after clearing, so an old reference cannot land
    // on a new bookmark.
    EXPECT_EQ(svc->create(snap(1, 1, 0)).bookmark_id, 3);
}

TEST_F(BookmarksServiceTest, TheResumePointIsReplacedWholeOrRemoved) {
    svc->update_last_playing(snap(3, 4, 0.5));
    // Marks the resume point invalid so that the next update shows a full replacement: nothing of
    // the old state may carry over.
    svc->invalidate(LAST, "BAD_BOOKMARK");
    const auto r = svc->update_last_playing(snap(3, 5, 0.6));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bookmark_id, LAST);
    EXPECT_EQ(svc->state.last_playing_bookmark->state, "track_valid");
    EXPECT_EQ(svc->state.last_playing_bookmark->track_id, 5);
    // An empty map means there is nothing to resume, and so does a null value below. Both remove
    // the resume point and return no bookmark.
    EXPECT_FALSE(svc->update_last_playing(QVariantMap()));
    EXPECT_FALSE(svc->state.last_playing_bookmark);
    svc->update_last_playing(snap(3, 4, 0.5));
    EXPECT_FALSE(svc->update_last_playing(QVariant()));
    EXPECT_FALSE(svc->state.last_playing_bookmark);
}

TEST_F(BookmarksServiceTest, ResolveInvalidateAndRestore) {
    EXPECT_EQ(svc->resolve(LAST), nullptr);
    svc->create(snap(1, 1, 0.1));
    svc->create(snap(1, 2, 0.2));
    svc->create(snap(1, 3, 0.3));
    // Zero, negative and unreadable identifiers resolve to nothing.
    for (const QVariant& id : {QVariant(-1), QVariant(0), QVariant("x")}) EXPECT_EQ(svc->resolve(id), nullptr);
    for (const QVariant& id : {QVariant("3"), QVariant(3.7)}) {
        ASSERT_NE(svc->resolve(id), nullptr);
        EXPECT_EQ(svc->resolve(id)->track_id, 3);
    }

    // The returned pointer leads to the record in the list itself. It stays usable below because
    // the list is neither grown nor shrunk after this.
    Bookmark* b = svc->invalidate(3, "  TRACK_NOT_FOUND ");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->state, "track_not_valid");
    EXPECT_EQ(b->invalid_reason, "TRACK_NOT_FOUND");
    // A null result also means that nothing changed. Repeating the same reason is no change, while
    // the different reason on the next line is one.
    EXPECT_EQ(svc->invalidate(3, "TRACK_NOT_FOUND"), nullptr);
    EXPECT_NE(svc->invalidate(3, "RESOLVE_FAILED"), nullptr);
    EXPECT_EQ(svc->resolve(3), b);  // an invalid bookmark still resolves
    EXPECT_EQ(svc->invalidate(0, "X"), nullptr);
    EXPECT_EQ(svc->invalidate(42, "X"), nullptr);

    ASSERT_NE(svc->restore(3), nullptr);
    EXPECT_EQ(b->state, "track_valid");
    EXPECT_EQ(b->invalid_reason, "");
    EXPECT_EQ(svc->restore(3), nullptr);
    // The state is already valid here, but a leftover reason alone is enough for restore to act
    // and report a change.
    svc->state.bookmarks[0].invalid_reason = "stale";
    EXPECT_NE(svc->restore(3), nullptr);

    // The special identifier always means the resume point, also when a list entry holds it.
    svc->state.bookmarks[0].bookmark_id = LAST;
    // There is no resume point yet, so the special identifier finds nothing even though the first
    // list entry now carries it.
    EXPECT_EQ(svc->resolve(LAST), nullptr);
    EXPECT_EQ(svc->invalidate(LAST, "X"), nullptr);
    svc->update_last_playing(snap(7, 8, 0.5));
    ASSERT_NE(svc->invalidate(LAST, "BAD_BOOKMARK"), nullptr);
    EXPECT_EQ(svc->state.last_playing_bookmark->state, "track_not_valid");
    EXPECT_EQ(svc->state.bookmarks[0].state, "track_valid");
}

TEST_F(BookmarksServiceTest, TheStateDictionaryFollowsEveryChangeOfARecord) {
    // These are numbered 1 to 3, with the newest first, so index 2 in the changes below is this
    // bookmark, "One".
    svc->create(snap(1, 1, 0.1, {{"track_metadata", QVariantMap{{"title", "One"}}}}));
    svc->create(snap(1, 2, 0.2));
    svc->create(snap(1, 3, 0.3));
    // to_dict on the state is the reference. The service's export must agree with it even after
    // edits made straight on the records, which pass through no method of the service.
    EXPECT_EQ(svc->export_state_dict(), svc->state.to_dict());
    // Changes through the operations and straight on the records, then the same id reused.
    const std::function<void()> changes[] = {
        [&] { svc->invalidate(2, "TRACK_NOT_FOUND"); },
        [&] { svc->state.bookmarks[2].track_metadata["title"] = "Renamed"; },
        [&] { svc->state.bookmarks[0].position = 0.9; },
        [&] { svc->delete_bookmark(1); },
        [&] { svc->state.bookmarks[1].bookmark_id = 3; },
        [&] { svc->update_last_playing(snap(5, 6, 0.5)); },
    };
    // The changes build on each other, so their order matters. Once bookmark 1 is deleted the list
    // is 3, 2, and giving index 1 the number 3 makes two records share an identifier.
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        changes[i]();
        EXPECT_EQ(svc->export_state_dict(), svc->state.to_dict());
    }
}

// ---------------------------------------------------------------- a blob that cannot be read

// What the state file held is read as far as it can be, as the writer writes it: a record or a
// resume point holding a value the writer never writes (a number out of range or past the double
// range, a value of another kind, a key missing, a text that is not UTF-8, an identifier given
// twice) is left out alone and named, so that storage keeps a copy of the blob and the listener
// hears what was lost; a document the writer would not write at all is damaged.
TEST_F(BookmarksServiceTest, AStoredBlobIsReadAsFarAsItCanBeAndWhatWasLeftOutIsNamed) {
    const QByteArray resume = test::stored_bookmark(LAST, 9);
    const QByteArray real = test::stored_bookmarks(6, {test::stored_bookmark(5, 50), test::stored_bookmark(4, 40),
                                                       test::stored_bookmark(3, 30)},
                                                   resume);
    {
        // The hand-made document is the writer's own.
        ASSERT_EQ(svc->import_stored_state(real).outcome, BlobRead::Outcome::Read);
        // Byte equality matters for the cases below: they edit the document by searching for exact
        // text, which works only if it is laid out as the writer does it.
        EXPECT_EQ(svc->export_state_bytes(), real);
    }
    // Changes of one value in bookmark 4, in the resume point, or in the document.
    const auto in4 = [&real](const QByteArray& from, const QByteArray& to) {
        // Cuts out bookmark 4 first, so that a fragment shared by all records, such as the
        // position, is changed in that one only.
        const QByteArray record = test::stored_bookmark(4, 40);
        // Catches a case whose search text is absent or occurs twice, which would otherwise test
        // something other than its name says.
        EXPECT_EQ(record.count(from), 1) << from.toStdString();
        QByteArray out = real;
        return out.replace(record, QByteArray(record).replace(from, to));
    };
    const auto in_resume = [&real, &resume](const QByteArray& to) { return QByteArray(real).replace(resume, to); };
    struct Case {
        const char* name;
        QByteArray blob;
        BlobRead::Outcome outcome;
        // What was left out: a count under "records" and a flag under "resume_point". It is empty
        // when everything was read, and also for a damaged document.
        QVariantMap lost;
        std::vector<std::int64_t> ids;
        bool resume;
    };
    const QVariantMap one{{"records", 1}};
    const QVariantMap resume_lost{{"resume_point", true}};
    constexpr auto Read = BlobRead::Outcome::Read;
    constexpr auto Damaged = BlobRead::Outcome::Damaged;
    // Values that the dictionary form would convert are refused here: an identifier of "4" or 4.5,
    // a position of 1.5, or an empty state costs the record. When bookmark 4 is renumbered 5, the
    // first 5 stays and the second is dropped. A next id of 6.0 is no integer, and since the
    // numbering belongs to the whole document, the document is damaged.
    const Case cases[] = {
        {"whole", real, Read, {}, {5, 4, 3}, true},
        {"a position past the double range", in4("\"position\":0.5", "\"position\":1e400"), Read, one, {5, 3}, true},
        {"a position past 1", in4("\"position\":0.5", "\"position\":1.5"), Read, one, {5, 3}, true},
        {"a position below 0", in4("\"position\":0.5", "\"position\":-0.5"), Read, one, {5, 3}, true},
        {"a position of NaN", in4("\"position\":0.5", "\"position\":NaN"), Read, one, {5, 3}, true},
        {"a position as text", in4("\"position\":0.5", "\"position\":\"0.5\""), Read, one, {5, 3}, true},
        {"a position of null", in4("\"position\":0.5", "\"position\":null"), Read, one, {5, 3}, true},
        {"no position", in4("\"position\":0.5,", ""), Read, one, {5, 3}, true},
        {"an identifier as text", in4("\"bookmark_id\":4", "\"bookmark_id\":\"4\""), Read, one, {5, 3}, true},
        {"an identifier with a fraction", in4("\"bookmark_id\":4", "\"bookmark_id\":4.5"), Read, one, {5, 3}, true},
        {"an identifier of 0", in4("\"bookmark_id\":4", "\"bookmark_id\":0"), Read, one, {5, 3}, true},
        {"an identifier given twice", in4("\"bookmark_id\":4", "\"bookmark_id\":5"), Read, one, {5, 3}, true},
        {"a track as a boolean", in4("\"track_id\":40", "\"track_id\":true"), Read, one, {5, 3}, true},
        {"a playlist past 64 bits", in4("\"playlist_id\":1", "\"playlist_id\":18446744073709551616"), Read, one,
         {5, 3}, true},
        {"metadata as a list of pairs", in4("\"track_metadata\":{}", "\"track_metadata\":[[\"title\",\"A\"]]"), Read,
         one, {5, 3}, true},
        {"metadata holding Infinity", in4("\"track_metadata\":{}", "\"track_metadata\":{\"d\":Infinity}"), Read, one,
         {5, 3}, true},
        {"metadata that is not UTF-8", in4("\"track_metadata\":{}", "\"track_metadata\":{\"title\":\"a\xff\"}"), Read,
         one, {5, 3}, true},
        {"a state that is empty", in4("\"state\":\"track_valid\"", "\"state\":\"\""), Read, one, {5, 3}, true},
        {"a state as a number", in4("\"state\":\"track_valid\"", "\"state\":1"), Read, one, {5, 3}, true},
        {"a failure code that is not UTF-8", in4("\"invalid_reason\":\"\"", "\"invalid_reason\":\"\xc3\""), Read, one,
         {5, 3}, true},
        {"a creation time as a fraction", in4("1700000000000", "1700000000000.5"), Read, one, {5, 3}, true},
        {"a resume point past the double range", in_resume(QByteArray(resume).replace("0.5", "2e308")), Read,
         resume_lost, {5, 4, 3}, false},
        {"a resume point of another kind", in_resume("[1]"), Read, resume_lost, {5, 4, 3}, false},
        {"a resume point of identifier 0", in_resume(QByteArray(resume).replace("4294967295", "0")), Read,
         resume_lost, {5, 4, 3}, false},
        {"both",
         QByteArray(in4("\"position\":0.5", "\"position\":7")).replace(resume, "{}"), Read,
         {{"records", 1}, {"resume_point", true}}, {5, 3}, false},
        {"not JSON", real.left(real.size() - 1), Damaged, {}, {}, false},
        {"no list", QByteArray(real).replace("\"bookmarks\":[", "\"bookmarks\":5,\"x\":["), Damaged, {}, {}, false},
        {"a next identifier of another kind", QByteArray(real).replace("\"next_id\":6", "\"next_id\":6.0"), Damaged, {},
         {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from an empty list, so that records left by the case before cannot be
        // mistaken for ones that were read.
        ASSERT_TRUE(svc->import_state_bytes(test::stored_bookmarks(1, {})));
        const BlobRead read = svc->import_stored_state(c.blob);
        EXPECT_EQ(read.outcome, c.outcome);
        EXPECT_EQ(read.lost, c.lost);
        EXPECT_EQ(ids(), c.ids);
        EXPECT_EQ(svc->state.last_playing_bookmark.has_value(), c.resume);
        // Storage must keep a copy whenever something would otherwise be lost: for a damaged
        // document, and for a readable one with parts left out.
        EXPECT_EQ(read.owes_copy(), c.outcome == BlobRead::Outcome::Damaged || !c.lost.isEmpty());
        if (c.outcome == Read) {
            // What was read is what the writer writes of it, and reads back whole.
            const QByteArray again = svc->export_state_bytes();
            // After one pass the loss is settled: the exported document reads whole and no longer
            // owes a copy.
            EXPECT_TRUE(svc->import_stored_state(again).read_whole());
            EXPECT_EQ(svc->export_state_bytes(), again);
        }
    }
}

// The blob it could not read is not the service's to keep (storage keeps a copy of it): what
// it exports from then on is its own state, the resume point the program writes included.
TEST_F(BookmarksServiceTest, AfterAnUnreadableBlobTheServiceExportsItsOwnState) {
    // Text that does not parse, a document without a usable list, and one that can be read but
    // loses both its incomplete record and its resume point.
    const std::vector<QByteArray> unreadable = {
        "not json at all",
        R"({"bookmarks":5})",
        R"({"bookmarks":[{"bookmark_id":1}],"last_playing_bookmark":{"track_metadata":17}})",
    };
    for (const QByteArray& blob : unreadable) {
        SCOPED_TRACE(blob.toStdString());
        EXPECT_TRUE(svc->import_stored_state(blob).owes_copy());
        svc->update_last_playing(snap(3, 4, 0.5));
        const QByteArray now = svc->export_state_bytes();
        // Comparing with the writer's direct output shows that nothing of the unreadable blob is
        // carried into the export.
        EXPECT_EQ(now, write_bookmarks_blob(svc->state));
        EXPECT_TRUE(now.contains(R"("last_playing_bookmark":{"bookmark_id":4294967295,"playlist_id":3,"track_id":4,)"))
            << now.toStdString();
    }
}

TEST_F(BookmarksServiceTest, AWriterThatFailsGivesEmptyBytesAndKeepsTheLastGoodBlob) {
    auto own_bus = std::make_shared<EventBus>();
    // The writer captures this flag by reference, so setting it later makes the same service fail.
    // It is declared before the service and therefore outlives it.
    bool fail = false;
    BookmarksServiceOptions opts;
    opts.blob_writer = [&fail](const BookmarksState& s) -> QByteArray {
        if (fail) throw std::runtime_error("no room");
        return write_bookmarks_blob(s);
    };
    auto own = BookmarksService::create(own_bus, opts);
    const QByteArray imported = test::stored_bookmarks(2, {test::stored_bookmark(1)});
    ASSERT_TRUE(own->import_state_bytes(imported));
    // A successful import sets the last good blob too, not just a successful export.
    EXPECT_EQ(own->last_blob(), imported);
    const QByteArray written = own->export_state_bytes();
    EXPECT_EQ(own->last_blob(), written);
    fail = true;
    // Changes the state first, so that a successful write would give different bytes and the old
    // blob can be recognised below.
    own->create(snap(1, 1, 0));
    // The writer's exception does not reach the caller: the export gives empty bytes instead.
    EXPECT_TRUE(own->export_state_bytes().isEmpty());
    EXPECT_EQ(own->last_blob(), written);
    // The fixture's destructor looks after its own pair only, so this service and bus are shut
    // down here, in the same order.
    own->bus_handler().shutdown();
    own_bus->shutdown(1.0);
}

}  // namespace
}  // namespace vantoli
