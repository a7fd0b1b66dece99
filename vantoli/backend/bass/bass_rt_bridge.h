#pragma once

// The real-time side of the BASS back end: two DSP functions that BASS runs on its own threads.
//
// The source mixer runs on the source stream's 32-bit float blocks: it applies the two pairs'
// gains and mutes, leaves pair A (channels 1 and 2) plus pair B (channels 3 and 4) in the first
// two channels and silences every further channel, so the device hears what the FFmpeg back end
// plays. The output callback runs on the device's final mix: it runs the effects chain there,
// fades the first audio of each output epoch in and feeds the level meter. The chain, the gains,
// the mutes and which chain the output callback may still run live in the bridge's RtBridge
// (`rt()`), which the back end sets and reads directly.
//
// Neither callback allocates, locks, throws, logs or waits; everything they share with the
// control side is an atomic. `configure` (which allocates) runs only while neither DSP is
// attached.

#include <atomic>
#include <cstdint>
#include <memory>

#include "vantoli/backend/rt_bridge.h"

namespace vantoli {

class SignalMeter;

class BassRtBridge {
public:
    // `max_frames`: the largest block processed in one piece; larger blocks go in pieces.
    explicit BassRtBridge(int max_frames = 16384);
    ~BassRtBridge();
    BassRtBridge(const BassRtBridge&) = delete;
    BassRtBridge& operator=(const BassRtBridge&) = delete;

    // The meter the output callback feeds; it must outlive the bridge's callbacks. Null: none.
    void set_meter(SignalMeter* meter);
    // Layout and rate of the next attachment: source channels (1 or more), output channels and
    // the device's rate. Only while neither callback is attached. Throws ValueError for values
    // out of range.
    void configure(int source_channels, int output_channels, int sample_rate, int max_frames);
    // The next audio of the final mix fades in over `frames` frames.
    void begin_output_epoch(int frames);
    // The transport position at which output now begins.
    void set_transport(double position_sec, bool flag);
    double transport_position() const noexcept;

    // Addresses of the two DSP functions (BASS's DSPPROC) and of the user value both take; valid
    // while the bridge lives.
    std::uintptr_t source_callback_ptr() const noexcept;
    std::uintptr_t output_callback_ptr() const noexcept;
    std::uintptr_t user_ptr() const noexcept;

    // The chain and the pairs' gains and mutes of both callbacks. Its output counts as attached
    // while the output callback is attached to a final mix; while it is not, no chain is in use.
    RtBridge& rt() noexcept;
    const RtBridge& rt() const noexcept;

    struct Shared;

private:
    std::unique_ptr<Shared> _s;
};

}  // namespace vantoli
