// The desktop window itself, on the private X server: what its construction and first show post,
// the ready event a full bus refuses, the close that saves and quits, the settings a listener may
// have edited by hand, and the cover through the start.

#include "vantoli/ui/windows/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QTemporaryDir>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QElapsedTimer>
#include <atomic>
#include <thread>

#include "support/bus_tap.h"
#include "support/desktop_widgets.h"
#include "support/recording_logger.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/event.h"
#include "vantoli/core/user_dirs.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/tray/mini_player_window.h"
#include "vantoli/ui/tray/tray_controller.h"
#include "vantoli/ui/widgets/fade_pixmap_label.h"
#include "vantoli/ui/widgets/playlists_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/windows/hostling_window.h"
#include "vantoli/ui/windows/vst_window.h"
#include "vantoli/ui/windows/now_playing_cover.h"

namespace vantoli {
namespace {

// The window's INI file, empty or as a case writes it, and gone after the test.
struct WindowSettingsFile {
    explicit WindowSettingsFile(const QByteArray& body = QByteArray()) {
        QFile::remove(path);
        if (!body.isEmpty()) {
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(body);
        }
    }
    ~WindowSettingsFile() { QFile::remove(path); }
    QString path = qsettings()->fileName();
};

// A bus with a tap; the tap goes before the bus shuts down.
struct TappedBus {
    explicit TappedBus(long long capacity = 10000) : bus(std::make_shared<EventBus>(capacity)) {
        tap = std::make_unique<test::BusTap>(*bus);
    }
    ~TappedBus() {
        tap.reset();
        bus->shutdown(2.0);
    }
    std::vector<std::int64_t> opcodes_from_ui() const {
        std::vector<std::int64_t> ops;
        for (const auto& m : tap->matching([](const BusMessage& m) { return m.sender == T_UI; }))
            ops.push_back(m->opcode);
        return ops;
    }
    std::shared_ptr<EventBus> bus;
    std::unique_ptr<test::BusTap> tap;
};

bool is_ready(const BusMessage& m) { return m.opcode == UI_EV_QT_READY; }

QVariant chain_item(const char* id) {
    return QVariant(QVariantList{QString::fromLatin1(id), QStringLiteral("Gain"), QStringLiteral("/p/gain.so")});
}

TEST(VantoliWindow, ConstructionPostsTheFourteenStartMessagesAndOnlyTheFirstShowTheReadyEvent) {
    WindowSettingsFile settings;
    TappedBus b;
    VantoliWindow window(b.bus);
    ASSERT_TRUE(b.tap->settle());
    const std::vector<std::int64_t> expected = {
        TR_CMD_SET_GUI_DISPATCHER, MC_CMD_CONFIGURE,      TR_CMD_REQUEST_BACKENDS,     TR_CMD_REQUEST_DEVICES,
        TR_CMD_REQUEST_STATE,      VST_CMD_REQUEST_STATE, VST_CMD_SCAN_REQUEST_CACHED, PL_GET_SNAPSHOT,
        BL_REQUEST_STATE,          BM_REQUEST_STATE,      WF_REQUEST_STATE,            MC_CMD_REQUEST_STATE,
        ST_REQUEST_SET_ASIDE,      CLI_REQUEST_LEFT_OUT};
    EXPECT_EQ(b.opcodes_from_ui(), expected);
    // A settings file without the cache keys: 2 GiB and 7 days.
    const auto configure = b.tap->with_opcode(MC_CMD_CONFIGURE);
    ASSERT_EQ(configure.size(), 1u);
    EXPECT_EQ(configure[0]->payload.toList(), (QVariantList{2147483648LL, 7}));
    // The dispatcher the transport gets is the window's effects control thread: a task runs
    // there, never on this (the GUI) thread, and needs no event of this thread to run.
    const auto dispatcher = b.tap->with_opcode(TR_CMD_SET_GUI_DISPATCHER);
    ASSERT_EQ(dispatcher.size(), 1u);
    const auto dispatch = dispatcher[0]->payload.toList().value(0).value<ControlDispatcher>();
    ASSERT_TRUE(dispatch);
    Event ran;
    std::atomic<bool> on_gui_thread{true};
    const auto gui_thread = std::this_thread::get_id();
    dispatch([&] {
        on_gui_thread = std::this_thread::get_id() == gui_thread;
        ran.set();
    });
    ASSERT_TRUE(ran.wait_for(HANG_GUARD_SEC));
    EXPECT_FALSE(on_gui_thread);

    window.show();
    ASSERT_TRUE(b.tap->wait_count(is_ready, 1));
    window.hide();
    window.show();
    QApplication::processEvents();
    ASSERT_TRUE(b.tap->settle());
    const auto ready = b.tap->with_opcode(UI_EV_QT_READY);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0]->target, T_UI);
    EXPECT_EQ(ready[0]->sender, T_UI);
    EXPECT_EQ(ready[0]->reply_to, 0);
    EXPECT_EQ(ready[0]->payload.toList(), QVariantList{});
}

