/*
 * Measures a tone in interleaved samples, one channel at a time: where it sounds, how high and how
 * strong it is. heard_tone first splits the channel with sounding_stretches and then adds up the
 * crossings of each stretch, while crossing_frequency works on one given range. Frequency comes
 * from the half periods between the first and last crossing, so silence or a partial wave at
 * either end does not skew it.
 */
#include "support/tone_analysis.h"

#include <algorithm>
#include <cmath>

namespace vantoli::test {

namespace {

constexpr float kQuiet = 1e-3f;
// A wave is quiet for a moment at each zero crossing; asking for three quiet frames in a row keeps
// those from splitting a tone.
constexpr std::size_t kQuietRun = 3;

// The zero crossings of frames [from, to) of one channel: how many, and the first and last
// placed between their samples.
struct Crossings {
    std::size_t count = 0;
    double first = 0.0;
    double last = 0.0;
};

Crossings crossings(const std::vector<float>& samples, std::size_t channels, std::size_t channel, std::size_t from,
                    std::size_t to) {
    Crossings c;
    for (std::size_t i = from; i + 1 < to; ++i) {
        const float a = samples[i * channels + channel];
        const float b = samples[(i + 1) * channels + channel];
        if ((a < 0.0f) == (b < 0.0f)) continue;
        // A straight line between the two samples: 0.25 at frame 10 and -0.75 at frame 11 cross at
        // 10.25. The signs differ, so the divisor is never 0.
        const double at = static_cast<double>(i) + static_cast<double>(a) / (static_cast<double>(a) - b);
        if (c.count == 0) c.first = at;
        c.last = at;
        ++c.count;
    }
    return c;
}

}  // namespace

std::vector<SoundingStretch> sounding_stretches(const std::vector<float>& samples, std::size_t channels,
                                                std::size_t channel, std::size_t from_frame) {
    std::vector<SoundingStretch> out;
    const std::size_t frames = channels == 0 ? 0 : samples.size() / channels;
    std::size_t quiet_run = 0;
    bool open = false;
    SoundingStretch s;
    for (std::size_t i = from_frame; i < frames; ++i) {
        if (std::fabs(samples[i * channels + channel]) >= kQuiet) {
            if (!open) {
                s.begin = i;
                open = true;
            }
            // One past the last loud frame, so the quiet frames that close a stretch are not part
            // of it.
            s.end = i + 1;
            quiet_run = 0;
        } else if (open && ++quiet_run >= kQuietRun) {
            out.push_back(s);
            open = false;
        }
    }
    if (open) out.push_back(s);
    return out;
}

double crossing_frequency(const std::vector<float>& samples, std::size_t channels, int rate, std::size_t from,
                          std::size_t count, std::size_t channel) {
    const std::size_t frames = channels == 0 ? 0 : samples.size() / channels;
    const Crossings c = crossings(samples, channels, channel, from, std::min(from + count, frames));
    // Fewer than three crossings do not span one whole period.
    if (c.count < 3) return 0.0;
    // Three crossings over 100 frames at a rate of 48000 are one period, so 480 Hz.
    return static_cast<double>(c.count - 1) / 2.0 / ((c.last - c.first) / rate);
}

HeardTone heard_tone(const std::vector<float>& samples, std::size_t channels, int rate, std::size_t channel,
                     std::size_t from_frame) {
    HeardTone t;
    double half_periods = 0.0, span = 0.0, sumsq = 0.0;
    for (const SoundingStretch& s : sounding_stretches(samples, channels, channel, from_frame)) {
        ++t.stretches;
        t.frames += s.frames();
        for (std::size_t i = s.begin; i < s.end; ++i) {
            const double v = samples[i * channels + channel];
            sumsq += v * v;
        }
        // Each stretch on its own: a gap between two stretches holds no crossing, and the tone
        // may take up after it at any phase.
        const Crossings c = crossings(samples, channels, channel, s.begin, s.end);
        if (c.count < 3) continue;
        // Summed before dividing, so longer stretches weigh more.
        half_periods += static_cast<double>(c.count - 1);
        span += c.last - c.first;
    }
    if (span > 0.0) t.frequency = half_periods / 2.0 / (span / rate);
    if (t.frames > 0) t.mean_square = sumsq / static_cast<double>(t.frames);
    return t;
}

}  // namespace vantoli::test
