#pragma once

#include <functional>

class QObject;

namespace vantoli {

// SIGINT and SIGTERM end the program through its ordinary quit, so the state is saved. The
// signal handler only writes one byte to a pipe; the event loop reads it and does the work.
// Signals that arrive before the event loop runs wait in the pipe. Installing twice is harmless.
void install_quit_signal_pipe();

// Calls `on_quit` on the thread of `parent` whenever a quit signal has arrived. Needs the pipe.
void watch_quit_signals(QObject* parent, std::function<void()> on_quit);

}  // namespace vantoli