// A bus whose queue is full refuses the ready event; the window posts it again until the bus
// takes it, so files from the command line still play.
TEST(VantoliWindow, TheReadyEventAFullBusRefusedIsPostedAgain) {
    WindowSettingsFile settings;
    TappedBus b(16);
    // The bus thread waits inside a handler, so the queue fills up.
    auto release = std::make_shared<Event>();
    b.bus->subscribe(77777, [release](const BusMessagePtr&) { release->wait_for(HANG_GUARD_SEC); });
    b.bus->post(BusMessage(77777, 1));
    VantoliWindow window(b.bus);
    while (b.bus->post(BusMessage(77778, 1))) {
    }
    window.show();
    QApplication::processEvents();
    EXPECT_FALSE(window._qt_ready_sent);
    release->set();
    ASSERT_TRUE(test::run_gui_until([&] { return window._qt_ready_sent; }));
    ASSERT_TRUE(b.tap->wait_count(is_ready, 1));
}

// Closing the window prepares the quit, saves the settings and quits the application, even while
// other windows (the mini player, a top-level window of its own) are visible and would keep Qt's
// loop running. A second close and a minimise while quitting neither quit again nor store again
// what the shutdown has since taken down.
TEST(VantoliWindow, CloseSavesThenQuitsWhileOtherWindowsAreVisible) {
    WindowSettingsFile settings;
    TappedBus b;
    VantoliWindow window(b.bus);
    window.show();
    window.vst_window()->set_chain_items({chain_item("a")});
    window.show_plugin_window_by_id("a");
    window.tray->toggle_mini_player();
    ASSERT_TRUE(window.tray->mini->isVisible());
    QWidget other;
    other.setWindowTitle("other");
    other.show();

    bool prepared_before_quit = false;
    int about_to_quit = 0;
    const auto conn = QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] {
        prepared_before_quit = window._quit_prepared;
        ++about_to_quit;
    });
    QTimer::singleShot(0, &window, [&] { window.close(); });
    // Bounds a failing test only: without the quit the loop would run on.
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    bound.start(HANG_GUARD_MS);
    const int rc = QApplication::exec();
    bound.stop();
    window.tray->mini->hide();
    other.hide();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(about_to_quit, 1);
    EXPECT_TRUE(prepared_before_quit);
    EXPECT_TRUE(window.tray->is_quitting);
    auto stored = [&] { return std::make_unique<QSettings>(settings.path, QSettings::IniFormat); };
    EXPECT_FALSE(stored()->value("geometry").toByteArray().isEmpty());
    EXPECT_EQ(stored()->value("ui/style_id").toString(), "default");
    EXPECT_EQ(stored()->value("plugin_windows_opened").toStringList(), QStringList{"a"});

    // The shutdown closes the editor windows; then the window is closed a second time and the
    // listener minimises it. The editor stays stored as open, nothing goes to the tray, and no
    // second quit is on its way: the next loop ends only by its own exit.
    window.close_plugin_window_by_id("a");
    ASSERT_TRUE(window.hostling_window_ids().isEmpty());
    window.close();
    window.showMinimized();
    EXPECT_FALSE(window._tray_restore_pending);
    EXPECT_EQ(stored()->value("plugin_windows_opened").toStringList(), QStringList{"a"});
    QTimer::singleShot(0, [] { QCoreApplication::exit(7); });
    bound.start(HANG_GUARD_MS);
    EXPECT_EQ(QApplication::exec(), 7);
    bound.stop();
    QObject::disconnect(conn);
    EXPECT_FALSE(window._tray_restore_pending);
    EXPECT_EQ(stored()->value("plugin_windows_opened").toStringList(), QStringList{"a"});
    window.hide();
}

