// The main window's equaliser button over a scripted default-equaliser source: with plug-ins in
// the chain it toggles the first one's editor window and docks it below the window; with an empty
// chain it adds what the source gives and opens that editor docked once the chain reports it,
// unless the listener changed the chain or the add failed first; it does nothing on every way
// there is nothing to add.

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "support/desktop_widgets.h"
#include "support/qt_printers.h"
#include "vantoli/ui/windows/base_main_window.h"
#include "vantoli/ui/windows/default_equalizer_source.h"
#include "vantoli/ui/windows/hostling_window.h"
#include "vantoli/ui/windows/vst_window.h"

namespace vantoli {
namespace {

QVariant chain_item(const char* id, const char* name, const char* path) {
    return QVariant(QVariantList{QString::fromLatin1(id), QString::fromLatin1(name), QString::fromLatin1(path)});
}

HostlingInfo record(const QString& path, bool valid = true) {
    return HostlingInfo(QStringLiteral("EqDef_x64"), path, std::nullopt, std::nullopt, QStringLiteral("EQ"), false, 0.0,
                        valid);
}

// Answers as scripted; `during` runs while the "dialogs" are open, as the listener's time there.
struct ScriptedSource : DefaultEqualizerSource {
    std::optional<HostlingInfo> answer;
    std::function<void()> during;
    int asked = 0;
    std::optional<HostlingInfo> get_default_plugin() override {
        ++asked;
        if (during) during();
        return answer;
    }
};

struct EqFixture {
    EqFixture() : main(std::make_unique<Main_Window>("x")) {
        main->settings->clear();
        main->setGeometry(100, 80, 900, 600);
        main->show();
        vst = main->vst_window();
        QObject::connect(vst, &VSTWindow::command, [this](const QString& c, const QVariantMap& a) { sent.emplace_back(c, a); });
    }
    ~EqFixture() { main->settings->clear(); }
    void press() { QTest::mouseClick(main->eq_vst_open_window_button, Qt::LeftButton); }
    std::vector<QVariantMap> adds() const {
        std::vector<QVariantMap> out;
        for (const auto& [cmd, args] : sent)
            if (cmd == "CMD_VST_ADD_PLUGIN") out.push_back(args);
        return out;
    }
    QPoint anchor() const { return QPoint(main->geometry().left(), main->geometry().bottom()); }
    // The editor window of `id` stands docked at the window's bottom-left corner.
    bool docked_below(const QString& id) const {
        HostlingWindow* w = main->hostling_window(id);
        return w && w->pos() == anchor() && w->_is_docked && w->_dock_side == QStringLiteral("bottom");
    }
    int current_chain_row() const { return vst->child<QTableWidget>("table_widget_processes")->currentRow(); }
    // The main window's poll timers still waiting (its frame's and docking's own timers aside).
    int polls() const {
        int n = 0;
        for (QTimer* t : main->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly))
            n += t->isActive() && t != main->_cursor_track_timer && t != main->_resize_end_timer &&
                 t != main->_dock_motion_debounce;
        return n;
    }

