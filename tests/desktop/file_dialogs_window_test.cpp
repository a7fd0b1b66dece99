// Qt's own file dialogs of the desktop window on the private X server, opened from its menus and
// buttons with the real pointer (xdotool) on the real window wired to the real services: the
// first one opens in the listener's home folder (never in the program's working folder), each
// later one in the folder the listener used last; and in every style the dialog's labels ("Look
// in:", "File name:", "Files of type:") read against the dialog's background.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>

#include "support/desktop_app_window.h"
#include "support/desktop_widgets.h"
#include "support/text_room.h"
#include "support/xdotool.h"
#include "vantoli/app/equalizer_dialogs.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/ui/windows/main_window_styles.h"
#include "vantoli/ui/windows/vst_window.h"

namespace vantoli {
namespace {

QString canonical(const QString& folder) { return QDir(folder).canonicalPath(); }

class FileDialogsOnTheDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
        test::use_test_audio();
        test::wipe_program_home();
        ASSERT_TRUE(media.isValid());
        list = media.filePath(QStringLiteral("list.m3u"));
        QFile m3u(list);
        ASSERT_TRUE(m3u.open(QIODevice::WriteOnly));
        m3u.write("#EXTM3U\n" + media.filePath(QStringLiteral("missing.wav")).toUtf8() + "\n");
        m3u.close();
        app = std::make_unique<test::DesktopAppWindow>();
        ASSERT_TRUE(app->started);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app->window.get()));
    }
    void TearDown() override {
        if (app) app->quit();
        test::wipe_program_home();
    }

    // Opens a file dialog with `open` (real clicks), hands it to `act` and waits until it closed.
    // The clicks are made once the main window has the focus, and the dialog is acted on once it
    // has it: a focus change still on its way when a menu opens (from a window shown or a dialog
    // closed a moment before) ends the application's activation, and with it the menu.
    void with_file_dialog(const std::function<void()>& open, const std::function<void(QFileDialog*)>& act) {
        ASSERT_TRUE(test::focus_window(app->window.get())) << "the main window never had the focus";
        auto seen = std::make_shared<bool>(false);
        test::when_shown([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); },
                         [&, seen](QWidget* w) {
                             *seen = true;
                             // The program deletes its dialog once answered.
                             QPointer<QFileDialog> d = static_cast<QFileDialog*>(w);
                             if (!QTest::qWaitForWindowExposed(d) || !test::focus_window(d))
                                 ADD_FAILURE() << "the file dialog never had the focus";
                             else
                                 act(d);
                             if (d && d->isVisible()) d->reject();
                         });
        open();
        ASSERT_TRUE(test::run_gui_until([&] { return *seen && !qobject_cast<QDialog*>(QApplication::activeModalWidget()); }, 20000))
            << "no file dialog opened";
    }
    // An entry of one of the main window's button menus, clicked as a listener clicks it.
    std::function<void()> menu_entry(QPushButton* button, const char* cmd) {
        return [button, cmd] {
            test::xdotool_pick_from_next_menu(QString::fromLatin1(cmd));
            const QString missed = test::xdotool_placed_click(button);
            ASSERT_TRUE(missed.isEmpty()) << missed.toStdString();
        };
    }

    QTemporaryDir media;
    QString list;
    std::unique_ptr<test::DesktopAppWindow> app;
};

