// The real program with 100,000-track playlists, read through its own slow-handler log: every
// delivery over the bound on the bus thread ("... took N ms on the bus thread"), on the window's
// thread ("... took N ms on the GUI thread") and on the remote's thread for every area but the
// playlists ("... on the remote's thread"). A pause or seek pressed meanwhile waits behind each.
//
// Two runs on one private profile per interface (the window on the offscreen platform; the
// browser remote alone, "web"; both at once, "both"), with lists whose entries have "#EXTINF"
// titles (VANTOLI_BENCH_TITLES=0 leaves them out):
//   1. "import": a first 100,000-entry M3U added to a new playlist and played; once the program
//      has settled, a second one handed over by a second start while the first list's chapter
//      plays. Only what the log says from the hand-over on counts;
//   2. "start": a start with nothing added: the two stored playlists are read and shown.
// Each run ends once the program has settled (its CPU time stops growing), by SIGTERM, so the
// state is saved for the next. Reported per run: the largest delivery on each thread, how many
// went over 20 ms, and every slow handler by target and opcode, with the load the machine had.
// With the remote, a page of it presses Pause (which toggles) 40 times spread over the import,
// half a second after each answer: the time from the command to the page's
// "transport_playback_state" frame with the new state, for pauses and resumes apart (median and
// largest). Once the import has settled the page pauses the chapter, and the program's wake-ups
// (context switches of all its threads, and of its GUI thread with the window) are counted from
// 1 s to 11 s after the pause's frame, beside mpv paused on the same chapter over the same time.
// Each figure is printed beside the one measured before the import's steps were bounded by time.
//
// And a listener's everyday start: a few books, each a playlist of its chapters, beside a book
// catalogue of a few books; twelve starts of the window on that profile, reported together, with
// how many of the starts had any delivery over 20 ms.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QWebSocket>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "bench_support.h"
#include "hardlinked_lists.h"
#include "support/audio_gen.h"
#include "support/program_run.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/json_text.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTracks = 100000;

long long cpu_ticks(pid_t pid) { return vantoli::bench::stat_ticks("/proc/" + std::to_string(pid) + "/stat"); }

// Settled: under 10 % of a core over two seconds, three times running (the first track plays on
// meanwhile, which costs a few per cent). False when the program ended or did not settle within
// `limit`. Qt's events go on meanwhile (a page of the remote reads its frames), and `meanwhile`
// runs between them.
bool settled(QProcess& p, std::chrono::seconds limit, const std::function<void()>& meanwhile) {
    const pid_t pid = static_cast<pid_t>(p.processId());
    const long hz = ::sysconf(_SC_CLK_TCK);
    const auto until = Clock::now() + limit;
    int quiet = 0;
    long long before = cpu_ticks(pid);
    while (Clock::now() < until && p.state() == QProcess::Running) {
        const auto tick = Clock::now() + std::chrono::seconds(2);
        bench::pump_until([&] {
            if (meanwhile) meanwhile();
            return Clock::now() >= tick;
        }, 3.0);
        const long long now = cpu_ticks(pid);
        if (now < 0) return false;
        quiet = (now - before) * 100 < hz * 2 * 10 ? quiet + 1 : 0;
        before = now;
        if (quiet >= 3) return true;
    }
    return false;
}

struct Slow {
    long long max_bus_ms = 0, max_gui_ms = 0, max_remote_ms = 0;
    int bus_over = 0, gui_over = 0, remote_over = 0;
    // "bus|gui|remote target T opcode O" -> (count, largest ms)
    std::map<std::string, std::pair<int, long long>> by_handler;
};

Slow read_slow(const QByteArray& log) {
    static const QRegularExpression line(
        QStringLiteral("handler of target (\\d+) opcode (\\d+) took (\\d+) ms on the (bus|GUI|remote's) thread"));
    Slow s;
    auto it = line.globalMatch(QString::fromUtf8(log));
    while (it.hasNext()) {
        const auto m = it.next();
        const long long ms = m.captured(3).toLongLong();
        const QString where = m.captured(4);
        long long& most = where == "GUI" ? s.max_gui_ms : where == "bus" ? s.max_bus_ms : s.max_remote_ms;
        int& over = where == "GUI" ? s.gui_over : where == "bus" ? s.bus_over : s.remote_over;
        most = std::max(most, ms);
        ++over;
        const std::string kind = where == "GUI" ? "gui" : where == "bus" ? "bus" : "remote";
        auto& h = s.by_handler[kind + " target " + m.captured(1).toStdString() + " opcode " +
                               m.captured(2).toStdString()];
        ++h.first;
        h.second = std::max(h.second, ms);
    }
    return s;
}

