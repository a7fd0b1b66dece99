// The dialog shell with the text-input page, and the choice dialog: which buttons accept,
// reject or answer, where the focus goes, and what a caller reads afterwards.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "support/desktop_widgets.h"
#include "vantoli/ui/widgets/dialog_base.h"
#include "vantoli/ui/windows/main_window_styles.h"

namespace vantoli {
namespace {

TEST(BaseDialog, TheInputPageIsReachableByNameAndFocusesItsLineEdit) {
    BaseDialog d(QStringLiteral("Rename Playlist"), QStringLiteral("input_text_dialog"));
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Vantoli - Rename Playlist"));
    EXPECT_EQ(d.label_title->text(), QStringLiteral("Rename Playlist"));
    // Masking and comparing with the full value requires both flags. A plain test for non-zero
    // would pass with one of them.
    EXPECT_EQ(d.windowFlags() & (Qt::Dialog | Qt::FramelessWindowHint), Qt::Dialog | Qt::FramelessWindowHint);
    ASSERT_NE(d.lineEdit_name, nullptr);
    for (const char* name : {"verticalLayout", "title_widget", "horizontalLayout", "main_menu_button", "label_title",
                             "pushButton_close", "vertical_layout", "verticalLayout_root", "lineEdit_name",
                             "horizontalLayout_buttons", "pushButton_cancel", "pushButton_ok"})
        EXPECT_NE(d.attr(QString::fromLatin1(name)), nullptr) << name;
    // The roots of frame and page are not entered; the page keeps its one fixed size.
    EXPECT_EQ(d.attr(QStringLiteral("DialogPage")), nullptr);
    EXPECT_EQ(d.attr(QStringLiteral("BaseSubWindow")), nullptr);
    EXPECT_EQ(d.minimumSize(), QSize(320, 76));
    EXPECT_EQ(d.lineEdit_name->placeholderText(), QStringLiteral("Type name…"));
    EXPECT_EQ(d.pushButton_cancel->text(), QStringLiteral("CENCEL"));
    EXPECT_TRUE(d.pushButton_ok->isDefault());
    // The page is missing from the shell's own table, so it is found through Qt's search by object
    // name. Its size is already fixed before the dialog is shown.
    EXPECT_EQ(d.findChild<QWidget*>(QStringLiteral("DialogPage"))->size(), QSize(320, 76));

    d.lineEdit_name->setText(QStringLiteral("Old name"));
    // Prepared now but run inside exec(), once the dialog is open. Focus can be checked only
    // there, because a line edit in a hidden window does not hold it.
    test::with_next_dialog([](QDialog* dlg) {
        auto* shell = qobject_cast<BaseDialog*>(dlg);
        EXPECT_TRUE(shell->lineEdit_name->hasFocus());
        test::save_screenshot(dlg, QStringLiteral("input_text_dialog"));
        QTest::keyClicks(shell->lineEdit_name, QStringLiteral("Dune"));  // replaces the selected text
        QTest::mouseClick(shell->pushButton_ok, Qt::LeftButton);
    });
    // Runs before the handler types, although it stands below it. Without the selection the typed
    // letters would be added to "Old name" instead of replacing it.
    d.lineEdit_name->selectAll();
    EXPECT_EQ(d.exec(), QDialog::Accepted);
    EXPECT_EQ(d.lineEdit_name->text(), QStringLiteral("Dune"));
}

TEST(BaseDialog, OnlyOkAccepts) {
    for (const char* button : {"pushButton_cancel", "pushButton_close"}) {
        SCOPED_TRACE(button);
        BaseDialog d(QStringLiteral("Add URL or Radio Station"), QStringLiteral("input_text_dialog"));
        // The button name is captured by value and looked up in the shell's table as a
        // QPushButton, so the title bar's button and the page's button are reached in the same
        // way.
        test::with_next_dialog([button](QDialog* dlg) {
            QTest::mouseClick(qobject_cast<BaseDialog*>(dlg)->attr_as<QPushButton>(QString::fromLatin1(button)),
                              Qt::LeftButton);
        });
        EXPECT_EQ(d.exec(), QDialog::Rejected);
    }
    BaseDialog d(QStringLiteral("x"), QStringLiteral("input_text_dialog"));
    test::with_next_dialog([](QDialog* dlg) { QTest::keyClick(dlg, Qt::Key_Escape); });
    EXPECT_EQ(d.exec(), QDialog::Rejected);
}

TEST(ChoiceDialog, AnswersWithThePressedButtonsKey) {
    // Each pair is a key and a label. The key forms the object name, so "clear" becomes
    // choice_clear_button, and it is also what the caller gets back. The label is just for display
    // and can be translated freely.
    const std::vector<std::pair<QString, QString>> buttons{{"cancel", "Cancel"}, {"clear", "Clear"}};
    ChoiceDialog d(nullptr, QStringLiteral("Clear playlist cache"),
                   QStringLiteral("Delete cached audio for every online chapter in this playlist?"), buttons,
                   QStringLiteral("cancel"));
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Vantoli - Clear playlist cache"));
    auto* cancel = d.findChild<QPushButton*>(QStringLiteral("choice_cancel_button"));
    auto* clear = d.findChild<QPushButton*>(QStringLiteral("choice_clear_button"));
    ASSERT_NE(cancel, nullptr);
    ASSERT_NE(clear, nullptr);
    EXPECT_TRUE(cancel->isDefault());
    EXPECT_TRUE(d.text_label->wordWrap());
    // The width has a lower and an upper bound, so a long text has to wrap instead of stretching
    // the dialog.
    EXPECT_GE(d.minimumWidth(), 430);
    EXPECT_LE(d.maximumWidth(), 760);

    test::with_next_dialog([](QDialog* dlg) {
        EXPECT_TRUE(dlg->findChild<QPushButton*>(QStringLiteral("choice_cancel_button"))->hasFocus());
        test::save_screenshot(dlg, QStringLiteral("choice_dialog"));
        QTest::mouseClick(dlg->findChild<QPushButton*>(QStringLiteral("choice_clear_button")), Qt::LeftButton);
    });
    EXPECT_EQ(d.exec_choice(), std::optional<QString>(QStringLiteral("clear")));

    // The same dialog is run a second time. Its answer must come from this run: "cancel", not the
    // "clear" of the run before.
    test::with_next_dialog([](QDialog* dlg) { QTest::keyClick(dlg, Qt::Key_Return); });  // the default answers
    EXPECT_EQ(d.exec_choice(), std::optional<QString>(QStringLiteral("cancel")));

    test::with_next_dialog([](QDialog* dlg) {
        QTest::mouseClick(qobject_cast<BaseDialog*>(dlg)->pushButton_close, Qt::LeftButton);
    });
    EXPECT_EQ(d.exec_choice(), std::nullopt);  // closed: no answer, not the last one
}

}  // namespace
}  // namespace vantoli

