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

// The ranges the output setters keep, and the volume factors theirs give; the stored state is
// read within them.
inline constexpr int SAMPLE_RATE_MIN = 8000, SAMPLE_RATE_MAX = 384000;
inline constexpr int BLOCK_SIZE_MIN = 64, BLOCK_SIZE_MAX = 8192;
inline constexpr int CAPACITY_SEC_MIN = 1, CAPACITY_SEC_MAX = 256;
inline constexpr double GAIN_A_MAX = 1.0, GAIN_B_MAX = 2.0;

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