TEST_F(FileDialogsOnTheDesktop, TheyOpenInTheFolderUsedLastElseInTheHomeFolder) {
    VantoliWindow& w = *app->window;
    // Else the test could not tell the two apart.
    ASSERT_NE(canonical(QDir::currentPath()), canonical(QDir::homePath()));
    ASSERT_NE(canonical(media.path()), canonical(QDir::homePath()));

    struct Case {
        const char* name;
        std::function<void()> open;
        QString expected;
    };
    // Nothing chosen yet: the home folder, for a playlist that has no folder of its own too.
    const std::vector<Case> fresh{
        {"add files", menu_entry(w.files_add_button, "CMD_ADD_FILES"), QDir::homePath()},
        {"open playlist", menu_entry(w.playlist_playlistmenu_button, "CMD_OPEN"), QDir::homePath()},
    };
    for (const Case& c : fresh) {
        SCOPED_TRACE(c.name);
        with_file_dialog(c.open, [&](QFileDialog* d) { EXPECT_EQ(canonical(d->directory().absolutePath()), canonical(c.expected)); });
    }

    // A playlist file opened from the media folder, its path typed into the name field.
    with_file_dialog(menu_entry(w.playlist_playlistmenu_button, "CMD_OPEN"), [&](QFileDialog* dialog) {
        QPointer<QFileDialog> d = dialog;
        auto* edit = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(edit, nullptr);
        ASSERT_TRUE(test::focus_window(d));
        ASSERT_TRUE(test::xdotool_click(edit));
        ASSERT_TRUE(test::xdotool_type(list));
        ASSERT_TRUE(test::run_gui_until([&] { return edit->text() == list; }, 10000)) << edit->text().toStdString();
        ASSERT_TRUE(test::xdotool_key(QStringLiteral("Return")));
        ASSERT_TRUE(test::run_gui_until([&] { return !d || !d->isVisible(); }, 10000));
    });
    ASSERT_TRUE(app->tap->wait_count([](const BusMessage& m) { return m.opcode == PL_IMPORT_PLAYLIST_FILE; }, 1));

    // From then on every dialog opens there.
    w._on_main_menu_selection(MainMenuSelection{QStringLiteral("vst"), std::nullopt});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.vst_window()));
    const std::vector<Case> later{
        {"import playlists", menu_entry(w.playlist_playlistmenu_button, "CMD_IMPORT"), media.path()},
        {"export playlist", menu_entry(w.playlist_playlistmenu_button, "CMD_SAVE"), media.path()},
        {"export all playlists", menu_entry(w.playlist_playlistmenu_button, "CMD_EXPORT"), media.path()},
        {"add files", menu_entry(w.files_add_button, "CMD_ADD_FILES"), media.path()},
        {"add folder", menu_entry(w.files_add_button, "CMD_ADD_FOLDER"), media.path()},
        // The chain window's page keeps its add button disabled: the dialog comes on the chain's
        // command, as its adapter gives it.
        {"add plug-in", [&] { w.vst_window()->ui_add_from_dialog(); }, media.path()},
        {"choose the equaliser", [&] {
             ShellEqualizerDialogs dialogs(&w);
             dialogs.choose_file(QStringLiteral("Choose plugin"), QStringLiteral("VST2 Plugin (*.so)"));
         }, media.path()},
    };
    for (const Case& c : later) {
        SCOPED_TRACE(c.name);
        with_file_dialog(c.open, [&](QFileDialog* d) { EXPECT_EQ(canonical(d->directory().absolutePath()), canonical(c.expected)); });
    }
    w.vst_window()->close();
}

TEST_F(FileDialogsOnTheDesktop, TheirLabelsReadOnTheDialogInEveryStyle) {
    VantoliWindow& w = *app->window;
    for (const char* style : {STYLE_DEFAULT, STYLE_LIGHT, STYLE_DARK}) {
        SCOPED_TRACE(style);
        w._on_main_menu_selection(MainMenuSelection{QStringLiteral("style"), QString::fromLatin1(style)});
        with_file_dialog(menu_entry(w.playlist_playlistmenu_button, "CMD_OPEN"), [&](QFileDialog* d) {
            for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"}) {
                auto* label = d->findChild<QLabel*>(QString::fromLatin1(name));
                ASSERT_NE(label, nullptr) << name;
                ASSERT_TRUE(label->isVisible()) << name;
            }
            test::TextRoomOptions strict;
            strict.min_contrast = 4.5;
            const auto faults = test::text_room_faults(d, QStringLiteral("file dialog"), strict);
            EXPECT_TRUE(faults.empty()) << test::describe_text_room_faults(faults).toStdString();
            test::save_screenshot(d, QStringLiteral("file_dialog_") + QString::fromLatin1(style));
        });
    }
}

}  // namespace
}  // namespace vantoli
