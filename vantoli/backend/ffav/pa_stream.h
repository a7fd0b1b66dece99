#pragma once

#include <QVariantList>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "vantoli/backend/ffav/pa_session.h"
#include "vantoli/backend/rt_bridge.h"

namespace vantoli {

class RingBuffer;

// What an output stream's state looks like from outside its control thread: every field an
// atomic, written by the control thread (open, started) and the real-time callback (the rest),
// and readable from any thread at no cost. One lives as long as its stream object, across opens.
struct PaStreamStatus {
    std::atomic<bool> open{false};
    std::atomic<bool> started{false};  // started and not stopped since
    std::atomic<bool> done{false};
    std::atomic<bool> finished{false};  // PortAudio reported the stream inactive
    std::atomic<std::int64_t> sample_pos{0};
    // Counts the opens and starts, so a reader can tell what it learnt of one start from the next.
    std::atomic<std::uint64_t> starts{0};
};

// One PortAudio output stream that plays a RingBuffer.
//
// Per block, the real-time callback reads frames from the ring (silence when it runs dry), runs
// pair A (ring channels 1 and 2) through the effects chain at the current chain address, mixes
// pair A and, with four ring channels, pair B (channels 3 and 4) into the output with their
// gains and mutes, fades the first audio of a new output epoch in, and feeds the level meter.
// None of that allocates, locks, throws, logs or waits; everything the callback shares with the
// control side is an atomic. The chain, the gains and the mutes come from the stream's RtBridge,
// which its owner may set directly from any thread: they never wait for the control thread.
//
// Every other operation is meant for one control thread. Failures are thrown as Error (or
// ValueError for bad arguments, ClosedError when no stream is open).
class PaStreamOut {
public:
    PaStreamOut();
    ~PaStreamOut();
    PaStreamOut(const PaStreamOut&) = delete;
    PaStreamOut& operator=(const PaStreamOut&) = delete;

    // Takes a lease on PortAudio's initialisation (see pa_session.h), which the object holds
    // until it goes. The library path only matters where PortAudio is loaded at run time; here
    // the system's PortAudio is linked, so the path is not used. `open` takes the lease itself
    // when this was never called. A start that takes long says what it waits for to `logger`.
    void init_portaudio(const std::string& portaudio_dll, const LoggerPtr& logger = {});

    // Opens, without starting, a stream that plays `ring` (which must have `ring_channels`
    // channels, 2 or 4) to `out_channels` output channels at `sample_rate` Hz, with the chain,
    // gains and mutes of `bridge` (null: a bridge of its own, no chain, gains at 1, no mutes).
    // device_index -1 is the default output device; meter_ptr is a SignalMeter's `ptr()` or 0. A
    // stream that is already open is closed first (its close failing fails the open). The sample count starts at 0. The bridge
    // counts as attached from here until `close`.
    // The callback processes blocks of `frames_per_buffer` frames (the effects chain, the mixer and
    // the meter each see one block at a time); the device asks for `device_period_frames` at a
    // time (0: one block), which should be a whole number of blocks.
    void open(std::shared_ptr<RingBuffer> ring, std::shared_ptr<RtBridge> bridge, int ring_channels,
              int out_channels, double sample_rate, int frames_per_buffer = 512, int device_index = -1,
              std::uintptr_t meter_ptr = 0, int device_period_frames = 0);
    void start();
    // Immediate drops what the device still holds; otherwise that plays out first. Either way the
    // stream stays open and can be started again; the ring is never played out by a stop.
    void stop(bool immediate = false);
    // Throws Error when PortAudio fails to close the stream: it then stays open, since its
    // callback may still run, and the next close (or open) tries again. Destroyed in that state,
    // the object leaves the stream and everything its callback reads to the process's end.
    void close();
    // Gives up on a stream PortAudio would not close, without trying again: the stream, what its
    // callback reads and the lease on PortAudio stay to the process's end, held apart from this
    // object, which then has no stream open and may go.
    void abandon() noexcept;

    // The stream's state for readers on other threads; the same object for this stream object's
    // whole life. Its `failed` test lacks PortAudio's own activity check, which only the control
    // thread may make (see `failed`).
    std::shared_ptr<const PaStreamStatus> status() const noexcept { return _status; }

    bool is_open() const noexcept;
    // True when the stream was started and has since stopped without being told to: PortAudio
    // gave up on the device (unplugged, a fatal host error, a sound server gone).
    bool failed() const noexcept;
    // True once the ring is marked ended and the callback has played every frame in it.
    bool is_done() const noexcept;
    void reset_done() noexcept;
    // Frames the device holds ahead of what it plays, as the open stream reports its latency (0
    // when no stream is open). A start fills that much at once from the ring, so frames missing
    // then are played as silence ahead of the audio that follows.
    std::int64_t buffer_frames() const noexcept { return _stream ? _buffer_frames : 0; }
    // Frames really taken from the ring since `open`; blocks of silence on an empty ring add none.
    std::int64_t get_sample_pos() const noexcept;
    // The first audio played after the next start fades in from silence over `fade_frames`.
    void begin_output_epoch(std::int64_t fade_frames);
    // The bridge's operations, for an open stream only (ClosedError otherwise).
    void set_chain(std::uintptr_t chain_ptr);
    // The chain address the callback used for its latest block (0 when no stream is open). Once
    // this differs from a replaced chain's address, the callback no longer touches that chain.
    std::uintptr_t get_chain_inuse() const noexcept;
    // ValueError for a gain that is not finite or is negative.
    void set_pair_gains(double gain_a, double gain_b);
    void set_pair_mutes(bool mute_a, bool mute_b);

    struct Shared;

private:
    void require_open(const char* what) const;

    PortAudioLeasePtr _session;
    void* _stream = nullptr;  // PaStream*
    bool _started = false;    // started and not stopped since
    std::int64_t _buffer_frames = 0;
    std::shared_ptr<PaStreamStatus> _status = std::make_shared<PaStreamStatus>();
    std::shared_ptr<RingBuffer> _ring;
    std::shared_ptr<RtBridge> _bridge;
    std::unique_ptr<Shared> _shared;
};

// Whether both pair gains are finite and not negative: the only gains a stream plays.
bool pair_gains_valid(double gain_a, double gain_b) noexcept;

// Output devices of every host API, each a map with "device_index", "name", "api_name",
// "max_output_channels" and "default_sample_rate": the list PortAudio's initialisation read,
// or with `refresh` the list read again now. The library path is not used (see above).
QVariantList list_output_devices(const std::string& portaudio_dll = {}, bool refresh = false);
// The default output device's index, -1 when there is none.
int get_default_output_device(const std::string& portaudio_dll = {});
// Whether the device (-1 for the default) can play `channels` channels of 32-bit float at
// `sample_rate` Hz; false for a device that does not exist.
bool check_output_settings(int device_index, int channels, double sample_rate, const std::string& portaudio_dll = {});

}  // namespace vantoli
