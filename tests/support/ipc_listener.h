#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace vantoli {

// Stands in for a running instance: listens on the local socket at `path` (replacing a stale
// file), accepts one connection within `wait_sec` and yields the body of the one frame it
// receives (empty when nobody connects or the frame is bad), which it answers as taken.
std::future<QByteArray> serve_one_ipc_frame(const QString& path, double wait_sec = HANG_GUARD_SEC);

// Stands in for a running instance that answers each connection as it is told, one answer a
// connection in turn (the last one repeats), on a thread of its own until it goes.
class AnsweringIpcListener {
public:
    enum class Answer {
        Taken,     // reads the frame and answers that it took it
        Quitting,  // reads the frame and answers that it is quitting
        Silent,    // reads the frame and closes without an answer
        Unread,    // closes without reading anything
        Held,      // reads nothing and closes nothing until the listener goes
    };
    AnsweringIpcListener(const QString& path, std::vector<Answer> answers);
    ~AnsweringIpcListener();
    AnsweringIpcListener(const AnsweringIpcListener&) = delete;
    AnsweringIpcListener& operator=(const AnsweringIpcListener&) = delete;

    int connections() const { return _connections.load(); }

private:
    int _listener = -1;
    int _wake[2] = {-1, -1};
    std::vector<Answer> _answers;
    std::atomic<int> _connections{0};
    std::vector<int> _held;
    std::thread _thread;
};

// Stands in for a running instance that hangs: listens on the local socket at `path`, accepts
// every connection and keeps it open, reading nothing and closing nothing, until it goes.
class SilentIpcListener : public AnsweringIpcListener {
public:
    explicit SilentIpcListener(const QString& path) : AnsweringIpcListener(path, {Answer::Held}) {}
    int accepted() const { return connections(); }
};

}  // namespace vantoli
