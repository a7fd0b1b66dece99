// The effects chain window of the real program on the private X server, with the whole
// application in this test's private home and the test plug-ins in its ~/.vst, driven by the X
// server's own pointer and keyboard (xdotool, from another process): the scan lists them, a
// double click adds one, a double click on the editor plug-in's chain row shows its editor window
// around the plug-in's own X window, a preset saved through the name dialog comes back in the
// preset list, removing a plug-in with its editor open closes the editor first, the remove-all
// button empties a chain of three, and the end of a scan names the folders it looked in.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "support/desktop_app_window.h"
#include "support/bus_tap.h"
#include "support/desktop_widgets.h"
#include "support/text_room.h"
#include "support/pulse_sink.h"
#include "support/vst_fixtures.h"
#include "support/xdotool.h"
#include "support/x_events.h"
#include "support/xvfb.h"
#include "vantoli/app/app_context.h"
#include "vantoli/app/app_paths.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/windows/about_window.h"
#include "vantoli/ui/windows/hostling_window.h"
#include "vantoli/ui/windows/main_window.h"
#include "vantoli/ui/windows/vst_window.h"

namespace vantoli {
namespace {

class VstChainWindowDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
        ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
        // A fresh installation: the program keeps its effects chain in its state file and the scan's
        // list in its cache, so what an earlier test left there would come back at this start.
        wipe_state();
        // This installation's about window counts as shown, so it stays out of the screenshot.
        qsettings()->setValue("ui/about_install_token", build_presentation_token("vst"));
        // The scan's folders include ~/.vst of the private home.
        vst_dir = QStandardPaths::writableLocation(QStandardPaths::HomeLocation) + "/.vst";
        QDir(vst_dir).removeRecursively();
        QDir().mkpath(vst_dir);
        for (const char* name : {"vst_gain", "vst_editor", "vst_chunk"}) test::copy_vst_fixture(name, vst_dir);

        bus = std::make_shared<EventBus>();
        tap = std::make_unique<test::BusTap>(*bus);
        ctx = std::make_unique<AppContext>("qt", bus);
        window = std::make_unique<VantoliWindow>(bus, "vst");
        window->move(0, 0);
        window->show();
        ASSERT_TRUE(test::wait_exposed(window.get()));
        vst = window->vst_window();
        ASSERT_NE(vst, nullptr);
        vst->move(470, 10);
        vst->show();
        ASSERT_TRUE(test::wait_exposed(vst));
    }
    void TearDown() override {
        test::quit_wired_program(window, ctx, &tap, bus);
        wipe_state();
        // A test skipped before SetUp named the folder has none: QDir("") is the working folder
        // (the build's tests folder), which must not go.
        if (!vst_dir.isEmpty()) QDir(vst_dir).removeRecursively();
    }
    static void wipe_state() {
        QFile::remove(qsettings()->fileName());
        std::error_code ec;
        std::filesystem::remove(UserDirectories::DATA::STORAGE_PATH(), ec);
        std::filesystem::remove(UserDirectories::CACHE::HOSTLINGS_LIST_CACHE_FILE(), ec);
    }

