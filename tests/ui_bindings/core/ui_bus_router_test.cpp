// The main router over a real gateway and bus: fan-out to the accepting routers in attach
// order, a failing router, publishing through the gateway, the initial state requests, and a
// router that is gone before its queued delivery runs, and routers attached while the bus thread
// delivers.

#include "vantoli/ui_bindings/core/ui_bus_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <mutex>
#include <set>

#include "support/bus_tap.h"
#include "support/recording_logger.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"
#include "vantoli/ui_bindings/core/ui_bus_handler.h"

namespace vantoli {
namespace {

// Shared by the fake routers: who received what, in order.
struct Journal {
    std::mutex m;
    std::vector<std::string> entries;
    void add(const std::string& e) {
        std::lock_guard g(m);
        entries.push_back(e);
    }
    std::vector<std::string> all() {
        std::lock_guard g(m);
        return entries;
    }
};

class FakeRouter : public DomainRouter {
public:
    FakeRouter(std::string name, std::set<std::int64_t> ops, std::int64_t target, Journal& j)
        : _name(std::move(name)), _ops(std::move(ops)), _target(target), _j(j) {}
    bool op_filter(std::int64_t op) const override { return _ops.count(op) != 0; }
    void request_initial_state() override {
        _j.add(_name + ":initial");
        _publish_to(_target, 1, QVariantList{}, 0);
    }
    void on_bus_msg(const BusMessage& msg) override {
        _j.add(_name + ":" + std::to_string(msg.opcode));
        if (msg.opcode == throw_on) throw TypeError("router failed");
    }
    void request(std::int64_t opcode, std::int64_t corr = 0) { _publish_to(_target, opcode, QVariantList{"x"}, corr); }

    std::int64_t throw_on = -1;

private:
    std::string _name;
    std::set<std::int64_t> _ops;
    std::int64_t _target;
    Journal& _j;
};

struct UiBusRouterTest : ::testing::Test {
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(10000);
    test::BusTap tap{*bus};
    std::shared_ptr<test::RecordingLogger> log = std::make_shared<test::RecordingLogger>();
    std::shared_ptr<UiBusHandler> gw = std::make_shared<UiBusHandler>(bus, T_UI, log);
    Journal j;

    ~UiBusRouterTest() override { bus->shutdown(2.0); }

    void deliver(std::int64_t opcode) {
        bus->post(BusMessage(T_UI, opcode, QVariantList{}));
        ASSERT_TRUE(tap.settle());
    }
};

TEST_F(UiBusRouterTest, EachMessageReachesEveryAcceptingRouterInAttachOrderAndNoOther) {
    UiBusRouter main(gw, log);
    auto a = std::make_shared<FakeRouter>("a", std::set<std::int64_t>{100, 200}, T_PLAYLISTS_SERVICE, j);
    auto b = std::make_shared<FakeRouter>("b", std::set<std::int64_t>{200, 300}, T_TRANSPORT, j);
    main.attach_routers({b, a});
    deliver(100);
    deliver(200);
    deliver(999);
    deliver(300);
    EXPECT_EQ(j.all(), (std::vector<std::string>{"a:100", "b:200", "a:200", "b:300"}));
}

TEST_F(UiBusRouterTest, AFailingRouterStopsThatMessageOnlyAndTheGatewayLogsIt) {
    UiBusRouter main(gw);
    auto a = std::make_shared<FakeRouter>("a", std::set<std::int64_t>{5, 6}, T_PLAYBACK, j);
    auto b = std::make_shared<FakeRouter>("b", std::set<std::int64_t>{5, 6}, T_PLAYBACK, j);
    a->throw_on = 5;
    main.attach_routers({a, b});
    deliver(5);
    deliver(6);
    EXPECT_EQ(j.all(), (std::vector<std::string>{"a:5", "a:6", "b:6"}));
    const auto errors = log->matching(LogLevel::Error, "UiBusGateway callback failed");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("TypeError: router failed"), std::string::npos) << errors[0];
}

TEST_F(UiBusRouterTest, RequestsPostOnlyOnceAttachedWithTheUiTargetAsSenderAndReplyTarget) {
    UiBusRouter main(gw);
    auto a = std::make_shared<FakeRouter>("a", std::set<std::int64_t>{}, T_BOOKMARKS_SERVICE, j);
    EXPECT_NO_THROW(a->request(801));
    main.attach_routers({a});
    a->request(802);
    a->request(803, 42);
    main.publish(T_WAVEFORM_SERVICE, "1200", QVariantList{}, 7);
    ASSERT_TRUE(tap.settle());
    const auto sent = tap.matching([](const BusMessage& m) { return m.sender == T_UI; });
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]->opcode, 802);
    EXPECT_EQ(sent[0]->target, T_BOOKMARKS_SERVICE);
    EXPECT_EQ(sent[0]->reply_to, T_UI);
    EXPECT_EQ(sent[0]->corr_id, 0);
    EXPECT_EQ(sent[1]->opcode, 803);
    EXPECT_EQ(sent[1]->corr_id, 42);
    EXPECT_EQ(sent[2]->target, T_WAVEFORM_SERVICE);
    EXPECT_EQ(sent[2]->opcode, WF_REQUEST_STATE);
    EXPECT_EQ(sent[2]->corr_id, 7);
}

