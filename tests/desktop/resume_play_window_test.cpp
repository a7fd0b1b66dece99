// After a restart, the first plain play of the chapter listening stopped in resumes it where it
// stopped, whichever way the listener starts it in the desktop window: the Play button, the tray
// menu's Play, the mini player's Play or a double click on the chapter's row, each clicked with
// the real pointer (xdotool) on the private X server, with a tray host (trayer) for the icon. What
// the PulseAudio null sink's monitor hears tells where the chapter started: its tone rises an
// octave at its middle, and listening stopped past it. Once that play has started, the Stop
// button keeps the place: the state file holds the stopped place at once, and the Play after it
// goes on there, not at the chapter's beginning.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <functional>
#include <memory>

#include "support/audio_gen.h"
#include "support/desktop_app_window.h"
#include "support/desktop_widgets.h"
#include "support/monitor_level.h"
#include "support/program_remote.h"
#include "support/pulse_sink.h"
#include "support/tone_analysis.h"
#include "support/xdotool.h"
#include "vantoli/app/app_paths.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/tray/mini_player_window.h"
#include "vantoli/ui/tray/tray_controller.h"
#include "vantoli/ui/widgets/bookmarks_widget.h"
#include "vantoli/ui/widgets/marquee_label_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/windows/main_window.h"

namespace vantoli {
namespace {

constexpr double CHAPTER_SEC = 60.0;
constexpr double HIGH_HZ = 660.0;  // the chapter's second half (330 Hz before it)

// A tray host on the private display while it lives.
class TopRightTrayHost {
public:
    bool start() {
        _p.start(QStringLiteral("trayer"), {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                            "64", "--heighttype", "pixel", "--height", "24"});
        if (!_p.waitForStarted(HANG_GUARD_MS)) return false;
        return test::run_gui_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); });
    }
    ~TopRightTrayHost() {
        if (_p.state() == QProcess::NotRunning) return;
        _p.terminate();
        if (!_p.waitForFinished(HANG_GUARD_MS)) {
            _p.kill();
            _p.waitForFinished(HANG_GUARD_MS);
        }
    }

private:
    QProcess _p;
};

// The tray icon's own window, embedded and shown in the tray host.
bool tray_icon_shown() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (QByteArray(w->metaObject()->className()) == "QSystemTrayIconSys" && w->windowHandle() &&
            w->windowHandle()->isExposed())
            return true;
    return false;
}

QAction* menu_action(QMenu* menu, const char* cmd) {
    for (QAction* a : menu->actions()) {
        const QVariantList data = a->data().toList();
        if (!data.isEmpty() && data.first().toString() == QLatin1String(cmd)) return a;
    }
    return nullptr;
}

// The pitch of the latest half second on the monitor, once the chapter is heard there; 0 when
// nothing sounds.
double heard_pitch(test::PulseSink::Recorder& recorder) {
    double level = 0.0;
    if (!test::monitor_level_reaches(recorder, [](double l) { return l > 0.05; }, level)) return 0.0;
    const qint64 target = recorder.bytes_recorded() + test::kMonitorBytesPerSecond / 2;
    if (!test::run_gui_until([&] { return recorder.bytes_recorded() >= target; })) return 0.0;
    const std::vector<float> s = recorder.samples();
    const std::size_t frames = s.size() / 2;
    const std::size_t half_second = test::kMonitorRate / 2;
    return test::heard_tone(s, 2, test::kMonitorRate, 0, frames > half_second ? frames - half_second : 0).frequency;
}

class ResumeAfterRestartInTheWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::have_xdotool()) GTEST_SKIP() << "xdotool is missing; scripts/install-deps.sh installs it";
        if (!test::use_test_audio()) GTEST_SKIP() << "no PulseAudio test server";
        test::wipe_program_home();
        AudioParams p;
        p.seconds = CHAPTER_SEC;
        p.sample_rate = test::kMonitorRate;
        p.channels = 2;
        p.expression = QStringLiteral("if(lt(t,30),0.5*sin(2*PI*330*t),0.5*sin(2*PI*660*t))|"
                                      "if(lt(t,30),0.5*sin(2*PI*330*t),0.5*sin(2*PI*660*t))");
        p.tags.title = QStringLiteral("Chapter Three");
        p.file_name = QStringLiteral("03 chapter.wav");
        chapter = generate_audio(dir.path(), p);
    }
    void TearDown() override { test::wipe_program_home(); }

    // Waits until the transport plays the chapter; its report, or none.
    std::optional<test::PlaybackReport> wait_playing(test::DesktopAppWindow& app, std::size_t reports_before) {
        const bool playing = test::run_gui_until([&] {
            const auto seen = app.tap->with_opcode(TRE_PLAYBACK_STATE_CHANGED);
            if (seen.size() <= reports_before) return false;
            const test::PlaybackReport r = app.playback();
            return r.state == TR_STATE_PLAYING && r.path == chapter;
        });
        if (!playing) return std::nullopt;
        return app.playback();
    }

    QTemporaryDir dir;
    QString chapter;
};

