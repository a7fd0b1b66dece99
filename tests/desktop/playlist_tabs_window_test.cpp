// The playlist tabs in the real desktop window on the private X server, with the program's
// services in the test's private HOME: two playlists added through the service show as tabs,
// Default first; dropped chapters join Default; a double click plays its chapter; the list in the
// default and the dark style with a selected and a playing row, narrowed by typing in the search
// field, the tab menu open, and a 100,000-track list mid-scroll, each saved as a screenshot.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/bus_tap.h"
#include "support/desktop_widgets.h"
#include "vantoli/app/app_context.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/widgets/playlists_widget.h"
#include "vantoli/ui/windows/main_window.h"

namespace vantoli {
namespace {

class PlaylistTabsInTheWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (QProcess::execute("pactl", {"info"}) != 0) test::AlsaFileSink::install();
    }
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        tap = std::make_unique<test::BusTap>(*bus);
        ctx = std::make_unique<AppContext>("qt", bus);
        ASSERT_TRUE(tap->wait_count(
            [](const BusMessage& m) {
                return m.opcode == STE_BLOB_LOADED && m.target == T_STORAGE &&
                       m.payload.toList().value(0).toLongLong() == STORE_KEY_PLAYLISTS;
            },
            1));
        window = std::make_unique<VantoliWindow>(bus);
        window->resize(900, 760);
        window->show();
        ASSERT_TRUE(test::wait_exposed(window.get()));
        ASSERT_TRUE(test::run_gui_until([&] { return tabs()->get_tab_name_by_pid(0).has_value(); }));
    }
    void TearDown() override {
        window->prepare_for_quit();
        window.reset();
        if (ctx) ctx->shutdown_gracefully(5.0);
        ctx.reset();
        tap.reset();
        bus->shutdown(2.0);
    }
    MultiPlaylistsWidget* tabs() { return window->playlist_tabs(); }
    PlaylistWidget* list(std::int64_t pid = 0) { return tabs()->_get_widget_by_pid(pid); }
    QWidget* port(std::int64_t pid = 0) { return list(pid)->view()->viewport(); }
    QRect row_rect(int row, std::int64_t pid = 0) {
        return list(pid)->view()->visualRect(list(pid)->view()->model()->index(row, 0));
    }
    void shot(const QString& name) {
        QApplication::processEvents();
        EXPECT_FALSE(test::save_screenshot(window.get(), name).isEmpty());
    }

    QTemporaryDir dir;
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(10000);
    std::unique_ptr<test::BusTap> tap;
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<VantoliWindow> window;
};

