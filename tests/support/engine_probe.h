#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantoli/core/logger.h"

namespace vantoli {

class AudioEngine;
class RingBuffer;

// Frames the output stream has taken from the ring so far, asked on the engine's control thread;
// 0 when there is no stream to ask.
std::int64_t engine_sample_pos(AudioEngine& engine);

// The engine's rings, for tests that follow the decode run's ring from the control side: the
// ring of the run under way and the one a stop kept for the next start (none when there is none).
// Read on the thread that drives the engine, between its calls.
struct AudioEngineProbe {
    static const RingBuffer* ring(const AudioEngine& engine);
    static const RingBuffer* spare_ring(const AudioEngine& engine);

    // What the engine's decode run writes from a source when no output paces it: every frame it
    // decodes, as fast as it decodes them, for the tests of what plays that need no sound device.
    struct Decoded {
        std::vector<float> samples;  // interleaved frames of `channels` samples
        int channels = 2;
        int rate = 48000;
        std::optional<std::string> error;
        double undecodable_tail_sec = 0.0;
        // The run's jumps of its first epoch: (frame, seconds in all from there on).
        std::vector<std::pair<std::int64_t, double>> jumps;
        double seconds() const { return static_cast<double>(samples.size() / channels) / rate; }
        // The source time the run's own count gives frame `frame`: its place from `start`, plus
        // the jumps up to it.
        double source_time_at(std::int64_t frame, double start = 0.0) const;
    };
    static Decoded decode(const std::string& source, double start_sec = 0.0, LoggerPtr logger = nullptr,
                          int rate = 48000, int channels = 2);
};

}  // namespace vantoli
