// A chapter change while the listener works in another tab, in the real window wired to the real
// services on the private X server with openbox, played by the real transport into this
// process's PulseAudio null sink and driven by the real pointer: the playing tab stays behind
// until the listener has let the tabs be for the quiet interval; a pointer resting over another
// tab's rows holds it back for as long as it rests there, so a double click aimed at them plays
// the row aimed at; and a double click whose first press the listener made in another tab, just
// before the playing tab came forward, is never taken for a double click on the tab that came
// forward.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QStyleHints>
#include <QTabBar>
#include <QTemporaryDir>
#include <memory>

#include "support/audio_gen.h"
#include "support/desktop_app_window.h"
#include "support/openbox.h"
#include "support/pulse_sink.h"
#include "support/xdotool.h"
#include "support/xvfb.h"
#include "vantoli/ui/behaviors/recent_input.h"

namespace vantoli {
namespace {

// Counts the double clicks a widget is handed.
class DoubleClicksSeen : public QObject {
public:
    explicit DoubleClicksSeen(QWidget* w) : _w(w) { w->installEventFilter(this); }
    ~DoubleClicksSeen() override {
        if (_w) _w->removeEventFilter(this);
    }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::MouseButtonDblClick) ++count;
        return false;
    }

private:
    QPointer<QWidget> _w;
};

class ChapterChangeTabs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
        const QString no_desktop = test::start_pointer_desktop(_wm);
        ASSERT_TRUE(no_desktop.isEmpty()) << no_desktop.toStdString();
        test::wipe_program_home();
        ASSERT_TRUE(dir.isValid());

        // The book in Default: three chapters; the change goes from the second to the third.
        // Another book in a tab of its own.
        QStringList book, other;
        for (int i = 0; i < 3; ++i) {
            AudioParams p;
            p.seconds = 60.0;
            p.frequency = 330.0 + 110.0 * i;
            p.amplitude = 0.2;
            p.file_name = QStringLiteral("book%1.wav").arg(i);
            book << generate_audio(dir.path(), p);
            p.silence = true;
            p.seconds = 60.0;
            p.file_name = QStringLiteral("other%1.wav").arg(i);
            other << generate_audio(dir.path(), p);
        }
        app = std::make_unique<test::DesktopAppWindow>();
        ASSERT_TRUE(app->started);
        ASSERT_TRUE(app->add_through_service(book, 3));
        app->bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_PLAYLIST, QVariantList{QStringLiteral("Other")}, 0, 0, T_CLI));
        ASSERT_TRUE(test::run_gui_until([&] {
            for (const QString& id : tabs()->tab_playlist_ids())
                if (tabs()->get_tab_name_by_pid(id.toLongLong()) == QLatin1String("Other")) other_pid = id.toLongLong();
            return other_pid > 0;
        }));
        ASSERT_TRUE(app->add_through_service(other, 3, other_pid));
        // Default in front, where the book is started.
        ASSERT_TRUE(test::xdotool_click(tabs()->bar(), tabs()->bar()->tabRect(tabs()->get_tab_index_by_pid(0)).center()));
        ASSERT_TRUE(test::run_gui_until([&] { return tabs()->get_active_playlist_id() == QLatin1String("0"); }));
        ASSERT_TRUE(test::wait_settled(app->window.get()).isEmpty());
    }
    void TearDown() override {
        app.reset();
        test::wipe_program_home();
    }

    MultiPlaylistsWidget* tabs() const { return app->tabs(); }
    // Whether the transport plays row `row` of Default and the window has shown it so.
    bool playing_shown(int row) const {
        const std::int64_t tid = app->id_at(row);
        return app->playback().state == TR_STATE_PLAYING && app->playback().track_id == tid &&
               tabs()->current_playing_track && tabs()->current_playing_track->value("tid").toLongLong() == tid;
    }
    // Starts the second chapter by a double click of the real pointer, then goes to the other tab.
    void start_chapter_then_go_to_the_other_tab() {
        ASSERT_TRUE(test::xdotool_click(app->port(), app->row_rect(1).center(), 2));
        ASSERT_TRUE(test::run_gui_until([&] { return playing_shown(1); })) << app->playback_story();
        ASSERT_TRUE(
            test::xdotool_click(tabs()->bar(), tabs()->bar()->tabRect(tabs()->get_tab_index_by_pid(other_pid)).center()));
        ASSERT_TRUE(test::run_gui_until([&] { return tabs()->get_active_playlist_id() == QString::number(other_pid); }));
    }
    std::size_t plays_asked() const { return app->tap->with_opcode(PB_CMD_PLAY_SELECTED).size(); }
    // On the desktop, left of and above the window, which the program places at 40,40.
    static constexpr QPoint kOffTheWindow{5, 5};
    // The chapter is sought close to its end, as the remote would: the transport plays it out and
    // goes on to the next one a moment later, whenever the listener's clicks were made.
    void seek_near_the_end() {
        app->bus->post(BusMessage(T_PLAYBACK, PB_CMD_SEEK, QVariantList{0.96}, 0, 0, T_CLI));
    }

    QTemporaryDir dir;
    std::unique_ptr<test::DesktopAppWindow> app;
    std::int64_t other_pid = 0;

