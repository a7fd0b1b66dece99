// The waveform router: the size requests and their conversions, and the events passed on to a
// view that must have every operation but the stream-mode query.

#include "vantoli/ui_bindings/core/waveform_router.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "support/publish_recorder.h"
#include "support/qt_printers.h"
#include "support/recording_views.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

using test::PublishRecorder;
using test::RecordingWaveFormView;

// Fixture without a bus: requests go into a recorder through the publish function, and events are
// handed straight to the router. An exception from the router therefore reaches the test itself,
// which the malformed payload test depends on. The view must be declared before the router that is
// built from it.
struct WaveformRouterTest : ::testing::Test {
    std::shared_ptr<RecordingWaveFormView> view = std::make_shared<RecordingWaveFormView>();
    WaveFormUIRouter router{view};
    PublishRecorder rec;

    // Without this step the router has nowhere to send, as the loose router below shows.
    void SetUp() override { router.set_publish(rec.fn()); }
    void event(std::int64_t op, const QVariant& payload) { router.on_bus_msg(BusMessage(T_UI, op, payload)); }
};

// A size that cannot be used is dropped without an exception, unlike the effects router, whose bad
// numbers throw. Each row gives the opcode and payload that must be published.
TEST_F(WaveformRouterTest, SizeRequestsSendAPositiveWholeNumberOrNothing) {
    struct Case {
        const char* name;
        std::function<void()> call;
        std::int64_t opcode;  // 0: nothing sent
        QVariantList payload;
    };
    // Reals are cut, not rounded, so 12.9 sends 12, and number text such as "32" is accepted. Zero
    // and negative sizes send nothing, and neither do NaN, 1e300 or a list, even a list that holds
    // one good number.
    const std::vector<Case> cases = {
        {"cache", [&] { router.request_cache_size(64); }, WF_SET_CACHE_MAX_MB, {64}},
        {"cache real", [&] { router.request_cache_size(12.9); }, WF_SET_CACHE_MAX_MB, {12}},
        {"cache text", [&] { router.request_cache_size("32"); }, WF_SET_CACHE_MAX_MB, {32}},
        {"wave big", [&] { router.request_wave_size(100000); }, WF_SET_WAVE_POINTS, {100000}},
        {"chunk", [&] { router.request_chunk_size(256); }, WF_SET_CHUNK_POINTS, {256}},
        {"cache zero", [&] { router.request_cache_size(0); }, 0, {}},
        {"wave negative", [&] { router.request_wave_size(-8); }, 0, {}},
        {"chunk text", [&] { router.request_chunk_size("many"); }, 0, {}},
        {"cache none", [&] { router.request_cache_size(UiArg()); }, 0, {}},
        {"wave list", [&] { router.request_wave_size(QVariantList{5}); }, 0, {}},
        {"chunk NaN", [&] { router.request_chunk_size(std::nan("")); }, 0, {}},
        {"cache huge", [&] { router.request_cache_size(1e300); }, 0, {}},
        {"initial", [&] { router.request_initial_state(); }, WF_REQUEST_STATE, {}},
        {"clear", [&] { router.request_cache_clear(); }, WF_CLEAR_CACHE, {}},
    };
    for (const auto& c : cases) {
        EXPECT_NO_THROW(c.call()) << c.name;
        // Taking empties the recorder, so no message of one row is seen by the next.
        const auto sent = rec.take();
        if (c.opcode == 0) {
            EXPECT_TRUE(sent.empty()) << c.name;
            continue;
        }
        // Stops the test when nothing or too much was sent, since the first message is read below.
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].target, T_WAVEFORM_SERVICE);
        EXPECT_EQ(sent[0].opcode, c.opcode) << c.name;
        EXPECT_EQ(sent[0].payload.toList(), c.payload) << c.name;
        EXPECT_EQ(sent[0].corr_id, 0);
    }
    // No publish function is set here, so even a valid size goes nowhere and must not crash.
    WaveFormUIRouter loose(view);
    loose.request_cache_size(64);
    loose.request_initial_state();
    EXPECT_TRUE(rec.sent.empty());
}

