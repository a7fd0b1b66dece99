#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace vantoli {

// Stands in for a running instance: listens on the local socket at `path` (replacing a stale
// file), accepts one connection within `wait_sec` and yields the body of the one frame it
// receives (empty when nobody connects or the frame is bad).
std::future<QByteArray> serve_one_ipc_frame(const QString& path, double wait_sec = 10.0);

// Stands in for a running instance that hangs: listens on the local socket at `path`, accepts
// every connection and keeps it open, reading nothing and closing nothing, until it goes.
class SilentIpcListener {
public:
    explicit SilentIpcListener(const QString& path);
    ~SilentIpcListener();
    SilentIpcListener(const SilentIpcListener&) = delete;
    SilentIpcListener& operator=(const SilentIpcListener&) = delete;

    int accepted() const { return _accepted.load(); }

private:
    int _listener = -1;
    int _wake[2] = {-1, -1};
    std::atomic<int> _accepted{0};
    std::vector<int> _held;
    std::thread _thread;
};

}  // namespace vantoli
