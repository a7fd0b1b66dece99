// The playlist commands of the desktop window over a real bus: each command becomes its
// playlists-service request (or a dialog first), answers open dialogs or write files only when
// their correlation id is pending, and the facade keeps the menus in step with the modes.

#include "vantoli/ui_bindings/qt/playlists_adapter.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <random>
#include <sys/resource.h>

#include "support/english_catalogue.h"
#include "support/file_size_limit.h"
#include "playlists_window_fixture.h"
#include "vantoli/core/event.h"
#include "vantoli/services/cli/cli_launch_service.h"
#include "vantoli/ui/abstract/add_notice_abstract_view.h"
#include "vantoli/ui/abstract/playlist_abstract_view.h"
#include "vantoli/ui/widgets/dialog_base.h"

namespace vantoli {
namespace {

using test::DesktopWiring;
using test::PlaylistsTestWindow;

QVariant rows(std::initializer_list<std::int64_t> ids) {
    QList<TrackListItem> out;
    for (auto id : ids) {
        TrackListItem t;
        t.track_id = id;
        t.path = QStringLiteral("/books/%1.mp3").arg(id);
        t.title = QStringLiteral("Chapter %1").arg(id);
        out << t;
    }
    return QVariant::fromValue(out);
}

void write_file(const QString& path, const QByteArray& bytes = "x") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Chooses the folder the dialog shows: opened there, then its accept button.
void choose_folder_in_dialog(QDialog* d, const QString& folder) {
    auto* fd = qobject_cast<QFileDialog*>(d);
    ASSERT_NE(fd, nullptr);
    fd->setDirectory(folder);
    auto* box = fd->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    ASSERT_NE(box, nullptr);
    QPushButton* accept = box->button(QDialogButtonBox::Open);
    ASSERT_NE(accept, nullptr);
    QTest::mouseClick(accept, Qt::LeftButton);
}

struct PlaylistsAdapterTest : ::testing::Test {
    DesktopWiring<PlaylistsTestWindow> w;
    QTemporaryDir tmp;

