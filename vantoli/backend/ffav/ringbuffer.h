#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace vantoli {

// A bounded ring of frame-interleaved 32-bit float samples between one writer (the decode thread)
// and one reader (an output callback). Neither side ever blocks, allocates or locks: a full ring
// takes fewer frames, an empty one gives fewer. `clear` may come from a third thread at any time;
// a read that overlaps a clear is dropped rather than returning frames the clear dropped, and the
// writer never refills the slots a read is copying, clear or not.
//
// A writer that found the ring full may sleep until the reader has brought the level down to a
// low mark of its choosing (`wait_for_level`), so it fills the ring in bursts and sleeps for
// seconds in between instead of waking for every block the reader takes. The reader wakes it with
// one system call (a futex wake, no lock) as its read crosses the mark; `wake_writer` wakes it
// from any other thread (a stop, a seek).
class RingBuffer {
public:
    // Throws ValueError for a capacity below 1 frame or a channel count outside 1..8.
    RingBuffer(std::int64_t ring_capacity_frames, int channels);
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    // Writer side: stores a prefix of `frames` frames from `samples` (frames × channels floats)
    // and returns how many frames it took; 0 means the ring is full.
    std::int64_t write_from_buffer(const float* samples, std::int64_t frames) noexcept;
    // No frames follow (or, with false, more may follow again).
    void set_eof(bool eof = true) noexcept;

    // Any thread: drops every buffered frame; the end mark stays as it is.
    void clear() noexcept;

    // Writer side. Take a ticket before looking at anything that may end the wait (the ring's
    // level, a stop, a seek): a wake that comes after the ticket was taken ends the wait at once.
    std::uint32_t wake_ticket() const noexcept;
    // Sleeps until at most `low_frames` frames are buffered, a wake after `ticket`, or
    // `timeout_sec` (a guard only: every event that matters wakes the writer). Returns at once
    // when the level is already that low.
    void wait_for_level(std::int64_t low_frames, std::uint32_t ticket, double timeout_sec) noexcept;
    // Any thread: ends the writer's wait, now or the one it is about to begin with an older ticket.
    void wake_writer() noexcept;

    // Neither reader nor writer, one caller at a time (the control side before it starts an
    // output): sleeps until at least `frames` frames are buffered, the end mark is set, or
    // `timeout_sec` has passed. True unless the time ran out. The writer wakes it with one system
    // call as its write reaches the level; a writer nobody waits for makes none.
    bool wait_for_fill(std::int64_t frames, double timeout_sec) noexcept;

    // No other user may hold the ring: every frame and the end mark are forgotten, so it can serve
    // a new run without being made again. The memory is not touched.
    void reset() noexcept;

    // Reader side: copies up to `frames` frames into `out` and returns how many it copied.
    std::int64_t read(float* out, std::int64_t frames) noexcept;

    bool eof() const noexcept;
    // True once the end mark is set and every frame written before it has been read.
    bool drained() const noexcept;
    std::int64_t available_frames() const noexcept;
    std::int64_t free_frames() const noexcept;
    std::int64_t capacity_frames() const noexcept { return _capacity; }
    int channels() const noexcept { return _channels; }

private:
    const std::int64_t _capacity;
    const int _channels;
    std::unique_ptr<float[]> _data;
    // Free-running frame counters; the slot of frame n is n % capacity. read <= write always.
    alignas(64) std::atomic<std::uint64_t> _write{0};
    alignas(64) std::atomic<std::uint64_t> _read{0};
    // The first frame a read under way is copying, kNoHold when none is: the writer counts its
    // free slots from the lower of this and the read counter, so a clear that drops the frames
    // being copied does not let the writer refill their slots under the copy. With that, the
    // samples are plain floats copied in bulk, ordered by the counters' release and acquire.
    static constexpr std::uint64_t kNoHold = ~std::uint64_t{0};
    std::atomic<std::uint64_t> _hold{kNoHold};
    alignas(64) std::atomic<bool> _eof{false};
    // The writer's wait: the level it waits for (negative: it does not wait) and the futex word
    // every wake moves on.
    alignas(64) std::atomic<std::int64_t> _wait_level{-1};
    std::atomic<std::uint32_t> _wake_seq{0};
    // The fill waiter's level (negative: nobody waits) and the futex word its wakes move on.
    alignas(64) std::atomic<std::int64_t> _fill_level{-1};
    std::atomic<std::uint32_t> _fill_seq{0};
    void wake_fill_waiter(std::int64_t buffered) noexcept;
};

}  // namespace vantoli
