// The waveform view and the bookmarks panel of the real desktop window, wired to the program's
// services in this test's private home on the private X server: a generated tone (left -6 dBFS,
// right -20 dBFS, the second half 20 dB quieter) grows in at once or with the default bounce
// (its time driven through the view's clock), the time and progress follow, the settings menu's
// choices reach the waveform service and the INI file; a chapter served slowly over HTTP shows
// its buffering and the parts the media cache holds until it is complete; the level meter lights
// each channel's segment, and the range chosen in its menu holds after a restart; bookmarks made
// on the bus and the resume point of a quit are listed, filtered, resumed, removed, and a service
// error shows its box.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <memory>

#include "support/desktop_app_window.h"
#include "support/wave_meter_checks.h"
#include "vantoli/ui/widgets/bookmarks_widget.h"
#include "vantoli/ui/widgets/marquee_label_widget.h"
#include "vantoli/ui/widgets/peek_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"

namespace vantoli {
namespace {

class WaveAndBookmarksInTheWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::use_test_audio(); }
    void SetUp() override {
        test::wipe_program_home();
        start();
    }
    void TearDown() override {
        app.reset();
        test::wipe_program_home();
    }
    void start() {
        app = std::make_unique<test::DesktopAppWindow>();
        ASSERT_TRUE(app->started);
    }
    // Quits as the program does and starts again on the same home.
    void restart() {
        app.reset();
        start();
    }
    WaveWidget* wave() { return app->window->wave_widget(); }

    // The 90 s levels tone, in the playlist; returns its track id.
    std::int64_t add_tone() {
        const QString path = dir.filePath(QStringLiteral("tone.wav"));
        test::make_levels_tone(path);
        if (!app->add_through_service({path}, app->rows() + 1)) return -1;
        return app->id_at(static_cast<int>(app->rows()) - 1);
    }
    // Plays a row of the list with a double click, as a listener does.
    bool play_row(int row, std::int64_t tid) {
        test::double_click(app->port(), app->row_rect(row).center());
        return test::run_gui_until([&] {
            const test::PlaybackReport r = app->playback();
            return r.state == TR_STATE_PLAYING && r.track_id == tid;
        });
    }
    // Chooses an entry of the waveform's settings menu, opened with a right click on the view.
    void choose_in_wave_menu(const char* cmd, const QVariant& value) {
        QAction* entry = test::menu_entry(wave()->context_menu, QString::fromLatin1(cmd), value);
        ASSERT_NE(entry, nullptr) << cmd;
        test::pick_in_next_popup(wave()->context_menu, entry);
        test::right_click(wave()->viewport(), QPoint(wave()->width() / 2, wave()->height() / 2));
    }
    bool wave_size_checked(int points) {
        QAction* a = test::menu_entry(wave()->context_menu, QStringLiteral("CMD_WAVEFORM_WAVE_SIZE"), points);
        return a && a->isChecked();
    }
    double mean_height(double from, double to) { return test::mean_line_height(wave(), from, to); }

    QTemporaryDir dir;
    std::unique_ptr<test::DesktopAppWindow> app;
};

