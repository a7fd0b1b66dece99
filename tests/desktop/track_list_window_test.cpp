// The track list and the playlist tabs of the real desktop window, wired to the program's services
// in this test's private home, on the private X server and with real input: a double click and
// Enter play the chapter asked for, a row dragged with the real pointer lands above its drop
// target in the list and in the service, files dragged in from another program join the
// playlist while the line under the tabs shows the add's progress and then the service's totals,
// a book of linked chapters lands whole and the window says what it could not open,
// Delete removes through the service, three real wheel notches over the tab bar switch one tab,
// and the tab menu closes the tabs to the right.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <filesystem>
#include <random>

#include "support/audio_gen.h"
#include "support/desktop_app_window.h"
#include "support/drag_source.h"
#include "support/xdotool.h"
#include "vantoli/services/cli/cli_launch_service.h"
#include "vantoli/ui/abstract/add_notice_abstract_view.h"
#include "vantoli/ui/widgets/dialog_base.h"
#include "vantoli/ui_bindings/qt/desktop_bindings.h"

namespace vantoli {
namespace {

using Ids = std::vector<std::int64_t>;

// Records, at each delivery the window's dispatcher runs, what the totals line showed after the
// delivery before: every text the line held between two bus messages.
class StatsLineRecorder : public QObject {
public:
    StatsLineRecorder(QObject* dispatch, QLabel* line) : _line(line) { dispatch->installEventFilter(this); }
    QStringList seen;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::MetaCall && (seen.isEmpty() || seen.back() != _line->text())) seen << _line->text();
        return false;
    }

private:
    QLabel* _line;
};

class TrackListInTheWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::use_test_audio(); }
    void SetUp() override {
        ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
        test::wipe_program_home();
        app = std::make_unique<test::DesktopAppWindow>();
        ASSERT_TRUE(app->started);
    }
    void TearDown() override {
        app.reset();
        test::wipe_program_home();
    }
    // `n` silent chapters of 20 s, named "chapter NN.wav" (no tags: the rows show the names).
    QStringList chapters(int n, const QString& sub = QStringLiteral("book")) {
        const QString folder = dir.filePath(sub);
        QDir().mkpath(folder);
        AudioParams p;
        p.seconds = 20.0;
        p.silence = true;
        p.file_name = QStringLiteral("chapter 01.wav");
        QStringList out{generate_audio(folder, p)};
        for (int i = 2; i <= n; ++i) {
            const QString copy = folder + QStringLiteral("/chapter %1.wav").arg(i, 2, 10, QLatin1Char('0'));
            QFile::copy(out.front(), copy);
            out << copy;
        }
        return out;
    }
    // Commands from the window to the playlists service, once all posted so far were delivered.
    std::size_t sent_to_service(std::int64_t opcode) {
        app->tap->settle();
        return app->tap->matching([opcode](const BusMessage& m) { return m.sender == T_UI && m.opcode == opcode; }).size();
    }
    PlaylistWidget* list() { return app->list(); }
    // The other program's drag from its window to the list's first rows, released once the list
    // has answered there. The other program drops where this window last answered its drag: each
    // step waits until the window has answered the one before (a point over no window of this
    // process has no answer to wait for); a release that came sooner would drop at an earlier
    // point of the way, or nowhere.
    void drag_in(const test::DragSourceProcess& source) {
        const QPoint at = app->port()->mapToGlobal(QPoint(60, 30));
        test::DragPositionsTold told;
        ASSERT_TRUE(test::xdotool_drag(source.press_point(), at, 12, [&](QPoint p) {
            return !QGuiApplication::topLevelAt(p) || told.told(p);
        }));
    }
    std::optional<std::int64_t> marked() {
        if (!app->tabs()->current_playing_track) return std::nullopt;
        return app->tabs()->current_playing_track->value("tid").toLongLong();
    }
    bool playing(std::int64_t tid) {
        const test::PlaybackReport r = app->playback();
        return r.state == TR_STATE_PLAYING && r.track_id == tid;
    }

    QTemporaryDir dir;
    std::unique_ptr<test::DesktopAppWindow> app;
};

