#pragma once

namespace vantoli {

// Keeps the sound libraries under PortAudio from writing to the terminal on their own: ALSA's
// error handler and JACK's error and info callbacks become silent, and JACK is told not to start
// a server of its own while PortAudio probes its devices. What really fails reaches the program
// as PortAudio's errors, which it reports in lines of its own. Called before PortAudio is first
// initialised, best while the process has a single thread (it may set an environment variable);
// later calls do nothing.
void quiet_audio_libraries();

}  // namespace vantoli
