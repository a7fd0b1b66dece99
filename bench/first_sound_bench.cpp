// Sound at once: from the command line to the first audible sample, for the real program started
// with a file and beside it for mpv on the same file and sink (`mpv --no-video FILE`).
// - BM_CommandLineToFirstSound: the headless start (`vantoli --ui web --play_file FILE`, the
//   browser remote) against mpv, in pairs;
// - BM_DesktopCommandLineToFirstSound: the default start (`vantoli FILE`, the desktop window, on a
//   private X server of this process's own), the headless start and mpv, in triples.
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
#include <signal.h>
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
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_DATA_HOME", home + "/.local/share");
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.insert("XDG_CACHE_HOME", home + "/.cache");
    env.insert("XDG_STATE_HOME", home + "/.local/state");
    // Never the network: the book catalogue and the update check ask a port nothing serves.
    env.insert("VANTOLI_BOOKS_DB_URL", "http://127.0.0.1:9/books_db.json");
    env.insert("VANTOLI_UPDATE_MANIFEST_URL", "http://127.0.0.1:9/manifest.json");
    env.insert("VANTOLI_RELEASES_PAGE_URL", "http://127.0.0.1:9/releases");
    env.insert("QT_QPA_PLATFORM", "xcb");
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
// none when nothing was heard within 10 s.
std::optional<double> first_sound_ms(const QString& program, const QStringList& args,
                                     const StartedProfile* settings = nullptr) {
    bench::SinkMonitor monitor;
    if (!monitor.start()) return std::nullopt;
    // The recorder settles, and whatever an earlier start left has ended.
    for (int i = 0; i < 20 && !monitor.silent_for(0.2); ++i) {
    }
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

    for (auto _ : state) {
        std::vector<double> desktop, headless, peer, to_mpv, over_headless;
        for (int i = 0; i < PAIRS; ++i) {
            std::optional<double> d, h, m;
            for (int k = 0; k < 3; ++k) {
                switch ((i + k) % 3) {
                    case 0: d = first_sound_ms(vantoli, {file}, &profile); break;
                    case 1:
                        h = first_sound_ms(vantoli, {"--ui", "web", "--host", "127.0.0.1", "--port", "0", "--play_file", file},
                                           &profile);
                        break;
                    default: m = first_sound_ms("mpv", {"--no-video", "--really-quiet", file}); break;
                }
            }
            if (!d || !h || !m) {
                state.SkipWithError(!d ? "the desktop start was not heard"
                                       : !h ? "the headless start was not heard" : "mpv was not heard");
                return;
            }
            desktop.push_back(*d);
            headless.push_back(*h);
            peer.push_back(*m);
            to_mpv.push_back(*d / *m);
            over_headless.push_back(*d - *h);
        }
        double end_load[1] = {0.0};
        ::getloadavg(end_load, 1);
        state.counters["desktop_ms"] = bench::median_of(desktop);
        state.counters["headless_ms"] = bench::median_of(headless);
        state.counters["mpv_ms"] = bench::median_of(peer);
        state.counters["desktop_to_mpv"] = bench::median_of(desktop) / bench::median_of(peer);
        state.counters["headless_to_mpv"] = bench::median_of(headless) / bench::median_of(peer);
        state.counters["median_turn_desktop_to_mpv"] = bench::median_of(to_mpv);
        state.counters["median_turn_desktop_minus_headless_ms"] = bench::median_of(over_headless);
        state.counters["desktop_max_ms"] = bench::quantile_of(desktop, 1.0);
        state.counters["load1"] = load[0];
        state.counters["load1_end"] = end_load[0];
    }
}
BENCHMARK(BM_DesktopCommandLineToFirstSound)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vantoli
