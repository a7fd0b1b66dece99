// The effects chain window against a recording stand-in of the main window: its command sources
// and error box, its log of failed editor-window calls, the scan list and both ways of adding, the chain list with its selection and the
// editor windows it brings into line, presets, editor sizes and placement, and the removal flows
// that wait for an open editor to close.

#include "vantoli/ui/windows/vst_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>

#include "support/desktop_widgets.h"
#include "support/qt_printers.h"
#include "support/recording_logger.h"
#include "support/recording_vst_host.h"
#include "vantoli/ui/windows/hostling_window.h"
#include "vantoli/ui/windows/main_window_styles.h"

namespace vantoli {
namespace {

using Commands = std::vector<std::pair<QString, QVariantMap>>;

QVariant item(const QString& id, const QString& name, const QString& path) {
    return QVariant(QVariantList{id, name, path});
}

struct ChainWindow {
    ChainWindow() {
        host.resize(900, 600);
        vst = new VSTWindow(&host);
        QObject::connect(vst, &VSTWindow::command, [this](const QString& c, const QVariantMap& a) { sent.emplace_back(c, a); });
    }
    QTableWidget* chain() const { return vst->child<QTableWidget>("table_widget_processes"); }
    QTableWidget* scan() const { return vst->child<QTableWidget>("table_widget_plugins"); }
    QPushButton* button(const char* name) const { return vst->child<QPushButton>(name); }
    QStringList rows(const QTableWidget* t) const {
        QStringList out;
        for (int r = 0; r < t->rowCount(); ++r) out << t->item(r, 0)->text();
        return out;
    }
    void set_chain(std::initializer_list<const char*> ids) {
        QVariantList items;
        for (const char* id : ids) items << item(id, QStringLiteral("Gain %1").arg(id), QStringLiteral("/p/%1.so").arg(id));
        vst->set_chain_items(items);
    }
    Commands take() { return std::exchange(sent, {}); }

