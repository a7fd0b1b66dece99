// The transport's facade over real widgets: the audio device menu, volumes and mutes, progress
// and level frames, the media cache's status and the now-playing text.

#include "vantoli/ui/abstract/transport_abstract_view.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QSignalSpy>
#include <QTest>
#include <cmath>

#include "support/recording_logger.h"
#include "support/shipped_catalogue.h"
#include "ui_bindings/qt/desktop_window_fixture.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {
namespace {

// One device entry by position: name, host, a number, and the index at place 3. It has no fifth
// value, the default mark that `marked` adds in a test below, so a list built from these marks no
// default. The arguments are QVariants so that a test can also pass an index that is no number,
// such as "abc".
QVariantList device(const QVariant& name, const QVariant& host, const QVariant& index) {
    return QVariantList{name, host, 2, index};
}

// A descriptor with its four keys present. Tests for a missing key or a value of the wrong type
// write the map out themselves.
QVariantMap backend(const char* id, const char* name, bool available, const char* reason = "") {
    return QVariantMap{{"backend_id", id}, {"display_name", name}, {"available", available},
                       {"unavailable_reason", reason}};
}

// Loaded through a QPixmap because the labels hold pixmaps: both sides of a comparison then come
// from toImage().
QImage icon(const char* path) { return QPixmap(QString::fromLatin1(path)).toImage(); }

// The view works on the real widgets of `win`, and the tests feed it transport reports and read
// the result from those widgets. `win` has to stay declared before `view`: it is built first and
// destroyed last, so the view never outlives the widgets it refers to.
struct TransportViewTest : ::testing::Test {
    test::TestWindow win;
    TransportAbstractView view{win};