    PlaylistsViewAdapter& adapter() { return *w.bindings->playlists_adapter; }
    PlaylistsAbstractView& view() { return *w.bindings->playlists_abstract_view; }
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        snapshot(3, 0, 0);
        sent();
    }
    void snapshot(std::int64_t active, const QVariant& repeat, const QVariant& order) {
        const QVariantList lists{QVariant(QVariantList{0, "Default", rows({1})}),
                                 QVariant(QVariantList{3, "Dune", rows({31, 32, 33})}),
                                 QVariant(QVariantList{7, "Emma", rows({71})}),
                                 QVariant(QVariantList{9, "Kim", rows({})})};
        w.deliver(PLE_SNAPSHOT, QVariantList{qlonglong(active), repeat, order, QVariant(lists)});
    }
    void command(const char* cmd, const QVariantMap& args = {}) {
        adapter()._dispatch_evt(QString::fromLatin1(cmd), args);
        answered();
    }
    // Until no dialog is open: the adapter's dialogs open without a loop of their own, and the
    // hook armed for one answers it once the GUI thread runs.
    static void answered() {
        EXPECT_TRUE(test::run_gui_until([] { return QApplication::activeModalWidget() == nullptr; }))
            << "a dialog stayed open";
    }
    // Every message sent to the playlists service since the last call, once the adds made so far
    // have had their files collected.
    std::vector<BusMessagePtr> sent() {
        answered();
        EXPECT_TRUE(test::run_gui_until([&] { return adapter()._adds_pending() == 0; }));
        w.settle();
        auto all = w.tap->matching([](const BusMessage& m) { return m.target == T_PLAYLISTS_SERVICE; });
        std::vector<BusMessagePtr> out(all.begin() + static_cast<long>(_seen), all.end());
        _seen = all.size();
        return out;
    }
    std::size_t _seen = 0;
};

TEST_F(PlaylistsAdapterTest, TheCommandTableSendsOneRequestPerCommandOrNothing) {
    TrackListView* view = w.win.tabs->_get_widget_by_pid(3)->view();
    view->selectionModel()->select(view->model()->index(1, 0), QItemSelectionModel::ClearAndSelect);
    struct Case {
        const char* cmd;
        QVariantMap args;
        std::vector<std::pair<std::int64_t, QVariantList>> expected;
    };
    const std::vector<Case> cases{
        {"CMD_SET_ACTIVE", {{"PID", "7"}}, {{PL_SET_ACTIVE, {7}}, {PL_GET_PLAYLIST_STATS, {7}}}},
        {"CMD_SET_ACTIVE", {}, {{PL_SET_ACTIVE, {0}}, {PL_GET_PLAYLIST_STATS, {0}}}},
        {"CMD_NEW", {}, {{PL_ADD_PLAYLIST, {""}}}},
        {"CMD_CLOSE", {{"PID", "9"}}, {{PL_REMOVE_PLAYLIST, {9}}}},
        {"CMD_CLOSE", {{"PID", "0"}}, {}},
        {"CMD_CLOSE", {{"PID", QVariant()}}, {}},
        // Without a playlist (the main window's menu) the active one is closed.
        {"CMD_CLOSE", {}, {{PL_REMOVE_PLAYLIST, {3}}}},
        {"CMD_CLOSE_TABS_RIGHT", {}, {{PL_REMOVE_PLAYLIST, {7}}, {PL_REMOVE_PLAYLIST, {9}}}},
        {"CMD_CLOSE_TABS_RIGHT", {{"PID", "7"}}, {{PL_REMOVE_PLAYLIST, {9}}}},
        {"CMD_CLEAR_ALL", {}, {{PL_REMOVE_ALL_PLAYLIST, {}}}},
        {"CMD_SORT_TITLE", {}, {{PL_SORT, {3, 3}}}},
        {"CMD_SORT_FOLDER_AND_NAME", {}, {{PL_SORT, {3, 5}}}},
        {"CMD_TRACKS_CLEAR", {}, {{PL_CLEAR_PLAYLIST, {3}}}},
        {"CMD_RESCAN_ALL_TAG_METADATA", {}, {{PL_RESCAN_ALL_TAG_METADATA, {3}}}},
        {"CMD_TRACKS_REMOVE_SELECTED", {}, {{PL_REMOVE_TRACKS, {3, QVariantList{32}}}}},
        {"CMD_TRACKS_REMOVE_UNSELECTED", {}, {{PL_REMOVE_TRACKS, {3, QVariantList{31, 33}}}}},
        {"CMD_TRACKS_MOVE", {{"PIDS", QVariantList{"3"}}, {"TIDS", QVariantList{33, 31}}, {"DEST", 0}},
         {{PL_MOVE_TRACKS, {3, QVariantList{33, 31}, 0}}}},
        {"CMD_TRACKS_MOVE", {{"PIDS", QVariantList{3}}}, {{PL_MOVE_TRACKS, {3, QVariantList{}, 0}}}},
        {"CMD_TRACKS_MOVE", {{"PIDS", QVariantList{-2}}, {"TIDS", QVariantList{1}}}, {}},
        {"CMD_POLICY_REPEAT_TRACK", {}, {{PL_SET_REPEAT_MODE, {3}}}},
        {"CMD_PLAY_ORDER_SHUFFLE", {}, {{PL_SET_PLAY_ORDER, {1}}}},
        // The track menu's play is the coordinator's; nothing here.
        {"CMD_TRACK_PLAY", {{"PIDS", QVariantList{3}}, {"TIDS", QVariantList{31}}}, {}},
        {"UI_OPEN_BOOK_LIBRARY", {}, {}},
        // Playlist 0 keeps its name: no dialog, nothing sent, whichever way its id is written.
        {"CMD_RENAME", {{"PID", "0"}}, {}},
        {"CMD_RENAME", {{"PID", 0}}, {}},
        {"CMD_RENAME", {}, {}},
        {"CMD_RENAME", {{"PID", "44"}}, {}},  // no such tab
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        command(c.cmd, c.args);
        const auto got = sent();
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i]->opcode, c.expected[i].first);
            EXPECT_EQ(got[i]->payload.toList(), c.expected[i].second);
            EXPECT_EQ(got[i]->sender, T_UI);
        }
    }
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(PlaylistsAdapterTest, RepeatAndOrderCheckTheMenusAtOnceAndTheToggleSwitchesFromTheLastOrderApplied) {
    command("CMD_POLICY_END_REPEAT");
    EXPECT_EQ(PlaylistsTestWindow::checked(w.win.policy), QStringList{"CMD_POLICY_END_REPEAT"});
    command("CMD_POLICY_REPEAT_TRACK");  // not checkable: nothing stays marked
    EXPECT_EQ(PlaylistsTestWindow::checked(w.win.policy), QStringList{});

    QTest::mouseClick(w.win.order_button, Qt::LeftButton);  // sequential -> shuffle
    EXPECT_EQ(PlaylistsTestWindow::checked(w.win.order), QStringList{"CMD_PLAY_ORDER_SHUFFLE"});
    EXPECT_EQ(w.win.order_behavior->color_normal, QColor("#D97400"));
    EXPECT_EQ(w.win.order_behavior->color_pressed, QColor("#989898"));
    // A snapshot brings sequential back; the toggle then goes to shuffle again, not to sequential.
    snapshot(3, 0, 0);
    EXPECT_EQ(w.win.order_behavior->color_normal, QColor("#989898"));
    QTest::mouseClick(w.win.order_button, Qt::LeftButton);
    const auto got = sent();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[2]->opcode, PL_SET_PLAY_ORDER);
    EXPECT_EQ(got[2]->payload.toList(), QVariantList{1});
    EXPECT_EQ(got[4]->payload.toList(), QVariantList{1});

    // The search field filters the active list only, with no bus traffic.
    QTest::keyClicks(w.win.search, QStringLiteral("ter 32"));
    EXPECT_EQ(w.win.tabs->active_widget()->view()->model()->rowCount(), 1);
    EXPECT_TRUE(sent().empty());
}

TEST_F(PlaylistsAdapterTest, SnapshotModesCheckTheirMenuEntries) {
    struct Case {
        QVariant repeat, order;
        QStringList policy, order_checked;
        const char* tint;
    };
    const std::vector<Case> cases{
        {3, 2, {}, {"CMD_PLAY_ORDER_SEQ"}, "#989898"},
        {7, 1, {"CMD_POLICY_END_STOP"}, {"CMD_PLAY_ORDER_SHUFFLE"}, "#D97400"},
        {-1, QVariant(), {"CMD_POLICY_END_STOP"}, {"CMD_PLAY_ORDER_SEQ"}, "#989898"},
        {QVariant(), 0, {"CMD_POLICY_END_STOP"}, {"CMD_PLAY_ORDER_SEQ"}, "#989898"},
        {1, 0, {"CMD_POLICY_END_NEXT"}, {"CMD_PLAY_ORDER_SEQ"}, "#989898"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repeat.toString().toStdString() + "/" + c.order.toString().toStdString());
        snapshot(3, c.repeat, c.order);
        EXPECT_EQ(PlaylistsTestWindow::checked(w.win.policy), c.policy);
        EXPECT_EQ(PlaylistsTestWindow::checked(w.win.order), c.order_checked);
        EXPECT_EQ(w.win.order_behavior->color_normal, QColor(c.tint));
    }
    // Without the menus the button is left alone too.
    w.win.with_menus = false;
    snapshot(3, 0, 1);
    EXPECT_EQ(w.win.order_behavior->color_normal, QColor("#989898"));
    EXPECT_EQ(w.win.tabs->get_active_playlist_id(), QStringLiteral("3"));
}

