// The audio output and volume controls of the desktop window reach the transport over a real
// bus, the transport's answers come back to the widgets without echoing a command, and a volume
// the full bus refused is posted again.

#include "vantoli/ui_bindings/qt/transport_adapter.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <cmath>
#include <QTest>

#include "desktop_window_fixture.h"
#include "vantoli/core/event.h"
#include "vantoli/ui/abstract/transport_abstract_view.h"

namespace vantoli {
namespace {

using test::DesktopWiring;

// GoogleTest builds a new fixture for each test, so every test starts with its own wiring and with
// no messages counted as seen.
struct TransportAdapterTest : ::testing::Test {
    DesktopWiring<> w;

    // Every message sent to the transport since the last call.
    std::vector<BusMessagePtr> sent() {
        // Settling first lets messages still under way reach the tap; without it a late one would
        // be missed here and turn up in the next call's result.
        w.settle();
        auto all = w.tap->matching([](const BusMessage& m) { return m.target == T_TRANSPORT; });
        // The tap keeps its whole history, so the messages already returned are skipped by count.
        // If two were returned before and the tap now holds three, only the third is copied and
        // _seen becomes 3.
        std::vector<BusMessagePtr> out(all.begin() + static_cast<long>(_seen), all.end());
        _seen = all.size();
        return out;
    }
    // Only the gains and mute flags vary. Each state built here reports a rate of 48000 with
    // resampling on, which the sample rate test relies on.
    static QVariantList state(int mute_a, int mute_b, double gain_a = 0.5, double gain_b = 1.0) {
        // device, name, host api, rate, resample, decode rate, ?, gains, mutes, decode channels
        return QVariantList{0, "dev", "ALSA", 48000, 1, 44100, 0, gain_a, gain_b, mute_a, mute_b, 4};
    }
    std::size_t _seen = 0;
};

TEST_F(TransportAdapterTest, AVolumeMovePostsOneMessageAndMovesTheTwinSilently) {
    // Exactly one message together with a moved mini slider shows that setting the twin does not
    // post a second command.
    w.win.volume->setValue(37);
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->opcode, TR_CMD_SET_VOLUME);
    EXPECT_EQ(got[0]->payload.toList(), QVariantList{37});
    EXPECT_EQ(got[0]->sender, T_UI);
    EXPECT_EQ(w.win.mini->volume_slider->value(), 37);
    EXPECT_TRUE(test::run_gui_until([&] { return w.win.wave->status_text() == QStringLiteral("Volume: 37%"); }));

    // The same check in the other direction, from the mini window to the main one, with a value
    // above 100 that must arrive unclamped.
    w.win.mini->volume_back_slider->setValue(150);
    got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->opcode, TR_CMD_SET_VOLUME_BACK);
    EXPECT_EQ(got[0]->payload.toList(), QVariantList{150});
    EXPECT_EQ(w.win.volume_back->value(), 150);
}

TEST_F(TransportAdapterTest, AMuteClickComesBackAsTheMutedIconAndADisabledSliderWithNothingEchoed) {
    w.win.window.show();
    QTest::mouseClick(w.win.volume_main_label, Qt::LeftButton, {}, QPoint(4, 4));
    QTest::mouseClick(w.win.mini->volume_back_label, Qt::LeftButton, {}, QPoint(4, 4));
    auto got = sent();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->opcode, TR_CMD_SET_MUTE);
    EXPECT_EQ(got[0]->payload.toList(), QVariantList{-1});
    EXPECT_EQ(got[1]->opcode, TR_CMD_SET_BACK_MUTE);

    // Only the first mute flag is set, so it is the main volume slider that must be disabled. The
    // empty sent() further down shows that applying the state posted no new mute or volume
    // command.
    w.deliver(TRE_STATE, state(1, 0));
    EXPECT_FALSE(w.win.volume->isEnabled());
    EXPECT_EQ(w.win.volume_main_label->pixmap().toImage(),
              QPixmap(QStringLiteral(":/icons/icons/volume_muted.png")).toImage());
    EXPECT_TRUE(sent().empty());
    test::save_screenshot(&w.win.window, QStringLiteral("transport_muted"));
}