enum class Ui { window, web, both };

const char* ui_name(Ui ui) { return ui == Ui::window ? "qt" : ui == Ui::web ? "web" : "both"; }

// A page of the remote that presses Pause (which toggles) once its chapter plays, waits for the
// frame with the state it asked for, and so on for `presses` presses, a little apart.
class PausingPage {
public:
    std::vector<double> pause_ms, resume_ms;
    // Each press over 50 ms: whether it paused, when it was pressed (seconds after the page was
    // made, at the hand-over) and how long its frame took.
    struct SlowPress {
        bool pause = false;
        double at_s = 0, ms = 0;
    };
    std::vector<SlowPress> slow;
    int dropped = 0;  // presses whose page was closed before their frame came

    Clock::time_point last_frame_at{};  // of the last press's answer

    PausingPage(int port, int presses, std::chrono::milliseconds gap = std::chrono::milliseconds(300))
        : _url(QString("ws://127.0.0.1:%1/ws").arg(port)), _left(presses), _gap(gap) {
        QObject::connect(&_ws, &QWebSocket::textMessageReceived, [this](const QString& t) { _frame(t); });
        QObject::connect(&_ws, &QWebSocket::disconnected, [this] {
            _open_at = Clock::now() + std::chrono::milliseconds(200);
            // A page the program closed (one that let too much wait) connects again; a press whose
            // frame it had not got yet is not counted, and the greeting tells the state anew.
            if (_waiting) ++dropped;
            _waiting = false;
            _playing = -1;
            _next_press = {};
        });
    }
    // Between Qt's events: connects (again, until the program listens) and presses.
    void step() {
        const auto now = Clock::now();
        if (_ws.state() == QAbstractSocket::UnconnectedState && now >= _open_at) {
            _open_at = now + std::chrono::milliseconds(200);
            _ws.open(QUrl(_url));
        }
        if (_ws.state() != QAbstractSocket::ConnectedState || _left <= 0 || _playing < 0 || _waiting) return;
        if (_next_press != Clock::time_point{} && now < _next_press) return;
        _want = _playing == 1 ? TR_STATE_PAUSED : TR_STATE_PLAYING;
        _waiting = true;
        _pressed = Clock::now();
        _ws.sendTextMessage(R"({"cmd": "CMD_PAUSE"})");
        _ws.flush();
    }
    bool done() const { return _left <= 0 && !_waiting; }
    // One more press when the chapter plays, so it ends paused; false when it is not known to
    // play or to be paused.
    bool end_paused() {
        if (_playing < 0) return false;
        if (_playing == 1) {
            _left = 1;
            _next_press = {};
        }
        return true;
    }
    bool paused() const { return _playing == 0; }
    // Where the page stands, for a run that ends without every press's frame.
    std::string describe() const {
        return QString("presses left %1, playing %2, waiting %3 for state %4, socket state %5, pages closed %6, last frames: %7")
            .arg(_left)
            .arg(_playing)
            .arg(int(_waiting))
            .arg(_want)
            .arg(int(_ws.state()))
            .arg(dropped)
            .arg(_last_frames.join(" | "))
            .toStdString();
    }

private:
    void _frame(const QString& t) {
        const auto at = Clock::now();
        // The greeting's transport state tells whether the chapter plays already; each change
        // comes as a playback state frame.
        const bool greeting = t.startsWith(QLatin1String("{\"type\":\"transport_state\""));
        if (!greeting && !t.startsWith(QLatin1String("{\"type\":\"transport_playback_state\""))) return;
        _last_frames.append(t.left(160));
        if (_last_frames.size() > 6) _last_frames.removeFirst();
        const QByteArray u = t.toUtf8();
        std::int64_t state = -1;
        try {
            const OrderedJson data = parse_json_text(std::string_view(u.constData(), std::size_t(u.size())))["data"];
            state = data.value(greeting ? "play_state" : "state", std::int64_t(-1));
        } catch (...) {
            return;
        }
        if (!_waiting) {
            if (state == TR_STATE_PLAYING || state == TR_STATE_PAUSED) _playing = state == TR_STATE_PLAYING ? 1 : 0;
            if (_playing == 1 && _next_press == Clock::time_point{}) _next_press = at + std::chrono::milliseconds(500);
            return;
        }
        if (greeting || state != _want) return;
        const double took = bench::ms_between(_pressed, at);
        (_want == TR_STATE_PAUSED ? pause_ms : resume_ms).push_back(took);
        if (took > 50.0) slow.push_back({_want == TR_STATE_PAUSED, bench::ms_between(_made, _pressed) / 1000.0, took});
        _playing = _want == TR_STATE_PLAYING ? 1 : 0;
        _waiting = false;
        --_left;
        last_frame_at = at;
        _next_press = at + _gap;
    }