TEST_F(ResumeAfterRestartInTheWindow, PlayTheTrayTheMiniPlayerAndItsRowEachResumeWhereListeningStopped) {
    TopRightTrayHost host;
    ASSERT_TRUE(host.start()) << "trayer did not start a tray on the private display";

    // The first run: the chapter plays from a double click on its row, a click at two thirds of
    // the waveform moves there, the pause button pauses, the close button quits.
    double stopped_at = 0.0;
    {
        test::DesktopAppWindow app;
        ASSERT_TRUE(app.started);
        ASSERT_TRUE(app.add_through_service({chapter}, 1));
        ASSERT_TRUE(test::xdotool_click(app.port(), app.row_rect(0).center(), 2));
        ASSERT_TRUE(wait_playing(app, 0)) << app.playback_story();
        WaveWidget* wave = app.window->wave_widget();
        ASSERT_TRUE(test::run_gui_until([&] { return wave->seek_enabled(); }));
        ASSERT_TRUE(test::xdotool_click(wave->viewport(), QPoint(wave->width() * 2 / 3, wave->height() / 2)));
        ASSERT_TRUE(test::run_gui_until([&] { return wave->get_play_position() > 0.6; })) << wave->get_play_position();
        ASSERT_TRUE(test::xdotool_click(app.window->play_pause_button()));
        ASSERT_TRUE(test::run_gui_until([&] { return app.playback().state == TR_STATE_PAUSED; }));
        stopped_at = app.playback().position;
        ASSERT_GT(stopped_at * CHAPTER_SEC, 35.0) << "listening must stop past the octave";
        // The close button's quit hands the bookmarks where listening stopped.
        const std::size_t handed = app.tap->with_opcode(BM_UPDATE_LAST_PLAYING).size();
        ASSERT_TRUE(test::xdotool_click(app.window->main_button_close));
        ASSERT_TRUE(test::run_gui_until([&] { return app.tap->with_opcode(BM_UPDATE_LAST_PLAYING).size() > handed; }));
    }
    const std::filesystem::path state = UserDirectories::DATA::STORAGE_PATH();
    const std::filesystem::path kept = std::filesystem::path(dir.path().toStdString()) / "state.bin";
    std::filesystem::copy_file(state, kept);

    const struct {
        const char* what;
        std::function<void(test::DesktopAppWindow&)> play;
    } entries[] = {
        {"the Play button",
         [](test::DesktopAppWindow& app) { ASSERT_TRUE(test::xdotool_click(app.window->play_play_button())); }},
        {"the tray menu's Play",
         [](test::DesktopAppWindow& app) {
             QMenu* menu = app.window->tray->context_menu;
             QAction* play = menu_action(menu, "CMD_PLAY");
             ASSERT_NE(play, nullptr);
             menu->popup(QPoint(200, 60));
             ASSERT_TRUE(test::wait_exposed(menu));
             ASSERT_TRUE(test::xdotool_click(menu, menu->actionGeometry(play).center()));
             ASSERT_TRUE(test::run_gui_until([&] { return !menu->isVisible(); }));
         }},
        {"the mini player's Play",
         [](test::DesktopAppWindow& app) {
             TrayController& tray = *app.window->tray;
             auto* icon_of_tray = app.window->findChild<QSystemTrayIcon*>();
             ASSERT_NE(icon_of_tray, nullptr);
             ASSERT_TRUE(test::run_gui_until([&] { return tray_icon_shown() && !icon_of_tray->geometry().isEmpty(); }));
             const QPoint icon = icon_of_tray->geometry().center();
             ASSERT_TRUE(test::xdotool({"mousemove", QString::number(icon.x()), QString::number(icon.y()), "click", "1"}));
             // It is placed at the corner of the icon's screen once shown; a press aimed before
             // the window manager has moved it there lands where the window no longer is.
             QScreen* under = QGuiApplication::screenAt(icon);
             ASSERT_NE(under, nullptr);
             const QPoint corner = under->availableGeometry().bottomRight() - QPoint(12, 12);
             ASSERT_TRUE(test::run_gui_until([&] {
                 return tray.mini->isVisible() && tray.mini->frameGeometry().bottomRight() == corner;
             })) << "mini player at " << tray.mini->frameGeometry().x() << "," << tray.mini->frameGeometry().y();
             ASSERT_TRUE(test::wait_exposed(tray.mini));
             const QString unsettled = test::wait_settled(tray.mini);
             ASSERT_TRUE(unsettled.isEmpty()) << unsettled.toStdString();
             ASSERT_TRUE(test::xdotool_click(tray.mini->btn_play));
         }},
        {"a double click on its row",
         [](test::DesktopAppWindow& app) {
             ASSERT_TRUE(test::xdotool_click(app.port(), app.row_rect(0).center(), 2));
         }},
    };
    bool first = true;
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.what);
        // Each start finds the state the first run left.
        std::filesystem::copy_file(kept, state, std::filesystem::copy_options::overwrite_existing);
        // An hour's period: only a move of the place saves before the quit.
        test::DesktopAppWindow app(QSize(900, 740), QStringLiteral("desktop-test"), nullptr, 3600.0);
        ASSERT_TRUE(app.started);
        ASSERT_TRUE(test::run_gui_until([&] { return app.rows() == 1; }));
        BookmarksMainWidget* marks = app.window->bookmarks_widget();
        ASSERT_TRUE(test::run_gui_until([&] {
            return marks->pinned_item && marks->pinned_item->bookmark_view() &&
                   marks->pinned_item->title->text().contains(QStringLiteral("Chapter Three"));
        }));

        test::PulseSink::KeepAwake awake;
        test::PulseSink::Recorder recorder(dir.filePath(QStringLiteral("monitor-%1.f32").arg(entry.what)));
        ASSERT_TRUE(recorder.start());
        entry.play(app);
        if (HasFatalFailure()) return;
        const auto resumed = wait_playing(app, 0);
        ASSERT_TRUE(resumed) << app.playback_story();
        EXPECT_NEAR(resumed->position, stopped_at, 1.0 / CHAPTER_SEC);
        EXPECT_NEAR(heard_pitch(recorder), HIGH_HZ, 15.0) << "not heard from where listening stopped";
        recorder.stop();

        if (first) {
            app.screenshot(QStringLiteral("resume_after_restart_playing"));
            // Stopped, the place is saved at once and Play goes on there: the second half's tone.
            first = false;
            ASSERT_TRUE(test::xdotool_click(app.window->play_stop_button()));
            ASSERT_TRUE(test::run_gui_until([&] { return app.playback().state == TR_STATE_STOPPED; }));
            // The stop's silent meter tells where playback stopped.
            const double stopped = app.tap->with_opcode(TRE_PROGRESS).back()->payload.toList().value(0).toDouble();
            ASSERT_GT(stopped * CHAPTER_SEC, 35.0);
            const QString file = QString::fromStdString(state.string());
            EXPECT_TRUE(test::wait_state_file(file, [&] {
                return test::json_number(test::stored_resume_point(file), "position") == stopped;
            })) << "the stopped place is not in the state file: " << test::stored_resume_point(file).dump();
            const std::size_t reports = app.tap->with_opcode(TRE_PLAYBACK_STATE_CHANGED).size();
            test::PulseSink::Recorder again(dir.filePath(QStringLiteral("monitor-again.f32")));
            ASSERT_TRUE(again.start());
            ASSERT_TRUE(test::xdotool_click(app.window->play_play_button()));
            const auto over = wait_playing(app, reports);
            ASSERT_TRUE(over) << app.playback_story();
            EXPECT_NEAR(over->position, stopped, 0.1 / CHAPTER_SEC);
            EXPECT_NEAR(heard_pitch(again), HIGH_HZ, 15.0) << "not heard from where the Stop left it";
            again.stop();
        }
        if (app.window->tray->mini->isVisible()) app.window->tray->mini->hide();
        app.quit();
    }
}

}  // namespace
}  // namespace vantoli