// Deliveries that come after the loop ended: what reaches the window while it is still there is
// applied when events next run; what is still queued when it goes is dropped with it. The effects
// dispatcher runs work while the window is there, and one kept past the window (the transport's)
// refuses further work instead of running it.
TEST(VantoliWindow, DeliveriesAfterTheLoopEndedDoNothingHarmful) {
    WindowSettingsFile settings;
    TappedBus b;
    auto window = std::make_unique<VantoliWindow>(b.bus);
    ASSERT_TRUE(b.tap->settle());
    const auto handed = b.tap->with_opcode(TR_CMD_SET_GUI_DISPATCHER);
    ASSERT_EQ(handed.size(), 1u);
    const auto dispatch = handed[0]->payload.toList().value(0).value<ControlDispatcher>();
    ASSERT_TRUE(dispatch);
    window->show();
    QTimer::singleShot(0, window.get(), [&] { window->close(); });
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    bound.start(HANG_GUARD_MS);
    ASSERT_EQ(QApplication::exec(), 0);
    bound.stop();

    // The loop has ended; the services still send.
    const auto snapshot = [](const char* name) {
        return QVariantList{0, 0, 0,
                            QVariantList{QVariant(QVariantList{0, "Default", QVariantList{}}),
                                         QVariant(QVariantList{4, QString::fromLatin1(name), QVariantList{}})}};
    };
    b.bus->post(BusMessage(T_UI, PLE_SNAPSHOT, snapshot("Late")));
    b.bus->post(BusMessage(T_UI, TRE_PLAYBACK_STATE_CHANGED, QVariantList{4, 9, "/books/late.mp3", 1, 0.0, 60000}));
    ASSERT_TRUE(b.tap->settle());
    Event ran;
    dispatch([&] { ran.set(); });
    ASSERT_TRUE(ran.wait_for(HANG_GUARD_SEC));
    QCoreApplication::sendPostedEvents();
    ASSERT_NE(window->playlist_tabs(), nullptr);
    EXPECT_EQ(window->playlist_tabs()->get_tab_name_by_pid(4), std::optional<QString>(QStringLiteral("Late")));
    EXPECT_EQ(window->wave_widget()->current_media(), QStringLiteral("/books/late.mp3"));

    // Queued when the window goes: dropped with it.
    b.bus->post(BusMessage(T_UI, PLE_SNAPSHOT, snapshot("Later")));
    b.bus->post(BusMessage(T_UI, TRE_PLAYBACK_STATE_CHANGED, QVariantList{4, 9, "/books/late.mp3", 0, 0.0, 60000}));
    ASSERT_TRUE(b.tap->settle());
    window.reset();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    std::atomic<bool> ran_late{false};
    EXPECT_THROW(dispatch([&] { ran_late = true; }), ClosedError);
    // And the bus goes on for everyone else.
    b.bus->post(BusMessage(T_UI, PLE_SNAPSHOT, snapshot("Gone")));
    ASSERT_TRUE(b.tap->settle());
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran_late);
}

// "Web interface" from the main menu with a stored port that is no port: the listener is told
// why in the window's box, and the failure is logged.
TEST(VantoliWindow, TheMainMenusWebInterfaceSaysWhyItCouldNotStart) {
    WindowSettingsFile settings;
    TappedBus b;
    auto log = std::make_shared<test::RecordingLogger>();
    VantoliWindow window(b.bus, "test", log);
    window.show();
    ASSERT_TRUE(test::wait_exposed(&window));
    QSettings().setValue("web_ui/port", "abc");
    bool picked = false;
    QString title, text;
    test::when_shown([] { return QApplication::activePopupWidget(); },
                     [&](QWidget* popup) {
                         auto* menu = qobject_cast<QMenu*>(popup);
                         QAction* web = nullptr;
                         for (QAction* a : menu ? menu->actions() : QList<QAction*>{})
                             if (a->text() == "Web interface") web = a;
                         if (!web) {
                             popup->close();
                             return;
                         }
                         test::with_next_message_box([&](QMessageBox* box) {
                             if (!box) return;
                             title = box->windowTitle();
                             text = box->text();
                         });
                         picked = true;
                         menu->setActiveAction(web);
                         QTest::keyClick(menu, Qt::Key_Return);
                     });
    QTest::mouseClick(window.main_menu_button, Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return !title.isEmpty(); }));
    QSettings().remove("web_ui/port");
    EXPECT_TRUE(picked);
    EXPECT_EQ(title, "Web interface");
    EXPECT_TRUE(text.startsWith("Failed to start Web UI: ")) << text.toStdString();
    EXPECT_TRUE(text.contains("abc")) << text.toStdString();
    EXPECT_EQ(log->matching(LogLevel::Warning, "MainWindow: ").size(), 1u);
    window.prepare_for_quit();
}

