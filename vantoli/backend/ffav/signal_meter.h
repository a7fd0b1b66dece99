#pragma once

#include <QVariantMap>
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "vantoli/backend/playback_backend.h"

namespace vantoli {

// One reading of the level meter is the back-end contract's MeterFrame: per channel RMS, peak,
// RMS hold and peak hold in dBFS (-144 is silence), and the index of the meter update it comes
// from.

// The level meter that an output callback feeds and other threads read and configure.
//
// Each fed block is measured per channel: its peak, and the RMS over the last
// `rms_window_packets` blocks. The shown levels follow those measurements at limited speeds in
// dB per second (attack when rising, release when falling); each hold keeps the highest shown
// level for its hold time and then falls at its fall rate, never below the level itself.
//
// The real-time side (`feed`) never allocates, locks or waits: when another thread is updating
// the meter at that moment (a tick, a reset), the block is simply not metered. Settings are
// atomics that the next update picks up.
class SignalMeter {
public:
    static constexpr double kSilenceDb = -144.0;
    static constexpr int kMaxChannels = 8;
    static constexpr int kMaxWindowPackets = 256;

    // Throws ValueError for a channel count outside 1..8.
    explicit SignalMeter(int channels = 2, int rms_window_packets = 10);
    SignalMeter(const SignalMeter&) = delete;
    SignalMeter& operator=(const SignalMeter&) = delete;

    // The address an output stream is given to feed this meter; valid for the meter's life.
    std::uintptr_t ptr() const noexcept { return reinterpret_cast<std::uintptr_t>(this); }
    static SignalMeter* from_ptr(std::uintptr_t address) noexcept { return reinterpret_cast<SignalMeter*>(address); }

    // Off drops the levels to silence and ignores fed audio until switched on again.
    void set_enabled(bool enabled);
    bool enabled() const noexcept { return _enabled.load(std::memory_order_relaxed); }
    // Window length in fed blocks, limited to 1..256.
    void set_rms_window_packets(int packets);
    // Takes the keys of a meter settings map that are present and convert to numbers:
    // "enabled", "rms_window_packets", "rms_attack_dbps", "rms_release_dbps", "peak_attack_dbps",
    // "peak_release_dbps", "rms_hold_s", "rms_fall_dbps", "peak_hold_s", "peak_fall_dbps".
    // Negative or non-finite rates and times are ignored.
    void apply_state(const QVariantMap& state);
    // Lets levels and holds decay by `dt_sec` while no audio is fed; does nothing when blocks
    // were fed since the previous tick.
    void tick(double dt_sec);
    MeterFrame get_frame() const;
    int channels() const noexcept { return _channels; }

    // Real-time: meters one interleaved block of what is being played. Channels beyond the
    // meter's own are ignored; missing ones read as silence.
    void feed(const float* samples, std::uint32_t frames, std::uint32_t channels, double sample_rate) noexcept;

    // One block's measure: each channel's sum of squares and peak magnitude.
    struct BlockLevels {
        std::array<double, kMaxChannels> sumsq{}, peak{};
    };
    // Real-time: writes `gain` times each sample of an interleaved block of `in` to `out` and
    // measures what it wrote in the same pass, to the very sums `feed` would find in `out`. False,
    // with nothing written, for a channel count that pass does not take (one that does not divide
    // 16); `feed` takes any.
    bool scale_and_measure(const float* in, float gain, float* out, std::uint32_t frames, std::uint32_t channels,
                           BlockLevels& levels) const noexcept;
    // Real-time: `feed` for a block measured by `scale_and_measure` (and not changed since).
    void feed_measured(const BlockLevels& levels, std::uint32_t frames, double sample_rate) noexcept;

private:
    struct Ballistics {
        double attack, release, hold_s, fall;
    };
    // The update step shared by feed and tick; the caller holds `_busy`.
    void advance(const double* rms_target, const double* peak_target, double dt) noexcept;
    // Feeding a block, the caller holding `_busy`: counts the feed and gives the window's slot
    // the block's measure goes into; `take_block` then moves the levels on by that measure.
    BlockLevels& next_window_slot() noexcept;
    void take_block(std::uint32_t frames, double sample_rate) noexcept;
    void publish() noexcept;
    void reset_levels() noexcept;
    bool lock_for_control() const noexcept;

    const int _channels;

    // Settings, written by any thread.
    std::atomic<bool> _enabled{true};
    std::atomic<int> _window_packets;
    std::atomic<double> _rms_attack{80.0}, _rms_release{10.0}, _peak_attack{200.0}, _peak_release{30.0};
    std::atomic<double> _rms_hold_s{0.6}, _rms_fall{24.0}, _peak_hold_s{0.6}, _peak_fall{36.0};

    // Updater state, owned by whoever holds `_busy`.
    mutable std::atomic_flag _busy = ATOMIC_FLAG_INIT;
    int _window_in_use = 0;
    int _window_fill = 0;
    int _window_next = 0;
    std::array<BlockLevels, kMaxWindowPackets> _window{};
    std::array<std::uint32_t, kMaxWindowPackets> _window_frames{};
    std::array<double, kMaxChannels> _rms{}, _peak{}, _rms_hold{}, _peak_hold{};
    std::array<double, kMaxChannels> _rms_hold_left{}, _peak_hold_left{};
    std::uint64_t _feeds_seen_by_tick = 0;
    std::int64_t _index = 0;

    // Published reading: a sequence lock over atomics, so readers never see a torn frame.
    std::atomic<std::uint32_t> _seq{0};
    std::array<std::atomic<double>, kMaxChannels> _pub_rms{}, _pub_peak{}, _pub_rms_hold{}, _pub_peak_hold{};
    std::atomic<std::int64_t> _frame_index{0};
    std::atomic<std::uint64_t> _feeds{0};
};

}  // namespace vantoli