    QWebSocket _ws;
    QString _url;
    int _left;
    int _playing = -1;  // -1 until a chapter plays
    bool _waiting = false;
    QStringList _last_frames;
    std::int64_t _want = 0;
    std::chrono::milliseconds _gap;
    Clock::time_point _pressed, _next_press{}, _open_at{};
    Clock::time_point _made = Clock::now();
};

struct Run {
    QByteArray log;
    std::vector<double> pause_ms, resume_ms;
    std::vector<PausingPage::SlowPress> slow_presses;
    int dropped = 0;
    double load = 0;  // the machine's load over a minute, as the run ended
    // Paused: wake-ups per second of the program, of its GUI thread (0 without the window) and
    // of mpv paused beside it (-1 without mpv), from 1 s to 11 s after the pause.
    double paused_wakeups = -1, paused_gui_wakeups = -1, mpv_paused_wakeups = -1;
};

// One run of the program; its log is its standard error. Empty log on failure, with `why` set.
// `handover`, when not empty, is a list handed to it by a second start once it has settled; the
// log then begins there. `presses`: how often a page of the remote presses Pause meanwhile (none
// without the remote), after which the page pauses the chapter and the wake-ups are counted,
// beside `mpv` (a paused mpv's process, or 0).
Run run(const test::Profile& profile, Ui ui, const QStringList& args, const QString& handover, const fs::path& log_file,
        int presses, pid_t mpv, std::string& why) {
    Run out;
    QStringList line{"--ui", ui_name(ui)};
    int port = 0;
    if (ui != Ui::window) {
        port = bench::free_local_port();
        line << "--host" << "127.0.0.1" << "--port" << QString::number(port);
    }
    QProcess p;
    p.setProcessEnvironment(profile.env());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QString::fromStdString(log_file.string()));
    p.start(bench::measured_program(), line + args);
    if (!p.waitForStarted(10000)) {
        why = "the program did not start";
        return out;
    }
    std::unique_ptr<PausingPage> page;
    const std::function<void()> meanwhile = [&page] {
        if (page) page->step();
    };
    // Give the start a moment before watching for quiet: the reading begins at once anyway.
    bench::pump_until([] { return false; }, 2.0);
    bool ok = settled(p, std::chrono::seconds(600), meanwhile);
    qint64 log_from = 0;
    if (ok && !handover.isEmpty()) {
        log_from = QFileInfo(QString::fromStdString(log_file.string())).size();
        if (port > 0 && presses > 0) page = std::make_unique<PausingPage>(port, presses, std::chrono::milliseconds(500));
        QProcess second;
        second.setProcessEnvironment(profile.env());
        second.setStandardOutputFile(QProcess::nullDevice());
        second.setStandardErrorFile(QProcess::nullDevice());
        second.start(bench::measured_program(), QStringList{"--ui", ui_name(ui), "--add_to_new_playlist_and_play", handover});
        ok = bench::pump_until([&] {
            meanwhile();
            return second.state() == QProcess::NotRunning;
        }, 60.0) && second.exitStatus() == QProcess::NormalExit && second.exitCode() == 0;
        if (!ok) {
            why = "the hand-over failed";
            second.kill();
            second.waitForFinished(5000);
        } else {
            bench::pump_until([&] {
                meanwhile();
                return false;
            }, 2.0);
            ok = settled(p, std::chrono::seconds(600), meanwhile);
        }
    } else if (ok && port > 0 && presses > 0) {
        page = std::make_unique<PausingPage>(port, presses);
        ok = settled(p, std::chrono::seconds(600), meanwhile);
    }
    if (!ok && why.empty()) why = "the program did not settle";
    if (ok && page) {
        // The presses still to come, then one more where the chapter plays, so it ends paused.
        bench::pump_until([&] {
            meanwhile();
            return page->done();
        }, 120.0);
        if (!page->done()) {
            why = "the remote's page did not get the frame of every press";
            // The run's folder goes with the run: its log is kept beside the temporary files.
            const QString kept = QDir::temp().filePath("bus_stalls_bench-" + QString::fromStdString(log_file.filename().string()));
            QFile::remove(kept);
            QFile::copy(QString::fromStdString(log_file.string()), kept);
            std::fprintf(stderr, "bus_stalls_bench: %s: %s\nthe program's log: %s\n", why.c_str(),
                         page->describe().c_str(), kept.toStdString().c_str());
        }
        out.pause_ms = page->pause_ms;
        out.resume_ms = page->resume_ms;
        out.slow_presses = page->slow;
        out.dropped = page->dropped;
        if (why.empty() && page->end_paused() &&
            bench::pump_until([&] {
                meanwhile();
                return page->done();
            }, 30.0) &&
            page->paused()) {
            const auto from = page->last_frame_at + std::chrono::seconds(1);
            bench::pump_until([&] { return Clock::now() >= from; }, 5.0);
            const pid_t pid = static_cast<pid_t>(p.processId());
            const auto ours0 = bench::thread_switches(pid);
            const auto mpv0 = mpv > 0 ? bench::thread_switches(mpv) : decltype(ours0){};
            const auto t0 = Clock::now();
            bench::pump_until([] { return false; }, 10.0);
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            const auto ours1 = bench::thread_switches(pid);
            out.paused_wakeups = bench::wakeups_per_second(ours0, ours1, wall);
            out.paused_gui_wakeups = ui == Ui::web ? 0 : bench::wakeups_per_second(ours0, ours1, wall, pid);
            if (mpv > 0) out.mpv_paused_wakeups = bench::wakeups_per_second(mpv0, bench::thread_switches(mpv), wall);
        }
        page.reset();
    }
    out.load = bench::load_average_1min();
    bench::terminate(p);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished(5000);
        why = "the program did not end after SIGTERM";
        return out;
    }
    if (!why.empty()) return out;
    QFile f(QString::fromStdString(log_file.string()));
    f.open(QIODevice::ReadOnly);
    f.seek(log_from);
    QByteArray all = f.readAll();
    out.log = all.isEmpty() ? QByteArray(" ") : all;
    return out;
}

