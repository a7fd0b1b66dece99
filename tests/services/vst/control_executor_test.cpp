// The executor that carries plug-in work to the control thread.
#include "vantoli/services/vst/control_executor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

// A dispatcher that only queues, as the GUI thread's does; run() plays the GUI thread.
struct QueueDispatcher {
    // Tasks handed over but not yet run, in the order they came.
    std::vector<ControlTask> queued;
    // The returned function keeps a pointer to this object, so the object must stay in place while
    // an executor may still hand tasks to it.
    ControlDispatcher fn() {
        return [this](ControlTask t) { queued.push_back(std::move(t)); };
    }
    void run() {
        // The queue is taken before the loop, because a running task may submit another. That push
        // then goes to the emptied member for the next run() and cannot invalidate the iterators
        // used here.
        auto tasks = std::move(queued);
        // A moved-from vector is valid but its contents are unspecified; clear() makes it surely
        // empty.
        queued.clear();
        for (auto& t : tasks) {
            try {
                t();
            } catch (const std::exception&) {
                // As on the GUI thread, a failing task does not keep the next from running.
            }
        }
    }
};

TEST(VstControlExecutor, TasksWaitForABindingAndArriveInOrderOnce) {
    VstControlExecutor ex;
    std::vector<int> ran;
    // Capturing i by value lets each task record its own place in the submission order.
    for (int i = 0; i < 3; ++i) ex.submit([&ran, i] { ran.push_back(i); });
    EXPECT_FALSE(ex.bound());
    EXPECT_EQ(ex.pending_count(), 3u);
    QueueDispatcher gui;
    ex.bind(gui.fn());
    EXPECT_TRUE(ex.bound());
    // The count covers tasks no dispatcher has taken yet: bind() brings it from 3 to 0 although
    // none has run.
    EXPECT_EQ(ex.pending_count(), 0u);
    gui.run();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    gui.run();
    EXPECT_EQ(ran.size(), 3u) << "each task is handed over once";
}

TEST(VstControlExecutor, ABoundExecutorHandsOverOnTheSubmittingThread) {
    VstControlExecutor ex;
    std::thread::id seen;
    ex.bind([&](ControlTask t) {
        seen = std::this_thread::get_id();
        t();
    });
    bool ran = false;
    // This dispatcher runs the task inside its own call, so ran is already set when submit()
    // returns.
    ex.submit([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(seen, std::this_thread::get_id());
    EXPECT_EQ(ex.pending_count(), 0u);
}

TEST(VstControlExecutor, BadArgumentsAreRefusedWithTheirTexts) {
    VstControlExecutor ex;
    // One task waits from the start, so the counts below show that a refused call neither drops it
    // nor adds another.
    ex.submit([] {});
    try {
        ex.bind(nullptr);
        ADD_FAILURE();
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "VST control dispatcher must be callable");
    }
    EXPECT_FALSE(ex.bound());
    EXPECT_EQ(ex.pending_count(), 1u) << "the waiting task still waits";
    try {
        ex.submit(nullptr);
        ADD_FAILURE();
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "VST control task must be callable");
    }
    for (const std::string key : {"", "   ", "\t\n"}) {
        try {
            ex.submit_once(key, [] {});
            ADD_FAILURE() << "key '" << key << "'";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "coalesced VST control task requires a key");
        }
    }
    EXPECT_EQ(ex.pending_count(), 1u);
}

TEST(VstControlExecutor, ACoalescedTaskIsDroppedWhileOneWithItsKeyIsOutstanding) {
    VstControlExecutor ex;
    int runs = 0;
    // Keys are compared without surrounding blanks, so this one and the next are the same and only
    // one task waits.
    ex.submit_once("  deferred-cleanup ", [&] { ++runs; });
    ex.submit_once("deferred-cleanup", [&] { ++runs; });
    EXPECT_EQ(ex.pending_count(), 1u);
    QueueDispatcher gui;
    ex.bind(gui.fn());
    ex.submit_once("deferred-cleanup", [&] { ++runs; });
    EXPECT_EQ(gui.queued.size(), 1u) << "handed over but not yet run: still outstanding";
    gui.run();
    EXPECT_EQ(runs, 1);
    // The run above released the key, so this task is accepted. It throws inside run(), and the
    // submission after it can only bring runs to 2 if the key is free again.
    ex.submit_once("deferred-cleanup", [] { throw std::runtime_error("plug-in refused"); });
    gui.run();
    ex.submit_once("deferred-cleanup", [&] { ++runs; });
    gui.run();
    EXPECT_EQ(runs, 2) << "a failed task released its key too";
}

