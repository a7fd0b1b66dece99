// The transport router: requests and their conversions, and the events with the views of both
// user interfaces (a browser-like view lacks four operations).

#include "vantoli/ui_bindings/core/transport_router.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support/publish_recorder.h"
#include "support/qt_printers.h"
#include "support/recording_views.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

using test::PublishRecorder;
using test::RecordingTransportView;

// One state event as the transport sends it, thirteen values long. The tests below read it by
// index: 0 is the device (3), 3 the sample rate (48000), 4 the resampling flag (1), and 7 to 11
// are the controls (0.75, 1.5, 0, 1, 4). The last value is not needed, which the twelve-value case
// shows.
QVariantList state_payload() {
    return QVariantList{3, "Null Output", "ALSA", 48000, 1, 1024, 2.0, 0.75, 1.5, 0, 1, 4, 2};
}

// A router between two recorders, with no bus: requests go out through the publish function into
// `rec`, and events go straight into the router, whose calls land in `view`. It all runs inside
// the call, so a test can look at the result on the next line without waiting.
struct TransportRouterTest : ::testing::Test {
    std::shared_ptr<RecordingTransportView> view = std::make_shared<RecordingTransportView>();
    TransportUIRouter router{view};
    PublishRecorder rec;

    // The router sends nothing until it has a publish function, so it is attached before each test
    // body runs.
    void SetUp() override { router.set_publish(rec.fn()); }
    // Calls the router directly on this thread, so an exception from a bad payload reaches
    // EXPECT_THROW; behind a gateway it would end up as a log line instead.
    void event(std::int64_t op, const QVariant& payload) { router.on_bus_msg(BusMessage(T_UI, op, payload)); }
    // Takes what was posted since the last call and leaves the recorder empty. The two checks hold
    // for each command on the way: it is addressed to the transport and carries no correlation id,
    // so the tests compare just opcode and arguments.
    std::vector<std::pair<std::int64_t, QVariantList>> sent() {
        std::vector<std::pair<std::int64_t, QVariantList>> out;
        for (const auto& p : rec.take()) {
            EXPECT_EQ(p.target, T_TRANSPORT);
            EXPECT_EQ(p.corr_id, 0);
            out.emplace_back(p.opcode, p.payload.toList());
        }
        return out;
    }
};

using SentCommands = std::vector<std::pair<std::int64_t, QVariantList>>;

// Walks a table of requests and compares the complete list of commands for each, so an extra
// command fails as surely as a lacking one. The transport gets numbers as asked, such as a volume
// of 150: limiting them is not the router's work.
TEST_F(TransportRouterTest, RequestsPostTheirCommandsUnclampedToTheTransport) {
    struct Case {
        const char* name;
        std::function<void()> call;
        SentCommands expected;
    };
    // The lambdas below capture this map by reference, so it has to live as long as the table.
    QVariantMap settings{{"decay_db_per_s", 20}};
    // Arguments are converted to the command's type: the text "2" becomes 2, 55.9 is cut to 55,
    // true becomes 1 and an empty argument becomes "" or an empty map. A sample rate of 0, whole
    // or real, means the source's own rate and gives one command, resampling off; 48000 gives two,
    // resampling on and then the rate.
    const std::vector<Case> cases = {
        {"initial", [&] { router.request_initial_state(); },
         {{TR_CMD_REQUEST_BACKENDS, {}}, {TR_CMD_REQUEST_DEVICES, {}}, {TR_CMD_REQUEST_STATE, {}}}},
        {"rescan", [&] { router.request_rescan_audiodevices(); }, {{TR_CMD_REQUEST_DEVICES, {}}}},
        {"device", [&] { router.request_select_device_index("2"); }, {{TR_CMD_SELECT_DEVICE, {2}}}},
        {"backend", [&] { router.request_select_backend("ffmpeg"); }, {{TR_CMD_SET_BACKEND, {"ffmpeg"}}}},
        {"backend none", [&] { router.request_select_backend(UiArg()); }, {{TR_CMD_SET_BACKEND, {""}}}},
        {"source rate", [&] { router.request_set_samplerate(0); }, {{TR_CMD_SET_RESAMPLE_ENABLED, {0}}}},
        {"source rate real", [&] { router.request_set_samplerate(0.0); }, {{TR_CMD_SET_RESAMPLE_ENABLED, {0}}}},
        {"rate", [&] { router.request_set_samplerate(48000); },
         {{TR_CMD_SET_RESAMPLE_ENABLED, {1}}, {TR_CMD_SET_OUTPUT_SAMPLE_RATE, {48000}}}},
        {"volume", [&] { router.request_set_volume(55.9); }, {{TR_CMD_SET_VOLUME, {55}}}},
        {"volume high", [&] { router.request_set_volume(150); }, {{TR_CMD_SET_VOLUME, {150}}}},
        {"volume back", [&] { router.request_set_volume_back(180); }, {{TR_CMD_SET_VOLUME_BACK, {180}}}},
        {"mute toggle", [&] { router.request_set_mute(-1); }, {{TR_CMD_SET_MUTE, {-1}}}},
        {"mute back", [&] { router.request_set_mute_back(true); }, {{TR_CMD_SET_BACK_MUTE, {1}}}},
        {"meter none", [&] { router.request_set_meter_settings(UiArg()); },
         {{TR_CMD_SET_METER_SETTINGS, {QVariantMap()}}}},
        {"meter", [&] { router.request_set_meter_settings(settings); }, {{TR_CMD_SET_METER_SETTINGS, {settings}}}},
    };
    // Since sent() empties the recorder, each row starts clean and its comparison sees just its
    // own commands.
    for (const auto& c : cases) {
        c.call();
        EXPECT_EQ(sent(), c.expected) << c.name;
    }
}

