// The plug-in editor window on its own: its title and id, the preset row (refills that report no
// choice, choices and deletions by hand, the save dialog), the sizes it takes around an editor,
// the one call of its readiness callback and its close notice.

#include "vantoli/ui/windows/hostling_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QWindow>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "support/desktop_widgets.h"

namespace vantoli {
namespace {

QStringList combo_texts(const QComboBox* c) {
    QStringList out;
    for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
    return out;
}

const QString DEFAULT_ENTRY = QStringLiteral("\u2014 Preset (Default) \u2014");

TEST(HostlingWindow, IdAndTitleAndTheRowsPlaceInTheFrame) {
    struct Case {
        QString name, id, plugin_id, title;
    };
    const std::vector<Case> cases{
        {"Gain", " 7 ", "7", "VANTOLI - Gain"},
        {"", "", "-1", "VANTOLI - VST"},
        {QString(), "   ", "-1", "VANTOLI - VST"},
        {"  ", "a", "a", "VANTOLI -   "},
        {"<b>x</b>", "b", "b", "VANTOLI - <b>x</b>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        HostlingWindow w(c.name, c.id);
        EXPECT_EQ(w.plugin_id, c.plugin_id);
        EXPECT_EQ(w.label_title->text(), c.title);
        EXPECT_EQ(w.windowTitle(), "Vantoli - " + c.title);
        // A plug-in's name is shown as it is, never as markup.
        EXPECT_EQ(w.label_title->textFormat(), Qt::PlainText);
        EXPECT_FALSE(w.isVisible());
    }
    HostlingWindow w("Gain", "1");
    // Between the title and the close button; the editor area is the page.
    ASSERT_NE(w.horizontalLayout, nullptr);
    EXPECT_EQ(w.horizontalLayout->indexOf(w._controls_widget), 2);
    EXPECT_EQ(w.horizontalLayout->indexOf(w.pushButton_close), 3);
    EXPECT_EQ(w._container_horizontal_layout->indexOf(w._container), 0);
    EXPECT_EQ(w.vertical_layout->indexOf(w._container_horizontal_layout), 0);
    EXPECT_EQ(combo_texts(w._preset_combo), QStringList{DEFAULT_ENTRY});
    EXPECT_FALSE(w._preset_delete_btn->isEnabled());
    EXPECT_EQ(w._preset_save_btn->text(), "SAVE");
    EXPECT_EQ(w._preset_delete_btn->text(), "DEL");
    EXPECT_FALSE(w._editor_opened || w._editor_open_requested || w._auto_center_pending);
}

TEST(HostlingWindow, RefillsListTheNamesAndSelectWithoutReportingAChoice) {
    struct Case {
        const char* what;
        QStringList presets;
        std::optional<QString> selected;
        QStringList listed;  // after the default entry
        int current;
        bool del_enabled;
    };
    const std::vector<Case> cases{
        {"blanks and duplicates", {" ", "Warm", "", "Warm"}, std::nullopt, {"Warm", "Warm"}, 0, false},
        {"padded selection", {"A", "B"}, QString("  B "), {"A", "B"}, 2, true},
        {"selection not listed", {"A"}, QString("Gone"), {"A"}, 0, true},
        {"names trimmed", {"  Room  ", "Hall"}, QString("Room"), {"Room", "Hall"}, 1, true},
        {"empty list", {}, QString(""), {}, 0, false},
    };
    HostlingWindow w("Gain", "3");
    QSignalSpy chosen(&w, &HostlingWindow::preset_selected_signal);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        w.set_presets(c.presets, c.selected);
        EXPECT_EQ(combo_texts(w._preset_combo), QStringList{DEFAULT_ENTRY} + c.listed);
        EXPECT_EQ(w._preset_combo->currentIndex(), c.current);
        EXPECT_EQ(w._preset_delete_btn->isEnabled(), c.del_enabled);
        EXPECT_FALSE(w._preset_block);
    }
    EXPECT_EQ(chosen.count(), 0);

    // DEL enabled for a name the list lacks finds the default entry current and sends nothing.
    QSignalSpy deleted(&w, &HostlingWindow::delete_preset_signal);
    w.set_presets({"A"}, QString("Gone"));
    w._preset_delete_btn->click();
    EXPECT_EQ(deleted.count(), 0);
}

TEST(HostlingWindow, AChoiceByHandIsReportedAndDeleteSendsTheCurrentName) {
    HostlingWindow w("Gain", "9");
    w.set_presets({"A", "B"}, std::nullopt);
    QSignalSpy chosen(&w, &HostlingWindow::preset_selected_signal);
    QSignalSpy deleted(&w, &HostlingWindow::delete_preset_signal);
    w._preset_combo->setCurrentIndex(1);
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.at(0).at(0).toString(), "9");
    EXPECT_EQ(chosen.at(0).at(1).toString(), "A");
    EXPECT_TRUE(w._preset_delete_btn->isEnabled());
    w._preset_delete_btn->click();
    ASSERT_EQ(deleted.count(), 1);
    EXPECT_EQ(deleted.at(0).at(1).toString(), "A");

