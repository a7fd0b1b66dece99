#include "vantoli/backend/ffav/signal_meter.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "vantoli/core/errors.h"

namespace vantoli {

namespace {

double to_db(double ratio, double scale) noexcept {
    if (!(ratio > 0.0)) return SignalMeter::kSilenceDb;
    return std::max(SignalMeter::kSilenceDb, scale * std::log10(ratio));
}

double follow(double level, double target, double attack, double release, double dt) noexcept {
    if (target > level) return std::min(target, level + attack * dt);
    return std::max(target, level - release * dt);
}

void follow_hold(double level, double& hold, double& left, double hold_s, double fall, double dt) noexcept {
    if (level >= hold) {
        hold = level;
        left = hold_s;
        return;
    }
    left -= dt;
    if (left < 0.0) {
        hold -= fall * -left;  // only the time past the hold counts towards the fall
        left = 0.0;
    }
    hold = std::max({hold, level, SignalMeter::kSilenceDb});
}

bool usable_rate(double v) noexcept { return std::isfinite(v) && v >= 0.0; }

// The larger of a lane's peak and a sample's magnitude; a NaN sample leaves the peak as it was.
inline float peak_of(float peak, float x) noexcept {
    const float a = std::fabs(x);
    return peak < a ? a : peak;
}

// Lanes of one pass over an interleaved block: lane j holds sample j of every run of kLanes
// samples, so while the channel count divides kLanes, each lane belongs to one channel (j modulo
// the count) and the lanes' loop, of a fixed length, vectorises without reordering any sum. The
// squares add up in float within a span of kSpanSamples samples (kSpanSamples / kLanes terms a
// lane), then the lanes are carried into double sums, so the float rounding never grows with the
// block's length: each float sum holds at most kSpanTerms rounded squares, so the mean square is
// within 32 x 2^-24 (relative) of the one summed in double, under 1e-5 dB of RMS. Peaks are exact.
constexpr std::uint32_t kLanes = 16;
constexpr std::uint32_t kSpanTerms = 32;
constexpr std::uint32_t kSpanSamples = kSpanTerms * kLanes;

// Four lanes in one vector register (the compilers' own vector types, so the lanes stay in
// registers from run to run): a run of kLanes samples is four of them.
using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));

