// The playlists router: requests with their conversions, the events with their view calls, the
// placeholder rows of an add, and payloads that do not convert.

#include "vantoli/ui_bindings/core/playlists_router.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support/publish_recorder.h"
#include "support/qt_printers.h"
#include "support/recording_views.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

using payload::qint;
using test::PublishRecorder;
using test::RecordingPlaylistsView;

// Checks the playlists router in both directions: requests convert their arguments and post a
// message to T_PLAYLISTS_SERVICE, and events convert their payload and then call the matching
// operation on the view. SetUp connects the recorder, without which requests would post nothing.
// event() calls on_bus_msg directly, so an exception from a bad payload comes straight back to the
// test. The recording view gathers calls across events, so tests that loop over good events clear
// it before each one.
struct PlaylistsRouterTest : ::testing::Test {
    // Must stay above router: members are initialised in the order of their declaration, and
    // router takes this pointer when it is built.
    std::shared_ptr<RecordingPlaylistsView> view = std::make_shared<RecordingPlaylistsView>();
    PlaylistsUIRouter router{view};
    PublishRecorder rec;

    void SetUp() override { router.set_publish(rec.fn()); }
    // The correlation id matters for events whose view call repeats it as the last argument, such
    // as PLE_PLAYLIST_BYTES, where 12 arrives after the bytes.
    void event(std::int64_t op, const QVariant& payload, std::int64_t corr = 0) {
        router.on_bus_msg(BusMessage(T_UI, op, payload, corr));
    }
};

