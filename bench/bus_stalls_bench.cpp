// The real program with 100,000-track playlists, read through its own slow-handler log: every
// delivery over the bound on the bus thread ("... took N ms on the bus thread") and on the
// window's thread ("... took N ms on the GUI thread"). A pause or seek pressed meanwhile waits
// behind each of them.
//
// Three runs on one private profile, the window on the offscreen platform:
//   1. a first 100,000-entry M3U added to a new playlist (the profile's first playlist);
//   2. a second one added the same way, with the first stored ("import");
//   3. a start with nothing added: the two stored playlists are read and shown ("start").
// Each run ends once the program has settled (its CPU time stops growing), by SIGTERM, so the
// state is saved for the next. Reported per run: the largest delivery on each thread, how many
// went over 20 ms, and every slow handler by target and opcode.
//
// And a listener's everyday start: a few books, each a playlist of its chapters, beside a book
// catalogue of a few books; twelve starts of the window on that profile, reported together, with
// how many of the starts had any delivery over 20 ms.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "bench_support.h"
#include "support/audio_gen.h"
#include "support/program_run.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTracks = 100000;

// One short real file, hard-linked kTracks times (next to no disk space, yet every entry a file
// of its own to scan), listed in an M3U.
std::string make_list(const fs::path& dir, const std::string& name, const fs::path& one) {
    const fs::path lib = dir / name;
    fs::create_directories(lib);
    const fs::path m3u = dir / (name + ".m3u");
    std::ofstream out(m3u);
    char file[40];
    for (int i = 0; i < kTracks; ++i) {
        std::snprintf(file, sizeof file, "Chapter %06d.mp3", i);
        // A file system allows so many links to one file (ext4: 65,000): a copy of the file
        // serves each 50,000.
        const fs::path source = dir / (name + "-source-" + std::to_string(i / 50000) + ".mp3");
        std::error_code ec;
        if (!fs::exists(source)) fs::copy_file(one, source, ec);
        if (!ec) fs::create_hard_link(source, lib / file, ec);
        if (ec) return {};
        out << (lib / file).string() << "\n";
    }
    out.close();
    return out ? m3u.string() : std::string();
}

long long cpu_ticks(pid_t pid) { return vantoli::bench::stat_ticks("/proc/" + std::to_string(pid) + "/stat"); }

// Settled: under 10 % of a core over two seconds, three times running (the first track plays on
// meanwhile, which costs a few per cent). False when the program
// ended or did not settle within `limit`.
bool settled(QProcess& p, std::chrono::seconds limit) {
    const pid_t pid = static_cast<pid_t>(p.processId());
    const long hz = ::sysconf(_SC_CLK_TCK);
    const auto until = Clock::now() + limit;
    int quiet = 0;
    long long before = cpu_ticks(pid);
    while (Clock::now() < until && p.state() == QProcess::Running) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long long now = cpu_ticks(pid);
        if (now < 0) return false;
        quiet = (now - before) * 100 < hz * 2 * 10 ? quiet + 1 : 0;
        before = now;
        if (quiet >= 3) return true;
    }
    return false;
}

struct Slow {
    long long max_bus_ms = 0, max_gui_ms = 0;
    int bus_over = 0, gui_over = 0;
    // "bus|gui target T opcode O" -> (count, largest ms)
    std::map<std::string, std::pair<int, long long>> by_handler;
};

Slow read_slow(const QByteArray& log) {
    static const QRegularExpression line(
        QStringLiteral("handler of target (\\d+) opcode (\\d+) took (\\d+) ms on the (bus|GUI) thread"));
    Slow s;
    auto it = line.globalMatch(QString::fromUtf8(log));
    while (it.hasNext()) {
        const auto m = it.next();
        const long long ms = m.captured(3).toLongLong();
        const bool gui = m.captured(4) == "GUI";
        (gui ? s.max_gui_ms : s.max_bus_ms) = std::max(gui ? s.max_gui_ms : s.max_bus_ms, ms);
        ++(gui ? s.gui_over : s.bus_over);
        auto& h = s.by_handler[(gui ? "gui" : "bus") + std::string(" target ") + m.captured(1).toStdString() +
                               " opcode " + m.captured(2).toStdString()];
        ++h.first;
        h.second = std::max(h.second, ms);
    }
    return s;
}

// One run of the program; its log is its standard error. Empty on failure, with `why` set.
QByteArray run(const test::Profile& profile, const QStringList& args, const fs::path& log_file, std::string& why) {
    QProcess p;
    p.setProcessEnvironment(profile.env());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QString::fromStdString(log_file.string()));
    p.start(bench::measured_program(), QStringList{"--ui", "qt"} + args);
    if (!p.waitForStarted(10000)) {
        why = "the program did not start";
        return {};
    }
    // Give the start a moment before watching for quiet: the reading begins at once anyway.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const bool ok = settled(p, std::chrono::seconds(600));
    bench::terminate(p);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished(5000);
        why = "the program did not end after SIGTERM";
        return {};
    }
    if (!ok) {
        why = "the program did not settle";
        return {};
    }
    QFile f(QString::fromStdString(log_file.string()));
    f.open(QIODevice::ReadOnly);
    QByteArray all = f.readAll();
    return all.isEmpty() ? QByteArray(" ") : all;
}

