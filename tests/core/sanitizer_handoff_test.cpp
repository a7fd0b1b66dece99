#include <gtest/gtest.h>

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <sched.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "vantoli/core/blocking_queue.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/event.h"
#include "vantoli/core/sanitizer_handoff.h"

namespace vantoli {
namespace {

// Records the thread it ends on.
struct EndWitness {
    std::shared_ptr<std::atomic<std::thread::id>> ended_on;
    ~EndWitness() { ended_on->store(std::this_thread::get_id()); }
};

// A queue that, as Qt's may, hands what it ran back to the poster, whose hold is then the last.
TEST(PostHandedOver, TheTasksCapturesEndOnTheReceivingThreadRightAfterItRan) {
    BlockingQueue<std::function<void()>> to_receiver(4);
    BlockingQueue<std::function<void()>> back_to_poster(4);
    CancelToken stop;
    std::thread::id receiver_id;
    std::thread receiver([&] {
        receiver_id = std::this_thread::get_id();
        while (auto run = to_receiver.pop(stop)) {
            (*run)();
            back_to_poster.try_push(std::move(*run));
        }
    });

    const auto ended_on = std::make_shared<std::atomic<std::thread::id>>();
    std::atomic<bool> ran = false;
    auto witness = std::make_shared<EndWitness>();
    witness->ended_on = ended_on;
    post_handed_over(&to_receiver, [w = std::move(witness), &ran] { ran = true; },
                     [&](auto run) { return to_receiver.try_push(std::function<void()>(std::move(run))); });
    std::optional<std::function<void()>> returned = back_to_poster.pop(stop);
    ASSERT_TRUE(returned.has_value());
    EXPECT_TRUE(ran);
    EXPECT_EQ(ended_on->load(), receiver_id) << "the captures ended where the task ran, before it came back";
    returned.reset();
    EXPECT_EQ(ended_on->load(), receiver_id);

    stop.cancel();
    receiver.join();
}

// Many tasks through a real Qt event loop, poster and receiver on one core, where Qt's last hold
// on a posted call is often the poster's: under the thread sanitizer a capture ended there
// reports a race with the run that used it.
TEST(PostHandedOver, ManyTasksThroughQtsQueueOnOneCore) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &saved)) {
            CPU_SET(c, &one);
            break;
        }
    // This thread and the one it starts share the core.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    QThread thread;
    QObject anchor;
    anchor.moveToThread(&thread);
    thread.start();
    constexpr int kTasks = 20000;
    std::atomic<int> done = 0;
    Event all_done;
    for (int i = 0; i < kTasks; ++i) {
        auto value = std::make_shared<std::vector<int>>(8, i);
        post_handed_over(
            &anchor,
            [value, &done, &all_done] {
                (*value)[0] += 1;
                if (done.fetch_add(1) + 1 == kTasks) all_done.set();
            },
            [&anchor](auto run) { return QMetaObject::invokeMethod(&anchor, std::move(run), Qt::QueuedConnection); });
    }
    all_done.wait();
    thread.quit();
    thread.wait();
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(done.load(), kTasks);
}

}  // namespace
}  // namespace vantoli