// Payload values become the arguments of one view call, in the same order. The exceptions are the
// error events, which are reduced to one text.
TEST_F(WaveformRouterTest, EventsPassToTheViewUnchanged) {
    const QVariantMap settings{{"cache_max_mb", 64}};
    const QVariantList mins{-0.5, -0.25}, maxs{0.5, 0.25};
    struct Case {
        std::int64_t op;
        QVariant payload;
        const char* call;
        QVariantList args;
    };
    // A wave error drops the wave id and shows only the message. A general error with exactly one
    // value shows that value, while any other payload is shown whole as text: "()" for an empty
    // list, "None" for no payload. The chunk for wave "old" is passed on too, as the router does
    // not compare wave ids.
    const std::vector<Case> cases = {
        {WFE_STATE, QVariantList{settings, "set_cache"}, "set_state", {settings, "set_cache"}},
        {WFE_WAVE_STARTED, QVariantList{"w1", "/a.mp3", 2000, 60000}, "begin_wave", {"w1", "/a.mp3", 2000, 60000}},
        {WFE_WAVE_CHUNK, QVariantList{"old", 0, mins, maxs}, "apply_chunk", {"old", 0, mins, maxs}},
        {WFE_WAVE_DONE, QVariantList{"w1"}, "finish_wave", {"w1"}},
        {WFE_WAVE_ERROR, QVariantList{"w1", "Cannot decode"}, "show_error", {"Cannot decode"}},
        {WFE_ERROR, QVariantList{"Invalid cache size"}, "show_error", {"Invalid cache size"}},
        {WFE_ERROR, QVariantList{}, "show_error", {"()"}},
        {WFE_ERROR, QVariantList{"a", 2}, "show_error", {"('a', 2)"}},
        {WFE_ERROR, QVariant(), "show_error", {"None"}},
    };
    for (const auto& c : cases) {
        view->clear();
        event(c.op, c.payload);
        const auto calls = view->calls();
        ASSERT_EQ(calls.size(), 1u) << c.call;
        EXPECT_EQ(calls[0].op, c.call);
        EXPECT_EQ(calls[0].args, c.args) << c.call;
    }
    view->clear();
    // The filter lets this event in, but it leads to no view call, and its payload is not checked:
    // plain text here raises nothing.
    event(WFE_STATE_BYTES, QVariant("not read"));
    EXPECT_TRUE(view->calls().empty());
    EXPECT_TRUE(router.op_filter(WFE_STATE_BYTES));
    EXPECT_FALSE(router.op_filter(WF_REQUEST_STATE));
    // Sent past the filter on purpose: an opcode that the router does not handle is ignored, not
    // an error.
    event(WF_REQUEST_STATE, QVariantList{});
    EXPECT_TRUE(view->calls().empty());
}

// The stream-mode query is optional. The table above, where a wave error makes show_error the only
// call, covers a view that does not offer it.
TEST_F(WaveformRouterTest, AWaveErrorIsHiddenOnlyWhileTheViewSaysItIsInStreamMode) {
    view->offer_stream_mode(true);
    event(WFE_WAVE_ERROR, QVariantList{"w1", "no wave"});
    // The query is the only call: the answer true hides the error.
    EXPECT_EQ(view->names(), std::vector<std::string>{"is_stream_mode"});
    view->clear();
    view->offer_stream_mode(false);
    event(WFE_WAVE_ERROR, QVariantList{"w1", "no wave"});
    EXPECT_EQ(view->names(), (std::vector<std::string>{"is_stream_mode", "show_error"}));
    view->clear();
    // A query that throws counts as not being in stream mode, so the error is shown and not lost.
    view->make_throw("is_stream_mode");
    event(WFE_WAVE_ERROR, QVariantList{"w1", "no wave"});
    EXPECT_EQ(view->names(), (std::vector<std::string>{"is_stream_mode", "show_error"}));
}

// Here the number of values is strict, unlike the general error, which accepts any payload.
TEST_F(WaveformRouterTest, AMalformedPayloadOrAMissingViewRaisesBeforeAnyCall) {
    // Each row is wrong by its count alone: three values for a state of two, three for a wave
    // start of four, none for a chunk or a finished wave, and one for a wave error of two.
    const std::vector<std::pair<std::int64_t, QVariant>> cases = {
        {WFE_STATE, QVariantList{QVariantMap(), "x", "extra"}},
        {WFE_WAVE_STARTED, QVariantList{"w1", "/a", 2000}},
        {WFE_WAVE_CHUNK, QVariant()},
        {WFE_WAVE_DONE, QVariantList{}},
        {WFE_WAVE_ERROR, QVariantList{"only id"}},
    };
    for (const auto& [op, payload] : cases) EXPECT_THROW(event(op, payload), ValueError) << op;
    EXPECT_TRUE(view->calls().empty());
    // The payload is correct here, so the TypeError comes from the missing view and not from the
    // values.
    WaveFormUIRouter viewless(nullptr);
    EXPECT_THROW(viewless.on_bus_msg(BusMessage(T_UI, WFE_WAVE_DONE, QVariantList{"w"})), TypeError);
    // A view that throws stops that event only.
    view->make_throw("set_state");
    // The view's exception passes through the router to the caller. The next line shows that the
    // router still works after it.
    EXPECT_THROW(event(WFE_STATE, QVariantList{QVariantMap(), "x"}), ValueError);
    EXPECT_NO_THROW(event(WFE_WAVE_DONE, QVariantList{"w1"}));
}

}  // namespace
}  // namespace vantoli