TEST_F(PlaylistTabsInTheWindow, TwoPlaylistsChaptersAPlayTheStylesTheSearchTheMenuAndALongList) {
    for (const char* name : {"Dune", "Emma"})
        bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_PLAYLIST, QVariantList{QString::fromLatin1(name)}, 0, T_UI, T_CLI));
    ASSERT_TRUE(test::run_gui_until([&] { return tabs()->tabs()->count() == 3; }));
    EXPECT_EQ(tabs()->tabs()->tabText(0), QStringLiteral("Default"));
    QTest::mouseClick(tabs()->bar(), Qt::LeftButton, {}, tabs()->bar()->tabRect(0).center());
    ASSERT_TRUE(test::run_gui_until([&] { return tabs()->get_active_playlist_id() == QLatin1String("0"); }));

    QList<QUrl> urls;
    for (int i = 1; i <= 6; ++i) {
        AudioParams p;
        p.seconds = 30.0;
        p.silence = true;
        p.file_name = QStringLiteral("chapter%1.wav").arg(i);
        p.tags.title = QStringLiteral("Chapter %1").arg(i);
        p.tags.artist = QStringLiteral("A Narrator");
        urls << QUrl::fromLocalFile(generate_audio(dir.path(), p));
    }
    QMimeData files;
    files.setUrls(urls);
    const QPoint at(30, 30);
    QDragEnterEvent enter(at, Qt::CopyAction, &files, Qt::LeftButton, {});
    QApplication::sendEvent(port(), &enter);
    QDropEvent dropped(at, Qt::CopyAction, &files, Qt::LeftButton, {});
    QApplication::sendEvent(port(), &dropped);
    ASSERT_TRUE(test::run_gui_until([&] { return list()->_model->rowCount() == 6; }));
    ASSERT_TRUE(test::run_gui_until([&] { return tabs()->stats_label()->text().startsWith(QStringLiteral("6 ")); }));

    // A double click plays its chapter; then a second row selected beside the playing one.
    const std::int64_t third = list()->view()->model()->index(2, 0).data(TrackListModel::TrackIdRole).toLongLong();
    test::double_click(port(), row_rect(2).center());
    ASSERT_TRUE(test::run_gui_until([&] {
        return tabs()->current_playing_track && tabs()->current_playing_track->value("tid").toLongLong() == third;
    }));
    QTest::mouseClick(port(), Qt::LeftButton, {}, row_rect(4).center());
    shot(QStringLiteral("window_tracks_default"));
    // The style as the main menu chooses it.
    window->_on_main_menu_selection(MainMenuSelection{QStringLiteral("style"), QStringLiteral("dark")});
    EXPECT_EQ(list()->_delegate->_back_color, QColor(QStringLiteral("#303030")));
    shot(QStringLiteral("window_tracks_dark"));
    window->_on_main_menu_selection(MainMenuSelection{QStringLiteral("style"), QStringLiteral("default")});

    // Typing narrows the list.
    QLineEdit* search = window->playlist_tracks_search_line_edit();
    ASSERT_TRUE(search);
    search->setFocus();
    QTest::keyClicks(search, QStringLiteral("chapter 5"));
    ASSERT_TRUE(test::run_gui_until([&] { return list()->view()->model()->rowCount() == 1; }));
    shot(QStringLiteral("window_tracks_filtered"));
    search->clear();
    ASSERT_TRUE(test::run_gui_until([&] { return list()->view()->model()->rowCount() == 6; }));

    // The tab menu open over the second tab, with no other window (the about window a first start
    // shows) in front.
    for (QWidget* other : QApplication::topLevelWidgets())
        if (other != window.get() && other->isVisible() && !other->inherits("QMenu")) other->hide();
    QString menu_shot;
    test::when_shown([] { return QApplication::activePopupWidget(); }, [&](QWidget* menu) {
        QApplication::processEvents();
        // The screen as it shows: the menu is a window of its own above the main window.
        menu_shot = QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts/window_tab_menu.png");
        if (!QGuiApplication::primaryScreen()->grabWindow(0).save(menu_shot)) menu_shot.clear();
        menu->close();
    });
    test::right_click(tabs()->bar(), tabs()->bar()->tabRect(1).center());
    EXPECT_FALSE(menu_shot.isEmpty());

    // A 100,000-track list mid-scroll, as a snapshot brings it.
    QList<TrackListItem> many;
    for (int i = 0; i < 100000; ++i) {
        TrackListItem t;
        t.track_id = 1000000 + i;
        t.path = QStringLiteral("/home/listener/Audiobooks/Collected/Book %1/Chapter %2.mp3").arg(i / 40).arg(i % 40 + 1);
        t.title = QStringLiteral("Chapter %1 of book %2").arg(i % 40 + 1).arg(i / 40);
        t.artist = QStringLiteral("Narrator %1").arg(i % 17);
        t.dur_ms = 900000 + i;
        t.sample_rate = 44100;
        t.bitrate = 64000;
        t.channels = 1;
        t.file_size = 7200000 + i;
        t.ext = QStringLiteral("mp3");
        many << t;
    }
    tabs()->apply_snapshot(QVariantList{QVariant(QVariantList{qlonglong(0), QStringLiteral("Default"), QVariant::fromValue(many)})}, 0);
    // A list this long enters the model in steps between events.
    ASSERT_TRUE(test::run_gui_until([&] { return list()->view()->model()->rowCount() == 100000; }));
    list()->view()->doItemsLayout();
    QScrollBar* bar = list()->view()->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    list()->set_now_playing(1050000, QStringLiteral("ensure_visible"));
    shot(QStringLiteral("window_tracks_100k_mid_scroll"));
    EXPECT_GT(bar->value(), 0);
}

}  // namespace
}  // namespace vantoli