    // The device actions in menu order, with their text and check mark.
    QStringList device_rows() {
        QStringList out;
        for (QAction* a : win.audio.menu->actions()) {
            // The back ends' section starts here. Its actions can be ticked as well, so without
            // this stop they would be counted as devices.
            if (a == win.audio.menu->_backends_header_separator) break;
            // The section's header row cannot be ticked, which is what tells it from a device.
            if (!a->isCheckable()) continue;
            out << a->text() + (a->isChecked() ? QStringLiteral(" *") : QString());
        }
        return out;
    }
    // Null when the menu has no action for the id, so a test asserts that the action is there
    // before it relies on it.
    QAction* backend_action(const char* id) { return win.audio.menu->_backend_actions.value(QString::fromLatin1(id)); }
    // Reports a device list and, when given, the chosen index. Without an index the field stays
    // unset, which is not the same as "none chosen" (-1): the view then keeps the choice it had,
    // as the rescan in the first test shows.
    void devices(const QVariantList& list, std::optional<std::int64_t> index = std::nullopt) {
        AudioMenuState st;
        st.devices = list;
        st.device_index = index;
        view.sync_audio_menu_state(st);
    }
    // Reports the back ends, the selected id and whether a switch is running together; the device
    // fields stay unset.
    void backends(const QVariantList& list, const QString& selected, bool switching) {
        AudioMenuState st;
        st.backends = list;
        st.selected_backend_id = selected;
        st.backend_switching = switching;
        view.sync_audio_menu_state(st);
    }
};

TEST_F(TransportViewTest, DevicesKeepTheirPlaceNewOnesGoLastAndUnreadableEntriesAreSkipped) {
    // Six entries give two rows. "Speakers" and "Speakers 2" share index 0, so the later one
    // renames the first one's row. The entry with blank name and host is kept, with "---" for
    // both, and is ticked as index 3. The one-element list, the index "abc" and the plain text are
    // skipped.
    devices({device("Speakers", "ALSA", 0), device("", "", 3), QVariantList{"short"}, device("Bad", "x", "abc"),
             device("Speakers 2", "ALSA", 0), QStringLiteral("no entry")},
            3);
    EXPECT_EQ(device_rows(), (QStringList{"Speakers 2 - ALSA", "--- - --- *"}));
    QAction* speakers = win.audio.menu->_audio_dev_actions.value(0);
    ASSERT_TRUE(speakers);
    // The action's data names the device by its index, in the map at place 1 of the list, so a
    // changed text or place in the menu does not change which device the row stands for.
    EXPECT_EQ(speakers->data().toList().at(1).toMap().value("DEVICE_INDEX").toLongLong(), 0);
    EXPECT_EQ(speakers->parent(), &win.window);

    // A rescan lists a new device first: it goes to the end of the section.
    devices({device("USB", "ALSA", 7), device("Speakers 2", "ALSA", 0), device("", "", 3)});
    EXPECT_EQ(device_rows(), (QStringList{"Speakers 2 - ALSA", "--- - --- *", "USB - ALSA"}));
    // Still the same object: an update finds a row by its device index and reuses the action, so
    // pointers to it stay good while the device is listed.
    EXPECT_EQ(win.audio.menu->_audio_dev_actions.value(0), speakers);

    // A gone device leaves the menu; the header row and its separator stay.
    QPointer<QAction> usb = win.audio.menu->_audio_dev_actions.value(7);
    // The inner list is wrapped in a QVariant on purpose: a lone QVariantList in the braces could
    // be taken as a copy of that list, not as a list with one entry.
    devices(QVariantList{QVariant(device("Speakers 2", "ALSA", 0))}, 0);
    EXPECT_EQ(device_rows(), (QStringList{"Speakers 2 - ALSA *"}));
    // An empty list that is given clears the rows. A report with no list at all leaves them as
    // they are, which the next test relies on.
    devices({});
    EXPECT_TRUE(device_rows().isEmpty());
    EXPECT_TRUE(win.audio.menu->_backends_header_separator);
    EXPECT_FALSE(usb.isNull());  // not deleted inside the update
    // deleteLater waits for a DeferredDelete event, and no event loop runs here to deliver it.
    // Sending it by hand carries out the deletion, and the QPointer turns null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(usb.isNull());
}

// The device in use is ticked: while none is chosen (-1) that is the one the transport marks as
// its default, once one is chosen that one alone, whichever the transport reports first.
TEST_F(TransportViewTest, TheDeviceInUseIsTickedTheDefaultOneWhileNoneIsChosen) {
    // A device entry with the fifth value, 1 for the transport's default device and 0 for another.
    const auto marked = [](const char* name, int index, int is_default) {
        return QVariantList{name, "ALSA", 32, index, is_default};
    };
    const QVariantList listed{QVariant(marked("pulse", 0, 0)), QVariant(marked("default", 3, 1))};
    // Index 0 is a real choice and -1 means none, so a test for "zero or less" would fail the
    // second case. In the last case 9 matches no row, and the default is not ticked in its place:
    // the mark counts while nothing is chosen, not when the choice is missing from the list.
    const struct {
        const char* what;
        std::optional<std::int64_t> chosen;
        QStringList rows;
    } cases[] = {
        {"none chosen", -1, {"pulse - ALSA", "default - ALSA *"}},
        {"another chosen", 0, {"pulse - ALSA *", "default - ALSA"}},
        {"the default chosen", 3, {"pulse - ALSA", "default - ALSA *"}},
        {"one the list lacks", 9, {"pulse - ALSA", "default - ALSA"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        devices(listed, c.chosen);
        EXPECT_EQ(device_rows(), c.rows);
    }
    // The state event alone, before or after the list, gives the same marks.
    AudioMenuState st;
    // The loop ended with 9 chosen and no row ticked. Sending -1 without a list brings the tick to
    // index 3, so the view has to remember the default mark from the list it got before.
    st.device_index = -1;
    view.sync_audio_menu_state(st);
    EXPECT_EQ(device_rows(), (QStringList{"pulse - ALSA", "default - ALSA *"}));
    // A list that marks no default (a back end that cannot tell) ticks nothing while none is chosen.
    devices({device("pulse", "ALSA", 0), device("default", "ALSA", 3)});
    // This list came without an index, so the choice is still -1 from the report before, and there
    // is no mark to fall back on.
    EXPECT_EQ(device_rows(), (QStringList{"pulse - ALSA", "default - ALSA"}));
}

TEST_F(TransportViewTest, BackEndsShowAvailabilityTheirSwitchAndTheirSection) {
    // Five entries make three actions. The plain text is no map and the nameless id could not be
    // selected, so both are dropped. "raw" has nothing but its id and is kept, with the id as its
    // text.
    backends({backend("ffmpeg", "FFmpeg", true), backend("bass", "BASS", false, "library missing"),
              QStringLiteral("not a map"), backend("", "Nameless", true), QVariantMap{{"backend_id", "raw"}}},
             QStringLiteral("ffmpeg"), false);
    // An assertion that stops the test, since the lines below use the actions without checking for
    // null.
    ASSERT_EQ(win.audio.menu->_backend_actions.size(), 3);
    QAction* ff = backend_action("ffmpeg");
    EXPECT_TRUE(ff->isChecked());
    EXPECT_TRUE(ff->isEnabled());
    EXPECT_TRUE(ff->property("keep_menu_open").toBool());
    // The action's data is a list that starts with the command's name.
    EXPECT_EQ(ff->data().toList().at(0).toString(), QStringLiteral("CMD_PLAYBACK_BACKEND_SELECT"));
    EXPECT_FALSE(backend_action("bass")->isEnabled());
    EXPECT_EQ(backend_action("bass")->toolTip(), QStringLiteral("library missing"));
    EXPECT_EQ(backend_action("raw")->text(), QStringLiteral("raw"));
    EXPECT_FALSE(backend_action("raw")->isEnabled());  // "available" missing counts as false
    EXPECT_TRUE(win.audio.menu->_backends_header->isVisible());

    // A running switch disables every entry, the checked one too; a new display name is not taken.
    backends({backend("ffmpeg", "FFmpeg 2", true), backend("bass", "BASS", true)}, QStringLiteral("bass"), true);
    EXPECT_FALSE(backend_action("ffmpeg")->isEnabled());
    EXPECT_FALSE(backend_action("bass")->isEnabled());
    // The tick follows the selected id while the switch is still running; it does not wait for the
    // end.
    EXPECT_TRUE(backend_action("bass")->isChecked());
    EXPECT_EQ(backend_action("ffmpeg")->text(), QStringLiteral("FFmpeg"));
    backends({backend("ffmpeg", "FFmpeg", true), backend("bass", "BASS", true)}, QStringLiteral("bass"), false);
    // Once the switch is over, the entry's own availability counts again.
    EXPECT_TRUE(backend_action("ffmpeg")->isEnabled());

    backends({}, QString(), false);
    // With no back ends the actions go, but the header and the separators are hidden, not removed:
    // `device_rows` needs the header separator to find the end of the devices. QAction::isVisible
    // gives the action's own setting, so the menu need not be open for these checks.
    EXPECT_TRUE(win.audio.menu->_backend_actions.isEmpty());
    EXPECT_FALSE(win.audio.menu->_backends_header->isVisible());
    EXPECT_FALSE(win.audio.menu->_backends_header_separator->isVisible());
    EXPECT_FALSE(win.audio.menu->_backends_bottom_separator->isVisible());
}

TEST_F(TransportViewTest, ADescriptorFieldThatIsNoTextIsLeftOutAndLogged) {
    auto log = std::make_shared<test::RecordingLogger>();
    // The view was built before this line, so the recorder reaches it because the view takes the
    // logger from the window when it has something to log.
    win.logger = log;
    backends({QVariantMap{{"backend_id", "odd"}, {"display_name", QVariantList{1, 2}}, {"available", true},
                          {"unavailable_reason", QVariantMap{{"why", "?"}}}}},
             QStringLiteral("odd"), false);
    ASSERT_NE(backend_action("odd"), nullptr);
    EXPECT_EQ(backend_action("odd")->text(), QStringLiteral("odd"));  // the id stands in for the name
    std::vector<std::string> lines;
    for (const auto& [level, line] : log->lines()) {
        EXPECT_EQ(level, LogLevel::Warning);
        lines.push_back(line);
    }
    // The whole list is compared, so the order counts (name before reason) and a further warning
    // would fail the test too. The type in quotes is that of the value received.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "TransportView: back end 'odd': its display_name is no text (a text was expected, not "
                         "'QVariantList'); the entry is shown without it",
                         "TransportView: back end 'odd': its unavailable_reason is no text (a text was expected, not "
                         "'QVariantMap'); the entry is shown without it"}));
}