    test::RecordingVstHost host;
    VSTWindow* vst = nullptr;
    Commands sent;
};

QVariantMap remove_of(const char* id) { return {{"plugin_id", QString::fromLatin1(id)}}; }

// Over the main window in each style, and with no style at all: the main window's background,
// headings and the scan status that read on it, and icon buttons that stand out from it.
TEST(VstWindow, TakesTheBackgroundOfEachStyleWithReadableHeadingsAndIcons) {
    for (const char* style : {"none", STYLE_DEFAULT, STYLE_LIGHT, STYLE_DARK}) {
        SCOPED_TRACE(style);
        QWidget main;
        main.setObjectName("MAIN");
        main.setAttribute(Qt::WA_StyledBackground, true);
        if (QString(style) != "none") main.setStyleSheet(read_style_sheet(style_path_for_id(style, QString())).text);
        auto* vst = new VSTWindow(&main);
        vst->set_scan_status("Scan complete: 2 plugin(s)");
        vst->show();
        ASSERT_TRUE(test::wait_exposed(vst));
        main.resize(10, 10);
        main.show();
        QApplication::processEvents();
        const QImage image = vst->grab().toImage();
        auto area = [vst](QWidget* w) { return QRect(w->mapTo(vst, QPoint(0, 0)), w->size()); };
        auto* installed = vst->child<QLabel>("label_2");
        const QColor background = image.pixelColor(area(installed).left() + 2, area(installed).center().y());
        if (QString(style) != "none") {
            EXPECT_EQ(background, main.grab().toImage().pixelColor(5, 5));
        }
        for (const char* name : {"label_2", "label", "labelScanStatus"}) {
            SCOPED_TRACE(name);
            EXPECT_GE(test::ink_contrast(image, area(vst->child<QLabel>(name)), background), 4.5);
        }
        for (const char* name : {"button_remove_selected_vst", "button_vst_up_in_chain", "button_vst_down_in_chain",
                                 "button_remove_all_vst"}) {
            SCOPED_TRACE(name);
            EXPECT_GE(test::ink_contrast(image, area(vst->child<QPushButton>(name)), background), 2.5);
        }
        test::save_screenshot(vst, QString("vst_window_") + style);
    }
}

TEST(VstWindow, PageTitleSourcesAndSelectionGetters) {
    ChainWindow f;
    EXPECT_EQ(f.vst->windowTitle(), "Vantoli - VST2 PLUGINS CHAIN");
    EXPECT_EQ(f.vst->child<QLabel>("label_title")->text(), "VST2 PLUGINS CHAIN");
    EXPECT_EQ(f.vst->_main_window(), static_cast<VstWindowHost*>(&f.host));
    VSTWindow orphan;
    EXPECT_EQ(orphan._main_window(), nullptr);
    EXPECT_TRUE(orphan._windows_map().isEmpty());

    const CommandSources sources = f.vst->get_sources();
    const std::vector<const char*> order{"button_add_vst", "button_rescan_vst", "button_vst_up_in_chain",
                                         "button_vst_down_in_chain", "button_remove_selected_vst", "button_remove_all_vst"};
    ASSERT_EQ(sources.size(), order.size() + 1);
    for (std::size_t i = 0; i < order.size(); ++i) {
        ASSERT_TRUE(std::holds_alternative<QObject*>(sources[i]));
        EXPECT_EQ(std::get<QObject*>(sources[i]), f.button(order[i])) << order[i];
    }
    ASSERT_TRUE(std::holds_alternative<CommandSignalSource>(sources.back()));
    EXPECT_EQ(std::get<CommandSignalSource>(sources.back()).object(), f.vst);
    EXPECT_EQ(f.button("button_rescan_vst")->property("payload").toString(), "CMD_VST_RESCAN");
    EXPECT_EQ(f.button("button_vst_up_in_chain")->property("payload").toString(), "CMD_VST_MOVE_UP");
    EXPECT_EQ(f.button("button_vst_down_in_chain")->property("payload").toString(), "CMD_VST_MOVE_DOWN");
    for (const char* name : {"button_add_vst", "button_remove_selected_vst", "button_remove_all_vst"})
        EXPECT_FALSE(f.button(name)->property("payload").isValid()) << name;

    // Whole rows, one at a time, in both lists, although the form lets the chain list select none.
    for (QTableWidget* t : {f.chain(), f.scan()}) {
        EXPECT_EQ(t->selectionBehavior(), QAbstractItemView::SelectRows);
        EXPECT_EQ(t->selectionMode(), QAbstractItemView::SingleSelection);
    }
    EXPECT_EQ(f.vst->get_selected_chain_index(), -1);
    EXPECT_EQ(f.vst->get_selected_chain_plugin_id(), "");
    f.set_chain({"a", "b"});
    f.chain()->setCurrentCell(1, 0);
    EXPECT_EQ(f.vst->get_selected_chain_index(), 1);
    EXPECT_EQ(f.vst->get_selected_chain_plugin_id(), "b");
    EXPECT_GT(f.vst->get_editor_parent_hwnd(), 0);
}

TEST(VstWindow, OpensLargeEnoughForItsFrameAndTheWholePage) {
    ChainWindow f;
    f.vst->show();
    ASSERT_TRUE(test::wait_exposed(f.vst));
    // The page's own minimum leaves out the frame's title bar, which pushed the button row out.
    for (const char* name : {"button_remove_all_vst", "button_rescan_vst", "labelScanStatus"}) {
        auto* w = f.vst->child<QWidget>(name);
        const QRect in_window(w->mapTo(f.vst, QPoint(0, 0)), w->size());
        EXPECT_TRUE(f.vst->rect().contains(in_window)) << name;
    }
    EXPECT_EQ(f.vst->size(), QSize(540 + 4, 540 + 38));
}

int visible_message_boxes() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(w) && w->isVisible()) ++n;
    return n;
}

TEST(VstWindow, ErrorsShowTrimmedAsPlainTextInOneBoxThatWaitsWithoutALoop) {
    ChainWindow f;
    for (const QString& blank : {QString(), QString("   ")}) f.vst->show_error(blank);
    EXPECT_EQ(visible_message_boxes(), 0);

    // The call returns with the box up: the error's delivery is over while it waits.
    f.vst->show_error("  <b>Cannot</b> load  ");
    QPointer<QMessageBox> box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->windowTitle() + "|" + box->text(), "VST|<b>Cannot</b> load");
    // Errors that come meanwhile join it, each once.
    f.vst->show_error("Out of memory");
    f.vst->show_error(" <b>Cannot</b> load");
    EXPECT_EQ(box->text(), "<b>Cannot</b> load\nOut of memory");
    EXPECT_EQ(visible_message_boxes(), 1);
    test::save_screenshot(box, QStringLiteral("vst_error_box"));
    box->accept();
    EXPECT_FALSE(box->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(box.isNull());  // gone once answered

    f.vst->show_error("Again");
    box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Again");
    box->accept();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(box.isNull());
}