TEST_F(PlaylistsAdapterTest, AddFilesOpensItsDialogOnlyOnItsOwnAnswerAndSendsTheMediaFilesPicked) {
    const QString dir = tmp.path() + "/Book";
    for (const char* n : {"01.mp3", "02.mp3", "03.flac", "04.m4b", "notes.txt"}) write_file(dir + "/" + n);
    w.win.tabs->set_active_playlist(7);
    sent();  // the tabs ask for the totals of the playlist made active
    command("CMD_ADD_FILES");
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->opcode, PL_GET_LAST_ADD_DIR);
    EXPECT_EQ(got[0]->payload.toList(), QVariantList{7});
    EXPECT_EQ(got[0]->corr_id, 1001);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Never asked, or an answer without an id (0, which no request carries): nothing opens.
    for (const std::int64_t corr : {std::int64_t(999), std::int64_t(0)}) {
        w.deliver(PLE_LAST_ADD_DIR, QVariantList{7, dir}, corr);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << corr;
        EXPECT_TRUE(sent().empty()) << corr;
    }

    // The tab that is active when the dialog opens receives the files.
    w.win.tabs->set_active_playlist(3);
    sent();
    QString opened_at, media_filter;
    test::with_next_dialog([&](QDialog* d) {
        opened_at = qobject_cast<QFileDialog*>(d)->directory().absolutePath();
        test::save_screenshot(d, QStringLiteral("add_files_dialog"));
        media_filter = qobject_cast<QFileDialog*>(d)->nameFilters().value(0);
        qobject_cast<QFileDialog*>(d)->selectNameFilter(QStringLiteral("All Files (*)"));
        test::type_into_file_dialog(d, dir, "\"01.mp3\" \"03.flac\" \"notes.txt\" \"04.m4b\"");
    });
    w.deliver(PLE_LAST_ADD_DIR, QVariantList{7, "  " + dir + " "}, 1001);
    answered();
    EXPECT_EQ(opened_at, dir);
    // Audiobooks in M4B are media files: offered by the dialog's first filter and taken.
    EXPECT_TRUE(media_filter.contains(QStringLiteral(" *.m4b "))) << media_filter.toStdString();
    got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->opcode, PL_ADD_TRACKS);
    EXPECT_EQ(got[0]->payload.toList(),
              (QVariantList{3, QVariantList{dir + "/01.mp3", dir + "/03.flac", dir + "/04.m4b"}, dir}));

    w.deliver(PLE_LAST_ADD_DIR, QVariantList{7, dir}, 1001);  // answered already
    EXPECT_TRUE(sent().empty());

    command("CMD_ADD_FILES");
    got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->corr_id, 1002);
    test::with_next_dialog([](QDialog* d) { d->reject(); });
    w.deliver(PLE_LAST_ADD_DIR, QVariantList{3, ""}, 1002);  // no folder: Qt's own start; cancelled
    EXPECT_TRUE(sent().empty());
}

TEST_F(PlaylistsAdapterTest, OneAddDialogOfAKindAtATimeAndItsCommandBringsTheOpenOneForward) {
    // Two clicks before the answer: one question, so one dialog.
    adapter()._dispatch_evt(QStringLiteral("CMD_ADD_FILES"), {});
    adapter()._dispatch_evt(QStringLiteral("CMD_ADD_FILES"), {});
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->corr_id, 1001);
    // The other kind asks for itself.
    adapter()._dispatch_evt(QStringLiteral("CMD_ADD_FOLDER"), {});
    got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->corr_id, 1002);

    // The answer opens the dialog and returns: the delivery is over while the dialog waits.
    w.deliver(PLE_LAST_ADD_DIR, QVariantList{3, tmp.path()}, 1001);
    auto* open = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->windowTitle(), QStringLiteral("Add media / playlist files"));
    EXPECT_EQ(open->windowModality(), Qt::ApplicationModal);
    // Asked again while it is up: no question, no second dialog.
    adapter()._dispatch_evt(QStringLiteral("CMD_ADD_FILES"), {});
    w.settle();
    EXPECT_EQ(w.tap->with_opcode(PL_GET_LAST_ADD_DIR).size(), 2u);
    ASSERT_EQ(QApplication::activeModalWidget(), open);
    int file_dialogs = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (qobject_cast<QFileDialog*>(top) && top->isVisible()) ++file_dialogs;
    EXPECT_EQ(file_dialogs, 1);
    // The folder's answer finds its own kind free and opens over it.
    w.deliver(PLE_LAST_ADD_DIR, QVariantList{3, tmp.path()}, 1002);
    auto* folder = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->windowTitle(), QStringLiteral("Add folder"));
    folder->reject();
    open->reject();
    EXPECT_TRUE(sent().empty());

    // Closed, the kind is free: the next command asks again.
    test::with_next_dialog([](QDialog* d) { d->reject(); });
    command("CMD_ADD_FILES");
    got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->corr_id, 1003);
    w.deliver(PLE_LAST_ADD_DIR, QVariantList{3, tmp.path()}, 1003);
    EXPECT_TRUE(sent().empty());
}

TEST_F(PlaylistsAdapterTest, AddFolderWalksTheFolderAndRemembersItsParent) {
    const QString book = tmp.path() + "/Books/Title";
    write_file(book + "/a.mp3");
    write_file(book + "/CD1/1.mp3");
    write_file(book + "/CD1/cover.jpg");
    command("CMD_ADD_FOLDER");
    ASSERT_EQ(sent().size(), 1u);
    test::with_next_dialog([&](QDialog* d) { choose_folder_in_dialog(d, book); });
    w.deliver(PLE_LAST_ADD_DIR, QVariantList{3, tmp.path()}, 1001);
    const auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    const QVariantList p = got[0]->payload.toList();
    EXPECT_EQ(p.at(1).toStringList(), (QStringList{book + "/a.mp3", book + "/CD1/1.mp3"}));
    EXPECT_EQ(p.at(2).toString(), tmp.path() + "/Books");
}