TEST_F(WaveAndBookmarksInTheWindow, AToneGrowsInAtOnceTheTimeFollowsAndTheMenuReachesTheServiceAndTheIni) {
    // "0 sec" and "InBack" from the view's menu: kept in the INI file.
    choose_in_wave_menu("LOCAL_WAVE_ANIM_SPEED", 0);
    ASSERT_EQ(wave()->anim_duration_ms(), 0);
    choose_in_wave_menu("LOCAL_WAVE_ANIM_EASING", QStringLiteral("InBack"));
    EXPECT_EQ(wave()->anim_easing(), QStringLiteral("InBack"));
    {
        QSettings ini(qsettings()->fileName(), QSettings::IniFormat);
        EXPECT_EQ(ini.value("WaveWidget/wave_easing").toString(), QStringLiteral("InBack"));
        EXPECT_EQ(ini.value("WaveWidget/wave_anim_duration_ms").toInt(), 0);
    }

    // "Wave Size" 1024 goes to the waveform service; the size marks follow the service's state,
    // also when another interface changes it.
    ASSERT_TRUE(test::run_gui_until([&] { return wave_size_checked(2048); }));
    ASSERT_TRUE(app->tap->settle());
    const std::size_t states = app->tap->with_opcode(WFE_STATE).size();
    choose_in_wave_menu("CMD_WAVEFORM_WAVE_SIZE", 1024);
    ASSERT_TRUE(app->tap->wait_count(
        [](const BusMessage& m) {
            return m.opcode == WF_SET_WAVE_POINTS && m.sender == T_UI && m.payload.toList() == QVariantList{1024};
        },
        1));
    ASSERT_TRUE(app->tap->wait_opcode(WFE_STATE, states + 1));
    ASSERT_TRUE(test::run_gui_until([&] { return wave_size_checked(1024) && !wave_size_checked(2048); }));
    app->bus->post(BusMessage(T_WAVEFORM_SERVICE, WF_SET_WAVE_POINTS, QVariantList{512}, 0, T_UI, T_CLI));
    ASSERT_TRUE(test::run_gui_until([&] { return wave_size_checked(512) && !wave_size_checked(1024); }));
    app->bus->post(BusMessage(T_WAVEFORM_SERVICE, WF_SET_WAVE_POINTS, QVariantList{1024}, 0, T_UI, T_CLI));
    ASSERT_TRUE(test::run_gui_until([&] { return wave_size_checked(1024); }));

    // The tone plays: the whole wave comes, both halves at their heights (20 dB apart) at once.
    const std::int64_t tid = add_tone();
    ASSERT_GT(tid, 0);
    ASSERT_TRUE(play_row(0, tid));
    ASSERT_TRUE(test::run_gui_until([&] { return wave()->wave_complete() && wave()->line_count() > 0; }));
    EXPECT_EQ(wave()->pending_animations(), 0);
    EXPECT_EQ(wave()->base_points(), 1024);
    const double loud = mean_height(0.05, 0.45), quiet = mean_height(0.55, 0.95);
    EXPECT_GT(loud, 8.0);
    EXPECT_NEAR(loud / std::max(quiet, 0.01), 10.0, 3.0) << loud << " / " << quiet;

    // Progress advances; the time label reads "0:05 | 1:30" during the fifth second.
    const double early = wave()->get_play_position();
    ASSERT_TRUE(test::run_gui_until([&] { return wave()->time_text() == QStringLiteral("0:05 | 1:30"); }))
        << wave()->time_text().toStdString();
    const double at_five = wave()->get_play_position() * 90.0;
    EXPECT_GE(at_five, 5.0);
    EXPECT_LT(at_five, 6.0);
    EXPECT_GT(wave()->get_play_position(), early);
    EXPECT_TRUE(wave()->progress_visible());
    EXPECT_NEAR(wave()->progress_rect().width(), wave()->get_play_position() * wave()->width(), 3.0);
    app->screenshot(QStringLiteral("window_wave_tone_playing"));
    QTest::mouseClick(app->window->play_stop_button(), Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return !wave()->media_active(); }));
}

TEST_F(WaveAndBookmarksInTheWindow, TheDefaultEightSecondBounceReachesTheHeightsOnlyAfterItsTime) {
    ASSERT_EQ(wave()->anim_duration_ms(), 8000);
    ASSERT_EQ(wave()->anim_easing(), QStringLiteral("InOutBounce"));
    // The view's time, moved by the test: the lines grow only as it says.
    // Shared with the clock, which the view may still read after a failed check ends the test.
    auto now = std::make_shared<double>(1000.0);
    wave()->set_clock([now] { return *now; });
    const std::int64_t tid = add_tone();
    ASSERT_GT(tid, 0);
    ASSERT_TRUE(play_row(0, tid));
    ASSERT_TRUE(test::run_gui_until([&] { return wave()->wave_complete() && wave()->line_count() > 0; }));
    EXPECT_GT(wave()->pending_animations(), 0);
    EXPECT_LT(mean_height(0.05, 0.45), 1.0);

    // Half way (the bounce is at half its way there), then the whole eight seconds.
    *now += 4.0;
    ASSERT_TRUE(test::run_gui_until([&] { return mean_height(0.05, 0.45) > 1.0; }));
    const double half = mean_height(0.05, 0.45);
    EXPECT_GT(wave()->pending_animations(), 0);
    *now += 4.0;
    ASSERT_TRUE(test::run_gui_until([&] { return wave()->pending_animations() == 0; }));
    const double loud = mean_height(0.05, 0.45), quiet = mean_height(0.55, 0.95);
    EXPECT_GT(loud, 8.0);
    EXPECT_NEAR(half / loud, 0.5, 0.1) << half << " of " << loud;
    EXPECT_NEAR(loud / std::max(quiet, 0.01), 10.0, 3.0) << loud << " / " << quiet;
    app->screenshot(QStringLiteral("window_wave_after_bounce"));
    wave()->set_clock(nullptr);
    QTest::mouseClick(app->window->play_stop_button(), Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return !wave()->media_active(); }));
}