// Hidden to the tray, the window closed its editors; a quit from there keeps them as open, so the
// next start reopens them (the chain window's marker is not stored).
TEST(VantoliWindow, AQuitFromTheTrayKeepsTheEditorsItClosed) {
    WindowSettingsFile settings;
    TappedBus b;
    VantoliWindow window(b.bus);
    window._tray_plugin_windows_snapshot = QStringList{"3", " 7 ", "-43"};
    window._tray_restore_pending = true;
    window.prepare_for_quit();
    QSettings stored(settings.path, QSettings::IniFormat);
    EXPECT_EQ(stored.value("plugin_windows_opened").toStringList(), (QStringList{"3", "7"}));
}

// The settings save stores each open editor window's place and the list of open ones; the next
// start reopens each as soon as a chain report holds its plug-in, where it was.
TEST(VantoliWindow, SavedEditorWindowsReopenInTheirPlacesAsTheirPluginsReachTheChain) {
    WindowSettingsFile settings;
    TappedBus b;
    {
        VantoliWindow window(b.bus);
        window.move(50, 60);
        window.vst_window()->set_chain_items({chain_item("a"), chain_item("b")});
        window.show_plugin_window_by_id("a");
        window.show_plugin_window_by_id("b");
        window.hostling_window("a")->move(300, 200);
        ASSERT_TRUE(window._dock_plugin_window_bottom("b"));
        window.save_settings();
        QSettings stored(settings.path, QSettings::IniFormat);
        EXPECT_EQ(stored.value("plugin_windows_opened").toStringList(), (QStringList{"a", "b"}));
        EXPECT_EQ(stored.value("plugin_window_pos_a").toPoint(), QPoint(300, 200));
        EXPECT_FALSE(stored.value("plugin_window_docked_a").toBool());
        EXPECT_TRUE(stored.value("plugin_window_docked_b").toBool());
        EXPECT_EQ(stored.value("plugin_window_relative_pos_b").toPoint(), QPoint(0, window.height() - 1));
        EXPECT_EQ(stored.value("plugin_window_dock_side_b").toString(), "bottom");
    }
    VantoliWindow window(b.bus);
    // The first report holds a only; b comes with a later one.
    window.vst_window()->set_chain_items({chain_item("a")});
    ASSERT_TRUE(test::run_gui_until([&] { return !window.hostling_window_ids().isEmpty(); }));
    EXPECT_EQ(window.hostling_window_ids(), QStringList{"a"});
    EXPECT_EQ(window.hostling_window("a")->pos(), QPoint(300, 200));
    window.vst_window()->set_chain_items({chain_item("a"), chain_item("b")});
    EXPECT_EQ(window.hostling_window_ids(), (QStringList{"a", "b"}));
    HostlingWindow* docked = window.hostling_window("b");
    EXPECT_EQ(docked->pos(), window.pos() + QPoint(0, window.height() - 1));
    EXPECT_TRUE(docked->_is_docked);
    EXPECT_EQ(docked->_dock_side, QStringLiteral("bottom"));
}