TEST_F(PlaylistsAdapterTest, DropsActivateTheirPlaylistAndSendTheCollectedFilesWithTheirCommonFolder) {
    const QString a = tmp.path() + "/A";
    write_file(a + "/CD1/x.mp3");
    write_file(a + "/CD2/y.mp3");
    write_file(a + "/readme.txt");
    struct Case {
        QVariantMap args;
        std::int64_t target;  // -1: nothing sent
        QStringList files;
        QString last_dir;
    };
    const std::vector<Case> cases{
        {{{"PIDS", QVariantList{"7"}}, {"PATHS", QStringList{a + "/CD1/x.mp3", a + "/CD2/y.mp3"}}}, 7,
         {a + "/CD1/x.mp3", a + "/CD2/y.mp3"}, a},
        {{{"PIDS", QVariantList{}}, {"PATHS", QStringList{a + "/CD1/x.mp3"}}}, 0, {a + "/CD1/x.mp3"}, a + "/CD1"},
        {{{"PATHS", QVariantList{QVariant(QVariantList{a + "/CD1/x.mp3", a + "/CD1/x.mp3"})}}}, 0,
         {a + "/CD1/x.mp3", a + "/CD1/x.mp3"}, a + "/CD1"},
        {{{"PIDS", QVariantList{-1}}, {"PATHS", QStringList{a + "/CD1/x.mp3"}}}, -1, {}, {}},
        {{{"PIDS", QVariantList{3}}, {"PATHS", QStringList{a + "/readme.txt", a + "/missing.mp3", "\n"}}}, -1, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.value("PIDS").toList().value(0).toString().toStdString());
        command("CMD_DROP", c.args);
        const auto got = sent();
        if (c.target < 0) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0]->opcode, PL_SET_ACTIVE);
        EXPECT_EQ(got[0]->payload.toList(), QVariantList{qlonglong(c.target)});
        EXPECT_EQ(got[1]->opcode, PL_ADD_TRACKS);
        const QVariantList p = got[1]->payload.toList();
        ASSERT_EQ(p.size(), 3);
        EXPECT_EQ(p.at(0).toLongLong(), c.target);
        EXPECT_EQ(p.at(1).toStringList(), c.files);
        EXPECT_EQ(p.at(2).toString(), c.last_dir);
    }
}

// A dropped book folder lands in the order the command line gives the same folder: names made in
// shuffled order, numbers by value, nested discs after the folder's own files.
TEST_F(PlaylistsAdapterTest, ADroppedFolderGivesTheOrderTheCommandLineGivesIt) {
    const QString book = QFileInfo(tmp.path()).canonicalFilePath() + "/Book";
    QStringList names;
    for (int i = 1; i <= 24; ++i) names << QStringLiteral("Chapter %1.mp3").arg(i);
    names << "CD2/Track 10.m4b" << "CD2/Track 9.m4b" << "cd1/b.MP3" << "cd1/A.mp3" << "Cover.jpg";
    std::mt19937 random(11);
    std::shuffle(names.begin(), names.end(), random);
    for (const QString& n : names) write_file(book + "/" + n);
    command("CMD_DROP", {{"PIDS", QVariantList{9}}, {"PATHS", QStringList{book}}});
    const auto got = sent();
    ASSERT_EQ(got.size(), 2u);
    const QStringList added = got[1]->payload.toList().at(1).toStringList();
    QStringList expected;
    for (int i = 1; i <= 24; ++i) expected << book + QStringLiteral("/Chapter %1.mp3").arg(i);
    expected << book + "/cd1/A.mp3" << book + "/cd1/b.MP3" << book + "/CD2/Track 9.m4b" << book + "/CD2/Track 10.m4b";
    EXPECT_EQ(added, expected);
    EXPECT_EQ(added, _expand_folders_to_media({book}));
}

