// The texts the listener reads in the real window on the private X server, with the real services
// in the private home, in each of the interface's languages (installed as the program's start
// installs them): the playlist footer counts its tracks in the language's singular and plural,
// English included (after a start on the saved playlists); the error of an online chapter whose server does not answer, played by a
// double click of the real pointer, is read whole in the waveform strip in every style; and a text
// too long for the strip shows whole when the real pointer rests on it. A screenshot of the strip
// goes to desktop-artifacts/listener-texts/<style>/<language>.png.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QSettings>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>
#include <QTranslator>
#include <algorithm>
#include <memory>
#include <ostream>

#include "support/audio_gen.h"
#include "support/desktop_app_window.h"
#include "support/desktop_widgets.h"
#include "support/text_room.h"
#include "support/xdotool.h"
#include "vantoli/app/ui_startup.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/transport/transport_service.h"
#include "vantoli/ui/widgets/playlist_widget.h"
#include "vantoli/ui/widgets/playlists_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/windows/main_window_styles.h"

namespace vantoli {
namespace {

struct Language {
    const char* code;
    const char* one_track;
    const char* two_tracks;
};

void PrintTo(const Language& l, std::ostream* os) { *os << l.code; }

class ListenerTextsInTheWindow : public ::testing::TestWithParam<Language> {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
        test::use_test_audio();
        test::wipe_program_home();
        language = QString::fromLatin1(GetParam().code);
        QSettings().setValue(QStringLiteral("ui/locale"), language);
        qApp->setProperty("vantoli_locale", language);
        load_translation(qApp, language);
        ASSERT_TRUE(qApp->property("translator").isValid()) << language.toStdString();
        ASSERT_TRUE(media.isValid());
        app = std::make_unique<test::DesktopAppWindow>();
        ASSERT_TRUE(app->started);
    }
    void TearDown() override {
        if (app) app->quit();
        for (const char* key : {"translator", "qt_translator"}) {
            if (auto* t = qobject_cast<QTranslator*>(qApp->property(key).value<QObject*>())) {
                QCoreApplication::removeTranslator(t);
                delete t;
            }
            qApp->setProperty(key, QVariant());
        }
        qApp->setProperty("vantoli_locale", QVariant());
        QSettings().remove(QStringLiteral("ui/locale"));
        test::wipe_program_home();
    }

    QString chapter(int n) {
        AudioParams p;
        p.seconds = 1.0;
        p.silence = true;
        p.file_name = QStringLiteral("chapter %1.wav").arg(n);
        return generate_audio(media.path(), p);
    }
    QLabel* footer() { return app->tabs()->stats_label(); }
    WaveWidget& strip() { return *app->window->wave_widget(); }

    // Whether the strip shows a text holding `text` whole: every word of it on its lines, nothing
    // cut off, and the lines inside the strip.
    ::testing::AssertionResult shown_whole(const QString& text) {
        WaveWidget& w = strip();
        const QString shown = w.status_text();
        if (!w.status_shown_whole()) return ::testing::AssertionFailure() << "cut off: " << shown.toStdString();
        if (!QString(shown).replace(QLatin1Char('\n'), QLatin1Char(' ')).contains(text))
            return ::testing::AssertionFailure() << "shows " << shown.toStdString();
        const QRect drawn = w.status_rect();
        if (!w.viewport()->rect().contains(drawn))
            return ::testing::AssertionFailure() << "drawn at " << drawn.x() << "," << drawn.y() << " " << drawn.width()
                                                 << "x" << drawn.height() << ", outside the strip";
        return ::testing::AssertionSuccess();
    }

    QString language;
    QTemporaryDir media;
    std::unique_ptr<test::DesktopAppWindow> app;
};

TEST_P(ListenerTextsInTheWindow, TheFooterCountsTracksInTheLanguagesSingularAndPlural) {
    // Default with one chapter, "Two" with two, each read by the scanner; then a start of the
    // program on the saved state, so the footer shows the playlists' totals (no add is under way).
    ASSERT_TRUE(app->add_through_service({chapter(1)}, 1));
    app->bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_PLAYLIST, QVariantList{QStringLiteral("Two")}, 0, 0, T_CLI));
    std::int64_t two = 0;
    ASSERT_TRUE(test::run_gui_until([&] {
        for (const QString& id : app->tabs()->tab_playlist_ids())
            if (app->tabs()->get_tab_name_by_pid(id.toLongLong()) == QLatin1String("Two")) two = id.toLongLong();
        return two > 0;
    }));
    ASSERT_TRUE(app->add_through_service({chapter(2), chapter(3)}, 2, two));
    const auto scanned = [&](std::int64_t pid) {
        const auto& rows = app->list(pid)->_model->rows();
        return std::all_of(rows.begin(), rows.end(), [](const TrackRow& r) { return r.dur_ms > 0; });
    };
    ASSERT_TRUE(test::run_gui_until([&] { return scanned(0) && scanned(two); }));
    app->quit();
    app = std::make_unique<test::DesktopAppWindow>();
    ASSERT_TRUE(app->started);
    ASSERT_TRUE(test::run_gui_until([&] { return app->rows(0) == 1 && app->rows(two) == 2; }));

    const auto footer_reads = [&](const char* count) {
        return test::run_gui_until([&] { return footer()->text().startsWith(QString::fromUtf8(count) + QStringLiteral(" / ")); });
    };
    // The playlist active at the quit is active again.
    EXPECT_TRUE(footer_reads(GetParam().two_tracks)) << footer()->text().toStdString();
    // The Default tab, clicked by the real pointer.
    QTabBar* bar = app->tabs()->bar();
    ASSERT_TRUE(test::xdotool_click(bar, bar->tabRect(0).center()));
    EXPECT_TRUE(footer_reads(GetParam().one_track)) << footer()->text().toStdString();
    const auto faults = test::text_room_faults(app->window.get(), QStringLiteral("main window"));
    EXPECT_TRUE(faults.empty()) << test::describe_text_room_faults(faults).toStdString();
}