inline Floats4 load4(const float* p) noexcept {
    Floats4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// peak_of, four lanes at a time: a NaN magnitude compares false and leaves the peak as it was.
inline Floats4 peak_of4(Floats4 peak, Floats4 x) noexcept {
    const Floats4 a = std::bit_cast<Floats4>(std::bit_cast<Ints4>(x) & 0x7fffffff);
    const Ints4 larger = peak < a;
    return std::bit_cast<Floats4>((std::bit_cast<Ints4>(a) & larger) | (std::bit_cast<Ints4>(peak) & ~larger));
}

// The lanes' pass over `total` samples. With kScale, each sample is first scaled by `gain` and
// written to `out`, and what is measured is what was written: the output's mix and the meter in
// one pass, with the very sums a later pass over `out` would find. A block's last run is padded
// with zeros, which add nothing to a sum of squares or a peak.
template <bool kScale>
void measure_lanes(const float* samples, std::size_t total, std::uint32_t channels, std::uint32_t metered,
                   double* sumsq, double* peak, float gain = 1.0f, float* out = nullptr) noexcept {
    static_assert(kLanes == 16, "a run is the four vectors written out below");
    std::array<double, kLanes> lane_sumsq{};
    Floats4 pk0{}, pk1{}, pk2{}, pk3{};
    const Floats4 g = {gain, gain, gain, gain};
    for (std::size_t start = 0; start < total; start += kSpanSamples) {
        const std::size_t end = std::min(total, start + kSpanSamples);
        Floats4 sq0{}, sq1{}, sq2{}, sq3{};
        // One run of `n` samples from `x` (the last one padded), each of its four vectors by name:
        // arrays of them would go through memory at every run.
        const auto run = [&](const float* x, std::size_t n, float* to) noexcept {
            std::array<float, kLanes> padded{};
            if (n < kLanes) x = static_cast<const float*>(std::memcpy(padded.data(), x, n * sizeof(float)));
            Floats4 v0 = load4(x), v1 = load4(x + 4), v2 = load4(x + 8), v3 = load4(x + 12);
            if constexpr (kScale) {
                v0 *= g;
                v1 *= g;
                v2 *= g;
                v3 *= g;
                if (n == kLanes) {
                    std::memcpy(to, &v0, sizeof v0);
                    std::memcpy(to + 4, &v1, sizeof v1);
                    std::memcpy(to + 8, &v2, sizeof v2);
                    std::memcpy(to + 12, &v3, sizeof v3);
                } else {
                    const Floats4 scaled[4] = {v0, v1, v2, v3};
                    std::memcpy(to, scaled, n * sizeof(float));
                }
            }
            sq0 += v0 * v0;
            sq1 += v1 * v1;
            sq2 += v2 * v2;
            sq3 += v3 * v3;
            pk0 = peak_of4(pk0, v0);
            pk1 = peak_of4(pk1, v1);
            pk2 = peak_of4(pk2, v2);
            pk3 = peak_of4(pk3, v3);
        };
        std::size_t i = start;
        for (; i + kLanes <= end; i += kLanes) run(samples + i, kLanes, kScale ? out + i : nullptr);
        // The tail keeps each sample in its lane: a run starts on a multiple of kLanes.
        if (i < end) run(samples + i, end - i, kScale ? out + i : nullptr);
        const Floats4 sq[4] = {sq0, sq1, sq2, sq3};
        for (std::uint32_t j = 0; j < kLanes; ++j) lane_sumsq[j] += sq[j / 4][j % 4];
    }
    const Floats4 pk[4] = {pk0, pk1, pk2, pk3};
    for (std::uint32_t j = 0; j < kLanes; ++j) {
        const std::uint32_t c = j % channels;
        if (c >= metered) continue;
        sumsq[c] += lane_sumsq[j];
        peak[c] = std::max(peak[c], static_cast<double>(pk[j / 4][j % 4]));
    }
}

// Any other channel count, frame by frame, in float with the same bound on each float sum.
void measure_frames(const float* samples, std::uint32_t frames, std::uint32_t channels, std::uint32_t metered,
                    double* sumsq, double* peak) noexcept {
    constexpr std::uint32_t span_frames = kSpanTerms;
    std::array<float, SignalMeter::kMaxChannels> pk{};
    for (std::uint32_t start = 0; start < frames; start += span_frames) {
        const std::uint32_t end = std::min(frames, start + span_frames);
        std::array<float, SignalMeter::kMaxChannels> sq{};
        for (std::uint32_t i = start; i < end; ++i) {
            const float* frame = samples + static_cast<std::size_t>(i) * channels;
            for (std::uint32_t c = 0; c < metered; ++c) {
                sq[c] += frame[c] * frame[c];
                pk[c] = peak_of(pk[c], frame[c]);
            }
        }
        for (std::uint32_t c = 0; c < metered; ++c) sumsq[c] += sq[c];
    }
    for (std::uint32_t c = 0; c < metered; ++c) peak[c] = pk[c];
}

// Sums of squares and peaks of the first `metered` channels of an interleaved block; `sumsq`
// and `peak` hold kMaxChannels entries, all set here.
void measure_block(const float* samples, std::uint32_t frames, std::uint32_t channels, std::uint32_t metered,
                   double* sumsq, double* peak) noexcept {
    std::fill(sumsq, sumsq + SignalMeter::kMaxChannels, 0.0);
    std::fill(peak, peak + SignalMeter::kMaxChannels, 0.0);
    if (kLanes % channels == 0)
        measure_lanes<false>(samples, static_cast<std::size_t>(frames) * channels, channels, metered, sumsq, peak);
    else
        measure_frames(samples, frames, channels, metered, sumsq, peak);
}

}  // namespace

SignalMeter::SignalMeter(int channels, int rms_window_packets) : _channels(channels) {
    if (channels < 1 || channels > kMaxChannels)
        throw ValueError("meter channel count must be in range 1..8, got " + std::to_string(channels));
    _window_packets.store(std::clamp(rms_window_packets, 1, kMaxWindowPackets));
    reset_levels();
    publish();
}