    QTableWidget* scan() const { return vst->child<QTableWidget>("table_widget_plugins"); }
    QTableWidget* chain() const { return vst->child<QTableWidget>("table_widget_processes"); }
    static QStringList rows(const QTableWidget* t) {
        QStringList out;
        for (int r = 0; r < t->rowCount(); ++r) out << t->item(r, 0)->text();
        return out;
    }
    void double_click_row(QTableWidget* t, int row) {
        ASSERT_GE(row, 0);
        t->scrollTo(t->model()->index(row, 0));
        QApplication::processEvents();
        const QRect r = t->visualRect(t->model()->index(row, 0));
        ASSERT_TRUE(test::xdotool_click(t->viewport(), r.center(), 2));
    }
    void click(QWidget* w) { ASSERT_TRUE(test::xdotool_click(w)); }
    int row_of(const QTableWidget* t, const QString& text) const { return static_cast<int>(rows(t).indexOf(text)); }
    // The scan lists the three fixtures once the rescan by the button has ended (its list
    // rebuilds the table: a double click while a scan still runs may meet a table rebuilt under
    // it).
    void scanned() {
        const std::size_t seen_before = tap->all().size();
        ASSERT_NO_FATAL_FAILURE(click(vst->child<QPushButton>("button_rescan_vst")));
        ASSERT_TRUE(test::run_gui_until([&] {
            if (!rescan_listed(seen_before)) return false;
            const QStringList r = rows(scan());
            return r.contains("Vantoli Tests \u2014 Vantoli Gain") && r.contains("Vantoli Tests \u2014 Vantoli Editor") &&
                   r.contains("Vantoli Tests \u2014 Vantoli Chunk");
        })) << rows(scan()).join(" | ").toStdString() << "\n" << vst_traffic();
    }
    // The same for a rescan that finds nothing: its list comes empty.
    void scanned_empty() {
        const std::size_t seen_before = tap->all().size();
        ASSERT_NO_FATAL_FAILURE(click(vst->child<QPushButton>("button_rescan_vst")));
        ASSERT_TRUE(test::run_gui_until([&] { return rescan_listed(seen_before) && scan()->rowCount() == 0; }))
            << rows(scan()).join(" | ").toStdString() << "\n" << vst_traffic();
    }
    // Whether, among the messages after the first `from`, a scan started, ended and its list came.
    bool rescan_listed(std::size_t from) const {
        const auto all = tap->all();
        int step = 0;  // 0: waiting for the start, 1: for the end, 2: for the list
        for (std::size_t i = from; i < all.size() && step < 3; ++i) {
            const BusMessage& m = *all[i];
            if (step == 0 && m.opcode == VST_CMD_SCAN_START) step = 1;
            else if (step == 1 && m.opcode == VST_EV_SCAN_STATUS &&
                     m.payload.toList().value(0).toString().startsWith(QLatin1String("Scan complete")))
                step = 2;
            else if (step == 2 && m.opcode == VST_EV_SCAN_LIST) step = 3;
        }
        return step == 3;
    }
    void add_by_double_click(const char* name) {
        const int before = chain()->rowCount();
        ASSERT_NO_FATAL_FAILURE(double_click_row(scan(), row_of(scan(), QStringLiteral("Vantoli Tests \u2014 ") + name)));
        ASSERT_TRUE(test::run_gui_until([&] { return chain()->rowCount() == before + 1; })) << vst_traffic();
        EXPECT_EQ(chain()->item(before, 0)->text(), QString::fromLatin1(name));
    }
    // The effects traffic on the bus, for a failure's message.
    std::string vst_traffic() const {
        std::string out;
        for (const auto& m : tap->matching([](const BusMessage& m) { return m.opcode >= 1100 && m.opcode < 1200; }))
            out += std::to_string(m->opcode) + " " + m->payload.toList().value(0).toString().left(200).toStdString() + " " +
                   QString::number(m->payload.toList().size()).toStdString() + "\n";
        return out;
    }
    std::vector<std::int64_t> ui_vst_opcodes() const {
        std::vector<std::int64_t> out;
        for (const auto& m : tap->matching([](const BusMessage& m) { return m.sender == T_UI && m.target == T_TRANSPORT; }))
            if (m->opcode == VST_CMD_CLOSE_EDITOR || m->opcode == VST_CMD_REMOVE_PLUGIN) out.push_back(m->opcode);
        return out;
    }

    QString vst_dir;
    std::shared_ptr<EventBus> bus;
    std::unique_ptr<test::BusTap> tap;
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<VantoliWindow> window;
    VSTWindow* vst = nullptr;
};