TEST_F(TransportViewTest, TheSampleRateBoxFollowsTheTransportWithoutACommand) {
    // Has to stay empty to the end: the view moves the box without its change signal, so a
    // listener cannot take the transport's report for a choice by the user.
    QSignalSpy changed(win.audio.samplerate, &QComboBox::currentIndexChanged);
    struct Case {
        std::int64_t resample, rate;
        int index;
    };
    // With resampling on, the rate picks the row: 48000 gives 2 and 192000 gives 4. 88200 is tried
    // while the box already stands at 2 and is expected to leave it there. With resampling off the
    // box goes to 0, though the rate reported is still 48000.
    for (const Case& c : {Case{1, 48000, 2}, Case{1, 88200, 2}, Case{0, 48000, 0}, Case{1, 192000, 4}}) {
        AudioMenuState st;
        st.resample_enabled = c.resample;
        st.samplerate = c.rate;
        view.sync_audio_menu_state(st);
        EXPECT_EQ(win.audio.samplerate->currentIndex(), c.index) << c.resample << " " << c.rate;
    }
    view.sync_audio_menu_state(AudioMenuState{});  // nothing given: nothing changes
    EXPECT_EQ(win.audio.samplerate->currentIndex(), 4);
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(TransportViewTest, ControlsSetSlidersIconsAndEnablementAsTheTransportReports) {
    // What the transport reports, then what the widgets must show. `a` and `b` are slider values
    // in percent, held to 0..100 for A and 0..200 for B. Muting A disables the main slider and
    // changes its icon. B is enabled by the channel count (4, not 2), and muting it changes the
    // icon alone.
    struct Case {
        double gain_a, gain_b;
        std::int64_t mute_a, mute_b, channels;
        int a, b;
        bool main_a_enabled, b_enabled;
        const char* volume_icon;
        const char* back_icon;
    };
    // 0.29 * 100 is slightly below 29 in floating point, so the value has to be rounded, not cut,
    // to give 29. 1.7 and 2.5 stop at the upper ends, 100 and 200, and -0.3 stops at 0. 1e300 fits
    // no integer, so the limit has to be applied before the conversion.
    const Case cases[] = {
        {0.29, 1.5, 0, 0, 2, 29, 150, true, false, ":/icons/icons/volume.png", ":/icons/icons/volume_back.png"},
        {1.7, 2.5, 0, 0, 4, 100, 200, true, true, ":/icons/icons/volume.png", ":/icons/icons/volume_back.png"},
        {-0.3, 1e300, 1, 0, 4, 0, 200, false, true, ":/icons/icons/volume_muted.png",
         ":/icons/icons/volume_back.png"},
        {0.5, 1.0, 0, 1, 4, 50, 100, true, true, ":/icons/icons/volume.png", ":/icons/icons/volume_back_mute.png"},
    };
    QSignalSpy clicks(win.volume_main_behavior, &LabelClickBehavior::clicked);
    QSignalSpy moved(win.volume, &QSlider::valueChanged);
    // Disabled beforehand: if the view treated this slider like the main one, the first case would
    // enable it and the check in the loop would fail.
    win.mini->volume_slider->setEnabled(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gain_a);
        view.set_controls(c.gain_a, c.gain_b, c.mute_a, c.mute_b, c.channels);
        EXPECT_EQ(win.volume->value(), c.a);
        EXPECT_EQ(win.mini->volume_slider->value(), c.a);
        EXPECT_EQ(win.volume_back->value(), c.b);
        EXPECT_EQ(win.mini->volume_back_slider->value(), c.b);
        EXPECT_EQ(win.volume->isEnabled(), c.main_a_enabled);
        EXPECT_EQ(win.volume_back->isEnabled(), c.b_enabled);
        EXPECT_EQ(win.mini->volume_back_slider->isEnabled(), c.b_enabled);
        EXPECT_FALSE(win.mini->volume_slider->isEnabled());  // the mini A slider keeps its state
        EXPECT_EQ(win.volume_main_label->pixmap().toImage(), icon(c.volume_icon));
        EXPECT_EQ(win.volume_back_label->pixmap().toImage(), icon(c.back_icon));
        EXPECT_EQ(view.get_mute_a(), c.mute_a);
    }
    // The main slider went through 29, 100, 0 and 50 without a signal. A signal here would look
    // like a move by the user and could send the volume back to the transport.
    EXPECT_EQ(moved.count(), 0);
    EXPECT_EQ(clicks.count(), 0);
}

