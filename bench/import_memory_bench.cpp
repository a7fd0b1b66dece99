// What the real program keeps after a large import, against what it holds after a restart on the
// state that import left: the kernel's VmRSS of the process, read 30 s after it settled.
//
// On a private profile, in each mode:
//   - "web": the browser remote alone (the headless program): a first 100,000-entry M3U added to
//     a new playlist and played, then, with `lists` 2, a second one handed over by a second
//     start while the first plays;
//   - "window": the window on Qt's offscreen platform, one such list added and played.
// With `titles` 1 every entry of the lists has an "#EXTINF" title and duration, which the
// program keeps as the values the list gave its tracks.
// Once the program has settled (its CPU time stops growing) and 30 s more have passed, its
// resident size is read and it is ended by SIGTERM (the state is saved). It is then started
// again with nothing added, on the same profile; settled and 30 s after, its resident size is
// read again.
//
// Counters (MiB): import_rss, import_peak (VmHWM), restart_rss, and import_vs_restart, the ratio
// of the two resident sizes (at most 1.15 is the target). Each run also prints its ratio beside
// the one measured before the titles' copies were given back, for the same case.

#include <benchmark/benchmark.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_process.h"
#include "bench_support.h"
#include "hardlinked_lists.h"
#include "support/audio_gen.h"
#include "support/program_run.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;

constexpr int kTracks = 100000;
constexpr auto kAfterSettle = std::chrono::seconds(30);
constexpr double MIB = 1024.0 * 1024.0;

// A field of /proc/<pid>/status in bytes; -1 when unreadable.
double status_bytes(qint64 pid, const char* name) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(QByteArray(name) + ':'))
            return line.mid(int(qstrlen(name)) + 1).trimmed().split(' ').value(0).toDouble() * 1024.0;
    return -1;
}

QStringList mode_args(bool window) {
    return window ? QStringList{"--ui", "qt"} : QStringList{"--ui", "web", "--host", "127.0.0.1", "--port", "0"};
}

struct Figures {
    double rss = -1, peak = -1;
};

// One run: started with `args` (after the mode's), each of `handovers` given to it by a second
// start once it has settled; its sizes 30 s after it last settled. `why` tells a failure.
Figures run(const test::Profile& profile, bool window, const QStringList& args, const QStringList& handovers,
            std::string& why) {
    Figures out;
    QProcess p;
    p.setProcessEnvironment(profile.env());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(bench::measured_program(), mode_args(window) + args);
    if (!p.waitForStarted(10000)) {
        why = "the program did not start";
        return out;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    bool ok = bench::program_settled(p, std::chrono::seconds(600));
    for (const QString& list : handovers) {
        if (!ok) break;
        QProcess second;
        second.setProcessEnvironment(profile.env());
        second.setStandardOutputFile(QProcess::nullDevice());
        second.setStandardErrorFile(QProcess::nullDevice());
        second.start(bench::measured_program(), mode_args(window) + QStringList{"--add_to_new_playlist_and_play", list});
        ok = second.waitForFinished(60000) && second.exitCode() == 0;
        if (!ok) {
            why = "a hand-over failed";
            second.kill();
            second.waitForFinished(5000);
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ok = bench::program_settled(p, std::chrono::seconds(600));
    }
    if (ok) {
        std::this_thread::sleep_for(kAfterSettle);
        out.rss = status_bytes(p.processId(), "VmRSS");
        out.peak = status_bytes(p.processId(), "VmHWM");
    } else if (why.empty()) {
        why = "the program did not settle";
    }
    bench::terminate(p);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished(5000);
        why = "the program did not end after SIGTERM";
        out = {};
    }
    return out;
}

void BM_ResidentAfterImportAgainstRestart(benchmark::State& state) {
    const bool window = state.range(0) == 1;
    const int list_count = std::max(1, static_cast<int>(state.range(1)));
    const bool titles = state.range(2) == 1;
    bench::ensure_core_app("import_memory_bench");
    QTemporaryDir media(QDir::tempPath() + "/vantoli-import-memory-bench-XXXXXX");
    const fs::path dir = media.path().toStdString();
    const fs::path one = dir / "one.mp3";
    if (!bench::make_long_tone(one)) return state.SkipWithError("cannot make the audio file");
    QStringList lists;
    for (int i = 0; i < list_count; ++i) {
        const std::string m3u = bench::make_hardlinked_list(dir, "List" + std::to_string(i), one, kTracks, titles);
        if (m3u.empty()) return state.SkipWithError("cannot make the playlists");
        lists << QString::fromStdString(m3u);
    }
    Figures imported, restarted;
    for (auto _ : state) {
        test::Profile profile;
        std::string why;
        imported = run(profile, window, {"--add_to_new_playlist_and_play", lists.front()}, lists.mid(1), why);
        if (imported.rss < 0) return state.SkipWithError(("import: " + why).c_str());
        restarted = run(profile, window, {}, {}, why);
        if (restarted.rss < 0) return state.SkipWithError(("restart: " + why).c_str());
    }
    state.counters["import_rss_MiB"] = imported.rss / MIB;
    state.counters["import_peak_MiB"] = imported.peak / MIB;
    state.counters["restart_rss_MiB"] = restarted.rss / MIB;
    state.counters["import_vs_restart"] = imported.rss / restarted.rss;
    const std::string label = std::string(window ? "window" : "web") + ", " + std::to_string(list_count) +
                              " list(s) of " + std::to_string(kTracks) + (titles ? " with titles" : "");
    state.SetLabel(label);
    // Measured side by side before the titles an import read were given back (web: 1.26-1.28
    // with titles, 1.12 without; the window 1.21).
    const char* before = titles ? (window ? "not measured" : "1.26-1.28") : (window ? "1.21" : "1.12");
    std::fprintf(stderr, "%s: resident after the import %.1f MiB, after a restart %.1f MiB: %.2fx (before: %s; "
                 "target: at most 1.15x)\n",
                 label.c_str(), imported.rss / MIB, restarted.rss / MIB, imported.rss / restarted.rss, before);
}
// The headless program with one list and with two (the second handed over while the first
// plays), without titles and with them, and the window with one.
BENCHMARK(BM_ResidentAfterImportAgainstRestart)
    ->Args({0, 1, 0})
    ->Args({0, 1, 1})
    ->Args({0, 2, 0})
    ->Args({0, 2, 1})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->ArgNames({"window", "lists", "titles"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace vantoli
