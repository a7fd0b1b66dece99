// Saved state that could not be read, as the listener meets it in the desktop window: the program
// starts on a damaged state file (or on blobs its services cannot read), puts what it could not
// read aside beside the state file, and the window says so once, in a box that does not block,
// naming where the old file now lies. The next start, on what this one saved, says nothing. A
// state that cannot be saved at all is told the same way, once.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTest>

#include "support/desktop_app_window.h"
#include "support/desktop_widgets.h"
#include "support/set_aside_files.h"
#include "support/stored_blobs.h"
#include "support/xdotool.h"
#include "vantoli/ui/abstract/state_notice_abstract_view.h"
#include "vantoli/ui/widgets/bookmarks_widget.h"
#include "vantoli/ui/widgets/dialog_base.h"
#include "vantoli/ui_bindings/qt/desktop_bindings.h"
#include "vantoli/app/app_paths.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/storage/binary_store.h"
#include "vantoli/services/storage/storage_service.h"

namespace vantoli {
namespace {

namespace bs = binary_store;

using test::data_folder;
using test::set_aside_files;

// The window's notice, once it is on screen.
ChoiceDialog* notice(const test::DesktopAppWindow& app) {
    ChoiceDialog* d = app.window->bindings->state_notice_view->dialog();
    return d && d->isVisible() ? d : nullptr;
}
QString notice_text(const test::DesktopAppWindow& app) {
    ChoiceDialog* d = notice(app);
    return d && d->text_label ? d->text_label->text() : QString();
}

QStringList tab_names(const test::DesktopAppWindow& app);

// A session that adds a playlist and quits, which saves it.
void session(const QString& playlist) {
    test::DesktopAppWindow app;
    ASSERT_TRUE(app.started);
    app.bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_PLAYLIST, QVariantList{playlist}, 0, 0, T_CLI));
    ASSERT_TRUE(test::run_gui_until([&] { return tab_names(app).contains(playlist); })) << tab_names(app).join(',').toStdString();
    app.quit();
}

