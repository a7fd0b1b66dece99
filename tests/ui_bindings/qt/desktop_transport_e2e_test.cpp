// The desktop window's transport side over the whole application in the test's private HOME: the
// audio device menu fills from the real transport, a volume and a mute go there and come back
// without echo, and a generated chapter plays into both waveform views, the meter and the mini
// player until a stop.

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "desktop_app_fixture.h"
#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "vantoli/app/app_context.h"
#include "vantoli/backend/ffav/pa_stream.h"
#include "vantoli/ui/abstract/transport_abstract_view.h"

namespace vantoli {
namespace {

class DesktopTransportE2e : public test::DesktopAppTest<test::TestWindow> {
protected:
    void SetUp() override {
        start_application();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(test::run_gui_until([&] {
            return !w.win.audio.menu->_audio_dev_actions.isEmpty() && !w.win.audio.menu->_backend_actions.isEmpty() &&
                   w.bindings->transport_abstract_view->_device_samplerate != 0;
        }));
        ASSERT_TRUE(w.settle());
        QApplication::processEvents();
    }

    // The indexes of the ticked device entries.
    QList<std::int64_t> checked_devices() const {
        QList<std::int64_t> out;
        const auto& actions = w.win.audio.menu->_audio_dev_actions;
        for (auto it = actions.cbegin(); it != actions.cend(); ++it)
            if (it.value()->isChecked()) out << it.key();
        return out;
    }

    std::vector<BusMessagePtr> to_transport(std::int64_t opcode) {
        w.settle();
        return w.tap->matching([opcode](const BusMessage& m) { return m.sender == T_UI && m.opcode == opcode; });
    }
};

TEST_F(DesktopTransportE2e, TheMenuListsTheDevicesAndBackEndsAndVolumesAndMutesMirrorTheTransport) {
    AudioDevicesMenu* menu = w.win.audio.menu;
    const auto& view = *w.bindings->transport_abstract_view;
    for (QAction* a : menu->_audio_dev_actions)
        EXPECT_TRUE(a->text().contains(QStringLiteral(" - "))) << a->text().toStdString();
    // This home has never chosen a device: the transport plays on the default output device,
    // which it reports as index -1. Its device list marks which of its entries that is (the one
    // PortAudio names its default), and that entry alone is ticked.
    ASSERT_EQ(view._selected_device_index, -1);
    EXPECT_EQ(checked_devices(), QList<std::int64_t>{get_default_output_device()});
    QAction* ffav = menu->_backend_actions.value(QStringLiteral("ffav"));
    ASSERT_TRUE(ffav);
    EXPECT_TRUE(ffav->isChecked());
    EXPECT_TRUE(ffav->isEnabled());
    for (QAction* a : menu->_backend_actions) {
        if (a->isEnabled()) continue;
        EXPECT_FALSE(a->toolTip().isEmpty()) << a->text().toStdString();
    }
    menu->popup(QPoint(0, 0));
    test::save_screenshot(menu, QStringLiteral("audio_devices_menu"));
    menu->hide();

    // A device chosen in the menu goes to the transport, whose state comes back with its index:
    // that entry alone is ticked. (A stored index at start comes back the same way.) The
    // transport takes no way back to the default device, and keeps the choice in this process's
    // home, so the entry chosen is the one the default device goes to here, the sound server's.
    std::int64_t chosen = menu->_audio_dev_actions.firstKey();
    for (auto it = menu->_audio_dev_actions.cbegin(); it != menu->_audio_dev_actions.cend(); ++it)
        if (it.value()->text().startsWith(QStringLiteral("pulse - ")) ||
            it.value()->text().startsWith(QStringLiteral("default - ")))
            chosen = it.key();
    const std::size_t selects = to_transport(TR_CMD_SELECT_DEVICE).size();
    menu->_audio_dev_actions.value(chosen)->trigger();
    ASSERT_TRUE(test::run_gui_until([&] { return view._selected_device_index == chosen; }));
    EXPECT_EQ(to_transport(TR_CMD_SELECT_DEVICE).size(), selects + 1);
    EXPECT_EQ(checked_devices(), QList<std::int64_t>{chosen});
    menu->popup(QPoint(0, 0));
    test::save_screenshot(menu, QStringLiteral("audio_devices_menu_chosen"));
    menu->hide();

    // The volume slider at 37: one request, the mini slider follows without a second.
    w.win.volume->setValue(37);
    const auto volumes = to_transport(TR_CMD_SET_VOLUME);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0]->payload.toList(), QVariantList{37});
    EXPECT_EQ(w.win.mini->volume_slider->value(), 37);