TEST_F(TransportViewTest, AMovedSliderIsAnnouncedAndItsTwinFollowsSilently) {
    QSignalSpy mini_moved(win.mini->volume_slider, &QSlider::valueChanged);
    // The slider moves first and the view is told after that. The mini slider then has to reach 57
    // without a signal of its own, or the twins could keep answering each other.
    win.volume->setValue(57);
    view.on_set_volume(57, true);
    // A volume text replaces the one shown at the view's next text update.
    auto shows = [](WaveWidget* w, const char* text) {
        return test::run_gui_until([&] { return w->status_text() == QString::fromUtf8(text); });
    };
    EXPECT_TRUE(shows(win.wave, "Volume: 57%"));
    EXPECT_EQ(win.wave->status_kind(), QStringLiteral("volume"));
    EXPECT_TRUE(shows(win.mini->wave_widget, "Volume: 57%"));
    EXPECT_EQ(win.mini->volume_slider->value(), 57);
    EXPECT_EQ(mini_moved.count(), 0);

    // The slider ends at 100 while the text gives the real 130%. The back volume's slider reaches
    // 200, so 180 below fits and is not cut.
    view.on_set_volume(130, false);
    EXPECT_EQ(win.volume->value(), 100);
    EXPECT_TRUE(shows(win.wave, "Volume: 130%"));
    view.on_set_back_volume(180, true);
    EXPECT_EQ(win.mini->volume_back_slider->value(), 180);
    EXPECT_TRUE(shows(win.mini->wave_widget, "Back Volume: 180%"));
    win.window.show();
    test::save_screenshot(&win.window, QStringLiteral("transport_volume"));
}

