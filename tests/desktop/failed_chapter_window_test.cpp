// A chapter that cannot be played, in the real window wired to the real services on the private X
// server with openbox, heard on the monitor of this process's PulseAudio null sink: a book of
// generated tones whose M3U names a text file called notaudio.mp3 between two chapters. However
// its play comes (the automatic advance, Next, a bookmark), the sound stops, the level meter falls
// to rest on the screen, the chapter's row carries the failed mark in every style, and both
// waveform views name the chapter and say why, until the next play. The meter also rests at a
// pause, each channel for itself, and once the book has played to its end. A chapter whose file
// has gone is passed over and marked, and named when asked for; the end of a book, by its last
// chapter or by Next there, says nothing but that playback stopped.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>
#include <memory>

#include "support/audio_gen.h"
#include "support/desktop_app_window.h"
#include "support/monitor_level.h"
#include "support/openbox.h"
#include "support/pulse_sink.h"
#include "support/wave_meter_checks.h"
#include "support/window_styles.h"
#include "support/xvfb.h"
#include "support/xdotool.h"
#include "vantoli/app/ui_startup.h"
#include "vantoli/ui/tray/mini_player_window.h"
#include "vantoli/ui/widgets/bookmarks_widget.h"
#include "vantoli/ui/widgets/peek_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"

namespace vantoli {
namespace {

constexpr int kFailedRow = 1;
const QString kFailedText = QStringLiteral("Could not play “notaudio.mp3”: fflib.open failed: Invalid argument");

class FailedChapterInTheWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
        const QString no_desktop = test::start_pointer_desktop(_wm);
        ASSERT_TRUE(no_desktop.isEmpty()) << no_desktop.toStdString();
        test::wipe_program_home();
    }
    void TearDown() override {
        recorder.reset();
        awake.reset();
        app.reset();
        test::wipe_program_home();
    }

    // The book: a tone of `first_seconds`, the text file, a tone of 2 s; in the window's list.
    void start_book(double first_seconds) {
        AudioParams p;
        p.codec = AudioCodec::MP3;
        p.seconds = first_seconds;
        p.file_name = QStringLiteral("ch1.mp3");
        generate_audio(dir.path(), p);
        p.seconds = 2.0;
        p.frequency = 660.0;
        p.file_name = QStringLiteral("ch3.mp3");
        generate_audio(dir.path(), p);
        QFile text(dir.filePath(QStringLiteral("notaudio.mp3")));
        ASSERT_TRUE(text.open(QIODevice::WriteOnly));
        text.write("This is a text file, not a chapter.\n");
        text.close();
        QFile m3u(dir.filePath(QStringLiteral("book.m3u")));
        ASSERT_TRUE(m3u.open(QIODevice::WriteOnly));
        m3u.write("#EXTM3U\nch1.mp3\nnotaudio.mp3\nch3.mp3\n");
        m3u.close();

        app = std::make_unique<test::DesktopAppWindow>();
        ASSERT_TRUE(app->started);
        ASSERT_TRUE(app->add_through_service({dir.filePath(QStringLiteral("book.m3u"))}, 3));
        ASSERT_EQ(app->row_paths().value(kFailedRow), dir.filePath(QStringLiteral("notaudio.mp3")));
        ASSERT_TRUE(test::wait_settled(app->window.get()).isEmpty());
        // An idle null sink renders in long blocks; kept awake, each change is heard at once.
        awake = std::make_unique<test::PulseSink::KeepAwake>();
        recorder = std::make_unique<test::PulseSink::Recorder>(dir.filePath(QStringLiteral("monitor.f32")));
        ASSERT_TRUE(recorder->start());
    }