    // A mute click toggles in the transport, whose state comes back as the muted icon and a
    // disabled slider; nothing is echoed.
    w.win.window.show();
    const std::size_t states = w.tap->with_opcode(TRE_STATE).size();
    QTest::mouseClick(w.win.volume_main_label, Qt::LeftButton, {}, QPoint(4, 4));
    ASSERT_TRUE(test::run_gui_until([&] { return !w.win.volume->isEnabled(); }));
    EXPECT_GT(w.tap->with_opcode(TRE_STATE).size(), states);
    EXPECT_EQ(w.win.volume_main_label->pixmap().toImage(),
              QPixmap(QStringLiteral(":/icons/icons/volume_muted.png")).toImage());
    EXPECT_EQ(view.get_mute_a(), 1);
    EXPECT_EQ(to_transport(TR_CMD_SET_MUTE).size(), 1u);
    EXPECT_EQ(to_transport(TR_CMD_SET_VOLUME).size(), 1u);
    test::save_screenshot(&w.win.window, QStringLiteral("desktop_transport_muted"));

    // The transport keeps its mute in the settings of this process's home: undo it.
    QTest::mouseClick(w.win.volume_main_label, Qt::LeftButton, {}, QPoint(4, 4));
    ASSERT_TRUE(test::run_gui_until([&] { return w.win.volume->isEnabled(); }));
}

TEST_F(DesktopTransportE2e, AChapterPlaysIntoBothWaveViewsTheMeterAndTheMiniPlayerUntilAStop) {
    AudioParams wanted;
    wanted.codec = AudioCodec::WAV;
    wanted.seconds = 6.0;
    wanted.frequency = 440.0;
    wanted.file_name = QStringLiteral("chapter-one.wav");
    const QString path = generate_audio(dir.path(), wanted);
    // Whatever an earlier test left in the transport's settings, this one plays unmuted.
    ASSERT_EQ(w.bindings->transport_abstract_view->get_mute_a(), 0);
    w.bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, QVariantList{0, QStringList{path}, QString()}));
    ASSERT_TRUE(w.tap->wait_opcode(PLE_TRACKS_ADDED, 1));
    const QVariantList added = w.tap->with_opcode(PLE_TRACKS_ADDED).back()->payload.toList();
    const std::int64_t pid = added.at(0).toLongLong();
    const std::int64_t tid = added.at(1).toList().at(0).toList().at(0).toLongLong();

    // A double click in the tabs plays it.
    Q_EMIT w.win.tabs->playlist_context_action_signal(
        QStringLiteral("CMD_TRACK_PLAY"), QVariantMap{{"PIDS", QVariantList{qlonglong(pid)}}, {"TIDS", QVariantList{qlonglong(tid)}}});
    ASSERT_TRUE(test::run_gui_until([&] { return w.win.wave->get_play_position() > 0.05; }));
    EXPECT_EQ(w.win.wave->stream_mode(), std::optional<bool>(false));
    EXPECT_NEAR(w.win.wave->duration_seconds(), 6.0, 0.1);
    EXPECT_NEAR(w.win.mini->wave_widget->get_play_position(), w.win.wave->get_play_position(), 0.2);
    EXPECT_EQ(w.win.wave->current_media(), path);
    EXPECT_EQ(w.win.mini->wave_widget->current_media(), path);
    // The tone's level reaches the meter's bars.
    ASSERT_TRUE(test::run_gui_until([&] { return w.win.meter->rms_db(0) > -40.0 && w.win.meter->rms_db(1) > -40.0; }))
        << ui_values::render(w.tap->with_opcode(TRE_PROGRESS).back()->payload).toStdString();
    EXPECT_EQ(w.win.mini->second_line(), QStringLiteral("chapter-one.wav"));
    // One play is one playing event, named once: the main window's track lines are set once and
    // the now-playing text is the playback the view announced.
    const auto playing_events = [&] {
        return w.tap
            ->matching([](const BusMessage& m) {
                return m.target == T_UI && m.opcode == TRE_PLAYBACK_STATE_CHANGED &&
                       m.payload.toList().value(3).toLongLong() == TR_STATE_PLAYING;
            })
            .size();
    };
    EXPECT_EQ(playing_events(), 1u);
    EXPECT_EQ(w.win.track_info_updates, 1);
    EXPECT_EQ(w.win.track_info.value(2), QStringLiteral("chapter-one.wav"));
    EXPECT_EQ(w.bindings->transport_abstract_view->_now_playing_key,
              (std::optional<std::tuple<std::int64_t, std::int64_t, QString>>{{pid, tid, path}}));
    w.win.mini->show();
    test::save_screenshot(w.win.mini, QStringLiteral("desktop_mini_player_playing"));

    QTest::mouseClick(w.win.stop, Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return w.win.mini->title_line() == QStringLiteral("STOPPED"); }));
    EXPECT_GE(w.win.track_info_clears, 1);
    EXPECT_FALSE(w.win.wave->media_active());
    EXPECT_EQ(w.win.mini->btn_play->property("payload").toList().at(0).toString(), QStringLiteral("CMD_PLAY"));
}

}  // namespace
}  // namespace vantoli
