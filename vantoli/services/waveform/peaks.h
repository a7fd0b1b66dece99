#pragma once

// The reduction behind every waveform: runs of mono samples become (minimum, maximum) points.
// NaN samples are skipped; a run that holds nothing but NaN gives NaN for both values.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantoli {

// Folds `n` samples into a running minimum and maximum. Start a run with
// `mn = +infinity` and `mx = -infinity`; runs folded one after the other give exactly the values
// of the whole run folded at once.
void minmax_accumulate_f32(const float* samples, std::size_t n, float& mn, float& mx);

// Turns a finished run into its point: a run that met no number gives NaN for both.
void minmax_finish(float& mn, float& mx);

// The minimum and the maximum of each consecutive run of `samples_per_point` samples of
// `samples`, which holds exactly n whole runs; writes n values to `mins` and to `maxs`.
void blocks_minmax_f32(const float* samples, std::size_t n_samples, std::size_t samples_per_point,
                       float* mins, float* maxs);

// Builds the points of one waveform from decoded blocks as they come. A point may straddle any
// number of blocks: its samples are folded piece by piece, so nothing but the running minimum and
// maximum of the point in progress is held, however many samples a point spans.
class PeakBuilder {
public:
    // `samples_per_point` below 1 counts as 1; at most `max_points` points are built.
    PeakBuilder(std::int64_t samples_per_point, std::int64_t max_points);

    // Folds the samples in; returns the number of points completed by them.
    std::size_t feed(const float* samples, std::size_t n);
    // Goes on at sample `position` (counted from the first sample of the first point): the samples
    // up to it are missing, as NaN samples are, so a point they cover whole is NaN for both values
    // and one they cover in part holds only the samples it has. A position not past the samples
    // already taken changes nothing. Returns the number of points completed.
    std::size_t skip_to(std::int64_t position);
    // The position of the next sample: the samples taken and skipped so far.
    std::int64_t position() const { return built() * _spp + _run_count; }

    const std::vector<float>& mins() const { return _mins; }
    const std::vector<float>& maxs() const { return _maxs; }
    std::int64_t built() const { return static_cast<std::int64_t>(_mins.size()); }
    bool full() const { return built() >= _max_points; }
    std::int64_t samples_per_point() const { return _spp; }

private:
    void start_run();
    void finish_run();

    std::int64_t _spp;
    std::int64_t _max_points;
    std::int64_t _run_count = 0;  // samples folded into the point in progress
    float _run_min = 0.0f;
    float _run_max = 0.0f;
    std::vector<float> _mins;
    std::vector<float> _maxs;
};

}  // namespace vantoli
