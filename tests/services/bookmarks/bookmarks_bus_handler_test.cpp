// The bookmarks gateway on a real bus with the real service: every request's answers and events,
// its bad payloads, the bounded queue and shutdown.

#include "vantoli/services/bookmarks/bookmarks_bus_handler.h"

#include <gtest/gtest.h>

#include <QVariantList>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "support/bus_tap.h"
#include "support/full_bus.h"
#include "support/qt_printers.h"
#include "support/stored_blobs.h"
#include "support/wait.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/bookmarks/bookmarks_service.h"

namespace vantoli {
namespace {

// Drives the bookmarks gateway by posting requests on an event bus and reading what a tap on that
// bus recorded. The gateway queues each request for its own worker thread, which calls the service
// and publishes the answer under the request's correlation id. Since the worker keeps the order of
// requests, the fixture posts a marked state request last and waits for its answer, after which
// the earlier ones are done and the service may be read from the test thread. Tests that need a
// busy worker stop it inside the logger or fill the bus.
constexpr qlonglong LAST_PLAYING = BookmarksService::SPECIAL_LAST_PLAYING_ID;

// Records log lines; can hold the worker inside the line it writes when it takes up a message
// with a given opcode.
struct GateLogger : Logger {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
    std::string hold_on;  // a line holding this waits for release()
    bool holding = false;
    bool released = false;

    void log(LogLevel, const std::string& line) override {
        std::unique_lock g(m);
        // The line is stored before the wait, so a held line can already be counted.
        lines.push_back(line);
        if (!hold_on.empty() && line.find(hold_on) != std::string::npos) {
            holding = true;
            cv.notify_all();
            // Waiting gives up the mutex, so count() and release() work and other threads can log
            // while the worker is held here.
            cv.wait(g, [this] { return released; });
        }
    }
    void hold(std::int64_t opcode) {
        std::lock_guard g(m);
        // The prefix matches only the line for a message being taken up, and the space at the end
        // stops an opcode from matching a longer one that begins with the same digits.
        hold_on = "[BM-GW <-] target=30 opcode=" + std::to_string(opcode) + " ";
        // Clearing released matters when the gate is used again: a true value left from an earlier
        // release would let the next held line straight through.
        holding = released = false;
    }
    bool wait_holding() {
        std::unique_lock g(m);
        // Gives false when the time runs out, so a worker that never reaches the line fails the
        // test instead of hanging it.
        return cv.wait_for(g, std::chrono::milliseconds(HANG_GUARD_MS), [this] { return holding; });
    }
    void release() {
        std::lock_guard g(m);
        released = true;
        // With no text to match, later messages with the same opcode pass freely. Calling this
        // when nothing is held does no harm, and TearDown relies on that.
        hold_on.clear();
        cv.notify_all();
    }
    std::size_t count(const std::string& part) {
        std::lock_guard g(m);
        std::size_t n = 0;
        // Counts lines, not occurrences: a line that contains the text twice adds 1.
        for (const auto& l : lines) n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
};

// Builds the map a player would send. The metadata holds the same path each time, so bookmarks are
// told apart by playlist, track and position.
QVariantMap playing_snapshot(qlonglong pid, qlonglong tid, double pos) {
    return {{"playlist_id", pid}, {"track_id", tid}, {"position", pos}, {"track_metadata", QVariantMap{{"path", "/b/1.mp3"}}}};
}

class BookmarksGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        BookmarksServiceOptions opts;
        opts.logger = logger;
        svc = BookmarksService::create(bus, opts);
    }
    void TearDown() override {
        // Comes first because a test that failed early may have left the worker held in the
        // logger, and the shutdown below waits for the worker.
        logger->release();
        // The gateway stops before the bus it publishes on. Some tests have already shut it down,
        // so a repeated call must be harmless.
        svc->bus_handler().shutdown();
        bus->shutdown(1.0);
    }