// A book kept as links to its chapters comes whole, by a drop or the add-folder dialog; what the
// walk could not open (a name that is no UTF-8, a dead link, a dropped folder that is gone) is
// said once in the window's notice, which blocks nothing; a drop of nothing there sends nothing.
TEST_F(PlaylistsAdapterTest, LinkedChaptersAreAddedAndWhatCannotBeOpenedIsSaidOnce) {
    const QString canon = QFileInfo(tmp.path()).canonicalFilePath();
    const QString book = canon + "/Book", store = canon + "/store";
    for (const char* f : {"1.mp3", "2.mp3", "3.mp3"}) {
        write_file(store + "/" + f);
        QDir().mkpath(book);
        ASSERT_TRUE(QFile::link(store + "/" + f, book + "/0" + f));
    }
    write_file(book + "/04.mp3");
    ASSERT_TRUE(QFile::link(store + "/gone.mp3", book + "/dead.mp3"));
    const std::string latin1 = (book + "/caf").toStdString() + "\xe9.mp3";
    { std::FILE* f = std::fopen(latin1.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    const QStringList chapters{book + "/01.mp3", book + "/02.mp3", book + "/03.mp3", book + "/04.mp3"};
    const QString fffd = QString(QChar(0xFFFD));
    AddNoticeAbstractView& notice = *w.bindings->add_notice_view;
    // As read: the box lets a long name break anywhere, with zero-width spaces.
    const auto shown = [&] {
        return notice.dialog() && notice.dialog()->text_label ? notice.dialog()->text_label->text().remove(QChar(0x200B))
                                                              : QString();
    };

    command("CMD_DROP", {{"PIDS", QVariantList{9}}, {"PATHS", QStringList{book, canon + "/Gone book"}}});
    auto got = sent();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1]->payload.toList().at(1).toStringList(), chapters);
    ASSERT_NE(notice.dialog(), nullptr);
    EXPECT_TRUE(notice.dialog()->isVisible());
    EXPECT_EQ(notice.dialog()->windowModality(), Qt::NonModal);
    EXPECT_EQ(notice.dialog()->label_title->text(), QStringLiteral("Not added"));
    const QString unreadable = book + "/caf" + fffd + ".mp3 (its name cannot be read in this system's file names)";
    EXPECT_EQ(shown(), "These could not be opened and were not added:\n" + unreadable + "\n" + book + "/dead.mp3\n" +
                           canon + "/Gone book");
    notice.dialog()->close();
    ASSERT_TRUE(test::run_gui_until([&] { return notice.dialog() == nullptr; }));

    // The add-folder dialog walks the same way and says the same once more, in a box of its own.
    command("CMD_ADD_FOLDER");
    ASSERT_EQ(sent().size(), 1u);
    test::with_next_dialog([&](QDialog* d) { choose_folder_in_dialog(d, book); });
    w.deliver(PLE_LAST_ADD_DIR, QVariantList{3, canon}, 1001);
    got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->payload.toList().at(1).toStringList(), chapters);
    ASSERT_TRUE(test::run_gui_until([&] { return !shown().isEmpty(); }));
    EXPECT_EQ(shown(), "These could not be opened and were not added:\n" + unreadable + "\n" + book + "/dead.mp3");

    // Only what is not there: nothing is sent, and a second notice joins the open box.
    command("CMD_DROP", {{"PIDS", QVariantList{9}}, {"PATHS", QStringList{canon + "/Gone book"}}});
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(shown().endsWith("/dead.mp3\n\nThis could not be opened and was not added:\n" + canon + "/Gone book"))
        << shown().toStdString();
    std::remove(latin1.c_str());
}

// The walk runs on a worker: while it is held the window goes on handling what the bus brings,
// and a drop made meanwhile is added after it, in the order the two were made.
TEST_F(PlaylistsAdapterTest, FolderWalksRunOffTheGuiThreadAndAddsGoOutInTheOrderMade) {
    const QString first = tmp.path() + "/First", second = tmp.path() + "/Second";
    write_file(first + "/b.mp3");
    write_file(first + "/a.mp3");
    write_file(second + "/1.mp3");
    auto entered = std::make_shared<Event>();
    auto gate = std::make_shared<Event>();
    auto on_gui = std::make_shared<std::atomic<bool>>(false);
    QThread* const gui = QThread::currentThread();
    adapter().collect_files = [entered, gate, on_gui, gui](const QStringList& paths, bool recursive,
                                                          const CancelToken& cancel, WalkLeftOut& left_out) {
        if (QThread::currentThread() == gui) *on_gui = true;
        if (paths.value(0).endsWith(QLatin1String("/First"))) {
            entered->set();
            gate->wait(cancel);
        }
        return collect_audio_files(paths, recursive, cancel, &left_out);
    };
    command("CMD_DROP", {{"PIDS", QVariantList{7}}, {"PATHS", QStringList{first}}});
    ASSERT_TRUE(entered->wait_for(HANG_GUARD_SEC));
    command("CMD_DROP", {{"PIDS", QVariantList{3}}, {"PATHS", QStringList{second}}});
    snapshot(9, 0, 0);  // delivered while the walk is held
    EXPECT_EQ(w.win.tabs->get_active_playlist_id(), QStringLiteral("9"));
    w.settle();
    EXPECT_TRUE(w.tap->matching([](const BusMessage& m) { return m.opcode == PL_ADD_TRACKS; }).empty());
    EXPECT_EQ(adapter()._adds_pending(), 2u);

    gate->set();
    std::vector<BusMessagePtr> adds;
    for (const BusMessagePtr& m : sent())
        if (m->opcode == PL_ADD_TRACKS) adds.push_back(m);
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[0]->payload.toList(), (QVariantList{7, QVariantList{first + "/a.mp3", first + "/b.mp3"}, first}));
    EXPECT_EQ(adds[1]->payload.toList(), (QVariantList{3, QVariantList{second + "/1.mp3"}, second}));
    EXPECT_FALSE(*on_gui) << "a walk ran on the GUI thread";
}

TEST_F(PlaylistsAdapterTest, TheTextDialogsSendTheirTrimmedTextOnlyOnOk) {
    struct Case {
        const char* cmd;
        QVariantMap args;
        QString typed;  // empty: cancelled
        bool ok;
        std::int64_t opcode;  // 0: nothing
        QVariantList payload;
    };
    const std::vector<Case> cases{
        {"CMD_ADD_URL", {}, "  https://radio.example.org/live  ", true, PL_ADD_TRACKS,
         {3, QVariantList{"https://radio.example.org/live"}, ""}},
        {"CMD_ADD_URL", {}, "https://x", false, 0, {}},
        {"CMD_ADD_URL", {}, "   ", true, 0, {}},
        {"CMD_RENAME", {{"PID", "7"}}, "Emma", true, PL_RENAME_PLAYLIST, {7, "Emma"}},  // unchanged still sent
        {"CMD_RENAME", {{"PID", 7}}, " Persuasion ", true, PL_RENAME_PLAYLIST, {7, "Persuasion"}},
        {"CMD_RENAME", {{"PID", "7"}}, "  ", true, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.typed.toStdString());
        QString prefilled;
        test::with_next_dialog([&](QDialog* d) {
            auto* shell = qobject_cast<BaseDialog*>(d);
            ASSERT_NE(shell, nullptr);
            prefilled = shell->lineEdit_name->text();
            if (QString(c.cmd) == "CMD_RENAME") test::save_screenshot(d, QStringLiteral("rename_dialog"));
            QTest::keyClicks(shell->lineEdit_name, c.typed);  // replaces the selected text
            QTest::mouseClick(c.ok ? shell->pushButton_ok : shell->pushButton_cancel, Qt::LeftButton);
        });
        command(c.cmd, c.args);
        if (QString(c.cmd) == "CMD_RENAME") {
            EXPECT_EQ(prefilled, QStringLiteral("Emma"));
        }
        const auto got = sent();
        if (c.opcode == 0) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->opcode, c.opcode);
        EXPECT_EQ(got[0]->payload.toList(), c.payload);
    }
}