TEST_F(PlaylistsRouterTest, RequestsConvertTheirArgumentsAndPostOneMessageToThePlaylistsService) {
    struct Case {
        const char* name;
        std::function<void()> call;
        std::int64_t opcode;
        QVariantList payload;
        std::int64_t corr;
    };
    // Ids may arrive as text or as reals: "4" becomes 4, 4.9 becomes 4, and the track ids "7" and
    // 9.0 become 7 and 9. A correlation id converts in the same way, "9" to 9, and counts as 0
    // when it is null or left out.
    const std::vector<Case> cases = {
        {"snapshot", [&] { router.request_initial_state(); }, PL_GET_SNAPSHOT, {}, 0},
        {"add playlist", [&] { router.request_add_playlist(""); }, PL_ADD_PLAYLIST, {""}, 0},
        {"import file", [&] { router.request_import_playlist_file("Dune", "/lists/Dune.m3u8"); },
         PL_IMPORT_PLAYLIST_FILE, {"Dune", "/lists/Dune.m3u8", ""}, 0},
        {"rename", [&] { router.request_rename_playlist("4", "Book"); }, PL_RENAME_PLAYLIST, {4, "Book"}, 0},
        {"remove", [&] { router.request_remove_playlist(4.9); }, PL_REMOVE_PLAYLIST, {4}, 0},
        {"remove all", [&] { router.request_remove_all_playlist(); }, PL_REMOVE_ALL_PLAYLIST, {}, 0},
        {"set active", [&] { router.request_set_active(2); }, PL_SET_ACTIVE, {2}, 0},
        {"last dir", [&] { router.request_get_last_add_dir(5); }, PL_GET_LAST_ADD_DIR, {5}, 0},
        {"last dir corr", [&] { router.request_get_last_add_dir(5, 42); }, PL_GET_LAST_ADD_DIR, {5}, 42},
        {"stats", [&] { router.request_get_playlist_stats(1, UiArg()); }, PL_GET_PLAYLIST_STATS, {1}, 0},
        {"rescan", [&] { router.request_rescan_all_tag_metadata(1, "9"); }, PL_RESCAN_ALL_TAG_METADATA, {1}, 9},
        {"add tracks", [&] { router.request_add_tracks(2, QStringList{"/a.mp3", "/b.mp3"}); }, PL_ADD_TRACKS,
         {2, QVariantList{"/a.mp3", "/b.mp3"}, ""}, 0},
        {"add tracks dir", [&] { router.request_add_tracks(2, QVariantList{"/a.mp3"}, "/music"); }, PL_ADD_TRACKS,
         {2, QVariantList{"/a.mp3"}, "/music"}, 0},
        {"remove none", [&] { router.request_remove_tracks(1, QVariantList{}); }, PL_REMOVE_TRACKS, {1, QVariantList{}}, 0},
        {"remove ids", [&] { router.request_remove_tracks(1, QVariantList{"7", 9.0}); }, PL_REMOVE_TRACKS,
         {1, QVariantList{7, 9}}, 0},
        {"clear", [&] { router.request_clear_tracks(3); }, PL_CLEAR_PLAYLIST, {3}, 0},
        {"clear cache", [&] { router.request_clear_media_cache(3); }, PL_CLEAR_MEDIA_CACHE, {3}, 0},
        {"move", [&] { router.request_move_tracks(1, std::vector<std::int64_t>{7, 9}, 0); }, PL_MOVE_TRACKS,
         {1, QVariantList{7, 9}, 0}, 0},
        {"sort name", [&] { router.request_sort(3, "CMD_SORT_NAME"); }, PL_SORT, {3, 4}, 0},
        {"sort folder", [&] { router.request_sort(3, "CMD_SORT_FOLDER_AND_NAME"); }, PL_SORT, {3, 5}, 0},
        {"sort unknown", [&] { router.request_sort(3, "CMD_PLAY"); }, PL_SORT, {3, 0}, 0},
        {"sort number", [&] { router.request_sort(3, 2); }, PL_SORT, {3, 0}, 0},
        {"export", [&] { router.request_export_playlist(1, "m3u8", 12); }, PL_EXPORT_PLAYLIST_BYTES, {1, "m3u8"}, 12},
        {"export no fmt", [&] { router.request_export_playlist(1, UiArg()); }, PL_EXPORT_PLAYLIST_BYTES, {1, ""}, 0},
        {"import none", [&] { router.request_import_state_bytes(UiArg()); }, PL_IMPORT_STATE_BYTES, {QByteArray()}, 0},
        {"import", [&] { router.request_import_state_bytes(QByteArray("PLS4"), 3); }, PL_IMPORT_STATE_BYTES,
         {QByteArray("PLS4")}, 3},
        {"repeat", [&] { router.request_set_repeat_mode(9); }, PL_SET_REPEAT_MODE, {9}, 0},
        {"order", [&] { router.request_set_play_order(1); }, PL_SET_PLAY_ORDER, {1}, 0},
    };
    // Sorting maps names to numbers: CMD_SORT_NAME gives 4 and CMD_SORT_FOLDER_AND_NAME gives 5.
    // Another text such as "CMD_PLAY", or a plain number such as 2, is sent as 0 and does not
    // raise.
    for (const auto& c : cases) {
        c.call();
        const auto sent = rec.take();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].target, T_PLAYLISTS_SERVICE) << c.name;
        EXPECT_EQ(sent[0].opcode, c.opcode) << c.name;
        // An optional value that is not given still takes its place in the list: a missing
        // directory or format is sent as "" and a missing blob as an empty byte array.
        EXPECT_EQ(sent[0].payload.toList(), c.payload) << c.name;
        EXPECT_EQ(sent[0].corr_id, c.corr) << c.name;
    }
}