TEST_F(VstChainWindowDesktop, ScanAddEditorPresetAndRemovalWithTheEditorOpen) {
    ASSERT_NO_FATAL_FAILURE(scanned());
    ASSERT_NO_FATAL_FAILURE(add_by_double_click("Vantoli Gain"));
    ASSERT_NO_FATAL_FAILURE(add_by_double_click("Vantoli Editor"));

    // The editor plug-in's row, double-clicked: its window shows around the plug-in's X window.
    ASSERT_NO_FATAL_FAILURE(double_click_row(chain(), 1));
    const QString editor_id = vst->_plugin_id_at_index(1);
    HostlingWindow* editor = nullptr;
    // Sized to the editor size the effects service reported last, plus the frame.
    QSize reported;
    ASSERT_TRUE(test::run_gui_until([&] {
        editor = window->hostling_window(editor_id);
        const auto rects = tap->with_opcode(VST_EV_EDITOR_RECT);
        if (!editor || rects.empty()) return false;
        const QVariantList r = rects.back()->payload.toList();
        reported = QSize(r.value(2).toInt(), r.value(3).toInt());
        // The container takes the report; the window adds the frame's 4 by 38 and is at least as
        // wide as its title row, the editor then centred in it.
        return editor->isVisible() && editor->_container->size() == reported &&
               editor->size() == QSize(std::max(reported.width() + 4, editor->title_row_minimum_width()),
                                       reported.height() + 38);
    })) << (editor ? editor->width() : -1) << "x" << (editor ? editor->height() : -1);
    EXPECT_EQ(reported, QSize(200, 100));  // the fixture's editor rectangle
    EXPECT_TRUE(editor->_editor_opened);
    EXPECT_EQ(editor->_container->size(), reported);
    const QRect container(editor->_container->mapTo(editor, QPoint(0, 0)), editor->_container->size());
    EXPECT_LE(std::abs(container.center().x() - editor->rect().center().x()), 1);
    for (QWidget* part : {static_cast<QWidget*>(editor->_preset_delete_btn), static_cast<QWidget*>(editor->pushButton_close)})
        EXPECT_TRUE(editor->rect().contains(QRect(part->mapTo(editor, QPoint(0, 0)), part->size())));
    std::vector<std::uintptr_t> inside;
    ASSERT_TRUE(test::run_gui_until([&] {
        inside = test::x_children_of(static_cast<std::uintptr_t>(editor->get_editor_hwnd()));
        return !inside.empty();
    }));
    EXPECT_EQ(inside.size(), 1u);
    // Centred once, by the first report, on the screen under the pointer.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    ASSERT_NE(screen, nullptr);
    const QRect a = screen->availableGeometry();
    EXPECT_EQ(editor->pos(), QPoint(static_cast<int>(std::trunc(a.left() + (a.width() - editor->width()) / 2.0)),
                                    static_cast<int>(std::trunc(a.top() + (a.height() - editor->height()) / 2.0))));
    editor->raise();
    ASSERT_TRUE(test::x_screen_settled());  // the raise and the plug-in's window drawn on the screen
    // The screen as the X server shows it: a widget's own picture would lack the plug-in's window.
    const QString dir = QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts");
    QDir().mkpath(dir);
    EXPECT_TRUE(screen->grabWindow(0).save(dir + "/vst_window_with_editor.png"));

    // A preset saved through the name dialog comes back in the list: the name typed into the
    // dialog's field, then its OK clicked.
    bool named = false;
    test::on_next_dialog([&](QDialog* d) {
        auto* edit = d->findChild<QLineEdit*>("lineEdit_name");
        ASSERT_NE(edit, nullptr);
        ASSERT_TRUE(test::focus_window(d));
        const QString missed = test::xdotool_placed_click(edit);
        ASSERT_TRUE(missed.isEmpty()) << missed.toStdString();
        ASSERT_TRUE(test::xdotool_type(QStringLiteral("Night")));
        ASSERT_TRUE(test::run_gui_until([&] { return edit->text() == QLatin1String("Night"); }))
            << edit->text().toStdString();
        test::save_screenshot(d, QStringLiteral("vst_preset_name_dialog"));
        ASSERT_TRUE(test::xdotool_click_closing(d->findChild<QPushButton*>("pushButton_ok")));
        named = true;
    });
    ASSERT_NO_FATAL_FAILURE(click(editor->_preset_save_btn));
    ASSERT_TRUE(test::run_gui_until([&] { return editor->_preset_combo->findText("Night") > 0; }));
    EXPECT_TRUE(named);

    // Removing it with its editor open: the editor is closed first, then the plug-in goes.
    QPointer<HostlingWindow> gone = editor;
    ASSERT_TRUE(test::xdotool_click(chain()->viewport(), chain()->visualRect(chain()->model()->index(1, 0)).center()));
    ASSERT_TRUE(test::run_gui_until([&] { return chain()->currentRow() == 1; }));
    ASSERT_NO_FATAL_FAILURE(click(vst->child<QPushButton>("button_remove_selected_vst")));
    ASSERT_TRUE(test::run_gui_until([&] { return chain()->rowCount() == 1; })) << vst_traffic();
    EXPECT_FALSE(window->hostling_window_ids().contains(editor_id));
    // The window goes once the editor inside it has closed.
    ASSERT_TRUE(test::run_gui_until([&] { return gone.isNull(); }));
    // The tap has a message after the interface's handlers, which may already have acted on it.
    EXPECT_TRUE(tap->wait_opcode(VST_EV_EDITOR_CLOSED));
    const std::vector<std::int64_t> ops = ui_vst_opcodes();
    ASSERT_GE(ops.size(), 2u);
    EXPECT_EQ(ops[0], VST_CMD_CLOSE_EDITOR);
    EXPECT_EQ(ops[1], VST_CMD_REMOVE_PLUGIN);
    EXPECT_EQ(rows(chain()), QStringList{"Vantoli Gain"});
}

