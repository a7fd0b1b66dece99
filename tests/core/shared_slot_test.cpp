#include "vantoli/core/shared_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "vantoli/core/event.h"

namespace vantoli {
namespace {

// A record replaced whole: a reader that sees the two halves differ saw one half written.
struct Pair {
    long a = 0, b = 0;
};

TEST(SharedSlot, AReaderKeepsWhatItReadAndAReplacedValueIsFreedOutsideTheLock) {
    SharedSlot<const Pair> slot(std::make_shared<const Pair>(Pair{1, 1}));
    const auto held = slot.load();
    slot.store(std::make_shared<const Pair>(Pair{2, 2}));
    EXPECT_EQ(held->a, 1);
    EXPECT_EQ(slot.load()->a, 2);

    // The replaced value's destructor reads the slot: it would wait on itself if it ran under
    // the slot's lock.
    std::shared_ptr<const Pair> seen_by_deleter;
    slot.store(std::shared_ptr<const Pair>(new Pair{3, 3}, [&](const Pair* p) {
        seen_by_deleter = slot.load();
        delete p;
    }));
    slot.store(std::make_shared<const Pair>(Pair{4, 4}));
    ASSERT_TRUE(seen_by_deleter);
    EXPECT_EQ(seen_by_deleter->a, 4);
}

TEST(SharedSlot, OfCallersThatAllTakeTheValueExactlyOneGetsIt) {
    for (int round = 0; round < 50; ++round) {
        SharedSlot<Pair> slot(std::make_shared<Pair>());
        Event go;
        std::atomic<int> got{0};
        std::vector<std::thread> takers;
        for (int i = 0; i < 4; ++i)
            takers.emplace_back([&] {
                go.wait();
                if (slot.exchange(nullptr)) got.fetch_add(1);
            });
        go.set();
        for (auto& t : takers) t.join();
        EXPECT_EQ(got.load(), 1);
        EXPECT_FALSE(slot.load());
    }
}

// Readers on other threads while one thread replaces the record: each read is a whole record,
// never older than the one read before it. Under ThreadSanitizer this is also the slot's race check.
TEST(SharedSlot, ReadersSeeWholeRecordsInOrderWhileOneThreadReplacesThem) {
    constexpr long LAST = 5000;
    SharedSlot<const Pair> slot(std::make_shared<const Pair>());
    std::atomic<bool> torn{false}, backwards{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            long prev = 0;
            for (;;) {
                const auto r = slot.load();
                if (r->a != r->b) torn = true;
                if (r->a < prev) backwards = true;
                prev = r->a;
                if (r->a == LAST) return;
            }
        });
    for (long k = 1; k <= LAST; ++k) slot.store(std::make_shared<const Pair>(Pair{k, k}));
    for (auto& t : readers) t.join();
    EXPECT_FALSE(torn);
    EXPECT_FALSE(backwards);
}

}  // namespace
}  // namespace vantoli