TEST_F(PlaylistsRouterTest, ARequestArgumentThatDoesNotConvertRaisesAndPostsNothing) {
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    // One bad value stops the whole request: the ids {7, "x"} do not send the 7 alone, and a bare
    // 7 is not taken for a list of one. A repeat mode must convert but is not checked for range,
    // so 9 is posted in the test above while "loop" raises here.
    const std::vector<Case> cases = {
        {"text id", [&] { router.request_set_active("first"); }},
        {"no id", [&] { router.request_remove_playlist(UiArg()); }},
        {"NaN id", [&] { router.request_clear_tracks(std::nan("")); }},
        {"huge id", [&] { router.request_set_active(1e300); }},
        {"one bad track id", [&] { router.request_remove_tracks(1, QVariantList{7, "x"}); }},
        {"ids no list", [&] { router.request_move_tracks(1, 7, 0); }},
        {"bad index", [&] { router.request_move_tracks(1, QVariantList{7}, "end"); }},
        {"paths no list", [&] { router.request_add_tracks(1, 5); }},
        {"text blob", [&] { router.request_import_state_bytes("not bytes"); }},
        {"bad corr", [&] { router.request_get_playlist_stats(1, "soon"); }},
        {"repeat text", [&] { router.request_set_repeat_mode("loop"); }},
    };
    for (const auto& c : cases) {
        // Error is the base type, so a row passes whichever conversion error it raises.
        EXPECT_THROW(c.call(), Error) << c.name;
        // Emptying the recorder in each row ties a stray message to the request that posted it.
        EXPECT_TRUE(rec.take().empty()) << c.name;
    }
}

TEST_F(PlaylistsRouterTest, BeforeItIsAttachedRequestsPostNothing) {
    PlaylistsUIRouter loose(view);
    EXPECT_NO_THROW(loose.request_initial_state());
    EXPECT_NO_THROW(loose.request_add_tracks(1, QStringList{"/a"}));
    EXPECT_THROW(loose.request_set_active("x"), ValueError);  // the conversion still runs
    EXPECT_TRUE(rec.sent.empty());
}