private:
    test::Openbox _wm;
};

TEST_F(ChapterChangeTabs, TheChangeLeavesTheTabTheListenerWorksInInFrontUntilTheyLetItBe) {
    EXPECT_EQ(tabs()->input_watch().quiet_ms(), RecentInputWatch::DEFAULT_QUIET_MS);
    // However slow the machine, the change comes within this interval of the listener's click.
    tabs()->input_watch().set_quiet_ms(10 * 60 * 1000);
    start_chapter_then_go_to_the_other_tab();
    if (HasFatalFailure()) return;
    // The listener picks a row there.
    ASSERT_TRUE(test::xdotool_click(app->port(other_pid), app->row_rect(0, other_pid).center()));
    const std::vector<std::int64_t> chosen{app->id_at(0, other_pid)};
    ASSERT_TRUE(test::run_gui_until([&] { return tabs()->get_selected_track_ids() == chosen; }));
    seek_near_the_end();

    // The chapter ends and the next one plays: marked in its tab, which stays behind.
    ASSERT_TRUE(test::run_gui_until([&] { return playing_shown(2); })) << app->playback_story();
    EXPECT_EQ(tabs()->get_active_playlist_id(), QString::number(other_pid));
    EXPECT_TRUE(app->port(other_pid)->isVisible());
    EXPECT_EQ(app->marked_playing(0), app->id_at(2));
    EXPECT_FALSE(app->marked_playing(other_pid));
    EXPECT_TRUE(tabs()->held_forward().has_value());
    app->screenshot(QStringLiteral("chapter_change_tab_held"));

    // The listener lets the tabs be, the pointer taken off them: the playing tab comes forward
    // with its row.
    ASSERT_TRUE(test::xdotool_move(kOffTheWindow));
    tabs()->input_watch().set_quiet_ms(300);
    ASSERT_TRUE(test::run_gui_until([&] { return tabs()->get_active_playlist_id() == QLatin1String("0"); }));
    EXPECT_EQ(app->marked_playing(0), app->id_at(2));
    EXPECT_TRUE(app->port(0)->isVisible());
    EXPECT_TRUE(playing_shown(2));
    app->screenshot(QStringLiteral("chapter_change_tab_forward"));
}