struct StateNoticeWindow : ::testing::Test {
    void SetUp() override {
        test::wipe_program_home();
        for (const auto& [name, bytes] : set_aside_files()) QFile::remove(data_folder() + "/" + name);
        QDir().mkpath(data_folder());
    }
    void TearDown() override {
        test::wipe_program_home();
        for (const auto& [name, bytes] : set_aside_files()) QFile::remove(data_folder() + "/" + name);
    }
    static void write_state_file(const QByteArray& bytes) {
        QFile f(QString::fromStdString(UserDirectories::DATA::STORAGE_PATH().string()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // Closes the notice with a real click on its button, as the listener would.
    static void dismiss(const test::DesktopAppWindow& app) {
        auto* ok = notice(app)->findChild<QPushButton*>(QStringLiteral("choice_ok_button"));
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->text(), QStringLiteral("OK"));
        if (test::have_xdotool()) {
            const QString missed = test::xdotool_placed_click(ok);
            ASSERT_TRUE(missed.isEmpty()) << missed.toStdString();
        } else {
            QTest::mouseClick(ok, Qt::LeftButton);
        }
        ASSERT_TRUE(test::run_gui_until([&] { return notice(app) == nullptr; }));
    }
};

TEST_F(StateNoticeWindow, ADamagedStateFileIsMovedAsideAndTheWindowSaysWhereOnce) {
    // A state file cut short, as a crash of the disk or a copy that stopped would leave it.
    const QByteArray whole = bs::dumps({{STORE_KEY_PLAYLISTS, QByteArray(4000, 'p')}, {STORE_KEY_BOOKMARKS, "b"}});
    const QByteArray cut = whole.left(whole.size() / 2);
    write_state_file(cut);
    {
        test::DesktopAppWindow app;
        ASSERT_TRUE(app.started);
        ASSERT_TRUE(test::run_gui_until([&] { return notice(app) != nullptr; })) << "the window said nothing";
        ChoiceDialog* box = notice(app);
        const auto files = set_aside_files();
        ASSERT_EQ(files.size(), 1u);
        const QString moved = data_folder() + "/" + files.begin()->first;
        EXPECT_TRUE(files.begin()->first.startsWith("state-unreadable-")) << files.begin()->first.toStdString();
        EXPECT_EQ(files.begin()->second, cut);
        EXPECT_EQ(box->label_title->text(), QStringLiteral("Saved state"));
        EXPECT_EQ(notice_text(app), "The saved playlists, bookmarks and settings could not be read. The damaged file "
                                    "was moved to " + moved + ", and the player starts afresh.");
        // It asks nothing of the window: the window goes on taking input beside it.
        EXPECT_FALSE(box->isModal());
        EXPECT_EQ(box->windowModality(), Qt::NonModal);
        EXPECT_NE(QApplication::activeModalWidget(), box);
        EXPECT_EQ(box->parentWidget(), app.window.get());
        // Over the window, where the listener looks.
        EXPECT_TRUE(app.window->frameGeometry().contains(box->frameGeometry().center()))
            << "window " << app.window->frameGeometry().x() << "," << app.window->frameGeometry().y() << " notice "
            << box->frameGeometry().x() << "," << box->frameGeometry().y();
        {
            const QPixmap screen = app.window->screen()->grabWindow(0);
            screen.save(QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts/state_notice_on_screen.png"));
        }
        EXPECT_FALSE(test::save_screenshot(box, "state_notice_damaged_state_file").isEmpty());
        dismiss(app);
        // Told once: the notice does not come back while the program runs.
        app.window->ui_router->request_initial_state();
        ASSERT_TRUE(app.tap->wait_opcode(STE_SET_ASIDE_LIST, 2));
        QApplication::processEvents();
        EXPECT_EQ(notice(app), nullptr);
        app.quit();
    }
    // The quit saved the session into a new state file, and the next start reads it in silence.
    EXPECT_EQ(bs::load_store(UserDirectories::DATA::STORAGE_PATH()).size(), 5u);
    {
        test::DesktopAppWindow app;
        ASSERT_TRUE(app.started);
        ASSERT_TRUE(app.tap->wait_opcode(STE_SET_ASIDE_LIST));
        QApplication::processEvents();
        EXPECT_EQ(notice(app), nullptr);
        EXPECT_EQ(set_aside_files().size(), 1u);
    }
}

TEST_F(StateNoticeWindow, BookmarksAndPlaylistsNoServiceCanReadAreCopiedAndNamedInOneBox) {
    const QByteArray bookmarks = R"({"version":2,"bookmarks":[{"bookmark_id":1,)";
    const QByteArray playlists("PLS4\x01 damaged beyond reading", 27);
    bs::save_store(UserDirectories::DATA::STORAGE_PATH(),
                   {{STORE_KEY_PLAYLISTS, playlists}, {STORE_KEY_BOOKMARKS, bookmarks}});
    test::DesktopAppWindow app;
    ASSERT_TRUE(app.started);
    ASSERT_TRUE(app.tap->wait_opcode(STE_SET_ASIDE, 2));
    ASSERT_TRUE(test::run_gui_until([&] {
        return notice_text(app).contains("bookmarks could not be read") && notice_text(app).contains("playlists could not be read");
    })) << notice_text(app).toStdString();
    int boxes = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) boxes += qobject_cast<QDialog*>(w) && w->isVisible() ? 1 : 0;
    EXPECT_EQ(boxes, 1) << "one notice, no error box beside it";
    const auto files = set_aside_files();
    ASSERT_EQ(files.size(), 2u);
    for (const auto& [name, bytes] : files) {
        EXPECT_EQ(bytes, name.startsWith("bookmarks-") ? bookmarks : playlists) << name.toStdString();
        EXPECT_TRUE(notice_text(app).contains(data_folder() + "/" + name)) << name.toStdString();
    }
    EXPECT_FALSE(test::save_screenshot(notice(app), "state_notice_unreadable_blobs").isEmpty());
    dismiss(app);
}

// The names of the window's playlist tabs, in order.
QStringList tab_names(const test::DesktopAppWindow& app) {
    QStringList out;
    if (QTabBar* bar = app.tabs()->bar())
        for (int i = 0; i < bar->count(); ++i) out << bar->tabText(i);
    return out;
}

// The state file cut short with the program closed: the next start takes the state of the save
// before (the playlists it held are back, what only the damaged file held is not), sets the
// damaged file aside and says so in the window.
TEST_F(StateNoticeWindow, TheStateOfTheSaveBeforeIsRestoredAndTheWindowSaysSo) {
    ASSERT_NO_FATAL_FAILURE(session(QStringLiteral("Saved before")));
    ASSERT_NO_FATAL_FAILURE(session(QStringLiteral("Saved last")));
    const QString state = QString::fromStdString(UserDirectories::DATA::STORAGE_PATH().string());
    QFile f(state);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.resize(f.size() / 2));
    f.close();
    QFile cut_file(state);
    ASSERT_TRUE(cut_file.open(QIODevice::ReadOnly));
    const QByteArray cut = cut_file.readAll();

    test::DesktopAppWindow app;
    ASSERT_TRUE(app.started);
    ASSERT_TRUE(test::run_gui_until([&] { return notice(app) != nullptr; })) << "the window said nothing";
    const auto files = set_aside_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->second, cut);
    const QString moved = data_folder() + "/" + files.begin()->first;
    EXPECT_EQ(notice_text(app), "The saved playlists, bookmarks and settings could not be read. The damaged file was "
                                "moved to " + moved + ", and the state of the save before it was restored.");
    ASSERT_TRUE(test::run_gui_until([&] { return tab_names(app).contains("Saved before"); }))
        << tab_names(app).join(',').toStdString();
    EXPECT_FALSE(tab_names(app).contains("Saved last"));
    EXPECT_TRUE(app.window->frameGeometry().contains(notice(app)->frameGeometry().center()));
    EXPECT_FALSE(test::save_screenshot(notice(app), "state_notice_previous_restored").isEmpty());
    dismiss(app);
}

