// The equaliser button of the real program on the private X server, with the whole application in
// this test's private home, a tray host (trayer) and the test HTTP server publishing an archive of
// the editor test plug-in as the default equaliser: with an empty chain the button asks, downloads
// (an archive of another digest is refused), installs and adds the equaliser and opens its editor
// docked at the window's bottom-left corner; its closes leave the plug-in no dead window to draw
// in; a round trip through the tray and a restart bring the docked editor back.

#include <gtest/gtest.h>

#include <atomic>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <memory>

#include "support/bus_tap.h"
#include "support/desktop_app_window.h"
#include "support/desktop_widgets.h"
#include "support/pulse_sink.h"
#include "support/set_aside_files.h"
#include "support/test_http_server.h"
#include "support/text_files.h"
#include "support/vst_fixtures.h"
#include "support/x_events.h"
#include "support/xvfb.h"
#include "support/zip_writer.h"
#include "vantoli/app/app_context.h"
#include "vantoli/app/app_paths.h"
#include "vantoli/app/equalizer_default.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/tray/tray_controller.h"
#include "vantoli/ui/widgets/dialog_base.h"
#include "vantoli/ui/windows/about_window.h"
#include "vantoli/ui/windows/hostling_window.h"
#include "vantoli/ui/windows/main_window.h"
#include "vantoli/ui/windows/vst_window.h"

