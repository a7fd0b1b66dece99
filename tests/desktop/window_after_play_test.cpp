// The command line's file plays before the desktop window exists, so the window starts while the
// track already plays: it shows the state it finds. Here the program's start runs in the test
// process (the real application context on the bus, the launch request as the program's own),
// and the real window is built only once the transport reports the track playing, its wave built
// and its cover announced; the window then marks the playing row, shows the track, the play
// button's state, the position, the wave and the cover, as a window that saw the start does.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include "support/audio_gen.h"
#include "support/desktop_app_window.h"
#include "support/desktop_widgets.h"
#include "vantoli/services/cli/cli_launch_service.h"
#include "vantoli/ui/background_load.h"
#include "vantoli/ui/tray/mini_player_window.h"
#include "vantoli/ui/widgets/playlist_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"

namespace vantoli {
namespace {

TEST(WindowAfterPlay, AWindowBuiltWhileTheLaunchedFilePlaysShowsWhatPlays) {
    test::use_test_audio();
    test::wipe_program_home();
    qsettings()->setValue(QStringLiteral("ui/about_install_token"), build_presentation_token("desktop-test"));
    qsettings()->sync();
    QTemporaryDir media;
    AudioParams params;
    params.seconds = 60.0;  // still playing long after the window is up
    params.file_name = "chapter.wav";
    const QString file = generate_audio(media.path(), params);
    QImage cover(64, 64, QImage::Format_RGB32);
    cover.fill(Qt::red);
    ASSERT_TRUE(cover.save(media.path() + "/cover.png"));

    auto bus = std::make_shared<EventBus>(10000);
    auto tap = std::make_unique<test::BusTap>(*bus);
    auto ctx = std::make_unique<AppContext>("qt", bus);
    std::unique_ptr<VantoliWindow> window;
    bus->post(BusMessage(T_CLI, CLI_CMD_APPLY, QVariantList{"play_file", QVariantList{file}}, 0, 0,
                         CLI_OWN_COMMAND_LINE_SENDER));
    // Everything a window that watched the start would have seen has gone by.
    const auto playing = [](const BusMessage& m) {
        return m.opcode == TRE_PLAYBACK_STATE_CHANGED && m.payload.toList().value(3).toLongLong() == TR_STATE_PLAYING;
    };
    ASSERT_TRUE(tap->wait_count(playing, 1)) << test::last_playback_report(*tap).state;
    ASSERT_TRUE(tap->wait_opcode(WFE_WAVE_DONE));
    ASSERT_TRUE(tap->wait_opcode(PLE_NOW_PLAYING_COVER));
    ASSERT_TRUE(tap->with_opcode(UI_EV_QT_READY).empty());
    const test::PlaybackReport report = test::last_playback_report(*tap);
    ASSERT_GT(report.track_id, 0);

    window = std::make_unique<VantoliWindow>(bus, "desktop-test");
    window->setGeometry(40, 40, 900, 740);
    window->show();
    ASSERT_TRUE(test::wait_exposed(window.get()));
    MultiPlaylistsWidget* tabs = window->playlist_tabs();
    const auto row_marked = [&] {
        PlaylistWidget* list = tabs ? tabs->_get_widget_by_pid(report.playlist_id) : nullptr;
        if (!list || list->view()->model()->rowCount() != 1) return false;
        const QModelIndex row = list->view()->model()->index(0, 0);
        return row.data(TrackListModel::PlayingRole).toBool() &&
               row.data(TrackListModel::TrackIdRole).toLongLong() == report.track_id;
    };
    EXPECT_TRUE(test::run_gui_until(row_marked)) << "the playing row is not marked";
    // The track's details come from its row, once the window has it: the file's technical line.
    EXPECT_TRUE(test::run_gui_until([&] {
        return window->m_track_labels.size() == 4 && window->m_track_labels[1]->text() == QStringLiteral("chapter.wav") &&
               window->m_track_labels[2]->text().contains(QStringLiteral("LOCAL"));
    })) << (window->m_track_labels.size() == 4 ? window->m_track_labels[2]->text().toStdString() : std::string());
    MiniPlayerWindow* mini = window->tray_mini();
    ASSERT_NE(mini, nullptr);
    EXPECT_EQ(mini->btn_play->toolTip(), QStringLiteral("Pause"));  // the play button shows the pause it offers
    WaveWidget* wave = window->wave_widget();
    EXPECT_TRUE(test::run_gui_until([&] { return wave->wave_complete() && wave->get_play_position() > 0.0; }))
        << "wave " << wave->wave_complete() << " at " << wave->get_play_position();
    // The folder's picture, not the default cover.
    const auto red_middle = [&] {
        auto* label = qobject_cast<FadePixmapLabel*>(window->cover_label);
        if (!label || label->fading() || !window->_cover_loads->settled() || window->_cover_reset) return false;
        const QImage shown = label->pixmap().toImage();
        return !shown.isNull() && shown.pixelColor(shown.width() / 2, shown.height() / 2).rgb() == QColor(Qt::red).rgb();
    };
    EXPECT_TRUE(test::run_gui_until(red_middle)) << "the track's cover is not shown";
    test::save_screenshot(window.get(), "window_after_play");

    test::quit_wired_program(window, ctx, &tap, bus);
    test::wipe_program_home();
}

}  // namespace
}  // namespace vantoli
