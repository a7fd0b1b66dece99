// The bookmarks router: requests with their copies and id texts, and the state and error events
// with the view or the error callback.

#include "vantoli/ui_bindings/core/bookmarks_router.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/publish_recorder.h"
#include "support/qt_printers.h"
#include "support/recording_views.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

using test::PublishRecorder;
using test::RecordingBookmarksView;

// Checks a bookmarks router without a bus: requests go into a recorder through the publish
// function, and events are passed straight to on_bus_msg(). Because no gateway stands between, an
// exception from a bad payload reaches the test itself. Requests are checked for topic, opcode,
// payload and correlation id. Events are checked by the calls a recording view receives, or by an
// error callback that takes the view's place for errors.
struct BookmarksRouterTest : ::testing::Test {
    std::shared_ptr<RecordingBookmarksView> view = std::make_shared<RecordingBookmarksView>();
    BookmarksUIRouter router{view};
    PublishRecorder rec;

    // The router can post nothing until it has this function, so it is set before each test body.
    void SetUp() override { router.set_publish(rec.fn()); }
    void event(std::int64_t op, const QVariant& payload) { router.on_bus_msg(BusMessage(T_UI, op, payload)); }
};

// Bookmark ids travel as text, whatever type the caller passes.
TEST_F(BookmarksRouterTest, RequestsPostToTheBookmarksServiceWithIdsAsText) {
    const QVariantMap snap{{"playlist_id", 1}, {"track_id", 5}};
    struct Case {
        const char* name;
        std::function<void()> call;
        std::int64_t opcode;
        QVariantList payload;
        std::int64_t corr;
    };
    // An id of 7 is posted as "7", while 0 and an absent id both become "", meaning no id. The two
    // snapshot requests differ on bad input: create turns an absent snapshot into an empty map,
    // but the last-playing update posts null for anything that is not a map.
    const std::vector<Case> cases = {
        {"state", [&] { router.request_initial_state(); }, BM_REQUEST_STATE, {}, 0},
        {"create", [&] { router.request_create(snap); }, BM_CREATE, {snap}, 0},
        {"create none", [&] { router.request_create(UiArg()); }, BM_CREATE, {QVariantMap()}, 0},
        {"delete", [&] { router.request_delete(7); }, BM_DELETE, {"7"}, 0},
        {"delete text", [&] { router.request_delete("12"); }, BM_DELETE, {"12"}, 0},
        {"delete zero", [&] { router.request_delete(0); }, BM_DELETE, {""}, 0},
        {"delete none", [&] { router.request_delete(UiArg()); }, BM_DELETE, {""}, 0},
        {"clear", [&] { router.request_clear(); }, BM_CLEAR, {}, 0},
        {"resume", [&] { router.request_update_last_playing(snap); }, BM_UPDATE_LAST_PLAYING, {snap}, 0},
        {"resume list", [&] { router.request_update_last_playing(QVariantList{1}); }, BM_UPDATE_LAST_PLAYING,
         {QVariant()}, 0},
        {"resume number", [&] { router.request_update_last_playing(3); }, BM_UPDATE_LAST_PLAYING, {QVariant()}, 0},
        {"resume none", [&] { router.request_update_last_playing(UiArg()); }, BM_UPDATE_LAST_PLAYING, {QVariant()}, 0},
        {"resolve", [&] { router.request_resolve(5, 42); }, BM_RESOLVE, {"5"}, 42},
        {"resolve no corr", [&] { router.request_resolve(5); }, BM_RESOLVE, {"5"}, 0},
    };
    for (const auto& c : cases) {
        c.call();
        // Taking the messages empties the recorder, so the next case starts from nothing.
        const auto sent = rec.take();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].target, T_BOOKMARKS_SERVICE);
        EXPECT_EQ(sent[0].opcode, c.opcode) << c.name;
        EXPECT_EQ(sent[0].payload.toList(), c.payload) << c.name;
        EXPECT_EQ(sent[0].corr_id, c.corr) << c.name;
    }
    // A list is refused for create, although the last-playing update accepts one and posts null.
    EXPECT_THROW(router.request_create(QVariantList{1, 2}), TypeError);
    // The id is fine here; it is the correlation id "later" that is not a number.
    EXPECT_THROW(router.request_resolve(5, "later"), ValueError);
    // Both calls threw before publishing, so no partial request went out.
    EXPECT_TRUE(rec.take().empty());
}

TEST_F(BookmarksRouterTest, TheSnapshotPostedIsACopy) {
    QVariantMap snap{{"position", 0.5}};
    router.request_create(snap);
    // The caller goes on changing its map after the request. The posted snapshot must keep 0.5 and
    // not follow to 0.9.
    snap["position"] = 0.9;
    const auto sent = rec.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload.toList().at(0).toMap().value("position"), 0.5);
}

