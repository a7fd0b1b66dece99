#pragma once

// crossmere fades the first audio of a new stretch of output in, so a seek or a restart never
// starts with a click. It works in place on 32-bit float blocks, interleaved or planar, with one
// to eight channels, and never allocates, locks or blocks while processing, so it can run inside
// an audio callback. The control side arms it from any thread; one audio thread processes.

#include <cstddef>
#include <cstdint>
#include <span>

#if defined(_WIN32)
#if defined(CROSSMERE_BUILDING)
#define CROSSMERE_API __declspec(dllexport)
#else
#define CROSSMERE_API __declspec(dllimport)
#endif
#else
#define CROSSMERE_API __attribute__((visibility("default")))
#endif

extern "C" {

// The fade state, 20 bytes, fields in this order; other modules hold it only by pointer.
// `pending` is the one field shared between threads and is changed only by atomic exchange:
// 0 nothing asked, N > 0 arm a ramp of N frames, -1 disarm. The others belong to the audio thread.
struct CrossmereState {
    std::int32_t pending;
    std::int32_t active;       // 1 while a ramp runs
    std::int32_t ramp_frames;  // length of the current or armed ramp
    std::int32_t position;     // frames of the running ramp already processed
    std::int32_t armed;        // 1 while a ramp waits for the first block that carries audio
};

// A new zeroed state, or null (after a report on stderr) when memory is exhausted.
CROSSMERE_API CrossmereState* crossmere_create(void);
CROSSMERE_API void crossmere_destroy(CrossmereState* state);
// Frame i of channel c at samples[i * channels + c].
CROSSMERE_API void crossmere_process_interleaved(CrossmereState* state, float* samples, std::uint32_t frames,
                                                 std::uint32_t channels, int has_audio);
// As crossmere_process_interleaved; 1 when a ramp ran over the block (its samples may have
// changed), 0 when it was left as it was.
CROSSMERE_API int crossmere_fade_interleaved(CrossmereState* state, float* samples, std::uint32_t frames,
                                             std::uint32_t channels, int has_audio);
// Frame i of channel c at samples[c * frames + i].
CROSSMERE_API void crossmere_process_planar(CrossmereState* state, float* samples, std::uint32_t frames,
                                            std::uint32_t channels, int has_audio);
// enable != 0 arms a ramp of ramp_frames frames (0 counts as 1); enable == 0 disarms.
CROSSMERE_API void crossmere_reset(CrossmereState* state, int enable, std::uint32_t ramp_frames);

}  // extern "C"

static_assert(sizeof(CrossmereState) == 20, "CrossmereState layout is shared with other modules");

namespace vantoli {

// The same fade for direct use, owning one state.
class CROSSMERE_API CrossmereProcessor {
public:
    // Throws std::bad_alloc ("malloc CrossmereState failed") when memory is exhausted.
    CrossmereProcessor();
    CrossmereProcessor(const CrossmereProcessor&) = delete;
    CrossmereProcessor& operator=(const CrossmereProcessor&) = delete;

    // fade_in false disarms; otherwise arms a ramp of ramp_frames frames (below 2 counts as 1).
    virtual void reset(bool fade_in = true, std::int32_t ramp_frames = 384);
    // Throws std::invalid_argument for channels outside 1..8 or a partial last frame.
    virtual void process_interleaved(std::span<float> samples, std::int32_t channels, bool has_audio = true);
    virtual ~CrossmereProcessor();

    // The state, for code that shares it with the exported functions.
    CrossmereState* state() const noexcept { return _state; }

private:
    CrossmereState* _state;
};

}  // namespace vantoli
