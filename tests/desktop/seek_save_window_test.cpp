// A click on the waveform moves the listening place, and the state file holds the place sought
// at once, before the transport plays there: the sound server is held (it answers nothing), as a
// loaded machine holds the output's restart for seconds, so nothing from the new place is heard
// or reported. The state file as it is then, which is what a kill would leave, starts the next
// session, whose Play goes on at the place sought. The chapter comes in as the command line brings
// it: into the Default playlist, or into a new playlist as a book folder is opened.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>

#include "support/audio_gen.h"
#include "support/desktop_app_window.h"
#include "support/desktop_widgets.h"
#include "support/program_remote.h"
#include "support/pulse_sink.h"
#include "support/xdotool.h"
#include "vantoli/app/app_paths.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/cli/cli_launch_service.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/windows/main_window.h"

namespace vantoli {
namespace {

constexpr double SEEK_CHAPTER_SEC = 60.0;

std::optional<test::PlaybackReport> wait_playing_from(test::DesktopAppWindow& app, std::size_t reports_before) {
    const bool playing = test::run_gui_until([&] {
        if (app.tap->with_opcode(TRE_PLAYBACK_STATE_CHANGED).size() <= reports_before) return false;
        return app.playback().state == TR_STATE_PLAYING;
    });
    if (!playing) return std::nullopt;
    return app.playback();
}

TEST(SeekSaveInTheWindow, AClickOnTheWaveformIsSavedAtThePlaceSoughtBeforeTheOutputPlaysThere) {
    if (!test::have_xdotool()) GTEST_SKIP() << "xdotool is missing; scripts/install-deps.sh installs it";
    for (const char* mode : {"play_file", "add_to_new_playlist_and_play"}) {
        SCOPED_TRACE(mode);
        test::PrivatePulseServer server;
        if (!server.running()) GTEST_SKIP() << "no PulseAudio server could be started";
        test::wipe_program_home();
        QTemporaryDir dir;
        AudioParams params;
        params.seconds = SEEK_CHAPTER_SEC;
        params.sample_rate = 22050;
        params.channels = 1;
        params.file_name = QStringLiteral("04 chapter.wav");
        const QString chapter = generate_audio(dir.path(), params);
        const QString file = QString::fromStdString(UserDirectories::DATA::STORAGE_PATH().string());
        const std::filesystem::path kept = std::filesystem::path(dir.path().toStdString()) / "as-killed.bin";

        double sought = 0.0;
        std::int64_t playlist = -1;
        {
            // An hour's period: only the moves of the place save while it runs.
            test::DesktopAppWindow app(QSize(900, 740), QStringLiteral("desktop-test"), nullptr, 3600.0);
            ASSERT_TRUE(app.started);
            app.bus->post(BusMessage(T_CLI, CLI_CMD_APPLY, QVariantList{mode, QVariantList{chapter}}, 0, 0,
                                     CLI_OWN_COMMAND_LINE_SENDER));
            const auto playing = wait_playing_from(app, 0);
            ASSERT_TRUE(playing) << app.playback_story();
            playlist = playing->playlist_id;
            EXPECT_EQ(playlist != 0, std::string(mode) != "play_file");
            WaveWidget* wave = app.window->wave_widget();
            ASSERT_TRUE(test::run_gui_until([&] { return wave->seek_enabled() && wave->get_play_position() > 0.02; }));

            ASSERT_TRUE(server.hold(true));
            const int x = wave->width() * 3 / 4;
            sought = static_cast<double>(x + 2) / wave->width();
            ASSERT_TRUE(test::xdotool_click(wave->viewport(), QPoint(x, wave->height() / 2)));
            const bool saved = test::wait_state_file(file, [&] {
                const OrderedJson rp = test::stored_resume_point(file);
                return test::resume_path_of(rp) == chapter.toStdString() &&
                       std::abs(test::json_number(rp, "position") - sought) < 1e-9;
            });
            if (saved) std::filesystem::copy_file(file.toStdString(), kept);
            ASSERT_TRUE(server.hold(false));
            ASSERT_TRUE(saved) << "the place sought is not in the state file: "
                               << test::stored_resume_point(file).dump();
            app.quit();
        }

        std::filesystem::copy_file(kept, file.toStdString(), std::filesystem::copy_options::overwrite_existing);
        test::DesktopAppWindow again(QSize(900, 740), QStringLiteral("desktop-test"), nullptr, 3600.0);
        ASSERT_TRUE(again.started);
        ASSERT_TRUE(test::run_gui_until([&] { return again.rows(playlist) == 1; }));
        ASSERT_TRUE(test::xdotool_click(again.window->play_play_button()));
        const auto resumed = wait_playing_from(again, 0);
        ASSERT_TRUE(resumed) << again.playback_story();
        EXPECT_EQ(resumed->path, chapter);
        EXPECT_NEAR(resumed->position, sought, 0.05 / SEEK_CHAPTER_SEC);
        again.quit();
    }
}

}  // namespace
}  // namespace vantoli