TEST_F(TransportRouterTest, ArgumentsThatDoNotConvertRaiseBeforePostingSaveTheSampleRate) {
    EXPECT_THROW(router.request_set_volume("loud"), ValueError);
    // NaN has no whole-number value, so it is refused rather than turned into some arbitrary
    // integer.
    EXPECT_THROW(router.request_set_volume(std::nan("")), ValueError);
    EXPECT_THROW(router.request_select_device_index(UiArg()), TypeError);
    // A finite number can fail as well: 1e300 is far beyond the range of a 64-bit integer.
    EXPECT_THROW(router.request_set_mute(1e300), ValueError);
    EXPECT_THROW(router.request_set_meter_settings(QVariantList{1}), TypeError);
    // One check after five failures: conversion comes before posting in each of them, so no
    // half-made command has gone out.
    EXPECT_TRUE(sent().empty());
    // A rate that is no number has already turned resampling on when it fails.
    EXPECT_THROW(router.request_set_samplerate("fast"), ValueError);
    // Pins down the order inside the request: the enable command is posted first and the rate
    // converted second, so a caller that catches the error must know that resampling may now be
    // on.
    EXPECT_EQ(sent(), (SentCommands{{TR_CMD_SET_RESAMPLE_ENABLED, {1}}}));
}

TEST_F(TransportRouterTest, TheMeterSettingsPostedAreACopy) {
    QVariantMap settings{{"peak_hold_ms", 800}};
    router.request_set_meter_settings(settings);
    // Changes the caller's map after the request but before the command is read. The recorded
    // payload must still hold 800, so a caller may reuse or alter its map as soon as the request
    // returns.
    settings["peak_hold_ms"] = 1;
    const auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].second.at(0).toMap().value("peak_hold_ms"), 800);
}

// A router with no publish function, or with a null one, takes requests quietly. An exception
// escaping any of these calls would fail the test, so views may call a router before it is
// attached or after it is detached.
TEST_F(TransportRouterTest, BeforeItIsAttachedRequestsSendNothing) {
    TransportUIRouter loose(view);
    loose.request_initial_state();
    loose.request_set_samplerate(44100);
    loose.set_publish(nullptr);
    loose.request_set_volume(3);
    EXPECT_TRUE(sent().empty());
}

