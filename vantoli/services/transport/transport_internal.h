#pragma once

// Small helpers shared by the transport service's source files; not part of its interface.

#include <QString>
#include <QVariantList>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <exception>

#include "vantoli/core/logger.h"
#include "vantoli/core/numeric.h"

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

// Gives up a held lock for a call that must not run under it (a call into the back end), and
// takes it again afterwards, also when the call throws.
template <class Lock>
class Unlocked {
public:
    explicit Unlocked(Lock& lock) : _lock(lock) { _lock.unlock(); }
    ~Unlocked() { _lock.lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    Lock& _lock;
};

}  // namespace vantoli::transport_detail