TEST(VstWindow, EditorWindowCallsThatFailAreLoggedNamingThePlugin) {
    ChainWindow f;
    auto log = std::make_shared<test::RecordingLogger>();
    f.vst->set_logger(log);
    f.set_chain({"a", "b"});
    f.host.open_window("b");
    f.host.failing = true;
    f.set_chain({"a"});  // b left the chain, but its window will not close
    f.vst->on_presets("a", "", {"Warm"});
    EXPECT_TRUE(f.host.windows.contains("b"));
    std::vector<std::string> lines;
    for (const auto& [level, line] : log->lines()) {
        EXPECT_EQ(level, LogLevel::Warning) << line;
        lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "VSTWindow: bringing the editor windows into line with the chain failed: the editor "
                         "windows could not be listed",
                         "VSTWindow: closing the editor window of a plug-in no longer in the chain (b) failed: the "
                         "editor window would not close",
                         "VSTWindow: showing the presets in the editor window (a) failed: the preset box is gone"}));
    // The chain window itself carries on.
    EXPECT_EQ(f.rows(f.chain()), QStringList{"Gain a"});
}

// A status longer than its line shows its start there and the whole on hover; while the list is
// empty the list shows it whole, wrapped at its blanks, a path broken only when it is wider
// than the list.
TEST(VstWindow, ALongScanStatusIsWholeOnHoverAndInTheEmptyList) {
    ChainWindow f;
    f.host.show();
    f.vst->show();
    ASSERT_TRUE(test::wait_exposed(f.vst));
    auto* status = f.vst->child<QLabel>("labelScanStatus");
    auto* notice = f.vst->findChild<QLabel*>(QStringLiteral("scan_list_notice"));
    ASSERT_NE(notice, nullptr);
    const QString whole = QStringLiteral(
        "Scan complete: 0 plugins found; folders searched: ~/.local/share/vantoli/plugins, "
        "/opt/a-very-long-folder-name-without-any-blank-in-it/vst, ~/.vst, /usr/lib/vst, /usr/local/lib/vst");
    f.vst->set_scan_status(QStringLiteral("  ") + whole);
    EXPECT_EQ(f.vst->scan_status(), whole);
    EXPECT_TRUE(status->text().endsWith(QChar(0x2026))) << status->text().toStdString();
    EXPECT_LE(status->fontMetrics().horizontalAdvance(status->text()), status->contentsRect().width());
    EXPECT_EQ(status->toolTip(), whole);
    ASSERT_TRUE(notice->isVisible());
    EXPECT_EQ(QString(notice->text()).remove(QChar(0x2060)), whole);
    // Its lines fit the list's width.
    EXPECT_LE(notice->width(), f.scan()->viewport()->width());
    EXPECT_LE(notice->heightForWidth(notice->width()), notice->height());

    // Rows take the list's room; a short status is whole on its line, with nothing on hover.
    f.vst->set_scan_items({QVariantMap{{"name", "Gain"}, {"path", "/p/gain.so"}}});
    EXPECT_FALSE(notice->isVisible());
    f.vst->set_scan_status(QStringLiteral("Scanning…"));
    EXPECT_EQ(status->text(), QStringLiteral("Scanning…"));
    EXPECT_TRUE(status->toolTip().isEmpty());
    f.vst->set_scan_items({});
    EXPECT_TRUE(notice->isVisible());
    f.vst->set_scan_status(QString());
    EXPECT_FALSE(notice->isVisible());
}