    // Posts a request and returns what the gateway published for it, once a state request posted
    // after it has been answered (the worker handles them in order).
    std::vector<BusMessagePtr> ask(std::int64_t opcode, const QVariant& payload, std::int64_t corr = 7,
                                   std::int64_t reply_to = 0) {
        // Remembers where the record ends now, so answers to an earlier request with the same
        // correlation id are not picked up.
        const auto before = tap.all().size();
        bus->post(BusMessage(T_BOOKMARKS_SERVICE, opcode, payload, corr, reply_to, T_UI));
        drain();
        std::vector<BusMessagePtr> out;
        const auto all = tap.all();
        // Filtering by sender leaves out the request itself, which the tap also records, and
        // filtering by correlation id leaves out the answer to the drain marker.
        for (std::size_t i = before; i < all.size(); ++i)
            if (all[i]->sender == T_BOOKMARKS_SERVICE && all[i]->corr_id == corr) out.push_back(all[i]);
        return out;
    }
    void drain() {
        // Markers start at 1000001, far above the ids the tests use, so the wait below cannot be
        // met by the answer to another request.
        const std::int64_t marker = ++_marker;
        bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_REQUEST_STATE, QVariantList{}, marker, 0, T_UI));
        // A failure here returns from drain() only; the caller goes on with the failure recorded.
        ASSERT_TRUE(tap.wait_count([marker](const BusMessage& m) { return m.corr_id == marker && m.opcode == BME_STATE_CHANGED; }, 1));
    }
    // Three bookmarks (ids 3, 2, 1 from the front) and a resume point.
    void seed() {
        // Bookmark i refers to track i at position 0.1 * i, so a test can tell from the track id
        // which record it was given.
        for (int i = 1; i <= 3; ++i) svc_call([&] { svc->create(playing_snapshot(1, i, 0.1 * i)); });
        svc_call([&] { svc->update_last_playing(playing_snapshot(2, 20, 0.5)); });
    }
    // Runs on the test thread while the worker is idle (drained before and after).
    void svc_call(const std::function<void()>& fn) {
        // Lets the worker finish what was posted earlier, so fn does not touch the service at the
        // same time.
        drain();
        fn();
    }
    // Reads the service directly from the test thread, so it needs a drained worker. After ask()
    // that holds.
    QVariantMap state() { return svc->export_state_dict(); }

    std::shared_ptr<GateLogger> logger = std::make_shared<GateLogger>();
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    // Declared after bus, because it is built from it and must be destroyed before it.
    test::BusTap tap{*bus};
    std::shared_ptr<BookmarksService> svc;
    std::int64_t _marker = 1000000;
};

struct Expect {
    std::int64_t target;
    std::int64_t opcode;
    QVariantList payload;  // for state events: the reason alone
};