TEST_F(WaveAndBookmarksInTheWindow, BookmarksAndTheResumePointAreListedFilteredResumedRemovedAndAnErrorShows) {
    struct Chapter {
        const char* file;
        const char* artist;
        const char* title;
    };
    std::vector<std::pair<QString, std::int64_t>> added;  // (path, track id)
    for (const Chapter& c : {Chapter{"storm.mp3", "Sea Tales", "Storm"}, Chapter{"calm.mp3", "Mountain Air", "Calm"}}) {
        AudioParams p;
        p.codec = AudioCodec::MP3;
        p.seconds = 60.0;
        p.tags.artist = QString::fromLatin1(c.artist);
        p.tags.title = QString::fromLatin1(c.title);
        p.file_name = QString::fromLatin1(c.file);
        const QString path = generate_audio(dir.path(), p);
        ASSERT_TRUE(app->add_through_service({path}, added.size() + 1));
        added.emplace_back(path, app->id_at(static_cast<int>(added.size())));
    }
    // One bookmark of each chapter, made on the bus as another interface would.
    const auto make_bookmark = [&](std::size_t i, double position, const char* artist, const char* title) {
        const QVariantMap snapshot{{"playlist_id", 0},
                                   {"track_id", qlonglong(added[i].second)},
                                   {"position", position},
                                   {"track_metadata", QVariantMap{{"artist", QString::fromLatin1(artist)},
                                                                  {"title", QString::fromLatin1(title)},
                                                                  {"path", added[i].first}}}};
        app->bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_CREATE, QVariantList{snapshot}, 0, T_UI, T_CLI));
    };
    make_bookmark(0, 0.4, "Sea Tales", "Storm");
    make_bookmark(1, 0.2, "Mountain Air", "Calm");
    BookmarksMainWidget* panel = app->window->bookmarks_widget();
    ASSERT_TRUE(test::run_gui_until([&] { return panel->list()->count() == 2; }));

    // Calm plays a while and pauses; the quit keeps that point.
    ASSERT_TRUE(play_row(1, added[1].second));
    ASSERT_TRUE(test::run_gui_until([&] { return wave()->get_play_position() > 0.05; }));
    QTest::mouseClick(app->window->play_pause_button(), Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return app->playback().state == TR_STATE_PAUSED; }));
    const double paused_at = wave()->get_play_position();
    restart();
    if (HasFatalFailure()) return;

    // After the start: the resume point pinned above both bookmarks.
    panel = app->window->bookmarks_widget();
    ASSERT_TRUE(test::run_gui_until([&] {
        return panel->list()->count() == 2 && panel->pinned_item->bookmark_view() &&
               panel->pinned_item->title->text().contains(QStringLiteral("Calm"));
    })) << panel->list()->count() << " " << panel->pinned_item->title->text().toStdString();
    EXPECT_NEAR(panel->pinned_item->bookmark_view()->position, paused_at, 0.02);

    // "storm sea" keeps Storm (its title, then its artist) and hides Calm.
    QLineEdit* search = app->window->bookmark_search_line_edit();
    search->setFocus();
    QTest::keyClicks(search, QStringLiteral("storm sea"));
    ASSERT_TRUE(test::run_gui_until([&] { return panel->list()->count() == 1; }));
    BookmarkItemWidget* storm = panel->list()->row_widget(0);
    ASSERT_NE(storm, nullptr);
    EXPECT_EQ(storm->title->text(), QStringLiteral("Sea Tales - Storm"));
    app->screenshot(QStringLiteral("window_bookmarks_filtered"));

    // A double click resumes Storm at its stored position.
    QTest::mouseDClick(storm, Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] {
        const test::PlaybackReport r = app->playback();
        return r.state == TR_STATE_PLAYING && r.track_id == added[0].second && wave()->get_play_position() >= 0.39;
    })) << app->playback().track_id << " " << wave()->get_play_position();
    EXPECT_NEAR(wave()->get_play_position(), 0.4, 0.03);
    QTest::mouseClick(app->window->play_stop_button(), Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return !wave()->media_active(); }));

    // Its remove button deletes it in the service; Calm is back once the search is cleared.
    QTest::mouseClick(panel->list()->row_widget(0)->remove_btn, Qt::LeftButton);
    const auto only_calm = [&](const BusMessage& m) {
        if (m.opcode != BME_STATE_CHANGED || m.sender != T_BOOKMARKS_SERVICE) return false;
        const QVariantList left = m.payload.toList().value(0).toMap().value("bookmarks").toList();
        return left.size() == 1 && left[0].toMap().value("track_id").toLongLong() == added[1].second;
    };
    ASSERT_TRUE(app->tap->wait_count(only_calm, 1));
    search->clear();
    ASSERT_TRUE(test::run_gui_until([&] {
        return panel->list()->count() == 1 && panel->list()->row_widget(0)->title->text().contains(QStringLiteral("Calm"));
    }));

    // An error of the service shows in the "Bookmarks" box.
    QString shown;
    test::on_next_modal<QMessageBox>([&](QMessageBox* box) {
        shown = box->windowTitle() + QLatin1Char('|') + box->text();
        box->accept();
    });
    app->bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_DELETE, QVariantList{999}, 0, T_UI, T_UI));
    ASSERT_TRUE(test::run_gui_until([&] { return !shown.isEmpty(); }));
    EXPECT_EQ(shown, QStringLiteral("Bookmarks|Bookmark not found: 999"));
}

