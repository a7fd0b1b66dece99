// The waveform view over the whole application in the test's private HOME: a generated stereo
// tone (left -6 dBFS, right -20 dBFS, the second half 20 dB quieter) plays through the real
// transport, the real waveform service draws both halves at their heights, the time label and
// the progress follow, and a click at three quarters seeks there; a chapter served slowly over
// HTTP shows its buffering and the parts the media cache holds, until it is complete.

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>

#include "desktop_app_fixture.h"
#include "support/alsa_file_sink.h"
#include "support/desktop_widgets.h"
#include "support/wave_meter_checks.h"
#include "vantoli/app/app_context.h"
#include "vantoli/ui/menus/peek_context_menu.h"

namespace vantoli {
namespace {

class DesktopWaveformE2e : public test::DesktopAppTest<test::TestWindow> {
protected:
    void SetUp() override {
        start_application();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(w.settle());
        QApplication::processEvents();
    }
};

TEST_F(DesktopWaveformE2e, AToneGrowsInFollowsPlaybackAndAClickSeeks) {
    const QString path = dir.path() + QStringLiteral("/tone.wav");
    test::make_levels_tone(path);
    // "0 sec" from the menu: the lines take their heights at once.
    QAction* instant = test::menu_entry(w.win.wave->context_menu, QStringLiteral("LOCAL_WAVE_ANIM_SPEED"), 0);
    ASSERT_NE(instant, nullptr);
    instant->trigger();
    ASSERT_EQ(w.win.wave->anim_duration_ms(), 0);
    // Full volume: the meter reads the levels the output plays.
    w.win.volume->setValue(100);
    w.win.window.resize(900, 400);
    w.win.window.show();
    ASSERT_TRUE(test::wait_exposed(&w.win.window));

    w.bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS,
                           QVariantList{0, QStringList{path}, QString()}));
    ASSERT_TRUE(w.tap->wait_opcode(PLE_TRACKS_ADDED, 1));
    const QVariantList added = w.tap->with_opcode(PLE_TRACKS_ADDED).back()->payload.toList();
    const qlonglong pid = added.at(0).toLongLong();
    const qlonglong tid = added.at(1).toList().at(0).toList().at(0).toLongLong();
    Q_EMIT w.win.tabs->playlist_context_action_signal(
        QStringLiteral("CMD_TRACK_PLAY"), QVariantMap{{"PIDS", QVariantList{pid}}, {"TIDS", QVariantList{tid}}});

    // The waveform service's wave arrives whole, both halves at their heights.
    ASSERT_TRUE(test::run_gui_until([&] { return w.win.wave->wave_complete() && w.win.wave->line_count() > 0; }));
    const double loud = test::mean_line_height(w.win.wave, 0.05, 0.45), quiet = test::mean_line_height(w.win.wave, 0.55, 0.95);
    EXPECT_GT(loud, 8.0);
    EXPECT_GT(loud / std::max(quiet, 0.01), 5.0) << loud << " / " << quiet;
    EXPECT_EQ(w.win.mini->wave_widget->line_count() > 0, true);

    // The time label and the progress follow playback.
    // The label is rewritten with each whole second: at 5 s it reads "0:05 | 1:30" (under load
    // the loop may first look a moment later, when it reads the second then reached).
    ASSERT_TRUE(test::run_gui_until([&] { return w.win.wave->get_play_position() * 90.0 >= 5.0; }));
    const int second = static_cast<int>(w.win.wave->get_play_position() * 90.0);
    EXPECT_EQ(w.win.wave->time_text(), QStringLiteral("0:%1 | 1:30").arg(second, 2, 10, QLatin1Char('0')));
    EXPECT_LT(second, 30);
    EXPECT_TRUE(w.win.wave->progress_visible());
    EXPECT_GT(w.win.wave->progress_rect().width(), 0.0);
    test::save_screenshot(w.win.wave, QStringLiteral("desktop_waveform_playing"));

