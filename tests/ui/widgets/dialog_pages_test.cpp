// Every page of the dialog shell's table, the bare frame, the message and the progress dialog: what
// is reachable by name, which buttons end the dialog how, and a screenshot of each.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "support/desktop_widgets.h"
#include "vantoli/ui/widgets/dialog_base.h"

namespace vantoli {
namespace {

// One row of the page table: the key given to the constructor, the minimum size the dialog must
// have, and the names the page adds to those of the frame. A minimum of {0, 0} means that the page
// sets none.
struct PageCase {
    const char* key;
    QSize min;
    std::vector<const char*> names;
};

TEST(BaseDialog, EveryPageKeyBuildsItsPageWithItsNamesAndSize) {
    const std::vector<PageCase> pages{
        {"input_text_dialog",
         {320, 76},
         {"verticalLayout_root", "lineEdit_name", "horizontalLayout_buttons", "pushButton_cancel", "pushButton_ok"}},
        {"restart_dialog",
         {320, 96},
         {"verticalLayout_root", "label", "horizontalLayout_buttons", "pushButton_cancel", "pushButton_ok"}},
        {"question_dialog", {0, 0}, {"text_label", "pushButton", "pushButton_ok", "pushButton_cancel"}},
        {"question_dialog_eq", {0, 0}, {"text_label", "pushButton_ok", "pushButton_cancel", "pushButton_choose"}},
        {"progress_dialog",
         {320, 148},
         {"verticalLayout_root", "text_label", "label_download_line1", "label_download_line2", "progressBar",
          "horizontalLayout_buttons", "pushButton_cancel"}},
    };
    // Ties the list to the shell's own: a page key added there without a row here fails at once
    // instead of going untested.
    ASSERT_EQ(dialog_page_keys().size(), static_cast<qsizetype>(pages.size()));
    const QStringList frame{"verticalLayout", "title_widget", "horizontalLayout", "main_menu_button",
                            "label_title",    "pushButton_close", "vertical_layout"};
    for (const PageCase& p : pages) {
        SCOPED_TRACE(p.key);
        BaseDialog d(QStringLiteral("Title"), QString::fromLatin1(p.key));
        // Starts from the seven names every dialog has and adds those of the page. Both lists are
        // sorted before the comparison, so order is free, but a missing, extra or repeated name
        // fails.
        QStringList want = frame;
        for (const char* n : p.names) want.append(QString::fromLatin1(n));
        QStringList have;
        for (const QString& n : d.child_names())
            if (!n.startsWith(QLatin1String("_q_"))) have.append(n);  // what Qt names for itself
        have.sort();
        want.sort();
        EXPECT_EQ(have, want);
        EXPECT_EQ(d.minimumSize(), p.min);
        EXPECT_EQ(d.objectName(), QStringLiteral("BaseDialog"));
        // The page's own layouts of the frame's names stay unreachable: the frame's keep them.
        EXPECT_EQ(d.child<QWidget>(QStringLiteral("title_widget"))->layout(), d.child<QLayout>("horizontalLayout"));
        // Reached through Qt's search, since the page's own name is not among the names the shell
        // offers.
        auto* page = d.findChild<QWidget*>(QStringLiteral("DialogPage"));
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        d.show();
        QApplication::processEvents();
        // The path returned is empty when no image was saved, so this also checks that the page
        // could be rendered.
        EXPECT_FALSE(test::save_screenshot(&d, QStringLiteral("dialog_") + QLatin1String(p.key)).isEmpty());
        d.hide();
    }
}

TEST(BaseDialog, NoKeyAnUnknownKeyOrAnotherCaseBuildsTheFrameAlone) {
    // Keys are compared exactly: a different case or a leading blank is not corrected, and an
    // unknown key is not an error but gives a dialog without a page.
    for (const QString& key : {QString(), QStringLiteral("no_such_page"), QStringLiteral("Input_Text_Dialog"),
                               QStringLiteral("PROGRESS_DIALOG"), QStringLiteral(" restart_dialog")}) {
        SCOPED_TRACE(key.toStdString());
        BaseDialog d(QString(), key);
        // Seven is the number of names the frame itself has, so nothing of any page was built.
        EXPECT_EQ(d.child_names().size(), 7) << d.child_names().join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(d.windowTitle(), QStringLiteral("Vantoli - "));
        EXPECT_TRUE(d.label_title->text().isEmpty());
        // Members for widgets of a page stay null when that page was not built. Callers must know
        // their page, or test the pointer, before using them.
        EXPECT_EQ(d.pushButton_ok, nullptr);
        EXPECT_EQ(d.pushButton_cancel, nullptr);
        EXPECT_EQ(d.lineEdit_name, nullptr);
    }
    BaseDialog bare;
    // Without a page nothing gives the dialog a useful size, so the test sets one for the
    // screenshot.
    bare.resize(320, 120);
    // The two clicks share one run: the dialog must survive the first and end with the second.
    // Without the closing click exec() would never return.
    test::with_next_dialog([](QDialog* dlg) {
        test::save_screenshot(dlg, QStringLiteral("dialog_bare_frame"));
        // The title bar's icon button does nothing; the close button rejects.
        QTest::mouseClick(qobject_cast<BaseDialog*>(dlg)->child<QPushButton>("main_menu_button"), Qt::LeftButton);
        EXPECT_TRUE(dlg->isVisible());
        QTest::mouseClick(qobject_cast<BaseDialog*>(dlg)->pushButton_close, Qt::LeftButton);
    });
    EXPECT_EQ(bare.exec(), QDialog::Rejected);
}

TEST(BaseDialog, QuestionPagesAnswerWithOkAndCancelAndLeaveChooseToTheCaller) {
    for (const char* key : {"question_dialog", "question_dialog_eq"}) {
        SCOPED_TRACE(key);
        for (const char* button : {"pushButton_ok", "pushButton_cancel"}) {
            BaseDialog d(QStringLiteral("Question"), QString::fromLatin1(key));
            test::with_next_dialog([button](QDialog* dlg) {
                QTest::mouseClick(qobject_cast<BaseDialog*>(dlg)->child<QPushButton>(QString::fromLatin1(button)),
                                  Qt::LeftButton);
            });
            // The name is wrapped in a QByteArray to compare its characters. Comparing two const
            // char pointers would compare addresses.
            EXPECT_EQ(d.exec(), QByteArray(button) == "pushButton_ok" ? QDialog::Accepted : QDialog::Rejected);
        }
    }
    BaseDialog eq(QStringLiteral("Question"), QStringLiteral("question_dialog_eq"));
    auto* choose = eq.child<QPushButton>(QStringLiteral("pushButton_choose"));
    ASSERT_NE(choose, nullptr);
    EXPECT_EQ(choose->text(), QStringLiteral("CHOOSE"));
    // Both signals are watched because a dialog may end either way; a sum of zero shows that
    // neither was sent.
    QSignalSpy accepted(&eq, &QDialog::accepted), rejected(&eq, &QDialog::rejected);
    // Shown without exec(): the button is expected to leave the dialog open, and exec() would then
    // wait forever.
    eq.show();
    QTest::mouseClick(choose, Qt::LeftButton);
    EXPECT_TRUE(eq.isVisible());  // not connected by the shell
    EXPECT_EQ(accepted.count() + rejected.count(), 0);
    BaseDialog plain(QStringLiteral("Question"), QStringLiteral("question_dialog"));
    // The third button of this page starts disabled, so a caller that wants to use it has to
    // enable it first.
    EXPECT_FALSE(plain.child<QPushButton>(QStringLiteral("pushButton"))->isEnabled());
}

TEST(BaseDialog, TheTableIsFilledOnceUnderTheFirstNames) {
    BaseDialog d(QStringLiteral("T"), QStringLiteral("restart_dialog"));
    QPushButton* ok = d.pushButton_ok;
    // The table links names to objects once, during construction. Renaming the button afterwards
    // leaves its old entry in place and creates no new one.
    ok->setObjectName(QStringLiteral("restart_button"));
    EXPECT_EQ(d.child<QPushButton>(QStringLiteral("pushButton_ok")), ok);
    EXPECT_EQ(d.child<QPushButton>(QStringLiteral("restart_button")), nullptr);
    // Being a child of the dialog is not enough. A widget added after construction is not entered,
    // so callers have to keep their own pointer to it.
    auto* late = new QLabel(&d);
    late->setObjectName(QStringLiteral("late_label"));
    EXPECT_EQ(d.child<QLabel>(QStringLiteral("late_label")), nullptr);
    EXPECT_EQ(d.child<QLabel>(QStringLiteral("pushButton_ok")), nullptr);  // the wrong type reads as none
    // Deleted behind the shell's back, as any owner of a child widget could do. The lookup as
    // plain QObject then rules out that the null comes from a mismatched type.
    delete d.child<QLabel>(QStringLiteral("label"));
    EXPECT_EQ(d.child<QObject>(QStringLiteral("label")), nullptr);  // gone: absent, never dangling
    // One call updates two places: the window title with its prefix and the visible label without
    // it.
    d.set_title(QStringLiteral("Again"));
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Vantoli - Again"));
    EXPECT_EQ(d.label_title->text(), QStringLiteral("Again"));
}

TEST(ConfigureDialogButton, SetsTheCommonLimitsAndCursorAndReturnsTheButton) {
    QPushButton b;
    // setFixedSize sets minimum and maximum alike, so the checks below pass only if the function
    // overrides both limits.
    b.setFixedSize(75, 22);
    // Returns the pointer it was given, so a button can be created, configured and stored in one
    // expression.
    EXPECT_EQ(configure_dialog_button(&b), &b);
    EXPECT_EQ(b.minimumSize(), QSize(88, 26));
    EXPECT_EQ(b.maximumSize(), QSize(220, 26));
    EXPECT_EQ(b.cursor().shape(), Qt::PointingHandCursor);
    // The second argument is the minimum width, 88 when left out. The height stays at 26 whatever
    // width is asked for.
    configure_dialog_button(&b, 164);
    EXPECT_EQ(b.minimumSize(), QSize(164, 26));
}

TEST(ChoiceDialog, EmptyRowsUnknownDefaultsAndTheOneButtonMessage) {
    // With no buttons there is no key to return, so Escape ends the dialog and the answer is
    // empty.
    ChoiceDialog none(nullptr, QStringLiteral("T"), QString(), {});
    test::with_next_dialog([](QDialog* dlg) { QTest::keyClick(dlg, Qt::Key_Escape); });
    EXPECT_EQ(none.exec_choice(), std::nullopt);
    ChoiceDialog unknown(nullptr, QStringLiteral("T"), QStringLiteral("text"),
                         {{QStringLiteral("a"), QStringLiteral("A")}, {QStringLiteral("b"), QStringLiteral("B")}},
                         QStringLiteral("zzz"));
    // A default key that matches no button marks none of them. The dialog does not fall back to
    // the first, so Enter cannot give an answer the caller did not choose.
    for (QPushButton* b : unknown.findChildren<QPushButton*>()) EXPECT_FALSE(b->isDefault());
    test::with_next_dialog([](QDialog* dlg) {
        QTest::mouseClick(dlg->findChild<QPushButton*>(QStringLiteral("choice_b_button")), Qt::LeftButton);
    });
    EXPECT_EQ(unknown.exec_choice(), std::optional<QString>(QStringLiteral("b")));

    // The message call returns no answer, so both ways of dismissing it just have to let it
    // return.
    for (const bool press : {true, false}) {
        test::with_next_dialog([press](QDialog* dlg) {
            auto* ok = dlg->findChild<QPushButton*>(QStringLiteral("choice_ok_button"));
            EXPECT_TRUE(ok && ok->isDefault() && ok->hasFocus());
            test::save_screenshot(dlg, QStringLiteral("dialog_message"));
            if (press)
                QTest::mouseClick(ok, Qt::LeftButton);
            else
                QTest::keyClick(dlg, Qt::Key_Escape);
        });
        // Blocks until the message is dismissed, which is why the handler is installed first. The
        // single button has the key "ok", whatever label is passed.
        show_vantoli_message(nullptr, QStringLiteral("Updates"), QStringLiteral("You have the latest version."),
                             QStringLiteral("OK"));
    }
}

TEST(VantoliProgressDialog, BusyUntilATotalThenBoundedAndScaledBeyond32Bits) {
    VantoliProgressDialog d(QStringLiteral("Downloading"), QStringLiteral("Downloading the installer…"),
                            QStringLiteral("Cancel"));
    ASSERT_NE(d.progressBar, nullptr);
    EXPECT_EQ(d.progressBar->maximum(), 0);  // busy
    EXPECT_EQ(d.text_label->text(), QStringLiteral("Downloading the installer…"));
    EXPECT_EQ(d.pushButton_cancel->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(d.pushButton_cancel->minimumSize(), QSize(88, 26));
    EXPECT_TRUE(d.child<QLabel>(QStringLiteral("label_download_line1"))->text().isEmpty());
    EXPECT_EQ(d.windowModality(), Qt::WindowModal);
    // A value of -1 means that the bar's value is not checked: in the busy state, with the range 0
    // to 0, it has no meaning.
    struct Case {
        qint64 done, total;
        int min, max, value;
    };
    d.set_progress(30, 100);
    EXPECT_EQ(d.progressBar->value(), 30);
    d.set_progress(-5, 100);
    EXPECT_EQ(d.progressBar->value(), 30);  // the bar ignores a value outside its range
    // Done beyond the total is cut to it, 150 of 100 giving 100, and a total of zero or less
    // returns the bar to busy. Large totals are halved until they fit an int: 6 GiB takes two
    // halvings to reach 1610612736. 2^40 takes ten, as nine leave 2^31, one too many. The same
    // halvings turn 2^40 - 1 into 1073741823, still one below the maximum, so an unfinished job
    // does not look complete.
    for (const Case c : {Case{150, 100, 0, 100, 100}, Case{0, 10, 0, 10, 0}, Case{40, 0, 0, 0, -1},
                         Case{5, -1, 0, 0, -1},
                         // 3 GiB of 6 GiB: both halved until the total fits, the bar half full.
                         Case{3LL << 30, 6LL << 30, 0, 1610612736, 805306368},
                         Case{(1LL << 40) - 1, 1LL << 40, 0, 1073741824, 1073741823}}) {
        SCOPED_TRACE(testing::Message() << c.done << " of " << c.total);
        d.set_progress(c.done, c.total);
        EXPECT_EQ(d.progressBar->minimum(), c.min);
        EXPECT_EQ(d.progressBar->maximum(), c.max);
        if (c.value >= 0) {
            EXPECT_EQ(d.progressBar->value(), c.value);
        }
    }
    // Brings the bar back from the last large range to a plain 24 percent for the screenshot.
    d.set_progress(24, 100);
    d.show();
    QApplication::processEvents();
    EXPECT_FALSE(test::save_screenshot(&d, QStringLiteral("dialog_progress")).isEmpty());
}

TEST(VantoliProgressDialog, EveryRejectionCancelsAndAFinishedJobDoesNot) {
    // Each entry dismisses an open dialog in one way: Cancel, the title bar's close button, Escape
    // and a direct close().
    const std::vector<std::function<void(VantoliProgressDialog&)>> rejections{
        [](VantoliProgressDialog& d) { QTest::mouseClick(d.pushButton_cancel, Qt::LeftButton); },
        [](VantoliProgressDialog& d) { QTest::mouseClick(d.pushButton_close, Qt::LeftButton); },
        [](VantoliProgressDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); },
        [](VantoliProgressDialog& d) { d.close(); },
    };
    for (size_t i = 0; i < rejections.size(); ++i) {
        SCOPED_TRACE(i);
        VantoliProgressDialog d(QStringLiteral("T"), QStringLiteral("x"), QStringLiteral("Cancel"));
        // Attached before the dialog is shown. The count must be exactly 1, because an owner that
        // stops its job on this signal should not be told twice for one dismissal.
        QSignalSpy canceled(&d, &VantoliProgressDialog::canceled);
        d.show();
        rejections[i](d);
        EXPECT_EQ(canceled.count(), 1);
        EXPECT_FALSE(d.isVisible());
    }
    // A download that completed: its owner finishes the dialog and then closes it, as it does for
    // every job. Nothing may read that as the listener cancelling (which would delete the file).
    VantoliProgressDialog d(QStringLiteral("T"), QStringLiteral("x"), QStringLiteral("Cancel"));
    QSignalSpy canceled(&d, &VantoliProgressDialog::canceled);
    d.show();
    // finish() has to come before close(): it ends the dialog as accepted, and the close() that
    // follows finds it already ended. In the loop above, close() on a running dialog counts as
    // cancelling.
    d.finish();
    d.close();
    EXPECT_EQ(canceled.count(), 0);
    // The result is still the one from finish(), which shows that close() did not reject the
    // dialog afterwards.
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_FALSE(d.isVisible());
}

}  // namespace
}  // namespace vantoli
