#include "vantoli/backend/ffav/ringbuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

// Frames numbered from `first`: left = n, right = -n, so order and frame integrity both show.
std::vector<float> numbered(int first, int frames) {
    std::vector<float> v;
    for (int i = 0; i < frames; ++i) {
        v.push_back(static_cast<float>(first + i));
        v.push_back(-static_cast<float>(first + i));
    }
    return v;
}

TEST(RingBuffer, KeepsOrderAcrossTheWrapForAnyChunking) {
    struct Case {
        int capacity, write_chunk, read_chunk;
    };
    for (const Case& c : {Case{7, 3, 2}, Case{8, 8, 8}, Case{5, 1, 4}, Case{64, 50, 13}}) {
        SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.write_chunk << "/" << c.read_chunk);
        RingBuffer ring(c.capacity, 2);
        int written = 0, expected = 0;
        std::vector<float> out(static_cast<std::size_t>(c.read_chunk) * 2);
        while (expected < 200) {
            const std::vector<float> chunk = numbered(written, c.write_chunk);
            written += static_cast<int>(ring.write_from_buffer(chunk.data(), c.write_chunk));
            const auto got = ring.read(out.data(), c.read_chunk);
            for (std::int64_t i = 0; i < got; ++i, ++expected) {
                ASSERT_EQ(out[static_cast<std::size_t>(i) * 2], static_cast<float>(expected));
                ASSERT_EQ(out[static_cast<std::size_t>(i) * 2 + 1], -static_cast<float>(expected));
            }
        }
    }
}

TEST(RingBuffer, StoresOnlyWhatFitsAndReportsFull) {
    RingBuffer ring(10, 2);
    const std::vector<float> data = numbered(0, 16);
    EXPECT_EQ(ring.write_from_buffer(data.data(), 16), 10);
    EXPECT_EQ(ring.write_from_buffer(data.data(), 16), 0);
    EXPECT_EQ(ring.available_frames(), 10);
    EXPECT_EQ(ring.free_frames(), 0);
    std::vector<float> out(8);
    EXPECT_EQ(ring.read(out.data(), 4), 4);
    EXPECT_EQ(ring.write_from_buffer(data.data(), 16), 4);
    EXPECT_EQ(ring.write_from_buffer(data.data(), 0), 0);
    EXPECT_EQ(ring.write_from_buffer(nullptr, 3), 0);
}

TEST(RingBuffer, ClearDropsFramesAndLeavesTheEndMark) {
    RingBuffer ring(16, 2);
    const std::vector<float> data = numbered(0, 8);
    ring.write_from_buffer(data.data(), 8);
    ring.set_eof(true);
    EXPECT_TRUE(ring.eof());
    EXPECT_FALSE(ring.drained());
    ring.clear();
    EXPECT_EQ(ring.available_frames(), 0);
    EXPECT_TRUE(ring.drained());
    std::vector<float> out(4);
    EXPECT_EQ(ring.read(out.data(), 2), 0);

    // Writing goes on after a clear, from the writer's position.
    ring.set_eof(false);
    const std::vector<float> more = numbered(100, 3);
    EXPECT_EQ(ring.write_from_buffer(more.data(), 3), 3);
    EXPECT_EQ(ring.read(out.data(), 2), 2);
    EXPECT_EQ(out[0], 100.0f);
    EXPECT_FALSE(ring.drained());
}

TEST(RingBuffer, RejectsImpossibleShapes) {
    for (auto [cap, ch] : {std::pair{0, 2}, std::pair{-1, 2}, std::pair{16, 0}, std::pair{16, 9}})
        EXPECT_THROW(RingBuffer(cap, ch), ValueError);
}

// One writer, one reader and a third thread clearing at random moments: the reader may lose
// frames to a clear but never sees them out of order, torn or made up.
TEST(RingBuffer, ConcurrentClearNeverYieldsTornOrStaleFrames) {
    RingBuffer ring(257, 2);
    constexpr int kFrames = 150000;
    std::atomic<bool> writer_done{false};
    std::thread writer([&] {
        int next = 1;
        std::vector<float> chunk;
        while (next <= kFrames) {
            const int n = std::min(37, kFrames - next + 1);
            chunk = numbered(next, n);
            next += static_cast<int>(ring.write_from_buffer(chunk.data(), n));
            if (ring.free_frames() == 0) std::this_thread::yield();
        }
        ring.set_eof(true);
        writer_done = true;
    });
    std::thread clearer([&] {
        while (!writer_done) {
            ring.clear();
            std::this_thread::yield();
        }
    });
    float last = 0.0f;
    std::int64_t bad = 0;
    std::vector<float> out(64 * 2);
    while (!ring.drained()) {
        const auto got = ring.read(out.data(), 64);
        for (std::int64_t i = 0; i < got; ++i) {
            const float l = out[static_cast<std::size_t>(i) * 2], r = out[static_cast<std::size_t>(i) * 2 + 1];
            if (l <= last || r != -l) ++bad;
            last = l;
        }
    }
    writer.join();
    clearer.join();
    EXPECT_EQ(bad, 0);
}

