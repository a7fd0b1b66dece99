#pragma once

#include <cstdint>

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
};

}  // namespace vantoli