namespace vantoli {
namespace {

// Plays the listener at the manager's dialogs while it lives: Download on the question; OK on
// any other message, whose texts are kept; the progress page is left to close itself.
class EqualizerListener {
public:
    EqualizerListener() {
        QObject::connect(&_timer, &QTimer::timeout, [this] { _look(); });
        _timer.start(5);
    }
    int questions = 0;
    QStringList messages;

private:
    void _look() {
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!d || !d->isVisible() || _handled.contains(d)) return;
        auto* shell = qobject_cast<BaseDialog*>(d);
        if (shell && shell->child<QObject>(QStringLiteral("progressBar"))) return;
        _handled << d;
        if (shell && shell->child<QObject>(QStringLiteral("pushButton_choose"))) {
            ++questions;
            QTest::mouseClick(shell->pushButton_ok, Qt::LeftButton);
            return;
        }
        QStringList texts;
        for (QLabel* l : d->findChildren<QLabel*>()) texts << l->text();
        messages << texts.join(" | ");
        d->accept();
    }
    QTimer _timer;
    QList<QPointer<QDialog>> _handled;
};

class MainWindowEqualizerDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
        // A window manager: minimising is the window manager's (Qt's window state follows what it
        // reports), and a tray host for the window to hide to.
        _wm.start("openbox", {"--sm-disable"});
        ASSERT_TRUE(_wm.waitForStarted(HANG_GUARD_MS)) << "openbox is missing; scripts/install-deps.sh installs it";
        ASSERT_TRUE(test::run_gui_until([] { return test::x_window_manager_running(); }));
        _trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "64"});
        ASSERT_TRUE(_trayer.waitForStarted(HANG_GUARD_MS)) << "trayer is missing; scripts/install-deps.sh installs it";
        ASSERT_TRUE(test::run_gui_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
        QFile::remove(qsettings()->fileName());
        qsettings()->setValue("ui/about_install_token", build_presentation_token("eq"));
        qsettings()->sync();
        // No listening state and no equaliser yet.
        test::remove_state_files();
        QDir(eq_dir()).removeRecursively();
        // The published archive: the editor plug-in under the default equaliser's name.
        editor_plugin = whole_file_bytes(QString::fromStdString(test::vst_fixture("vst_editor")));
        ASSERT_FALSE(editor_plugin.isEmpty());
        zip = test::make_zip({{"EQDEF/readme.txt", "read me"}, {"EQDEF/bin/EqDef_x64.so", editor_plugin}}, "tiger");
        server.serve_bytes("/eq.zip", zip);
        start();
    }
    void TearDown() override {
        stop();
        for (QProcess* p : {&_trayer, &_wm}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->terminate();
            p->waitForFinished(HANG_GUARD_MS);
        }
        QFile::remove(qsettings()->fileName());
        QDir(eq_dir()).removeRecursively();
    }

    static QString eq_dir() { return QString::fromStdString(UserDirectories::DATA::EQ_DEF_PATH().string()); }
    EqualizerDeployment deployment(const QByteArray& digest_of) const {
        return {"EQDEF", QString::fromStdString(server.url("/eq.zip")), "http://127.0.0.1/eq-page", "tiger",
                QCryptographicHash::hash(digest_of, QCryptographicHash::Sha256).toHex()};
    }
    // The program's parts on the same home: bus, services, window (placed so that the window
    // and an editor docked below it fit the screen) and its equaliser manager.
    void start() {
        bus = std::make_shared<EventBus>();
        tap = std::make_unique<test::BusTap>(*bus);
        // The bus hands a message to its target's handlers before the tap: the interface can act
        // on a report before the tap has it. This counter, the interface's first handler, has it
        // before anything of the window can follow from it.
        editor_closed_counter = bus->subscribe(T_UI, [n = editor_closed](const BusMessagePtr& m) {
            if (m->opcode == VST_EV_EDITOR_CLOSED) ++*n;
        });
        ctx = std::make_unique<AppContext>("qt", bus);
        window = std::make_unique<VantoliWindow>(bus, "eq");
        use_manager(deployment(zip));
        window->move(0, -10);
        window->show();
        ASSERT_TRUE(test::wait_exposed(window.get()));
        vst = window->vst_window();
        // The chain as the effects layer has it.
        ASSERT_TRUE(test::run_gui_until([&] {
            return !tap->matching([](const BusMessage& m) { return m.opcode == VST_EV_STATE_CHANGED; }).empty();
        })) << "no chain report at the start: " << effects_story();
    }
    void use_manager(const EqualizerDeployment& d) {
        delete dynamic_cast<DefaultEQPluginManager*>(window->eq_def_manager);
        window->eq_def_manager = new DefaultEQPluginManager(eq_dir(), nullptr, d, nullptr, window.get(), window.get());
    }
    void stop() {
        if (bus) bus->unsubscribe_and_wait(T_UI, editor_closed_counter);
        test::quit_wired_program(window, ctx, &tap, bus);
        bus.reset();
        vst = nullptr;
    }

    int chain_rows() const { return test::effects_chain_rows(vst); }
    QVariantList reported_chain() const { return test::reported_effects_chain(*tap); }
    QString chain_id(int i) const {
        const QVariantList t = reported_chain().value(i).toList();
        return t.isEmpty() ? QString() : t.first().toString();
    }
    QString chain_path(int i) const { return reported_chain().value(i).toList().value(2).toString(); }
    QPoint anchor() const { return QPoint(window->geometry().left(), window->geometry().bottom()); }
    // The editor window of `id`, its editor open inside it, docked at the window's bottom-left.
    HostlingWindow* docked_editor(const QString& id) const {
        HostlingWindow* w = window->hostling_window(id);
        if (!w || !w->isVisible() || !w->_editor_opened || w->pos() != anchor()) return nullptr;
        if (!w->_is_docked || w->_dock_side != QStringLiteral("bottom")) return nullptr;
        return test::x_children_of(static_cast<std::uintptr_t>(w->get_editor_hwnd())).empty() ? nullptr : w;
    }
    // What the editor window of `id` is like, for a failure's message.
    std::string editor_state(const QString& id) const {
        HostlingWindow* w = window->hostling_window(id);
        if (!w) return "no window; open: " + window->hostling_window_ids().join(",").toStdString();
        const QPoint a = anchor();
        return std::string(w->isVisible() ? "visible" : "hidden") + (w->_editor_opened ? " opened" : " not opened") +
               " at " + std::to_string(w->x()) + "," + std::to_string(w->y()) + " anchor " + std::to_string(a.x()) + "," +
               std::to_string(a.y()) + (w->_is_docked ? " docked " : " undocked ") +
               w->_dock_side.value_or("-").toStdString() + " children " +
               std::to_string(test::x_children_of(static_cast<std::uintptr_t>(w->get_editor_hwnd())).size());
    }
    std::size_t editor_closed_reports() const { return editor_closed->load(); }
    // What the effects layer was asked and said, for a failure's message.
    std::string effects_story() const {
        std::string out = "adds sent " + std::to_string(tap->with_opcode(VST_CMD_ADD_PLUGIN).size()) + ", chain reports " +
                          std::to_string(tap->with_opcode(VST_EV_STATE_CHANGED).size()) + ", chain " +
                          std::to_string(chain_rows()) + " rows";
        for (const auto& m : tap->with_opcode(VST_EV_ERROR)) out += "; error: " + m->payload.toList().value(0).toString().toStdString();
        return out;
    }
    // Closes the editor window `w` by `close` and waits until it is gone: it must go only after
    // the effects layer reported the editor closed, and the plug-in's own X calls at its close
    // must all have found their windows.
    void close_and_check(QPointer<HostlingWindow> w, const std::function<void()>& close) {
        ASSERT_TRUE(w);
        // The plug-in's open set its own error handler; from here on errors are recorded.
        test::XErrorRecorder x_errors;
        const std::size_t before = editor_closed_reports();
        std::size_t reports_when_destroyed = 0;
        QObject scope;
        QObject::connect(w.data(), &QObject::destroyed, &scope,
                         [&] { reports_when_destroyed = editor_closed_reports(); });
        close();
        ASSERT_TRUE(test::run_gui_until([&] { return w.isNull(); }))
            << "the closed editor window stayed; editor-closed reports " << editor_closed_reports() << " (" << before << " before)";
        EXPECT_GT(reports_when_destroyed, before) << "the editor window went before its editor was closed";
        EXPECT_TRUE(x_errors.errors().empty()) << x_errors.describe();
    }

    TestHttpServer server;
    QByteArray editor_plugin;
    QByteArray zip;
    QProcess _wm;
    QProcess _trayer;
    std::shared_ptr<EventBus> bus;
    std::unique_ptr<test::BusTap> tap;
    std::shared_ptr<std::atomic<std::size_t>> editor_closed = std::make_shared<std::atomic<std::size_t>>(0);
    EventBus::HandlerId editor_closed_counter = 0;
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<VantoliWindow> window;
    VSTWindow* vst = nullptr;
};

