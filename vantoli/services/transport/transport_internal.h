#pragma once

// Small helpers shared by the transport service's source files; not part of its interface.

#include <QString>
#include <QVariantList>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "vantoli/core/worker_thread.h"

namespace vantoli::transport_detail {

// Seconds on a monotonic clock, for the start-up trace.
inline double perf_counter() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline std::string to_std(const QString& s) { return s.toStdString(); }
inline QString to_q(const std::string& s) { return QString::fromStdString(s); }

inline QVariantList to_tuple(const std::vector<double>& v) {
    QVariantList out;
    out.reserve(static_cast<qsizetype>(v.size()));
    for (double x : v) out.append(x);
    return out;
}

// Start a detached worker thread named `name`. The body owns what it touches.
inline void start_detached(const std::string& name, std::function<void()> body) {
    WorkerThread().start(name, std::move(body));  // the temporary detaches it
}

}  // namespace vantoli::transport_detail
