#include "vantoli/backend/ffav/ringbuffer.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "vantoli/core/errors.h"

namespace vantoli {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, double timeout_sec) noexcept {
    const double t = std::clamp(timeout_sec, 0.0, 3600.0);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t);
    ts.tv_nsec = static_cast<long>((t - std::floor(t)) * 1e9);
    // Spurious returns (a signal, the word already moved on) only make the caller look again.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

RingBuffer::RingBuffer(std::int64_t ring_capacity_frames, int channels)
    : _capacity(ring_capacity_frames), _channels(channels) {
    if (ring_capacity_frames < 1)
        throw ValueError("ring capacity must be at least 1 frame, got " + std::to_string(ring_capacity_frames));
    if (channels < 1 || channels > 8)
        throw ValueError("ring channel count must be in range 1..8, got " + std::to_string(channels));
    // Not zeroed: no slot is read before the writer has filled it, and the pages of a large ring
    // are then only touched as the first fill reaches them.
    _data = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(ring_capacity_frames) * channels);
}

std::int64_t RingBuffer::write_from_buffer(const float* samples, std::int64_t frames) noexcept {
    if (!samples || frames <= 0) return 0;
    const std::uint64_t w = _write.load(std::memory_order_relaxed);
    // The read counter before the hold: a clear that moved the counter past a read under way is
    // then seen with that read's hold (both sequentially consistent, as the reader's hold and its
    // look at the counter are), so the slots it copies are never written over while it copies.
    const std::uint64_t r = _read.load(std::memory_order_seq_cst);
    const std::uint64_t free_from = std::min(r, _hold.load(std::memory_order_seq_cst));
    const auto space = static_cast<std::int64_t>(static_cast<std::uint64_t>(_capacity) - (w - free_from));
    const std::int64_t n = std::min(frames, space);
    if (n <= 0) return 0;
    const auto cap = static_cast<std::uint64_t>(_capacity);
    const std::size_t ch = static_cast<std::size_t>(_channels);
    const std::uint64_t slot = w % cap;
    const std::uint64_t first = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), cap - slot);
    std::memcpy(_data.get() + slot * ch, samples, first * ch * sizeof(float));
    if (first < static_cast<std::uint64_t>(n))
        std::memcpy(_data.get(), samples + first * ch, (static_cast<std::uint64_t>(n) - first) * ch * sizeof(float));
    // Sequentially consistent, as the fill waiter's announcement is: either it sees these frames
    // or this sees its level.
    _write.store(w + static_cast<std::uint64_t>(n), std::memory_order_seq_cst);
    if (_fill_level.load(std::memory_order_seq_cst) >= 0) wake_fill_waiter(available_frames());
    return n;
}

void RingBuffer::set_eof(bool eof) noexcept {
    _eof.store(eof, std::memory_order_seq_cst);
    // No more frames come: a fill waiter waits for nothing.
    if (eof && _fill_level.load(std::memory_order_seq_cst) >= 0) wake_fill_waiter(std::numeric_limits<std::int64_t>::max());
}

void RingBuffer::wake_fill_waiter(std::int64_t buffered) noexcept {
    std::int64_t level = _fill_level.load(std::memory_order_seq_cst);
    // One wake per wait: whoever takes the announcement back wakes the waiter.
    if (level < 0 || buffered < level) return;
    if (!_fill_level.compare_exchange_strong(level, -1, std::memory_order_seq_cst)) return;
    _fill_seq.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(_fill_seq);
}

bool RingBuffer::wait_for_fill(std::int64_t frames, double timeout_sec) noexcept {
    using Clock = std::chrono::steady_clock;
    const std::int64_t want = std::max<std::int64_t>(0, frames);
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(std::clamp(timeout_sec, 0.0, 3600.0)));
    for (;;) {
        const std::uint32_t ticket = _fill_seq.load(std::memory_order_seq_cst);
        _fill_level.store(want, std::memory_order_seq_cst);
        // Looked at after the announcement: a write before it is seen here, one after it sees it.
        if (available_frames() >= want || _eof.load(std::memory_order_seq_cst)) {
            _fill_level.store(-1, std::memory_order_seq_cst);
            return true;
        }
        const double left = std::chrono::duration<double>(end - Clock::now()).count();
        if (left <= 0.0) {
            _fill_level.store(-1, std::memory_order_seq_cst);
            return false;
        }
        futex_wait(_fill_seq, ticket, left);
    }
}

