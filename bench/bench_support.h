#pragma once

// Small measuring aids the benchmarks share.

#include <QCoreApplication>
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace vantoli::bench {

// CPU time of the calling thread: waiting for a processor on a busy machine says nothing about
// the code, so the benchmarks that compare two roads measure both in it.
inline double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The CPU time `f` takes on the calling thread.
template <typename F>
double thread_cpu_seconds_of(F&& f) {
    const double t0 = thread_cpu_seconds();
    f();
    return thread_cpu_seconds() - t0;
}

// Two roads measured in turns, `a` first in even rounds: whichever runs first also pays for the
// heap the round before left behind, so neither pays for it every round. Counts `round` on.
template <typename A, typename B>
void in_turns(int& round, A&& a, B&& b) {
    if (round++ % 2 == 0) {
        a();
        b();
    } else {
        b();
        a();
    }
}

inline double quantile_of(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * q))];
}

inline double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The process's Qt application, made on first use; `name` is its program name. Qt keeps the
// arguments it is given for the whole run, so they live in statics.
inline void ensure_core_app(const char* name) {
    static std::string program = name;
    static int argc = 1;
    static char* argv[] = {program.data(), nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

}  // namespace vantoli::bench