    std::unique_ptr<Main_Window> main;
    VSTWindow* vst = nullptr;
    std::vector<std::pair<QString, QVariantMap>> sent;
};

TEST(MainWindowEqualizer, WithAChainTheButtonTogglesTheFirstPluginsWindowDockedBelowTheWindow) {
    EqFixture f;
    ScriptedSource source;
    f.main->eq_def_manager = &source;
    f.vst->set_chain_items({chain_item("g", "Gain", "/p/gain.so"), chain_item("e", "EqDef", "/p/eq.so")});
    f.vst->child<QTableWidget>("table_widget_processes")->setCurrentCell(1, 0);

    f.press();
    EXPECT_EQ(f.current_chain_row(), 0);
    EXPECT_EQ(f.main->hostling_window_ids(), QStringList{"g"});
    ASSERT_TRUE(test::run_gui_until([&] { return f.docked_below("g"); }));
    EXPECT_EQ(source.asked, 0);

    // Registered but hidden (its editor has not reported a size yet): shown, with its docking.
    HostlingWindow* g = f.main->hostling_window("g");
    ASSERT_FALSE(g->isVisible());
    f.press();
    EXPECT_TRUE(g->isVisible());
    EXPECT_FALSE(f.main->_dock_timers.value("g").isNull());

    // Visible: the button closes it, and its docking ends with it.
    f.press();
    EXPECT_TRUE(f.main->hostling_window_ids().isEmpty());
    EXPECT_FALSE(f.main->_dock_timers.contains("g"));
    ASSERT_TRUE(test::run_gui_until([&] { return f.polls() == 0; }));
    EXPECT_TRUE(f.main->hostling_window_ids().isEmpty());
    EXPECT_TRUE(f.adds().empty());
}

// An empty chain, and nothing to add: nothing is sent and no window opens.
TEST(MainWindowEqualizer, WithAnEmptyChainNothingIsAddedWhenTheSourceGivesNothingUsable) {
    struct Case {
        const char* name;
        bool has_source;
        std::optional<HostlingInfo> answer;
        bool chain_fills_meanwhile;
    };
    const Case cases[] = {
        {"no source", false, record("/p/eq.so"), false},
        {"the listener cancelled", true, std::nullopt, false},
        {"download failed", true, record(QString(), false), false},
        {"valid but no path", true, record("   "), false},
        {"the chain filled while the dialogs were open", true, record("/p/eq.so"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EqFixture f;
        ScriptedSource source;
        source.answer = c.answer;
        if (c.chain_fills_meanwhile)
            source.during = [&] { f.vst->set_chain_items({chain_item("g", "Gain", "/p/gain.so")}); };
        if (c.has_source) f.main->eq_def_manager = &source;
        f.press();
        EXPECT_EQ(source.asked, c.has_source ? 1 : 0);
        EXPECT_TRUE(f.adds().empty());
        EXPECT_TRUE(f.main->hostling_window_ids().isEmpty());
    }
}

TEST(MainWindowEqualizer, AnAddedEqualizerOpensDockedOnceTheChainReportsItsPath) {
    EqFixture f;
    ScriptedSource source;
    source.answer = record(" /Data/Hostlings/EqDef_x64.so ");
    f.main->eq_def_manager = &source;
    f.press();
    // Sent once, as the source gave it.
    ASSERT_EQ(f.adds().size(), 1u);
    EXPECT_EQ(f.adds()[0], (QVariantMap{{"PATH", " /Data/Hostlings/EqDef_x64.so "}}));
    // The report comes a while later, another plug-in first: the path names the equaliser,
    // whatever its letter case and blanks; row 0 is still the current one.
    QTimer::singleShot(400, f.main.get(), [&] {
        f.vst->set_chain_items({chain_item("g", "Gain", "/p/gain.so"),
                                chain_item("e1", "EqDef_x64.so", "/data/hostlings/EQDEF_x64.so")});
    });
    ASSERT_TRUE(test::run_gui_until([&] { return f.docked_below("e1"); }));
    EXPECT_EQ(f.main->hostling_window_ids(), QStringList{"e1"});
    EXPECT_EQ(f.current_chain_row(), 0);
    ASSERT_TRUE(test::run_gui_until([&] { return f.polls() == 0; }));
    EXPECT_EQ(f.adds().size(), 1u);
}

// The intent the press leaves: a report without its path (another plug-in came first) keeps it
// waiting, for as long as the load takes; the listener's next change of the chain, or an effects
// error, drops it, and the equaliser's later report then opens nothing. A second press while it
// waits adds nothing more.
TEST(MainWindowEqualizer, TheEqualizerOpensWhenItsPathComesUnlessTheChainChangedOrTheAddFailed) {
    struct Case {
        const char* name;
        std::function<void(EqFixture&)> meanwhile;
        bool opens;
    };
    const Case cases[] = {
        {"another plug-in reported first",
         [](EqFixture& f) {
             f.vst->set_chain_items({chain_item("g", "Gain", "/p/gain.so")});
             EXPECT_TRUE(f.main->hostling_window_ids().isEmpty());
         },
         true},
        {"a second press", [](EqFixture& f) { f.press(); }, true},
        {"the listener clears the chain",
         [](EqFixture& f) { f.vst->child<QPushButton>("button_remove_all_vst")->click(); },
         false},
        {"the listener moves a plug-in",
         [](EqFixture& f) { f.vst->child<QPushButton>("button_vst_up_in_chain")->click(); },
         false},
        {"the add failed",
         [](EqFixture& f) {
             bool answered = false, shown = false;
             test::with_next_message_box([&](QMessageBox* box) {
                 shown = box->text() == "VST plugin file not found: /p/eq.so";
                 box->accept();
                 answered = true;
             });
             f.vst->show_error("VST plugin file not found: /p/eq.so");
             // The box opens without a loop of its own: the listener's answer comes from the
             // event loop, once the box is up.
             ASSERT_TRUE(test::run_gui_until([&] { return answered; }));
             EXPECT_TRUE(shown);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EqFixture f;
        ScriptedSource source;
        source.answer = record("/p/eq.so");
        f.main->eq_def_manager = &source;
        f.press();
        ASSERT_EQ(f.adds().size(), 1u);
        c.meanwhile(f);
        // No timer waits for the report: it may come as late as the plug-in's load takes.
        EXPECT_EQ(f.polls(), 0);
        QVariantList chain{chain_item("e", "EqDef", "/p/eq.so")};
        if (!f.vst->_chain_items.isEmpty()) chain.prepend(f.vst->_chain_items.first());
        f.vst->set_chain_items(chain);
        if (c.opens) {
            ASSERT_TRUE(test::run_gui_until([&] { return f.docked_below("e"); }));
            EXPECT_EQ(f.main->hostling_window_ids(), QStringList{"e"});
        } else {
            EXPECT_TRUE(f.main->hostling_window_ids().isEmpty());
        }
        EXPECT_EQ(f.adds().size(), 1u);
        EXPECT_EQ(source.asked, 1);
    }
}

}  // namespace
}  // namespace vantoli