    w._preset_combo->setCurrentIndex(0);
    ASSERT_EQ(chosen.count(), 2);
    EXPECT_EQ(chosen.at(1).at(1).toString(), "");
    EXPECT_FALSE(w._preset_delete_btn->isEnabled());
}

TEST(HostlingWindow, SavingAsksANameAndOnlyAConfirmedNonBlankOneIsSentTrimmed) {
    HostlingWindow w("Gain", "5");
    w.show();
    ASSERT_TRUE(test::wait_exposed(&w));
    QSignalSpy saved(&w, &HostlingWindow::save_preset_signal);
    struct Step {
        const char* typed;
        bool accept;
    };
    QStringList titles;
    for (const Step& s : {Step{"  Warm room ", true}, Step{"   ", true}, Step{"", true}, Step{"Cold", false}}) {
        test::with_next_dialog([&titles, s](QDialog* d) {
            titles << d->windowTitle();
            auto* edit = d->findChild<QLineEdit*>("lineEdit_name");
            ASSERT_NE(edit, nullptr);
            EXPECT_TRUE(edit->text().isEmpty());
            edit->setText(QString::fromLatin1(s.typed));
            if (s.accept)
                d->accept();
            else
                d->reject();
        });
        w._preset_save_btn->click();
    }
    ASSERT_EQ(saved.count(), 1);
    EXPECT_EQ(saved.at(0).at(0).toString(), "5");
    EXPECT_EQ(saved.at(0).at(1).toString(), "Warm room");
    ASSERT_FALSE(titles.isEmpty());
    EXPECT_EQ(titles.first(), "Vantoli - Save preset");
}

TEST(HostlingWindow, SizesFitTheEditorWithinBounds) {
    struct Case {
        int w, h;
        QSize container;
    };
    const std::vector<Case> cases{
        {10, 500, {64, 500}},
        {320, 240, {320, 240}},
        {0, -5, {64, 64}},
        {700, 120, {700, 120}},
        {100000, 16385, {16384, 16384}},
    };
    HostlingWindow w("Gain", "1");
    const int row = w.title_row_minimum_width();
    // The emblem, "VANTOLI…", the 140 px choice, SAVE and DEL of 55 px and the close button.
    EXPECT_GT(row, 22 + 140 + 55 + 55 + 22);
    EXPECT_LT(row, 700);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        w.set_editor_size(c.w, c.h);
        // The container is the editor's size; the window adds the frame's 4 by 38, and is never
        // narrower than its title row.
        EXPECT_EQ(w._container->minimumSize(), c.container);
        EXPECT_EQ(w._container->maximumSize(), c.container);
        const QSize window(std::max(c.container.width() + 4, row), c.container.height() + 38);
        EXPECT_EQ(w.minimumSize(), window);
        EXPECT_EQ(w.maximumSize(), window);
    }
    QWidget main;
    main.resize(900, 600);
    w.set_editor_size_by_main_window_width(700, 120, &main);
    EXPECT_EQ(w._container->maximumSize(), QSize(700, 120));
    EXPECT_EQ(w.maximumSize(), QSize(900, 158));
    w.set_editor_size_by_main_window_width(30, 20);
    EXPECT_EQ(w._container->maximumSize(), QSize(30, 20));
    EXPECT_EQ(w.maximumSize(), QSize(row, 58));
    w.set_editor_size_by_main_window_width(50000, 0);
    EXPECT_EQ(w.maximumSize(), QSize(16388, 38));

    // As a listener sees it around an editor of 420 by 200, a preset chosen.
    HostlingWindow shown("Vantoli Gain", "2");
    shown.set_presets({"Warm room", "Bright"}, QString("Warm room"));
    shown.set_editor_size(420, 200);
    shown.show();
    ASSERT_TRUE(test::wait_exposed(&shown));
    EXPECT_FALSE(test::save_screenshot(&shown, "hostling_window").isEmpty());
    // The preset row keeps its controls side by side; the title gives way.
    EXPECT_LE(shown._preset_combo->geometry().right(), shown._preset_save_btn->geometry().left());
    EXPECT_LE(shown._preset_save_btn->geometry().right(), shown._preset_delete_btn->geometry().left());
    // At least its 140 px, and as wide as its default entry reads whole.
    EXPECT_GE(shown._preset_combo->width(), 140);
    EXPECT_GE(shown._preset_combo->width(), shown._preset_combo->sizeHint().width());
}