TEST(VstWindow, ScanRecordsBecomeRowsAndTheNameMap) {
    ChainWindow f;
    f.vst->set_scan_status("  Scan complete: 2 plugin(s) ");
    EXPECT_EQ(f.vst->child<QLabel>("labelScanStatus")->text(), "Scan complete: 2 plugin(s)");
    EXPECT_EQ(f.vst->child<QLabel>("labelScanStatus")->textFormat(), Qt::PlainText);

    f.vst->set_scan_items({
        QVariantMap{{"vendor", "Ex"}, {"path", "C:\\fx\\Comp.dll"}},
        QVariantMap{{"name", "Gain"}, {"vendor", "   "}, {"path", " /p/gain.so "}, {"ok", true}},
        QVariantMap{{"product", "Prod"}, {"path", "/p/prod.so"}},
        QVariantMap{},
        QVariant(5),
        QVariant("text"),
        QVariantMap{{"name", "Later"}, {"path", "/p/prod.so"}},
        QVariantMap{{"name", "<i>Markup</i>"}, {"vendor", "V"}, {"path", "/p/m.so"}},
    });
    EXPECT_EQ(f.rows(f.scan()), (QStringList{"Ex \u2014 Comp.dll", "Gain", "Prod", "(unknown)", "Later",
                                             "V \u2014 <i>Markup</i>"}));
    EXPECT_EQ(f.vst->_scan_items.size(), 6);
    const QHash<QString, QString> expected{
        {"C:\\fx\\Comp.dll", "Comp.dll"}, {"/p/gain.so", "Gain"}, {"/p/prod.so", "Later"}, {"/p/m.so", "<i>Markup</i>"}};
    EXPECT_EQ(f.vst->_scan_name_by_path, expected);
    EXPECT_EQ(f.scan()->currentRow(), 0);
    EXPECT_EQ(f.scan()->rowHeight(0), 20);

    // A double click adds the current row's plug-in by its path as the scan gave it.
    f.scan()->setCurrentCell(1, 0);
    Q_EMIT f.scan()->itemDoubleClicked(f.scan()->item(0, 0));
    f.scan()->setCurrentCell(3, 0);  // no path: nothing
    f.vst->ui_add_from_scan_selection();
    EXPECT_EQ(f.take(), (Commands{{"CMD_VST_ADD_PLUGIN", {{"PATH", " /p/gain.so "}}}}));

    // The current row is kept by number where it still exists.
    struct Case {
        int current, rows_after, expected;
    };
    for (const Case& c : {Case{5, 3, 0}, Case{1, 3, 1}}) {
        f.scan()->setCurrentCell(c.current, 0);
        QVariantList three;
        for (int i = 0; i < c.rows_after; ++i) three << QVariantMap{{"name", QString::number(i)}, {"path", "/x"}};
        f.vst->set_scan_items(three);
        EXPECT_EQ(f.scan()->currentRow(), c.expected);
        f.vst->set_scan_items(QVariantList{QVariantMap{}, QVariantMap{}, QVariantMap{}, QVariantMap{}, QVariantMap{}, QVariantMap{}});
    }
    f.vst->set_scan_items({QVariant(1), QVariant("x")});
    EXPECT_EQ(f.scan()->rowCount(), 0);
    EXPECT_EQ(f.scan()->currentRow(), -1);
    EXPECT_TRUE(f.vst->_scan_name_by_path.isEmpty());
}

TEST(VstWindow, TheAddFileDialogSendsTheChosenFileOnly) {
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    ChainWindow f;
    // The page keeps its add button disabled; the dialog is reached through the adapter's
    // "CMD_VST_ADD_FROM_DIALOG".
    EXPECT_FALSE(f.button("button_add_vst")->isEnabled());
    QTemporaryDir dir;
    QFile plugin(dir.path() + "/gain.so");
    ASSERT_TRUE(plugin.open(QIODevice::WriteOnly));
    plugin.close();
    QStringList filters;
    const auto no_dialog = [] { return QApplication::activeModalWidget() == nullptr; };
    // It opens without a loop, and asked again while it is up, it opens no second one.
    f.vst->ui_add_from_dialog();
    auto* fd = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(fd, nullptr);
    f.vst->ui_add_from_dialog();
    int dialogs = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QFileDialog*>(w) && w->isVisible()) ++dialogs;
    EXPECT_EQ(dialogs, 1);
    filters = fd->nameFilters();
    EXPECT_EQ(fd->fileMode(), QFileDialog::ExistingFile);
    fd->reject();
    ASSERT_TRUE(test::run_gui_until(no_dialog));
    EXPECT_EQ(filters, (QStringList{"VST2 Plugin (*.so)", "All files (*)"}));
    EXPECT_TRUE(f.take().empty());

    test::with_next_dialog([&](QDialog* d) { test::type_into_file_dialog(d, dir.path(), "gain.so"); });
    f.vst->ui_add_from_dialog();
    ASSERT_TRUE(test::run_gui_until(no_dialog));
    EXPECT_EQ(f.take(), (Commands{{"CMD_VST_ADD_PLUGIN", {{"PATH", dir.path() + "/gain.so"}}}}));
}

