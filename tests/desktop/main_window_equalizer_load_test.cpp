// The equaliser button of the real window, wired to the real services in this test's private
// home, while the equaliser it adds is still loading: the editor test plug-in stands for it, and
// its load waits at the plug-in's gate until the test opens it, for as long as the test wants
// (no sleep decides how long). The window answers the listener's real clicks (xdotool) all the
// while and opens the editor docked below once the equaliser reaches the chain; the listener's
// change of the chain during the load, or an add that fails (shown by the chain window), leaves
// the equaliser's later arrival opening nothing.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "support/bus_tap.h"
#include "support/desktop_app_window.h"
#include "support/desktop_widgets.h"
#include "support/vst_fixtures.h"
#include "support/xdotool.h"
#include "support/xvfb.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/ui/windows/default_equalizer_source.h"
#include "vantoli/ui/windows/hostling_window.h"
#include "vantoli/ui/windows/main_window.h"
#include "vantoli/ui/windows/vst_window.h"

namespace vantoli {
namespace {

// The installed default equaliser at `path`, as the manager gives it without asking.
struct InstalledEqualizer : DefaultEqualizerSource {
    QString path;
    int asked = 0;
    std::optional<HostlingInfo> get_default_plugin() override {
        ++asked;
        return HostlingInfo(QStringLiteral("EqDef_x64"), path, std::nullopt, std::nullopt,
                            QStringLiteral("EQ"), false, 0.0, true);
    }
};

class EqualizerLoadDesktop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::use_test_audio(); }
    void SetUp() override {
        ASSERT_TRUE(test::have_xdotool())
            << "xdotool is missing; scripts/install-deps.sh installs it";
        // No chain stored by an earlier test.
        test::wipe_program_home();
        ASSERT_TRUE(dir.isValid());
        // The editor plug-in under the default equaliser's name, a library of its own.
        eq_path = dir.filePath("EqDef_x64.so");
        test::copy_vst_fixture("vst_editor", dir.path(), "EqDef_x64.so");
        eq = std::make_unique<test::FixtureLib>(eq_path.toStdString());
        source.path = eq_path;
        app = std::make_unique<test::DesktopAppWindow>(QSize(860, 480), QStringLiteral("eq-load"));
        ASSERT_TRUE(app->started);
        app->window->eq_def_manager = &source;
        vst = app->window->vst_window();
        ASSERT_TRUE(test::run_gui_until(
            [&] { return !app->tap->with_opcode(VST_EV_STATE_CHANGED).empty(); }));
        ASSERT_TRUE(reported_chain().isEmpty());
    }
    void TearDown() override {
        // A gate left closed would hold the quit's release of the plug-ins.
        if (eq) eq->set_gate(false);
        if (app) app->quit();
        app.reset();
        test::wipe_program_home();
    }

    VantoliWindow& window() const { return *app->window; }
    std::size_t adds() const { return app->tap->with_opcode(VST_CMD_ADD_PLUGIN).size(); }
    int chain_rows() const { return test::effects_chain_rows(vst); }
    QVariantList reported_chain() const { return test::reported_effects_chain(*app->tap); }
    QString eq_id() const {
        for (const QVariant& item : reported_chain()) {
            const QVariantList t = item.toList();
            if (t.value(2).toString() == eq_path) return t.value(0).toString();
        }
        return QString();
    }
    // The equaliser's editor window, its editor open inside it, docked at the window's bottom-left.
    HostlingWindow* docked_editor(const QString& id) const {
        HostlingWindow* w = window().hostling_window(id);
        const QPoint anchor(window().geometry().left(), window().geometry().bottom());
        if (!w || !w->isVisible() || !w->_editor_opened || w->pos() != anchor) return nullptr;
        if (!w->_is_docked || w->_dock_side != QStringLiteral("bottom")) return nullptr;
        return test::x_children_of(static_cast<std::uintptr_t>(w->get_editor_hwnd())).empty()
                   ? nullptr
                   : w;
    }
    // The listener presses the equaliser button; the equaliser's load is then under way, held at
    // its gate, while this thread goes on running the window's events.
    void press_while_the_load_waits() {
        eq->set_gate(true);
        const int entered = eq->gate_entered();
        ASSERT_TRUE(test::xdotool_click(window().eq_vst_open_window_button));
        ASSERT_TRUE(test::run_gui_until([&] { return eq->gate_entered() > entered; }));
    }
    // The chain window, shown by the listener's click on its button while the equaliser loads.
    void open_chain_window() {
        ASSERT_TRUE(test::xdotool_click(window().vst_open_window_button));
        ASSERT_TRUE(test::run_gui_until([&] { return vst->isVisible(); }));
        vst->move(window().geometry().right() - vst->width(), window().y() + 40);
        ASSERT_TRUE(test::wait_exposed(vst));
    }

    QTemporaryDir dir;
    QString eq_path;
    std::unique_ptr<test::FixtureLib> eq;
    InstalledEqualizer source;
    std::unique_ptr<test::DesktopAppWindow> app;
    VSTWindow* vst = nullptr;
};