TEST_F(ChapterChangeTabs, APointerRestingOverAnotherTabsRowsHoldsThePlayingTabBackAndTheAimedRowPlays) {
    // The quiet interval alone would let the playing tab come forward at once.
    tabs()->input_watch().set_quiet_ms(1);
    start_chapter_then_go_to_the_other_tab();
    if (HasFatalFailure()) return;
    // The listener reads the other tab's rows, the pointer resting over one of them, while the
    // chapter ends and the next one starts.
    const QPoint aim = app->row_rect(1, other_pid).center();
    ASSERT_TRUE(test::xdotool_move(app->port(other_pid)->mapToGlobal(aim)));
    seek_near_the_end();
    ASSERT_TRUE(test::run_gui_until([&] { return playing_shown(2); })) << app->playback_story();
    EXPECT_EQ(tabs()->get_active_playlist_id(), QString::number(other_pid)) << "the playing tab came forward";
    EXPECT_TRUE(tabs()->held_forward().has_value());
    EXPECT_EQ(app->marked_playing(0), app->id_at(2));

    // Their double click plays the row they aimed at.
    const std::size_t plays = plays_asked();
    ASSERT_TRUE(test::xdotool_click(app->port(other_pid), aim, 2));
    const std::int64_t aimed = app->id_at(1, other_pid);
    ASSERT_TRUE(test::run_gui_until([&] {
        return app->playback().state == TR_STATE_PLAYING && app->playback().track_id == aimed;
    })) << app->playback_story();
    EXPECT_EQ(plays_asked(), plays + 1);
    EXPECT_EQ(tabs()->get_active_playlist_id(), QString::number(other_pid));
}

TEST_F(ChapterChangeTabs, ADoubleClickAcrossTheTabChangeIsNotAppliedToTheTabThatCameForward) {
    // The playing tab comes forward at the change itself, between the two clicks of a double
    // click the listener aims at the other tab; the double click's interval holds both, however
    // long the chapter takes to end.
    tabs()->input_watch().set_quiet_ms(0);
    QStyleHints* hints = QGuiApplication::styleHints();
    const int interval = hints->mouseDoubleClickInterval();
    hints->setMouseDoubleClickInterval(10 * 60 * 1000);
    struct Restore {
        QStyleHints* h;
        int ms;
        ~Restore() { h->setMouseDoubleClickInterval(ms); }
    } restore{hints, interval};

    start_chapter_then_go_to_the_other_tab();
    if (HasFatalFailure()) return;
    // The row under the pointer in the other tab lies where the book's playing chapter does, the
    // row the book's list last had pressed.
    ASSERT_EQ(app->row_rect(1, other_pid), app->row_rect(1));
    DoubleClicksSeen seen(app->port(0));
    const std::size_t plays = plays_asked();
    const QPoint aim = app->port(other_pid)->mapToGlobal(app->row_rect(1, other_pid).center());
    ASSERT_TRUE(test::xdotool_click(app->port(other_pid), app->row_rect(1, other_pid).center()));
    seek_near_the_end();
    ASSERT_TRUE(test::run_gui_until([&] { return tabs()->get_active_playlist_id() == QLatin1String("0"); }))
        << app->playback_story();
    ASSERT_TRUE(test::run_gui_until([&] { return playing_shown(2); })) << app->playback_story();

    // The second click, on the book's list now in front.
    ASSERT_TRUE(test::xdotool_steps({test::move_step(aim), {{"click", "1"}, {}}}));
    ASSERT_TRUE(test::run_gui_until([&] { return seen.count == 1; })) << "no double click reached the book's list";
    ASSERT_TRUE(app->tap->settle_all());
    EXPECT_EQ(plays_asked(), plays) << "the double click played a chapter of the tab that came forward";
    EXPECT_TRUE(playing_shown(2)) << app->playback_story();
    // It was a press there: the row under it is the one selected.
    EXPECT_EQ(app->list(0)->get_selected_track_ids(), std::vector<std::int64_t>{app->id_at(1)});

    // A double click made wholly in the list plays its row as ever.
    ASSERT_TRUE(test::xdotool_click(app->port(), app->row_rect(0).center(), 2));
    ASSERT_TRUE(test::run_gui_until([&] { return playing_shown(0); })) << app->playback_story();
    EXPECT_EQ(plays_asked(), plays + 1);
}

}  // namespace
}  // namespace vantoli