// `before`: what was measured before the import's steps were bounded by time, for the same case.
void report(benchmark::State& state, const std::string& what, const Slow& s, double load, const char* before) {
    std::fprintf(stderr,
                 "%s (load %.1f on %u cores): largest bus %lld ms (%d over 20 ms), largest GUI %lld ms (%d over 20 ms), "
                 "largest remote %lld ms (%d over 20 ms); before: %s; target: none over 20 ms at a load below the "
                 "cores\n",
                 what.c_str(), load, std::thread::hardware_concurrency(), s.max_bus_ms, s.bus_over, s.max_gui_ms,
                 s.gui_over, s.max_remote_ms, s.remote_over, before);
    for (const auto& [h, v] : s.by_handler)
        std::fprintf(stderr, "  %s: %d over 20 ms, largest %lld ms\n", h.c_str(), v.first, v.second);
    state.counters[what + "_bus_max_ms"] = static_cast<double>(s.max_bus_ms);
    state.counters[what + "_bus_over_20ms"] = s.bus_over;
    state.counters[what + "_gui_max_ms"] = static_cast<double>(s.max_gui_ms);
    state.counters[what + "_gui_over_20ms"] = s.gui_over;
    state.counters[what + "_remote_max_ms"] = static_cast<double>(s.max_remote_ms);
    state.counters[what + "_load"] = load;
}