TEST_F(TrackListInTheWindow, FilesDraggedInFromAnotherProgramJoinAndTheLineShowsTheAddThenTheTotals) {
    const QStringList files = chapters(5);
    StatsLineRecorder line(app->window->_qt_dispatch, app->tabs()->stats_label());
    // The other program's window stands beside the main window; its drag starts on the press.
    test::DragSourceProcess source;
    ASSERT_TRUE(source.start(files, QRect(950, 100, 64, 64)));
    ASSERT_NO_FATAL_FAILURE(drag_in(source));
    const std::optional<bool> taken = source.wait_dropped();
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(*taken) << "the window refused the drop";
    ASSERT_TRUE(test::run_gui_until([&] { return app->rows() == 5; })) << app->rows();
    EXPECT_EQ(source.wait_finished(), std::optional<int>(0));

    // The line showed the add while it ran, then the service's totals once the scan had read
    // the durations.
    const auto add_line = QRegularExpression(QStringLiteral("^add: (\\d+)/5$"));
    bool saw_add = false;
    for (const QString& t : line.seen) {
        const auto m = add_line.match(t);
        if (m.hasMatch() && m.captured(1).toInt() < 5) saw_add = true;
    }
    EXPECT_TRUE(saw_add) << line.seen.join(QStringLiteral(" | ")).toStdString();
    const auto service_totals = [&]() -> QString {
        const auto stats = app->tap->matching([](const BusMessage& m) {
            return m.opcode == PLE_PLAYLIST_STATS && m.payload.toList().value(0).toLongLong() == 0;
        });
        if (stats.empty()) return QString();
        const QVariantList s = stats.back()->payload.toList();
        if (s.value(1).toLongLong() != 5 || s.value(2).toLongLong() < 99000) return QString();
        return QStringLiteral("5 tracks / ") + MultiPlaylistsWidget::_fmt_time_ms(s.value(2).toLongLong()) +
               QStringLiteral(" / ") + MultiPlaylistsWidget::_fmt_size(s.value(3).toLongLong());
    };
    ASSERT_TRUE(test::run_gui_until([&] {
        const QString want = service_totals();
        return !want.isEmpty() && app->tabs()->stats_label()->text() == want;
    })) << app->tabs()->stats_label()->text().toStdString() << " / " << service_totals().toStdString();
    EXPECT_EQ(app->tabs()->stats_label()->text().section(QStringLiteral(" / "), 1, 1), QStringLiteral("1:40"));
    EXPECT_EQ(app->service_track_ids(0)->size(), 5u);
    app->screenshot(QStringLiteral("window_tracks_dropped_from_another_program"));
}

// A book folder dragged in from another program: its chapters land in the order a listener reads
// their names, whatever order the disk lists them in (made here shuffled), the discs after the
// folder's own chapters; the order the command line gives the same folder.
TEST_F(TrackListInTheWindow, AFolderDraggedInLandsInNaturalOrderAsTheCommandLineGivesIt) {
    const QString book = QFileInfo(dir.path()).canonicalFilePath() + QStringLiteral("/Book");
    const QString one = chapters(1, QStringLiteral("source")).front();
    QStringList names;
    for (int i = 1; i <= 12; ++i) names << QStringLiteral("Chapter %1.wav").arg(i);
    names << QStringLiteral("CD2/Part 10.m4b") << QStringLiteral("CD2/Part 9.wav") << QStringLiteral("cd1/b.wav")
          << QStringLiteral("cd1/A.wav");
    std::mt19937 random(5);
    std::shuffle(names.begin(), names.end(), random);
    for (const QString& n : names) {
        QDir().mkpath(QFileInfo(book + "/" + n).absolutePath());
        ASSERT_TRUE(QFile::copy(one, book + "/" + n)) << n.toStdString();
    }
    QStringList expected;
    for (int i = 1; i <= 12; ++i) expected << book + QStringLiteral("/Chapter %1.wav").arg(i);
    expected << book + "/cd1/A.wav" << book + "/cd1/b.wav" << book + "/CD2/Part 9.wav" << book + "/CD2/Part 10.m4b";
    ASSERT_EQ(_expand_folders_to_media({book}), expected);

    test::DragSourceProcess source;
    ASSERT_TRUE(source.start({book}, QRect(950, 100, 64, 64)));
    ASSERT_NO_FATAL_FAILURE(drag_in(source));
    const std::optional<bool> taken = source.wait_dropped();
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(*taken) << "the window refused the drop";
    ASSERT_TRUE(test::run_gui_until([&] { return app->rows() == static_cast<std::size_t>(expected.size()); }))
        << app->rows();
    EXPECT_EQ(source.wait_finished(), std::optional<int>(0));
    EXPECT_EQ(app->row_paths(), expected);
    app->screenshot(QStringLiteral("window_book_folder_dropped"));
}