TEST(VstWindow, ChainRowsNamesIndexAndTheMainWindowReadingTheStoredChain) {
    ChainWindow f;
    f.vst->set_scan_items({QVariantMap{{"name", "Scanned Gain"}, {"path", "/p/gain.so"}}});
    const QVariantList items{
        item("1", "Own name", " /p/gain.so "),
        item("2", "  ", "C:\\fx\\Comp.dll"),
        item("3", "", ""),
        QVariant(QVariantList{"4", "two"}),
        QVariant("loose"),
        item("5", "<b>Bold</b>", "/p/b.so"),
        item("1", "Again", "/p/again.so"),
    };
    f.vst->set_chain_items(items);
    EXPECT_EQ(f.rows(f.chain()), (QStringList{"Scanned Gain", "Comp.dll", "", "(4, two)", "loose", "<b>Bold</b>", "Again"}));
    EXPECT_EQ(f.vst->_plugin_index_by_id, (QHash<QString, int>{{"1", 6}, {"2", 1}, {"3", 2}, {"5", 5}}));
    // The main window was asked once, and found the new chain already stored.
    ASSERT_EQ(f.host.chains_seen.size(), 1);
    EXPECT_EQ(f.host.chains_seen[0].toList(), items);
    EXPECT_EQ(f.chain()->currentRow(), 0);

    struct Lookup {
        int index;
        QString id;
    };
    for (const Lookup& l : {Lookup{-1, ""}, Lookup{0, "1"}, Lookup{3, ""}, Lookup{4, ""}, Lookup{6, "1"}, Lookup{7, ""}})
        EXPECT_EQ(f.vst->_plugin_id_at_index(l.index), l.id) << l.index;
    EXPECT_EQ(f.vst->_plugin_item_by_id(""), (QStringList{"1", "Own name", " /p/gain.so "}));
    EXPECT_EQ(f.vst->_plugin_item_by_id("5"), (QStringList{"5", "<b>Bold</b>", "/p/b.so"}));
    EXPECT_EQ(f.vst->_plugin_item_by_id("two"), std::nullopt);

    f.vst->set_chain_items({});
    EXPECT_EQ(f.chain()->rowCount(), 0);
    EXPECT_EQ(f.chain()->currentRow(), -1);
    EXPECT_TRUE(f.vst->_plugin_index_by_id.isEmpty());
    EXPECT_EQ(f.vst->_plugin_id_at_index(0), "");
}

TEST(VstWindow, TheSelectedPluginStaysSelectedAndDepartedEditorsClose) {
    ChainWindow f;
    f.set_chain({"a", "b", "c"});
    f.host.open_window("a");
    f.host.open_window("b");
    f.chain()->setCurrentCell(1, 0);
    f.set_chain({"a", "c", "b"});  // b moved down
    EXPECT_EQ(f.chain()->currentRow(), 2);
    EXPECT_TRUE(f.host.closed.empty());
    f.set_chain({"a", "c"});  // b left: its window closes, the first row becomes current
    EXPECT_EQ(f.chain()->currentRow(), 0);
    ASSERT_EQ(f.host.closed.size(), 1u);
    EXPECT_EQ(f.host.closed[0], std::make_pair(QString("b"), std::int64_t{0}));
    f.set_chain({});
    ASSERT_EQ(f.host.closed.size(), 2u);
    EXPECT_EQ(f.host.closed[1].first, "a");
    EXPECT_TRUE(f.host.windows.isEmpty());
    EXPECT_TRUE(f.take().empty());  // the chain itself sends nothing

    // A double click asks the main window for the current row's editor.
    f.set_chain({"a", "c"});
    f.chain()->setCurrentCell(1, 0);
    Q_EMIT f.chain()->itemDoubleClicked(f.chain()->item(1, 0));
    EXPECT_EQ(f.host.shown, QStringList{"c"});
}