// A folder put where the state file belongs with the program closed: the window says that the save
// before was restored (its playlists are back) and that nothing is saved; once the folder is moved
// away, the next save takes that part of the notice down and leaves the rest.
TEST_F(StateNoticeWindow, AFolderInPlaceOfTheStateFileBringsTheSaveBeforeAndSavingGoesOnOnceItIsMoved) {
    ASSERT_NO_FATAL_FAILURE(session(QStringLiteral("Saved before")));
    ASSERT_NO_FATAL_FAILURE(session(QStringLiteral("Saved last")));
    const QString state = QString::fromStdString(UserDirectories::DATA::STORAGE_PATH().string());
    QFile::remove(state);
    ASSERT_TRUE(QDir().mkpath(state + "/inside"));
    struct Gone {
        QString path;
        ~Gone() { QDir(path).removeRecursively(); }
    } gone{data_folder() + "/moved-away"};

    test::DesktopAppWindow app;
    ASSERT_TRUE(app.started);
    const QString restored = "The file of the saved playlists, bookmarks and settings, " + state +
                             ", could not be read, so the state of the save before it was restored.";
    const QString not_saved = "The playlists, bookmarks and settings are not being saved: a folder stands where their "
                              "file " + state + " belongs. Move the folder away to have them saved again.";
    ASSERT_TRUE(test::run_gui_until([&] { return notice_text(app) == restored + "\n\n" + not_saved; }))
        << notice_text(app).toStdString();
    ASSERT_TRUE(test::run_gui_until([&] { return tab_names(app).contains("Saved before"); }))
        << tab_names(app).join(',').toStdString();
    EXPECT_FALSE(tab_names(app).contains("Saved last"));
    EXPECT_FALSE(test::save_screenshot(notice(app), "state_notice_folder_in_place").isEmpty());

    const int both_high = notice(app)->height();
    ASSERT_TRUE(QDir().rename(state, gone.path));
    app.ctx->request_persist();
    ASSERT_TRUE(app.tap->wait_opcode(STE_SAVING_AGAIN));
    ASSERT_TRUE(test::run_gui_until([&] { return notice_text(app) == restored; })) << notice_text(app).toStdString();
    EXPECT_LT(notice(app)->height(), both_high) << "the box fits what is left of its text";
    EXPECT_TRUE(app.window->frameGeometry().contains(notice(app)->frameGeometry().center()));
    EXPECT_FALSE(test::save_screenshot(notice(app), "state_notice_saving_again").isEmpty());
    EXPECT_EQ(bs::load_store(UserDirectories::DATA::STORAGE_PATH()).size(), 5u);
    dismiss(app);
}