// A book kept as links to chapters stored elsewhere, one plain chapter and one whose name is
// Latin-1 (no UTF-8, so no path can name it), dragged in from another program: the linked and the
// plain chapters land in order under the book's own names, and the window says, once, in a box
// over it that blocks nothing, which file it could not open and that its name cannot be read.
TEST_F(TrackListInTheWindow, ABookOfLinkedChaptersLandsWholeAndTheWindowSaysWhatItCouldNotOpen) {
    const QStringList stored = chapters(4, QStringLiteral("store"));
    const QString book = QFileInfo(dir.path()).canonicalFilePath() + QStringLiteral("/Linked book");
    QDir().mkpath(book);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(QFile::link(stored[i], book + QStringLiteral("/0%1.wav").arg(i + 1)));
    ASSERT_TRUE(QFile::copy(stored[3], book + "/04.wav"));
    const std::string latin1 = (book + "/05 caf").toStdString() + "\xe9.wav";
    std::filesystem::copy_file(stored[3].toStdString(), latin1);

    test::DragSourceProcess source;
    ASSERT_TRUE(source.start({book}, QRect(950, 100, 64, 64)));
    ASSERT_NO_FATAL_FAILURE(drag_in(source));
    const std::optional<bool> taken = source.wait_dropped();
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(*taken) << "the window refused the drop";
    ASSERT_TRUE(test::run_gui_until([&] { return app->rows() == 4; })) << app->rows();
    EXPECT_EQ(source.wait_finished(), std::optional<int>(0));
    EXPECT_EQ(app->row_paths(), (QStringList{book + "/01.wav", book + "/02.wav", book + "/03.wav", book + "/04.wav"}));

    AddNoticeAbstractView& notice = *app->window->bindings->add_notice_view;
    ASSERT_TRUE(test::run_gui_until([&] { return notice.dialog() && notice.dialog()->isVisible(); }))
        << "the window said nothing";
    ChoiceDialog* box = notice.dialog();
    EXPECT_EQ(box->label_title->text(), QStringLiteral("Not added"));
    // As read: the box lets a long name break anywhere, with zero-width spaces.
    EXPECT_EQ(box->text_label->text().remove(QChar(0x200B)),
              "This could not be opened and was not added:\n" + book + "/05 caf" + QString(QChar(0xFFFD)) +
                  ".wav (its name cannot be read in this system's file names)");
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    EXPECT_EQ(box->parentWidget(), app->window.get());
    EXPECT_TRUE(app->window->frameGeometry().contains(box->frameGeometry().center()));
    {
        const QPixmap screen = app->window->screen()->grabWindow(0);
        screen.save(QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts/add_notice_on_screen.png"));
    }
    EXPECT_FALSE(test::save_screenshot(box, "add_notice_linked_book").isEmpty());
    auto* ok = box->findChild<QPushButton*>(QStringLiteral("choice_ok_button"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    const QString missed = test::xdotool_placed_click(ok);
    ASSERT_TRUE(missed.isEmpty()) << missed.toStdString();
    ASSERT_TRUE(test::run_gui_until([&] { return notice.dialog() == nullptr; }));
    app->screenshot(QStringLiteral("window_linked_book_dropped"));
    std::filesystem::remove(latin1);  // no text names it, so the temporary folder could not remove it
}

TEST_F(TrackListInTheWindow, DoubleClickEnterRealDragAndDeleteActOnTheRowsAskedFor) {
    const QStringList files = chapters(30);
    ASSERT_TRUE(app->add_through_service(files, 30));
    QListView* view = list()->view();
    view->doItemsLayout();

    // Track ids given as text are read as integers: the playing mark and the row's lookup.
    ASSERT_EQ(app->id_at(6), 7);
    ASSERT_EQ(app->id_at(7), 8);
    struct IdCase {
        const char* text;
        std::int64_t tid;  // 0: no row, the mark is cleared
    };
    for (const IdCase& c : {IdCase{"7", 7}, IdCase{" 7", 7}, IdCase{"+7", 7}, IdCase{"08", 8}, IdCase{"x", 0}}) {
        SCOPED_TRACE(c.text);
        app->tabs()->set_now_playing(QString::fromLatin1(c.text), QStringLiteral("0"));
        EXPECT_EQ(list()->get_now_playing().value_or(0), c.tid);
        EXPECT_EQ(marked(), c.tid);
        const auto view_of = app->tabs()->get_track_view_by_id(QStringLiteral("0"), QString::fromLatin1(c.text));
        if (c.tid == 0) {
            EXPECT_FALSE(view_of.has_value());
        } else {
            ASSERT_TRUE(view_of.has_value());
            EXPECT_EQ(view_of->first.track_id, c.tid);
        }
    }

    // A double click on the row cut by the list's lower edge plays that chapter, marks it, and
    // leaves the list where it was.
    QScrollBar* bar = view->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum() / 3);
    QApplication::processEvents();
    const int scrolled = bar->value();
    const QPoint at_edge(60, app->port()->height() - 4);
    const QModelIndex edge_row = view->indexAt(at_edge);
    ASSERT_TRUE(edge_row.isValid());
    ASSERT_GT(view->visualRect(edge_row).bottom(), app->port()->height());
    const std::int64_t clicked = edge_row.data(TrackListModel::TrackIdRole).toLongLong();
    test::double_click(app->port(), at_edge);
    ASSERT_TRUE(test::run_gui_until([&] { return playing(clicked) && marked() == clicked; }))
        << "asked for " << clicked << "; " << app->playback_story();
    EXPECT_TRUE(edge_row.data(TrackListModel::PlayingRole).toBool());
    EXPECT_EQ(bar->value(), scrolled);
    app->screenshot(QStringLiteral("window_tracks_double_click_played"));

    // Enter on a current row moved with Ctrl, the selection left behind, plays that row.
    bar->setValue(0);
    QApplication::processEvents();
    QTest::mouseClick(app->port(), Qt::LeftButton, {}, app->row_rect(0).center());
    QTest::keyClick(view, Qt::Key_Down, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_Down, Qt::ControlModifier);
    ASSERT_EQ(view->currentIndex().row(), 2);
    ASSERT_FALSE(view->selectionModel()->isSelected(view->currentIndex()));
    const std::int64_t third = app->id_at(2);
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(test::run_gui_until([&] { return playing(third) && marked() == third; }))
        << "asked for " << third << "; " << app->playback_story();
    QTest::mouseClick(app->window->play_stop_button(), Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return app->playback().state == TR_STATE_STOPPED; }));

    // The first row dragged with the real pointer onto the gap above the fourth lands between the
    // third and the fourth, in the list and in the service's playlist.
    const Ids before = list()->get_tracks_ids();
    Ids expected = before;
    expected.erase(expected.begin());
    expected.insert(expected.begin() + 2, before[0]);
    QTest::mouseClick(app->port(), Qt::LeftButton, {}, app->row_rect(0).center());
    const QPoint from = app->port()->mapToGlobal(app->row_rect(0).center());
    const QPoint to = app->port()->mapToGlobal(QPoint(app->row_rect(3).left() + 60, app->row_rect(3).top() + 2));
    ASSERT_TRUE(test::xdotool_drag(from, to, 12));
    ASSERT_TRUE(test::run_gui_until([&] { return list()->get_tracks_ids() == expected; }));
    ASSERT_TRUE(test::run_gui_until([&] { return sent_to_service(PL_MOVE_TRACKS) == 1; }));
    EXPECT_EQ(app->service_track_ids(0), expected);
    app->screenshot(QStringLiteral("window_tracks_dragged"));

    // Delete removes the selection through the service.
    QTest::mouseClick(app->port(), Qt::LeftButton, {}, app->row_rect(1).center());
    QTest::mouseClick(app->port(), Qt::LeftButton, Qt::ControlModifier, app->row_rect(4).center());
    Ids left = expected;
    left.erase(left.begin() + 4);
    left.erase(left.begin() + 1);
    QTest::keyClick(view, Qt::Key_Delete);
    ASSERT_TRUE(test::run_gui_until([&] { return list()->get_tracks_ids() == left; }));
    EXPECT_EQ(sent_to_service(PL_REMOVE_TRACKS), 1u);
    EXPECT_EQ(app->service_track_ids(0), left);
}

