// Every window, dialog and menu of the desktop window opened on the private X server, in each
// built-in style and each of the interface's languages, with the real window wired to the real
// services: every text shown must have the room to be read whole and stand out from what it is
// drawn on. One start of the program per language (its translation is installed as the program's
// start installs it), the styles chosen as the main menu chooses them. A screenshot of each
// window goes to desktop-artifacts/text-room/<style>/<language>/<window>.png.

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QTreeWidget>
#include <functional>
#include <memory>
#include <vector>

#include "support/audio_gen.h"
#include "support/desktop_app_window.h"
#include "support/desktop_widgets.h"
#include "support/text_room.h"
#include "vantoli/app/equalizer_dialogs.h"
#include "vantoli/app/ui_startup.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/updates/update_checker.h"
#include "vantoli/ui/styles/style_editor.h"
#include "vantoli/ui/tray/mini_player_window.h"
#include "vantoli/ui/update_controller.h"
#include "vantoli/ui/widgets/dialog_base.h"
#include "vantoli/ui/widgets/peek_widget.h"
#include "vantoli/ui/widgets/restart_dialog.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/windows/book_library_window.h"
#include "vantoli/ui/windows/hostling_window.h"
#include "vantoli/ui/windows/main_window_styles.h"
#include "vantoli/ui/windows/vst_window.h"

namespace vantoli {
namespace {

const char* const kStyles[] = {STYLE_DEFAULT, STYLE_LIGHT, STYLE_DARK};

// Runs `act` on the first widget `find` gives, at a later turn of whichever event loop runs then
// (a popup's or a dialog's own); `fired` tells whether it ran. The hook goes with the returned
// object, so one whose window never came does not catch a later one.
std::unique_ptr<QTimer> hook(std::function<QWidget*()> find, std::function<void(QWidget*)> act,
                             std::shared_ptr<bool> fired) {
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(2);
    QTimer* t = timer.get();
    QObject::connect(t, &QTimer::timeout, [t, find = std::move(find), act = std::move(act), fired] {
        QWidget* w = find();
        if (!w || !w->isVisible()) return;
        t->stop();
        *fired = true;
        act(w);
    });
    t->start();
    return timer;
}

QWidget* shown_popup() { return QApplication::activePopupWidget(); }
// The dialog in its modal loop (the main window's form makes it window-modal too: not that).
QWidget* shown_modal() { return qobject_cast<QDialog*>(QApplication::activeModalWidget()); }

class TextRoomOnTheDesktop : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // Qt's own file dialog, whose labels are the program's to colour.
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
        test::use_test_audio();
        test::wipe_program_home();
        language = QString::fromLatin1(GetParam());
        // The language as the program's start chooses and installs it.
        QSettings().setValue(QStringLiteral("ui/locale"), language);
        qApp->setProperty("vantoli_locale", language);
        ASSERT_TRUE(load_translation(qApp, language)) << language.toStdString();
        ASSERT_TRUE(media.isValid());
        for (int i = 1; i <= 2; ++i) {
            AudioParams p;
            p.seconds = 1.0;
            p.silence = true;
            p.file_name = QStringLiteral("chapter %1.wav").arg(i);
            p.tags.title = QStringLiteral("Chapter %1").arg(i);
            chapters << generate_audio(media.path(), p);
        }
        app = std::make_unique<test::DesktopAppWindow>();
        ASSERT_TRUE(app->started);
        ASSERT_TRUE(app->add_through_service(chapters, chapters.size()));
        // The walk opens the editor window of a plug-in the chain does not hold; a chain report
        // closes such a window. The effects layer's first report, which a slow start (a sanitizer)
        // sends late, has reached the window before the walk begins.
        ASSERT_TRUE(test::run_gui_until([&] { return !app->tap->with_opcode(VST_EV_STATE_CHANGED).empty(); }));
        ASSERT_TRUE(app->tap->settle_all());
        ASSERT_TRUE(test::posted_events_delivered());
    }
    void TearDown() override {
        if (app) app->quit();
        for (const char* key : {"translator", "qt_translator"}) {
            auto* t = qobject_cast<QTranslator*>(qApp->property(key).value<QObject*>());
            if (t) {
                QCoreApplication::removeTranslator(t);
                delete t;
            }
            qApp->setProperty(key, QVariant());
        }
        qApp->setProperty("vantoli_locale", QVariant());
        QSettings().remove(QStringLiteral("ui/locale"));
        test::wipe_program_home();
    }