TEST_F(PlaylistsRouterTest, EventsReachTheirViewOperationWithConvertedArguments) {
    struct Case {
        std::int64_t op;
        QVariant payload;
        std::int64_t corr;
        const char* call;
        QVariantList args;
    };
    TrackListItem row;
    row.track_id = 5;
    row.path = "/x.mp3";
    row.title = "T";
    const QVariant rows = QVariant::fromValue(QList<TrackListItem>{row});
    // The explicit QVariant keeps the playlist nested as one item. Plain nested braces could be
    // read as a copy of the inner list, giving three items instead of one.
    const QVariantList playlists{QVariant(QVariantList{0, "Default", rows})};
    // The view gets the snapshot in another order than the payload: the playlists move from fourth
    // to first place, so {"0", 2, 1, playlists} arrives as {playlists, 0, 2, 1}. A fifth item is
    // ignored.
    const std::vector<Case> cases = {
        {PLE_SNAPSHOT, QVariantList{"0", 2, 1, playlists}, 0, "apply_snapshot", {playlists, 0, 2, 1}},
        {PLE_SNAPSHOT, QVariantList{0, 0, 0, playlists, "extra"}, 0, "apply_snapshot", {playlists, 0, 0, 0}},
        {PLE_PLAYLIST_ADDED, QVariantList{3, "Book"}, 0, "add_playlist", {3, "Book"}},
        {PLE_PLAYLIST_RENAMED, QVariantList{3, 2.5}, 0, "rename_playlist", {3, "2.5"}},
        {PLE_PLAYLIST_REMOVED, QVariantList{3}, 0, "remove_playlist", {3}},
        {PLE_PLAYLIST_ACTIVE_CHANGED, QVariantList{true}, 0, "set_active_playlist", {1}},
        {PLE_TRACKS_REMOVED, QVariantList{4, QVariant()}, 0, "remove_tracks", {4, QVariantList{}}},
        {PLE_TRACKS_REMOVED, QVariantList{4, QVariantList{1, "2"}}, 0, "remove_tracks", {4, QVariantList{1, 2}}},
        {PLE_TRACKS_MOVED, QVariantList{2, QVariantList{7, 9}, 0}, 0, "move_tracks", {2, QVariantList{7, 9}, 0}},
        {PLE_TRACKS_REORDERED, QVariantList{2, QVariantList{9, 7}}, 0, "reorder_tracks", {2, QVariantList{9, 7}}},
        {PLE_TRACKS_META_UPDATED, QVariantList{2, rows}, 0, "apply_tracks_meta", {2, rows}},
        {PLE_PROGRESS, QVariantList{1, 5, "add", 10, 20}, 0, "progress_event", {1, 5, "add", 10, 20}},
        {PLE_PROGRESS, QVariantList{1}, 0, "progress_event", {1}},
        {PLE_SORT_STARTED, QVariantList{1, 3, 77, 100}, 0, "sort_started", {1, 3, 77, 100}},
        {PLE_SORT_PROGRESS, QVariantList{1, 77, 50, 100}, 0, "sort_progress", {1, 77, 50, 100}},
        {PLE_SORT_ORDER_CHUNK, QVariantList{1, 77, 0, QVariantList{3, 1, 2}}, 0, "sort_order_chunk",
         {1, 77, 0, QVariantList{3, 1, 2}}},
        {PLE_SORT_DONE, QVariantList{1, 77}, 0, "sort_done", {1, 77}},
        {PLE_PLAYLIST_BYTES, QVariantList{1, "m3u", "Book", QByteArray("#EXTM3U")}, 12, "on_playlist_export",
         {1, "m3u", "Book", QByteArray("#EXTM3U"), 12}},
        {PLE_PLAYLIST_BYTES, QVariantList{1, QVariant(), QVariant(), QVariant()}, 0, "on_playlist_export",
         {1, "", "", QByteArray(), 0}},
        {PLE_MEDIA_CACHE_CLEARED, QVariantList{1, 4, 4096}, 0, "on_media_cache_cleared", {1, 4, 4096}},
        {PLE_NOW_PLAYING_COVER, QVariantList{1, 2, "/covers/a.jpg"}, 0, "cover_set", {"/covers/a.jpg"}},
        {PLE_LAST_ADD_DIR, QVariantList{3, QVariant()}, 0, "on_last_add_dir", {3, "", 0}},
        {PLE_LAST_ADD_DIR, QVariantList{3, "/music"}, 8, "on_last_add_dir", {3, "/music", 8}},
        {PLE_PLAYLIST_STATS, QVariantList{QVariant(), QVariant(), QVariant(), QVariant()}, 12, "on_playlist_stats",
         {0, 0, 0, 0, 12}},
    };
    // Nulls are read by the kind of value: a text becomes "", a list of track ids becomes empty,
    // bytes become an empty array, and the four numbers of the playlist statistics become 0. Other
    // values convert too, so a name of 2.5 arrives as "2.5" and an id of true as 1.
    for (const auto& c : cases) {
        view->clear();
        event(c.op, c.payload, c.corr);
        const auto calls = view->calls();
        // ASSERT ends the test here, because calls[0] below would be out of range if the view had
        // not been called.
        ASSERT_EQ(calls.size(), 1u) << c.call;
        // Not every payload is passed on whole: the cover event has three items and the view gets
        // the path alone, while PLE_PROGRESS forwards its list at whatever length, five items or
        // one.
        EXPECT_EQ(calls[0].op, c.call);
        EXPECT_EQ(calls[0].args, c.args) << c.call;
    }
}