void report(benchmark::State& state, const std::string& what, const Slow& s) {
    std::fprintf(stderr, "%s: largest bus %lld ms (%d over 20 ms), largest GUI %lld ms (%d over 20 ms)\n", what.c_str(),
                 s.max_bus_ms, s.bus_over, s.max_gui_ms, s.gui_over);
    for (const auto& [h, v] : s.by_handler)
        std::fprintf(stderr, "  %s: %d over 20 ms, largest %lld ms\n", h.c_str(), v.first, v.second);
    state.counters[what + "_bus_max_ms"] = static_cast<double>(s.max_bus_ms);
    state.counters[what + "_bus_over_20ms"] = s.bus_over;
    state.counters[what + "_gui_max_ms"] = static_cast<double>(s.max_gui_ms);
    state.counters[what + "_gui_over_20ms"] = s.gui_over;
}

void BM_BusStallsAt100kTracks(benchmark::State& state) {
    bench::ensure_core_app("bus_stalls_bench");
    QTemporaryDir media(QDir::tempPath() + "/vantoli-stalls-bench-XXXXXX");
    const fs::path dir = media.path().toStdString();
    const fs::path one = dir / "one.mp3";
    try {
        // Long enough that the play each add starts never moves on to the next track meanwhile.
        make_audio(one.string(), "sine=f=440:d=1200", "-ac 1 -ar 22050 -b:a 8k");
    } catch (...) {
        return state.SkipWithError("cannot make the audio file");
    }
    const std::string first = make_list(dir, "First", one);
    const std::string second = make_list(dir, "Second", one);
    if (first.empty() || second.empty()) return state.SkipWithError("cannot make the playlists");

    for (auto _ : state) {
        test::Profile profile;
        std::string why;
        const QByteArray seed = run(profile, {"--add_to_new_playlist_and_play", QString::fromStdString(first)},
                                    dir / "seed.log", why);
        if (seed.isEmpty()) return state.SkipWithError(("first list: " + why).c_str());
        const QByteArray import = run(profile, {"--add_to_new_playlist_and_play", QString::fromStdString(second)},
                                      dir / "import.log", why);
        if (import.isEmpty()) return state.SkipWithError(("second list: " + why).c_str());
        const QByteArray start = run(profile, {}, dir / "start.log", why);
        if (start.isEmpty()) return state.SkipWithError(("start: " + why).c_str());
        report(state, "import", read_slow(import));
        report(state, "start", read_slow(start));
    }
}
BENCHMARK(BM_BusStallsAt100kTracks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BusStallsAtAStartWithAFewBooks(benchmark::State& state) {
    constexpr int kBooks = 4, kChapters = 6, kStarts = 12;
    bench::ensure_core_app("bus_stalls_bench");
    QTemporaryDir media(QDir::tempPath() + "/vantoli-stalls-bench-XXXXXX");
    const fs::path dir = media.path().toStdString();
    std::vector<std::string> books;
    std::string catalogue = "{\"books\": [";
    try {
        for (int b = 0; b < kBooks; ++b) {
            const fs::path book = dir / ("Book " + std::to_string(b + 1));
            fs::create_directories(book);
            for (int c = 0; c < kChapters; ++c)
                make_audio((book / ("Chapter " + std::to_string(c + 1) + ".mp3")).string(),
                           "sine=f=" + std::to_string(300 + 40 * b) + ":d=60", "-ac 1 -ar 22050 -b:a 32k");
            books.push_back(book.string());
            catalogue += std::string(b ? ", " : "") + "{\"id\": \"b" + std::to_string(b) + "\", \"title\": \"Book " +
                         std::to_string(b + 1) + "\", \"author\": \"Author\", \"chapters\": [{\"title\": \"One\", " +
                         "\"url\": \"https://books.example/" + std::to_string(b) + "/1.mp3\"}]}";
        }
    } catch (...) {
        return state.SkipWithError("cannot make the books");
    }
    catalogue += "]}";

    for (auto _ : state) {
        test::Profile profile;
        const fs::path db = profile.path(".local/share/Vantoli/app/books_db.json").toStdString();
        fs::create_directories(db.parent_path());
        std::ofstream(db) << catalogue;
        std::string why;
        for (const std::string& book : books)
            if (run(profile, {"--add_to_new_playlist", QString::fromStdString(book)}, dir / "seed.log", why).isEmpty())
                return state.SkipWithError(("adding a book: " + why).c_str());
        Slow all;
        int starts_over = 0;
        for (int i = 0; i < kStarts; ++i) {
            const QByteArray log = run(profile, {}, dir / "start.log", why);
            if (log.isEmpty()) return state.SkipWithError(("start: " + why).c_str());
            const Slow one = read_slow(log);
            starts_over += one.bus_over + one.gui_over > 0 ? 1 : 0;
            all.max_bus_ms = std::max(all.max_bus_ms, one.max_bus_ms);
            all.max_gui_ms = std::max(all.max_gui_ms, one.max_gui_ms);
            all.bus_over += one.bus_over;
            all.gui_over += one.gui_over;
            for (const auto& [h, v] : one.by_handler) {
                auto& mine = all.by_handler[h];
                mine.first += v.first;
                mine.second = std::max(mine.second, v.second);
            }
        }
        std::fprintf(stderr, "%d of %d starts had a delivery over 20 ms\n", starts_over, kStarts);
        state.counters["few_books_starts_over_20ms"] = starts_over;
        report(state, "few_books", all);
    }
}
BENCHMARK(BM_BusStallsAtAStartWithAFewBooks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace vantoli
