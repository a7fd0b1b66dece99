// Qt's own file dialogs of the desktop window on the private X server, opened from its menus and
// buttons with the real pointer (xdotool) on the real window wired to the real services: the
// first one opens in the listener's home folder (never in the program's working folder), each
// later one in the folder the listener used last; Save Playlist offers the playlist's name and
// writes the chosen filter's extension; and in every style the dialog's labels ("Look in:",
// "File name:", "Files of type:") read against the dialog's background.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>
#include <optional>

#include "support/audio_gen.h"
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
        ASSERT_TRUE(test::wait_exposed(app->window.get()));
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
                             if (!test::wait_exposed(d) || !test::focus_window(d))
                                 ADD_FAILURE() << "the file dialog never had the focus";
                             else
                                 act(d);
                             if (d && d->isVisible()) d->reject();
                         });
        open();
        ASSERT_TRUE(test::run_gui_until([&] { return *seen && !qobject_cast<QDialog*>(QApplication::activeModalWidget()); }))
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
        ASSERT_TRUE(test::run_gui_until([&] { return edit->text() == list; })) << edit->text().toStdString();
        ASSERT_TRUE(test::xdotool_key(QStringLiteral("Return")));
        ASSERT_TRUE(test::run_gui_until([&] { return !d || !d->isVisible(); }));
    });
    ASSERT_TRUE(app->tap->wait_count([](const BusMessage& m) { return m.opcode == PL_IMPORT_PLAYLIST_FILE; }, 1));

    // From then on every dialog opens there.
    w._on_main_menu_selection(MainMenuSelection{QStringLiteral("vst"), std::nullopt});
    ASSERT_TRUE(test::wait_exposed(w.vst_window()));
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

// Save Playlist offers the playlist's name, made a safe file name, and writes a name typed without
// a playlist extension under the extension of the filter chosen; Qt's question before replacing a
// file is asked of the name written. Real keys into Qt's own dialog, opened from the menu by the
// real pointer; the files are read back from the disk.
TEST_F(FileDialogsOnTheDesktop, SavePlaylistOffersItsNameAndAddsTheChosenFiltersExtension) {
    VantoliWindow& w = *app->window;
    const QString name = QStringLiteral("AC/DC: Live?");
    app->bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_PLAYLIST, QVariantList{name}, 0, 0, T_CLI));
    std::int64_t pid = -1;
    ASSERT_TRUE(test::run_gui_until([&] {
        for (const QString& id : app->tabs()->tab_playlist_ids())
            if (app->tabs()->get_tab_name_by_pid(id.toLongLong()) == name) pid = id.toLongLong();
        return pid > 0 && app->tabs()->get_active_playlist_id() == QString::number(pid);
    }));
    AudioParams p;
    p.seconds = 1.0;
    p.silence = true;
    p.file_name = QStringLiteral("chapter one.wav");
    const QString chapter = generate_audio(media.path(), p);
    ASSERT_TRUE(app->add_through_service({chapter}, 1, pid));
    const QString folder = media.filePath(QStringLiteral("saved"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString old_book = folder + QStringLiteral("/old-book.m3u");
    {
        QFile f(old_book);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old\n");
    }
    const auto contents = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };

    struct Case {
        const char* typed;
        int filter_down;             // presses of Down on the filter box, from "M3U (*.m3u)"
        const char* offered;         // the name field once the filter is chosen
        const char* file;            // what is written, in the folder
        const char* begins;          // how the file begins
        std::optional<bool> replace; // the answer to "replace it?", when it is asked
    };
    const Case cases[] = {
        {"saved-book", 0, "AC_DC_ Live_.m3u", "saved-book.m3u", "#EXTM3U", std::nullopt},
        {"saved-book", 2, "AC_DC_ Live_.pls", "saved-book.pls", "[playlist]", std::nullopt},
        {"Vol. 2", 0, "AC_DC_ Live_.m3u", "Vol. 2.m3u", "#EXTM3U", std::nullopt},
        {"typed.m3u8", 2, "AC_DC_ Live_.pls", "typed.m3u8", "#EXTM3U", std::nullopt},
        {"old-book", 0, "AC_DC_ Live_.m3u", "old-book.m3u", "old", false},
        {"old-book", 0, "AC_DC_ Live_.m3u", "old-book.m3u", "#EXTM3U", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + " / " + std::to_string(c.filter_down));
        const QString target = folder + QLatin1Char('/') + QString::fromUtf8(c.file);
        const std::size_t exports = app->tap->with_opcode(PL_EXPORT_PLAYLIST_BYTES).size();
        bool asked = false;
        with_file_dialog(menu_entry(w.playlist_playlistmenu_button, "CMD_SAVE"), [&](QFileDialog* dialog) {
            QPointer<QFileDialog> d = dialog;
            auto* edit = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            auto* types = d->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            ASSERT_NE(edit, nullptr);
            ASSERT_NE(types, nullptr);
            EXPECT_EQ(edit->text(), QStringLiteral("AC_DC_ Live_.m3u"));
            if (c.filter_down > 0) {
                types->setFocus();
                for (int i = 0; i < c.filter_down; ++i) ASSERT_TRUE(test::xdotool_key(QStringLiteral("Down")));
                ASSERT_TRUE(test::run_gui_until([&] { return types->currentIndex() == c.filter_down; }));
            }
            EXPECT_EQ(edit->text(), QString::fromUtf8(c.offered));
            ASSERT_TRUE(test::xdotool_click(edit));
            ASSERT_TRUE(test::xdotool_key(QStringLiteral("ctrl+a")));
            const QString typed = folder + QLatin1Char('/') + QString::fromUtf8(c.typed);
            ASSERT_TRUE(test::xdotool_type(typed));
            ASSERT_TRUE(test::run_gui_until([&] { return edit->text() == typed; })) << edit->text().toStdString();
            if (c.replace) {
                // Qt's own question, of the name with its extension added; answered by the pointer.
                test::on_next_modal<QMessageBox>([&](QMessageBox* box) {
                    asked = box->text().contains(QString::fromUtf8(c.file));
                    QAbstractButton* answer = box->button(*c.replace ? QMessageBox::Yes : QMessageBox::No);
                    ASSERT_NE(answer, nullptr);
                    const QString missed = test::xdotool_placed_click(answer);
                    ASSERT_TRUE(missed.isEmpty()) << missed.toStdString();
                });
            }
            ASSERT_TRUE(test::xdotool_key(QStringLiteral("Return")));
            if (c.replace) {
                ASSERT_TRUE(test::run_gui_until([&] { return asked; })) << "no question of " << c.file;
            }
            // Refused: the dialog stays for another name.
            if (c.replace == std::optional<bool>(false)) {
                EXPECT_TRUE(d && d->isVisible());
            }
        });
        if (c.replace == std::optional<bool>(false)) {
            ASSERT_TRUE(test::posted_events_delivered());
            EXPECT_EQ(app->tap->with_opcode(PL_EXPORT_PLAYLIST_BYTES).size(), exports);
        } else {
            ASSERT_TRUE(test::run_gui_until([&] { return contents(target).startsWith(c.begins); })) << contents(target).toStdString();
        }
        EXPECT_TRUE(contents(target).startsWith(c.begins)) << contents(target).toStdString();
        if (QByteArray(c.begins) != "old") {
            EXPECT_TRUE(contents(target).contains("chapter one.wav"));
        }
    }
    // No file without an extension was written beside them.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name),
              (QStringList{"Vol. 2.m3u", "old-book.m3u", "saved-book.m3u", "saved-book.pls", "typed.m3u8"}));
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
