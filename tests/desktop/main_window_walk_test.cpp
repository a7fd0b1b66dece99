// A listener's walk through the desktop window on the private X server, with the whole
// application in this test's private home and the PulseAudio null sink: files added through the
// add-files menu and its dialog, play, next, pause and a seek by clicking the waveform, screenshots
// of the playing window (default and dark style, and with the audio device menu open), the close
// button's quit, and a new start on the same home that shows the rows and resumes where the
// listener stopped.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMenu>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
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
#include "vantoli/services/bookmarks/bookmarks_service.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/tray/mini_player_window.h"
#include "vantoli/ui/tray/tray_controller.h"
#include "vantoli/ui/widgets/bookmarks_widget.h"
#include "vantoli/ui/widgets/fade_pixmap_label.h"
#include "vantoli/ui/widgets/marquee_label_widget.h"
#include "vantoli/ui/widgets/playlist_widget.h"
#include "vantoli/ui/widgets/playlists_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/windows/about_window.h"
#include "vantoli/ui/windows/main_window.h"

namespace vantoli {
namespace {

// The last playback state the transport reported: (path, state, position).
struct PlaybackSeen {
    QString path;
    std::int64_t state = -1;
    double position = 0.0;
    std::int64_t track_id = -1;
};

PlaybackSeen last_playback(const test::BusTap& tap) {
    const auto seen = tap.with_opcode(TRE_PLAYBACK_STATE_CHANGED);
    if (seen.empty()) return {};
    const QVariantList t = seen.back()->payload.toList();
    return {t.value(2).toString(), t.value(3).toLongLong(), t.value(4).toDouble(), t.value(1).toLongLong()};
}

// One start of the desktop program in-process: bus, application context and window, and the
// quit as the program runs it (the window's quit preparation, then the graceful shutdown).
struct DesktopRun {
    DesktopRun() {
        bus = std::make_shared<EventBus>();
        tap = std::make_unique<test::BusTap>(*bus);
        ctx = std::make_unique<AppContext>("qt", bus);
        window = std::make_unique<VantoliWindow>(bus, "walk");
        window->show();
    }
    ~DesktopRun() { quit(); }
    void quit() {
        if (!ctx) return;
        test::quit_wired_program(window, ctx, &tap, bus);
    }
    PlaylistWidget* active_list() const {
        MultiPlaylistsWidget* tabs = window->playlist_tabs();
        return tabs ? tabs->_get_widget_by_pid(tabs->get_active_playlist_id().toLongLong()) : nullptr;
    }
    std::size_t rows() const {
        PlaylistWidget* list = active_list();
        return list ? list->_model->rows().size() : 0;
    }
    std::shared_ptr<EventBus> bus;
    std::unique_ptr<test::BusTap> tap;
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<VantoliWindow> window;
};

class DesktopWalk : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
        // Qt's own file dialog, which the test can type into (a platform dialog is no widget).
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
        QFile::remove(qsettings()->fileName());
        // This installation's about window counts as shown, so it stays out of the screenshots.
        qsettings()->setValue("ui/about_install_token", build_presentation_token("walk"));
        book = dir.path() + "/Book";
        QDir().mkpath(book);
        const double tones[] = {330.0, 440.0, 550.0};
        for (int i = 0; i < 3; ++i) {
            AudioParams p;
            p.seconds = 40.0;
            p.frequency = tones[i];
            p.file_name = QStringLiteral("0%1 chapter.wav").arg(i + 1);
            p.tags.title = QStringLiteral("Chapter %1").arg(i + 1);
            p.tags.artist = QStringLiteral("The Narrator");
            p.tags.album = QStringLiteral("A Generated Book");
            chapters << generate_audio(book, p);
        }
    }
    // The next test of this program starts from an empty home again.
    void TearDown() override {
        QFile::remove(qsettings()->fileName());
        test::remove_state_files();
    }

    QTemporaryDir dir;
    QString book;
    QStringList chapters;
};