TEST_F(TransportViewTest, ProgressDrivesBothWaveViewsAndTheMeterSkipsSilenceWhileOff) {
    // The views follow the position of the source playing (the state change makes it current).
    for (WaveWidget* w : {win.wave, win.mini->wave_widget}) w->prepare_media(QStringLiteral("/books/ch1.mp3"));
    // A duration of 0 stands for a stream: the first argument is then the position in seconds,
    // 12.5. With a duration, as in the next call, it is handed on as the play position, 0.25, and
    // the 200000 ms become 200 seconds. The first level list is the RMS one, so the second bar
    // reads -22.
    view.set_play_progress(12.5, 0, 2, QVariantList{-20.0, -22.0}, QVariantList{-6.0, -7.0},
                           QVariantList{-18.0, -19.0}, QVariantList{-3.0, -4.0}, 1);
    for (WaveWidget* w : {win.wave, win.mini->wave_widget}) {
        EXPECT_EQ(w->stream_mode(), std::optional<bool>(true));
        EXPECT_DOUBLE_EQ(w->stream_position_seconds(), 12.5);
    }
    EXPECT_DOUBLE_EQ(win.meter->rms_db(1), -22.0);
    view.set_play_progress(0.25, 200000, 1, QVariantList{-30.0}, QVariantList{-10.0}, QVariantList{},
                           QVariantList{-9.0}, 2);
    for (WaveWidget* w : {win.wave, win.mini->wave_widget}) {
        EXPECT_EQ(w->stream_mode(), std::optional<bool>(false));
        EXPECT_DOUBLE_EQ(w->duration_seconds(), 200.0);
        EXPECT_DOUBLE_EQ(w->get_play_position(), 0.25);
    }
    EXPECT_DOUBLE_EQ(win.meter->rms_db(1), -30.0);  // one channel feeds both bars
    EXPECT_DOUBLE_EQ(win.meter->rms_hold_db(0), -30.0);  // no hold given: the RMS level

    view.apply_meter_settings(QVariantMap{{"enable", false}, {"span_db", 72}});
    EXPECT_FALSE(win.meter->_running);
    // With the meter off, two quiet reports follow, one at -144 dB and one with no channels and no
    // levels. Neither may reach the meter, so the count has to stand still.
    const long long before = win.meter->frames_seen();
    view.set_play_progress(0.3, 200000, 2, QVariantList{-144.0, -144.0}, QVariantList{-144.0}, QVariantList{},
                           QVariantList{}, 3);
    view.set_play_progress(0.3, 200000, 0, QVariantList{}, QVariantList{}, QVariantList{}, QVariantList{}, 0);
    EXPECT_EQ(win.meter->frames_seen(), before);
    view.set_play_progress(0.3, 200000, 2, QVariantList{-40.0, -41.0}, QVariantList{-1.0}, QVariantList{},
                           QVariantList{}, 4);
    // A report with sound still gets through while the meter is off, so the count goes up by
    // exactly one.
    EXPECT_EQ(win.meter->frames_seen(), before + 1);
    EXPECT_DOUBLE_EQ(win.meter->peak_db(0), -1.0);
    EXPECT_DOUBLE_EQ(win.meter->peak_db(1), -1.0);  // a missing second value repeats the first
}

