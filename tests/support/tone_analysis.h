#pragma once

// What a recording of a played sine holds: where it sounds, at what pitch and level.
//
// A real-time sink may fall silent in the middle of a tone when the sound server starves on a
// busy machine (an underrun: silence, then the rest of the tone). A pitch counted over the whole
// recording then reads low, and one counted per fixed block misses the crossings that fall on the
// blocks' edges. These helpers measure the tone where it sounds, between crossings that were
// heard, so neither gaps nor where a recording happens to start move the figures.

#include <cstddef>
#include <vector>

namespace vantoli::test {

// Frames [begin, end) of a recording where sound runs without a gap.
struct SoundingStretch {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t frames() const { return end - begin; }
};

// The stretches of one channel of interleaved samples where sound runs, from `from_frame` on. A
// sine of an audible level never has three samples in a row at silence (below 1e-3); a gap
// always does, so such a run ends a stretch. The quiet samples at a stretch's edges are not in it.
std::vector<SoundingStretch> sounding_stretches(const std::vector<float>& samples, std::size_t channels,
                                                std::size_t channel = 0, std::size_t from_frame = 0);

// The frequency of a tone over frames [from, from + count) of one channel: half the zero
// crossings in the range, over the time from the first to the last of them (each placed between
// its two samples by linear interpolation). 0 when the range holds fewer than three crossings.
double crossing_frequency(const std::vector<float>& samples, std::size_t channels, int rate, std::size_t from,
                          std::size_t count, std::size_t channel = 0);

// A tone as the sounding stretches of one channel hold it.
struct HeardTone {
    std::size_t stretches = 0;  // sounding stretches
    std::size_t frames = 0;     // frames in them, all together
    double frequency = 0.0;     // Hz over the stretches' crossings; 0 when too little sounds
    double mean_square = 0.0;   // of the samples in the stretches
};

// The tone in one channel of interleaved samples from `from_frame` on, gaps left out.
HeardTone heard_tone(const std::vector<float>& samples, std::size_t channels, int rate, std::size_t channel = 0,
                     std::size_t from_frame = 0);

}  // namespace vantoli::test