    // A book of three tones of `seconds` whose second file goes once the list holds it.
    void start_book_with_a_gone_chapter(double seconds) {
        QStringList paths;
        for (int i = 1; i <= 3; ++i) {
            AudioParams p;
            p.codec = AudioCodec::MP3;
            p.seconds = seconds;
            p.frequency = 440.0 + 110.0 * i;
            p.file_name = QStringLiteral("ch%1.mp3").arg(i);
            paths << generate_audio(dir.path(), p);
        }
        app = std::make_unique<test::DesktopAppWindow>();
        ASSERT_TRUE(app->started);
        ASSERT_TRUE(app->add_through_service(paths, 3));
        ASSERT_TRUE(QFile::remove(paths[1]));
        ASSERT_TRUE(test::wait_settled(app->window.get()).isEmpty());
        awake = std::make_unique<test::PulseSink::KeepAwake>();
        recorder = std::make_unique<test::PulseSink::Recorder>(dir.filePath(QStringLiteral("monitor.f32")));
        ASSERT_TRUE(recorder->start());
    }
    // Once the coordinator has had the playlists' answer to its last query and the window has
    // taken every message up to then: what the end of playback said, it has said by now.
    void wait_last_answer_taken() {
        const auto queries = app->tap->matching([](const BusMessage& m) {
            return m.sender == T_PLAYBACK && m.target == T_PLAYLISTS_SERVICE && m.corr_id != 0;
        });
        ASSERT_FALSE(queries.empty());
        const std::int64_t corr = queries.back()->corr_id;
        ASSERT_TRUE(app->tap->wait_count(
            [corr](const BusMessage& m) { return m.opcode == PLE_TRACK_RESOLVED && m.corr_id == corr; }, 1));
        ASSERT_TRUE(app->tap->settle_all());
        QApplication::sendPostedEvents();
        QApplication::processEvents();
    }
    bool error_said() const {
        return !app->tap->with_opcode(PBE_ERROR).empty() || !app->tap->with_opcode(PBE_PLAYBACK_START_FAILED).empty();
    }

    WaveWidget* wave() const { return app->window->wave_widget(); }
    StereoLevelMeter* meter() const { return app->window->meter_widget(); }
    TrackItemDelegate* delegate() const {
        return qobject_cast<TrackItemDelegate*>(app->list()->view()->itemDelegate());
    }
    // The colour the screen shows at the left edge of a row, where the playing and failed bars are.
    QColor row_edge_on_screen(int row) const {
        const QRect r = app->row_rect(row);
        return test::on_screen(app->port()).pixelColor(r.left() + 2, r.center().y());
    }
    bool failed_mark_on_screen(int row) const {
        return test::same_colour(row_edge_on_screen(row), delegate()->_failed_left_bar_color);
    }
    bool heard(const std::function<bool(double)>& wanted) {
        return test::monitor_level_reaches(*recorder, wanted, last_level, 30.0);
    }
    void play_row(int row) { ASSERT_TRUE(test::xdotool_click(app->port(), app->row_rect(row).center(), 2)); }

    // ch1 is heard and lights the meter.
    void expect_first_chapter_heard() {
        ASSERT_TRUE(heard([](double level) { return level > 0.05; })) << last_level << " " << app->playback_story();
        ASSERT_TRUE(test::run_gui_until([&] { return test::last_lit_segment_on_screen(meter(), 0) > 0; }))
            << "the meter never lit: " << meter()->peak_db(0);
    }

