#pragma once

// What a player sends to this process's null sink on the test sound server, read from the sink's
// monitor with `parec` as it plays (32-bit float stereo at 48 kHz, in 5 ms blocks). A start's or
// a seek's time is the arrival of the first block that holds what it waits for: any audible
// sample, or a tone above a given pitch. While it waits it keeps this thread's Qt events going,
// so sockets the benchmark drives meanwhile (a remote's page, a player's control socket) work.

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "support/private_home.h"
#include "support/pulse_sink.h"

namespace vantoli::bench {

class SinkMonitor {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr float AUDIBLE = 0.01f;  // -40 dBFS
    static constexpr int RATE = 48000;

    bool start() {
        const std::optional<QString> socket = test::PulseSink::socket();
        if (!socket) return false;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PULSE_SERVER", "unix:" + *socket);
        _parec.setProcessEnvironment(env);
        _parec.start("parec", {"-d", test::PulseSink::sink_name() + ".monitor", "--format=float32le", "--rate=48000",
                               "--channels=2", "--raw", "--latency-msec=5"});
        return _parec.waitForStarted(5000);
    }
    // Starts recording and gives the recorder time to settle, and whatever an earlier run left
    // time to end (up to 4 s of it).
    bool start_settled() {
        if (!start()) return false;
        for (int i = 0; i < 20 && !silent_for(0.2); ++i) {
        }
        return true;
    }
    ~SinkMonitor() {
        _parec.kill();
        _parec.waitForFinished(5000);
    }

    // Reads for `seconds`; true when all of it was silent.
    bool silent_for(double seconds) {
        bool silent = true;
        const auto end = Clock::now() + to_duration(seconds);
        while (Clock::now() < end)
            if (const auto bytes = next_bytes(); bytes && scan(*bytes, Want::Audible)) silent = false;
        return silent;
    }

    // When the first audible block arrives, within `seconds`.
    std::optional<Clock::time_point> first_audible(double seconds) { return first(Want::Audible, seconds); }

    // When the first block arrives in which the left channel crosses zero more than
    // `crossings_per_sec` times a second, over the last 20 ms: a tone above half that pitch.
    std::optional<Clock::time_point> first_tone_above(double crossings_per_sec, double seconds) {
        _min_crossings = static_cast<std::size_t>(crossings_per_sec * WINDOW_FRAMES / RATE);
        _crossings.clear();
        return first(Want::HighTone, seconds);
    }

private:
    enum class Want { Audible, HighTone };
    static constexpr std::int64_t WINDOW_FRAMES = RATE / 50;

    static Clock::duration to_duration(double seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    std::optional<QByteArray> next_bytes() {
        QCoreApplication::processEvents();
        if (!_parec.waitForReadyRead(2)) return std::nullopt;
        return _parec.readAll();
    }

    std::optional<Clock::time_point> first(Want want, double seconds) {
        const auto end = Clock::now() + to_duration(seconds);
        while (Clock::now() < end) {
            const auto bytes = next_bytes();
            if (!bytes) continue;
            const auto at = Clock::now();
            if (scan(*bytes, want)) return at;
        }
        return std::nullopt;
    }

    bool scan(const QByteArray& bytes, Want want) {
        _pending.append(bytes);
        constexpr qsizetype FRAME = 2 * sizeof(float);
        const qsizetype whole = _pending.size() / FRAME * FRAME;
        bool found = false;
        for (qsizetype i = 0; i < whole && !found; i += FRAME) {
            float left, right;
            std::memcpy(&left, _pending.constData() + i, sizeof left);
            std::memcpy(&right, _pending.constData() + i + sizeof left, sizeof right);
            ++_frame;
            if (want == Want::Audible) {
                found = std::fabs(left) > AUDIBLE || std::fabs(right) > AUDIBLE;
                continue;
            }
            // A crossing counts from one side of the audible band to the other, so quiet noise
            // and silence count none.
            const int side = left > AUDIBLE ? 1 : left < -AUDIBLE ? -1 : 0;
            if (side != 0 && side != _side) {
                if (_side != 0) _crossings.push_back(_frame);
                _side = side;
            }
            while (!_crossings.empty() && _crossings.front() <= _frame - WINDOW_FRAMES) _crossings.pop_front();
            found = _crossings.size() > _min_crossings;
        }
        _pending.remove(0, whole);
        return found;
    }

    QProcess _parec;
    QByteArray _pending;
    std::int64_t _frame = 0;
    int _side = 0;
    std::deque<std::int64_t> _crossings;
    std::size_t _min_crossings = 0;
};

// What a benchmark that listens to the sink needs first: a private home, the core application and
// the test sound server, kept awake for the whole program. False (the benchmark skipped with the
// reason) when there is no test sound server.
inline bool ready_to_listen(benchmark::State& state, const char* program) {
    static test::PrivateHome home;
    ensure_core_app(program);
    if (!test::PulseSink::use_in_this_process()) {
        state.SkipWithError("no PulseAudio test server (scripts/start-test-audio.sh)");
        return false;
    }
    static test::PulseSink::KeepAwake awake;
    return true;
}

}  // namespace vantoli::bench
