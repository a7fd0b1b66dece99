// The mini player drives the whole application, heard on the monitor of the PulseAudio null sink:
// its play button starts the chapter, the same button pauses (silence) and resumes, a click on its
// waveform seeks, and its volume slider lowers what plays.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <functional>
#include <memory>

#include "support/audio_gen.h"
#include "support/bus_tap.h"
#include "support/desktop_app_window.h"
#include "support/desktop_widgets.h"
#include "support/monitor_level.h"
#include "support/pulse_sink.h"
#include "support/set_aside_files.h"
#include "vantoli/app/app_context.h"
#include "vantoli/app/app_paths.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/tray/mini_player_window.h"
#include "vantoli/ui/tray/tray_controller.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/windows/about_window.h"
#include "vantoli/ui/windows/main_window.h"

namespace vantoli {
namespace {

std::int64_t mini_last_state(const test::BusTap& tap) {
    const auto seen = tap.with_opcode(TRE_PLAYBACK_STATE_CHANGED);
    return seen.empty() ? -1 : seen.back()->payload.toList().value(3).toLongLong();
}

class TrayMiniPlayerSound : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
        QFile::remove(qsettings()->fileName());
        qsettings()->setValue("ui/about_install_token", build_presentation_token("mini"));
        bus = std::make_shared<EventBus>();
        tap = std::make_unique<test::BusTap>(*bus);
        ctx = std::make_unique<AppContext>("qt", bus);
        window = std::make_unique<VantoliWindow>(bus, "mini");
    }
    void TearDown() override {
        test::quit_wired_program(window, ctx, &tap, bus);
        QFile::remove(qsettings()->fileName());
        test::remove_state_files();
    }

    bool level_reaches(test::PulseSink::Recorder& recorder, const std::function<bool(double)>& wanted,
                       double within = 10.0) {
        return test::monitor_level_reaches(recorder, wanted, last_level, within);
    }

    QTemporaryDir dir;
    std::shared_ptr<EventBus> bus;
    std::unique_ptr<test::BusTap> tap;
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<VantoliWindow> window;
    double last_level = 0.0;
};

TEST_F(TrayMiniPlayerSound, PlayPauseSeekAndVolumeFromTheMiniPlayerAreHeard) {
    AudioParams p;
    p.codec = AudioCodec::WAV;
    p.seconds = 40.0;
    p.frequency = 440.0;
    p.file_name = QStringLiteral("mini chapter.wav");
    const QString path = generate_audio(dir.path(), p);
    bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, QVariantList{0, QStringList{path}, QString()}));
    ASSERT_TRUE(tap->wait_opcode(PLE_TRACKS_ADDED, 1));
    MiniPlayerWindow* mini = window->tray->mini;
    window->tray->toggle_mini_player();
    ASSERT_TRUE(test::wait_exposed(mini));

    // An idle null sink renders in long blocks; kept awake, each change is heard at once.
    test::PulseSink::KeepAwake awake;
    test::PulseSink::Recorder recorder(dir.filePath("monitor.f32"));
    ASSERT_TRUE(recorder.start());
    QTest::mouseClick(mini->btn_play, Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return mini_last_state(*tap) == TR_STATE_PLAYING; }));
    ASSERT_TRUE(level_reaches(recorder, [](double level) { return level > 0.05; })) << last_level;
    // The first sounding quarter may have begun in silence: the full level is a whole quarter's.
    ASSERT_TRUE(level_reaches(recorder, [](double) { return true; }));
    const double full = last_level;
    EXPECT_EQ(mini->btn_play->property("payload").toList().value(0).toString(), "CMD_PAUSE");
    EXPECT_EQ(mini->btn_play->toolTip(), "Pause");

    // The same button pauses: silence; and resumes.
    QTest::mouseClick(mini->btn_play, Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return mini_last_state(*tap) == TR_STATE_PAUSED; }));
    EXPECT_TRUE(level_reaches(recorder, [](double level) { return level < 1e-4; })) << last_level;
    EXPECT_EQ(mini->btn_play->toolTip(), "Play");
    QTest::mouseClick(mini->btn_play, Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return mini_last_state(*tap) == TR_STATE_PLAYING; }));
    EXPECT_TRUE(level_reaches(recorder, [&](double level) { return level > full * 0.8; })) << last_level;

    // A click at three quarters of the mini waveform moves there.
    WaveWidget* wave = mini->wave_widget;
    ASSERT_TRUE(test::run_gui_until([&] { return wave->seek_enabled(); }));
    const double before_seek = window->wave_widget()->get_play_position();
    ASSERT_LT(before_seek, 0.5);
    // The view's mouse events arrive on its viewport.
    QTest::mouseClick(wave->viewport(), Qt::LeftButton, {}, QPoint(wave->width() * 3 / 4, wave->height() / 2));
    ASSERT_TRUE(tap->wait_count(
        [](const BusMessage& m) {
            return m.target == T_PLAYBACK && m.opcode == PB_CMD_SEEK &&
                   std::abs(m.payload.toList().value(0).toDouble() - 0.75) < 0.01;
        },
        1));
    // The main window's waveform follows the transport: the seek was carried out, not only drawn.
    ASSERT_TRUE(test::run_gui_until([&] { return std::abs(window->wave_widget()->get_play_position() - 0.75) < 0.05; }))
        << window->wave_widget()->get_play_position();

    // The volume slider at a quarter: a quarter of the level.
    mini->volume_slider->setValue(25);
    EXPECT_TRUE(level_reaches(recorder, [&](double level) { return std::abs(level / full - 0.25) < 0.03; }))
        << last_level / full;
    test::save_screenshot(mini, "tray_mini_player_playing");
    recorder.stop();
    // The transport keeps its volume in this home's settings: put it back.
    mini->volume_slider->setValue(100);
    mini->hide();
}

}  // namespace
}  // namespace vantoli