void RingBuffer::clear() noexcept {
    std::uint64_t r = _read.load(std::memory_order_acquire);
    for (;;) {
        // Loaded after `r`, so never behind it: the writer only moves forward.
        const std::uint64_t w = _write.load(std::memory_order_acquire);
        if (r >= w) return;
        if (_read.compare_exchange_weak(r, w, std::memory_order_seq_cst, std::memory_order_acquire)) return;
    }
}

std::int64_t RingBuffer::read(float* out, std::int64_t frames) noexcept {
    if (!out || frames <= 0) return 0;
    std::uint64_t r = _read.load(std::memory_order_acquire);
    const std::uint64_t w = _write.load(std::memory_order_acquire);
    const std::int64_t n = std::min(frames, static_cast<std::int64_t>(w - r));
    if (n <= 0) return 0;
    const auto cap = static_cast<std::uint64_t>(_capacity);
    const std::size_t ch = static_cast<std::size_t>(_channels);
    // The slots from r on are held while they are copied: a clear may drop their frames meanwhile,
    // but the writer does not refill them until the hold is let go. A clear that came before the
    // hold was seen drops the read here, before anything is copied.
    _hold.store(r, std::memory_order_seq_cst);
    if (_read.load(std::memory_order_seq_cst) != r) {
        _hold.store(kNoHold, std::memory_order_release);
        return 0;
    }
    const std::uint64_t slot = r % cap;
    const std::uint64_t first = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), cap - slot);
    std::memcpy(out, _data.get() + slot * ch, first * ch * sizeof(float));
    if (first < static_cast<std::uint64_t>(n))
        std::memcpy(out + first * ch, _data.get(), (static_cast<std::uint64_t>(n) - first) * ch * sizeof(float));
    // A clear that moved the read counter meanwhile has dropped these frames: what was copied
    // does not count. Sequentially consistent, as the writer's announcement of its wait is: one of
    // the two sides sees the other.
    const bool kept = _read.compare_exchange_strong(r, r + static_cast<std::uint64_t>(n), std::memory_order_seq_cst,
                                                    std::memory_order_acquire);
    // The copy is done: the writer, which sees this with the copy behind it, may refill the slots.
    _hold.store(kNoHold, std::memory_order_release);
    if (!kept) return 0;
    const std::int64_t low = _wait_level.load(std::memory_order_seq_cst);
    // The write counter again: a writer that announced its wait writes nothing until woken, so
    // this is the level now, and the writer is never woken while the level is above its mark.
    if (low >= 0 &&
        static_cast<std::int64_t>(_write.load(std::memory_order_seq_cst) - (r + static_cast<std::uint64_t>(n))) <= low) {
        // One wake per wait: whoever takes the announcement back wakes the writer.
        std::int64_t expected = low;
        if (_wait_level.compare_exchange_strong(expected, -1, std::memory_order_seq_cst)) wake_writer();
    }
    return n;
}

std::uint32_t RingBuffer::wake_ticket() const noexcept { return _wake_seq.load(std::memory_order_seq_cst); }

void RingBuffer::wait_for_level(std::int64_t low_frames, std::uint32_t ticket, double timeout_sec) noexcept {
    const std::int64_t low = std::max<std::int64_t>(0, low_frames);
    _wait_level.store(low, std::memory_order_seq_cst);
    // Looked at after the announcement: a read that brought the level down before it is seen here,
    // one after it sees the announcement.
    if (available_frames() > low) futex_wait(_wake_seq, ticket, timeout_sec);
    _wait_level.store(-1, std::memory_order_seq_cst);
}

void RingBuffer::wake_writer() noexcept {
    _wake_seq.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(_wake_seq);
}

void RingBuffer::reset() noexcept {
    _read.store(0, std::memory_order_relaxed);
    _write.store(0, std::memory_order_relaxed);
    _eof.store(false, std::memory_order_relaxed);
    _hold.store(kNoHold, std::memory_order_relaxed);
    _wait_level.store(-1, std::memory_order_relaxed);
    _fill_level.store(-1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool RingBuffer::eof() const noexcept { return _eof.load(std::memory_order_acquire); }

bool RingBuffer::drained() const noexcept {
    // The mark first: frames written before it are then visible in the counters.
    if (!_eof.load(std::memory_order_acquire)) return false;
    return available_frames() == 0;
}

std::int64_t RingBuffer::available_frames() const noexcept {
    const std::uint64_t r = _read.load(std::memory_order_seq_cst);
    const std::uint64_t w = _write.load(std::memory_order_seq_cst);
    return w > r ? static_cast<std::int64_t>(w - r) : 0;
}

std::int64_t RingBuffer::free_frames() const noexcept { return _capacity - available_frames(); }

}  // namespace vantoli