// The test fixture's editor is 200 px wide, narrower than the title row: every control of the row
// stays whole inside the title bar, in its order, and the editor stands in the middle below it.
TEST(HostlingWindow, ANarrowEditorKeepsTheWholeTitleRowAndStandsCentred) {
    QWidget main;
    main.setObjectName("MAIN");
    main.setStyleSheet("QLabel#label_title { font-weight: bold; letter-spacing: 2px; }");
    auto* w = new HostlingWindow("Vantoli Editor With A Long Name", "3", &main);
    w->set_editor_size(200, 100);
    w->show();
    ASSERT_TRUE(test::wait_exposed(w));
    QApplication::processEvents();
    EXPECT_EQ(w->_container->size(), QSize(200, 100));
    EXPECT_EQ(w->height(), 138);
    EXPECT_GT(w->width(), 204);
    const QRect bar = w->title_widget->geometry();
    EXPECT_TRUE(w->rect().contains(bar)) << bar.x() << "," << bar.width() << " in " << w->width();
    auto in_bar = [w](QWidget* part) { return QRect(part->mapTo(w->title_widget, QPoint(0, 0)), part->size()); };
    const QRect title = in_bar(w->label_title), combo = in_bar(w->_preset_combo), save = in_bar(w->_preset_save_btn),
                del = in_bar(w->_preset_delete_btn), close = in_bar(w->pushButton_close);
    for (const QRect& r : {title, combo, save, del, close}) {
        EXPECT_TRUE(w->title_widget->rect().contains(r)) << r.x() << "+" << r.width() << " in " << bar.width();
    }
    EXPECT_EQ(del.size(), QSize(55, 22));
    EXPECT_EQ(close.size(), QSize(22, 22));
    EXPECT_LE(title.right(), combo.left());
    EXPECT_LE(combo.right(), save.left());
    EXPECT_LE(save.right(), del.left());
    EXPECT_LE(del.right(), close.left());
    // The title shows at least its first word, and is cut with an ellipsis rather than mid-letter.
    EXPECT_GE(title.width(), w->label_title->fontMetrics().horizontalAdvance(QStringLiteral("VANTOLI\u2026")));
    const QRect editor(w->_container->mapTo(w, QPoint(0, 0)), w->_container->size());
    EXPECT_LE(std::abs(editor.center().x() - w->rect().center().x()), 1);
    EXPECT_EQ(editor.bottom(), w->rect().bottom() - 2);
    EXPECT_FALSE(test::save_screenshot(w, "hostling_window_narrow_editor").isEmpty());
}

TEST(HostlingWindow, TheReadyCallbackRunsOnceWithAHandleAndNeverAfterItFailed) {
    HostlingWindow w("Gain", "3");
    int opened = 0;
    w.on_ready_to_open = [&opened] { ++opened; };
    ASSERT_TRUE(test::run_gui_until([&] { return w._open_sent; }));
    EXPECT_EQ(opened, 1);
    EXPECT_GT(w.get_editor_hwnd(), 0);
    EXPECT_EQ(w._open_tries, 0);

    HostlingWindow failing("Gain", "4");
    int tried = 0;
    failing.on_ready_to_open = [&tried] {
        ++tried;
        throw std::runtime_error("owner gone");
    };
    ASSERT_TRUE(test::run_gui_until([&] { return tried == 1; }));
    // Another window that keeps checking outlives this one's single call: once it has given up,
    // the failing one has had every chance to call again.
    HostlingWindow never("Gain", "5");
    ASSERT_TRUE(test::run_gui_until([&] { return never._open_tries == HostlingWindow::OPEN_RETRIES + 1; }));
    EXPECT_EQ(tried, 1);
    EXPECT_FALSE(failing._open_sent);
    EXPECT_FALSE(never._open_sent);
}

// Every close reports the id and only hides: the editor container keeps its native window, in
// which the plug-in's editor may still be until the effects layer closes it.
TEST(HostlingWindow, EveryCloseReportsTheIdAndKeepsTheNativeContainer) {
    HostlingWindow w("Gain", " 12 ");
    QSignalSpy closed(&w, &HostlingWindow::close_event_signal);
    const std::int64_t container = w.get_editor_hwnd();
    ASSERT_GT(container, 0);
    w.show();
    w.close();
    EXPECT_FALSE(w.isVisible());
    ASSERT_NE(w.windowHandle(), nullptr);
    EXPECT_NE(w.windowHandle()->handle(), nullptr) << "the close destroyed the native window";
    w.show();
    w.pushButton_close->click();
    ASSERT_EQ(closed.count(), 2);
    EXPECT_EQ(closed.at(0).at(0).value<QVariant>().toString(), "12");
    EXPECT_EQ(closed.at(1).at(0).value<QVariant>().toString(), "12");
    EXPECT_FALSE(w.isVisible());
    EXPECT_NE(w.windowHandle()->handle(), nullptr);
    EXPECT_EQ(w.get_editor_hwnd(), container);
}

}  // namespace
}  // namespace vantoli