// One changed byte in the stored bookmarks, the save before whole: the window names the part the
// save before restored and where the damaged one was copied, and the panel lists the bookmarks of
// the save before.
TEST_F(StateNoticeWindow, AChangedByteInTheBookmarksBringsTheBookmarksOfTheSaveBefore) {
    // As the writer writes them: one bookmark, titled.
    const auto bookmarks = [](const char* title) {
        return test::stored_bookmarks(
            2, {test::stored_bookmark(1, 1, "0.25")
                    .replace("\"track_metadata\":{}", QByteArray("\"track_metadata\":{\"title\":\"") + title + "\"}")});
    };
    {
        StorageService svc(QString::fromStdString(UserDirectories::DATA::STORAGE_PATH().string()));
        svc.write_blobs({{STORE_KEY_BOOKMARKS, bookmarks("Lighthouse")}});
        svc.write_blobs({{STORE_KEY_BOOKMARKS, bookmarks("Harbour")}});
    }
    QByteArray file;
    {
        QFile f(QString::fromStdString(UserDirectories::DATA::STORAGE_PATH().string()));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        file = f.readAll();
    }
    file[file.indexOf("Harbour")] = 'h';
    write_state_file(file);

    test::DesktopAppWindow app;
    ASSERT_TRUE(app.started);
    ASSERT_TRUE(test::run_gui_until([&] { return notice(app) != nullptr; })) << "the window said nothing";
    const auto files = set_aside_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files.begin()->first.startsWith("bookmarks-")) << files.begin()->first.toStdString();
    EXPECT_EQ(files.begin()->second, bookmarks("harbour"));
    EXPECT_EQ(notice_text(app), "The saved bookmarks could not be read; those of the save before were restored. A copy "
                                "of what could not be read was kept in " + data_folder() + "/" + files.begin()->first + ".");
    BookmarksMainWidget* panel = app.window->bookmarks_widget();
    ASSERT_TRUE(test::run_gui_until([&] { return panel->list()->count() == 1; })) << panel->list()->count();
    EXPECT_EQ(panel->list()->row_widget(0)->title->text(), QStringLiteral("Lighthouse"));
    EXPECT_FALSE(test::save_screenshot(app.window.get(), "state_notice_bookmarks_restored").isEmpty());
    dismiss(app);
}

// A folder where the state file belongs: nothing can be read or saved, and the window says so
// once, naming the folder, however often the state is saved.
TEST_F(StateNoticeWindow, AStateThatCannotBeSavedIsToldInTheWindowOnce) {
    const QString state = QString::fromStdString(UserDirectories::DATA::STORAGE_PATH().string());
    ASSERT_TRUE(QDir().mkpath(state + "/inside"));
    struct Gone {
        QString path;
        ~Gone() { QDir(path).removeRecursively(); }
    } gone{state};
    test::DesktopAppWindow app;
    ASSERT_TRUE(app.started);
    ASSERT_TRUE(test::run_gui_until([&] { return notice(app) != nullptr; })) << "the window said nothing";
    EXPECT_EQ(notice_text(app), "The playlists, bookmarks and settings are not being saved: a folder stands where "
                                "their file " + state + " belongs. Move the folder away to have them saved again.");
    EXPECT_TRUE(app.window->frameGeometry().contains(notice(app)->frameGeometry().center()));
    EXPECT_FALSE(test::save_screenshot(notice(app), "state_notice_not_saving").isEmpty());
    dismiss(app);
    // A save that fails again, and the question of an interface that starts later, bring no
    // second notice.
    app.ctx->request_persist();
    app.window->ui_router->request_initial_state();
    ASSERT_TRUE(app.tap->wait_opcode(STE_NOT_SAVING, 2));
    QApplication::processEvents();
    EXPECT_EQ(notice(app), nullptr);
    EXPECT_TRUE(QFileInfo(state + "/inside").isDir());
}