    VantoliWindow& w() { return *app->window; }

    // Measures a shown window and keeps its screenshot.
    void inspect(QWidget* window, const QString& name, const test::TextRoomOptions& options = {}) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(test::wait_exposed(window)) << name.toStdString();
        QApplication::processEvents();
        const QString dir = QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts/text-room/%1/%2").arg(style, language);
        QDir().mkpath(dir);
        EXPECT_TRUE(window->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
        for (test::TextRoomFault& f : test::text_room_faults(window, style + QLatin1Char('/') + language + QLatin1Char('/') + name, options))
            faults.push_back(std::move(f));
    }

    // A menu that `open` pops up (and runs until it closes), with each of its submenus.
    void inspect_menu(const QString& name, const std::function<void()>& open) {
        auto fired = std::make_shared<bool>(false);
        auto h = hook(shown_popup,
                      [&](QWidget* popup) {
                          auto* menu = qobject_cast<QMenu*>(popup);
                          inspect(popup, name);
                          if (menu) {
                              int n = 0;
                              for (QAction* a : menu->actions()) {
                                  if (!a->menu() || !a->isVisible()) continue;
                                  a->menu()->popup(menu->mapToGlobal(menu->actionGeometry(a).topRight()));
                                  inspect(a->menu(), name + QStringLiteral("_sub%1").arg(++n));
                                  a->menu()->hide();
                              }
                          }
                          popup->close();
                      },
                      fired);
        open();
        ASSERT_TRUE(test::run_gui_until([&] { return *fired && !QApplication::activePopupWidget(); }))
            << "the menu " << name.toStdString() << " did not open";
    }

    // A modal dialog that `open` runs: measured, then rejected.
    void inspect_modal(const QString& name, const std::function<void()>& open,
                       std::function<QWidget*()> find = shown_modal) {
        auto fired = std::make_shared<bool>(false);
        auto h = hook(std::move(find),
                      [&](QWidget* d) {
                          inspect(d, name);
                          if (auto* dialog = qobject_cast<QDialog*>(d)) dialog->reject();
                          else d->close();
                      },
                      fired);
        open();
        ASSERT_TRUE(test::run_gui_until([&] { return *fired && !shown_modal(); }))
            << "the dialog " << name.toStdString() << " did not open";
    }

    // A window shown without a modal loop.
    void inspect_window(QWidget* window, const QString& name) {
        ASSERT_NE(window, nullptr) << name.toStdString();
        if (!window->isVisible()) window->show();
        inspect(window, name);
        window->close();
    }

