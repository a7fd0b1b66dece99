#pragma once

// PortAudio's initialisation, one for the whole process.
//
// Initialising PortAudio scans every device of every host API (and tries to reach a JACK
// server), a tenth of a second or far more; terminating it throws all of that away. So it is
// not done per use: whoever needs PortAudio holds a lease, the first lease initialises it and
// the last one let go terminates it, on whichever thread lets go. The program takes its own
// lease in the background as it starts (`PortAudioKeeper`) and lets go of it last at its quit;
// every open output stream holds one too, so PortAudio is never terminated under a stream.
//
// The output devices are read once per initialisation and kept: a device query is answered
// from that list and never initialises PortAudio again. A refresh reads the list from PortAudio
// once more; PortAudio itself learns of devices only when it is initialised.

#include <QVariantList>
#include <memory>
#include <optional>
#include <string>

#include "vantoli/core/logger.h"
#include "vantoli/core/worker_thread.h"

namespace vantoli {

class PortAudioLease;
using PortAudioLeasePtr = std::shared_ptr<const PortAudioLease>;

// A lease on PortAudio's initialisation; initialises it when no one holds one, and waits while
// another thread does. Throws Error when PortAudio cannot be initialised. An initialisation that
// has not ended after PORTAUDIO_START_REPORT_SEC says in a warning to `logger` what it waits for.
PortAudioLeasePtr acquire_portaudio(const LoggerPtr& logger = {});

// How long PortAudio's start may take before it says what it waits for: the device scan of a
// loaded machine takes a second or two.
inline constexpr double PORTAUDIO_START_REPORT_SEC = 3.0;

// Where PortAudio waits now, when it waits in a JACK client open or in its own start: JACK's
// client open (with `detail`, the server found and JACK's database, which may hold it), or its
// device scan. None when neither is under way. Answers at once, whatever the start holds.
std::optional<std::string> portaudio_waits_for(bool detail = true);

struct PortAudioDevices {
    // Each a map with "device_index", "name", "api_name", "max_output_channels" and
    // "default_sample_rate", in PortAudio's order.
    QVariantList outputs;
    // The default output device's index, -1 when there is none.
    int default_output = -1;
};

// The output devices of the current initialisation, for a caller that holds a lease: the list
// read when it was initialised, or, with `refresh`, read from PortAudio now (and kept).
PortAudioDevices portaudio_devices(const PortAudioLease& lease, bool refresh = false);

// What the process did with PortAudio so far: for the logs and for the tests.
struct PortAudioCounts {
    int leases = 0;
    int initialisations = 0;
    int terminations = 0;
    int device_reads = 0;
    int open_streams = 0;
    // Output streams still open when PortAudio was last terminated (always 0: a stream holds a
    // lease).
    int streams_open_at_termination = 0;
};
PortAudioCounts portaudio_counts();

// For the process's end, once the program let go of everything it holds: a thread that a
// join's time-out left behind may still be inside PortAudio (a start's device scan), and the
// exit would tear the sound libraries down under it. Waits up to `timeout_sec` for an
// initialisation or termination under way, and from now on PortAudio is neither initialised nor
// terminated again: a lease asked for fails with ClosedError without touching it, a refresh of
// the devices gives the list kept, and the last lease let go leaves it to the process's end. False when the one under way did not end in
// time: the process must then end without its exit's clean-up (`std::_Exit`), since a thread is
// still inside the sound libraries. Never undone.
bool close_portaudio_for_exit(double timeout_sec);

// How long the process's end waits for a PortAudio start under way.
inline constexpr double PORTAUDIO_EXIT_WAIT_SEC = 5.0;

// The process's end with `status`: `close_portaudio_for_exit` for PORTAUDIO_EXIT_WAIT_SEC, and
// when the start under way does not end in that time, a line on the standard error and
// `std::_Exit(status)`. The program's main calls it last; every process that used PortAudio
// also runs it as it exits (an exit hook, taken with the first lease), so a test program's end
// is covered too.
void end_portaudio_before_exit(int status);

// Output streams report their open and their close, for the counts.
void portaudio_stream_opened();
void portaudio_stream_closed();

// The program's own hold on PortAudio: from a start on a thread of its own ("PortAudioOpen"),
// so that no one waits for the device scan, to `release`, which the program's quit calls after
// every stream is closed. A failed start is logged; whoever needs PortAudio later tries again.
class PortAudioKeeper {
public:
    explicit PortAudioKeeper(LoggerPtr logger = {});
    // Releases, and waits up to 2 s for a start still under way.
    ~PortAudioKeeper();
    PortAudioKeeper(const PortAudioKeeper&) = delete;
    PortAudioKeeper& operator=(const PortAudioKeeper&) = delete;

    // Lets go of the lease: PortAudio is terminated now unless a stream still holds it. A start
    // still under way lets go of its lease as soon as it has it. Idempotent.
    void release();

    struct Core;

private:
    std::shared_ptr<Core> _core;
    WorkerThread _thread;
};

}  // namespace vantoli
