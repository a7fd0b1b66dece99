#pragma once

#include <QVariantList>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "vantoli/backend/effects_chain_rt.h"

namespace vantoli {

class RingBuffer;
class PortAudioSession;

// One PortAudio output stream that plays a RingBuffer.
//
// Per block, the real-time callback reads frames from the ring (silence when it runs dry), runs
// pair A (ring channels 1 and 2) through the effects chain at the current chain address, mixes
// pair A and, with four ring channels, pair B (channels 3 and 4) into the output with their
// gains and mutes, fades the first audio of a new output epoch in, and feeds the level meter.
// None of that allocates, locks, throws, logs or waits; everything the callback shares with the
// control side is an atomic.
//
// Every other operation is meant for one control thread. Failures are thrown as Error (or
// ValueError for bad arguments, ClosedError when no stream is open).
class PaStreamOut {
public:
    PaStreamOut();
    ~PaStreamOut();
    PaStreamOut(const PaStreamOut&) = delete;
    PaStreamOut& operator=(const PaStreamOut&) = delete;

    // Initialises PortAudio. The library path only matters where PortAudio is loaded at run
    // time; here the system's PortAudio is linked, so the path is not used. `open` and the
    // device functions initialise PortAudio themselves when this was never called.
    void init_portaudio(const std::string& portaudio_dll);

    // Opens, without starting, a stream that plays `ring` (which must have `ring_channels`
    // channels, 2 or 4) to `out_channels` output channels at `sample_rate` Hz. device_index -1 is
    // the default output device; meter_ptr is a SignalMeter's `ptr()` or 0. A stream that is
    // already open is closed first. Gains start at 1, mutes off, and the sample count at 0.
    void open(std::shared_ptr<RingBuffer> ring, std::uintptr_t chain_ptr, int ring_channels, int out_channels,
              double sample_rate, int frames_per_buffer = 512, int device_index = -1, std::uintptr_t meter_ptr = 0);
    void start();
    // Immediate drops what the device still holds; otherwise that plays out first. Either way the
    // stream stays open and can be started again; the ring is never played out by a stop.
    void stop(bool immediate = false);
    void close();

    bool is_open() const noexcept;
    // True when the stream was started and has since stopped without being told to: PortAudio
    // gave up on the device (unplugged, a fatal host error, a sound server gone).
    bool failed() const noexcept;
    // True once the ring is marked ended and the callback has played every frame in it.
    bool is_done() const noexcept;
    void reset_done() noexcept;
    // Frames really taken from the ring since `open`; blocks of silence on an empty ring add none.
    std::int64_t get_sample_pos() const noexcept;
    // The first audio played after the next start fades in from silence over `fade_frames`.
    void begin_output_epoch(std::int64_t fade_frames);
    void set_chain(std::uintptr_t chain_ptr);
    // The chain address the callback used for its latest block (0 when no stream is open). Once
    // this differs from a replaced chain's address, the callback no longer touches that chain.
    std::uintptr_t get_chain_inuse() const noexcept;
    void set_pair_gains(double gain_a, double gain_b);
    void set_pair_mutes(bool mute_a, bool mute_b);

    struct Shared;

private:
    void require_open(const char* what) const;

    std::unique_ptr<PortAudioSession> _session;
    void* _stream = nullptr;  // PaStream*
    bool _started = false;    // started and not stopped since
    std::shared_ptr<RingBuffer> _ring;
    std::unique_ptr<Shared> _shared;
};

// Output devices of every host API, each a map with "device_index", "name", "api_name",
// "max_output_channels" and "default_sample_rate". The library path is not used (see above).
QVariantList list_output_devices(const std::string& portaudio_dll = {});
// The default output device's index, -1 when there is none.
int get_default_output_device(const std::string& portaudio_dll = {});
// Whether the device (-1 for the default) can play `channels` channels of 32-bit float at
// `sample_rate` Hz; false for a device that does not exist.
bool check_output_settings(int device_index, int channels, double sample_rate, const std::string& portaudio_dll = {});

}  // namespace vantoli