// Adds a playlist with two tracks to the fixture, so that the view can look up tags by track id.
// Track 11 has full tags. Track 12 has placeholders and an empty album, which leave its file name
// as the one thing to show.
struct NowPlayingTest : TransportViewTest {
    void SetUp() override {
        // The playlist comes first, because the tracks are appended to it by its id, 1.
        win.tabs->add_playlist(1, QStringLiteral("Books"));
        TrackListItem tagged{11, QStringLiteral("/books/ch1.mp3"), 1, QStringLiteral("Chapter One"),
                             QStringLiteral("Author"), QStringLiteral("Book"), 60000, 44100, 128, 2, 1000,
                             QStringLiteral("mp3")};
        TrackListItem placeholders{12, QStringLiteral("/books/ch2.mp3"), 1, QStringLiteral(" N/A "),
                                   QStringLiteral("Unknown"), QString(), 60000, 44100, 128, 2, 1000,
                                   QStringLiteral("mp3")};
        win.tabs->append_tracks(1, QList<TrackListItem>{tagged, placeholders});
    }
    // Reports a state for a track of playlist 1, by default playing (1); 2 is paused and 0 is
    // stopped. The duration is in milliseconds and above 0, so these are not streams.
    void play(std::int64_t tid, const QString& path, std::int64_t state = 1, std::int64_t dur = 60000) {
        view.on_playback_state_changed(1, tid, path, state, 0.0, dur);
    }
};

TEST_F(NowPlayingTest, ANewPlaybackIsNamedOnceAndARepeatOrResumeIsNot) {
    play(11, QStringLiteral("/books/ch1.mp3"));
    EXPECT_EQ(win.wave->status_text(), QStringLiteral("Author - Book - Chapter One"));
    EXPECT_EQ(win.track_info.mid(0, 3), (QStringList{"Author", "Book", "Chapter One"}));
    EXPECT_EQ(win.mini->title_line(), QStringLiteral("Author"));
    EXPECT_EQ(win.mini->second_line(), QStringLiteral("Chapter One • Book"));
    EXPECT_EQ(win.mini->btn_play->property("payload").toList().at(0).toString(), QStringLiteral("CMD_PAUSE"));
    EXPECT_EQ(win.wave->current_media(), QStringLiteral("/books/ch1.mp3"));
    ASSERT_TRUE(win.tabs->current_playing_track);
    EXPECT_EQ(win.tabs->current_playing_track->value("tid").toLongLong(), 11);

    // Puts another text in the view as a marker: if the pause or the resume announced the track
    // again, it would be overwritten.
    win.wave->show_message(QStringLiteral("other"), QStringLiteral("info"), 0, true);
    play(11, QStringLiteral("/books/ch1.mp3"), 2);  // paused
    play(11, QStringLiteral("/books/ch1.mp3"));      // resumed: the same playback
    EXPECT_EQ(win.wave->status_text(), QStringLiteral("other"));
    // Three events have come by now and the information was updated twice, so the two counts
    // differ: the text is announced once, while the information may be set again for the same
    // playback.
    EXPECT_EQ(win.track_info_updates, 2);

    // Placeholder tags in any case and with blanks give the file name.
    play(12, QStringLiteral("/books/ch2.mp3"));
    EXPECT_EQ(win.wave->status_text(), QStringLiteral("ch2.mp3"));
    // The placeholder artist becomes an empty field; the title is the one that gets the file name
    // in its place.
    EXPECT_EQ(win.track_info.at(0), QString());
    EXPECT_EQ(win.track_info.at(2), QStringLiteral("ch2.mp3"));
}

