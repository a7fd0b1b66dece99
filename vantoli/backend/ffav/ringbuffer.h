#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace vantoli {

// A bounded ring of frame-interleaved 32-bit float samples between one writer (the decode thread)
// and one reader (an output callback). Neither side ever blocks, allocates or locks: a full ring
// takes fewer frames, an empty one gives fewer. `clear` may come from a third thread at any time;
// a read that overlaps a clear is dropped rather than returning frames the writer may be
// overwriting.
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
    alignas(64) std::atomic<bool> _eof{false};
};

}  // namespace vantoli
