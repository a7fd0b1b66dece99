// The effects chain window, facade and adapter over a real bus: the chain window's buttons and
// command signal become the effects requests to the transport, with the selected row standing in
// where a command names no plug-in, and the effects events reach the chain window.

#include "vantoli/ui_bindings/qt/vst_adapter.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <algorithm>

#include "desktop_window_fixture.h"
#include "support/qt_printers.h"
#include "support/recording_vst_host.h"
#include "vantoli/ui/abstract/vst_abstract_view.h"
#include "vantoli/ui/windows/vst_window.h"

namespace vantoli {
namespace {

using test::DesktopWiring;

class VstTestWindow : public test::TestWindow {
public:
    VstTestWindow() {
        // The host comes first because the chain window is constructed on it.
        host = new test::RecordingVstHost(&window);
        vst = new VSTWindow(host);
    }
    VSTWindow* vst_window() override { return vst; }

    test::RecordingVstHost* host = nullptr;
    VSTWindow* vst = nullptr;
};

// Builds the chain as the effects events carry it: for b, the row is b, Gain b, /plugins/b.so.
// Each row is wrapped in a QVariant because streaming a plain list into a list would append its
// elements instead of nesting it.
QVariant chain(std::initializer_list<const char*> ids) {
    QVariantList items;
    for (const char* id : ids)
        items << QVariant(QVariantList{QString::fromLatin1(id), QStringLiteral("Gain %1").arg(id),
                                       QStringLiteral("/plugins/%1.so").arg(id)});
    return QVariant(items);
}

// Sends chain events and window commands through the full wiring and collects what reaches the
// transport. The tables and buttons are looked up by object name, so a renamed widget breaks these
// helpers.
struct VstAdapterTest : ::testing::Test {
    DesktopWiring<VstTestWindow> w;
    VSTWindow* vst() { return w.win.vst; }
    QTableWidget* chain_table() { return vst()->child<QTableWidget>("table_widget_processes"); }
    QTableWidget* scan_table() { return vst()->child<QTableWidget>("table_widget_plugins"); }
    QPushButton* button(const char* name) { return vst()->child<QPushButton>(name); }
    // Each test starts with plug-ins a, b and c in rows 0 to 2. The call to sent() drops whatever
    // was posted up to then, so it is not counted in the test.
    void SetUp() override { w.deliver(VST_EV_STATE_CHANGED, QVariantList{chain({"a", "b", "c"})}); sent(); }
    // Emits the chain window's own signal, so a command takes the same way as one raised by the
    // window, without needing a button for it.
    void command(const char* cmd, const QVariantMap& args = {}) {
        Q_EMIT vst()->command(QString::fromLatin1(cmd), args);
    }
    std::vector<BusMessagePtr> sent() {
        w.settle();
        // Only opcodes from 1100 to 1149 are kept, so other transport requests from the window do
        // not disturb the counts.
        auto all = w.tap->matching([](const BusMessage& m) { return m.target == T_TRANSPORT && m.opcode >= 1100 && m.opcode < 1150; });
        std::vector<BusMessagePtr> out(all.begin() + static_cast<long>(_seen), all.end());
        _seen = all.size();
        return out;
    }
    std::size_t _seen = 0;
};

TEST_F(VstAdapterTest, CommandsBecomeEffectsRequestsWithTheSelectedRowWhereNoneIsNamed) {
    // One command with its arguments, the row made current beforehand and the exact requests it
    // must cause; an empty expected list means that nothing may be sent.
    struct Case {
        const char* cmd;
        QVariantMap args;
        int selected;  // chain row selected first, -1 none
        std::vector<std::tuple<std::int64_t, QVariantList, std::int64_t>> expected;  // opcode, payload, corr
    };
    // A blank plug-in id counts as none, so removing with two spaces and row 1 current removes b.
    // Moving up from row 2 asks for position 1, and from row 0 nothing is sent; moving down from
    // row 2 asks for 3, past the last row. Opening an editor needs a usable hwnd: missing, text
    // and 1 all send nothing. Closing an editor ignores the current row, while the rectangle query
    // uses it. Listing presets without an id sends an empty one even with row 1 current.
    const std::vector<Case> cases{
        {"CMD_VST_REQUEST_STATE", {}, -1, {{VST_CMD_REQUEST_STATE, {}, 0}, {VST_CMD_SCAN_REQUEST_CACHED, {}, 0}}},
        {"CMD_VST_ADD_PLUGIN", {{"PATH", "/plugins/gain.so"}}, -1, {{VST_CMD_ADD_PLUGIN, {"/plugins/gain.so", -1}, 0}}},
        {"CMD_VST_ADD_PLUGIN", {}, -1, {{VST_CMD_ADD_PLUGIN, {"", -1}, 0}}},
        {"CMD_VST_REMOVE_SELECTED", {{"plugin_id", "  "}}, 1, {{VST_CMD_REMOVE_PLUGIN, {"b"}, 0}}},
        {"CMD_VST_REMOVE_SELECTED", {{"plugin_id", "c"}}, -1, {{VST_CMD_REMOVE_PLUGIN, {"c"}, 0}}},
        {"CMD_VST_REMOVE_SELECTED", {}, -1, {}},
        {"CMD_VST_MOVE_UP", {}, 0, {}},
        {"CMD_VST_MOVE_UP", {}, -1, {}},
        {"CMD_VST_MOVE_DOWN", {}, -1, {}},
        {"CMD_VST_MOVE_UP", {}, 2, {{VST_CMD_MOVE_PLUGIN, {"c", 1}, 0}}},
        {"CMD_VST_MOVE_DOWN", {}, 2, {{VST_CMD_MOVE_PLUGIN, {"c", 3}, 0}}},
        {"CMD_VST_OPEN_EDITOR", {{"plugin_id", ""}, {"hwnd", 4242}}, 0, {{VST_CMD_OPEN_EDITOR, {"a", 4242}, 0}}},
        {"CMD_VST_OPEN_EDITOR", {{"plugin_id", "b"}}, 0, {}},
        {"CMD_VST_OPEN_EDITOR", {{"plugin_id", "b"}, {"hwnd", "window"}}, 0, {}},
        {"CMD_VST_OPEN_EDITOR", {{"hwnd", 1}}, 0, {}},
        {"CMD_VST_CLOSE_EDITOR", {{"plugin_id", "b"}}, -1, {{VST_CMD_CLOSE_EDITOR, {"b"}, 0}}},
        {"CMD_VST_CLOSE_EDITOR", {{"plugin_id", "b"}, {"corr_id", 7}}, -1, {{VST_CMD_CLOSE_EDITOR, {"b"}, 7}}},
        {"CMD_VST_CLOSE_EDITOR", {}, 1, {}},
        {"CMD_VST_QUERY_EDITOR_RECT", {}, 1, {{VST_CMD_QUERY_EDITOR_RECT, {"b"}, 0}}},
        {"CMD_VST_LIST_PRESETS", {}, 1, {{VST_CMD_LIST_PRESETS, {""}, 0}}},
        {"CMD_VST_SAVE_PRESET", {{"plugin_id", "a"}, {"preset_name", "Warm"}}, -1, {{VST_CMD_SAVE_PRESET, {"a", "Warm"}, 0}}},
        {"CMD_VST_APPLY_PRESET", {{"plugin_id", "a"}, {"preset_name", "Warm"}}, -1, {{VST_CMD_APPLY_PRESET, {"a", "Warm"}, 0}}},
        {"CMD_VST_DELETE_PRESET", {{"plugin_id", "a"}, {"preset_name", "Warm"}}, -1, {{VST_CMD_DELETE_PRESET, {"a", "Warm"}, 0}}},
        {"CMD_VST_RESCAN", {}, -1, {{VST_CMD_SCAN_START, {QVariant(QVariantList{})}, 0}}},
        {"CMD_VST_EDIT_SCAN_PATHS", {}, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " row " + std::to_string(c.selected));
        // Set for every case, so no selection carries over from the one before; row -1 leaves the
        // table without a current cell.
        chain_table()->setCurrentCell(c.selected, 0);
        command(c.cmd, c.args);
        const auto got = sent();
        // Checked before the loop because the loop indexes the expected list by the number of
        // messages received.
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i]->opcode, std::get<0>(c.expected[i]));
            EXPECT_EQ(got[i]->payload.toList(), std::get<1>(c.expected[i]));
            EXPECT_EQ(got[i]->corr_id, std::get<2>(c.expected[i]));
        }
    }
    // The buttons that carry their command.
    chain_table()->setCurrentCell(1, 0);
    // Row 1 is current, so this click must ask for b at position 0.
    QTest::mouseClick(button("button_vst_up_in_chain"), Qt::LeftButton);
    QTest::mouseClick(button("button_rescan_vst"), Qt::LeftButton);
    const auto got = sent();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->payload.toList(), (QVariantList{"b", 0}));
    EXPECT_EQ(got[1]->opcode, VST_CMD_SCAN_START);
}