TEST_F(NowPlayingTest, BufferingHoldsTheTextUntilCachingAndAnErrorDropsIt) {
    // Raises the blocking flag. While it is up, a new playback's text is kept in
    // _pending_now_playing_message and not shown, so that it does not hide the buffering notice.
    // "caching" lowers the flag and shows the kept text; "buffering_error" lowers it and throws
    // the text away.
    view.on_media_cache_progress(QStringLiteral("/books/ch1.mp3"), QStringLiteral("buffering_start"), 0, 100, {}, {});
    EXPECT_EQ(win.wave->status_text(), QStringLiteral("Buffering..."));
    play(11, QStringLiteral("/books/ch1.mp3"));
    EXPECT_EQ(win.track_info.at(2), QStringLiteral("Chapter One"));  // the information at once
    EXPECT_EQ(view._pending_now_playing_message, QStringLiteral("Author - Book - Chapter One"));
    EXPECT_EQ(win.wave->status_text(), QStringLiteral("Buffering..."));
    play(12, QStringLiteral("/books/ch2.mp3"));  // a second new playback replaces the held text
    EXPECT_EQ(view._pending_now_playing_message, QStringLiteral("ch2.mp3"));
    // The range list holds one pair, 0.0 to 0.5, wrapped in a QVariant so that it stays a list
    // inside the list.
    view.on_media_cache_progress(QStringLiteral("/books/ch2.mp3"), QStringLiteral("caching"), 50, 100,
                                 QVariantList{QVariant(QVariantList{0.0, 0.5})}, {});
    EXPECT_EQ(win.wave->status_text(), QStringLiteral("ch2.mp3"));
    EXPECT_TRUE(view._pending_now_playing_message.isEmpty());

    // A seek holds the text back just as the start does, which leaves something for the error to
    // drop.
    view.on_media_cache_progress(QStringLiteral("/books/ch2.mp3"), QStringLiteral("buffering_seek"), 50, 100, {}, {});
    play(11, QStringLiteral("/books/ch1.mp3"));
    view.on_media_cache_progress(QStringLiteral("/books/ch1.mp3"), QStringLiteral("buffering_error"), 0, 100, {}, {});
    EXPECT_TRUE(view._pending_now_playing_message.isEmpty());
    EXPECT_FALSE(view._media_cache_blocking);
    // The error stays on view because the held text is not shown after it.
    EXPECT_EQ(win.wave->status_kind(), QStringLiteral("error"));

    // An unknown state reaches the views and changes neither the flag nor the held text.
    view.on_media_cache_progress(QStringLiteral("/books/ch1.mp3"), QStringLiteral("buffering_start"), 0, 100, {}, {});
    view.on_media_cache_progress(QString(), QStringLiteral("mystery"), 0, 0, {}, {});
    // The flag was raised just before, so a state that wrongly lowered it would be noticed here.
    EXPECT_TRUE(view._media_cache_blocking);
}

TEST_F(NowPlayingTest, AnAddressNotInTheTabsIsShownWholeAndAStopResetsEverything) {
    // Buffering begins first, so the address below ends up in the held text, and the stop then has
    // a flag and a text to clear.
    view.on_media_cache_progress(QString(), QStringLiteral("buffering_start"), 0, 0, {}, {});
    // Playlist 5 and track 99 are not in the tabs, so there are no tags to use. A local path would
    // be cut to its file name, as with ch2.mp3, but an address keeps its full form. The duration
    // of 0 makes it a stream.
    view.on_playback_state_changed(5, 99, QStringLiteral("http://radio.example/live"), 1, 0.0, 0);
    EXPECT_EQ(view._pending_now_playing_message, QStringLiteral("http://radio.example/live"));
    EXPECT_EQ(win.track_info.at(2), QStringLiteral("http://radio.example/live"));
    EXPECT_EQ(win.track_info.at(3), QString());
    EXPECT_EQ(win.wave->stream_mode(), std::optional<bool>(true));

    view.on_playback_state_changed(5, 99, QString(), 0, 0.0, 0);
    EXPECT_FALSE(view._media_cache_blocking);
    EXPECT_TRUE(view._pending_now_playing_message.isEmpty());
    // With the key gone, the next playing event counts as a new playback, whatever was playing
    // before the stop.
    EXPECT_FALSE(view._now_playing_key);
    EXPECT_EQ(win.track_info_clears, 1);
    EXPECT_EQ(win.mini->title_line(), QStringLiteral("STOPPED"));
    EXPECT_EQ(win.mini->second_line(), QString());
    EXPECT_FALSE(win.wave->media_active());
    EXPECT_FALSE(win.tabs->current_playing_track);
    EXPECT_EQ(win.mini->btn_play->property("payload").toList().at(0).toString(), QStringLiteral("CMD_PLAY"));

    // The first playing event after a stop is announced even though the cache had been buffering.
    play(11, QStringLiteral("/books/ch1.mp3"));
    // Shown at once and not held back, since the stop lowered the blocking flag.
    EXPECT_EQ(win.wave->status_text(), QStringLiteral("Author - Book - Chapter One"));
    win.mini->show();
    test::save_screenshot(win.mini, QStringLiteral("mini_player_playing"));
}

TEST_F(NowPlayingTest, AnEmptyPathWithoutARowUpdatesNoInformation) {
    // With neither a path nor a row there is nothing to name, so the information stays untouched.
    // The playing state still counts, and the button turns to pause.
    view.on_playback_state_changed(7, 70, QString(), 1, 0.0, 1000);
    EXPECT_EQ(win.track_info_updates, 0);
    EXPECT_EQ(win.mini->btn_play->property("payload").toList().at(0).toString(), QStringLiteral("CMD_PAUSE"));
}