TEST_F(PlaylistsRouterTest, AddedTracksBecomePlaceholderRowsOrNothingAtAll) {
    // Each pair of id and path becomes one row, with the id converted, so "11" gives track 11.
    event(PLE_TRACKS_ADDED, QVariantList{4, QVariantList{QVariantList{10, "/a.mp3"}, QVariantList{"11", "/b.mp3"}}});
    ASSERT_EQ(view->count("append_tracks"), 1u);
    EXPECT_EQ(view->named("append_tracks")[0].args.at(0), qint(4));
    // The expected rows set just the id and the path. Comparing whole items therefore also shows
    // that the remaining fields keep their defaults.
    TrackListItem a;
    a.track_id = 10;
    a.path = "/a.mp3";
    TrackListItem b;
    b.track_id = 11;
    b.path = "/b.mp3";
    EXPECT_EQ(view->last_appended(), (QList<TrackListItem>{a, b}));

    view->clear();
    // One bad pair drops the entire batch: when {10, "/a.mp3"} is followed by {11}, the good first
    // row is not shown either. An empty or null list makes no view call at all.
    const std::vector<QVariant> nothing_shown = {
        QVariantList{4, QVariantList{}},
        QVariantList{4, QVariant()},
        QVariantList{4, QVariantList{QVariantList{10, "/a.mp3"}, QVariantList{11}}},
        QVariantList{4, QVariantList{QVariantList{10, "/a.mp3"}, QVariantList{"x", "/b.mp3"}}},
        QVariantList{4, QVariantList{QVariant(QVariantList{std::nan(""), "/a.mp3"})}},
        QVariantList{4, "not pairs"},
    };
    // Bad pairs are dropped without an exception, unlike bad values in the other events.
    for (const auto& p : nothing_shown) EXPECT_NO_THROW(event(PLE_TRACKS_ADDED, p));
    EXPECT_TRUE(view->calls().empty());
    // The playlist id gets no such leniency. The pair beside "four" is well formed, so the id
    // alone causes the exception; a payload with no pair list raises as well.
    EXPECT_THROW(event(PLE_TRACKS_ADDED, QVariantList{"four", QVariantList{QVariant(QVariantList{10, "/a"})}}), ValueError);
    EXPECT_THROW(event(PLE_TRACKS_ADDED, QVariantList{4}), ValueError);
    EXPECT_TRUE(view->calls().empty());
}

TEST_F(PlaylistsRouterTest, APayloadThatDoesNotConvertRaisesBeforeAnyViewCall) {
    // Lengths matter here: a playlist name event needs exactly two items, so {3, "a", "b"} is
    // refused, and a snapshot of three is too short. A null playlist id raises, although null
    // statistics are read as 0. PLE_PROGRESS takes lists of different lengths but not a bare 5.
    const std::vector<std::pair<std::int64_t, QVariant>> cases = {
        {PLE_SNAPSHOT, QVariantList{0, 0, 0}},
        {PLE_SNAPSHOT, QVariantList{std::nan(""), 0, 0, QVariantList{}}},
        {PLE_PLAYLIST_ADDED, QVariantList{3}},
        {PLE_PLAYLIST_ADDED, QVariantList{3, "a", "b"}},
        {PLE_PLAYLIST_ADDED, QVariantList{QVariant(), "a"}},
        {PLE_PLAYLIST_REMOVED, QVariant()},
        {PLE_PLAYLIST_REMOVED, QVariant("3")},
        {PLE_PLAYLIST_ACTIVE_CHANGED, QVariantList{1e300}},
        {PLE_TRACKS_MOVED, QVariantList{2, QVariantList{7, "x"}, 0}},
        {PLE_TRACKS_MOVED, QVariantList{2, QVariantList{7}, std::numeric_limits<double>::infinity()}},
        {PLE_SORT_STARTED, QVariantList{1, 3, 77}},
        {PLE_SORT_ORDER_CHUNK, QVariantList{1, 77, 0, "ids"}},
        {PLE_PLAYLIST_BYTES, QVariantList{1, "m3u", "n", "text, not bytes"}},
        {PLE_NOW_PLAYING_COVER, QVariantList{"/covers/a.jpg"}},
        {PLE_PLAYLIST_STATS, QVariantList{1, "many", 0, 0}},
        {PLE_PROGRESS, QVariant(5)},
    };
    for (const auto& [op, payload] : cases) {
        EXPECT_THROW(event(op, payload), Error) << op;
    }
    // One check after the loop covers every row: no view call may slip out before a later item
    // fails, as with the "x" after 7 in the moved ids.
    EXPECT_TRUE(view->calls().empty());
}

