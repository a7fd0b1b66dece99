// The real pointer's clicks into menus and dialogs that run their own event loops, on the private
// X server: a click that closes one returns with it closed, and one that leaves it open is a test
// failure that closes it, so the loop ends instead of holding every wait below it for ever.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "support/desktop_widgets.h"
#include "support/xdotool.h"

namespace vantoli {
namespace {

struct Question {
    QDialog dialog;
    QLabel* label = new QLabel(QStringLiteral("A question with room around it"), &dialog);
    QPushButton* ok = new QPushButton(QStringLiteral("OK"), &dialog);
    Question() {
        auto* column = new QVBoxLayout(&dialog);
        column->addWidget(label);
        column->addWidget(ok);
        QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
        dialog.setGeometry(200, 150, 320, 160);
    }
};

class PointerClicksIntoLoops : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it"; }
};

TEST_F(PointerClicksIntoLoops, AClickOnADialogsButtonClosesItAndOneBesideItFailsAndClosesItAllTheSame) {
    struct Case {
        bool on_button;
        int result;
    } cases[] = {{true, QDialog::Accepted}, {false, QDialog::Rejected}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.on_button ? "on the button" : "on the label");
        Question q;
        bool clicked = false;
        test::when_shown([&]() -> QWidget* { return QApplication::activeModalWidget() == &q.dialog ? &q.dialog : nullptr; },
                         [&](QWidget*) {
                             if (c.on_button) {
                                 clicked = test::xdotool_click_closing(q.ok);
                             } else {
                                 EXPECT_NONFATAL_FAILURE(clicked = test::xdotool_click_closing(q.label), "left QDialog");
                             }
                         });
        // Returns only once the click's helper has closed the dialog, one way or the other.
        EXPECT_EQ(q.dialog.exec(), c.result);
        EXPECT_EQ(clicked, c.on_button);
    }
}

TEST_F(PointerClicksIntoLoops, AMenuEntryPickedClosesTheMenuAndADisabledOneFailsAndClosesIt) {
    QWidget anchor;
    anchor.setGeometry(100, 100, 400, 300);
    anchor.show();
    ASSERT_TRUE(test::wait_exposed(&anchor));
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "an enabled entry" : "a disabled entry");
        QMenu menu(&anchor);
        menu.addAction(QStringLiteral("First"));
        QAction* target = menu.addAction(QStringLiteral("Second"));
        menu.addAction(QStringLiteral("Third"));
        target->setEnabled(enabled);
        bool clicked = false;
        test::when_shown([&]() -> QWidget* { return QApplication::activePopupWidget() == &menu ? &menu : nullptr; },
                         [&](QWidget*) {
                             if (enabled) {
                                 clicked = test::xdotool_click_entry_closing(&menu, target);
                             } else {
                                 EXPECT_NONFATAL_FAILURE(
                                     clicked = test::xdotool_click_closing(&menu, menu.actionGeometry(target).center()),
                                     "left QMenu");
                             }
                         });
        QAction* chosen = menu.exec(anchor.mapToGlobal(QPoint(40, 40)));
        EXPECT_EQ(chosen, enabled ? target : nullptr);
        EXPECT_EQ(clicked, enabled);
    }
}

}  // namespace
}  // namespace vantoli