namespace vantoli {
namespace {

// Over the main window in each style, a progress bar half way: its percentage reads both where it
// stands over the filled part and where it stands over the groove.
TEST(VantoliProgressDialog, ThePercentageReadsOverTheFilledPartAndTheGrooveInEveryStyle) {
    for (const char* style : {STYLE_DEFAULT, STYLE_LIGHT, STYLE_DARK}) {
        SCOPED_TRACE(style);
        QWidget main;
        // The dialog is a child of this widget and so inherits its style sheet. The name is there
        // for rules that select #MAIN.
        main.setObjectName("MAIN");
        main.setStyleSheet(read_style_sheet(style_path_for_id(style, QString())).text);
        VantoliProgressDialog dlg("Downloading...", "Chapter 1", "CENCEL", &main);
        // Half way puts the edge of the filled part in the middle of the bar, right under the
        // centred percentage, so one image shows the text on both backgrounds.
        dlg.set_progress(50, 100);
        dlg.show();
        ASSERT_TRUE(test::wait_exposed(&dlg));
        QApplication::processEvents();
        QProgressBar* bar = dlg.progressBar;
        ASSERT_NE(bar, nullptr);
        const QImage image = bar->grab().toImage();
        const int cx = image.width() / 2, cy = image.height() / 2;
        // Both backgrounds are sampled 4 pixels from an end at half height, away from the border
        // and from the text in the middle.
        const QColor filled = image.pixelColor(4, cy), groove = image.pixelColor(image.width() - 4, cy);
        // The two rectangles leave out a few columns around the centre, where fill meets groove
        // and the other background would count as ink. For a bar 200 wide, cx is 100: this one
        // covers columns 86 to 96 and the next 103 to 113.
        EXPECT_GE(test::ink_contrast(image, QRect(cx - 14, 2, 11, image.height() - 4), filled), 4.5);
        EXPECT_GE(test::ink_contrast(image, QRect(cx + 3, 2, 11, image.height() - 4), groove), 4.5);
        test::save_screenshot(&dlg, QString("dialog_progress_") + style);
    }
}

}  // namespace
}  // namespace vantoli
