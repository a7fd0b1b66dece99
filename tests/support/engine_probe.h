#pragma once

#include <cstdint>

namespace vantoli {

class AudioEngine;

// Frames the output stream has taken from the ring so far, asked on the engine's control thread;
// 0 when there is no stream to ask.
std::int64_t engine_sample_pos(AudioEngine& engine);

}  // namespace vantoli
