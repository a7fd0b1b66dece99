// The coordinator's router: its commands, the seek clamp, and the two error events.

#include "vantoli/ui_bindings/core/coordinator_router.h"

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
using test::RecordingCoordinatorView;

// Checks how the coordinator router turns requests into messages for T_PLAYBACK and two error
// events into one text for the view. The fixture joins a recording view and a publish recorder to
// one router. SetUp has to hand over the recorder's function first, because a router without one
// posts nothing. Requests are then read back with rec.take(), while event() feeds a T_UI message
// straight into on_bus_msg, so its effect on the view can be checked at once, with no event loop.
struct CoordinatorRouterTest : ::testing::Test {
    std::shared_ptr<RecordingCoordinatorView> view = std::make_shared<RecordingCoordinatorView>();
    CoordinatorUIRouter router{view};
    PublishRecorder rec;

    void SetUp() override { router.set_publish(rec.fn()); }
    void event(std::int64_t op, const QVariant& payload) { router.on_bus_msg(BusMessage(T_UI, op, payload)); }
};

TEST_F(CoordinatorRouterTest, EachCommandPostsOneMessageToTheCoordinatorWithItsArgumentsAsGiven) {
    struct Case {
        std::function<void()> call;
        std::int64_t opcode;
        QVariantList payload;
    };
    // The row with "3" and a null value shows that nothing is converted here: the text stays a
    // text and the null keeps its place in the two-item list.
    const std::vector<Case> cases = {
        {[&] { router.request_play(); }, PB_CMD_PLAY_CURRENT_OR_FIRST, {}},
        {[&] { router.request_play_track(3, 17); }, PB_CMD_PLAY_SELECTED, {3, 17}},
        {[&] { router.request_play_track("3", QVariant()); }, PB_CMD_PLAY_SELECTED, {"3", QVariant()}},
        {[&] { router.request_play_bookmark(0); }, PB_CMD_PLAY_BOOKMARK, {0}},
        {[&] { router.request_pause(); }, PB_CMD_PAUSE, {}},
        {[&] { router.request_stop(); }, PB_CMD_STOP, {}},
        {[&] { router.request_next(); }, PB_CMD_NEXT, {}},
        {[&] { router.request_prev(); }, PB_CMD_PREV, {}},
    };
    for (const auto& c : cases) {
        c.call();
        // take() has to empty the recorder as well as return its messages, or the count of one
        // would fail from the second row on.
        const auto sent = rec.take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].target, T_PLAYBACK);
        EXPECT_EQ(sent[0].opcode, c.opcode);
        EXPECT_EQ(sent[0].payload.toList(), c.payload) << c.opcode;
        EXPECT_EQ(sent[0].corr_id, 0);
    }
}

TEST_F(CoordinatorRouterTest, SeekIsClampedAndAValueThatIsNoNumberSeeksToTheStart) {
    const double inf = std::numeric_limits<double>::infinity();
    // Numbers are held to the range 0 to 1: 1.5 becomes 1.0 and -0.2 becomes 0.0. NaN ends at 1.0,
    // not at the start, and true counts as 1. A text gives 0.0 even when it reads like a number,
    // as "0.5" does.
    const std::vector<std::pair<UiArg, double>> cases = {
        {0.25, 0.25}, {1.5, 1.0},     {-0.2, 0.0},   {std::nan(""), 1.0}, {inf, 1.0},
        {-inf, 0.0},  {"0.5", 0.0},   {UiArg(), 0.0}, {true, 1.0},        {QVariantList{0.5}, 0.0},
    };
    for (const auto& [arg, expected] : cases) {
        router.request_seek(arg);
        const auto sent = rec.take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].opcode, PB_CMD_SEEK);
        const QVariantList p = sent[0].payload.toList();
        ASSERT_EQ(p.size(), 1);
        EXPECT_EQ(p[0].typeId(), QMetaType::Double);
        EXPECT_EQ(p[0].toDouble(), expected) << arg.value().toString().toStdString();
    }
}

TEST_F(CoordinatorRouterTest, BeforeItIsAttachedNothingIsPostedAndNothingRaised) {
    CoordinatorUIRouter loose(view);
    EXPECT_NO_THROW(loose.request_play());
    EXPECT_NO_THROW(loose.request_seek(0.5));
    EXPECT_NO_THROW(loose.request_initial_state());
    EXPECT_TRUE(rec.sent.empty());
}

TEST_F(CoordinatorRouterTest, ErrorEventsReachTheViewAsOneText) {
    struct Case {
        std::int64_t op;
        QVariant payload;
        QString shown;
    };
    // PBE_ERROR takes its text from the first item, PBE_PLAYBACK_START_FAILED from the third. If
    // that item is absent, "Playback error" stands in, but an empty text that is present is shown
    // as it is. The number 42 arrives as "42".
    const std::vector<Case> cases = {
        {PBE_ERROR, QVariantList{"Cannot open file"}, "Cannot open file"},
        {PBE_ERROR, QVariantList{}, "Playback error"},
        {PBE_ERROR, QVariant(), "Playback error"},
        {PBE_ERROR, QVariantList{""}, ""},
        {PBE_PLAYBACK_START_FAILED, QVariantList{7, "TRACK_NOT_FOUND"}, "Playback error"},
        {PBE_PLAYBACK_START_FAILED, QVariantList{7, "TRACK_NOT_FOUND", "Track is gone"}, "Track is gone"},
        {PBE_PLAYBACK_START_FAILED, QVariantList{7, "X", 42}, "42"},
    };
    for (const auto& c : cases) {
        view->clear();
        event(c.op, c.payload);
        const auto calls = view->named("on_transport_error");
        ASSERT_EQ(calls.size(), 1u) << c.shown.toStdString();
        EXPECT_EQ(calls[0].args.at(0).toString(), c.shown);
    }
}

TEST_F(CoordinatorRouterTest, WithoutTheOperationOrWithoutAViewTheErrorsAreDropped) {
    view->switch_off("on_transport_error");
    EXPECT_NO_THROW(event(PBE_ERROR, QVariantList{"x"}));
    CoordinatorUIRouter viewless(nullptr);
    EXPECT_NO_THROW(viewless.on_bus_msg(BusMessage(T_UI, PBE_PLAYBACK_START_FAILED, QVariantList{1, "C", "m"})));
    EXPECT_TRUE(view->calls().empty());
    // op_filter goes by the opcode, not by what the view can do: both errors still pass although
    // the operation is switched off.
    EXPECT_TRUE(router.op_filter(PBE_ERROR));
    EXPECT_TRUE(router.op_filter(PBE_PLAYBACK_START_FAILED));
    EXPECT_FALSE(router.op_filter(TRE_ERROR));
}

TEST_F(CoordinatorRouterTest, APayloadThatIsNoSequenceIsAnErrorAndCallsNothing) {
    // A null payload gives the default text, but a bare 5 raises before the view is reached.
    EXPECT_THROW(event(PBE_ERROR, QVariant(5)), TypeError);
    EXPECT_TRUE(view->calls().empty());
}

}  // namespace
}  // namespace vantoli