TEST_F(BookmarksRouterTest, WithoutAPublishFunctionRequestsPostNothing) {
    // This router never gets a publish function. Its requests return quietly, as a UI may call
    // them before it is wired up.
    BookmarksUIRouter loose(view);
    EXPECT_NO_THROW(loose.request_delete(3));
    EXPECT_NO_THROW(loose.request_clear());
    EXPECT_TRUE(rec.sent.empty());
}

TEST_F(BookmarksRouterTest, StateAndErrorEventsReachTheView) {
    const QVariantMap state{{"version", 2}, {"next_id", 3}, {"bookmarks", QVariantList{}},
                            {"last_playing_bookmark", QVariant()}};
    struct Case {
        std::int64_t op;
        QVariant payload;
        std::vector<std::string> calls;
        QVariantList args;
    };
    // A null or 0 as error text becomes "", and show_error is still called. A failed resolve uses
    // its third value and stays silent when that is empty or null. A successful resolve causes no
    // view call and its payload is not looked at, so even bare text passes.
    const std::vector<Case> cases = {
        {BME_STATE_CHANGED, QVariantList{state, "create"}, {"set_state"}, {state}},
        {BME_ERROR, QVariantList{"Bookmark not found: 9"}, {"show_error"}, {"Bookmark not found: 9"}},
        {BME_ERROR, QVariantList{QVariant()}, {"show_error"}, {""}},
        {BME_ERROR, QVariantList{0}, {"show_error"}, {""}},
        {BME_RESOLVE_FAILED, QVariantList{9, "BOOKMARK_NOT_FOUND", "gone"}, {"show_error"}, {"gone"}},
        {BME_RESOLVE_FAILED, QVariantList{9, "BOOKMARK_NOT_FOUND", ""}, {}, {}},
        {BME_RESOLVE_FAILED, QVariantList{9, "INVALID_ID", QVariant()}, {}, {}},
        {BME_RESOLVED, QVariant("not read"), {}, {}},
    };
    for (const auto& c : cases) {
        view->clear();
        event(c.op, c.payload);
        EXPECT_EQ(view->names(), c.calls) << c.op;
        // Rows that expect no call have no first call to compare.
        if (!c.calls.empty()) {
            EXPECT_EQ(view->calls()[0].args, c.args) << c.op;
        }
    }
}

// The callback replaces show_error for both kinds of error, so one error is not shown twice.
TEST_F(BookmarksRouterTest, WithAnErrorCallbackOnlyTheCallbackGetsTheErrors) {
    std::vector<QString> got;
    router.set_error_callback([&](const QString& t) { got.push_back(t); });
    event(BME_ERROR, QVariantList{"Invalid bookmark delete"});
    event(BME_RESOLVE_FAILED, QVariantList{1, "X", "failed"});
    EXPECT_EQ(got, (std::vector<QString>{"Invalid bookmark delete", "failed"}));
    EXPECT_TRUE(view->calls().empty());
    // Clearing the callback gives the errors back to the view.
    router.set_error_callback(nullptr);
    event(BME_ERROR, QVariantList{"back"});
    EXPECT_EQ(view->names(), std::vector<std::string>{"show_error"});
}

// The shape of the payload is checked before the view's operation is looked up, so a malformed
// message raises even if nobody would have received it.
TEST_F(BookmarksRouterTest, AMalformedPayloadRaisesEvenWhenTheViewLacksTheOperation) {
    view->switch_off("set_state");
    view->switch_off("show_error");
    // The number of values must fit: a state takes exactly two, so three fail as well as none, an
    // error needs its text, and a failed resolve needs three.
    const std::vector<std::pair<std::int64_t, QVariant>> cases = {
        {BME_STATE_CHANGED, QVariantList{QVariantMap(), "create", "extra"}},
        {BME_STATE_CHANGED, QVariant()},
        {BME_ERROR, QVariantList{}},
        {BME_RESOLVE_FAILED, QVariantList{1, "X"}},
    };
    for (const auto& [op, payload] : cases) EXPECT_THROW(event(op, payload), ValueError) << op;
    // With the right shape the same events pass quietly, and the missing operations are skipped.
    EXPECT_NO_THROW(event(BME_STATE_CHANGED, QVariantList{QVariantMap(), "create"}));
    EXPECT_NO_THROW(event(BME_ERROR, QVariantList{"x"}));
    EXPECT_TRUE(view->calls().empty());
    // A successful resolve passes the filter although it leads to no view call.
    for (int op : {BME_STATE_CHANGED, BME_ERROR, BME_RESOLVED, BME_RESOLVE_FAILED}) EXPECT_TRUE(router.op_filter(op));
    for (int op : {BME_BOOKMARK_INVALIDATED, BME_STATE_BYTES}) EXPECT_FALSE(router.op_filter(op));
}

}  // namespace
}  // namespace vantoli