    // Whatever started it, the failed play of notaudio.mp3 stops the sound, leaves the meter at
    // rest, marks its row (and no row as playing) and says so on both waveform views.
    void expect_failure_shown() {
        ASSERT_TRUE(test::run_gui_until([&] { return failed_mark_on_screen(kFailedRow); }))
            << "row edge " << row_edge_on_screen(kFailedRow).name().toStdString() << "; " << app->playback_story();
        EXPECT_FALSE(failed_mark_on_screen(0)) << "an ordinary row carries the mark";
        EXPECT_FALSE(app->marked_playing().has_value()) << "a row is marked as playing";
        ASSERT_TRUE(test::run_gui_until([&] { return wave()->status_text() == kFailedText; }))
            << wave()->status_text().toStdString();
        EXPECT_EQ(wave()->status_kind(), QStringLiteral("error"));
        // It stays until the next play: the listener may come back to the silence much later.
        EXPECT_TRUE(wave()->status_sticky());
        EXPECT_TRUE(test::run_gui_until([&] { return wave()->status_opacity() == 1.0; }));
        WaveWidget* mini_wave = app->window->tray_mini()->wave_widget;
        EXPECT_TRUE(mini_wave->status_sticky());
        EXPECT_EQ(mini_wave->status_kind(), QStringLiteral("error"));
        EXPECT_TRUE(test::run_gui_until([&] { return test::meter_rests_on_screen(meter()); }))
            << "bars lit up to " << test::last_lit_segment_on_screen(meter(), 0) << " and "
            << test::last_lit_segment_on_screen(meter(), 1);
        EXPECT_TRUE(heard([](double level) { return level < 1e-4; })) << "still heard: " << last_level;
        EXPECT_EQ(app->playback().state, TR_STATE_STOPPED);
    }

    QTemporaryDir dir;
    std::unique_ptr<test::DesktopAppWindow> app;
    std::unique_ptr<test::PulseSink::KeepAwake> awake;
    std::unique_ptr<test::PulseSink::Recorder> recorder;
    double last_level = 0.0;

private:
    test::Openbox _wm;
};

TEST_F(FailedChapterInTheWindow, TheAutomaticAdvanceIntoItMarksItsRowInEveryStyleAndNamesIt) {
    start_book(1.5);
    if (HasFatalFailure()) return;
    play_row(0);
    expect_first_chapter_heard();
    if (HasFatalFailure()) return;
    expect_failure_shown();
    if (HasFatalFailure()) return;
    app->screenshot(QStringLiteral("failed_chapter_default"));

    // The mark and the message hold in every style, and the mark reads apart from the rows
    // beside it there.
    for (const test::WindowStyle& s : test::WINDOW_STYLES) {
        SCOPED_TRACE(s.id);
        ASSERT_TRUE(test::choose_style(*app, s));
        EXPECT_TRUE(test::run_gui_until([&] { return failed_mark_on_screen(kFailedRow); }))
            << row_edge_on_screen(kFailedRow).name().toStdString();
        EXPECT_GT(test::contrast_ratio(row_edge_on_screen(kFailedRow), row_edge_on_screen(0)), 3.0);
        EXPECT_EQ(wave()->status_text(), kFailedText);
        app->screenshot(QStringLiteral("failed_chapter_%1").arg(QLatin1String(s.id)));
    }

    // The next chapter plays as ever; the one that failed keeps its mark, having never played.
    play_row(2);
    ASSERT_TRUE(test::run_gui_until([&] {
        return app->playback().state == TR_STATE_PLAYING && app->playback().track_id == app->id_at(2);
    })) << app->playback_story();
    ASSERT_TRUE(test::run_gui_until([&] { return wave()->status_text() == QStringLiteral("ch3.mp3"); }))
        << wave()->status_text().toStdString();
    EXPECT_TRUE(failed_mark_on_screen(kFailedRow));
}

TEST_F(FailedChapterInTheWindow, NextIntoItMarksItsRowAndNamesIt) {
    start_book(60.0);
    if (HasFatalFailure()) return;
    play_row(0);
    expect_first_chapter_heard();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test::xdotool_click(app->window->play_next_skip_button()));
    expect_failure_shown();
}

TEST_F(FailedChapterInTheWindow, ABookmarkOnItMarksItsRowAndNamesIt) {
    start_book(60.0);
    if (HasFatalFailure()) return;
    // A bookmark of the text file, made on the bus as another interface would.
    const QVariantMap snapshot{
        {"playlist_id", 0},
        {"track_id", qlonglong(app->id_at(kFailedRow))},
        {"position", 0.0},
        {"track_metadata", QVariantMap{{"path", dir.filePath(QStringLiteral("notaudio.mp3"))}}}};
    app->bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_CREATE, QVariantList{snapshot}, 0, T_UI, T_CLI));
    BookmarksMainWidget* panel = app->window->bookmarks_widget();
    ASSERT_TRUE(test::run_gui_until([&] { return panel->list()->count() == 1; }));
    play_row(0);
    expect_first_chapter_heard();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test::xdotool_click(panel->list()->row_widget(0), QPoint(-1, -1), 2));
    expect_failure_shown();
}