// Progress is passed on as it came: the number of values is checked, the values are not. Eight
// reach the view in one call; seven or nine are a ValueError.
TEST_F(TransportRouterTest, ProgressReachesTheViewUnchangedAndOnlyWithEightValues) {
    const QVariantList progress{0.5, 120000, 2, QVariantList{-20.0, -21.0}, QVariantList{-3.0, -4.0},
                                QVariantList{-19.0, -20.0}, QVariantList{-2.0, -3.0}, 42};
    event(TRE_PROGRESS, progress);
    ASSERT_EQ(view->count("set_play_progress"), 1u);
    EXPECT_EQ(view->named("set_play_progress")[0].args, progress);
    // Whatever the values: they are not converted.
    const QVariantList odd{"a", QVariant(), "b", 1, 2, 3, 4, std::nan("")};
    // Only the count is compared for this payload, because it ends in NaN, which does not equal
    // itself.
    event(TRE_PROGRESS, odd);
    EXPECT_EQ(view->count("set_play_progress"), 2u);
    // Both are copies, so `progress` keeps its eight values for the viewless router below, where
    // the error must come from the absent view and not from the length.
    QVariantList seven = progress, nine = progress;
    seven.removeLast();
    nine.append(1);
    EXPECT_THROW(event(TRE_PROGRESS, seven), ValueError);
    EXPECT_THROW(event(TRE_PROGRESS, nine), ValueError);
    // Offered or not, the progress is called: a missing view is an error.
    TransportUIRouter viewless(nullptr);
    EXPECT_THROW(viewless.on_bus_msg(BusMessage(T_UI, TRE_PROGRESS, progress)), TypeError);
    // Still the two calls from before: neither the wrong lengths nor the viewless router added
    // one.
    EXPECT_EQ(view->count("set_play_progress"), 2u);
}

// One state event makes two view calls, the menu first and the controls second. Twelve values are
// the least it accepts; a thirteenth is allowed and changes nothing in either call.
TEST_F(TransportRouterTest, StateGivesTheMenuAndTheControlsFromTwelveOrMoreValues) {
    QVariantList twelve = state_payload();
    twelve.removeLast();
    for (const QVariantList& p : {state_payload(), twelve}) {
        view->clear();
        event(TRE_STATE, p);
        EXPECT_EQ(view->names(), (std::vector<std::string>{"sync_audio_menu_state", "set_controls"}));
        EXPECT_EQ(view->named("set_controls")[0].args, (QVariantList{0.75, 1.5, 0, 1, 4}));
    }
    // The menu update fills just the fields a state event speaks of, taken from values 0, 3 and 4.
    // Comparing the whole struct also shows that the fields not set here, such as the device list
    // and the back ends, stay at their defaults.
    AudioMenuState menu;
    menu.device_index = 3;
    menu.samplerate = 48000;
    menu.resample_enabled = 1;
    EXPECT_EQ(view->menu_states().back(), menu);

    view->clear();
    // Four ways to be wrong: one value too few, a gain that is NaN or infinite (indexes 7 and 8),
    // and text where the mute number belongs (index 9).
    QVariantList eleven = twelve;
    eleven.removeLast();
    QVariantList nan_gain = state_payload();
    nan_gain[7] = std::nan("");
    QVariantList inf_gain = state_payload();
    inf_gain[8] = std::numeric_limits<double>::infinity();
    QVariantList text_mute = state_payload();
    text_mute[9] = "on";
    for (const QVariantList& bad : {eleven, nan_gain, inf_gain, text_mute}) EXPECT_THROW(event(TRE_STATE, bad), Error);
    // The faulty gains and mute belong to the second call, yet the menu was not called either: the
    // payload is converted completely before the view is touched, so a bad event never leaves the
    // view half updated.
    EXPECT_TRUE(view->calls().empty());
}