void report_presses(benchmark::State& state, const std::string& what, const Run& r) {
    auto largest = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    std::fprintf(stderr,
                 "%s: Pause to frame median %.1f ms, largest %.1f ms (%zu); resume median %.1f ms, largest %.1f ms "
                 "(%zu); presses lost to a page the program closed: %d; before: at a load of 4-6, 2 of 160 commands "
                 "over 100 ms, under load the worst Pause 133 ms and Play 247-268 ms; target: every Pause within "
                 "100 ms\n",
                 what.c_str(), bench::median_of(r.pause_ms), largest(r.pause_ms), r.pause_ms.size(),
                 bench::median_of(r.resume_ms), largest(r.resume_ms), r.resume_ms.size(), r.dropped);
    for (const auto& sp : r.slow_presses)
        std::fprintf(stderr, "  %s pressed %.1f s after the hand-over: frame after %.1f ms\n", sp.pause ? "Pause" : "resume",
                     sp.at_s, sp.ms);
    state.counters[what + "_presses_lost"] = r.dropped;
    state.counters[what + "_pause_frame_median_ms"] = bench::median_of(r.pause_ms);
    state.counters[what + "_pause_frame_max_ms"] = largest(r.pause_ms);
    state.counters[what + "_resume_frame_median_ms"] = bench::median_of(r.resume_ms);
    state.counters[what + "_resume_frame_max_ms"] = largest(r.resume_ms);
}

void report_paused(benchmark::State& state, const std::string& what, const Run& r, bool window) {
    if (r.paused_wakeups < 0) {
        std::fprintf(stderr, "%s: the chapter could not be paused at the end: no wake-ups counted\n", what.c_str());
        return;
    }
    const double ratio = r.mpv_paused_wakeups > 0 ? r.paused_wakeups / r.mpv_paused_wakeups : 0.0;
    std::fprintf(stderr,
                 "%s: paused, from 1 s to 11 s after the pause, %.1f wake-ups a second (GUI thread %.1f), mpv %.1f: "
                 "%.2fx; before: 68-130 a second for 13-15 s, then 2.1-2.5, mpv 2.3; target: within 1.2x of mpv's\n",
                 what.c_str(), r.paused_wakeups, window ? r.paused_gui_wakeups : 0.0, r.mpv_paused_wakeups, ratio);
    state.counters[what + "_paused_wakeups_per_s"] = r.paused_wakeups;
    if (window) state.counters[what + "_paused_gui_wakeups_per_s"] = r.paused_gui_wakeups;
    if (r.mpv_paused_wakeups >= 0) {
        state.counters[what + "_mpv_paused_wakeups_per_s"] = r.mpv_paused_wakeups;
        state.counters[what + "_paused_wakeups_vs_mpv"] = ratio;
    }
}

