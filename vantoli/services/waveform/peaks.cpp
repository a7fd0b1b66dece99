/*
 * Reduces a stream of float samples to one minimum and one maximum per fixed-length run.
 * PeakBuilder takes blocks of any length: pieces of a run are folded into its running bounds,
 * while runs lying whole inside a block are written straight into the output vectors. Both routes
 * fold and finish with the same two functions, so where blocks are cut does not change the points.
 * Samples must come in order, since position follows from the points built and the run in
 * progress.
 */
#include "vantoli/services/waveform/peaks.h"

#include <algorithm>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantoli {

namespace {
constexpr float kInf = std::numeric_limits<float>::infinity();
}

void minmax_accumulate_f32(const float* samples, std::size_t n, float& mn, float& mx) {
    std::size_t i = 0;
#if defined(__SSE2__)
    if (n >= 8) {
        // _mm_min_ps(s, m) is "s < m ? s : m": a NaN sample loses every comparison and is
        // skipped, the same rule as the scalar tail below.
        __m128 mn0 = _mm_set1_ps(mn), mn1 = mn0;
        __m128 mx0 = _mm_set1_ps(mx), mx1 = mx0;
        for (; i + 8 <= n; i += 8) {
            const __m128 a = _mm_loadu_ps(samples + i);
            const __m128 b = _mm_loadu_ps(samples + i + 4);
            // The sample goes first because the instruction returns its second operand when either
            // is NaN; swapped, one NaN would replace the bound.
            mn0 = _mm_min_ps(a, mn0);
            mn1 = _mm_min_ps(b, mn1);
            mx0 = _mm_max_ps(a, mx0);
            mx1 = _mm_max_ps(b, mx1);
        }
        alignas(16) float lo[4], hi[4];
        _mm_store_ps(lo, _mm_min_ps(mn0, mn1));
        _mm_store_ps(hi, _mm_max_ps(mx0, mx1));
        for (int k = 0; k < 4; ++k) {
            if (lo[k] < mn) mn = lo[k];
            if (hi[k] > mx) mx = hi[k];
        }
    }
#endif
    for (; i < n; ++i) {
        const float s = samples[i];
        if (s < mn) mn = s;
        if (s > mx) mx = s;
    }
}

void minmax_finish(float& mn, float& mx) {
    // The bounds are still crossed only if no sample replaced the starting infinities; a run of
    // infinite samples alone ends with equal bounds and stays as it is.
    if (mn > mx) mn = mx = std::numeric_limits<float>::quiet_NaN();
}

void blocks_minmax_f32(const float* samples, std::size_t n_samples, std::size_t samples_per_point,
                       float* mins, float* maxs) {
    if (samples_per_point == 0) return;
    // Samples after the last whole run are ignored: 10 samples at 4 per point give 2 points.
    const std::size_t points = n_samples / samples_per_point;
    for (std::size_t p = 0; p < points; ++p) {
        float mn = kInf, mx = -kInf;
        minmax_accumulate_f32(samples + p * samples_per_point, samples_per_point, mn, mx);
        minmax_finish(mn, mx);
        mins[p] = mn;
        maxs[p] = mx;
    }
}

PeakBuilder::PeakBuilder(std::int64_t samples_per_point, std::int64_t max_points)
    : _spp(std::max<std::int64_t>(1, samples_per_point)), _max_points(max_points) {
    // Reserve for the usual sizes only: the point count is the caller's word.
    if (_max_points > 0) {
        const auto reserve = static_cast<std::size_t>(std::min<std::int64_t>(_max_points, 8192));
        _mins.reserve(reserve);
        _maxs.reserve(reserve);
    }
    start_run();
}

void PeakBuilder::start_run() {
    _run_count = 0;
    _run_min = kInf;
    _run_max = -kInf;
}

void PeakBuilder::finish_run() {
    minmax_finish(_run_min, _run_max);
    _mins.push_back(_run_min);
    _maxs.push_back(_run_max);
    start_run();
}

std::size_t PeakBuilder::skip_to(std::int64_t position) {
    const std::int64_t before = built();
    // With 4 samples per point, skipping from 6 to 13 closes the half-filled point with its two
    // samples, adds one NaN point and leaves a count of 1 in the next, so 2 is returned.
    while (!full() && position > this->position()) {
        _run_count += std::min(position - this->position(), _spp - _run_count);
        if (_run_count == _spp) finish_run();
    }
    return static_cast<std::size_t>(built() - before);
}

std::size_t PeakBuilder::feed(const float* samples, std::size_t n) {
    const std::int64_t before = built();
    const auto spp = static_cast<std::size_t>(_spp);
    // Once the builder is full, the remaining samples are dropped and position stops advancing.
    while (n > 0 && !full()) {
        if (_run_count > 0 || n < spp) {
            // A point that began in an earlier block, or one that this block cannot finish.
            const std::size_t take = std::min<std::size_t>(n, static_cast<std::size_t>(_spp - _run_count));
            minmax_accumulate_f32(samples, take, _run_min, _run_max);
            _run_count += static_cast<std::int64_t>(take);
            samples += take;
            n -= take;
            if (_run_count == _spp) finish_run();
            continue;
        }
        // Whole points straight from the block, without a copy.
        const auto whole = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(n / spp), _max_points - built()));
        // Here no run is open, at least one whole run is at hand and there is room for a point, so
        // the loop always advances.
        const std::size_t at = _mins.size();
        _mins.resize(at + whole);
        _maxs.resize(at + whole);
        blocks_minmax_f32(samples, whole * spp, spp, _mins.data() + at, _maxs.data() + at);
        samples += whole * spp;
        n -= whole * spp;
    }
    return static_cast<std::size_t>(built() - before);
}

}  // namespace vantoli