TEST_F(FailedChapterInTheWindow, TheMeterRestsAtAPauseChannelByChannelAndAtTheEndOfTheBook) {
    start_book(60.0);
    if (HasFatalFailure()) return;
    // A last chapter heard on its right channel alone: at the pause the silent left one is at
    // rest at once, the right one only after its fall.
    AudioParams p;
    p.codec = AudioCodec::WAV;
    p.seconds = 6.0;
    p.expression = QStringLiteral("0|0.5*sin(2*PI*440*t)");
    p.file_name = QStringLiteral("uneven.wav");
    const QString uneven = generate_audio(dir.path(), p);
    ASSERT_TRUE(app->add_through_service({uneven}, 4));
    play_row(3);
    ASSERT_TRUE(heard([](double level) { return level > 0.05; })) << last_level << " " << app->playback_story();
    ASSERT_TRUE(test::run_gui_until([&] {
        return test::last_lit_segment_on_screen(meter(), 1) > 0 && test::last_lit_segment_on_screen(meter(), 0) < 0;
    })) << test::last_lit_segment_on_screen(meter(), 0) << " " << test::last_lit_segment_on_screen(meter(), 1);

    ASSERT_TRUE(test::xdotool_click(app->window->play_pause_button()));
    ASSERT_TRUE(test::run_gui_until([&] { return app->playback().state == TR_STATE_PAUSED; }));
    EXPECT_TRUE(heard([](double level) { return level < 1e-4; })) << "still heard: " << last_level;
    EXPECT_TRUE(test::run_gui_until([&] { return test::meter_rests_on_screen(meter()); }))
        << "bars lit up to " << test::last_lit_segment_on_screen(meter(), 0) << " and "
        << test::last_lit_segment_on_screen(meter(), 1);
    app->screenshot(QStringLiteral("failed_chapter_meter_paused"));

    // Resumed, it lights again, plays to the end of the book and the meter rests.
    ASSERT_TRUE(test::xdotool_click(app->window->play_pause_button()));
    ASSERT_TRUE(test::run_gui_until([&] { return test::last_lit_segment_on_screen(meter(), 1) > 0; }));
    ASSERT_TRUE(test::run_gui_until([&] {
        return app->tap->with_opcode(TRE_FINISHED).size() == 1 && app->playback().state == TR_STATE_STOPPED;
    })) << app->playback_story();
    EXPECT_TRUE(heard([](double level) { return level < 1e-4; })) << "still heard: " << last_level;
    EXPECT_TRUE(test::run_gui_until([&] { return test::meter_rests_on_screen(meter()); }))
        << "bars lit up to " << test::last_lit_segment_on_screen(meter(), 0) << " and "
        << test::last_lit_segment_on_screen(meter(), 1);
}

