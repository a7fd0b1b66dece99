// Dialogs opened without a loop of their own: the call returns with the dialog up, the answer
// comes once it closes, a failing answer is logged, an answer whose owner is gone is dropped; and
// the closing of every modal dialog that a quit signal does, loops inside loops included.

#include "vantoli/ui/widgets/loopless_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <stdexcept>

#include "support/desktop_widgets.h"
#include "support/recording_logger.h"

namespace vantoli {
namespace {

TEST(LooplessDialog, ReturnsAtOnceAndAnswersOnceClosedThenGoes) {
    QWidget parent;
    auto log = std::make_shared<test::RecordingLogger>();
    struct Case {
        const char* name;
        bool accept;
        bool fail;
        int expected_result;
    };
    for (const Case& c : {Case{"accepted", true, false, QDialog::Accepted}, Case{"rejected", false, false, QDialog::Rejected},
                          Case{"failing answer", true, true, QDialog::Accepted}}) {
        SCOPED_TRACE(c.name);
        QPointer<QDialog> d = new QDialog(&parent);
        d->setWindowTitle(QStringLiteral("Pick"));
        int answered = -1;
        open_loopless(d, &parent, log, [&, c](int result) {
            answered = result;
            if (c.fail) throw std::runtime_error("no such folder");
        });
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(d->windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(answered, -1);
        c.accept ? d->accept() : d->reject();
        EXPECT_EQ(answered, c.expected_result);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(d.isNull());
    }
    EXPECT_EQ(log->matching(LogLevel::Warning, "Dialog 'Pick': its answer failed: no such folder").size(), 1u);
}

TEST(LooplessDialog, OneOfAKindAndNoAnswerOnceItsOwnerIsGone) {
    QWidget parent;
    DialogKind kind;
    bool answered = false;
    {
        auto owner = std::make_unique<QObject>();
        kind.open(new QDialog(&parent), owner.get(), nullptr, [&](int) { answered = true; });
        EXPECT_TRUE(kind.is_open());
        EXPECT_TRUE(kind.raise_open());
    }
    QPointer<QDialog> d = kind.dialog();
    ASSERT_TRUE(d);
    d->reject();
    EXPECT_FALSE(answered);
    // Closed, it is open no more, even with its answer gone with the owner.
    EXPECT_FALSE(kind.is_open());
    EXPECT_FALSE(kind.raise_open());
    EXPECT_EQ(kind.dialog(), nullptr);
}

TEST(LooplessDialog, ClosingTheModalWindowsEndsEveryLoopAndLeavesOtherWindows) {
    QWidget main_window;
    main_window.setWindowModality(Qt::WindowModal);  // as the program's main form has it
    main_window.show();
    QDialog outer(&main_window), inner(&main_window);
    QPointer<QDialog> loopless = new QDialog(&main_window);
    int loopless_result = -1;
    open_loopless(loopless, nullptr, nullptr, [&](int r) { loopless_result = r; });
    int inner_result = -1;
    // The outer dialog's loop opens the inner one's, whose loop closes everything.
    QTimer::singleShot(0, &outer, [&] {
        QTimer::singleShot(0, &inner, [] { close_modal_windows(); });
        inner_result = inner.exec();
    });
    const int outer_result = outer.exec();
    EXPECT_EQ(inner_result, QDialog::Rejected);
    EXPECT_EQ(outer_result, QDialog::Rejected);
    EXPECT_EQ(loopless_result, QDialog::Rejected);
    EXPECT_TRUE(main_window.isVisible());
}

}  // namespace
}  // namespace vantoli