// The end of a scan names every folder it looked in, the home folder as "~": in full on the
// status line's hover once plug-ins are listed, and in the empty list itself when none was found,
// where every word of it has the room to be read.
TEST_F(VstChainWindowDesktop, AScanNamesTheFoldersItLookedIn) {
    const QString home = QDir::homePath();
    QStringList named;
    for (const std::string& f : VST_FOLDERS()) {
        const QString folder = QString::fromStdString(f);
        if (folder.isEmpty()) continue;
        named << (folder.startsWith(home + QLatin1Char('/')) ? QLatin1Char('~') + folder.mid(home.size()) : folder);
    }
    ASSERT_TRUE(named.contains(QStringLiteral("~/.vst"))) << named.join(u' ').toStdString();
    auto* status = vst->child<QLabel>("labelScanStatus");
    auto* notice = vst->findChild<QLabel*>(QStringLiteral("scan_list_notice"));
    ASSERT_NE(notice, nullptr);

    ASSERT_NO_FATAL_FAILURE(scanned());
    const QString found = vst->scan_status();
    EXPECT_TRUE(found.startsWith(QStringLiteral("Scan complete: 3 plugins found; folders searched: "))) << found.toStdString();
    for (const QString& folder : named) EXPECT_TRUE(found.contains(folder)) << folder.toStdString();
    EXPECT_FALSE(found.contains(home)) << found.toStdString();
    // The line has room for its start; the whole text is on hover.
    EXPECT_TRUE(status->text() == found || status->toolTip() == found) << status->text().toStdString();
    EXPECT_FALSE(notice->isVisible());

    // Nothing left to find: the list says where it looked.
    for (const QString& f : QDir(vst_dir).entryList(QDir::Files)) ASSERT_TRUE(QFile::remove(vst_dir + "/" + f));
    ASSERT_NO_FATAL_FAILURE(scanned_empty());
    const QString none = vst->scan_status();
    EXPECT_TRUE(none.startsWith(QStringLiteral("Scan complete: 0 plugins found; folders searched: "))) << none.toStdString();
    ASSERT_TRUE(notice->isVisible());
    EXPECT_EQ(QString(notice->text()).remove(QChar(0x2060)), none);
    const auto faults = test::text_room_faults(vst, QStringLiteral("effects_chain"));
    EXPECT_TRUE(faults.empty()) << test::describe_text_room_faults(faults).toStdString();
    EXPECT_FALSE(test::save_screenshot(vst, QStringLiteral("vst_scan_found_nothing")).isEmpty());
}

TEST_F(VstChainWindowDesktop, RemoveAllEmptiesAChainOfThree) {
    ASSERT_NO_FATAL_FAILURE(scanned());
    ASSERT_NO_FATAL_FAILURE(add_by_double_click("Vantoli Gain"));
    ASSERT_NO_FATAL_FAILURE(add_by_double_click("Vantoli Chunk"));
    ASSERT_NO_FATAL_FAILURE(add_by_double_click("Vantoli Gain"));
    ASSERT_EQ(chain()->rowCount(), 3);
    ASSERT_NO_FATAL_FAILURE(click(vst->child<QPushButton>("button_remove_all_vst")));
    ASSERT_TRUE(test::run_gui_until([&] { return chain()->rowCount() == 0 && !vst->_remove_all_active; }));
    std::int64_t removals = 0;
    for (std::int64_t op : ui_vst_opcodes()) removals += op == VST_CMD_REMOVE_PLUGIN;
    EXPECT_EQ(removals, 3);
}

}  // namespace
}  // namespace vantoli
