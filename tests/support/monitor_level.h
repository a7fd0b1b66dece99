#pragma once

// What a listener hears on the monitor of this process's PulseAudio null sink, followed while the
// GUI thread keeps handling its events.

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "support/desktop_widgets.h"
#include "support/pulse_sink.h"

namespace vantoli::test {

inline constexpr int kMonitorRate = 48000;
inline constexpr qint64 kMonitorBytesPerSecond = kMonitorRate * 2 * 4;  // stereo 32-bit float

inline double monitor_rms(const std::vector<float>& s, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

// Follows the recording a quarter of a second at a time until the level of the latest quarter
// satisfies `wanted`, or `within` seconds of audio went by without it; `last_level` gets the level
// looked at last. The output's latency decides when a change is heard, so the caller waits for
// the change itself.
inline bool monitor_level_reaches(PulseSink::Recorder& recorder, const std::function<bool(double)>& wanted,
                                  double& last_level, double within = 10.0) {
    const std::size_t window_samples = static_cast<std::size_t>(0.25 * kMonitorRate * 2);
    for (double heard = 0.0; heard < within; heard += 0.25) {
        const qint64 target = recorder.bytes_recorded() + kMonitorBytesPerSecond / 4;
        if (!run_gui_until([&] { return recorder.bytes_recorded() >= target; })) return false;
        const std::vector<float> s = recorder.samples();
        last_level = monitor_rms(s, s.size() > window_samples ? s.size() - window_samples : 0, s.size());
        if (wanted(last_level)) return true;
    }
    return false;
}

}  // namespace vantoli::test
