// The main window's plug-in editor windows as the effects chain window drives them: opening by
// id (a toggle), the commands each window sends on the chain window's signal, closes by the
// program and by the listener, the reconciliation with a new chain, and presets.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTableWidget>
#include <QTest>
#include <memory>

#include "support/desktop_widgets.h"
#include "support/qt_printers.h"
#include "vantoli/ui/abstract/vst_abstract_view.h"
#include "vantoli/ui/windows/base_main_window.h"
#include "vantoli/ui/windows/hostling_window.h"
#include "vantoli/ui/windows/vst_window.h"

namespace vantoli {
namespace {

using Commands = std::vector<std::pair<QString, QVariantMap>>;

QVariant item(const char* id, const char* name) {
    return QVariant(QVariantList{QString::fromLatin1(id), QString::fromLatin1(name), QStringLiteral("/p/x.so")});
}

struct EditorsFixture {
    EditorsFixture() : main(std::make_unique<Main_Window>("x")) {
        main->settings->clear();
        main->setGeometry(100, 80, 900, 600);
        vst = main->vst_window();
        QObject::connect(vst, &VSTWindow::command, [this](const QString& c, const QVariantMap& a) { sent.emplace_back(c, a); });
    }
    ~EditorsFixture() { main->settings->clear(); }
    Commands take() { return std::exchange(sent, {}); }
    QStringList names(const Commands& cs) const {
        QStringList out;
        for (const auto& c : cs) out << c.first;
        return out;
    }

    std::unique_ptr<Main_Window> main;
    VSTWindow* vst = nullptr;
    Commands sent;
};

TEST(MainWindowEditors, OpeningCreatesAHiddenNamedWindowAndAsksForPresetsThenTheEditorOnce) {
    EditorsFixture f;
    f.vst->set_chain_items({item("a", "Gain"), item("b", "")});
    f.take();
    f.main->show_plugin_window_by_id(" a ");
    HostlingWindow* w = f.main->hostling_window("a");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->label_title->text(), "VANTOLI - Gain");
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(w->_auto_center_pending);  // nothing stored: centred once its size is known
    EXPECT_EQ(w->pos(), f.main->geometry().center());
    ASSERT_TRUE(test::run_gui_until([&] { return f.sent.size() >= 2; }));
    const Commands sent = f.take();
    ASSERT_EQ(f.names(sent), (QStringList{"CMD_VST_LIST_PRESETS", "CMD_VST_OPEN_EDITOR"}));
    EXPECT_EQ(sent[0].second, (QVariantMap{{"plugin_id", "a"}}));
    EXPECT_EQ(sent[1].second.value("plugin_id"), "a");
    EXPECT_EQ(sent[1].second.value("hwnd").toLongLong(), w->get_editor_hwnd());
    EXPECT_GT(w->get_editor_hwnd(), 0);
    EXPECT_TRUE(w->_editor_open_requested);
    // The reconciliation asks no second time while the request is under way.
    f.main->update_hostlings_windows_list();
    EXPECT_TRUE(f.take().empty());

    // An id outside the chain still opens, named "VST"; an empty id does nothing.
    f.main->show_plugin_window_by_id("zz");
    ASSERT_NE(f.main->hostling_window("zz"), nullptr);
    EXPECT_EQ(f.main->hostling_window("zz")->label_title->text(), "VANTOLI - VST");
    f.main->show_plugin_window_by_id("  ");
    EXPECT_EQ(f.main->hostling_window_ids(), (QStringList{"a", "zz"}));
}

TEST(MainWindowEditors, EachCloseSendsOneCloseCommandWithItsCorrelationAndForgetsTheWindow) {
    EditorsFixture f;
    f.vst->set_chain_items({item("a", "Gain"), item("b", "Comp")});
    f.main->show_plugin_window_by_id("a");
    f.main->show_plugin_window_by_id("b");
    f.take();

    // Opening an open id closes it (correlation 0); the programmatic close's own close notice
    // sends nothing more.
    QPointer<HostlingWindow> a = f.main->hostling_window("a");
    a->move(210, 220);
    f.main->show_plugin_window_by_id("a");
    EXPECT_EQ(f.take(), (Commands{{"CMD_VST_CLOSE_EDITOR", {{"plugin_id", "a"}, {"corr_id", 0}}}}));
    EXPECT_EQ(f.main->hostling_window("a"), nullptr);
    EXPECT_EQ(f.main->settings->value("plugin_window_pos_a").toPoint(), QPoint(210, 220));
    EXPECT_FALSE(f.main->settings->value("plugin_window_docked_a").toBool());
    // Reopened where it was, not centred.
    f.main->show_plugin_window_by_id("a");
    EXPECT_EQ(f.main->hostling_window("a")->pos(), QPoint(210, 220));
    EXPECT_FALSE(f.main->hostling_window("a")->_auto_center_pending);
    f.take();

    // The chain window's removal passes its correlation id through.
    f.main->close_plugin_window_by_id("b", 7);
    EXPECT_EQ(f.take(), (Commands{{"CMD_VST_CLOSE_EDITOR", {{"plugin_id", "b"}, {"corr_id", 7}}}}));
    f.main->close_plugin_window_by_id("b", 8);  // no window: nothing
    EXPECT_TRUE(f.take().empty());

    // The listener closing a window: one close command with correlation 0.
    f.main->hostling_window("a")->close();
    EXPECT_EQ(f.take(), (Commands{{"CMD_VST_CLOSE_EDITOR", {{"plugin_id", "a"}, {"corr_id", 0}}}}));
    EXPECT_TRUE(f.main->hostling_window_ids().isEmpty());
}

TEST(MainWindowEditors, TheReconciliationClosesWindowsOfPluginsThatLeftAndPresetsReachTheirWindow) {
    EditorsFixture f;
    f.vst->set_chain_items({item("a", "Gain"), item("b", "Comp")});
    f.main->show_plugin_window_by_id("a");
    f.main->show_plugin_window_by_id("b");
    f.take();
    // A new chain without b: the chain window stores it, the main window closes b's window and
    // asks for a's editor, which has not been asked for yet.
    f.vst->set_chain_items({item("a", "Gain")});
    const Commands sent = f.take();
    ASSERT_EQ(f.names(sent), (QStringList{"CMD_VST_CLOSE_EDITOR", "CMD_VST_OPEN_EDITOR"}));
    EXPECT_EQ(sent[0].second, (QVariantMap{{"plugin_id", "b"}, {"corr_id", 0}}));
    EXPECT_EQ(sent[1].second.value("plugin_id"), "a");
    EXPECT_EQ(f.main->hostling_window_ids(), QStringList{"a"});

    f.main->update_plugin_window_presets("b", {"X"}, std::nullopt);  // no window: nothing
    f.vst->on_presets(" a ", "Warm", {"Warm", "Cold"});
    QComboBox* combo = f.main->hostling_window("a")->_preset_combo;
    EXPECT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->currentText(), "Warm");
    // A choice in the window goes out as the apply command.
    combo->setCurrentIndex(2);
    EXPECT_EQ(f.take(), (Commands{{"CMD_VST_APPLY_PRESET", {{"plugin_id", "a"}, {"preset_name", "Cold"}}}}));

