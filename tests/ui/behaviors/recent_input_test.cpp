// The watch of the listener's input in parts of a window, on a real window: what the window hears
// over a watched part counts, and what it hears beside it does not; a key counts where the focus
// is; an open menu counts as work, and so does a pointer resting where the listener reads; a
// waiting callback runs once the parts have been quiet for the interval, and a change of the
// interval is looked at at once.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QWidget>
#include <QWindow>
#include <functional>
#include <memory>

#include "support/desktop_widgets.h"
#include "vantoli/ui/behaviors/recent_input.h"

namespace vantoli {
namespace {

class RecentInputWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto* layout = new QHBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        watched = new QWidget;
        beside = new QWidget;
        field = new QLineEdit(watched);
        other_field = new QLineEdit(beside);
        layout->addWidget(watched);
        layout->addWidget(beside);
        window.resize(400, 100);
        window.show();
        ASSERT_TRUE(test::wait_exposed(&window));
        window.activateWindow();
        ASSERT_TRUE(test::run_gui_until([&] { return window.isActiveWindow(); }));
    }
    // A fresh watch over `watched`, which has heard nothing yet.
    std::unique_ptr<RecentInputWatch> watch(int quiet_ms = 60000) {
        auto w = std::make_unique<RecentInputWatch>(watched, quiet_ms);
        w->setParent(nullptr);
        return w;
    }
    // What the window itself hears, as from the platform, at a point of `w`.
    void window_click(QWidget* w) {
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, w->mapTo(&window, w->rect().center()));
    }
    void pointer_to(QWidget* w, QPoint at = {5, 5}) { QTest::mouseMove(window.windowHandle(), w->mapTo(&window, at)); }

    QWidget window;
    QWidget* watched = nullptr;
    QWidget* beside = nullptr;
    QLineEdit* field = nullptr;
    QLineEdit* other_field = nullptr;
};

TEST_F(RecentInputWatchTest, InputOverTheWatchedPartCountsAndInputBesideItDoesNot) {
    struct Case {
        const char* what;
        std::function<void()> input;
        bool counts;
    };
    const std::vector<Case> cases = {
        {"a click the window hears over the part", [&] { window_click(watched); }, true},
        {"a click the window hears beside it", [&] { window_click(beside); }, false},
        {"a pointer moving over the part", [&] {
             QTest::mouseMove(window.windowHandle(), watched->mapTo(&window, QPoint(5, 5)));
         }, true},
        {"a press given to a widget in the part", [&] { QTest::mouseClick(field, Qt::LeftButton); }, true},
        {"a key where the focus is in the part", [&] {
             field->setFocus();
             QTest::keyClick(window.windowHandle(), Qt::Key_A);
         }, true},
        {"a key where the focus is beside it", [&] {
             other_field->setFocus();
             QTest::keyClick(window.windowHandle(), Qt::Key_A);
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto w = watch();
        EXPECT_FALSE(w->busy());
        c.input();
        EXPECT_EQ(w->busy(), c.counts);
    }
    // A part added later counts as well.
    auto w = watch();
    w->add_area(beside);
    window_click(beside);
    EXPECT_TRUE(w->busy());
}

TEST_F(RecentInputWatchTest, AWaitingCallbackRunsOnceThePartsHaveBeenQuiet) {
    auto w = watch(0);
    int runs = 0;
    // Quiet already: at once.
    w->when_quiet([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(w->waiting());

    // At work: it waits, a later callback replaces it, and a shorter interval lets it run.
    w->set_quiet_ms(60000);
    window_click(watched);
    w->when_quiet([&] { runs += 10; });
    w->when_quiet([&] { runs += 100; });
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(w->waiting());
    w->set_quiet_ms(50);
    ASSERT_TRUE(test::run_gui_until([&] { return !w->waiting(); }));
    EXPECT_EQ(runs, 101);

    // A cancelled one never runs.
    w->set_quiet_ms(60000);
    window_click(watched);
    w->when_quiet([&] { runs = -1; });
    w->cancel();
    w->set_quiet_ms(0);
    EXPECT_EQ(runs, 101);

    // An open menu is work, whatever the interval; its close lets the callback run.
    QMenu menu;
    menu.addAction(QStringLiteral("entry"));
    menu.popup(window.mapToGlobal(QPoint(10, 10)));
    ASSERT_TRUE(test::run_gui_until([&] { return QApplication::activePopupWidget() == &menu; }));
    EXPECT_TRUE(w->busy());
    w->when_quiet([&] { ++runs; });
    EXPECT_TRUE(w->waiting());
    menu.close();
    ASSERT_TRUE(test::run_gui_until([&] { return !w->waiting(); }));
    EXPECT_EQ(runs, 102);
}

// A pointer the listener moved to where they read and left there is someone reading what lies
// under it: at work there however long ago it moved, until it leaves, and for the interval after
// that. A pointer resting elsewhere in the watched part counts only as the input it was. With no
// interval it counts for nothing.
TEST_F(RecentInputWatchTest, APointerRestingWhereTheListenerReadsCountsUntilTheIntervalAfterItLeaves) {
    pointer_to(beside);
    auto w = watch(30);
    auto* rows = new QWidget(watched);
    rows->setGeometry(0, 40, watched->width(), 40);
    rows->show();
    w->add_reading_area(rows);
    const auto interval_over = [&](const QElapsedTimer& since) {
        return test::run_gui_until([&] { return since.elapsed() > 3 * w->quiet_ms(); });
    };
    QElapsedTimer since;

    // Resting in the watched part beside the rows: the move's interval, then nothing.
    pointer_to(watched);
    since.start();
    EXPECT_TRUE(w->busy());
    ASSERT_TRUE(interval_over(since));
    EXPECT_FALSE(w->busy());

    // Resting on the rows: at work for as long as it rests there.
    pointer_to(watched, rows->geometry().center());
    since.restart();
    ASSERT_TRUE(interval_over(since));
    EXPECT_TRUE(w->pointer_rests());
    EXPECT_TRUE(w->busy()) << "a resting pointer is no longer seen once its move is an interval old";
    int runs = 0;
    w->when_quiet([&] { ++runs; });
    EXPECT_TRUE(w->waiting());

    // It leaves: at work still, for one interval from then; then the callback runs.
    pointer_to(beside);
    EXPECT_FALSE(w->pointer_rests());
    EXPECT_TRUE(w->busy());
    EXPECT_TRUE(w->waiting());
    ASSERT_TRUE(test::run_gui_until([&] { return !w->waiting(); }));
    EXPECT_EQ(runs, 1);

    // Without an interval a resting pointer holds nothing.
    pointer_to(watched, rows->geometry().center());
    EXPECT_TRUE(w->pointer_rests());
    w->set_quiet_ms(0);
    EXPECT_FALSE(w->busy());
    w->when_quiet([&] { ++runs; });
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace vantoli