// A part of a blob that cannot be read costs that part alone: the window names what was left out
// (not the whole blob), the rest shows as stored, the copy holds what was stored, and the next
// start, on what this one saved, says nothing.
TEST_F(StateNoticeWindow, APartThatCannotBeReadIsNamedAloneAndTheRestShows) {
    const auto record = [](std::int64_t id, std::int64_t track, const char* position, const QByteArray& title) {
        return test::stored_bookmark(id, track, position)
            .replace("\"track_metadata\":{}",
                     "\"track_metadata\":{\"title\":\"" + title + "\",\"path\":\"/books/" + title + ".mp3\"}");
    };
    const QByteArray resume = record(4294967295LL, 3, "0.5", "Harbour");
    // Bookmark 2 holds one number out of range; the resume point metadata of another kind.
    const QByteArray bad_record = test::stored_bookmarks(
        4, {record(3, 3, "0.25", "Harbour"), record(2, 2, "1e400", "Bridge"), record(1, 1, "0.25", "Lighthouse")},
        resume);
    const QByteArray bad_resume = test::stored_bookmarks(
        4, {record(3, 3, "0.25", "Harbour"), record(1, 1, "0.25", "Lighthouse")},
        QByteArray(resume).replace("\"track_metadata\":{", "\"track_metadata\":17,\"x\":{"));
    const QByteArray bad_settings = QByteArray("TRS3\x07{broken\x00", 13);
    const struct {
        const char* what;
        std::int64_t key;
        const char* stem;
        QByteArray stored;
        QString says;
        bool resume_point;  // the bookmarks panel shows one
    } cases[] = {
        {"one bookmark", STORE_KEY_BOOKMARKS, "bookmarks-", bad_record,
         "Saved bookmarks that could not be read and were left out: 1.", true},
        {"the resume point", STORE_KEY_BOOKMARKS, "bookmarks-", bad_resume,
         "The saved place to resume listening from could not be read and was left out.", false},
        {"the transport's settings", STORE_KEY_TRANSPORT, "transport-", bad_settings,
         "The saved playback settings could not be read; the player uses its default settings.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::wipe_program_home();
        for (const auto& [name, bytes] : set_aside_files()) QFile::remove(data_folder() + "/" + name);
        bs::save_store(UserDirectories::DATA::STORAGE_PATH(), {{c.key, c.stored}});
        {
            test::DesktopAppWindow app;
            ASSERT_TRUE(app.started);
            ASSERT_TRUE(test::run_gui_until([&] { return notice(app) != nullptr; })) << "the window said nothing";
            const auto files = set_aside_files();
            ASSERT_EQ(files.size(), 1u);
            EXPECT_TRUE(files.begin()->first.startsWith(c.stem)) << files.begin()->first.toStdString();
            EXPECT_EQ(files.begin()->second, c.stored);
            const QString path = data_folder() + "/" + files.begin()->first;
            EXPECT_EQ(notice_text(app), c.says + " Everything else was read and is saved as usual; a copy of what was "
                                                 "stored was kept in " + path + ".");
            if (c.key == STORE_KEY_BOOKMARKS) {
                BookmarksMainWidget* panel = app.window->bookmarks_widget();
                ASSERT_TRUE(test::run_gui_until([&] { return panel->list()->count() == 2; })) << panel->list()->count();
                EXPECT_EQ(panel->list()->row_widget(0)->title->text(), QStringLiteral("Harbour"));
                EXPECT_EQ(panel->list()->row_widget(1)->title->text(), QStringLiteral("Lighthouse"));
                // The pinned row of the resume point: the stored one, or the empty row.
                ASSERT_TRUE(panel->pinned_item->bookmark_view().has_value());
                EXPECT_EQ(panel->pinned_item->bookmark_view()->position, c.resume_point ? 0.5 : 0.0);
            }
            if (c.key == STORE_KEY_BOOKMARKS && c.resume_point) {
                EXPECT_FALSE(test::save_screenshot(notice(app), "state_notice_bookmark_left_out").isEmpty());
            }
            dismiss(app);
            app.quit();
        }
        // The next start reads what the quit saved, whole: nothing more is put aside (storage
        // writes a copy it is handed before its quit ends).
        {
            test::DesktopAppWindow again;
            ASSERT_TRUE(again.started);
            ASSERT_TRUE(again.tap->wait_opcode(STE_SET_ASIDE_LIST));
            again.quit();
        }
        EXPECT_EQ(set_aside_files().size(), 1u);
    }
}

}  // namespace
}  // namespace vantoli