TEST_F(PlaylistsRouterTest, AViewWithoutTheOperationIsNotCalledAndItsPayloadIsNotRead) {
    // The router must ask whether the view has the operation before it reads the payload. The bare
    // 5 sent as PLE_PROGRESS below raises in the previous test, where the operation is present,
    // and passes quietly here.
    for (const char* op : {"remove_tracks", "apply_snapshot", "on_playlist_export", "progress_event"})
        view->switch_off(op);
    EXPECT_NO_THROW(event(PLE_TRACKS_REMOVED, QVariant("malformed")));
    EXPECT_NO_THROW(event(PLE_SNAPSHOT, QVariantList{1}));
    EXPECT_NO_THROW(event(PLE_PLAYLIST_BYTES, QVariantList{1, "m3u", "Book", QByteArray("x")}, 5));
    EXPECT_NO_THROW(event(PLE_PROGRESS, QVariant(5)));
    EXPECT_TRUE(view->calls().empty());
    // A null view behaves like one that lacks the operation: even a well-formed event is dropped
    // without raising.
    PlaylistsUIRouter viewless(nullptr);
    EXPECT_NO_THROW(viewless.on_bus_msg(BusMessage(T_UI, PLE_PLAYLIST_ADDED, QVariantList{1, "x"})));
}

TEST_F(PlaylistsRouterTest, AllPlaylistsRemovedAsksForAFreshSnapshotAndLeavesTheViewAlone) {
    // The event is answered with a request: the router posts PL_GET_SNAPSHOT and makes no view
    // call itself, so the view changes when a PLE_SNAPSHOT comes in. The text payload would raise
    // if it were read as a list.
    event(PLE_PLAYLIST_ALL_REMOVED, QVariant("not read"));
    const auto sent = rec.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opcode, PL_GET_SNAPSHOT);
    EXPECT_EQ(sent[0].payload.toList(), QVariantList{});
    EXPECT_TRUE(view->calls().empty());
}

TEST_F(PlaylistsRouterTest, TheFilterTakesTheTwentyOneEventsAndNoOtherPlaylistsEvent) {
    // PLE_PLAYLIST_ALL_REMOVED has to pass the filter although it calls nothing on the view,
    // because it sets off the snapshot request.
    for (int op : {PLE_SNAPSHOT, PLE_PLAYLIST_ADDED, PLE_PLAYLIST_RENAMED, PLE_PLAYLIST_REMOVED,
                   PLE_PLAYLIST_ALL_REMOVED, PLE_PLAYLIST_ACTIVE_CHANGED, PLE_NOW_PLAYING_COVER, PLE_LAST_ADD_DIR,
                   PLE_PLAYLIST_STATS, PLE_TRACKS_ADDED, PLE_TRACKS_REMOVED, PLE_TRACKS_MOVED, PLE_TRACKS_REORDERED,
                   PLE_TRACKS_META_UPDATED, PLE_PROGRESS, PLE_SORT_STARTED, PLE_SORT_PROGRESS, PLE_SORT_ORDER_CHUNK,
                   PLE_SORT_DONE, PLE_PLAYLIST_BYTES, PLE_MEDIA_CACHE_CLEARED})
        EXPECT_TRUE(router.op_filter(op)) << op;
    // These share the PLE_ prefix and are still refused, so a new playlists event does not pass on
    // the strength of its name or family; the filter picks single opcodes.
    for (int op : {PLE_PLAYLISTS_PAGE, PLE_TRACKS_PAGE, PLE_TRACK_RESOLVED, PLE_TRACK_SELECTED, PLE_STATE_IMPORTED,
                   PLE_NEXT_PEEKED, PLE_STATE_BYTES})
        EXPECT_FALSE(router.op_filter(op)) << op;
}

}  // namespace
}  // namespace vantoli