TEST_F(UiBusRouterTest, InitialStateAsksTheRoutersInAttachOrderAndAnEmptyEntryIsRefusedAfterItIsAppended) {
    UiBusRouter main(gw);
    auto a = std::make_shared<FakeRouter>("a", std::set<std::int64_t>{9}, T_TRANSPORT, j);
    auto b = std::make_shared<FakeRouter>("b", std::set<std::int64_t>{9}, T_PLAYBACK, j);
    auto c = std::make_shared<FakeRouter>("c", std::set<std::int64_t>{9}, T_MEDIA_CACHE, j);
    main.attach_routers({b, a});
    EXPECT_THROW(main.attach_routers({nullptr, c}), TypeError);
    EXPECT_EQ(main.routers().size(), 3u);  // the empty entry went in; c did not
    main.request_initial_state();
    deliver(9);  // the empty entry is skipped
    EXPECT_EQ(j.all(), (std::vector<std::string>{"b:initial", "a:initial", "b:9", "a:9"}));
    ASSERT_TRUE(tap.settle());
    const auto sent = tap.matching([](const BusMessage& m) { return m.sender == T_UI; });
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]->target, T_PLAYBACK);
    EXPECT_EQ(sent[1]->target, T_TRANSPORT);
}

TEST_F(UiBusRouterTest, ADeliveryQueuedForARouterThatIsGoneDoesNothing) {
    std::deque<GuiTask> held;
    std::mutex hm;
    auto gw2 = std::make_shared<UiBusHandler>(bus, T_UI, log, [&](GuiTask t) {
        std::lock_guard g(hm);
        held.push_back(std::move(t));
    });
    auto a = std::make_shared<FakeRouter>("a", std::set<std::int64_t>{4}, T_PLAYBACK, j);
    {
        UiBusRouter main(gw2);
        main.attach_routers({a});
        deliver(4);
    }
    std::deque<GuiTask> now;
    {
        std::lock_guard g(hm);
        now.swap(held);
    }
    ASSERT_EQ(now.size(), 1u);
    for (auto& t : now) t();
    EXPECT_TRUE(j.all().empty());
}

// Counts what reaches it, and whether anything came before it could publish.
class CountingRouter : public DomainRouter {
public:
    bool op_filter(std::int64_t op) const override { return op == 5 || op == 6; }
    void request_initial_state() override {}
    void on_bus_msg(const BusMessage& msg) override {
        if (!has_publish()) before_publish.store(true);
        if (msg.opcode == 5) deliveries.fetch_add(1);
        if (msg.opcode == 6) last_marks.fetch_add(1);
    }
    std::atomic<int> deliveries{0};
    std::atomic<bool> before_publish{false};
    std::atomic<int> last_marks{0};
};

// The browser remote's gateway has no dispatcher: its routers run on the bus thread, and the
// services' first events already arrive while the remote attaches them on its own thread.
TEST_F(UiBusRouterTest, RoutersAttachedWhileTheBusDeliversGetEveryLaterMessageAndCanPublishFromTheFirst) {
    UiBusRouter main(gw);
    // The sender keeps a few messages queued, never a full queue: a full bus drops what is
    // posted, and the mark and the tap's marker below would be lost with the rest.
    auto delivered = std::make_shared<std::atomic<long>>(0);
    const EventBus::HandlerId counter = bus->subscribe(T_UI, [delivered](const BusMessagePtr& m) {
        if (m->opcode == 5) delivered->fetch_add(1);
    });
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        long posted = 0;
        while (!stop.load()) {
            if (posted - delivered->load() < 64 && bus->post(BusMessage(T_UI, 5, QVariantList{})))
                ++posted;
            else
                std::this_thread::yield();
        }
    });
    std::vector<std::shared_ptr<CountingRouter>> routers;
    for (int i = 0; i < 300; ++i) {
        routers.push_back(std::make_shared<CountingRouter>());
        main.attach_routers({routers.back()});
        // The next attach comes only once the bus has delivered to this one: every attach
        // overlaps deliveries.
        while (routers.back()->deliveries.load() == 0) std::this_thread::yield();
    }
    stop.store(true);
    sender.join();
    ASSERT_TRUE(bus->post(BusMessage(T_UI, 6, QVariantList{})));
    ASSERT_TRUE(tap.settle());
    bus->unsubscribe_and_wait(T_UI, counter);
    for (std::size_t i = 0; i < routers.size(); ++i) {
        EXPECT_FALSE(routers[i]->before_publish.load()) << "router " << i;
        EXPECT_EQ(routers[i]->last_marks.load(), 1) << "router " << i;
    }
    EXPECT_EQ(main.routers().size(), routers.size());
}

}  // namespace
}  // namespace vantoli