TEST_F(TransportAdapterTest, MenuChoicesTheRateBoxAndRescanBecomeTheirRequests) {
    AudioMenuState st;
    // The last number of the device row, 4, is the key of its menu action and the index sent in
    // the select request.
    st.devices = QVariantList{QVariant(QVariantList{"Speakers", "ALSA", 2, 4})};
    st.backends = QVariantList{QVariantMap{{"backend_id", "ffmpeg"}, {"display_name", "FFmpeg"}, {"available", true}}};
    w.bindings->transport_abstract_view->sync_audio_menu_state(st);
    w.win.audio.menu->_audio_dev_actions.value(4)->trigger();
    w.win.audio.menu->_backend_actions.value(QStringLiteral("ffmpeg"))->trigger();
    // Item 2 produces two requests, resampling on and then the rate 48000, while item 0 produces
    // just resampling off. With the device, backend and rescan requests that makes six.
    w.win.audio.samplerate->setCurrentIndex(2);
    w.win.audio.samplerate->setCurrentIndex(0);
    QTest::mouseClick(w.win.audio.rescan, Qt::LeftButton);
    const auto got = sent();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0]->opcode, TR_CMD_SELECT_DEVICE);
    EXPECT_EQ(got[0]->payload.toList(), QVariantList{4});
    EXPECT_EQ(got[1]->opcode, TR_CMD_SET_BACKEND);
    EXPECT_EQ(got[1]->payload.toList(), QVariantList{"ffmpeg"});
    EXPECT_EQ(got[2]->opcode, TR_CMD_SET_RESAMPLE_ENABLED);
    EXPECT_EQ(got[2]->payload.toList(), QVariantList{1});
    EXPECT_EQ(got[3]->opcode, TR_CMD_SET_OUTPUT_SAMPLE_RATE);
    EXPECT_EQ(got[3]->payload.toList(), QVariantList{48000});
    EXPECT_EQ(got[4]->opcode, TR_CMD_SET_RESAMPLE_ENABLED);
    EXPECT_EQ(got[4]->payload.toList(), QVariantList{0});
    EXPECT_EQ(got[5]->opcode, TR_CMD_REQUEST_DEVICES);

    // The transport's answer selects the box's item without a command.
    w.deliver(TRE_STATE, state(0, 0));
    // The box was left on item 0, so the move to item 2 can only come from the delivered state,
    // which has resampling on at 48000.
    EXPECT_EQ(w.win.audio.samplerate->currentIndex(), 2);
    EXPECT_TRUE(sent().empty());
}

TEST_F(TransportAdapterTest, BadArgumentsSendNothingAndTheNextCommandWorks) {
    // The adapter is called directly, because a slider or a menu could not produce most of these
    // values.
    auto& a = *w.bindings->transport_adapter;
    // Each call up to the check fails in its own way: no value, text that is no number, a list, a
    // null device index, not-a-number, a number far beyond integer range, and a list for the rate.
    a._dispatch_evt(QStringLiteral("CMD_MAIN_VOLUME_A"), {});
    a._dispatch_evt(QStringLiteral("CMD_MAIN_VOLUME_A"), {{"VALUE", QStringLiteral("loud")}});
    a._dispatch_evt(QStringLiteral("CMD_MAIN_VOLUME_A"), {{"VALUE", QVariantList{1}}});
    a._dispatch_evt(QStringLiteral("CMD_AUDIO_DEVICE_SELECT"), {{"DEVICE_INDEX", QVariant()}});
    a._dispatch_evt(QStringLiteral("CMD_MAIN_VOLUME_B"), {{"VALUE", std::nan("")}});
    a._dispatch_evt(QStringLiteral("CMD_MINI_VOLUME_A"), {{"VALUE", 1e300}});
    a._dispatch_evt(QStringLiteral("CMD_AUDIO_SAMPLERATE"), {{"VALUE", QVariantList{48000}}});
    for (const auto& m : sent()) ADD_FAILURE() << m->short_text();
    // A missing device index is not the same as a null one: the null was refused above, while the
    // missing key is sent as -1.
    a._dispatch_evt(QStringLiteral("CMD_AUDIO_DEVICE_SELECT"), {});
    // A boolean is accepted here, and false goes out as 0.
    a._dispatch_evt(QStringLiteral("CMD_AUDIO_SAMPLERATE"), {{"VALUE", false}});
    a._dispatch_evt(QStringLiteral("CMD_MAIN_VOLUME_A"), {{"VALUE", 12}});
    const auto got = sent();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]->payload.toList(), QVariantList{-1});
    EXPECT_EQ(got[1]->payload.toList(), QVariantList{0});
    EXPECT_EQ(got[2]->payload.toList(), QVariantList{12});
}