void BM_BusStallsAt100kTracks(benchmark::State& state) {
    constexpr int kPresses = 40;
    bench::ensure_core_app("bus_stalls_bench");
    QTemporaryDir media(QDir::tempPath() + "/vantoli-stalls-bench-XXXXXX");
    const fs::path dir = media.path().toStdString();
    const fs::path one = dir / "one.mp3";
    if (!bench::make_long_tone(one)) return state.SkipWithError("cannot make the audio file");
    const bool titles = qEnvironmentVariable("VANTOLI_BENCH_TITLES", "1") != "0";
    const std::string first = bench::make_hardlinked_list(dir, "First", one, kTracks, titles);
    const std::string second = bench::make_hardlinked_list(dir, "Second", one, kTracks, titles);
    if (first.empty() || second.empty()) return state.SkipWithError("cannot make the playlists");

    // mpv paused on the same chapter, beside the program's pause; without it the wake-ups are
    // counted alone.
    QTemporaryDir mpv_home(QDir::tempPath() + "/vantoli-stalls-mpv-XXXXXX");
    QProcess mpv;
    if (std::system("command -v mpv >/dev/null 2>&1") == 0) {
        mpv.setProcessEnvironment(bench::offline_environment(mpv_home.path()));
        mpv.setStandardOutputFile(QProcess::nullDevice());
        mpv.setStandardErrorFile(QProcess::nullDevice());
        mpv.start("mpv", {"--no-config", "--pause", "--no-video", "--ao=pulse", "--no-terminal",
                          QString::fromStdString(one.string())});
        if (!mpv.waitForStarted(10000)) std::fprintf(stderr, "mpv did not start: no paused mpv to compare with\n");
    } else {
        std::fprintf(stderr, "mpv is not installed: no paused mpv to compare with\n");
    }
    const pid_t mpv_pid = mpv.state() == QProcess::Running ? static_cast<pid_t>(mpv.processId()) : 0;

    // VANTOLI_BENCH_UIS picks the interfaces ("qt,web,both" by default).
    const QStringList chosen = qEnvironmentVariable("VANTOLI_BENCH_UIS", "qt,web,both").split(',', Qt::SkipEmptyParts);
    for (auto _ : state) {
        for (Ui ui : {Ui::window, Ui::web, Ui::both}) {
            if (!chosen.contains(ui_name(ui))) continue;
            const std::string name = ui_name(ui);
            test::Profile profile;
            std::string why;
            const Run import = run(profile, ui, {"--add_to_new_playlist_and_play", QString::fromStdString(first)},
                                   QString::fromStdString(second), dir / (name + "-import.log"),
                                   ui == Ui::window ? 0 : kPresses, mpv_pid, why);
            if (import.log.isEmpty()) return state.SkipWithError((name + ", import: " + why).c_str());
            const Run start = run(profile, ui, {}, {}, dir / (name + "-start.log"), 0, 0, why);
            if (start.log.isEmpty()) return state.SkipWithError((name + ", start: " + why).c_str());
            report(state, name + "_import", read_slow(import.log), import.load,
                   ui == Ui::window ? "GUI 20-75 ms, 7 to 57 times per import; bus add steps 24-86 ms"
                                    : "bus add steps 24-86 ms, 6 to 36 times per import, flushes up to 36 ms");
            if (ui != Ui::window) {
                report_presses(state, name + "_import", import);
                report_paused(state, name + "_import", import, ui == Ui::both);
            }
            report(state, name + "_start", read_slow(start.log), start.load, "worst 33 ms (was 95-128)");
        }
    }
    if (mpv.state() == QProcess::Running) {
        mpv.terminate();
        if (!mpv.waitForFinished(10000)) mpv.kill();
        mpv.waitForFinished(5000);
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
            if (run(profile, Ui::window, {"--add_to_new_playlist", QString::fromStdString(book)}, {}, dir / "seed.log", 0,
                    0, why)
                    .log.isEmpty())
                return state.SkipWithError(("adding a book: " + why).c_str());
        Slow all;
        double all_load = 0;
        int starts_over = 0;
        for (int i = 0; i < kStarts; ++i) {
            const Run one = run(profile, Ui::window, {}, {}, dir / "start.log", 0, 0, why);
            const QByteArray& log = one.log;
            all_load = std::max(all_load, one.load);
            if (log.isEmpty()) return state.SkipWithError(("start: " + why).c_str());
            const Slow slow = read_slow(log);
            starts_over += slow.bus_over + slow.gui_over > 0 ? 1 : 0;
            all.max_bus_ms = std::max(all.max_bus_ms, slow.max_bus_ms);
            all.max_gui_ms = std::max(all.max_gui_ms, slow.max_gui_ms);
            all.bus_over += slow.bus_over;
            all.gui_over += slow.gui_over;
            for (const auto& [h, v] : slow.by_handler) {
                auto& mine = all.by_handler[h];
                mine.first += v.first;
                mine.second = std::max(mine.second, v.second);
            }
        }
        std::fprintf(stderr, "%d of %d starts had a delivery over 20 ms\n", starts_over, kStarts);
        state.counters["few_books_starts_over_20ms"] = starts_over;
        report(state, "few_books", all, all_load, "not measured");
    }
}
BENCHMARK(BM_BusStallsAtAStartWithAFewBooks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace vantoli
