// Sound at once: from the command line to the first audible sample, for the real program started
// with a file and beside it for mpv on the same file and sink (`mpv --no-video FILE`).
// - BM_CommandLineToFirstSound: the headless start (`vantoli --ui web --play_file FILE`, the
//   browser remote) against mpv, in pairs;
// - BM_DesktopCommandLineToFirstSound: the default start (`vantoli FILE`, the desktop window, on a
//   private X server of this process's own), the headless start and mpv, in triples, and the
//   desktop start's window: from launching to its top-level window being viewable. With
//   FIRST_SOUND_BASELINE_DIR naming the folder of another build's program (an older one, say), its
//   desktop and headless starts take their turns beside these, in fives.
// The commands take turns (A B A B .., or A B C, B C A, C A B ..), each start with a profile of its
// own (for the program a copy of one that has been started once, so the window's first-start
// about window is not part of it), into a null sink of this process's own on the test sound
// server, kept in short blocks by a silent low-latency stream (an idle null sink renders in blocks
// of up to 2 s, which no real device does). The sink's monitor is read as it plays with `parec`:
// a start's time is from launching the program to the arrival of the first block that holds a
// sample above -40 dBFS. Counters: the medians, their ratios, the median of the ratios within
// each turn, and the machine's load average as the run began and ended. Pin the run to two cores
// (`taskset -c 2,3 first_sound_bench`): every program started inherits them.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "bench_support.h"
#include "sink_monitor.h"
#include "support/audio_gen.h"
#include "support/private_home.h"
#include "support/pulse_sink.h"
#include "support/xvfb.h"

namespace vantoli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int PAIRS = 9;

QProcessEnvironment profile_env(const QString& home) {
    QProcessEnvironment env = bench::offline_environment(home);
    env.insert("QT_QPA_PLATFORM", "xcb");
    // A desktop session has a session bus. Without an address libdbus starts one through the X
    // display, forking the program in the middle of its start, which no listener's start does.
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home + "/no-session-bus");
    return env;
}

// The window's settings of a profile in which the program has been started once (its about
// window shown and closed): copied into every start's profile.
struct StartedProfile {
    QTemporaryDir home{QDir::tempPath() + "/vantoli-first-sound-profile-XXXXXX"};
    bool ready = false;

    explicit StartedProfile(const QString& vantoli) {
        QProcess proc;
        proc.setProcessEnvironment(profile_env(home.path()));
        proc.setStandardOutputFile(QProcess::nullDevice());
        proc.setStandardErrorFile(QProcess::nullDevice());
        proc.start(vantoli, {});
        const QString config = home.path() + "/.config";
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (!ready && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            QDirIterator it(config, {"*.ini", "*.conf"}, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile f(it.next());
                if (f.open(QIODevice::ReadOnly) && f.readAll().contains("about_install_token")) ready = true;
            }
        }
        proc.terminate();
        if (!proc.waitForFinished(20000)) proc.kill();
        proc.waitForFinished(5000);
    }
    void copy_settings_to(const QString& other) const {
        const QString from = home.path() + "/.config";
        QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const QString to = other + "/.config/" + QDir(from).relativeFilePath(file);
            QDir().mkpath(QFileInfo(to).path());
            QFile::copy(file, to);
        }
    }
};