TEST_F(PlaylistsAdapterTest, ClearingAPlaylistsCacheAsksFirstAndAnnouncesTheResult) {
    for (const char* answer : {"choice_cancel_button", "choice_clear_button"}) {
        test::with_next_dialog([answer](QDialog* d) {
            QTest::mouseClick(d->findChild<QPushButton*>(QString::fromLatin1(answer)), Qt::LeftButton);
        });
        command("CMD_CLEAR_MEDIA_CACHE", {{"PID", "7"}});
    }
    test::with_next_dialog([](QDialog* d) { QTest::mouseClick(d->findChild<QPushButton*>("choice_clear_button"), Qt::LeftButton); });
    command("CMD_CLEAR_MEDIA_CACHE", {{"PIDS", QVariantList{9, 3}}});
    const auto got = sent();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->opcode, PL_CLEAR_MEDIA_CACHE);
    EXPECT_EQ(got[0]->payload.toList(), QVariantList{7});
    EXPECT_EQ(got[1]->payload.toList(), QVariantList{9});

    w.deliver(PLE_MEDIA_CACHE_CLEARED, QVariantList{7, 12, qint64(5.5 * 1048576)});
    EXPECT_EQ(w.win.wave->status_text(), QStringLiteral("Playlist cache cleared: 12 files, 5.5 MB"));
    w.deliver(PLE_MEDIA_CACHE_CLEARED, QVariantList{7, 0, 0});
    EXPECT_EQ(w.win.wave->status_text(), QStringLiteral("Playlist cache cleared: 0 files, 0.0 MB"));
    // One file in the singular, with the English catalogue the program installs.
    test::EnglishCatalogue english;
    ASSERT_TRUE(english.installed);
    w.deliver(PLE_MEDIA_CACHE_CLEARED, QVariantList{7, 1, 1048576});
    EXPECT_EQ(w.win.wave->status_text(), QStringLiteral("Playlist cache cleared: 1 file, 1.0 MB"));
}

TEST_F(PlaylistsAdapterTest, OpeningAPlaylistFileAsksForItsOwnPlaylistInOneRequest) {
    const QString list = tmp.path() + "/Lists/Favourites.m3u8";
    write_file(list, "#EXTM3U\n/books/1.mp3\n");
    test::with_next_dialog([&](QDialog* d) { test::type_into_file_dialog(d, tmp.path() + "/Lists", "Favourites.m3u8"); });
    command("CMD_OPEN");
    const auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->opcode, PL_IMPORT_PLAYLIST_FILE);
    EXPECT_EQ(got[0]->payload.toList(), (QVariantList{"Favourites", list, ""}));
    test::with_next_dialog([](QDialog* d) { d->reject(); });
    command("CMD_OPEN");
    EXPECT_TRUE(sent().empty());
}

TEST_F(PlaylistsAdapterTest, ImportingAllPlaylistsSendsTheFileThenAsksForTheStateOrShowsWhyNot) {
    const QString good = tmp.path() + "/backup.vantoli.json";
    write_file(good, QByteArray("\x00\x01" "binary" "\xff", 9));  // "\x01b" would be one escape
    write_file(tmp.path() + "/empty.vantoli.json", QByteArray());
    QDir().mkpath(tmp.path() + "/folder.vantoli.json");
    {
        QFile big(tmp.path() + "/big.vantoli.json");  // sparse: 512 MiB and one byte, never read
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_TRUE(big.resize(PlaylistsViewAdapter::MAX_IMPORT_FILE_BYTES + 1));
    }
    auto import = [&](const QString& name) {
        test::with_next_dialog([&](QDialog* d) {
            test::type_into_file_dialog(d, tmp.path(), name);
        });
        command("CMD_IMPORT");
        return sent();
    };
    auto got = import("backup.vantoli.json");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->opcode, PL_IMPORT_STATE_BYTES);
    EXPECT_EQ(got[0]->payload.toList(), QVariantList{QByteArray("\x00\x01" "binary" "\xff", 9)});
    EXPECT_EQ(got[1]->opcode, PL_GET_SNAPSHOT);
    got = import("empty.vantoli.json");  // the service decides what an empty file is
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(w.win.wave->status_text(), QString());

    EXPECT_TRUE(import("big.vantoli.json").empty());
    // What the listener reads: the whole text, shown, or on hover where it is too long to show
    // whole (how much of it fits depends on the length of the path).
    const QString read = w.win.wave->status_shown_whole() ? w.win.wave->status_text() : w.win.wave->status_tool_tip();
    EXPECT_EQ(read, "Import '" + tmp.path() + "/big.vantoli.json' failed - the file is larger than 512 MiB");
    EXPECT_TRUE(w.win.wave->status_text().startsWith("Import '")) << w.win.wave->status_text().toStdString();
    EXPECT_EQ(w.win.wave->status_kind(), QStringLiteral("error"));

    // A folder named like an export: Qt's dialog opens it rather than taking it, and the listener
    // who then cancels has sent nothing and is shown nothing.
    w.win.wave->hide_message(false);
    const QString folder = tmp.path() + "/folder.vantoli.json";
    QString shown_after_typing;
    test::with_next_dialog([&](QDialog* d) {
        test::type_into_file_dialog(d, tmp.path(), "folder.vantoli.json");
        shown_after_typing = qobject_cast<QFileDialog*>(d)->directory().absolutePath();
        d->reject();
    });
    command("CMD_IMPORT");
    EXPECT_EQ(shown_after_typing, folder);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(w.win.wave->status_text(), QString());
    // A dialog that hands the folder back all the same (as a platform's own may) gets the import
    // failure, unread.
    w.win.wave->resize(2000, w.win.wave->height());  // room for the whole text
    test::with_next_dialog([&](QDialog* d) {
        auto* fd = qobject_cast<QFileDialog*>(d);
        fd->setDirectory(tmp.path());
        fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText("folder.vantoli.json");
        d->done(QDialog::Accepted);
    });
    command("CMD_IMPORT");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(w.win.wave->status_text(), "Import '" + folder + "' failed - it is a folder");
    EXPECT_EQ(w.win.wave->status_kind(), QStringLiteral("error"));
    // The next command works as before.
    command("CMD_NEW");
    EXPECT_EQ(sent().size(), 1u);
}

