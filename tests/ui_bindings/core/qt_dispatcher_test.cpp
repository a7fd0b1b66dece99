// The GUI-thread dispatcher with the real Qt event loop: tasks run later, on the GUI thread, in
// hand-over order; a gone context refuses them; and through a gateway the bus never waits for a
// GUI thread that is busy.

#include "vantoli/ui_bindings/core/qt_dispatcher.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <memory>
#include <thread>
#include <vector>

#include "support/bus_tap.h"
#include "support/recording_logger.h"
#include "support/recording_views.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"
#include "vantoli/ui_bindings/core/ui_bus_handler.h"

namespace vantoli {
namespace {

using test::pump_until;

TEST(QtGuiDispatcher, RunsEachTaskLaterOnTheGuiThreadInHandOverOrder) {
    QObject context;
    GuiDispatcher dispatch = qt_gui_dispatcher(&context);
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    auto task = [&](int n) {
        return [&, n] {
            order.push_back(n);
            threads.push_back(std::this_thread::get_id());
        };
    };
    dispatch(task(1));
    EXPECT_TRUE(order.empty());  // never inside the call, even on the GUI thread
    std::thread other([&] {
        for (int n = 2; n <= 50; ++n) dispatch(task(n));
    });
    other.join();
    ASSERT_TRUE(pump_until([&] { return order.size() == 50; }));
    for (int n = 1; n <= 50; ++n) EXPECT_EQ(order[static_cast<std::size_t>(n - 1)], n);
    for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(QtGuiDispatcher, AGoneContextRefusesTasksAndDropsTheQueuedOnes) {
    auto context = std::make_unique<QObject>();
    GuiDispatcher dispatch = qt_gui_dispatcher(context.get());
    bool ran = false;
    dispatch([&] { ran = true; });
    context.reset();
    EXPECT_THROW(dispatch([&] { ran = true; }), ClosedError);
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
    EXPECT_THROW(qt_gui_dispatcher(nullptr), TypeError);
}

// A held GUI thread holds back only its own interface: the bus keeps delivering to the others,
// and once released the GUI thread gets every held message in bus order.
TEST(QtGuiDispatcher, ABusyGuiThreadNeverHoldsUpTheBus) {
    auto bus = std::make_shared<EventBus>(10000);
    test::BusTap tap(*bus);
    QObject context;
    auto log = std::make_shared<test::RecordingLogger>();
    UiBusHandler gw(bus, T_UI, log, qt_gui_dispatcher(&context));
    std::vector<std::int64_t> got;
    std::vector<std::thread::id> threads;
    gw.set_callback([&](const BusMessage& m) {
        got.push_back(m.opcode);
        threads.push_back(std::this_thread::get_id());
    });
    // The GUI thread (this one) handles no events until every message has gone through the bus.
    constexpr int N = 300;
    for (int i = 1; i <= N; ++i) bus->post(BusMessage(T_UI, i));
    ASSERT_TRUE(tap.wait_count([](const BusMessage& m) { return m.target == T_UI; }, N));
    EXPECT_TRUE(got.empty());
    ASSERT_TRUE(pump_until([&] { return got.size() == N; }));
    for (int i = 1; i <= N; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i - 1)], i);
    for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_TRUE(log->matching(LogLevel::Error, "UiBusGateway").empty());
    bus->shutdown(2.0);
}

}  // namespace
}  // namespace vantoli