    // A chain state that holds nothing closes every window.
    f.vst->set_chain_items({});
    EXPECT_TRUE(f.main->hostling_window_ids().isEmpty());
}

// A closed editor window stays, hidden, until the effects layer reports its plug-in's editor
// closed (the plug-in may use the native container until then), or for two seconds when no
// report comes; reports pair with closes in the order they were sent.
TEST(MainWindowEditors, AClosedWindowWaitsHiddenForItsEditorToCloseBeforeItGoes) {
    EditorsFixture f;
    f.vst->set_chain_items({item("a", "Gain"), item("b", "Comp")});
    VstAbstractView view(*f.main);
    f.main->show_plugin_window_by_id("a");
    QPointer<HostlingWindow> first = f.main->hostling_window("a");
    first->show();
    f.main->close_plugin_window_by_id("a", 0);
    // A second window of the same plug-in, closed by the listener this time.
    f.main->show_plugin_window_by_id("a");
    QPointer<HostlingWindow> second = f.main->hostling_window("a");
    second->show();
    second->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->isVisible());
    EXPECT_FALSE(second->isVisible());
    EXPECT_TRUE(f.main->hostling_window_ids().isEmpty());

    view.on_editor_closed("b", 0);  // no closed window of that plug-in: nothing
    view.on_editor_closed(" a ", 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
    ASSERT_TRUE(second);
    view.on_editor_closed("a", 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(second);

    // No report at all (the plug-in left the chain before its editor closed): the window goes
    // after its wait.
    f.main->show_plugin_window_by_id("b");
    QPointer<HostlingWindow> unanswered = f.main->hostling_window("b");
    f.main->close_plugin_window_by_id("b", 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(unanswered);
    ASSERT_TRUE(test::run_gui_until([&] { return unanswered.isNull(); }));
    EXPECT_TRUE(f.main->_closing_editor_windows.isEmpty());
}

// A start reopens the windows the settings list as soon as a chain report holds their plug-ins;
// values that name no window open none.
TEST(MainWindowEditors, StoredWindowsReopenAsTheirPluginsReachTheChainAndJunkOpensNone) {
    const QString ini_path = Main_Window("x").settings->fileName();
    QDir().mkpath(QFileInfo(ini_path).absolutePath());
    struct Case {
        const char* name;
        QByteArray ini;
        QStringList first;   // open after the restore, with only a in the chain
        QStringList second;  // open after the chain reports a and b
    };
    const Case cases[] = {
        {"two ids, one of them later", "plugin_windows_opened=a, b\n", {"a"}, {"a", "b"}},
        {"one id, stored as its bare text", "plugin_windows_opened=\" b \"\n", {}, {"b"}},
        {"a number", "plugin_windows_opened=5\n", {}, {}},
        {"a stored integer", "plugin_windows_opened=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\0*)\n", {}, {}},
        {"a point", "plugin_windows_opened=@Point(1 2)\n", {}, {}},
        {"ids of no plug-in and blanks", "plugin_windows_opened=1, zz, \" \", \n", {}, {}},
        {"nothing", "plugin_windows_opened=@Invalid()\n", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            QFile file(ini_path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("[General]\n" + c.ini);
        }
        Main_Window main("x");
        VSTWindow* vst = main.vst_window();
        Commands sent;
        QObject::connect(vst, &VSTWindow::command, [&](const QString& cmd, const QVariantMap& a) { sent.emplace_back(cmd, a); });
        vst->set_chain_items({item("a", "Gain")});
        main.restore_plugin_windows();
        EXPECT_EQ(main.hostling_window_ids(), c.first);
        vst->set_chain_items({item("a", "Gain"), item("b", "Comp")});
        EXPECT_EQ(main.hostling_window_ids(), c.second);
        if (c.second.isEmpty()) {
            EXPECT_TRUE(sent.empty());
        }
        // A pending id already open is dropped, not toggled closed by a later report.
        vst->set_chain_items({item("a", "Gain"), item("b", "Comp")});
        EXPECT_EQ(main.hostling_window_ids(), c.second);
        main.settings->clear();
    }
    QFile::remove(ini_path);
}

}  // namespace
}  // namespace vantoli