TEST(VstWindow, PresetListsDropBlankNamesAndAnEmptySelectionIsNone) {
    ChainWindow f;
    f.vst->on_presets("  ", "A", {"A"});
    f.vst->on_presets(" 7 ", "  ", {" Warm ", "   ", "", "Cold"});
    f.vst->on_presets("7", " Cold ", {});
    ASSERT_EQ(f.host.presets_seen.size(), 2u);
    EXPECT_EQ(f.host.presets_seen[0].plugin_id, "7");
    EXPECT_EQ(f.host.presets_seen[0].names, (QStringList{" Warm ", "Cold"}));
    EXPECT_EQ(f.host.presets_seen[0].selected, std::nullopt);
    EXPECT_EQ(f.host.presets_seen[1].selected, std::optional<QString>("Cold"));
}

TEST(VstWindow, EditorSizesFitShowAndCentreTheWindowOnce) {
    ChainWindow f;
    const QString eq = VSTWindow::default_equalizer_name();
    ASSERT_FALSE(eq.isEmpty());
    f.vst->set_chain_items({item("g", "Gain", "/p/g.so"), item("e", "My " + eq.toUpper() + " x64", "/p/e.so")});
    f.vst->on_editor_rect("g", 320, 240);  // no window: nothing
    HostlingWindow* gain = f.host.open_window("g");
    HostlingWindow* eqw = f.host.open_window("e");
    gain->_auto_center_pending = true;
    gain->move(5, 5);

    f.vst->on_editor_rect(" g ", 801, 240);
    EXPECT_TRUE(gain->isVisible());
    EXPECT_TRUE(gain->_editor_opened);
    EXPECT_FALSE(gain->_auto_center_pending);
    EXPECT_EQ(gain->size(), QSize(805, 278));
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect a = screen->availableGeometry();
    const QPoint centred(static_cast<int>(std::trunc(a.left() + (a.width() - 805) / 2.0)),
                         static_cast<int>(std::trunc(a.top() + (a.height() - 278) / 2.0)));
    EXPECT_EQ(gain->pos(), centred);
    // Later reports size it again where it is.
    gain->move(40, 50);
    f.vst->on_editor_rect("g", 0, 1LL << 40);
    // An editor 64 px wide: the window is as wide as its title row, the editor in its middle.
    EXPECT_EQ(gain->_container->size(), QSize(64, 16384));
    EXPECT_EQ(gain->size(), QSize(gain->title_row_minimum_width(), 16384 + 38));
    EXPECT_EQ(gain->pos(), QPoint(40, 50));

    f.vst->on_editor_rect("e", 500, 100);
    EXPECT_EQ(eqw->size(), QSize(f.host.width(), 138));
    EXPECT_EQ(eqw->_container->size(), QSize(500, 100));
    EXPECT_TRUE(eqw->_editor_opened);
}

TEST(VstWindow, RemovingWithoutAnOpenEditorIsImmediate) {
    ChainWindow f;
    f.set_chain({"a", "b"});
    QTest::mouseClick(f.button("button_remove_selected_vst"), Qt::LeftButton);  // row 0 is current
    EXPECT_EQ(f.take(), (Commands{{"CMD_VST_REMOVE_SELECTED", remove_of("a")}}));
    EXPECT_TRUE(f.vst->_pending_remove.isEmpty());
    EXPECT_TRUE(f.vst->_pending_remove_timers.isEmpty());
    EXPECT_TRUE(f.vst->_pending_corr_to_pid.isEmpty());
    f.chain()->setCurrentCell(-1, 0);
    f.vst->_remove_selected();
    EXPECT_TRUE(f.take().empty());
    // The listener closing an editor (correlation id 0, nothing pending) removes nothing.
    f.vst->on_editor_closed("a", 0);
    EXPECT_TRUE(f.take().empty());
}