// A writer that sleeps on a full ring until the reader has played it down to a low mark refills
// it in bursts: it sleeps at most once per refill, however small the reads, and loses nothing.
TEST(RingBuffer, AWriterWaitingForTheLowMarkWakesOncePerRefill) {
    constexpr int kCapacity = 1000, kLow = 400, kTotal = 30000;
    RingBuffer ring(kCapacity, 2);
    std::atomic<int> waits{0};
    std::thread writer([&] {
        int next = 0;
        while (next < kTotal) {
            const std::uint32_t ticket = ring.wake_ticket();
            const std::vector<float> chunk = numbered(next, std::min(10, kTotal - next));
            const auto n = ring.write_from_buffer(chunk.data(), static_cast<std::int64_t>(chunk.size() / 2));
            next += static_cast<int>(n);
            if (n == 0) {
                ++waits;
                ring.wait_for_level(kLow, ticket, 3600.0);
            }
        }
        ring.set_eof(true);
    });
    int expected = 0;
    std::vector<float> out(7 * 2);
    while (!ring.drained()) {
        const auto got = ring.read(out.data(), 7);
        for (std::int64_t i = 0; i < got; ++i, ++expected)
            ASSERT_EQ(out[static_cast<std::size_t>(i) * 2], static_cast<float>(expected));
        if (got == 0) std::this_thread::yield();
    }
    writer.join();
    EXPECT_EQ(expected, kTotal);
    EXPECT_LE(waits.load(), kTotal / (kCapacity - kLow) + 1) << "the writer woke for reads above its mark";
}

// A wake from another thread (a stop, a seek) ends a wait at once, even one that begins only
// after the wake with a ticket taken before it; a reset empties the ring for a new run.
TEST(RingBuffer, WakeEndsTheWaitAndResetEmptiesTheRing) {
    RingBuffer ring(16, 2);
    const std::vector<float> full = numbered(0, 16);
    ASSERT_EQ(ring.write_from_buffer(full.data(), 16), 16);
    const std::uint32_t ticket = ring.wake_ticket();
    ring.wake_writer();
    ring.wait_for_level(0, ticket, 3600.0);  // returns at once

    std::atomic<bool> woke{false};
    std::thread writer([&] {
        ring.wait_for_level(0, ring.wake_ticket(), 3600.0);
        woke = true;
    });
    while (!woke) {
        ring.wake_writer();
        std::this_thread::yield();
    }
    writer.join();
    EXPECT_EQ(ring.available_frames(), 16) << "a wake takes nothing from the ring";

    ring.set_eof(true);
    ring.reset();
    EXPECT_EQ(ring.available_frames(), 0);
    EXPECT_FALSE(ring.eof());
    const std::vector<float> again = numbered(100, 3);
    ASSERT_EQ(ring.write_from_buffer(again.data(), 3), 3);
    std::vector<float> out(6);
    ASSERT_EQ(ring.read(out.data(), 3), 3);
    EXPECT_EQ(out, again);
}

// The control side waits for the ring to hold what an output's start takes from it at once: the
// writer wakes it as its write reaches the level, the end mark wakes it with less, and with
// neither the wait ends with the time given. Each case's writer writes in steps of one frame, so a
// wake taken before the level, or one lost between the waiter's look and its sleep, shows (the
// last as a wait that never ends).
TEST(RingBuffer, AFillWaiterWakesAtItsLevelOrAtTheEnd) {
    struct Case {
        const char* what;
        int frames;     // what the writer writes
        bool end_mark;  // and then marks the end
        int level;
        bool reached;
    };
    const Case cases[] = {
        {"the level written", 40, false, 40, true},
        {"more than the level", 100, false, 40, true},
        {"less, then the end", 10, true, 40, true},
        {"less, and nothing more", 10, false, 40, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < 200; ++round) {
            RingBuffer ring(256, 2);
            std::atomic<bool> waiting{false};
            std::thread writer([&] {
                while (!waiting) std::this_thread::yield();
                for (int i = 0; i < c.frames; ++i) {
                    const std::vector<float> one = numbered(i, 1);
                    ring.write_from_buffer(one.data(), 1);
                }
                if (c.end_mark) ring.set_eof(true);
            });
            waiting = true;
            const bool reached = ring.wait_for_fill(c.level, c.reached ? HANG_GUARD_SEC : 0.01);
            const std::int64_t seen = ring.available_frames();
            writer.join();
            ASSERT_EQ(reached, c.reached) << "round " << round;
            if (c.reached && !c.end_mark) {
                ASSERT_GE(seen, c.level) << "woken before the level, round " << round;
            }
        }
    }
    // A level already held, or an end already marked, ends the wait at once.
    RingBuffer ring(16, 2);
    const std::vector<float> some = numbered(0, 8);
    ASSERT_EQ(ring.write_from_buffer(some.data(), 8), 8);
    EXPECT_TRUE(ring.wait_for_fill(8, HANG_GUARD_SEC));
    ring.set_eof(true);
    EXPECT_TRUE(ring.wait_for_fill(16, HANG_GUARD_SEC));
}

}  // namespace
}  // namespace vantoli