struct ExportCase {
    const char* typed;
    const char* filter;
    const char* fmt;
    const char* file;
};

TEST(PlaylistFileNames, APlaylistsNameBecomesASafeFileName) {
    const std::pair<QString, QString> cases[] = {
        {"Dune", "Dune"},
        {"AC/DC: Live?", "AC_DC_ Live_"},
        {"a\\b*c\"d<e>f|g", "a_b_c_d_e_f_g"},
        {QString("tab\there") + QChar(0x7f), "tab_here_"},
        {"  .hidden. ", "hidden"},
        {"Vol. 2", "Vol. 2"},
        {"..", "Playlist"},
        {"", "Playlist"},
        {"nul", "nul_"},
        {"COM3", "COM3_"},
        {"Книга", "Книга"},
    };
    for (const auto& [name, file] : cases) EXPECT_EQ(playlist_file_base_name(name), file) << name.toStdString();
    // Room left for the extension, a character never cut in two.
    const QString longest = playlist_file_base_name(QString::fromUcs4(U"\U0001F4D6").repeated(150));
    EXPECT_LE(longest.toUtf8().size(), 200);
    EXPECT_FALSE(longest.back().isHighSurrogate());
    EXPECT_EQ(QString::fromUtf8(longest.toUtf8()), longest);
}

TEST(PlaylistFileNames, ANameWithoutAPlaylistExtensionGetsTheChosenFilters) {
    const struct {
        const char* typed;
        const char* filter;
        const char* path;
    } cases[] = {
        {"/d/saved-book", "M3U (*.m3u)", "/d/saved-book.m3u"},
        {"/d/saved-book", "M3U8 (*.m3u8)", "/d/saved-book.m3u8"},
        {"/d/saved-book", "CUE (*.cue)", "/d/saved-book.cue"},
        {"/d/Vol. 2", "PLS (*.pls)", "/d/Vol. 2.pls"},
        {"/d/notes.txt", "XSPF (*.xspf)", "/d/notes.txt.xspf"},
        {"/d/list.CUE", "M3U (*.m3u)", "/d/list.CUE"},
        {"/d/list.m3u8", "All Files (*)", "/d/list.m3u8"},
        {"/d/list.txt", "All Files (*)", "/d/list.txt"},
        {"/d/list", "All Files (*)", "/d/list.m3u8"},
        {"/d.e/list", "All Files (*)", "/d.e/list.m3u8"},
        {"", "M3U (*.m3u)", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(with_playlist_extension(QString::fromUtf8(c.typed), QString::fromLatin1(c.filter)),
                  QString::fromUtf8(c.path))
            << c.typed << " / " << c.filter;
}

TEST_F(PlaylistsAdapterTest, ExportsTakeTheirFormatFromTheNameOrFilterAndWriteEachAnswerToItsFile) {
    // The dialog offers the playlist's name, with the first filter's extension.
    QString offered;
    test::with_next_dialog([&](QDialog* d) {
        offered = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
        d->reject();
    });
    command("CMD_SAVE", {{"PID", "7"}});
    EXPECT_EQ(offered, QStringLiteral("Emma.m3u"));
    EXPECT_TRUE(sent().empty());

    const std::vector<ExportCase> cases{
        {"list.M3U8", "PLS (*.pls)", "m3u8", "list.M3U8"},
        {"list", "PLS (*.pls)", "pls", "list.pls"},
        {"list.cue", "M3U (*.m3u)", "cue", "list.cue"},
        {"list.txt", "All Files (*)", "m3u8", "list.txt"},
    };
    std::int64_t corr = 1;
    for (const ExportCase& c : cases) {
        SCOPED_TRACE(c.typed);
        test::with_next_dialog([&](QDialog* d) {
            qobject_cast<QFileDialog*>(d)->selectNameFilter(c.filter);
            test::type_into_file_dialog(d, tmp.path(), c.typed);
        });
        command("CMD_SAVE");
        const auto got = sent();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->opcode, PL_EXPORT_PLAYLIST_BYTES);
        EXPECT_EQ(got[0]->payload.toList(), (QVariantList{3, c.fmt}));
        EXPECT_EQ(got[0]->corr_id, corr++);
    }
    // The tab menu names its own playlist.
    test::with_next_dialog([&](QDialog* d) { test::type_into_file_dialog(d, tmp.path(), "emma.m3u"); });
    command("CMD_SAVE", {{"PID", "7"}});
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->payload.toList(), (QVariantList{7, "m3u"}));
    EXPECT_EQ(got[0]->corr_id, 5);

    // Answers in any order, each to its own file; unknown, zero and repeated ids write nothing,
    // also while exports are waiting.
    w.deliver(PLE_PLAYLIST_BYTES, QVariantList{3, "m3u8", "Dune", QByteArray("no id")}, 0);
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::Files), QStringList{});
    w.deliver(PLE_PLAYLIST_BYTES, QVariantList{7, "m3u", "Emma", QByteArray("#EXTM3U emma\n")}, 5);
    w.deliver(PLE_PLAYLIST_BYTES, QVariantList{3, "pls", "Dune", QByteArray("[playlist]\n")}, 2);
    w.deliver(PLE_PLAYLIST_BYTES, QVariantList{3, "pls", "Dune", QByteArray("again")}, 2);
    w.deliver(PLE_PLAYLIST_BYTES, QVariantList{3, "pls", "Dune", QByteArray("stray")}, 77);
    EXPECT_EQ(read_file(tmp.path() + "/emma.m3u"), QByteArray("#EXTM3U emma\n"));
    EXPECT_EQ(read_file(tmp.path() + "/list.pls"), QByteArray("[playlist]\n"));
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::Files).size(), 2);

    // All playlists: the suffix is added unless the name has it in any case.
    for (const auto& [typed, file] : std::vector<std::pair<QString, QString>>{
             {"backup", "backup.vantoli.json"}, {"Old.VANTOLI.JSON", "Old.VANTOLI.JSON"}, {"x.json", "x.json.vantoli.json"}}) {
        test::with_next_dialog([&, name = typed](QDialog* d) { test::type_into_file_dialog(d, tmp.path(), name); });
        command("CMD_EXPORT");
        got = sent();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->payload.toList(), (QVariantList{3, "state"}));
        w.deliver(PLE_PLAYLIST_BYTES, QVariantList{3, "state", "", QByteArray("{}")}, got[0]->corr_id);
        EXPECT_EQ(read_file(tmp.path() + "/" + file), QByteArray("{}")) << file.toStdString();
    }
}

