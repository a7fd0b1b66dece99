#pragma once

#include <QByteArray>
#include <QString>
#include <future>

namespace vantoli {

// Stands in for a running instance: listens on the local socket at `path` (replacing a stale
// file), accepts one connection within `wait_sec` and yields the body of the one frame it
// receives (empty when nobody connects or the frame is bad).
std::future<QByteArray> serve_one_ipc_frame(const QString& path, double wait_sec = 10.0);

}  // namespace vantoli
