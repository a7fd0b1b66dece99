// The desktop window's menus on the private X server, chosen with the real pointer (xdotool):
// a back end picked in the audio device menu leaves the menu open while a device closes it (the
// real window wired to the real services), a cover chosen in the cover chooser is shown and
// saved, the menus built for each opening go with their entries once closed, and screenshots of
// the open menus as the screen shows them.

#include <gtest/gtest.h>

#include <QActionGroup>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <QWidgetAction>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "support/desktop_app_window.h"
#include "support/bus_tap.h"
#include "support/desktop_widgets.h"
#include "support/pulse_sink.h"
#include "support/xdotool.h"
#include "vantoli/app/app_context.h"
#include "vantoli/backend/ffav/pa_stream.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/ui/menus/cover_context_menu.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/tray/tray_controller.h"
#include "vantoli/ui/widgets/fade_pixmap_label.h"
#include "vantoli/ui/widgets/peek_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/windows/about_window.h"
#include "vantoli/ui/windows/main_window.h"
#include "vantoli/ui_bindings/core/ui_bus_router.h"

namespace vantoli {
namespace {

// The window's INI file starts empty, with this installation's about window counted as shown
// (so it stays out of the way), and goes after the test.
struct MenuTestSettings {
    MenuTestSettings() {
        QFile::remove(qsettings()->fileName());
        qsettings()->setValue("ui/about_install_token", build_presentation_token("menus"));
    }
    ~MenuTestSettings() { QFile::remove(qsettings()->fileName()); }
};

// A bus with a tap; the tap goes before the bus shuts down. With `services` the application's
// services run on it, as in the program.
struct MenuTestRun {
    explicit MenuTestRun(bool services) : bus(std::make_shared<EventBus>(100000)) {
        tap = std::make_unique<test::BusTap>(*bus);
        if (services) ctx = std::make_unique<AppContext>("qt", bus);
        window = std::make_unique<VantoliWindow>(bus, "menus");
        window->move(40, 40);
        window->show();
        EXPECT_TRUE(test::wait_exposed(window.get()));
    }
    ~MenuTestRun() {
        test::quit_wired_program(window, ctx, &tap, bus);
    }
    std::size_t posted(std::int64_t opcode) const {
        return tap->matching([opcode](const BusMessage& m) { return m.sender == T_UI && m.opcode == opcode; }).size();
    }
    std::shared_ptr<EventBus> bus;
    std::unique_ptr<test::BusTap> tap;
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<VantoliWindow> window;
};

// A click of the real pointer at a global position, pressed once this process has seen the
// pointer arrive.
bool pointer_click(QPoint at, int button = 1) {
    return test::xdotool_steps({test::move_step(at), {{"click", QString::number(button)}, {}}});
}

// The entries of the audio menu that carry `command`, keyed by the argument `key` of the command
// each sends when picked: the devices by their index, the back ends by their id.
template <typename Key>
QMap<Key, QAction*> entries_sending(QMenu* menu, const QString& command, const QString& key) {
    QMap<Key, QAction*> out;
    for (QAction* a : menu->actions()) {
        const QVariantList sent = a->data().toList();
        if (sent.value(0).toString() == command) out.insert(sent.value(1).toMap().value(key).template value<Key>(), a);
    }
    return out;
}
QMap<std::int64_t, QAction*> device_entries(QMenu* menu) {
    return entries_sending<std::int64_t>(menu, QStringLiteral("CMD_AUDIO_DEVICE_SELECT"), QStringLiteral("DEVICE_INDEX"));
}
QMap<QString, QAction*> backend_entries(QMenu* menu) {
    return entries_sending<QString>(menu, QStringLiteral("CMD_PLAYBACK_BACKEND_SELECT"), QStringLiteral("BACKEND_ID"));
}

QPoint centre_of(QMenu* menu, QAction* action) { return menu->mapToGlobal(menu->actionGeometry(action).center()); }

// The screen as it shows the open popup, saved as desktop-artifacts/<name>.png.
void save_screen_shot(QWidget* popup, const QString& name) {
    QApplication::processEvents();
    QDir().mkpath(QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts"));
    const QRect area = popup->frameGeometry();
    popup->screen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .save(QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts/") + name + QStringLiteral(".png"));
}

// The popup and every entry in it and in its submenus, watched for their deletion.
struct Watched {
    explicit Watched(QMenu* menu) : menu(menu) { add(menu); }
    void add(QMenu* m) {
        for (QAction* a : m->actions()) {
            actions.emplace_back(a);
            if (a->menu()) add(a->menu());
        }
    }
    std::size_t total() const { return 1 + actions.size(); }
    std::size_t alive() const {
        std::size_t n = menu ? 1 : 0;
        for (const QPointer<QAction>& a : actions) n += a ? 1 : 0;
        return n;
    }
    QPointer<QMenu> menu;
    std::vector<QPointer<QAction>> actions;
};

TEST(MenusOnTheDesktop, ABackEndPickedWithThePointerLeavesTheAudioMenuOpenAndADeviceClosesIt) {
    if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
    ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
    MenuTestSettings settings;
    MenuTestRun run(true);
    AudioDevicesMenu* menu = run.window->audio_devices_menu();
    QAction* backend = nullptr;
    QAction* device = nullptr;
    ASSERT_TRUE(test::run_gui_until([&] {
        backend = device = nullptr;
        for (QAction* a : backend_entries(menu))
            if (a->isEnabled() && !backend) backend = a;
        for (QAction* a : device_entries(menu))
            if (a->isEnabled() && !device) device = a;
        return backend && device;
    })) << "the transport's back ends and devices never reached the menu";
    const QString backend_id = backend_entries(menu).key(backend);
    const std::size_t backends_before = run.posted(TR_CMD_SET_BACKEND);
    const std::size_t devices_before = run.posted(TR_CMD_SELECT_DEVICE);

    bool clicked_backend = false, open_after_backend = false, clicked_device = false;
    test::when_shown([] { return QApplication::activePopupWidget(); },
                     [&](QWidget* popup) {
                         if (popup != menu || !test::wait_exposed(popup)) {
                             popup->close();
                             return;
                         }
                         const QString missed = test::xdotool_placed_click(menu, menu->actionGeometry(backend).center(),
                                                                           [&] { return menu->activeAction() == backend; });
                         EXPECT_TRUE(missed.isEmpty()) << missed.toStdString();
                         clicked_backend = missed.isEmpty();
                         // The request is what the click makes; then the menu must still be there.
                         if (!test::run_gui_until([&] { return run.posted(TR_CMD_SET_BACKEND) > backends_before; })) {
                             menu->close();
                             return;
                         }
                         QApplication::processEvents();
                         open_after_backend = menu->isVisible();
                         save_screen_shot(menu, "menu_audio_devices_after_backend");
                         clicked_device = test::xdotool_click_entry_closing(menu, device);
                     });
    QTest::mouseClick(run.window->audio_device_button, Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return !menu->isVisible(); }));
    EXPECT_TRUE(clicked_backend);
    EXPECT_TRUE(open_after_backend) << "the back-end entry closed its menu";
    EXPECT_TRUE(clicked_device);
    ASSERT_TRUE(test::run_gui_until([&] { return run.posted(TR_CMD_SELECT_DEVICE) > devices_before; }))
        << "the device entry posted nothing";
    run.tap->settle();
    const auto backend_requests =
        run.tap->matching([](const BusMessage& m) { return m.sender == T_UI && m.opcode == TR_CMD_SET_BACKEND; });
    ASSERT_EQ(backend_requests.size(), backends_before + 1);
    EXPECT_TRUE(ui_values::render(backend_requests.back()->payload).contains(backend_id))
        << ui_values::render(backend_requests.back()->payload).toStdString();
}

// The audio device menu over the real transport and PortAudio's real devices: the device in use
// carries the tick, the audio library's default one while the listener has chosen none, and the
// one picked with the pointer once one is.
TEST(MenusOnTheDesktop, TheAudioMenuTicksTheDeviceInUseTheDefaultOneUntilAnotherIsPicked) {
    if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
    ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
    test::wipe_program_home();  // no device chosen by an earlier run
    MenuTestSettings settings;
    {
        MenuTestRun run(true);
        AudioDevicesMenu* menu = run.window->audio_devices_menu();
        const auto ticked = [&] {
            QList<std::int64_t> out;
            const auto devices = device_entries(menu);
            for (auto it = devices.cbegin(); it != devices.cend(); ++it)
                if (it.value()->isChecked()) out << it.key();
            return out;
        };
        const auto listed = [&] {
            QStringList out;
            for (QAction* a : device_entries(menu)) out << a->text() + (a->isChecked() ? " *" : "");
            return out.join(", ").toStdString();
        };
        const int default_device = get_default_output_device();
        ASSERT_GE(default_device, 0) << "the test sound server gives PortAudio no default device";
        ASSERT_TRUE(test::run_gui_until([&] { return device_entries(menu).size() >= 2 && !ticked().isEmpty(); }))
            << "no device ticked: " << listed();
        EXPECT_EQ(ticked(), QList<std::int64_t>{default_device}) << listed();

        // Another device picked with the pointer in the open menu: the tick moves to it alone.
        QAction* other = nullptr;
        const auto devices = device_entries(menu);
        for (auto it = devices.cbegin(); it != devices.cend(); ++it)
            if (it.key() != default_device && !other) other = it.value();
        ASSERT_NE(other, nullptr);
        const std::int64_t other_index = devices.key(other);
        bool clicked = false;
        test::when_shown([] { return QApplication::activePopupWidget(); },
                         [&](QWidget* popup) {
                             if (popup != menu || !test::wait_exposed(popup)) {
                                 popup->close();
                                 return;
                             }
                             save_screen_shot(menu, "menu_audio_devices_default_ticked");
                             clicked = test::xdotool_click_entry_closing(menu, other);
                         });
        QTest::mouseClick(run.window->audio_device_button, Qt::LeftButton);
        ASSERT_TRUE(test::run_gui_until([&] { return !menu->isVisible(); }));
        ASSERT_TRUE(clicked);
        EXPECT_TRUE(test::run_gui_until([&] { return ticked() == QList<std::int64_t>{other_index}; })) << listed();
    }
    test::wipe_program_home();  // the choice the quit saved
}

TEST(MenusOnTheDesktop, ACoverChosenInTheChooserIsShownAndSavedAsTheDefaultCover) {
    ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
    MenuTestSettings settings;
    MenuTestRun run(false);
    VantoliWindow& window = *run.window;
    // The fading label and its chooser come a moment after the construction.
    ASSERT_TRUE(test::run_gui_until([&] { return window.cover_context_menu != nullptr; }));
    auto* label = qobject_cast<FadePixmapLabel*>(window.cover_label);
    ASSERT_NE(label, nullptr);
    const QString chosen = ":/images/images/default_image_no_album_art_dark.png";
    ASSERT_NE(window.default_cover_res_path, chosen);

    bool clicked = false;
    std::unique_ptr<Watched> watched;
    test::when_shown([] { return QApplication::activePopupWidget(); },
                     [&](QWidget* popup) {
                         auto* menu = qobject_cast<QMenu*>(popup);
                         if (!menu || !test::wait_exposed(popup)) {
                             popup->close();
                             return;
                         }
                         watched = std::make_unique<Watched>(menu);
                         const QString unsettled = test::wait_settled(menu);
                         EXPECT_TRUE(unsettled.isEmpty()) << unsettled.toStdString();
                         for (QAction* a : menu->actions()) {
                             auto* row = qobject_cast<QWidgetAction*>(a);
                             auto* item = row ? qobject_cast<CoverMenuItemWidget*>(row->defaultWidget()) : nullptr;
                             if (item && item->text_lbl->text() == "No album art (dark)") {
                                 // Pictured with the pointer resting on the row, then pressed.
                                 const QPoint at = centre_of(menu, a);
                                 test::xdotool_move(at);
                                 test::run_gui_until([&] { return item->underMouse(); });
                                 save_screen_shot(menu, "menu_cover_chooser");
                                 clicked = test::xdotool_click_closing(menu, menu->mapFromGlobal(at));
                                 return;
                             }
                         }
                         ADD_FAILURE() << "the chooser has no \"No album art (dark)\"";
                         menu->close();
                     });
    ASSERT_TRUE(pointer_click(label->mapToGlobal(label->rect().center()), 3));
    ASSERT_TRUE(test::run_gui_until([&] { return watched != nullptr; }));
    EXPECT_TRUE(clicked);
    ASSERT_TRUE(test::run_gui_until([&] { return window.default_cover_res_path == chosen && !label->fading(); }))
        << window.default_cover_res_path.toStdString();
    // Shown as the default cover is shown: the picture fitted into the box.
    const QImage expected =
        QPixmap(chosen).scaled(label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation).toImage();
    EXPECT_EQ(label->pixmap().toImage().convertToFormat(QImage::Format_RGB32),
              expected.convertToFormat(QImage::Format_RGB32));
    test::save_screenshot(&window, "main_window_chosen_cover");
    // The menu went with its rows once closed.
    EXPECT_EQ(watched->alive(), 0u);

    window.save_settings();
    QSettings stored(qsettings()->fileName(), QSettings::IniFormat);
    EXPECT_EQ(stored.value("default_cover").toString(), chosen);
}

// Opens a menu with `open` (which returns once the menu has closed), photographs it and closes
// it; answers how many of it and its entries are left afterwards, and how many there were.
struct Left {
    std::size_t alive = 1;
    std::size_t total = 0;
};
Left opened_and_closed(const std::function<void()>& open, const QString& shot, QString* object_name = nullptr) {
    std::unique_ptr<Watched> watched;
    test::when_shown([] { return QApplication::activePopupWidget(); },
                     [&](QWidget* popup) {
                         auto* menu = qobject_cast<QMenu*>(popup);
                         if (menu) {
                             watched = std::make_unique<Watched>(menu);
                             if (object_name) *object_name = menu->objectName();
                             if (test::wait_exposed(popup)) save_screen_shot(popup, shot);
                         }
                         popup->close();
                     });
    open();
    EXPECT_TRUE(test::run_gui_until([&] { return watched != nullptr; })) << shot.toStdString();
    QApplication::processEvents();
    return watched ? Left{watched->alive(), watched->total()} : Left{};
}

TEST(MenusOnTheDesktop, MenusBuiltForEachOpeningGoWithTheirEntriesAndTheOpenMenusArePictured) {
    MenuTestSettings settings;
    MenuTestRun run(false);
    VantoliWindow& window = *run.window;
    ASSERT_TRUE(test::run_gui_until([&] { return window.cover_context_menu != nullptr; }));
    // Entries the start already handed to deleteLater are not part of what stays: without an
    // event loop of its own the test deletes them here, before it counts.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const qsizetype menus_before = window.findChildren<QMenu*>().size();
    const qsizetype actions_before = window.findChildren<QAction*>().size();

    QString meter_menu_name;
    EXPECT_EQ(opened_and_closed(
                  [&] {
                      StereoLevelMeter* meter = window.meter_widget();
                      test::right_click(meter, meter->rect().center());
                  },
                  "menu_meter", &meter_menu_name)
                  .alive,
              0u)
        << "the meter's menu stayed";
    EXPECT_EQ(meter_menu_name, "meterMenu");
    EXPECT_EQ(opened_and_closed([&] { test::right_click(window.cover_label, window.cover_label->rect().center()); },
                                "menu_cover_chooser_open")
                  .alive,
              0u)
        << "the cover chooser stayed";
    EXPECT_EQ(
        opened_and_closed([&] { QTest::mouseClick(window.main_menu_button, Qt::LeftButton); }, "menu_main_popup").alive,
        0u)
        << "the main-menu popup stayed";
    // Opened again and again, nothing piles up on the window.
    for (int i = 0; i < 3; ++i) {
        opened_and_closed([&] { QTest::mouseClick(window.main_menu_button, Qt::LeftButton); }, "menu_main_popup");
        opened_and_closed([&] { test::right_click(window.meter_widget(), QPoint(5, 5)); }, "menu_meter");
        opened_and_closed([&] { test::right_click(window.cover_label, QPoint(5, 5)); }, "menu_cover_chooser_open");
    }
    EXPECT_EQ(window.findChildren<QMenu*>().size(), menus_before);
    EXPECT_EQ(window.findChildren<QAction*>().size(), actions_before);

    // The menus their owners keep stay whole, and are pictured open: the waveform view's
    // settings and the tray's.
    WaveWidget* wave = window.wave_widget();
    const Left kept =
        opened_and_closed([&] { test::right_click(wave->viewport(), QPoint(40, wave->height() / 2)); },
                          "menu_waveform_settings");
    EXPECT_GT(kept.total, 40u);
    EXPECT_EQ(kept.alive, kept.total);
    QMenu* tray_menu = window.tray->context_menu;
    tray_menu->popup(QPoint(300, 200));
    ASSERT_TRUE(test::wait_exposed(tray_menu));
    save_screen_shot(tray_menu, "menu_tray");
    tray_menu->hide();
}

// The level meter's menu over a thickness the transport stored as 10.5: the 10 px entry is the
// marked one (halves go to the even neighbour), the entries are plain checkable actions with no
// exclusive group, and picking the marked entry with the pointer applies it again.
TEST(MenusOnTheDesktop, TheMeterMenuMarksAStoredHalfByItsEvenNeighbourAndAppliesTheMarkedEntryAgain) {
    ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
    test::wipe_program_home();
    test::DesktopAppWindow app;
    ASSERT_TRUE(app.started);
    StereoLevelMeter* meter = app.window->meter_widget();
    // As another interface stores it, through the transport, which echoes it to the window.
    app.bus->post(BusMessage(T_TRANSPORT, TR_CMD_SET_METER_SETTINGS,
                             QVariantList{QVariantMap{{QStringLiteral("bar_thickness"), 10.5}}}, 0, 0, T_CLI));
    ASSERT_TRUE(test::run_gui_until([&] { return meter->style().bar_thickness == 10.5; }))
        << meter->style().bar_thickness;
    const std::size_t sent_before = app.tap->with_opcode(TR_CMD_SET_METER_SETTINGS).size();

    std::map<QString, bool> marks;
    std::size_t groups = 0;
    test::xdotool_pick_path_in_next_popup(
        {QStringLiteral("Indicator height"), QStringLiteral("10 px")}, [&](QMenu* level) {
            groups += level->findChildren<QActionGroup*>().size();
            for (QAction* a : level->actions()) {
                if (a->actionGroup()) ++groups;
                if (level->title() == QLatin1String("Indicator height")) marks[a->text()] = a->isChecked();
            }
            save_screen_shot(level, level->title().isEmpty() ? QStringLiteral("menu_meter_half")
                                                             : QStringLiteral("menu_meter_half_heights"));
        });
    const QPoint at = meter->mapToGlobal(meter->rect().center());
    ASSERT_TRUE(test::xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "3"}));
    ASSERT_TRUE(test::run_gui_until([&] { return meter->style().bar_thickness == 10.0; }))
        << "the marked entry did not apply: " << meter->style().bar_thickness;
    EXPECT_EQ(marks, (std::map<QString, bool>{{"2 px", false}, {"5 px", false}, {"10 px", true}, {"15 px", false}}));
    EXPECT_EQ(groups, 0u) << "the menu holds exclusive groups";
    // The choice reached the transport as the meter's settings.
    ASSERT_TRUE(app.tap->wait_count([](const BusMessage& m) { return m.opcode == TR_CMD_SET_METER_SETTINGS; },
                                    sent_before + 1));
    const auto sent = app.tap->with_opcode(TR_CMD_SET_METER_SETTINGS);
    EXPECT_EQ(sent.back()->payload.toList().value(0).toMap().value("bar_thickness").toDouble(), 10.0);
}

}  // namespace
}  // namespace vantoli