TEST_F(BookmarksGatewayTest, EachRequestAnswersAsItsTableSays) {
    struct Case {
        const char* name;
        std::int64_t opcode;
        QVariant payload;
        std::int64_t reply_to;
        std::vector<Expect> expect;
    };
    // An invalid QVariant, used both as a missing payload and as an empty element inside one.
    const QVariant none;
    // The rows share one service and run in order, and many rely on earlier ones: bookmark 1 is
    // deleted, 2 is updated and stays valid, 3 is invalidated and later restored. An empty
    // expectation means silence, as when a second invalidation changes nothing. State events and
    // errors go to the UI, whatever reply target the first row names, while a resolve answers its
    // reply target, or playback if there is none.
    const std::vector<Case> cases = {
        {"state whatever the reply target", BM_REQUEST_STATE, none, T_PLAYBACK, {{T_UI, BME_STATE_CHANGED, {"request_state"}}}},
        {"delete by text", BM_DELETE, QVariantList{"1"}, 0, {{T_UI, BME_STATE_CHANGED, {"delete"}}}},
        {"delete empty text", BM_DELETE, QVariantList{""}, 0, {{T_UI, BME_ERROR, {"Invalid bookmark delete"}}}},
        {"delete letters", BM_DELETE, QVariantList{"abc"}, 0, {{T_UI, BME_ERROR, {"Invalid bookmark delete"}}}},
        {"delete 0", BM_DELETE, QVariantList{0}, 0, {{T_UI, BME_ERROR, {"Invalid bookmark delete"}}}},
        {"delete -3", BM_DELETE, QVariantList{-3}, 0, {{T_UI, BME_ERROR, {"Invalid bookmark delete"}}}},
        {"delete unknown", BM_DELETE, QVariantList{42}, 0, {{T_UI, BME_ERROR, {"Bookmark not found: 42"}}}},
        {"delete the resume point", BM_DELETE, QVariantList{LAST_PLAYING}, 0,
         {{T_UI, BME_ERROR, {"Bookmark not found: 4294967295"}}}},
        {"update with a text", BM_UPDATE, QVariantList{2, "text"}, 0, {{T_UI, BME_ERROR, {"Invalid bookmark update"}}}},
        {"update id 0", BM_UPDATE, QVariantList{0, QVariantMap()}, 0, {{T_UI, BME_ERROR, {"Invalid bookmark update"}}}},
        {"update unknown", BM_UPDATE, QVariantList{99, playing_snapshot(1, 1, 0)}, 0, {{T_UI, BME_ERROR, {"Bookmark not found: 99"}}}},
        {"update the resume point", BM_UPDATE, QVariantList{LAST_PLAYING, playing_snapshot(1, 1, 0)}, 0,
         {{T_UI, BME_ERROR, {"Bookmark not found: 4294967295"}}}},
        {"update", BM_UPDATE, QVariantList{"2", playing_snapshot(4, 5, 0.5)}, T_UI, {{T_UI, BME_STATE_CHANGED, {"update"}}}},
        {"create without snapshot", BM_CREATE, QVariantList{none}, 0, {{T_UI, BME_ERROR, {"Invalid bookmark snapshot"}}}},
        {"create with text", BM_CREATE, QVariantList{"x"}, 0, {{T_UI, BME_ERROR, {"Invalid bookmark snapshot"}}}},
        {"create empty", BM_CREATE, QVariantList{QVariantMap()}, 0, {{T_UI, BME_STATE_CHANGED, {"create"}}}},
        {"create two elements", BM_CREATE, QVariantList{QVariantMap(), 1}, 0,
         {{T_UI, BME_ERROR, {"too many values to unpack (expected 1)"}}}},
        {"create bad metadata", BM_CREATE, QVariantList{QVariantMap{{"track_metadata", 17}}}, 0,
         {{T_UI, BME_ERROR, {"track_metadata must be a map or a list of pairs"}}}},
        {"create not a tuple", BM_CREATE, QVariantMap(), 0,
         {{T_UI, BME_ERROR, {"cannot unpack a payload that is not a tuple"}}}},
        {"invalidate", BM_INVALIDATE, QVariantList{3, "TRACK_NOT_FOUND"}, 0, {{T_UI, BME_STATE_CHANGED, {"invalidate"}}}},
        {"invalidate again", BM_INVALIDATE, QVariantList{3, " TRACK_NOT_FOUND "}, 0, {}},
        {"invalidate 0", BM_INVALIDATE, QVariantList{0, "X"}, 0, {}},
        {"invalidate unknown", BM_INVALIDATE, QVariantList{77, "X"}, 0, {}},
        {"invalidate the resume point", BM_INVALIDATE, QVariantList{LAST_PLAYING, none}, 0,
         {{T_UI, BME_STATE_CHANGED, {"invalidate"}}}},
        {"restore valid", BM_RESTORE, QVariantList{2}, 0, {}},
        {"restore invalid", BM_RESTORE, QVariantList{"3"}, 0, {{T_UI, BME_STATE_CHANGED, {"restore"}}}},
        {"restore bad id", BM_RESTORE, QVariantList{"x"}, 0, {}},
        {"resolve -2", BM_RESOLVE, QVariantList{-2}, 0, {{T_PLAYBACK, BME_RESOLVE_FAILED, {-2, "INVALID_ID", ""}}}},
        {"resolve letters", BM_RESOLVE, QVariantList{"abc"}, T_UI, {{T_UI, BME_RESOLVE_FAILED, {-1, "INVALID_ID", ""}}}},
        {"resolve 0", BM_RESOLVE, QVariantList{0}, 0, {{T_PLAYBACK, BME_RESOLVE_FAILED, {0, "BOOKMARK_NOT_FOUND", ""}}}},
        {"resolve unknown", BM_RESOLVE, QVariantList{55}, 0,
         {{T_PLAYBACK, BME_RESOLVE_FAILED, {55, "BOOKMARK_NOT_FOUND", ""}}}},
        {"resolve empty payload", BM_RESOLVE, QVariantList{}, 0,
         {{T_UI, BME_ERROR, {"not enough values to unpack (expected 1, got 0)"}}}},
        {"import empty tuple", BM_IMPORT_STATE_BYTES, QVariantList{}, 0,
         {{T_UI, BME_ERROR, {"not enough values to unpack (expected 1, got 0)"}}}},
        {"import not JSON", BM_IMPORT_STATE_BYTES, QVariantList{QByteArray("{oops")}, 0,
         {{T_UI, BME_ERROR, {"Failed to import bookmarks state"}}}},
        {"import a number blob", BM_IMPORT_STATE_BYTES, QVariantList{17}, 0,
         {{T_UI, BME_ERROR, {"the bookmarks blob must be bytes"}}}},
        {"resume point from a list", BM_UPDATE_LAST_PLAYING, QVariantList{QVariant(QVariantList{1})}, 0,
         {{T_UI, BME_STATE_CHANGED, {"update_resume"}}}},
        {"clear", BM_CLEAR, none, 0, {{T_UI, BME_STATE_CHANGED, {"clear"}}}},
        {"import none resets", BM_IMPORT_STATE_BYTES, QVariantList{none}, 0, {{T_UI, BME_STATE_CHANGED, {"import"}}}},
        {"not a request", BME_BOOKMARK_INVALIDATED, QVariantList{1}, 0, {}},
        {"opcode 0", 0, none, 0, {}},
    };
    seed();
    // Incremented before use, so the rows get 2, 3 and so on, and no row can pick up another's
    // answer.
    std::int64_t corr = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = ask(c.opcode, c.payload, ++corr, c.reply_to);
        // Stops the test on a wrong number of answers, since the loop below indexes both lists
        // together.
        ASSERT_EQ(got.size(), c.expect.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i]->target, c.expect[i].target);
            EXPECT_EQ(got[i]->opcode, c.expect[i].opcode);
            EXPECT_EQ(got[i]->reply_to, 0);
            const QVariantList p = got[i]->payload.toList();
            // A state event carries the state and then the reason. The table gives only the
            // reason, and the state is compared with the live service, which is idle once ask()
            // has returned.
            if (c.expect[i].opcode == BME_STATE_CHANGED) {
                ASSERT_EQ(p.size(), 2);
                EXPECT_EQ(p[1], c.expect[i].payload[0]);
                // The whole state at that moment.
                EXPECT_EQ(p[0].toMap(), state());
            } else {
                EXPECT_EQ(p, c.expect[i].payload);
            }
        }
    }
    EXPECT_EQ(logger->count("[BM-GW] init sender_id '30'"), 1u);
    // Comes from the row that creates with two elements: 801 is the create opcode, and the message
    // is the same text the UI received.
    EXPECT_EQ(logger->count("[BM-GW] ERROR op=801 err=ValueError: too many values to unpack (expected 1)"), 1u);
    EXPECT_GE(logger->count("[BM-GW ->] target=10 opcode=901 sender=30"), 1u);
}