TEST_F(VstAdapterTest, TheChainWindowFollowsTheEffectsEventsAndRemovesAPluginAfterItsEditorCloses) {
    test::RecordingVstHost& host = *w.win.host;
    ASSERT_EQ(chain_table()->rowCount(), 3);
    EXPECT_EQ(chain_table()->item(1, 0)->text(), QStringLiteral("Gain b"));
    // With an editor open for b, the next chain, which lacks b, must make the window close that
    // editor.
    host.open_window("b");
    chain_table()->setCurrentCell(2, 0);
    w.deliver(VST_EV_STATE_CHANGED, QVariantList{chain({"c", "a"})});  // b left, c moved
    // The selection follows the plug-in and not the row: c was current in row 2 and stays selected
    // after moving to row 0.
    EXPECT_EQ(vst()->get_selected_chain_plugin_id(), QStringLiteral("c"));
    ASSERT_EQ(host.closed.size(), 1u);
    // Nothing waits for this close, so it carries the correlation id 0, unlike the close before a
    // removal further down.
    EXPECT_EQ(host.closed[0], std::make_pair(QStringLiteral("b"), std::int64_t{0}));

    // The surrounding spaces must be trimmed before the text is shown.
    w.deliver(VST_EV_SCAN_STATUS, QVariantList{"  Scanning 2 folders  "});
    EXPECT_EQ(vst()->child<QLabel>("labelScanStatus")->text(), QStringLiteral("Scanning 2 folders"));
    w.deliver(VST_EV_SCAN_LIST, QVariantList{QVariant(QVariantList{
                                    QVariantMap{{"path", "/plugins/gain.so"}, {"name", "Gain"}, {"vendor", "Vantoli"}},
                                    QVariantMap{{"path", "/plugins/x.so"}, {"product", ""}}})});
    ASSERT_EQ(scan_table()->rowCount(), 2);
    // With a vendor and a name the label joins the two. The second entry has neither, and its
    // product is empty, so the label falls back to the file name of its path.
    EXPECT_EQ(scan_table()->item(0, 0)->text(), QStringLiteral("Vantoli \u2014 Gain"));
    EXPECT_EQ(scan_table()->item(1, 0)->text(), QStringLiteral("x.so"));
    // A double click in the scan list adds the plug-in of its current row.
    scan_table()->setCurrentCell(0, 0);
    // The signal is emitted directly instead of simulating a double click, so the row has to be
    // made current first.
    Q_EMIT scan_table()->itemDoubleClicked(scan_table()->item(0, 0));
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->payload.toList(), (QVariantList{"/plugins/gain.so", -1}));

    // The id is trimmed, the null name list becomes an empty one and the null selection becomes no
    // value.
    w.deliver(VST_EV_PRESETS, QVariantList{" c ", QVariant(), QVariant()});
    ASSERT_EQ(host.presets_seen.size(), 1u);
    EXPECT_EQ(host.presets_seen[0].plugin_id, QStringLiteral("c"));
    EXPECT_TRUE(host.presets_seen[0].names.isEmpty());
    EXPECT_EQ(host.presets_seen[0].selected, std::nullopt);

    // The selected plug-in has an open editor: it is closed first under a correlation id; the
    // removal follows the effects service's answer with that id (or the short fallback timer).
    HostlingWindow* editor = host.open_window("c");
    w.deliver(VST_EV_EDITOR_RECT, QVariantList{"c", 0, 300, 200});
    // The container takes the editor's size; the window adds the frame and holds its title row.
    EXPECT_EQ(editor->_container->size(), QSize(300, 200));
    // The frame adds 4 to the width and 38 to the height, so 300 by 200 becomes 304 by 238, or
    // wider if the title row needs more.
    EXPECT_EQ(editor->size(), QSize(std::max(304, editor->title_row_minimum_width()), 238));
    EXPECT_TRUE(editor->isVisible());
    QTest::mouseClick(button("button_remove_selected_vst"), Qt::LeftButton);
    // The second close is c's; the first was b's, when b left the chain.
    ASSERT_EQ(host.closed.size(), 2u);
    EXPECT_EQ(host.closed[1].first, QStringLiteral("c"));
    const std::int64_t corr = host.closed[1].second;
    EXPECT_EQ(corr, 2);
    vst()->_pending_remove_timers.value("c")->stop();  // the answer comes before the fallback
    // The answer repeats the id of the close request. With the fallback timer stopped, the single
    // removal found below can only have been caused by this event.
    w.deliver(VST_EV_EDITOR_CLOSED, QVariantList{"c"}, corr);
    got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->opcode, VST_CMD_REMOVE_PLUGIN);
    EXPECT_EQ(got[0]->payload.toList(), QVariantList{"c"});

    QString shown;
    // Set up before the error is delivered, so the handler is ready when the box opens. It reads
    // the text first and then accepts the dialog to close it. A dialog of another kind yields a
    // question mark, which ends the wait and fails the comparison.
    test::with_next_dialog([&](QDialog* d) {
        auto* box = qobject_cast<QMessageBox*>(d);
        shown = box ? box->windowTitle() + "|" + box->text() : QString("?");
        d->accept();
    });
    w.deliver(VST_EV_ERROR, QVariantList{"Cannot load plug-in"});
    ASSERT_TRUE(test::run_gui_until([&] { return !shown.isEmpty(); }));
    EXPECT_EQ(shown, QStringLiteral("VST|Cannot load plug-in"));
    // An empty chain is a valid state and must clear the table, not be ignored as missing data.
    w.deliver(VST_EV_STATE_CHANGED, QVariantList{QVariant(QVariantList{})});
    EXPECT_EQ(chain_table()->rowCount(), 0);
}

}  // namespace
}  // namespace vantoli