TEST_F(TransportAdapterTest, MeterSettingsGoUpAndTheirAnswerIsAppliedWithoutAnotherPost) {
    w.win.meter->setEnable(false);
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->opcode, TR_CMD_SET_METER_SETTINGS);
    // The change of one setting sends the whole set, as a map of eleven entries inside a
    // one-element list.
    const QVariantMap settings = got[0]->payload.toList().at(0).toMap();
    EXPECT_EQ(settings.size(), 11);
    EXPECT_FALSE(settings.value("enable").toBool());
    // The answer holds just two of the settings. A span of 72 dB puts the bottom of the meter at
    // -72.
    w.deliver(TRE_METER_SETTINGS, QVariantList{QVariantMap{{"enable", true}, {"span_db", 72.0}}});
    EXPECT_TRUE(w.win.meter->_running);
    EXPECT_DOUBLE_EQ(w.win.meter->min_db(), -72.0);
    EXPECT_TRUE(sent().empty());
}

// The bus's queue is full while the dispatcher is held in a handler; the volume the listener
// settled on must still reach the transport once there is room.
TEST(TransportAdapterFullBus, TheLatestRefusedVolumeIsPostedAgainUntilItGoesThrough) {
    // A small bus, so that a few messages fill it.
    DesktopWiring<> w(std::make_shared<EventBus>(6));
    Event entered, release;
    const std::int64_t HOLD = 424242;
    const auto sub = w.bus->subscribe(T_TRANSPORT, [&](const BusMessagePtr& m) {
        // The real volume commands have the same target and reach this handler too; they must pass
        // through without blocking.
        if (m->opcode != HOLD) return;
        entered.set();
        // The wait is bounded, so a test that fails before release is set does not hold the
        // dispatcher forever.
        release.wait_for(HANG_GUARD_SEC);
    });
    w.bus->post(BusMessage(T_TRANSPORT, HOLD, QVariantList{}));
    // Filling starts only once the dispatcher is inside the handler. Before that it could still
    // take messages out and make room again.
    ASSERT_TRUE(entered.wait_for(HANG_GUARD_SEC));
    // Counts the accepted fillers, which go to an unrelated target. The loop ends at the first
    // refusal; the limit of 20 stops it if the bus never fills, and the assertion then fails.
    int fillers = 0;
    while (w.bus->post(BusMessage(55555, 1, QVariantList{})) && fillers < 20) ++fillers;
    ASSERT_LT(fillers, 20);

    w.win.volume->setValue(40);  // refused
    w.win.volume->setValue(41);  // refused too: the one to keep
    w.win.volume_back->setValue(120);
    // The twin slider follows at once even though the bus refused the command.
    EXPECT_EQ(w.win.mini->volume_slider->value(), 41);
    release.set();
    // Both controls were refused while the bus was full, so each must be retried on its own;
    // keeping one pending command for the two would lose the first.
    ASSERT_TRUE(test::run_gui_until([&] {
        return w.tap->with_opcode(TR_CMD_SET_VOLUME).size() == 1 && w.tap->with_opcode(TR_CMD_SET_VOLUME_BACK).size() == 1;
    }));
    w.settle();
    test::run_gui_until([] { return false; }, 200);  // further retries would come within this
    w.settle();
    const auto volumes = w.tap->with_opcode(TR_CMD_SET_VOLUME);
    // One message with 41 means that the newer value replaced 40 and that the retry stopped once
    // it was accepted.
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0]->payload.toList(), QVariantList{41});
    const auto back = w.tap->with_opcode(TR_CMD_SET_VOLUME_BACK);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->payload.toList(), QVariantList{120});
    // The handler refers to the two local events, which are destroyed before the bus wiring, so it
    // must be gone and no longer running before the test returns.
    w.bus->unsubscribe_and_wait(T_TRANSPORT, sub);
}

}  // namespace
}  // namespace vantoli
