#include "vantoli/backend/ffav/ringbuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace vantoli