TEST_F(WaveAndBookmarksInTheWindow, AThrottledNetworkChapterShowsBufferingThenItsGrowingCachedPartsUntilComplete) {
    const test::ThrottledChapter chapter(dir.path());
    ASSERT_TRUE(app->add_through_service({chapter.url}, 1));
    const std::int64_t tid = app->id_at(0);
    // The screenshots taken on the way show the whole window, its cover box filled.
    ASSERT_TRUE(test::run_gui_until([&] { return app->cover_shown(); }));
    test::double_click(app->port(), app->row_rect(0).center());
    test::expect_buffering_then_growing_bands_until_complete(
        wave(), *app->tap, [&] { test::save_screenshot(app->window.get(), QStringLiteral("window_wave_buffering")); },
        [&] { test::save_screenshot(app->window.get(), QStringLiteral("window_wave_cached_parts")); });
    if (HasFatalFailure()) return;
    EXPECT_EQ(wave()->current_media(), chapter.url);
    EXPECT_EQ(app->playback().track_id, tid) << app->playback_story();
    // The chapter's name stands in the view until its waveform, read from the completed cache,
    // comes in; a slow machine may still be reading it when the cache completes.
    EXPECT_TRUE(test::run_gui_until([&] { return wave()->status_text().isEmpty(); })) << wave()->status_text().toStdString();
    QTest::mouseClick(app->window->play_stop_button(), Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return !wave()->media_active(); }));
}

TEST_F(WaveAndBookmarksInTheWindow, TheMeterLightsEachChannelAndTheRangeChosenInItsMenuHoldsAfterARestart) {
    StereoLevelMeter* meter = app->window->meter_widget();
    // Full volume, from the keyboard: the meter reads the levels the output plays.
    QSlider* volume = app->window->volume_slider();
    volume->setFocus();
    QTest::keyClick(volume, Qt::Key_End);
    ASSERT_EQ(volume->value(), volume->maximum());
    const std::int64_t tid = add_tone();
    ASSERT_GT(tid, 0);
    ASSERT_TRUE(play_row(0, tid)) << app->playback_story();

    test::expect_meter_lights_the_tone(meter);
    if (HasFatalFailure()) return;
    app->screenshot(QStringLiteral("window_meter_playing"));

    // Under the real pointer the scale fades in over the bars.
    QCursor::setPos(meter->mapToGlobal(meter->rect().center()));
    ASSERT_TRUE(test::run_gui_until([&] { return meter->getScaleOpacity() >= meter->style().scale_minimum_opacity - 0.001; }))
        << meter->getScaleOpacity();
    test::save_screenshot(meter, QStringLiteral("window_meter_scale"));

    // "-36…0 dB" from its menu, opened with a right click, goes to the transport, whose answer
    // sets the meter's range.
    const auto asked_for_36 = [](const BusMessage& m) {
        return m.opcode == TR_CMD_SET_METER_SETTINGS && m.sender == T_UI &&
               m.payload.toList().value(0).toMap().value("span_db").toDouble() == 36.0;
    };
    ASSERT_TRUE(app->tap->matching(asked_for_36).empty());
    auto levels = std::make_shared<int>(0);
    test::pick_in_next_popup([](QMenu* menu) { return test::menu_entry_by_text(menu, test::kMeterSpan36); },
                             [levels](QMenu* menu) {
                                 test::save_screenshot(menu, *levels == 0 ? QStringLiteral("window_meter_menu")
                                                                          : QStringLiteral("window_meter_menu_span"));
                                 ++*levels;
                             });
    test::right_click(meter, meter->rect().center());
    EXPECT_EQ(*levels, 2);
    ASSERT_TRUE(app->tap->wait_count(asked_for_36, 1));
    ASSERT_TRUE(test::run_gui_until([&] { return meter->min_db() == -36.0; })) << meter->min_db();
    EXPECT_EQ(meter->scale_labels().back(), QStringLiteral("-36")) << meter->scale_labels().join(' ').toStdString();
    test::save_screenshot(meter, QStringLiteral("window_meter_scale_36"));
    QTest::mouseClick(app->window->play_stop_button(), Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return !wave()->media_active(); }));

    QCursor::setPos(0, 0);

    // The quit keeps it: the next start's meter shows the same range.
    restart();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test::run_gui_until([&] { return app->window->meter_widget()->min_db() == -36.0; }))
        << app->window->meter_widget()->min_db();
}

}  // namespace
}  // namespace vantoli