TEST_F(TrackListInTheWindow, ThreeRealWheelNotchesSwitchOneTabAndTheMenuClosesTheTabsToTheRight) {
    for (const char* name : {"Second", "Third"})
        app->bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_PLAYLIST, QVariantList{QString::fromLatin1(name)}, 0, 0, T_CLI));
    QTabBar* bar = app->tabs()->bar();
    ASSERT_TRUE(test::run_gui_until([&] { return app->tabs()->tabs()->count() == 3; }));
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(0).center());
    ASSERT_TRUE(test::run_gui_until([&] { return app->tabs()->get_active_playlist_id() == QLatin1String("0"); }));
    ASSERT_TRUE(app->tap->settle_all());
    QApplication::processEvents();

    QSignalSpy commands(app->tabs(), &MultiPlaylistsWidget::playlist_context_action_signal);
    const std::size_t activations = sent_to_service(PL_SET_ACTIVE);
    const QPoint over = bar->mapToGlobal(bar->tabRect(0).center());
    ASSERT_TRUE(test::xdotool({"mousemove", QString::number(over.x()), QString::number(over.y()), "click", "--repeat",
                               "3", "--delay", "40", "5"}));
    ASSERT_TRUE(test::run_gui_until([&] { return sent_to_service(PL_SET_ACTIVE) == activations + 1; }));
    ASSERT_TRUE(app->tap->settle_all());
    QApplication::processEvents();
    EXPECT_EQ(app->tabs()->tabs()->currentIndex(), 1);
    int set_active = 0;
    for (const QList<QVariant>& c : commands) set_active += c.at(0).toString() == QLatin1String("CMD_SET_ACTIVE");
    EXPECT_EQ(set_active, 1);
    EXPECT_EQ(sent_to_service(PL_SET_ACTIVE), activations + 1);
    app->screenshot(QStringLiteral("window_tabs_after_wheel"));

    // "Close Playlist's to the right" from Default's tab: the other two go, in the service too.
    test::pick_from_next_menu(QStringLiteral("CMD_CLOSE_TABS_RIGHT"));
    test::right_click(bar, bar->tabRect(0).center());
    ASSERT_TRUE(test::run_gui_until([&] { return app->tabs()->tabs()->count() == 1; }));
    EXPECT_EQ(app->tabs()->tabs()->tabText(0), QStringLiteral("Default"));
    EXPECT_EQ(app->service_playlist_ids(), Ids{0});
}

}  // namespace
}  // namespace vantoli