TEST(VstControlExecutor, ACoalescedTaskWithoutBodyFailsWhenRunAndStillReleasesItsKey) {
    VstControlExecutor ex;
    QueueDispatcher gui;
    ex.bind(gui.fn());
    // Unlike submit(), an empty task is accepted here; the TypeError comes when the queued wrapper
    // is called.
    ex.submit_once("k", nullptr);
    ASSERT_EQ(gui.queued.size(), 1u);
    // Called directly so that the check sees the exception, since run() has a catch block of its
    // own.
    EXPECT_THROW(gui.queued[0](), TypeError);
    // The wrapper has been called but is still queued; without this, run() would call it again.
    gui.queued.clear();
    int runs = 0;
    ex.submit_once("k", [&] { ++runs; });
    gui.run();
    EXPECT_EQ(runs, 1);
}

// What the quit waits for is handed over now or reported: never kept for a binding that will not
// come, nor for a dispatcher whose thread has stopped.
TEST(VstControlExecutor, AHandOverNowIsRefusedWithoutADispatcherThatTakesIt) {
    VstControlExecutor ex;
    int runs = 0;
    try {
        ex.hand_over_now([&] { ++runs; });
        ADD_FAILURE() << "no dispatcher is bound";
    } catch (const ClosedError& e) {
        EXPECT_STREQ(e.what(), "no VST control thread takes tasks");
    }
    EXPECT_EQ(ex.pending_count(), 0u) << "nothing is kept";
    ex.bind([](ControlTask) { throw ClosedError("control thread stopped"); });
    EXPECT_THROW(ex.hand_over_now([&] { ++runs; }), ClosedError);
    EXPECT_EQ(ex.pending_count(), 0u);
    QueueDispatcher gui;
    ex.bind(gui.fn());
    EXPECT_EQ(runs, 0) << "a later binding gets none of the refused tasks";
    // Had the two refused tasks been kept, bind() would have queued them as well and run() would
    // bring runs to 3.
    ex.hand_over_now([&] { ++runs; });
    gui.run();
    EXPECT_EQ(runs, 1);
    EXPECT_THROW(ex.hand_over_now(nullptr), TypeError);
}

TEST(VstControlExecutor, ATaskAFailingDispatcherRefusedWaitsForTheNextBinding) {
    VstControlExecutor ex;
    ex.bind([](ControlTask) { throw std::runtime_error("GUI is gone"); });
    int runs = 0;
    // The dispatcher's exception does not reach the caller of submit(); the task goes back to
    // waiting.
    ex.submit([&] { ++runs; });
    ex.submit_once("k", [&] { ++runs; });
    ex.submit_once("k", [&] { ++runs; });
    EXPECT_EQ(ex.pending_count(), 2u) << "refused twice; the third was coalesced away";
    QueueDispatcher gui;
    ex.bind(gui.fn());
    gui.run();
    EXPECT_EQ(runs, 2);
}

TEST(VstControlExecutor, ADispatcherMayCallBackIntoTheExecutor) {
    VstControlExecutor ex;
    std::vector<int> ran;
    ex.submit([&] { ran.push_back(1); });
    ex.bind([&](ControlTask t) {
        t();
        // This submits while bind() is still handing over, so the executor must allow re-entry.
        // The size test ends the recursion: after task 1 the size is 1 and task 2 is submitted,
        // after task 2 it is 2.
        if (ran.size() == 1) ex.submit([&] { ran.push_back(2); });
    });
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(VstControlExecutor, AWrapperOutlivingItsExecutorStillRuns) {
    QueueDispatcher gui;
    int runs = 0;
    {
        // The executor is gone before run(), so the queued wrapper must be able to release its key
        // without it.
        VstControlExecutor ex;
        ex.bind(gui.fn());
        ex.submit_once("k", [&] { ++runs; });
    }
    gui.run();
    EXPECT_EQ(runs, 1);
}

TEST(VstControlExecutor, WaitingTasksAreLetGoWithTheExecutor) {
    // Each case leaves the executor unbound, as it stays without a desktop window, with a task
    // waiting that holds a token; the token must go with the executor.
    const std::vector<std::pair<const char*, std::function<void(VstControlExecutor&, ControlTask)>>> cases = {
        {"submit", [](VstControlExecutor& ex, ControlTask t) { ex.submit(std::move(t)); }},
        {"submit_once", [](VstControlExecutor& ex, ControlTask t) { ex.submit_once("k", std::move(t)); }},
        {"submit behind a coalesced task",
         [](VstControlExecutor& ex, ControlTask t) {
             ex.submit_once("k", [] {});
             ex.submit(std::move(t));
         }},
    };
    for (const auto& [name, queue] : cases) {
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> kept = token;
        {
            VstControlExecutor ex;
            // Moving the token in leaves the task as its sole owner; a copy would keep the loop's
            // own reference alive and kept could not expire.
            queue(ex, [token = std::move(token)] {});
            // At least 1, not exactly 1, because the last case queues two tasks.
            ASSERT_GE(ex.pending_count(), 1u) << name;
        }
        EXPECT_TRUE(kept.expired()) << name << ": the waiting task outlived its executor";
    }
}

}  // namespace
}  // namespace vantoli