TEST_F(DesktopWalk, AddPlayNextPauseSeekCloseAndResumeAfterARestart) {
    double stored_position = 0.0;
    {
        DesktopRun run;
        ASSERT_TRUE(test::run_gui_until([&] { return run.window->_qt_ready_sent && run.active_list(); }));
        // A fresh install, nothing played yet: the pinned row shows the empty last-playing record
        // (no title, made now) once the bookmarks state came, never the epoch; the cover box shows
        // the default cover.
        BookmarksMainWidget* fresh_marks = run.window->bookmarks_widget();
        ASSERT_TRUE(test::run_gui_until([&] {
            auto* cover = qobject_cast<FadePixmapLabel*>(run.window->cover_label);
            return fresh_marks->pinned_item->info->text().endsWith("(Today)") && cover && !cover->fading() &&
                   !cover->pixmap().isNull();
        })) << fresh_marks->pinned_item->info->text().toStdString();
        EXPECT_TRUE(fresh_marks->pinned_item->title->text().isEmpty());
        test::save_screenshot(run.window.get(), "main_window_fresh");

        // The add-files button's menu, its "Add Files" and the file dialog.
        test::on_next_dialog([&](QDialog* d) {
            test::type_into_file_dialog(d, book, "\"01 chapter.wav\" \"02 chapter.wav\" \"03 chapter.wav\"");
        });
        test::pick_from_next_menu(QStringLiteral("CMD_ADD_FILES"));
        QTest::mouseClick(run.window->files_add_button, Qt::LeftButton);
        ASSERT_TRUE(test::run_gui_until([&] { return run.rows() == 3; })) << run.rows();

        // Play: the first chapter, heard on the sink's monitor (kept awake, an idle null sink would
        // render in long blocks); next: the second, highlighted in the list.
        test::PulseSink::KeepAwake awake;
        test::PulseSink::Recorder recorder(dir.filePath("monitor.f32"));
        ASSERT_TRUE(recorder.start());
        double level = 0.0;
        QTest::mouseClick(run.window->play_play_button(), Qt::LeftButton);
        ASSERT_TRUE(test::run_gui_until([&] {
            const PlaybackSeen s = last_playback(*run.tap);
            return s.state == TR_STATE_PLAYING && s.path == chapters[0];
        })) << last_playback(*run.tap).path.toStdString();
        ASSERT_TRUE(test::monitor_level_reaches(recorder, [](double l) { return l > 0.05; }, level)) << level;
        QTest::mouseClick(run.window->play_next_skip_button(), Qt::LeftButton);
        PlaybackSeen second;
        ASSERT_TRUE(test::run_gui_until([&] {
            second = last_playback(*run.tap);
            return second.state == TR_STATE_PLAYING && second.path == chapters[1];
        }));
        ASSERT_TRUE(test::run_gui_until([&] { return run.active_list()->get_now_playing() == second.track_id; }));
        ASSERT_TRUE(test::run_gui_until([&] { return run.window->wave_widget()->get_play_position() > 0.03; }));
        // The now-playing lines: artist on top, then album, title and the technical line.
        EXPECT_EQ(run.window->m_track_labels[3]->text(), "The Narrator");
        EXPECT_EQ(run.window->m_track_labels[0]->text(), "A Generated Book");
        EXPECT_EQ(run.window->m_track_labels[1]->text(), "Chapter 2");
        // The default cover has faded in (the chapters carry no picture), and the waveform service
        // has drawn the whole chapter.
        ASSERT_TRUE(test::run_gui_until([&] {
            auto* cover = qobject_cast<FadePixmapLabel*>(run.window->cover_label);
            WaveWidget* wave = run.window->wave_widget();
            return cover && !cover->fading() && !cover->pixmap().isNull() && wave->wave_complete() &&
                   wave->line_count() > 0 && wave->pending_animations() == 0;
        }));
        test::save_screenshot(run.window.get(), "main_window_playing");

        // The audio device menu, open over the window.
        test::when_shown([] { return QApplication::activePopupWidget(); },
                         [](QWidget* menu) {
                             EXPECT_TRUE(test::wait_exposed(menu));
                             QScreen* screen = QGuiApplication::primaryScreen();
                             const QString path =
                                 QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts/main_window_audio_menu.png");
                             screen->grabWindow(0).save(path);
                             menu->close();
                         });
        QTest::mouseClick(run.window->audio_device_button, Qt::LeftButton);

        // The dark style as the main menu chooses it: the track list's own painting follows.
        run.window->_on_main_menu_selection(MainMenuSelection{QStringLiteral("style"), QStringLiteral("dark")});
        QApplication::processEvents();
        EXPECT_EQ(run.active_list()->_delegate->_back_color, QColor(QStringLiteral("#303030")));
        test::save_screenshot(run.window.get(), "main_window_dark");
        run.window->_on_main_menu_selection(MainMenuSelection{QStringLiteral("style"), QStringLiteral("default")});
        QApplication::processEvents();
        EXPECT_NE(run.active_list()->_delegate->_back_color, QColor(QStringLiteral("#303030")));

        // A click at three quarters of the waveform moves there; then pause.
        WaveWidget* wave = run.window->wave_widget();
        ASSERT_TRUE(test::run_gui_until([&] { return wave->seek_enabled(); }));
        // The view's mouse events arrive on its viewport; the seek reaches the coordinator (playing on
        // would also get there, in far more time).
        QTest::mouseClick(wave->viewport(), Qt::LeftButton, {}, QPoint(wave->width() * 3 / 4, wave->height() / 2));
        ASSERT_TRUE(run.tap->wait_count(
            [](const BusMessage& m) { return m.target == T_PLAYBACK && m.opcode == PB_CMD_SEEK; }, 1));
        ASSERT_TRUE(test::run_gui_until([&] {
            const PlaybackSeen s = last_playback(*run.tap);
            return s.path == chapters[1] && std::abs(wave->get_play_position() - 0.75) < 0.05;
        })) << wave->get_play_position();
        QTest::mouseClick(run.window->play_pause_button(), Qt::LeftButton);
        ASSERT_TRUE(test::run_gui_until([&] { return last_playback(*run.tap).state == TR_STATE_PAUSED; }));
        EXPECT_TRUE(test::monitor_level_reaches(recorder, [](double l) { return l < 1e-4; }, level)) << level;
        recorder.stop();
        // The waveform shows where the pause holds the chapter, even when the pause came before
        // the seek's first audio (the last reports it had then were from before the seek).
        ASSERT_TRUE(test::run_gui_until([&] { return std::abs(wave->get_play_position() - 0.75) < 0.05; }))
            << wave->get_play_position();
        stored_position = wave->get_play_position();
        EXPECT_NEAR(stored_position, 0.75, 0.05);

        // The close button: the quit preparation runs (settings, where listening stopped), then
        // the shutdown saves the services' state.
        QTest::mouseClick(run.window->main_button_close, Qt::LeftButton);
        EXPECT_TRUE(run.window->_quit_prepared);
        EXPECT_TRUE(run.tap->wait_count([](const BusMessage& m) { return m.opcode == BM_UPDATE_LAST_PLAYING; }, 1));
        run.quit();
    }

    // A new start on the same home: the rows, and the last-playing bookmark that resumes there.
    DesktopRun again;
    ASSERT_TRUE(test::run_gui_until([&] { return again.rows() == 3; })) << again.rows();
    BookmarksMainWidget* marks = again.window->bookmarks_widget();
    ASSERT_TRUE(test::run_gui_until([&] {
        return marks->pinned_item && marks->pinned_item->isVisible() && marks->pinned_item->bookmark_view() &&
               marks->pinned_item->title->text().contains("Chapter 2");
    })) << (marks->pinned_item ? marks->pinned_item->title->text().toStdString() : std::string("no pinned row"));
    // Nothing plays after the restart, so the cover box shows the default cover once the start's
    // cover step has run (and its cross-fade has ended), not an empty area.
    ASSERT_TRUE(test::run_gui_until([&] {
        auto* cover = qobject_cast<FadePixmapLabel*>(again.window->cover_label);
        return cover && !cover->fading() && !cover->pixmap().isNull();
    })) << "the cover box stayed empty after the restart";
    test::save_screenshot(again.window.get(), "main_window_restarted");
    QTest::mouseDClick(marks->pinned_item, Qt::LeftButton);
    PlaybackSeen resumed;
    ASSERT_TRUE(test::run_gui_until([&] {
        resumed = last_playback(*again.tap);
        return resumed.state == TR_STATE_PLAYING && resumed.path == chapters[1] &&
               again.window->wave_widget()->get_play_position() > 0.5;
    })) << resumed.path.toStdString() << " " << again.window->wave_widget()->get_play_position();
    EXPECT_NEAR(again.window->wave_widget()->get_play_position(), stored_position, 0.1);
}

}  // namespace
}  // namespace vantoli