TEST_F(TransportRouterTest, EventsOfTheMenuPlayingStateMeterCacheAndErrors) {
    // The explicit QVariant around the inner list keeps the nesting: one list holding one device
    // row, not the row's own values.
    const QVariantList devices{QVariant(QVariantList{"Null Output", "ALSA", 2, 0})};
    const QVariantList backends{QVariantMap{{"backend_id", "ffmpeg"}}};
    struct Case {
        std::int64_t op;
        QVariant payload;
        const char* call;
        QVariantList args;
    };
    // Each row is an event that makes exactly one view call. Null and empty values get defaults:
    // back ends of null, null and 0 become an empty list, "" and false, and an empty error text
    // becomes "Playback error". Numbers may come as text, so a failure of "3", 9, null and ""
    // arrives as 3, 9, "" and "Playback error". Meter settings that are not a map become an empty
    // map.
    const std::vector<Case> cases = {
        {TRE_DEVICES_LIST, QVariantList{QVariant(devices)}, "sync_audio_menu_state", {QVariantMap{{"devices", devices}}}},
        {TRE_DEVICE_SELECTED, QVariantList{"2"}, "sync_audio_menu_state", {QVariantMap{{"device_index", 2}}}},
        {TRE_BACKENDS_CHANGED, QVariantList{QVariant(), QVariant(), 0}, "sync_audio_menu_state",
         {QVariantMap{{"backends", QVariantList{}}, {"selected_backend_id", ""}, {"backend_switching", false}}}},
        {TRE_BACKENDS_CHANGED, QVariantList{backends, "ffmpeg", 1}, "sync_audio_menu_state",
         {QVariantMap{{"backends", backends}, {"selected_backend_id", "ffmpeg"}, {"backend_switching", true}}}},
        {TRE_PLAYBACK_STATE_CHANGED, QVariantList{0, 5, "/a.mp3", 1, 0.25, 60000}, "on_playback_state_changed",
         {0, 5, "/a.mp3", 1, 0.25, 60000}},
        {TRE_PLAYBACK_STATE_CHANGED, QVariantList{0, 5, QVariant(), 0, 12, 0}, "on_playback_state_changed",
         {0, 5, "", 0, 12.0, 0}},
        {TRE_METER_SETTINGS, QVariantList{QVariantMap{{"peak_hold_ms", 800}}}, "apply_meter_settings",
         {QVariantMap{{"peak_hold_ms", 800}}}},
        {TRE_METER_SETTINGS, QVariantList{QVariant(QVariantList{1, 2})}, "apply_meter_settings", {QVariantMap()}},
        {TRE_MEDIA_CACHE_PROGRESS, QVariantList{QVariant(), QVariant(), QVariant(), QVariant(), QVariant(), QVariant()},
         "on_media_cache_progress", {"", "", 0, 0, QVariantList{}, ""}},
        {TRE_MEDIA_CACHE_PROGRESS,
         QVariantList{"http://h/a.mp3", "caching", 100, 1000, QVariantList{QVariant(QVariantList{0.0, 0.1})}, "ok"},
         "on_media_cache_progress", {"http://h/a.mp3", "caching", 100, 1000, QVariantList{QVariant(QVariantList{0.0, 0.1})}, "ok"}},
        {TRE_ERROR, QVariantList{""}, "on_transport_error", {"Playback error"}},
        {TRE_ERROR, QVariantList{QVariant()}, "on_transport_error", {"Playback error"}},
        {TRE_ERROR, QVariantList{"Device lost"}, "on_transport_error", {"Device lost"}},
        {TRE_PLAYBACK_FAILED, QVariantList{0, 7, "/book/notaudio.mp3", "fflib.open failed: Invalid argument"},
         "on_playback_failed", {0, 7, "/book/notaudio.mp3", "fflib.open failed: Invalid argument"}},
        {TRE_PLAYBACK_FAILED, QVariantList{"3", 9, QVariant(), ""}, "on_playback_failed", {3, 9, "", "Playback error"}},
    };
    for (const auto& c : cases) {
        view->clear();
        event(c.op, c.payload);
        const auto calls = view->calls();
        // Must stop the test when it fails, since the next lines index the first call.
        ASSERT_EQ(calls.size(), 1u) << c.call;
        EXPECT_EQ(calls[0].op, c.call);
        EXPECT_EQ(calls[0].args, c.args) << c.call;
    }
    // Chapters the playlists found without their file fail one by one, for that reason.
    view->clear();
    // Here the payload itself is the list of rows, with no outer list around it. Two rows give two
    // calls, in row order, with a reason the router supplies itself.
    event(PLE_TRACKS_MISSING, QVariantList{QVariant(QVariantList{0, 7, "/book/07.mp3"}),
                                           QVariant(QVariantList{3, 9, "/book/09.mp3"})});
    const auto missing = view->calls();
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(missing[0].op, "on_playback_failed");
    EXPECT_EQ(missing[0].args, (QVariantList{0, 7, "/book/07.mp3", "the file is missing"}));
    EXPECT_EQ(missing[1].args, (QVariantList{3, 9, "/book/09.mp3", "the file is missing"}));
    view->clear();
    // Passing the filter does not mean a view call: this event is accepted, its payload is left
    // unread and nothing is shown.
    event(TRE_CONTROLS_CHANGED, QVariant("not read"));
    EXPECT_TRUE(view->calls().empty());
    EXPECT_TRUE(router.op_filter(TRE_CONTROLS_CHANGED));
    EXPECT_FALSE(router.op_filter(TRE_FINISHED));
    EXPECT_FALSE(router.op_filter(TRE_AUDIO_DATA));
}