TEST_F(PlaylistsAdapterTest, AFailedExportKeepsTheOldFileAndSaysSo) {
    const QString target = tmp.path() + "/dune.m3u8";
    write_file(target, "old contents\n");
    auto export_to = [&](const QString& dir, const QString& name) {
        test::with_next_dialog([&](QDialog* d) { test::type_into_file_dialog(d, dir, name); });
        command("CMD_SAVE");
        const auto got = sent();
        return got.empty() ? std::int64_t(-1) : got[0]->corr_id;
    };
    QString warned;
    auto expect_warning = [&] {
        test::with_next_dialog([&](QDialog* d) {
            auto* box = qobject_cast<QMessageBox*>(d);
            ASSERT_NE(box, nullptr);
            warned = box->windowTitle() + "|" + box->text();
            box->accept();
        });
    };

    // The playlist is gone: no bytes.
    std::int64_t corr = export_to(tmp.path(), "dune.m3u8");
    expect_warning();
    w.deliver(PLE_PLAYLIST_BYTES, QVariantList{3, "m3u8", "", QByteArray()}, corr);
    answered();
    EXPECT_EQ(warned, "Export failed|Failed to write: " + target);
    EXPECT_EQ(read_file(target), QByteArray("old contents\n"));

    // The write stops part way: the file-size limit binds even root.
    corr = export_to(tmp.path(), "dune.m3u8");
    warned.clear();
    expect_warning();
    {
        const test::FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok());
        w.deliver(PLE_PLAYLIST_BYTES, QVariantList{3, "m3u8", "", QByteArray(64 * 1024, 'x')}, corr);
    }
    answered();
    EXPECT_EQ(warned, "Export failed|Failed to write: " + target);
    EXPECT_EQ(read_file(target), QByteArray("old contents\n"));
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::Files), QStringList{"dune.m3u8"});  // nothing half-written beside it

    // The folder vanished while the answer was on its way.
    const QString gone = tmp.path() + "/gone";
    QDir().mkpath(gone);
    corr = export_to(gone, "x.m3u8");
    ASSERT_TRUE(QDir(gone).removeRecursively());
    warned.clear();
    expect_warning();
    w.deliver(PLE_PLAYLIST_BYTES, QVariantList{3, "m3u8", "", QByteArray("#EXTM3U\n")}, corr);
    answered();
    EXPECT_EQ(warned, "Export failed|Failed to write: " + gone + "/x.m3u8");

    // And the next export works.
    corr = export_to(tmp.path(), "dune.m3u8");
    w.deliver(PLE_PLAYLIST_BYTES, QVariantList{3, "m3u8", "", QByteArray("#EXTM3U new\n")}, corr);
    EXPECT_EQ(read_file(target), QByteArray("#EXTM3U new\n"));
}

// Catches what the desktop would hand the file manager.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl& url) { urls << url; }
};

TEST_F(PlaylistsAdapterTest, OpeningATracksFolderHandsTheFolderToTheFileManager) {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    write_file(tmp.path() + "/Book/01.mp3");
    command("CMD_TRACK_OPEN_FOLDER", {{"PATHS", QStringList{tmp.path() + "/Book/01.mp3", "/elsewhere"}}});
    command("CMD_TRACK_OPEN_FOLDER", {{"PATHS", QStringList{tmp.path() + "/Book"}}});
    command("CMD_TRACK_OPEN_FOLDER", {{"PATHS", QStringList{"https://example.org/a.mp3"}}});
    command("CMD_TRACK_OPEN_FOLDER", {{"PATHS", QStringList{}}});
    command("CMD_TRACK_OPEN_FOLDER", {});
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    EXPECT_EQ(catcher.urls, (QList<QUrl>{QUrl::fromLocalFile(tmp.path() + "/Book"), QUrl::fromLocalFile(tmp.path() + "/Book")}));
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace vantoli

#include "playlists_adapter_test.moc"