// One start of `program`, in a profile of its own: milliseconds to the first audible block, or
// none when nothing was heard within 10 s. With `window_ms`, the start is also followed until its
// main window is viewable (none when it is not within 10 s).
std::optional<double> first_sound_ms(const QString& program, const QStringList& args,
                                     const StartedProfile* settings = nullptr,
                                     std::optional<double>* window_ms = nullptr) {
    bench::SinkMonitor monitor;
    if (!monitor.start_settled()) return std::nullopt;
    QTemporaryDir home(QDir::tempPath() + "/vantoli-first-sound-XXXXXX");
    if (settings) settings->copy_settings_to(home.path());
    const QProcessEnvironment env = profile_env(home.path());
    QProcess proc;
    proc.setProcessEnvironment(env);
    proc.setStandardOutputFile(QProcess::nullDevice());
    proc.setStandardErrorFile(QProcess::nullDevice());
    const auto t0 = Clock::now();
    proc.start(program, args);
    const std::optional<Clock::time_point> heard = monitor.first_audible(10.0);
    if (window_ms) {
        window_ms->reset();
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end && proc.state() == QProcess::Running) {
            if (bench::window_viewable(proc.processId())) {
                *window_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bench::end_process(proc);
    if (!heard) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*heard - t0).count();
}

void BM_CommandLineToFirstSound(benchmark::State& state) {
    if (!bench::ready_to_listen(state, "first_sound_bench")) return;
    double load[1] = {0.0};
    ::getloadavg(load, 1);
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

// The default start, with the desktop window, beside the headless start and mpv: the window is
// built while the file already plays, so the two starts of the program should sound alike.
void BM_DesktopCommandLineToFirstSound(benchmark::State& state) {
    if (!bench::ready_to_listen(state, "first_sound_bench")) return;
    try {
        test::private_x_display();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    double load[1] = {0.0};
    ::getloadavg(load, 1);
    QTemporaryDir media;
    AudioParams params;
    params.codec = AudioCodec::MP3;
    params.seconds = 60.0;
    const QString file = generate_audio(media.path(), params);
    const QString vantoli = QString(VANTOLI_TEST_BIN_DIR) + "/vantoli";
    const StartedProfile profile(vantoli);
    if (!profile.ready) {
        state.SkipWithError("the program's first start wrote no window settings");
        return;
    }

    const QString baseline_dir = qEnvironmentVariable("FIRST_SOUND_BASELINE_DIR");
    const QStringList headless_args{"--ui", "web", "--host", "127.0.0.1", "--port", "0", "--play_file", file};
    struct Start {
        std::string name;
        QString program;
        QStringList args;
        const StartedProfile* profile;
        bool window;
    };
    std::vector<Start> starts{{"desktop", vantoli, {file}, &profile, true},
                              {"headless", vantoli, headless_args, &profile, false},
                              {"mpv", "mpv", {"--no-video", "--really-quiet", file}, nullptr, false}};
    if (!baseline_dir.isEmpty()) {
        starts.push_back({"baseline_desktop", baseline_dir + "/vantoli", {file}, &profile, true});
        starts.push_back({"baseline_headless", baseline_dir + "/vantoli", headless_args, &profile, false});
    }
    const std::size_t n = starts.size();
    // Every start comes at every place of a turn equally often.
    const std::size_t turns = (PAIRS + n - 1) / n * n;

    for (auto _ : state) {
        std::vector<std::vector<double>> heard(n), window(n);
        std::vector<double> to_mpv, over_headless, baseline_over_headless;
        for (std::size_t i = 0; i < turns; ++i) {
            std::vector<std::optional<double>> got(n), shown(n);
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t j = (i + k) % n;
                const Start& st = starts[j];
                got[j] = first_sound_ms(st.program, st.args, st.profile, st.window ? &shown[j] : nullptr);
            }
            for (std::size_t j = 0; j < n; ++j) {
                if (!got[j]) {
                    state.SkipWithError((starts[j].name + " was not heard").c_str());
                    return;
                }
                if (starts[j].window && !shown[j]) {
                    state.SkipWithError((starts[j].name + " showed no window").c_str());
                    return;
                }
                heard[j].push_back(*got[j]);
                if (shown[j]) window[j].push_back(*shown[j]);
            }
            to_mpv.push_back(*got[0] / *got[2]);
            over_headless.push_back(*got[0] - *got[1]);
            if (n == 5) baseline_over_headless.push_back(*got[3] - *got[4]);
        }
        double end_load[1] = {0.0};
        ::getloadavg(end_load, 1);
        for (std::size_t j = 0; j < n; ++j) {
            state.counters[starts[j].name + "_ms"] = bench::median_of(heard[j]);
            if (starts[j].window) state.counters[starts[j].name + "_window_ms"] = bench::median_of(window[j]);
        }
        state.counters["desktop_to_mpv"] = bench::median_of(heard[0]) / bench::median_of(heard[2]);
        state.counters["headless_to_mpv"] = bench::median_of(heard[1]) / bench::median_of(heard[2]);
        state.counters["median_turn_desktop_to_mpv"] = bench::median_of(to_mpv);
        state.counters["median_turn_desktop_minus_headless_ms"] = bench::median_of(over_headless);
        state.counters["desktop_max_ms"] = bench::quantile_of(heard[0], 1.0);
        if (n == 5) {
            state.counters["baseline_desktop_to_mpv"] = bench::median_of(heard[3]) / bench::median_of(heard[2]);
            state.counters["median_turn_baseline_desktop_minus_headless_ms"] = bench::median_of(baseline_over_headless);
        }
        state.counters["load1"] = load[0];
        state.counters["load1_end"] = end_load[0];
    }
}
BENCHMARK(BM_DesktopCommandLineToFirstSound)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vantoli