TEST(VstWindow, AnOpenEditorClosesFirstAndTheAnswerOrTheTimerSendsTheRemoval) {
    ChainWindow f;
    f.set_chain({"a", "b", "c"});
    f.host.open_window("a");
    f.host.open_window("b");
    f.host.open_window("c");

    // The answer first: one removal, the timer stopped.
    f.vst->_request_remove(" a ");
    ASSERT_EQ(f.host.closed.size(), 1u);
    EXPECT_EQ(f.host.closed[0], std::make_pair(QString("a"), std::int64_t{2}));
    EXPECT_TRUE(f.take().empty());
    QPointer<QTimer> timer = f.vst->_pending_remove_timers.value("a");
    ASSERT_TRUE(timer);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 10);
    f.vst->on_editor_closed("a", 2);
    EXPECT_EQ(f.take(), (Commands{{"CMD_VST_REMOVE_SELECTED", remove_of("a")}}));
    EXPECT_FALSE(timer && timer->isActive());
    EXPECT_FALSE(f.vst->_pending_remove.contains("a"));
    EXPECT_FALSE(f.vst->_pending_corr_to_pid.contains(2));

    // The timer first: it removes, and the late answer removes once more.
    f.vst->_request_remove("b");
    ASSERT_TRUE(test::run_gui_until([&] { return !f.sent.empty(); }));
    EXPECT_EQ(f.take(), (Commands{{"CMD_VST_REMOVE_SELECTED", remove_of("b")}}));
    f.vst->on_editor_closed("", 3);  // the id comes from the correlation entry
    EXPECT_EQ(f.take(), (Commands{{"CMD_VST_REMOVE_SELECTED", remove_of("b")}}));
    f.vst->on_editor_closed("", 99);  // unknown correlation: nothing
    EXPECT_TRUE(f.take().empty());

    // A second request while the first waits sends the removal at once.
    f.vst->_pending_remove.insert("c");
    f.host.open_window("c");
    f.vst->_request_remove("c");
    EXPECT_EQ(f.take(), (Commands{{"CMD_VST_REMOVE_SELECTED", remove_of("c")}}));
}

TEST(VstWindow, CorrelationIdsStartAtTwoAndWrapPastThirtyOneBits) {
    ChainWindow f;
    EXPECT_EQ(f.vst->_next_corr_id("a"), 2);
    EXPECT_EQ(f.vst->_next_corr_id("b"), 3);
    f.vst->_corr_seq = 2147483646;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(f.vst->_next_corr_id("x"));
    EXPECT_EQ(ids, (std::vector<std::int64_t>{2147483647, 1, 1, 2}));
    EXPECT_EQ(f.vst->_pending_corr_to_pid.value(3), "b");
}

TEST(VstWindow, RemoveAllTakesOnePluginPerChainState) {
    ChainWindow f;
    f.vst->set_chain_items({});
    QTest::mouseClick(f.button("button_remove_all_vst"), Qt::LeftButton);
    EXPECT_FALSE(f.vst->_remove_all_active);
    EXPECT_TRUE(f.take().empty());

    f.vst->set_chain_items({item("a", "A", "/a"), QVariant(QVariantList{"bad"}), item("b", "B", "/b"), item("c", "C", "/c")});
    f.vst->_remove_all();
    EXPECT_TRUE(f.vst->_remove_all_active);
    EXPECT_EQ(f.take(), (Commands{{"CMD_VST_REMOVE_SELECTED", remove_of("a")}}));
    // b leaves some other way, and the state without a also lacks it: c is next.
    f.vst->set_chain_items({QVariant(QVariantList{"bad"}), item("c", "C", "/c")});
    EXPECT_EQ(f.take(), (Commands{{"CMD_VST_REMOVE_SELECTED", remove_of("c")}}));
    f.vst->set_chain_items({QVariant(QVariantList{"bad"})});
    EXPECT_FALSE(f.vst->_remove_all_active);
    EXPECT_TRUE(f.take().empty());
    // Inactive, chain states run none of it.
    f.set_chain({"x"});
    EXPECT_TRUE(f.take().empty());
}

}  // namespace
}  // namespace vantoli