TEST_F(EqualizerLoadDesktop,
       AnEqualizerThatLoadsLongOpensDockedOnArrivalAndTheWindowAnswersMeanwhile) {
    ASSERT_NO_FATAL_FAILURE(press_while_the_load_waits());
    // The window takes the listener's clicks while the plug-in loads: a second press adds no
    // second equaliser, and the chain window opens.
    ASSERT_TRUE(test::xdotool_click(window().eq_vst_open_window_button));
    ASSERT_NO_FATAL_FAILURE(open_chain_window());
    ASSERT_TRUE(app->tap->settle());
    EXPECT_EQ(adds(), 1u);
    EXPECT_EQ(source.asked, 1);
    EXPECT_EQ(chain_rows(), 0);
    EXPECT_TRUE(reported_chain().isEmpty());
    EXPECT_TRUE(window().hostling_window_ids().isEmpty());

    eq->set_gate(false);
    ASSERT_TRUE(test::run_gui_until([&] { return !eq_id().isEmpty(); }));
    HostlingWindow* editor = nullptr;
    ASSERT_TRUE(test::run_gui_until([&] { return (editor = docked_editor(eq_id())) != nullptr; }));
    // The load never held the thread the window runs on: the gate was opened, not outwaited.
    EXPECT_EQ(eq->gate_timeouts(), 0);
    EXPECT_EQ(adds(), 1u);
    editor->raise();
    const QString shots = QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts");
    QDir().mkpath(shots);
    EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(
        shots + "/main_window_equalizer_after_long_load.png"));
}

TEST_F(EqualizerLoadDesktop, TheListenersChangeOfTheChainDuringTheLoadLeavesTheEqualizerClosed) {
    ASSERT_NO_FATAL_FAILURE(press_while_the_load_waits());
    ASSERT_NO_FATAL_FAILURE(open_chain_window());
    // The listener clears the chain while the equaliser is still on its way, and closes the
    // chain window.
    ASSERT_TRUE(test::xdotool_click(vst->child<QPushButton>("button_remove_all_vst")));
    ASSERT_TRUE(test::xdotool_click(vst->pushButton_close));
    ASSERT_TRUE(test::run_gui_until([&] { return !vst->isVisible(); }));
    eq->set_gate(false);
    // Handling the report that brings the equaliser is where its editor would have opened.
    ASSERT_TRUE(test::run_gui_until([&] { return !eq_id().isEmpty(); }));
    EXPECT_TRUE(window().hostling_window_ids().isEmpty());
    EXPECT_EQ(eq->gate_timeouts(), 0);
    // The button now finds the equaliser in the chain and opens it, as it does any first plug-in.
    ASSERT_TRUE(test::xdotool_click(window().eq_vst_open_window_button));
    ASSERT_TRUE(test::run_gui_until([&] { return docked_editor(eq_id()) != nullptr; }));
    EXPECT_EQ(adds(), 1u);
}

TEST_F(EqualizerLoadDesktop, AFailedAddIsShownAndTheSamePathArrivingLaterOpensNothing) {
    // The manager names a file that is not there (yet).
    source.path = dir.filePath("Missing/EqDef_x64.so");
    QString shown;
    test::on_next_modal<QMessageBox>([&](QMessageBox* box) {
        shown = box->text();
        box->accept();
    });
    ASSERT_TRUE(test::xdotool_click(window().eq_vst_open_window_button));
    ASSERT_TRUE(test::run_gui_until([&] { return !shown.isEmpty(); }));
    EXPECT_EQ(shown, "VST plugin file not found: " + source.path);
    EXPECT_EQ(adds(), 1u);

    // The file comes, and another interface adds it: the chain reports the equaliser's path,
    // and no editor opens for the button's failed add.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("Missing")));
    test::copy_vst_fixture("vst_editor", dir.filePath("Missing"), "EqDef_x64.so");
    app->bus->post(
        BusMessage(T_TRANSPORT, VST_CMD_ADD_PLUGIN, QVariantList{source.path, -1}, 0, 0, T_UI));
    ASSERT_TRUE(test::run_gui_until([&] { return chain_rows() == 1; }));
    EXPECT_EQ(reported_chain().value(0).toList().value(2).toString(), source.path);
    EXPECT_TRUE(window().hostling_window_ids().isEmpty());
    // Nothing still waits to open it: the button finds it first in the chain and opens its editor
    // (a toggle, which would close one a late wait had opened).
    const QString id = reported_chain().value(0).toList().value(0).toString();
    ASSERT_TRUE(test::xdotool_click(window().eq_vst_open_window_button));
    ASSERT_TRUE(test::run_gui_until([&] { return docked_editor(id) != nullptr; }));
    EXPECT_EQ(adds(), 2u) << "the button's failed add and the other interface's, nothing more";
}

}  // namespace
}  // namespace vantoli
