// The sub-window shell: frame and page by key, names reaching the frame's objects first, the
// title, the drag with its undock threshold, and the close.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "support/desktop_widgets.h"
#include "vantoli/core/errors.h"
#include "vantoli/ui/behaviors/button_behavior.h"
#include "vantoli/ui/windows/base_window.h"

namespace vantoli {
namespace {

bool inside(QObject* o, QObject* root) {
    for (; o; o = o->parent())
        if (o == root) return true;
    return false;
}

TEST(BaseWindow, EachPageKeyBuildsItsPageAndTheFramesNamesWin) {
    struct Case {
        std::optional<QString> key;
        QString page_child;  // a name only the page has
        QStringList shared;  // names both have: they reach the frame's objects
        QSize minimum;
    };
    const Case cases[] = {
        {std::nullopt, QString(), {}, QSize(0, 0)},
        {QString("about"), "label_version", {"verticalLayout", "vertical_layout"}, QSize()},
        {QString("book_library"), "lineEdit_search", {"verticalLayout", "horizontalLayout"}, QSize(870, 640)},
        {QString("vst_window"), "button_add_vst", {"horizontalLayout"}, QSize(540, 540)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.value_or("(none)").toStdString());
        BaseWindow w(c.key, "Title");
        EXPECT_EQ(w.windowFlags(), Qt::FramelessWindowHint | Qt::Window);
        EXPECT_EQ(w.windowTitle(), "Vantoli - Title");
        EXPECT_EQ(w.label_title->text(), "Title");
        ASSERT_NE(w.pushButton_close, nullptr);
        ASSERT_NE(w.main_menu_button, nullptr);
        ASSERT_NE(w.title_widget, nullptr);
        ASSERT_NE(w.verticalLayout, nullptr);
        // The frame's page slot holds the page, and nothing without one.
        EXPECT_EQ(w.vertical_layout->count(), c.key ? 1 : 0);
        EXPECT_EQ(w.page_widget != nullptr, c.key.has_value());
        if (!c.page_child.isEmpty()) {
            EXPECT_NE(w.child<QObject>(c.page_child), nullptr);
        }
        for (const QString& name : c.shared) {
            QObject* bound = w.child<QObject>(name);
            ASSERT_NE(bound, nullptr) << name.toStdString();
            EXPECT_FALSE(inside(bound, w.page_widget)) << name.toStdString() << " is the page's";
        }
        EXPECT_EQ(w.child<QObject>("vertical_layout"), w.vertical_layout);
        EXPECT_EQ(w.child<QObject>("horizontalLayout"), w.horizontalLayout);
        if (c.minimum.isValid()) {
            EXPECT_EQ(w.minimumSize(), c.minimum);
        }
        if (c.key) {
            EXPECT_EQ(w.page_widget->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
        }
    }
}

TEST(BaseWindow, AnEmptyTitleKeepsThePrefixAndAnUnknownKeyFails) {
    BaseWindow w(std::nullopt, QString());
    EXPECT_EQ(w.windowTitle(), "Vantoli - ");
    EXPECT_TRUE(w.label_title->text().isEmpty());
    EXPECT_THROW(BaseWindow(QString("nope")), Error);
}

// Mouse events straight to the window, with the buttons held given exactly.
void press(QWidget* w, QPoint global, Qt::MouseButton b = Qt::LeftButton) {
    QMouseEvent e(QEvent::MouseButtonPress, w->mapFromGlobal(global), global, b, b, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}
void drag(QWidget* w, QPoint global, Qt::MouseButtons held = Qt::LeftButton) {
    QMouseEvent e(QEvent::MouseMove, w->mapFromGlobal(global), global, Qt::NoButton, held, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}
void release(QWidget* w, QPoint global, Qt::MouseButton b = Qt::LeftButton) {
    QMouseEvent e(QEvent::MouseButtonRelease, w->mapFromGlobal(global), global, b, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

struct DragFixture : ::testing::Test {
    void SetUp() override {
        w.move(300, 200);
        w.show();
        ASSERT_TRUE(test::wait_exposed(&w));
        while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
    }
    void TearDown() override {
        while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
    }
    BaseWindow w{QString("about"), "About"};
    const QPoint anchor{500, 250};
};

TEST_F(DragFixture, UndockedEachLeftOnlyStepMovesByItsDisplacementAndReportsIt) {
    QSignalSpy moved(&w, &BaseWindow::move_event_signal);
    QApplication::setOverrideCursor(Qt::WaitCursor);  // someone else's, before the press
    press(&w, anchor);
    drag(&w, anchor + QPoint(15, 5));
    EXPECT_EQ(w.pos(), QPoint(315, 205));
    drag(&w, anchor + QPoint(15, 5));  // a zero step still reports
    drag(&w, anchor + QPoint(20, -5));
    EXPECT_EQ(w.pos(), QPoint(320, 195));
    EXPECT_EQ(moved.count(), 3);
    // One size-all cursor for the whole drag, over the one pushed before.
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::SizeAllCursor);
    QApplication::restoreOverrideCursor();
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    QApplication::setOverrideCursor(Qt::SizeAllCursor);
    // Other buttons held with the left, or instead of it: no move.
    drag(&w, anchor + QPoint(60, 60), Qt::LeftButton | Qt::RightButton);
    drag(&w, anchor + QPoint(60, 60), Qt::MiddleButton);
    EXPECT_EQ(w.pos(), QPoint(320, 195));
    EXPECT_EQ(moved.count(), 3);
    release(&w, anchor + QPoint(20, -5));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);  // every override cursor is gone
    EXPECT_FALSE(w._drag_started);
}

TEST_F(DragFixture, DockedItIsHeldBelowTheThresholdAndComesLooseAtIt) {
    // Docked from the settings: no reference yet; the press gives it one.
    w._is_docked = true;
    w._dock_side = QString("bottom");
    QSignalSpy moved(&w, &BaseWindow::move_event_signal);
    press(&w, anchor);
    ASSERT_EQ(w._dock_pos, QPoint(300, 200));
    for (const QPoint step : {QPoint(9, 0), QPoint(-4, 5), QPoint(0, -9)}) {
        drag(&w, anchor + step);
        EXPECT_EQ(w.pos(), QPoint(300, 200));
        EXPECT_TRUE(w._is_docked);
    }
    EXPECT_EQ(moved.count(), 0);
    EXPECT_EQ(w._drag_pos, anchor);  // the anchor stays where the press put it
    drag(&w, anchor + QPoint(6, 6));  // 12 px: loose, by the whole displacement
    EXPECT_EQ(w.pos(), QPoint(306, 206));
    EXPECT_FALSE(w._is_docked);
    EXPECT_FALSE(w._dock_side.has_value());
    EXPECT_FALSE(w._dock_pos.has_value());
    EXPECT_EQ(moved.count(), 1);
    release(&w, anchor + QPoint(6, 6));
}

TEST(BaseWindow, TheCloseButtonHidesTheWindowAndKeepsIt) {
    QPointer<BaseWindow> w = new BaseWindow(QString("about"), "About");
    w->show();
    ASSERT_TRUE(test::wait_exposed(w));
    QSignalSpy closed(w.data(), &BaseWindow::close_event_signal);
    QTest::mouseClick(w->pushButton_close, Qt::LeftButton);
    EXPECT_FALSE(w->isVisible());
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(w.isNull());
    EXPECT_EQ(closed.count(), 0);
    EXPECT_EQ(w->close_btn_behavior->tint(), QColor("#989898"));
    delete w.data();
}

}  // namespace
}  // namespace vantoli
