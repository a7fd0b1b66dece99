// Sound at once: from the command line to the first audible sample, for the real program started
// with a file (`vantoli --ui web --play_file FILE`: the browser remote, since the desktop window
// wants a display the benchmark machines have not) and beside it for mpv on the same file and
// sink (`mpv --no-video FILE`). The two take turns (A B A B ..., which goes first alternating), each
// start with a profile of its own, into a null sink of this process's own on the test sound
// server, kept in short blocks by a silent low-latency stream (an idle null sink renders in blocks
// of up to 2 s, which no real device does). The sink's monitor is read as it plays with `parec`:
// a start's time is from launching the program to the arrival of the first block that holds a
// sample above -40 dBFS. Counters: the medians of both, their ratio, the median of the ratios
// of the pairs, and the machine's load average as the run began.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <chrono>
#include <optional>
#include <vector>

#include "bench_support.h"
#include "sink_monitor.h"
#include "support/audio_gen.h"
#include "support/private_home.h"
#include "support/pulse_sink.h"

namespace vantoli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int PAIRS = 9;

// One start of `program`, in a profile of its own: milliseconds to the first audible block, or
// none when nothing was heard within 10 s.
std::optional<double> first_sound_ms(const QString& program, const QStringList& args) {
    bench::SinkMonitor monitor;
    if (!monitor.start()) return std::nullopt;
    // The recorder settles, and whatever an earlier start left has ended.
    for (int i = 0; i < 20 && !monitor.silent_for(0.2); ++i) {
    }
    QTemporaryDir home(QDir::tempPath() + "/vantoli-first-sound-XXXXXX");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.path() + "/.local/share");
    env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
    env.insert("XDG_CACHE_HOME", home.path() + "/.cache");
    env.insert("XDG_STATE_HOME", home.path() + "/.local/state");
    env.insert("VANTOLI_BOOKS_DB_URL", "http://127.0.0.1:9/books_db.json");  // never the network
    QProcess proc;
    proc.setProcessEnvironment(env);
    proc.setStandardOutputFile(QProcess::nullDevice());
    proc.setStandardErrorFile(QProcess::nullDevice());
    const auto t0 = Clock::now();
    proc.start(program, args);
    const std::optional<Clock::time_point> heard = monitor.first_audible(10.0);
    // A program that has ended already has no process id: 0 would signal this whole group.
    if (const qint64 pid = proc.processId(); pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
    if (!proc.waitForFinished(15000)) {
        proc.kill();
        proc.waitForFinished(5000);
    }
    if (!heard) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*heard - t0).count();
}

void BM_CommandLineToFirstSound(benchmark::State& state) {
    static test::PrivateHome home;
    bench::ensure_core_app("first_sound_bench");
    if (!test::PulseSink::use_in_this_process()) {
        state.SkipWithError("no PulseAudio test server (scripts/start-test-audio.sh)");
        return;
    }
    double load[1] = {0.0};
    ::getloadavg(load, 1);
    static test::PulseSink::KeepAwake awake;
    QTemporaryDir media;
    AudioParams params;
    params.codec = AudioCodec::MP3;
    params.seconds = 60.0;
    const QString file = generate_audio(media.path(), params);
    const QString vantoli = QString(VANTOLI_TEST_BIN_DIR) + "/vantoli";

    for (auto _ : state) {
        std::vector<double> ours, peer, ratios;
        for (int i = 0; i < PAIRS; ++i) {
            std::optional<double> a, b;
            for (int k = 0; k < 2; ++k) {
                if ((i + k) % 2 == 0)
                    a = first_sound_ms(vantoli, {"--ui", "web", "--host", "127.0.0.1", "--port", "0", "--play_file", file});
                else
                    b = first_sound_ms("mpv", {"--no-video", "--really-quiet", file});
            }
            if (!a || !b) {
                state.SkipWithError(!a ? "the program was not heard" : "mpv was not heard");
                return;
            }
            ours.push_back(*a);
            peer.push_back(*b);
            ratios.push_back(*a / *b);
        }
        state.counters["vantoli_ms"] = bench::median_of(ours);
        state.counters["mpv_ms"] = bench::median_of(peer);
        state.counters["ratio_of_medians"] = bench::median_of(ours) / bench::median_of(peer);
        state.counters["median_pair_ratio"] = bench::median_of(ratios);
        state.counters["vantoli_max_ms"] = bench::quantile_of(ours, 1.0);
        state.counters["load1"] = load[0];
    }
}
BENCHMARK(BM_CommandLineToFirstSound)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vantoli