TEST_F(BookmarksGatewayTest, TheStateEventCarriesTheWholeState) {
    seed();
    svc_call([&] { svc->invalidate(2, "RESOLVE_TIMEOUT"); });
    const auto got = ask(BM_REQUEST_STATE, QVariantList{}, 5);
    ASSERT_EQ(got.size(), 1u);
    const QVariantMap s = got[0]->payload.toList().at(0).toMap();
    EXPECT_EQ(s.value("version"), 2);
    // Three bookmarks took the ids 1 to 3. The resume point has a fixed id of its own and uses
    // none of them up.
    EXPECT_EQ(s.value("next_id").toLongLong(), 4);
    const QVariantList list = s.value("bookmarks").toList();
    ASSERT_EQ(list.size(), 3);
    // The newest bookmark comes first, so index 1 of the ids 3, 2, 1 is bookmark 2, the one
    // invalidated above.
    const QVariantMap second = list[1].toMap();
    // QVariantMap sorts its keys, so the expected list is alphabetical and does not show the order
    // in which they were written.
    EXPECT_EQ(second.keys(), (QStringList{"bookmark_id", "created_at", "invalid_reason", "playlist_id", "position",
                                          "state", "track_id", "track_metadata"}));
    EXPECT_EQ(second.value("bookmark_id").toLongLong(), 2);
    EXPECT_EQ(second.value("state"), "track_not_valid");
    EXPECT_EQ(second.value("invalid_reason"), "RESOLVE_TIMEOUT");
    EXPECT_EQ(second.value("track_metadata").toMap().value("path"), "/b/1.mp3");
    EXPECT_EQ(s.value("last_playing_bookmark").toMap().value("bookmark_id").toLongLong(), LAST_PLAYING);
}

TEST_F(BookmarksGatewayTest, ResolveAnswersTheRequesterWithTheRecord) {
    seed();
    struct Case {
        QVariant id;
        std::int64_t reply_to;
        std::int64_t expect_target;
        qlonglong track_id;
    };
    // The id may be text or a number. The bookmarks 2 and 3 point to tracks of the same number,
    // and the resume point to track 20, as seeded.
    const Case cases[] = {{QVariant("2"), 0, T_PLAYBACK, 2}, {QVariant(3), T_UI, T_UI, 3}, {QVariant(LAST_PLAYING), 0, T_PLAYBACK, 20}};
    for (const Case& c : cases) {
        const auto got = ask(BM_RESOLVE, QVariantList{c.id}, 17, c.reply_to);
        ASSERT_EQ(got.size(), 1u);  // no state event follows
        EXPECT_EQ(got[0]->opcode, BME_RESOLVED);
        EXPECT_EQ(got[0]->target, c.expect_target);
        EXPECT_EQ(got[0]->corr_id, 17);
        const QVariantMap rec = got[0]->payload.toList().at(0).toMap();
        EXPECT_EQ(rec.value("track_id").toLongLong(), c.track_id);
        // The same eight fields a bookmark has in the state event, for the resume point too.
        EXPECT_EQ(rec.size(), 8);
    }
    // An empty snapshot clears the resume point, after which its fixed id resolves like that of an
    // unknown bookmark.
    svc_call([&] { svc->update_last_playing(QVariant()); });
    const auto got = ask(BM_RESOLVE, QVariantList{LAST_PLAYING}, 18);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->payload.toList(), (QVariantList{LAST_PLAYING, "BOOKMARK_NOT_FOUND", ""}));
}

