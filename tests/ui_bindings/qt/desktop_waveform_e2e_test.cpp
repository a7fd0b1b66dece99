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
#include "support/audio_gen.h"
#include "support/test_http_server.h"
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

    QAction* menu_entry(const char* cmd, const QVariant& value) {
        for (QAction* sub : w.win.wave->context_menu->actions()) {
            if (!sub->menu()) continue;
            for (QAction* a : sub->menu()->actions()) {
                const QVariantList pair = a->data().toList();
                if (pair.size() == 2 && pair.at(0).toString() == QLatin1String(cmd) &&
                    pair.at(1).toMap().value("VALUE") == value)
                    return a;
            }
        }
        return nullptr;
    }

    // The mean line height of the columns from `from` to `to` (fractions of the width).
    double mean_height(double from, double to) {
        WaveWidget* wave = w.win.wave;
        const int n = wave->line_count();
        double sum = 0;
        int count = 0;
        for (int x = static_cast<int>(from * n); x < static_cast<int>(to * n); ++x) {
            const auto ends = wave->line_ends(x);
            if (!ends) continue;
            sum += std::abs(ends->second - ends->first);
            ++count;
        }
        return count ? sum / count : 0.0;
    }
};

TEST_F(DesktopWaveformE2e, AToneGrowsInFollowsPlaybackAndAClickSeeks) {
    const std::string path = (dir.path() + QStringLiteral("/tone.wav")).toStdString();
    make_audio(path,
               "aevalsrc='if(lt(t,45),0.5012,0.05012)*sin(2*PI*440*t)|if(lt(t,45),0.1,0.01)*sin(2*PI*440*t)'"
               ":s=44100:d=90");
    // "0 sec" from the menu: the lines take their heights at once.
    QAction* instant = menu_entry("LOCAL_WAVE_ANIM_SPEED", 0);
    ASSERT_NE(instant, nullptr);
    instant->trigger();
    ASSERT_EQ(w.win.wave->anim_duration_ms(), 0);
    // Full volume: the meter reads the levels the output plays.
    w.win.volume->setValue(100);
    w.win.window.resize(900, 400);
    w.win.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.win.window));

    w.bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS,
                           QVariantList{0, QStringList{QString::fromStdString(path)}, QString()}));
    ASSERT_TRUE(w.tap->wait_opcode(PLE_TRACKS_ADDED, 1, 30.0));
    const QVariantList added = w.tap->with_opcode(PLE_TRACKS_ADDED).back()->payload.toList();
    const qlonglong pid = added.at(0).toLongLong();
    const qlonglong tid = added.at(1).toList().at(0).toList().at(0).toLongLong();
    Q_EMIT w.win.tabs->playlist_context_action_signal(
        QStringLiteral("CMD_TRACK_PLAY"), QVariantMap{{"PIDS", QVariantList{pid}}, {"TIDS", QVariantList{tid}}});

    // The waveform service's wave arrives whole, both halves at their heights.
    ASSERT_TRUE(test::run_gui_until([&] { return w.win.wave->wave_complete() && w.win.wave->line_count() > 0; }));
    const double loud = mean_height(0.05, 0.45), quiet = mean_height(0.55, 0.95);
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
    ASSERT_TRUE(test::run_gui_until([&] { return meter->peak_db(0) > -7.0 && meter->peak_db(1) > -21.0; }, 10000))
        << meter->peak_db(0) << " " << meter->peak_db(1) << " " << meter->rms_db(0) << " " << meter->rms_db(1);
    const auto lit = [meter](double db) { return meter->_lit_count(db); };
    EXPECT_NEAR(lit(meter->peak_db(0)), lit(-6.0), 2) << meter->peak_db(0);
    EXPECT_NEAR(lit(meter->peak_db(1)), lit(-20.0), 2) << meter->peak_db(1);
    test::save_screenshot(meter, QStringLiteral("desktop_meter_playing"));
    // "-36...0 dB" from its menu goes to the transport, whose answer sets the meter's range.
    const std::size_t asked = w.tap->with_opcode(TR_CMD_SET_METER_SETTINGS).size();
    std::unique_ptr<QMenu> meter_menu(meter->context_menu_controller->menu.build());
    QAction* span36 = nullptr;
    for (QAction* sub : meter_menu->actions())
        if (sub->menu())
            for (QAction* a : sub->menu()->actions())
                if (a->text() == QStringLiteral("-36…0 dB")) span36 = a;
    ASSERT_NE(span36, nullptr);
    span36->trigger();
    ASSERT_TRUE(w.tap->wait_opcode(TR_CMD_SET_METER_SETTINGS, asked + 1, 10.0));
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
    TearDown();
    test::DesktopWiring<> again;
    AppContext restarted("qt", again.bus);
    again.main_router->request_initial_state();
    EXPECT_TRUE(test::run_gui_until([&] { return again.win.meter->min_db() == -36.0; })) << again.win.meter->min_db();
    again.main_router.reset();
    again.gateway.reset();
    restarted.shutdown_gracefully(5.0);
}