TEST_F(TransportRouterTest, MalformedEventsRaiseAndCallNothing) {
    // Wrong lengths, text where a number belongs, NaN, a number out of range and payloads that are
    // no list. The missing-tracks case with two rows has a good first row and a bad second one (8
    // in place of the path).
    const std::vector<std::pair<std::int64_t, QVariant>> cases = {
        {TRE_DEVICES_LIST, QVariantList{}},
        {TRE_DEVICE_SELECTED, QVariantList{}},
        {TRE_DEVICE_SELECTED, QVariantList{"second"}},
        {TRE_BACKENDS_CHANGED, QVariantList{QVariant(), "x"}},
        {TRE_BACKENDS_CHANGED, QVariantList{"not a list", "x", 0}},
        {TRE_PLAYBACK_STATE_CHANGED, QVariantList{0, 5, "/a", 1, 0.5}},
        {TRE_PLAYBACK_STATE_CHANGED, QVariantList{0, 5, "/a", 1, std::nan(""), 1000}},
        {TRE_PLAYBACK_STATE_CHANGED, QVariantList{0, 5, "/a", 1, 0.5, 1e300}},
        {TRE_METER_SETTINGS, QVariantList{}},
        {TRE_MEDIA_CACHE_PROGRESS, QVariantList{"/a", "caching", "lots", 0, QVariantList{}, ""}},
        {TRE_ERROR, QVariantList{"a", "b"}},
        {TRE_PLAYBACK_FAILED, QVariantList{0, 7, "/a"}},
        {TRE_PLAYBACK_FAILED, QVariantList{0, "seventh", "/a", "x"}},
        {PLE_TRACKS_MISSING, QVariantList{QVariant(QVariantList{0, 7})}},
        {PLE_TRACKS_MISSING, QVariantList{QVariant(QVariantList{0, 7, "/a"}), QVariant(QVariantList{0, 8, 8})}},
        {PLE_TRACKS_MISSING, QVariant("not a list")},
    };
    // Error is expected as the base type, so a row may fail with any error derived from it; the
    // opcode is printed to find the row.
    for (const auto& [op, payload] : cases) EXPECT_THROW(event(op, payload), Error) << op;
    // Also covers the event with one good and one bad row: its rows are all read before the first
    // is reported.
    EXPECT_TRUE(view->calls().empty());
}

TEST_F(TransportRouterTest, ABrowserLikeViewGetsOnlyItsOperationsAndTheOthersReadNoPayload) {
    for (const char* op : {"set_controls", "apply_meter_settings", "on_media_cache_progress", "on_transport_error"})
        view->switch_off(op);
    event(TRE_STATE, state_payload());
    EXPECT_EQ(view->names(), std::vector<std::string>{"sync_audio_menu_state"});
    view->clear();
    // Not one of these three payloads has a usable shape, yet nothing is thrown: the router asks
    // whether the view offers the operation before it reads the payload.
    EXPECT_NO_THROW(event(TRE_METER_SETTINGS, QVariant(7)));
    EXPECT_NO_THROW(event(TRE_MEDIA_CACHE_PROGRESS, QVariant("x")));
    EXPECT_NO_THROW(event(TRE_ERROR, QVariantList{}));
    EXPECT_TRUE(view->calls().empty());
    // A view that throws in the menu leaves the controls uncalled.
    auto full = std::make_shared<RecordingTransportView>();
    full->make_throw("sync_audio_menu_state");
    TransportUIRouter r(full);
    // The view's exception passes through the router to its caller. The menu call is still in the
    // record because the view notes a call before it throws.
    EXPECT_THROW(r.on_bus_msg(BusMessage(T_UI, TRE_STATE, state_payload())), ValueError);
    EXPECT_EQ(full->names(), std::vector<std::string>{"sync_audio_menu_state"});
}

}  // namespace
}  // namespace vantoli