TEST_F(BookmarksGatewayTest, TheBlobGoesToTheReplyTargetOrToStorage) {
    seed();
    // An export with reply target 0 goes to storage, while any other target is answered itself.
    for (std::int64_t reply_to : {std::int64_t{T_STORAGE}, std::int64_t{0}, std::int64_t{T_UI}}) {
        const auto got = ask(BM_EXPORT_STATE_BYTES, QVariantList{}, 2, reply_to);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->target, reply_to ? reply_to : T_STORAGE);
        EXPECT_EQ(got[0]->opcode, BME_STATE_BYTES);
        const QVariantList p = got[0]->payload.toList();
        ASSERT_EQ(p.size(), 2);
        // The store key comes before the bytes, so the receiver knows which blob this is.
        EXPECT_EQ(p[0].toLongLong(), STORE_KEY_BOOKMARKS);
        EXPECT_EQ(p[1].toByteArray(), write_bookmarks_blob(svc->state));
    }
    // Imported back, the same state is announced.
    const QVariantMap before = state();
    const QByteArray blob = write_bookmarks_blob(svc->state);
    // A blob made from the current state and imported again must change nothing: the announced
    // state equals the one taken before.
    const auto got = ask(BM_IMPORT_STATE_BYTES, QVariantList{blob}, 3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->payload.toList().at(1), "import");
    EXPECT_EQ(got[0]->payload.toList().at(0).toMap(), before);
}

// A stored blob the service cannot read is never lost and never stops the saves: it goes back to
// storage, which keeps a copy beside the state file (and tells the listener where), and from then
// on the session's bookmarks and resume point are exported as they are. The same blob from
// anyone else is only an error.
TEST_F(BookmarksGatewayTest, AStoredBlobThatCannotBeReadGoesBackToStorageAndTheSavesGoOn) {
    // Three ways to be unreadable: JSON that breaks off, sound JSON with a number where the list
    // belongs, and bytes that are no text at all. The last is given its length of 10, because it
    // starts with a zero byte that would otherwise end the string.
    const QByteArray unreadable[] = {"{\"version\":2,\"bookmarks\":[{\"bookmark_id\":1,", R"({"bookmarks":5})",
                                     QByteArray("\x00\xff\x01garbage", 10)};
    std::int64_t corr = 100;
    for (const QByteArray& blob : unreadable) {
        SCOPED_TRACE(blob.toStdString());
        const std::int64_t import_corr = ++corr;
        // Posted by hand because ask() sends as the UI, and here the sender decides the outcome:
        // only a blob from storage is handed back.
        bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_IMPORT_STATE_BYTES, QVariantList{blob}, import_corr, 0, T_STORAGE));
        drain();
        const auto handed_back = tap.matching([&](const BusMessage& m) { return m.corr_id == import_corr; });
        ASSERT_EQ(handed_back.size(), 2u);  // the request, and what the gateway sent
        EXPECT_EQ(handed_back[1]->target, T_STORAGE);
        EXPECT_EQ(handed_back[1]->opcode, ST_SET_ASIDE_BLOB);
        // The blob returns byte for byte, with its store key, so that what storage keeps is the
        // original.
        EXPECT_EQ(handed_back[1]->payload.toList(), (QVariantList{qlonglong(STORE_KEY_BOOKMARKS), blob}));
        EXPECT_TRUE(tap.matching([&](const BusMessage& m) { return m.opcode == BME_ERROR && m.corr_id == import_corr; })
                        .empty());

        // A change made after the failed import has to reach the next export, which shows that the
        // saves were not suspended.
        ask(BM_UPDATE_LAST_PLAYING, QVariantList{playing_snapshot(4, 9, 0.75)}, ++corr);
        const auto exported = ask(BM_EXPORT_STATE_BYTES, QVariantList{}, ++corr, T_STORAGE);
        ASSERT_EQ(exported.size(), 1u);
        const QByteArray saved = exported[0]->payload.toList().at(1).toByteArray();
        EXPECT_EQ(saved, write_bookmarks_blob(svc->state));
        // Looks for text in the raw bytes, so it also depends on the order in which the blob
        // writer puts these three fields.
        EXPECT_TRUE(saved.contains(R"("playlist_id":4,"track_id":9,"position":0.75)")) << saved.toStdString();

        const auto from_ui = ask(BM_IMPORT_STATE_BYTES, QVariantList{blob}, ++corr);
        ASSERT_EQ(from_ui.size(), 1u);
        EXPECT_EQ(from_ui[0]->opcode, BME_ERROR);
    }
    // One for each blob from storage. The imports from the UI in the same loop added none.
    EXPECT_EQ(tap.with_opcode(ST_SET_ASIDE_BLOB).size(), std::size(unreadable));
}