TEST_F(MainWindowEqualizerDesktop, TheButtonInstallsTheEqualizerDockedBelowAndTheTrayAndARestartBringItBack) {
    ASSERT_EQ(chain_rows(), 0);
    const QString installed = eq_dir() + "/EqDef_x64.so";

    // An archive that is not the one the deployment names: refused, nothing installed or added.
    use_manager(deployment("other bytes"));
    {
        EqualizerListener listener;
        QTest::mouseClick(window->eq_vst_open_window_button, Qt::LeftButton);
        EXPECT_EQ(listener.questions, 1);
        ASSERT_EQ(listener.messages.size(), 1);
        EXPECT_TRUE(listener.messages[0].contains("Download failed")) << listener.messages[0].toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(installed));
    ASSERT_TRUE(tap->settle());
    EXPECT_TRUE(tap->with_opcode(VST_CMD_ADD_PLUGIN).empty());

    // The published one: asked, downloaded, checked, installed, added and opened docked.
    use_manager(deployment(zip));
    {
        EqualizerListener listener;
        QTest::mouseClick(window->eq_vst_open_window_button, Qt::LeftButton);
        EXPECT_EQ(listener.questions, 1);
        EXPECT_TRUE(listener.messages.isEmpty()) << listener.messages.join("\n").toStdString();
    }
    EXPECT_EQ(server.requests("/eq.zip").size(), 2u);
    EXPECT_EQ(whole_file_bytes(installed), editor_plugin);
    ASSERT_TRUE(test::run_gui_until([&] { return chain_rows() == 1; })) << effects_story();
    EXPECT_EQ(chain_path(0), installed);
    ASSERT_TRUE(tap->settle());
    EXPECT_EQ(tap->with_opcode(VST_CMD_ADD_PLUGIN).size(), 1u);
    const QString eq_id = chain_id(0);
    ASSERT_FALSE(eq_id.isEmpty());
    HostlingWindow* editor = nullptr;
    ASSERT_TRUE(test::run_gui_until([&] { return (editor = docked_editor(eq_id)) != nullptr; })) << editor_state(eq_id);
    // The default equaliser is as wide as the window it hangs under.
    EXPECT_EQ(editor->width(), window->width());
    editor->raise();
    ASSERT_TRUE(test::x_screen_settled());  // the raise and the plug-in's window drawn on the screen
    const QString dir = QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts");
    QDir().mkpath(dir);
    EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(dir + "/main_window_equalizer_docked.png"));

    // The listener closes it with its close button.
    ASSERT_NO_FATAL_FAILURE(close_and_check(editor, [&] { QTest::mouseClick(editor->pushButton_close, Qt::LeftButton); }));
    EXPECT_TRUE(window->hostling_window_ids().isEmpty());

    // With the equaliser in the chain the button opens its editor again, docked.
    QTest::mouseClick(window->eq_vst_open_window_button, Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return (editor = docked_editor(eq_id)) != nullptr; })) << editor_state(eq_id);
    ASSERT_TRUE(tap->settle());
    EXPECT_EQ(tap->with_opcode(VST_CMD_ADD_PLUGIN).size(), 1u);

    // Minimised to the tray: the editor closes with the window; shown again, it comes back docked.
    ASSERT_TRUE(window->tray->has_tray());
    ASSERT_NO_FATAL_FAILURE(close_and_check(editor, [&] { QTest::mouseClick(window->main_button_minimize, Qt::LeftButton); }));
    ASSERT_TRUE(test::run_gui_until([&] { return !window->isVisible(); }));
    EXPECT_TRUE(window->_tray_restore_pending);
    // The listener's click on the tray comes once the window manager has dealt with the minimise
    // and with the hide after it: withdrawn, neither normal nor iconic. A window shown while the
    // manager still works through the minimise is iconified again and goes back to the tray.
    const auto main_x_window = static_cast<std::uintptr_t>(window->winId());
    ASSERT_TRUE(test::run_gui_until([&] {
        const int state = test::x_wm_state(main_x_window);
        return state != 1 && state != 3;
    }));
    window->tray->show_main_window();
    ASSERT_TRUE(test::run_gui_until([&] { return (editor = docked_editor(eq_id)) != nullptr; })) << editor_state(eq_id);

    // A restart on the same home: the equaliser is still in the chain and its editor reopens
    // docked below the new window.
    stop();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(test::run_gui_until([&] { return (editor = docked_editor(eq_id)) != nullptr; })) << editor_state(eq_id);
    EXPECT_EQ(chain_id(0), eq_id);
    EXPECT_EQ(server.requests("/eq.zip").size(), 2u) << "the installed equaliser is not fetched again";
    EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(dir + "/main_window_equalizer_after_restart.png"));
    // Closing the chain window's plug-in by removing it closes its editor first, cleanly too.
    ASSERT_NO_FATAL_FAILURE(close_and_check(editor, [&] {
        vst->child<QTableWidget>("table_widget_processes")->setCurrentCell(0, 0);
        QTest::mouseClick(vst->child<QPushButton>("button_remove_selected_vst"), Qt::LeftButton);
    }));
    ASSERT_TRUE(test::run_gui_until([&] { return chain_rows() == 0; })) << effects_story();
}

}  // namespace
}  // namespace vantoli