    // The meter lights each channel's segment: peaks of -6 and -20 dBFS in the loud half.
    StereoLevelMeter* meter = w.win.meter;
    test::expect_meter_lights_the_tone(meter);
    if (HasFatalFailure()) return;
    test::save_screenshot(meter, QStringLiteral("desktop_meter_playing"));
    // "-36...0 dB" from its menu goes to the transport, whose answer sets the meter's range.
    const std::size_t asked = w.tap->with_opcode(TR_CMD_SET_METER_SETTINGS).size();
    std::unique_ptr<QMenu> meter_menu(meter->context_menu_controller->menu.build());
    QAction* span36 = test::menu_entry_by_text(meter_menu.get(), test::kMeterSpan36);
    ASSERT_NE(span36, nullptr);
    span36->trigger();
    ASSERT_TRUE(w.tap->wait_opcode(TR_CMD_SET_METER_SETTINGS, asked + 1));
    EXPECT_EQ(w.tap->with_opcode(TR_CMD_SET_METER_SETTINGS).back()->payload.toList().at(0).toMap().value("span_db").toDouble(),
              36.0);
    ASSERT_TRUE(test::run_gui_until([&] { return meter->min_db() == -36.0; }));

    // A click at three quarters seeks there.
    const int x = static_cast<int>(0.75 * w.win.wave->width()) - 2;
    QTest::mouseClick(w.win.wave->viewport(), Qt::LeftButton, {}, QPoint(x, 30));
    w.settle();
    const auto seeks = w.tap->matching([](const BusMessage& m) { return m.sender == T_UI && m.opcode == PB_CMD_SEEK; });
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_NEAR(seeks[0]->payload.toList().at(0).toDouble(), 0.75, 0.002);
    ASSERT_TRUE(test::run_gui_until([&] { return w.win.wave->get_play_position() >= 0.745; }));
    EXPECT_NEAR(w.win.wave->get_play_position(), 0.75, 0.05);
    EXPECT_TRUE(w.win.wave->time_text().startsWith(QStringLiteral("1:0"))) << w.win.wave->time_text().toStdString();
    test::save_screenshot(w.win.wave, QStringLiteral("desktop_waveform_seeked"));

    QTest::mouseClick(w.win.stop, Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return !w.win.wave->media_active(); }));

    // The range chosen is still in force after a restart: the quit saves it, and a new window on
    // a new context in the same home shows it from the transport's first answer.
    quit(HANG_GUARD_SEC);
    test::DesktopWiring<> again;
    AppContext restarted("qt", again.bus);
    again.main_router->request_initial_state();
    EXPECT_TRUE(test::run_gui_until([&] { return again.win.meter->min_db() == -36.0; })) << again.win.meter->min_db();
    again.main_router.reset();
    again.gateway.reset();
    restarted.shutdown_gracefully(5.0);
}

TEST_F(DesktopWaveformE2e, AThrottledNetworkChapterShowsBufferingAndItsCachedParts) {
    const test::ThrottledChapter chapter(dir.path());
    const QString& url = chapter.url;
    w.win.window.resize(900, 400);
    w.win.window.show();
    ASSERT_TRUE(test::wait_exposed(&w.win.window));

    w.bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, QVariantList{0, QStringList{url}, QString()}));
    ASSERT_TRUE(w.tap->wait_opcode(PLE_TRACKS_ADDED, 1));
    const QVariantList added = w.tap->with_opcode(PLE_TRACKS_ADDED).back()->payload.toList();
    const qlonglong pid = added.at(0).toLongLong();
    const qlonglong tid = added.at(1).toList().at(0).toList().at(0).toLongLong();
    Q_EMIT w.win.tabs->playlist_context_action_signal(
        QStringLiteral("CMD_TRACK_PLAY"), QVariantMap{{"PIDS", QVariantList{pid}}, {"TIDS", QVariantList{tid}}});

    WaveWidget* wave = w.win.wave;
    test::expect_buffering_then_growing_bands_until_complete(
        wave, *w.tap, [wave] { test::save_screenshot(wave, QStringLiteral("desktop_waveform_buffering")); },
        [wave] { test::save_screenshot(wave, QStringLiteral("desktop_waveform_caching")); });
    if (HasFatalFailure()) return;
    EXPECT_EQ(wave->current_media(), url);

    QTest::mouseClick(w.win.stop, Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return !wave->media_active(); }));
}

}  // namespace
}  // namespace vantoli