// One record or the resume point that cannot be read costs that part alone: the rest is the
// session's bookmarks at once (no error), and the blob goes back to storage with what was left
// out, so a copy is kept and the listener hears of exactly that.
TEST_F(BookmarksGatewayTest, AStoredBlobReadInPartLoadsTheRestAndGoesBackWithWhatWasLeftOut) {
    // The one number out of range of a listener's report: the rest of the document is sound.
    const QByteArray bad_record = test::stored_bookmarks(
        9, {test::stored_bookmark(8, 1), test::stored_bookmark(7, 2, "1e400"), test::stored_bookmark(6, 3)},
        test::stored_bookmark(4294967295LL, 1));
    // 1e400 is beyond the range of a double, whose largest value is about 1.8e308. Here the resume
    // point has it, in the blob above the middle one of three bookmarks.
    const QByteArray bad_resume = test::stored_bookmarks(9, {test::stored_bookmark(8, 1), test::stored_bookmark(6, 3)},
                                                         test::stored_bookmark(4294967295LL, 1, "1e400"));
    struct Case {
        QByteArray blob;
        // What the gateway should report as left out: a count for bookmarks, a flag for the resume
        // point.
        QVariantMap lost;
        bool resume;
    };
    const Case cases[] = {
        {bad_record, {{"records", 1}}, true},
        {bad_resume, {{"resume_point", true}}, false},
    };
    std::int64_t corr = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blob.toStdString());
        const std::int64_t import_corr = ++corr;
        bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_IMPORT_STATE_BYTES, QVariantList{c.blob}, import_corr, 0, T_STORAGE));
        drain();
        const auto sent = tap.matching([&](const BusMessage& m) { return m.corr_id == import_corr && m.sender == T_BOOKMARKS_SERVICE; });
        // Order matters as well as number: the state with the readable part is announced first,
        // then the blob goes back to storage.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0]->opcode, BME_STATE_CHANGED);
        EXPECT_EQ(sent[0]->payload.toList().at(1), "import");
        QList<qlonglong> ids;
        for (const QVariant& b : sent[0]->payload.toList().at(0).toMap().value("bookmarks").toList())
            ids << b.toMap().value("bookmark_id").toLongLong();
        // Both blobs end with bookmarks 8 and 6, the first because 7 was dropped, the second
        // because it held only these two.
        EXPECT_EQ(ids, (QList<qlonglong>{8, 6}));
        EXPECT_EQ(sent[0]->payload.toList().at(0).toMap().value("last_playing_bookmark").isNull(), !c.resume);
        EXPECT_EQ(sent[1]->target, T_STORAGE);
        EXPECT_EQ(sent[1]->opcode, ST_SET_ASIDE_BLOB);
        // The handed-back message has a third element when something was loaded, the map of
        // losses. A blob that could not be read at all goes back with two.
        EXPECT_EQ(sent[1]->payload.toList(), (QVariantList{qlonglong(STORE_KEY_BOOKMARKS), c.blob, c.lost}));
    }
    EXPECT_TRUE(tap.with_opcode(BME_ERROR).empty());
}

// The application builds the bookmarks before storage has read the state file, and a page may
// already send requests: a change that came first would be replaced by the stored bookmarks, so
// it waits for them and applies on top, whether a stored state comes or not.
TEST(BookmarksGatewayStart, ChangesBeforeTheStoredStateWaitForItAndApplyOnTop) {
    // The stored document has 8 as its next id and holds bookmark 7, so a bookmark created on top
    // of it becomes 8. Without a stored state the same request gets id 1.
    const QByteArray stored = test::stored_bookmarks(8, {test::stored_bookmark(7, 2)});
    struct Case {
        const char* what;
        QByteArray blob;  // what storage found; empty: nothing stored
        QList<qlonglong> ids;
    };
    const Case cases[] = {
        {"a stored state", stored, {8, 7}},
        {"none stored", QByteArray(), {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bus = std::make_shared<EventBus>();
        test::BusTap tap(*bus);
        BookmarksServiceOptions opts;
        // Tells the service that a stored state is still to come, which makes the gateway keep
        // requests back instead of handling them at once.
        opts.stored_state_follows = true;
        auto svc = BookmarksService::create(bus, opts);
        bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_CREATE, QVariantList{playing_snapshot(1, 3, 0.25)}, 11, 0, T_UI));
        bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_REQUEST_STATE, QVariantList{}, 12, 0, T_UI));
        // Lets both requests get through before checking for silence; checking at once could pass
        // merely because nothing had been handled yet.
        ASSERT_TRUE(tap.settle_all());
        EXPECT_TRUE(tap.with_opcode(BME_STATE_CHANGED).empty()) << "nothing is answered before the stored state";

        // Plays the part of storage: the import comes only if there is a blob, and the notice that
        // loading is done follows in both rounds. With nothing stored, that notice alone must set
        // the waiting requests free.
        if (!c.blob.isEmpty())
            bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_IMPORT_STATE_BYTES, QVariantList{c.blob}, 2, 0, T_STORAGE));
        bus->post(BusMessage(T_STORAGE, STE_BLOB_LOADED, QVariantList{qlonglong(STORE_KEY_BOOKMARKS), c.blob}, 2, 0,
                             T_STORAGE));
        // The state request was posted last, so its answer means the create before it has been
        // handled too.
        ASSERT_TRUE(tap.wait_count([](const BusMessage& m) { return m.opcode == BME_STATE_CHANGED && m.corr_id == 12; }, 1));
        // In the order they came, after the import.
        QStringList reasons;
        for (const auto& m : tap.with_opcode(BME_STATE_CHANGED)) reasons << m->payload.toList().value(1).toString();
        EXPECT_EQ(reasons, c.blob.isEmpty() ? QStringList({"create", "request_state"})
                                            : QStringList({"import", "create", "request_state"}));
        // The last event answers the state request, so it shows the result of the import and the
        // create together.
        const QVariantList list =
            tap.with_opcode(BME_STATE_CHANGED).back()->payload.toList().at(0).toMap().value("bookmarks").toList();
        QList<qlonglong> ids;
        for (const QVariant& b : list) ids << b.toMap().value("bookmark_id").toLongLong();
        EXPECT_EQ(ids, c.ids);
        svc->bus_handler().shutdown();
        bus->shutdown(1.0);
    }
}