TEST_F(DesktopWaveformE2e, AThrottledNetworkChapterShowsBufferingAndItsCachedParts) {
    AudioParams wanted;
    wanted.codec = AudioCodec::MP3;
    wanted.seconds = 40.0;
    wanted.bitrate_kbps = 128;
    wanted.file_name = QStringLiteral("chapter.mp3");
    const QString file = generate_audio(dir.path(), wanted);
    TestHttpServer http;
    TestHttpRoute route;
    route.file_path = file.toStdString();
    route.bytes_per_second = 120000;  // about four seconds for the whole chapter
    http.serve("/chapter.mp3", route);
    const QString url = QString::fromStdString(http.url("/chapter.mp3"));
    w.win.window.resize(900, 400);
    w.win.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.win.window));

    w.bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, QVariantList{0, QStringList{url}, QString()}));
    ASSERT_TRUE(w.tap->wait_opcode(PLE_TRACKS_ADDED, 1, 30.0));
    const QVariantList added = w.tap->with_opcode(PLE_TRACKS_ADDED).back()->payload.toList();
    const qlonglong pid = added.at(0).toLongLong();
    const qlonglong tid = added.at(1).toList().at(0).toList().at(0).toLongLong();
    Q_EMIT w.win.tabs->playlist_context_action_signal(
        QStringLiteral("CMD_TRACK_PLAY"), QVariantMap{{"PIDS", QVariantList{pid}}, {"TIDS", QVariantList{tid}}});

    WaveWidget* wave = w.win.wave;
    bool saw_buffering = false;
    ASSERT_TRUE(test::run_gui_until([&] {
        saw_buffering = saw_buffering || wave->status_text() == QStringLiteral("Буферизация...");
        return saw_buffering;
    }));
    test::save_screenshot(wave, QStringLiteral("desktop_waveform_buffering"));
    // The parts held grow as bands while the chapter plays on.
    ASSERT_TRUE(test::run_gui_until([&] { return wave->cache_band_count() > 0 && !wave->cached_ranges().isEmpty(); }));
    const double first_end = wave->cached_ranges().back().second;
    test::save_screenshot(wave, QStringLiteral("desktop_waveform_caching"));
    ASSERT_TRUE(test::run_gui_until([&] {
        return wave->cached_ranges().isEmpty() || wave->cached_ranges().back().second > first_end;
    }));
    // "complete" takes the bands away.
    ASSERT_TRUE(w.tap->wait_count(
        [](const BusMessage& m) {
            return m.opcode == TRE_MEDIA_CACHE_PROGRESS && m.payload.toList().value(1).toString() == QLatin1String("complete");
        },
        1, 60.0));
    ASSERT_TRUE(test::run_gui_until([&] { return wave->cache_band_count() == 0; }));
    EXPECT_EQ(wave->current_media(), url);

    QTest::mouseClick(w.win.stop, Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return !wave->media_active(); }));
}

}  // namespace
}  // namespace vantoli