// Hiding to the tray closes the editor windows and hides the chain window; the next show reopens
// the editors whose plug-ins are still in the chain (all of them when no chain is known), then
// shows the chain window, once.
TEST(VantoliWindow, TheTrayCycleReopensTheEditorsStillInTheChainThenTheChainWindow) {
    WindowSettingsFile settings;
    TappedBus b;
    VantoliWindow window(b.bus);
    VSTWindow* vst = window.vst_window();
    vst->set_chain_items({chain_item("a"), chain_item("b"), chain_item("c")});
    window.show_plugin_window_by_id("a");
    window.show_plugin_window_by_id("b");
    vst->show();
    window._close_plugin_windows_for_tray();
    EXPECT_EQ(window._tray_plugin_windows_snapshot, (QStringList{"a", "b", "-43"}));
    EXPECT_TRUE(window._tray_restore_pending);
    EXPECT_TRUE(window.hostling_window_ids().isEmpty());
    EXPECT_FALSE(vst->isVisible());

    // b left the chain meanwhile.
    vst->set_chain_items({chain_item("a"), chain_item("c")});
    window._restore_plugin_windows_from_tray();
    EXPECT_EQ(window.hostling_window_ids(), QStringList{"a"});
    EXPECT_TRUE(vst->isVisible());
    EXPECT_FALSE(window._tray_restore_pending);
    EXPECT_TRUE(window._tray_plugin_windows_snapshot.isEmpty());
    window._restore_plugin_windows_from_tray();  // a second show: nothing more, nothing toggled
    EXPECT_EQ(window.hostling_window_ids(), QStringList{"a"});

    window._close_plugin_windows_for_tray();
    vst->set_chain_items({});
    window._restore_plugin_windows_from_tray();
    EXPECT_EQ(window.hostling_window_ids(), QStringList{"a"});
    vst->hide();
}