// A chapter whose file has gone since it was added: the automatic advance passes over it and
// marks its row as one that could not be played, saying why; the book plays on and ends with
// the stopped state alone, no error on the strip; a double click on the row names the chapter
// and says its file is missing, in the listener's language.
TEST_F(FailedChapterInTheWindow, AChapterWhoseFileIsGoneIsMarkedNamedWhenPlayedAndTheBookEndsQuietly) {
    start_book_with_a_gone_chapter(1.5);
    if (HasFatalFailure()) return;
    play_row(0);
    expect_first_chapter_heard();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test::run_gui_until([&] { return failed_mark_on_screen(kFailedRow); }))
        << "row edge " << row_edge_on_screen(kFailedRow).name().toStdString() << "; " << app->playback_story();
    const QModelIndex gone = app->list()->view()->model()->index(kFailedRow, 0);
    EXPECT_EQ(gone.data(TrackListModel::FailedRole).toString(), QStringLiteral("the file is missing"));
    ASSERT_TRUE(test::run_gui_until([&] {
        return app->playback().state == TR_STATE_PLAYING && app->playback().track_id == app->id_at(2);
    })) << app->playback_story();
    EXPECT_TRUE(heard([](double level) { return level > 0.05; })) << "the third chapter is not heard: " << last_level;

    // The last chapter ends: so does the book, and nothing is said but the stopped state.
    ASSERT_TRUE(test::run_gui_until([&] {
        return app->tap->with_opcode(TRE_FINISHED).size() == 2 && app->playback().state == TR_STATE_STOPPED;
    })) << app->playback_story();
    wait_last_answer_taken();
    if (HasFatalFailure()) return;
    EXPECT_FALSE(error_said()) << app->playback_story();
    EXPECT_NE(wave()->status_kind(), QStringLiteral("error")) << wave()->status_text().toStdString();
    EXPECT_TRUE(app->tap->with_opcode(TRE_ERROR).empty());
    EXPECT_TRUE(test::run_gui_until([&] { return test::meter_rests_on_screen(meter()); }));
    app->screenshot(QStringLiteral("book_end_quiet"));

    // Asked for by a double click, the chapter is named, with why.
    play_row(kFailedRow);
    const QString said = QStringLiteral("Could not play “ch2.mp3”: the file is missing");
    ASSERT_TRUE(test::run_gui_until([&] { return wave()->status_text() == said; }))
        << wave()->status_text().toStdString() << "; " << app->playback_story();
    EXPECT_EQ(wave()->status_kind(), QStringLiteral("error"));
    EXPECT_TRUE(wave()->status_sticky());
    EXPECT_EQ(app->window->tray_mini()->wave_widget->status_text().replace(u'\n', u' '), said);
    EXPECT_TRUE(failed_mark_on_screen(kFailedRow));
    EXPECT_EQ(app->playback().state, TR_STATE_STOPPED);
    wait_last_answer_taken();
    if (HasFatalFailure()) return;
    EXPECT_FALSE(error_said()) << "a second message over the first";
    EXPECT_EQ(wave()->status_text(), said);
    app->screenshot(QStringLiteral("gone_chapter_named"));

    // The same, in Russian.
    ASSERT_TRUE(load_translation(qApp, QStringLiteral("ru_RU")));
    play_row(kFailedRow);
    const QString russian = QStringLiteral("Не удалось воспроизвести «ch2.mp3»: файл отсутствует");
    const bool shown_in_russian = test::run_gui_until([&] { return wave()->status_text() == russian; });
    for (const char* key : {"translator", "qt_translator"}) {
        if (auto* t = qobject_cast<QTranslator*>(qApp->property(key).value<QObject*>())) {
            QCoreApplication::removeTranslator(t);
            delete t;
        }
        qApp->setProperty(key, QVariant());
    }
    EXPECT_TRUE(shown_in_russian) << wave()->status_text().toStdString();
}

// A chapter that plays to its end with nothing after it: the book is over, which is no error.
TEST_F(FailedChapterInTheWindow, NextAtTheLastChapterStopsWithoutAWord) {
    start_book_with_a_gone_chapter(60.0);
    if (HasFatalFailure()) return;
    play_row(2);
    ASSERT_TRUE(heard([](double level) { return level > 0.05; })) << last_level << " " << app->playback_story();
    ASSERT_TRUE(test::xdotool_click(app->window->play_next_skip_button()));
    ASSERT_TRUE(test::run_gui_until([&] { return app->playback().state == TR_STATE_STOPPED; })) << app->playback_story();
    wait_last_answer_taken();
    if (HasFatalFailure()) return;
    EXPECT_FALSE(error_said()) << app->playback_story();
    EXPECT_NE(wave()->status_kind(), QStringLiteral("error")) << wave()->status_text().toStdString();
    EXPECT_TRUE(heard([](double level) { return level < 1e-4; })) << "still heard: " << last_level;
}

}  // namespace
}  // namespace vantoli