bool SignalMeter::lock_for_control() const noexcept {
    // The real-time side holds the flag only for the length of one block's arithmetic.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (_busy.test_and_set(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

void SignalMeter::set_enabled(bool enabled) {
    _enabled.store(enabled, std::memory_order_relaxed);
    if (enabled || !lock_for_control()) return;
    reset_levels();
    publish();
    _busy.clear(std::memory_order_release);
}

void SignalMeter::set_rms_window_packets(int packets) {
    _window_packets.store(std::clamp(packets, 1, kMaxWindowPackets), std::memory_order_relaxed);
}

void SignalMeter::apply_state(const QVariantMap& state) {
    const auto number = [&state](const char* key, std::atomic<double>& field) {
        const auto it = state.constFind(QString::fromLatin1(key));
        if (it == state.constEnd()) return;
        bool ok = false;
        const double v = it->toDouble(&ok);
        if (ok && usable_rate(v)) field.store(v, std::memory_order_relaxed);
    };
    number("rms_attack_dbps", _rms_attack);
    number("rms_release_dbps", _rms_release);
    number("peak_attack_dbps", _peak_attack);
    number("peak_release_dbps", _peak_release);
    number("rms_hold_s", _rms_hold_s);
    number("rms_fall_dbps", _rms_fall);
    number("peak_hold_s", _peak_hold_s);
    number("peak_fall_dbps", _peak_fall);
    if (const auto it = state.constFind(QStringLiteral("rms_window_packets")); it != state.constEnd()) {
        bool ok = false;
        const int n = it->toInt(&ok);
        if (ok) set_rms_window_packets(n);
    }
    if (const auto it = state.constFind(QStringLiteral("enabled")); it != state.constEnd()) set_enabled(it->toBool());
}

void SignalMeter::tick(double dt_sec) {
    if (!(std::isfinite(dt_sec) && dt_sec > 0.0) || !enabled()) return;
    if (!lock_for_control()) return;
    const std::uint64_t feeds = _feeds.load(std::memory_order_relaxed);
    if (feeds != _feeds_seen_by_tick) {
        // Audio flowed since the last tick: the callback already moved the levels.
        _feeds_seen_by_tick = feeds;
    } else {
        std::array<double, kMaxChannels> silent;
        silent.fill(kSilenceDb);
        _window_fill = 0;
        _window_next = 0;
        advance(silent.data(), silent.data(), dt_sec);
        publish();
    }
    _busy.clear(std::memory_order_release);
}

bool SignalMeter::scale_and_measure(const float* in, float gain, float* out, std::uint32_t frames,
                                    std::uint32_t channels, BlockLevels& levels) const noexcept {
    if (channels == 0 || kLanes % channels != 0) return false;
    levels.sumsq.fill(0.0);
    levels.peak.fill(0.0);
    const std::uint32_t metered = std::min<std::uint32_t>(channels, static_cast<std::uint32_t>(_channels));
    measure_lanes<true>(in, static_cast<std::size_t>(frames) * channels, channels, metered, levels.sumsq.data(),
                        levels.peak.data(), gain, out);
    return true;
}

void SignalMeter::feed(const float* samples, std::uint32_t frames, std::uint32_t channels,
                       double sample_rate) noexcept {
    if (!samples || frames == 0 || channels == 0 || !(sample_rate > 0.0)) return;
    if (!_enabled.load(std::memory_order_relaxed)) return;
    if (_busy.test_and_set(std::memory_order_acquire)) return;
    BlockLevels& levels = next_window_slot();
    const std::uint32_t metered = std::min<std::uint32_t>(channels, static_cast<std::uint32_t>(_channels));
    measure_block(samples, frames, channels, metered, levels.sumsq.data(), levels.peak.data());
    take_block(frames, sample_rate);
    _busy.clear(std::memory_order_release);
}

void SignalMeter::feed_measured(const BlockLevels& measured, std::uint32_t frames, double sample_rate) noexcept {
    if (frames == 0 || !(sample_rate > 0.0)) return;
    if (!_enabled.load(std::memory_order_relaxed)) return;
    if (_busy.test_and_set(std::memory_order_acquire)) return;
    next_window_slot() = measured;
    take_block(frames, sample_rate);
    _busy.clear(std::memory_order_release);
}

SignalMeter::BlockLevels& SignalMeter::next_window_slot() noexcept {
    _feeds.fetch_add(1, std::memory_order_relaxed);
    const int window = _window_packets.load(std::memory_order_relaxed);
    if (window != _window_in_use) {
        _window_in_use = window;
        _window_fill = 0;
        _window_next = 0;
    }
    return _window[static_cast<std::size_t>(_window_next)];
}

void SignalMeter::take_block(std::uint32_t frames, double sample_rate) noexcept {
    const BlockLevels& block = _window[static_cast<std::size_t>(_window_next)];
    _window_frames[static_cast<std::size_t>(_window_next)] = frames;
    _window_next = (_window_next + 1) % _window_in_use;
    _window_fill = std::min(_window_fill + 1, _window_in_use);

    std::array<double, kMaxChannels> rms_target, peak_target;
    double total_frames = 0.0;
    std::array<double, kMaxChannels> total{};
    for (int k = 0; k < _window_fill; ++k) {
        total_frames += _window_frames[static_cast<std::size_t>(k)];
        for (int c = 0; c < _channels; ++c) total[c] += _window[static_cast<std::size_t>(k)].sumsq[c];
    }
    for (int c = 0; c < _channels; ++c) {
        rms_target[c] = to_db(total[c] / total_frames, 10.0);
        peak_target[c] = to_db(block.peak[c], 20.0);
    }
    advance(rms_target.data(), peak_target.data(), frames / sample_rate);
    publish();
}

void SignalMeter::advance(const double* rms_target, const double* peak_target, double dt) noexcept {
    const Ballistics rms{_rms_attack.load(std::memory_order_relaxed), _rms_release.load(std::memory_order_relaxed),
                         _rms_hold_s.load(std::memory_order_relaxed), _rms_fall.load(std::memory_order_relaxed)};
    const Ballistics pk{_peak_attack.load(std::memory_order_relaxed), _peak_release.load(std::memory_order_relaxed),
                        _peak_hold_s.load(std::memory_order_relaxed), _peak_fall.load(std::memory_order_relaxed)};
    for (int c = 0; c < _channels; ++c) {
        _rms[c] = follow(_rms[c], rms_target[c], rms.attack, rms.release, dt);
        _peak[c] = follow(_peak[c], peak_target[c], pk.attack, pk.release, dt);
        follow_hold(_rms[c], _rms_hold[c], _rms_hold_left[c], rms.hold_s, rms.fall, dt);
        follow_hold(_peak[c], _peak_hold[c], _peak_hold_left[c], pk.hold_s, pk.fall, dt);
    }
    ++_index;
}

void SignalMeter::reset_levels() noexcept {
    _window_fill = 0;
    _window_next = 0;
    for (int c = 0; c < kMaxChannels; ++c) {
        _rms[c] = _peak[c] = _rms_hold[c] = _peak_hold[c] = kSilenceDb;
        _rms_hold_left[c] = _peak_hold_left[c] = 0.0;
    }
}

void SignalMeter::publish() noexcept {
    _seq.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (int c = 0; c < _channels; ++c) {
        _pub_rms[c].store(_rms[c], std::memory_order_relaxed);
        _pub_peak[c].store(_peak[c], std::memory_order_relaxed);
        _pub_rms_hold[c].store(_rms_hold[c], std::memory_order_relaxed);
        _pub_peak_hold[c].store(_peak_hold[c], std::memory_order_relaxed);
    }
    _frame_index.store(_index, std::memory_order_relaxed);
    _seq.fetch_add(1, std::memory_order_release);
}

MeterFrame SignalMeter::get_frame() const {
    MeterFrame f;
    f.channels = _channels;
    const auto n = static_cast<std::size_t>(_channels);
    f.rms.resize(n);
    f.peak.resize(n);
    f.rms_hold.resize(n);
    f.peak_hold.resize(n);
    for (;;) {
        const std::uint32_t before = _seq.load(std::memory_order_acquire);
        if (before & 1u) {
            std::this_thread::yield();
            continue;
        }
        for (std::size_t c = 0; c < n; ++c) {
            f.rms[c] = _pub_rms[c].load(std::memory_order_relaxed);
            f.peak[c] = _pub_peak[c].load(std::memory_order_relaxed);
            f.rms_hold[c] = _pub_rms_hold[c].load(std::memory_order_relaxed);
            f.peak_hold[c] = _pub_peak_hold[c].load(std::memory_order_relaxed);
        }
        f.frame_index = _frame_index.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (_seq.load(std::memory_order_relaxed) == before) return f;
    }
}

}  // namespace vantoli