// Values a listener may have edited by hand: each gives its defined outcome, none a crash, and
// the quit stores them back as they were (or as the window mended them).
TEST(VantoliWindow, HandEditedSettingsGiveTheirOutcome) {
    QTemporaryDir dir;
    const QString not_an_image = dir.filePath("cover.png");
    {
        QFile f(not_an_image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("these are not the bytes of a picture\n");
    }
    struct Case {
        const char* name;
        QByteArray ini;
        QString style_id;      // what the window applies and stores
        QString custom_path;   // what stays stored as the custom sheet
        QString default_cover;
        std::function<void(VantoliWindow&)> check;  // more of the outcome, when the case has any
    };
    const QString user_styles = QString::fromStdString((USER_CONFIG_DIR() / "ui" / "styles").string());
    const QString light = ":/images/images/no_album_art_light.png";
    const std::vector<Case> cases{
        {"nothing stored", "", "default", user_styles, light,
         [](VantoliWindow& window) {
             // The start's default cover is a picture that shows.
             window.replace_label_with_fade();
             window.apply_default_cover();
             auto* fade = qobject_cast<FadePixmapLabel*>(window.cover_label);
             ASSERT_NE(fade, nullptr);
             ASSERT_TRUE(test::run_gui_until([&] { return window._cover_loads->settled() && !fade->fading(); }));
             EXPECT_FALSE(fade->pixmap().isNull());
         }},
        {"garbage geometry, missing cover file",
         "[General]\ngeometry=@ByteArray(garbage)\ndefault_cover=/nowhere/cover.png\n", "default", user_styles,
         "/nowhere/cover.png", nullptr},
        {"a default cover that is no picture", "[General]\ndefault_cover=" + not_an_image.toUtf8() + "\n", "default",
         user_styles, not_an_image,
         [](VantoliWindow& window) {
             // It blanks the cover area, without a message, and stays the listener's choice.
             window.replace_label_with_fade();
             window.apply_default_cover();
             auto* fade = qobject_cast<FadePixmapLabel*>(window.cover_label);
             ASSERT_NE(fade, nullptr);
             ASSERT_TRUE(test::run_gui_until([&] { return window._cover_loads->settled(); }));
             EXPECT_FALSE(fade->fading());
             EXPECT_TRUE(fade->pixmap().isNull());
             for (QWidget* top : QApplication::topLevelWidgets())
                 EXPECT_FALSE(qobject_cast<QMessageBox*>(top) && top->isVisible()) << top->windowTitle().toStdString();
         }},
        {"style in another case with blanks", "[ui]\nstyle_id=\" Dark \"\n", "dark", user_styles, light, nullptr},
        {"unknown style", "[ui]\nstyle_id=blue\n", "blue", user_styles, light, nullptr},
        {"custom at start", "[ui]\nstyle_id=custom\ncustom_style_path=/some/where.qss\n", "default",
         "/some/where.qss", light, nullptr},
        {"custom path a folder, editor list a number",
         "[General]\nplugin_windows_opened=5\n[ui]\ncustom_style_path=/tmp\n", "default", "/tmp", light, nullptr},
        // Points of three numbers, as written by hand (plain) and quoted: the editor windows open
        // all the same, as if no place were stored, the docked one loose.
        {"editor places of three numbers",
         "[General]\nplugin_windows_opened=a, b\nplugin_window_pos_a=(1, 2, 3)\nplugin_window_docked_b=true\n"
         "plugin_window_relative_pos_b=\"(1, 2, 3)\"\nplugin_window_dock_side_b=bottom\n",
         "default", user_styles, light,
         [](VantoliWindow& window) {
             window.vst_window()->set_chain_items({chain_item("a"), chain_item("b")});
             ASSERT_TRUE(test::run_gui_until([&] { return window.hostling_window_ids().size() == 2; }));
             HostlingWindow* a = window.hostling_window("a");
             HostlingWindow* b = window.hostling_window("b");
             ASSERT_TRUE(a && b);
             EXPECT_NE(a->pos(), QPoint(1, 2));
             EXPECT_TRUE(a->_auto_center_pending);
             EXPECT_FALSE(b->_is_docked);
             EXPECT_FALSE(b->_dock_side.has_value());
             EXPECT_NE(b->pos(), window.pos() + QPoint(1, 2));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowSettingsFile settings(c.ini);
        TappedBus b;
        auto window = std::make_unique<VantoliWindow>(b.bus);
        EXPECT_EQ(window->_ui_style_id, c.style_id);
        EXPECT_EQ(window->_ui_custom_style_path, c.custom_path);
        EXPECT_EQ(window->default_cover_res_path, c.default_cover);
        EXPECT_EQ(window->size(), QSize(867, 640));
        QSettings stored(settings.path, QSettings::IniFormat);
        EXPECT_EQ(stored.value("ui/style_id").toString(), c.style_id);
        EXPECT_EQ(stored.value("ui/custom_style_path").toString(), c.custom_path);
        window->show();
        if (c.check) c.check(*window);
        window->prepare_for_quit();
        stored.sync();
        EXPECT_EQ(stored.value("default_cover").toString(), c.default_cover);
        window.reset();
    }
}

// Delivers the covers the window's workers hand over, and nothing else: the start's timers (the
// fading label's, after 500 ms) must not run first, however long a worker takes to decode. True
// once the newest cover asked for has been shown.
bool covers_delivered(VantoliWindow& window) {
    QElapsedTimer waited;
    waited.start();
    while (!window._cover_loads->settled()) {
        if (waited.elapsed() > HANG_GUARD_MS) return false;
        QCoreApplication::sendPostedEvents(&window, QEvent::MetaCall);
        QThread::msleep(1);
    }
    return true;
}

// The cover through the start: a track cover that comes before the fading label exists is shown
// at once and stays, through the label's replacement and the start's default cover.
TEST(VantoliWindow, ATrackCoverThatComesDuringTheStartStays) {
    WindowSettingsFile settings;
    TappedBus b;
    QTemporaryDir dir;
    QImage art(600, 600, QImage::Format_RGB32);
    art.fill(QColor(30, 160, 40));
    const QString path = dir.filePath("cover.png");
    ASSERT_TRUE(art.save(path));

    VantoliWindow window(b.bus);
    window.show();
    ASSERT_FALSE(qobject_cast<FadePixmapLabel*>(window.cover_label));
    window.track_image_set(path);
    EXPECT_FALSE(window._cover_reset);
    ASSERT_TRUE(covers_delivered(window));
    ASSERT_FALSE(qobject_cast<FadePixmapLabel*>(window.cover_label));
    const QImage composed = window.cover_label->pixmap().toImage();
    ASSERT_FALSE(composed.isNull());
    EXPECT_EQ(composed.pixelColor(composed.width() / 2, composed.height() / 2).rgb(), QColor(30, 160, 40).rgb());

    window.replace_label_with_fade();
    auto* fade = qobject_cast<FadePixmapLabel*>(window.cover_label);
    ASSERT_NE(fade, nullptr);
    EXPECT_EQ(fade->objectName(), "cover_label");
    EXPECT_EQ(fade->pixmap().toImage(), composed);
    window._apply_start_default_cover();
    EXPECT_FALSE(fade->fading());
    EXPECT_EQ(fade->pixmap().toImage(), composed);

    // Unloadable and empty covers give the default one and the reset state.
    for (const QString& bad : {QString(), dir.filePath("none.png")}) {
        window.track_image_set(bad);
        ASSERT_TRUE(test::run_gui_until([&] { return window._cover_loads->settled(); }));
        EXPECT_TRUE(window._cover_reset);
    }
}

// Covers are read off the GUI thread: of covers asked for in quick succession only the last is
// shown, however their reads end, and a window closed while a large cover is read goes quietly.
TEST(VantoliWindow, OnlyTheNewestCoverIsShownAndAWindowMayGoWhileOneIsRead) {
    WindowSettingsFile settings;
    TappedBus b;
    QTemporaryDir dir;
    // A large picture first (its read takes longest), then a small one of another colour.
    QImage large(3000, 3000, QImage::Format_RGB32);
    large.fill(QColor(200, 30, 30));
    QImage small(400, 300, QImage::Format_RGB32);
    small.fill(QColor(20, 40, 210));
    const QString large_path = dir.filePath("large.png"), small_path = dir.filePath("small.jpg");
    ASSERT_TRUE(large.save(large_path));
    ASSERT_TRUE(small.save(small_path));
    {
        VantoliWindow window(b.bus);
        window.show();
        window.track_image_set(large_path);
        window.track_image_set(small_path);
        ASSERT_TRUE(covers_delivered(window));
        // Let the large read end and hand its picture over too: it must not replace the newer one.
        ASSERT_TRUE(window._cover_loads->join_for(HANG_GUARD_SEC));
        QCoreApplication::sendPostedEvents(&window, QEvent::MetaCall);
        ASSERT_FALSE(qobject_cast<FadePixmapLabel*>(window.cover_label));
        const QImage shown = window.cover_label->pixmap().toImage();
        ASSERT_FALSE(shown.isNull());
        const QColor centre = shown.pixelColor(shown.width() / 2, shown.height() / 2);
        EXPECT_LT(std::abs(centre.blue() - 210), 12) << centre.name().toStdString();
        EXPECT_LT(centre.red(), 40) << centre.name().toStdString();
    }
    {
        auto window = std::make_unique<VantoliWindow>(b.bus);
        window->track_image_set(large_path);
        window.reset();
        QCoreApplication::processEvents();
    }
}

}  // namespace
}  // namespace vantoli

namespace vantoli {
namespace {

// With a tray host on the display (trayer), minimising hides the window to the tray and the
// tray's show brings it back, until the close begins the quit; without one (the other tests) the
// window only minimises.
TEST(VantoliWindowTray, MinimisingHidesToTheTrayAndItsShowRestores) {
    QProcess trayer;
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "64"});
    if (!trayer.waitForStarted(HANG_GUARD_MS)) GTEST_SKIP() << "trayer is not installed";
    ASSERT_TRUE(test::run_gui_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    {
        WindowSettingsFile settings;
        TappedBus b;
        VantoliWindow window(b.bus);
        ASSERT_TRUE(window.tray->has_tray());
        window.show();
        ASSERT_TRUE(test::wait_exposed(&window));
        window.showMinimized();
        ASSERT_TRUE(test::run_gui_until([&] { return !window.isVisible(); }));
        window.tray->show_main_window();
        ASSERT_TRUE(test::run_gui_until([&] { return window.isVisible() && !window.isMinimized(); }));
        // Once the close has begun the quit, a minimise only minimises: the window stays shown,
        // its editor stays open and nothing waits for a show from the tray.
        window.vst_window()->set_chain_items({chain_item("a")});
        window.show_plugin_window_by_id("a");
        window.close();
        ASSERT_TRUE(window.tray->is_quitting);
        window.showMinimized();
        ASSERT_TRUE(test::posted_events_delivered());  // the hide would be a queued call
        EXPECT_TRUE(window.isVisible());
        EXPECT_TRUE(window.isMinimized());
        EXPECT_EQ(window.hostling_window_ids(), QStringList{"a"});
        EXPECT_FALSE(window._tray_restore_pending);
        window.hide();
        window.tray->hide_icon();
    }
    trayer.terminate();
    trayer.waitForFinished(HANG_GUARD_MS);
}

}  // namespace
}  // namespace vantoli
