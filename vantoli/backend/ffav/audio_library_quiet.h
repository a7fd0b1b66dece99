#pragma once

namespace vantoli {

// Keeps the sound libraries under PortAudio from writing to the terminal on their own: ALSA's
// error handler and JACK's error and info callbacks become silent, and JACK is told not to start
// a server of its own while PortAudio probes its devices. What really fails reaches the program
// as PortAudio's errors, which it reports in lines of its own. Called before PortAudio is first
// initialised, best while the process has a single thread (it may set an environment variable);
// later calls do nothing.
void quiet_audio_libraries();

// Keeps FFmpeg's own log off the terminal: an open that is cut short on purpose (playback stopped
// while the file was still being probed) or a damaged frame the decoder steps over would print
// lines in FFmpeg's format, and what really fails reaches the program as an error it reports in a
// line of its own. With VANTOLI_LOG=debug FFmpeg keeps talking, for whoever chases a file.
void quiet_decoder_library();

}  // namespace vantoli