    void press(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center()); }

    void walk_menus() {
        inspect_menu(QStringLiteral("menu_main"), [&] { press(w().main_menu_button); });
        inspect_menu(QStringLiteral("menu_add"), [&] { press(w().files_add_button); });
        inspect_menu(QStringLiteral("menu_remove"), [&] { press(w().files_remove_button); });
        inspect_menu(QStringLiteral("menu_playlists"), [&] { press(w().playlist_playlistmenu_button); });
        inspect_menu(QStringLiteral("menu_sort"), [&] { press(w().playlist_sort_order_button); });
        inspect_menu(QStringLiteral("menu_play_behaviour"), [&] { press(w().play_state_on_end_button); });
        inspect_menu(QStringLiteral("menu_play_order"), [&] { press(w().play_order_button()); });
        inspect_menu(QStringLiteral("menu_audio_devices"), [&] { press(w().audio_device_button); });
        inspect_menu(QStringLiteral("menu_track"), [&] { test::right_click(app->port(), app->row_rect(0).center()); });
        inspect_menu(QStringLiteral("menu_tab"), [&] {
            QTabBar* bar = app->tabs()->bar();
            test::right_click(bar, bar->tabRect(0).center());
        });
        inspect_menu(QStringLiteral("menu_wave"), [&] {
            QWidget* port = w().wave_widget()->viewport();
            test::right_click(port, port->rect().center());
        });
        inspect_menu(QStringLiteral("menu_meter"), [&] {
            QWidget* meter = w().meter_widget();
            test::right_click(meter, meter->rect().center());
        });
        inspect_menu(QStringLiteral("menu_cover"), [&] { test::right_click(w().cover_label, w().cover_label->rect().center()); });
        inspect_menu(QStringLiteral("menu_tray"), [&] {
            w().tray_context_menu()->exec(w().mapToGlobal(w().rect().center()));
        });
    }

    void walk_windows() {
        inspect(app->window.get(), QStringLiteral("main_window"));
        inspect_window(w().tray_mini(), QStringLiteral("mini_player"));

        w()._on_main_menu_selection(MainMenuSelection{QStringLiteral("about"), std::nullopt});
        QPointer<QWidget> about = w().findChild<AboutWindow*>();
        inspect_window(about, QStringLiteral("about"));
        // It deletes itself once closed, before the next style opens another.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        // The library as its entry in the add menu opens it, with the catalogue's first book.
        test::pick_from_next_menu(QStringLiteral("UI_OPEN_BOOK_LIBRARY"));
        press(w().files_add_button);
        BookLibraryWindow* library = w().book_library_window();
        auto* tree = library->child<QTreeWidget>(QStringLiteral("treeWidget"));
        ASSERT_TRUE(test::run_gui_until([&] { return library->isVisible() && tree && tree->currentItem(); }));
        inspect_window(library, QStringLiteral("book_library"));

        w()._on_main_menu_selection(MainMenuSelection{QStringLiteral("vst"), std::nullopt});
        // After a scan that found nothing: where it looked, in the status line and the empty list.
        w().vst_window()->set_scan_status(
            QCoreApplication::translate("TransportService", "Scan complete: %n plugins found; folders searched: %1", nullptr, 0)
                .arg(QStringLiteral("~/.local/share/vantoli/plugins, ~/.vst, /usr/lib/vst, /usr/local/lib/vst")));
        w().vst_window()->set_scan_items({});
        inspect_window(w().vst_window(), QStringLiteral("effects_chain"));
        w().vst_window()->set_scan_status(QString());

        const QString plugin = QStringLiteral("text-room-") + style;
        w().show_plugin_window_by_id(plugin);
        HostlingWindow* editor = w().hostling_window(plugin);
        ASSERT_NE(editor, nullptr);
        editor->set_editor_size(420, 240);
        editor->show();
        // Its window is as wide as the plug-in's editor: the title gives way first, ending in an
        // ellipsis, so the preset row keeps its room.
        test::TextRoomOptions title_shortened;
        title_shortened.elided_widgets << editor->label_title;
        inspect(editor, QStringLiteral("plugin_editor"), title_shortened);
        w().close_plugin_window_by_id(plugin);

        w()._open_style_editor();
        inspect_window(w()._style_editor, QStringLiteral("style_editor"));
    }

    void walk_dialogs() {
        inspect_modal(QStringLiteral("cache_settings"), [&] {
            w()._on_main_menu_selection(MainMenuSelection{QStringLiteral("internet_cache"), std::nullopt});
        });
        inspect_modal(QStringLiteral("restart"), [&] {
            RestartLanguageDialog question(&w());
            question.exec();
        });
        inspect_modal(QStringLiteral("input_url"), [&] {
            test::pick_from_next_menu(QStringLiteral("CMD_ADD_URL"));
            press(w().files_add_button);
        });
        inspect_modal(QStringLiteral("file_dialog"), [&] {
            test::pick_from_next_menu(QStringLiteral("CMD_OPEN"));
            press(w().playlist_playlistmenu_button);
        });
        inspect_modal(QStringLiteral("message"), [&] {
            show_vantoli_message(&w(), QCoreApplication::translate("MainMenuButtonMenu", "Restart"),
                                 QCoreApplication::translate("MainMenuButtonMenu",
                                                             "The program could not be restarted. The new language "
                                                             "applies at the next start."),
                                 QCoreApplication::translate("MainMenuButtonMenu", "OK"));
        });
        // The warnings the program shows in Qt's own message box.
        inspect_modal(QStringLiteral("message_box"), [&] {
            QMessageBox::warning(&w(), QCoreApplication::translate("PlaylistsViewAdapter", "Export failed"),
                                 QCoreApplication::translate("PlaylistsViewAdapter", "Failed to write: ") +
                                     media.filePath(QStringLiteral("list.m3u8")));
        });
        UpdateController* updates = w().update_controller;
        ASSERT_NE(updates, nullptr);
        UpdateInfo release;
        release.version = QStringLiteral("9.8.7");
        release.build_date = QStringLiteral("2031-05-04");
        release.description = QStringLiteral("Faster start.\nA new equaliser.");
        inspect_modal(QStringLiteral("update_offer"),
                      [&] { updates->_on_check_finished(QVariant::fromValue(release), QVariant(), false); });
        inspect_modal(QStringLiteral("update_latest"), [&] { updates->_on_check_finished(QVariant(), QVariant(), true); });
        inspect_modal(QStringLiteral("update_failure"), [&] {
            updates->_on_check_finished(QVariant(), QStringLiteral("connection refused"), true);
        });
        inspect_modal(QStringLiteral("update_no_address"), [&] {
            updates->_on_check_finished(QVariant(), QStringLiteral("this build has no update address"), true, true);
        });
        inspect_modal(QStringLiteral("update_install"),
                      [&] { updates->_on_download_finished(media.filePath(QStringLiteral("setup")), QVariant()); });
        {
            VantoliProgressDialog progress(QCoreApplication::translate("UpdateController", "Updates"),
                                           QCoreApplication::translate("UpdateController", "Checking for updates..."),
                                           QCoreApplication::translate("UpdateController", "Hide"), &w());
            progress.show();
            inspect(&progress, QStringLiteral("update_progress"));
            progress.finish();
        }
        ShellEqualizerDialogs equaliser(&w());
        const auto eq = [](const char* text) { return QCoreApplication::translate("EqualizerDefaultWindow", text); };
        inspect_modal(QStringLiteral("equaliser_question"), [&] {
            equaliser.ask(eq("Equalizer not found"),
                          eq("Default equalizer is missing.") + QLatin1Char('\n') +
                              eq("Download the free VST2 equalizer %1 from its maker's web site?").arg(QStringLiteral("EqDef")) +
                              QLatin1Char('\n') + eq("You can also choose a VST2 plugin of your own."),
                          eq("Download"), eq("Cancel"), eq("Choose plugin"), 2);
        });
    }

    QString language;
    QString style;
    QTemporaryDir media;
    QStringList chapters;
    std::unique_ptr<test::DesktopAppWindow> app;
    std::vector<test::TextRoomFault> faults;
};

TEST_P(TextRoomOnTheDesktop, EveryTextOfEveryWindowDialogAndMenuHasItsRoomInEachStyle) {
    std::printf("screenshots: %s\n",
                qPrintable(QDir::cleanPath(QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts/text-room/*/") + language)));
    for (const char* id : kStyles) {
        style = QString::fromLatin1(id);
        SCOPED_TRACE(style.toStdString());
        w()._on_main_menu_selection(MainMenuSelection{QStringLiteral("style"), style});
        ASSERT_EQ(w().settings->value(QStringLiteral("ui/style_id")).toString(), style);
        QApplication::processEvents();
        ASSERT_NO_FATAL_FAILURE(walk_windows());
        ASSERT_NO_FATAL_FAILURE(walk_menus());
        ASSERT_NO_FATAL_FAILURE(walk_dialogs());
    }
    EXPECT_TRUE(faults.empty()) << faults.size() << " texts without their room:\n"
                                << test::describe_text_room_faults(faults).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Languages, TextRoomOnTheDesktop, ::testing::Values("en", "ru_RU", "uk_UA", "de_DE"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(0, 2);
                         });

}  // namespace
}  // namespace vantoli