TEST_P(ListenerTextsInTheWindow, AnOnlineChapterThatCannotBeOpenedIsReadWholeInTheStrip) {
    // Nothing listens on the loopback's discard port: the server is unreachable.
    ASSERT_TRUE(app->add_through_service({QStringLiteral("http://127.0.0.1:9/book/chapter01.mp3")}, 1));
    // The message names the chapter and why it could not be played.
    const QString expected = QCoreApplication::translate("TransportService", TRANSPORT_NETWORK_START_ERROR_TEXT);
    for (const char* style : {STYLE_DEFAULT, STYLE_LIGHT, STYLE_DARK}) {
        SCOPED_TRACE(style);
        app->window->_on_main_menu_selection(MainMenuSelection{QStringLiteral("style"), QString::fromLatin1(style)});
        // The new style's re-layout is over (a resize of the strip hides its message).
        const QString unsettled = test::wait_settled(app->window.get());
        ASSERT_TRUE(unsettled.isEmpty()) << unsettled.toStdString();
        const auto to_window = [](const BusMessage& m) { return m.opcode == TRE_ERROR && m.target == T_UI; };
        const std::size_t errors = app->tap->matching(to_window).size();
        strip().hide_message(false);
        ASSERT_TRUE(test::xdotool_click(app->port(), app->row_rect(0).center(), 2));
        ASSERT_TRUE(app->tap->wait_count(to_window, errors + 1)) << app->playback_story();
        // Once the message has faded in fully, as the listener reads it.
        ASSERT_TRUE(test::run_gui_until([&] {
            return strip().status_kind() == QLatin1String("error") && strip().status_opacity() >= 0.99;
        })) << strip().status_text().toStdString();
        EXPECT_TRUE(shown_whole(expected));
        const QString dir = QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts/listener-texts/") +
                            QString::fromLatin1(style);
        QDir().mkpath(dir);
        EXPECT_TRUE(strip().grab().save(dir + QLatin1Char('/') + language + QStringLiteral(".png")));
    }
}

TEST_P(ListenerTextsInTheWindow, ATextTooLongForTheStripIsWholeUnderThePointer) {
    const QString base = QCoreApplication::translate("TransportService", TRANSPORT_NETWORK_START_ERROR_TEXT);
    const QString text = base + QLatin1Char(' ') + base + QLatin1Char(' ') + base;
    // The window asked the transport for its state at the start, and the answer (stopped) clears
    // the strip: the text goes up once every such answer has reached the window, which a slow
    // build may see long after the window is ready.
    const std::size_t asked = app->tap->with_opcode(TR_CMD_REQUEST_STATE).size();
    ASSERT_GT(asked, 0U);
    ASSERT_TRUE(app->tap->wait_count(
        [](const BusMessage& m) { return m.opcode == TRE_PLAYBACK_STATE_CHANGED && m.target == T_UI; }, asked));
    ASSERT_TRUE(app->tap->settle());
    QCoreApplication::sendPostedEvents();
    WaveWidget& w = strip();
    w.show_message(text, QStringLiteral("error"), 0, true, false, false, true);
    ASSERT_FALSE(w.status_shown_whole()) << "the text fits: it tests nothing";
    EXPECT_TRUE(w.status_text().endsWith(QChar(0x2026))) << w.status_text().toStdString();
    EXPECT_EQ(w.status_tool_tip(), text);
    ASSERT_TRUE(test::focus_window(app->window.get()));
    // The pointer comes from beside the text: a pointer already resting where the text's middle
    // is (the last case's text may lie just there) does not move, and no hover begins.
    ASSERT_FALSE(w.status_rect().contains(QPoint(1, 1)));
    ASSERT_TRUE(test::xdotool_move(w.viewport()->mapToGlobal(QPoint(1, 1))));
    ASSERT_TRUE(test::xdotool_move(w.viewport()->mapToGlobal(w.status_rect().center())));
    ASSERT_TRUE(test::run_gui_until([&] { return QToolTip::isVisible() && QToolTip::text() == text; }))
        << "tool tip: " << QToolTip::text().toStdString();
    // Away from it, nothing of it is left for the next text.
    w.show_message(QStringLiteral("Chapter 1"), QStringLiteral("info"), 0, true, false, false, true);
    EXPECT_TRUE(w.status_shown_whole());
    EXPECT_TRUE(w.status_tool_tip().isEmpty());
    w.hide_message(false);
}

INSTANTIATE_TEST_SUITE_P(Languages, ListenerTextsInTheWindow,
                         ::testing::Values(Language{"en", "1 track", "2 tracks"}, Language{"ru", "1 трек", "2 трека"},
                                           Language{"uk", "1 трек", "2 треки"}, Language{"de", "1 Titel", "2 Titel"}),
                         [](const ::testing::TestParamInfo<Language>& info) { return std::string(info.param.code); });

}  // namespace
}  // namespace vantoli