TEST_F(TransportViewTest, ATransportErrorShowsOnBothWaveViews) {
    // An empty error text is replaced by a general one, so the views do not show a blank error.
    view.on_transport_error(QString());
    EXPECT_EQ(win.wave->status_text(), QStringLiteral("Playback error"));
    EXPECT_EQ(win.mini->wave_widget->status_text(), QStringLiteral("Playback error"));
    EXPECT_EQ(win.mini->wave_widget->status_kind(), QStringLiteral("error"));
}

// The transport's own texts read in the window's language: English as they come, and from the
// shipped catalogue in a Russian window (made by lrelease, as the build makes it); a text the
// transport only passes on (a decoder's) stays as it came.
TEST_F(TransportViewTest, TheTransportsTextsShowInTheWindowsLanguage) {
    // The transport's own constant and not a copy of its wording: Qt finds a translation by the
    // exact source text, so a small difference would leave it untranslated.
    const QString network = QString::fromUtf8(TRANSPORT_NETWORK_START_ERROR_TEXT);
    const QString url = QStringLiteral("http://127.0.0.1/ch.mp3");
    // The texts of one round, copied out so that the round in English and the one in Russian can
    // be compared after both have run.
    struct Shown {
        QString error, buffering, buffering_given, seek_failed, decoder;
    };
    // A view too narrow for the whole text shows its start and an ellipsis.
    const auto begins = [](const QString& shown, const QString& text) {
        // True for the whole text or for its start with an ellipsis (U+2026) at the end, which
        // chopped(1) takes off before the comparison. The length check matters: a lone ellipsis
        // would leave an empty string, and every text starts with that.
        if (shown == text) return true;
        return shown.endsWith(QChar(0x2026)) && shown.size() > 10 && text.startsWith(shown.chopped(1));
    };
    const auto shown = [&] {
        Shown out;
        view.on_transport_error(network);
        out.error = win.wave->status_text();
        // The mini view is compared with what the main view shows, which may be shortened itself.
        // This holds as long as the mini view shows no more of the text than the main one.
        EXPECT_TRUE(begins(win.mini->wave_widget->status_text(), out.error))
            << win.mini->wave_widget->status_text().toStdString();
        view.on_transport_error(QStringLiteral("Invalid data found when processing input"));
        out.decoder = win.wave->status_text();
        // No text comes with this report, so the view supplies its own. The next one brings the
        // transport's text, and both have to read the same.
        view.on_media_cache_progress(url, QStringLiteral("buffering_start"), 0, 100, {}, {});
        out.buffering = win.wave->status_text();
        view.on_media_cache_progress(url, QStringLiteral("buffering_seek"), 0, 100, {},
                                     QString::fromUtf8(TRANSPORT_BUFFERING_TEXT));
        out.buffering_given = win.mini->wave_widget->status_text();
        // Comes last in the round: the error also ends the buffering, so the second round starts
        // without the flag raised.
        view.on_media_cache_progress(url, QStringLiteral("buffering_error"), 0, 100, {},
                                     QString::fromUtf8(TRANSPORT_SEEK_BUFFER_ERROR_TEXT));
        out.seek_failed = win.wave->status_text();
        return out;
    };
    const Shown english = shown();
    EXPECT_TRUE(begins(english.error, QStringLiteral("Could not open the online source: the server is unreachable or "
                                                     "did not answer in time.")))
        << english.error.toStdString();
    EXPECT_EQ(english.buffering, QStringLiteral("Buffering..."));
    EXPECT_EQ(english.buffering_given, QStringLiteral("Buffering..."));
    EXPECT_EQ(english.seek_failed, QStringLiteral("Could not cache this position"));
    EXPECT_EQ(english.decoder, QStringLiteral("Invalid data found when processing input"));

    // Installed after the English round and with the same view, so the view has to translate when
    // it shows a text, not once when it is built.
    test::ShippedCatalogue catalogue;
    ASSERT_TRUE(catalogue.installed());
    const Shown russian = shown();
    // The Russian texts are already copied, so the catalogue can go before they are checked.
    catalogue.remove();
    EXPECT_TRUE(begins(russian.error, QString::fromUtf8("Не удалось открыть интернет-источник: сервер недоступен или "
                                                        "истекло время ожидания.")))
        << russian.error.toStdString();
    EXPECT_EQ(russian.buffering, QString::fromUtf8("Буферизация..."));
    EXPECT_EQ(russian.buffering_given, QString::fromUtf8("Буферизация..."));
    EXPECT_EQ(russian.seek_failed, QString::fromUtf8("Не удалось докешировать позицию"));
    EXPECT_EQ(russian.decoder, english.decoder);
}

}  // namespace
}  // namespace vantoli