TEST(BookmarksGatewayExport, AFailedWriteSendsTheLastBlobInsteadOfNothing) {
    auto bus = std::make_shared<EventBus>();
    test::BusTap tap(*bus);
    auto logger = std::make_shared<GateLogger>();
    bool fail = false;
    BookmarksServiceOptions opts;
    opts.logger = logger;
    // An empty array is how the writer reports failure. The flag is captured by reference, so the
    // test can make the writer fail later on.
    opts.blob_writer = [&fail](const BookmarksState& s) { return fail ? QByteArray() : write_bookmarks_blob(s); };
    auto svc = BookmarksService::create(bus, opts);
    const QByteArray stored = test::stored_bookmarks(2, {test::stored_bookmark(1)});
    bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_IMPORT_STATE_BYTES, QVariantList{stored}, 2));
    // The import must be finished before the writer starts to fail, because the imported bytes are
    // the last good blob expected below.
    ASSERT_TRUE(tap.wait_opcode(BME_STATE_CHANGED));
    fail = true;
    bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_CREATE, QVariantList{playing_snapshot(1, 1, 0)}));
    bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_EXPORT_STATE_BYTES, QVariantList{}, 2, T_STORAGE));
    ASSERT_TRUE(tap.wait_opcode(BME_STATE_BYTES));
    // The export falls back to the imported blob, so the bookmark created since then is not in it.
    // The failure is logged once.
    EXPECT_EQ(tap.with_opcode(BME_STATE_BYTES).at(0)->payload.toList(), (QVariantList{2, stored}));
    EXPECT_EQ(logger->count("state export failed"), 1u);
    svc->bus_handler().shutdown();
    bus->shutdown(1.0);
}

// What the worker hands back or answers for a save must arrive through a full bus: it waits for
// room (the worker holds no lock the bus thread takes), and the message comes once there is.
TEST_F(BookmarksGatewayTest, OnAFullBusTheWorkerWaitsAndWhatMustArriveArrives) {
    seed();
    const QByteArray unreadable(R"({"bookmarks":5})");
    // The arrival is recognised by the trigger's correlation id, so each row needs a different
    // one.
    struct Case {
        const char* name;
        BusMessage trigger;
        std::int64_t opcode;  // of what must arrive, under the trigger's correlation
        std::int64_t target;
    };
    // The unreadable blob last: the bookmarks start again from nothing after it.
    const Case cases[] = {
        {"a resolution the coordinator waits for",
         BusMessage(T_BOOKMARKS_SERVICE, BM_RESOLVE, QVariantList{LAST_PLAYING}, 303, T_PLAYBACK, T_PLAYBACK), BME_RESOLVED,
         T_PLAYBACK},
        {"the state a save asks for", BusMessage(T_BOOKMARKS_SERVICE, BM_EXPORT_STATE_BYTES, QVariantList{}, 302, T_APP_CONTEXT, 0),
         BME_STATE_BYTES, T_APP_CONTEXT},
        {"a stored blob it cannot read goes back to storage, to be kept",
         BusMessage(T_BOOKMARKS_SERVICE, BM_IMPORT_STATE_BYTES, QVariantList{unreadable}, 301, 0, T_STORAGE),
         ST_SET_ASIDE_BLOB, T_STORAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Target and sender are checked too, because the trigger itself passes the tap with the
        // same correlation id.
        const auto arrived = [&c](const BusMessage& m) {
            return m.sender == T_BOOKMARKS_SERVICE && m.opcode == c.opcode && m.corr_id == c.trigger.corr_id &&
                   m.target == c.target;
        };
        test::FullBus full(*bus);
        // Brings the trigger to the worker while the bus has no room left, so the worker's answer
        // finds it full.
        ASSERT_TRUE(full.fill(c.trigger));
        // Proves that the answer was really held up. Without this check the case would also pass
        // if the bus had had room all along.
        EXPECT_TRUE(full.posts_waiting(1)) << "the worker did not wait for room";
        full.release();
        EXPECT_TRUE(tap.wait_count(arrived, 1, test::FullBus::HANG_GUARD_SEC)) << "it was lost";
        // The filling messages must be gone before drain() posts its own marker on the same bus.
        ASSERT_TRUE(full.drained());
        drain();
    }
}

TEST_F(BookmarksGatewayTest, AFullQueueDropsWithAWarningAndTheWorkerGoesOn) {
    logger->hold(BM_CLEAR);
    bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_CLEAR, QVariantList{}, 1));
    // Once the worker is held it has already taken the clear request off the queue, so the whole
    // capacity is free for the messages below. Posting sooner would make the number dropped
    // uncertain.
    ASSERT_TRUE(logger->wait_holding());
    const std::int64_t n = BookmarksBusHandler::QUEUE_CAPACITY;
    // Runs up to and including n, so it posts one message more than the queue holds. The ids are
    // 10 to 10 + n, and the last is the one dropped.
    for (std::int64_t i = 0; i <= n; ++i)
        bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_RESOLVE, QVariantList{0}, 10 + i, T_UI));
    // Waits until the bus has delivered everything, so the overflow has happened before the log is
    // read.
    ASSERT_TRUE(tap.settle());
    EXPECT_EQ(logger->count("[BM-GW] drop incoming msg (queue full): target=30 opcode=820 sender=0 cid=" +
                            std::to_string(10 + n)),
              1u);
    logger->release();
    ASSERT_TRUE(tap.wait_opcode(BME_RESOLVE_FAILED, static_cast<std::size_t>(n)));
    // After the n expected answers, one more round trip gives a surplus answer time to appear
    // before the exact count is checked.
    drain();
    EXPECT_EQ(tap.with_opcode(BME_RESOLVE_FAILED).size(), static_cast<std::size_t>(n));
    EXPECT_TRUE(tap.matching([&](const BusMessage& m) { return m.corr_id == 10 + n && m.sender == T_BOOKMARKS_SERVICE; }).empty());
}

TEST_F(BookmarksGatewayTest, ShutdownWaitsForTheRequestInHandAndLeavesTheRestUnhandled) {
    logger->hold(BM_CLEAR);
    bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_CLEAR, QVariantList{}, 1));
    bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_REQUEST_STATE, QVariantList{}, 2));
    ASSERT_TRUE(logger->wait_holding());
    ASSERT_TRUE(tap.settle());
    // The worker is held in the logger and cannot finish, so this wait of 0.05 seconds runs out
    // and the worker is still alive afterwards.
    svc->bus_handler().shutdown(0.05);  // returns although the worker is still busy
    EXPECT_TRUE(svc->bus_handler().worker_alive());
    logger->release();
    // The request already taken up is completed and answered although the shutdown came first.
    ASSERT_TRUE(tap.wait_count([](const BusMessage& m) { return m.corr_id == 1 && m.opcode == BME_STATE_CHANGED; }, 1));
    // The worker ends by itself after that request, with no further shutdown call, so the test has
    // to poll for it.
    ASSERT_TRUE(wait_until([&] { return !svc->bus_handler().worker_alive(); }));
    // Requests queued before or delivered after the shutdown stay unhandled.
    bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_REQUEST_STATE, QVariantList{}, 3));
    ASSERT_TRUE(tap.settle());
    // Covers request 2, which was waiting in the queue at the shutdown, and request 3, which was
    // posted after the worker had ended.
    EXPECT_TRUE(tap.matching([](const BusMessage& m) { return m.sender == T_BOOKMARKS_SERVICE && m.corr_id >= 2; }).empty());
    // A second shutdown returns at once.
    svc->bus_handler().shutdown();
}

TEST_F(BookmarksGatewayTest, ShutdownOfAnIdleGatewayEndsTheWorker) {
    // Leaves the worker with nothing to do, so the shutdown has only to wake it. The default
    // timeout must be enough for the worker to be gone when the call returns.
    drain();
    svc->bus_handler().shutdown();
    EXPECT_FALSE(svc->bus_handler().worker_alive());
}

}  // namespace
}  // namespace vantoli
