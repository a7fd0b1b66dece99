// The whole program idle beside mpv idle: both hold the same 10,000-track playlist of tiny
// generated files, nothing plays, and both run side by side for the whole measurement. The
// program starts with the playlist as its files (which plays the first), gets a stop through its
// browser remote and settles; mpv starts paused on the same list (`--idle --pause`). Then, in
// rounds, both are measured over the same window: CPU time of each process (all its threads, from
// its CPU-time clock) as a percentage of one core, and for the program the wake-ups of each of its
// threads per second (voluntary and involuntary context switches from /proc). Counters are medians
// over the rounds: each process's CPU, their ratio and the busiest thread's wake-up rate. Means
// over all rounds as well, which count the program's periodic state save (every 30 s) that a
// median of shorter windows leaves out: the CPU, and the wake-up rate of every thread that woke at
// all, by name. The rounds begin once the program's state file has gone a whole save period
// unwritten: the list it loaded is saved, and what follows is the idle a listener leaves it in for
// hours, whose periodic saves find nothing changed. Nothing here fails on a figure: the counters
// report.
//
// Both play into the test sound server's null sink (scripts/start-test-audio.sh), each in a
// private home. VANTOLI_BENCH_PROGRAM names another build of the program to measure.
//
// BM_IdleDesktopWindowBesideMpv: the desktop window idle beside the headless program idle and
// mpv's own window idle, all on a private X server of this process's own. The program starts
// without files in a profile where a start with a file has run (so the window shows that playlist,
// nothing plays and no first-start about window is open); the headless program (`--ui web`) in a
// copy of that profile; mpv starts paused with its window (`--force-window --idle --pause`). All
// settle, then all three are measured over the same windows of time: CPU of each process and the
// wake-ups per second of every thread of each. Counters: the busiest thread of each (median and
// largest over the rounds), the window's GUI thread and Qt's X event thread by name, and every
// thread that woke at all, by name, as a mean over the rounds. Nothing fails on a figure.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "bench_support.h"
#include "support/audio_gen.h"
#include "support/pulse_sink.h"
#include "support/xvfb.h"

namespace vantoli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int TRACKS = 10000;
constexpr int ROUNDS = 7;
constexpr double WINDOW_SEC = 10.0;
// Before the rounds, both must have settled: below this share of a core over a settle window.
constexpr double SETTLED_PCT = 2.0;
constexpr double SETTLE_WINDOW_SEC = 2.0;
constexpr double SETTLE_LIMIT_SEC = 240.0;
// The program's save period, and how long its state file may take to settle.
constexpr double SAVE_PERIOD_SEC = 30.0;
constexpr double SAVED_LIMIT_SEC = 300.0;

// CPU time of a whole process (every thread, those gone included), in seconds.
std::optional<double> process_cpu_seconds(pid_t pid) {
    clockid_t clock{};
    if (::clock_getcpuclockid(pid, &clock) != 0) return std::nullopt;
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return std::nullopt;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

using bench::thread_switches;
using bench::ThreadCount;

// One HTTP/1.1 exchange with the program's remote; the whole answer, or empty.
std::string http(int port, const std::string& method, const std::string& path, const std::string& body = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buf[65536];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// The playlist: one tiny MP3 copied TRACKS times, listed in an M3U.
std::optional<QString> make_playlist(const QString& dir) {
    const std::string one = (dir + "/one.mp3").toStdString();
    try {
        make_audio(one, "sine=f=440:d=1", "-ac 1 -ar 22050 -b:a 32k");
    } catch (...) {
        return std::nullopt;
    }
    const std::filesystem::path lib = (dir + "/lib").toStdString();
    std::filesystem::create_directories(lib);
    const QString m3u = dir + "/list.m3u";
    std::ofstream out(m3u.toStdString());
    char name[32];
    for (int i = 1; i <= TRACKS; ++i) {
        std::snprintf(name, sizeof name, "t%05d.mp3", i);
        std::filesystem::copy_file(one, lib / name, std::filesystem::copy_options::overwrite_existing);
        out << (lib / name).string() << "\n";
    }
    return out.good() ? std::optional<QString>(m3u) : std::nullopt;
}

// The private home that reaches no network, with a runtime folder of its own as well.
QProcessEnvironment private_env(const QString& home) {
    QProcessEnvironment env = bench::offline_environment(home);
    env.insert("XDG_RUNTIME_DIR", home + "/run");
    QDir(home).mkpath("run");
    QFile::setPermissions(home + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return env;
}

// Waits until both processes use less than SETTLED_PCT of a core over a settle window.
bool settle(pid_t a, pid_t b) {
    const auto end = Clock::now() + std::chrono::duration<double>(SETTLE_LIMIT_SEC);
    while (Clock::now() < end) {
        const auto a0 = process_cpu_seconds(a), b0 = process_cpu_seconds(b);
        std::this_thread::sleep_for(std::chrono::duration<double>(SETTLE_WINDOW_SEC));
        const auto a1 = process_cpu_seconds(a), b1 = process_cpu_seconds(b);
        if (!a0 || !a1 || !b0 || !b1) return false;
        if ((*a1 - *a0) / SETTLE_WINDOW_SEC * 100.0 < SETTLED_PCT &&
            (*b1 - *b0) / SETTLE_WINDOW_SEC * 100.0 < SETTLED_PCT)
            return true;
    }
    return false;
}

// Waits until the state file in `home` exists and has not been written for a whole save period
// and a little more.
bool state_saved(const QString& home) {
    const std::filesystem::path file = (home + "/.local/share/Vantoli/data/state.bin").toStdString();
    const auto end = Clock::now() + std::chrono::duration<double>(SAVED_LIMIT_SEC);
    while (Clock::now() < end) {
        std::error_code ec;
        const auto written = std::filesystem::last_write_time(file, ec);
        if (!ec && std::chrono::file_clock::now() - written > std::chrono::duration<double>(SAVE_PERIOD_SEC + 2.0))
            return true;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return false;
}

void end_process(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    p.terminate();  // the program saves its state and quits on SIGTERM, as mpv does
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(5000);
    }
}

void BM_IdleWithTenThousandTracksBesideMpv(benchmark::State& state) {
    bench::ensure_core_app("idle_bench");
    if (std::system("command -v mpv >/dev/null 2>&1") != 0)
        return state.SkipWithError("mpv is not installed (scripts/install-deps.sh --bench installs it)");
    if (!test::PulseSink::use_in_this_process())
        return state.SkipWithError("no test sound server runs (scripts/start-test-audio.sh)");
    QTemporaryDir media(QDir::tempPath() + "/vantoli-idle-bench-XXXXXX");
    QTemporaryDir ours_home(QDir::tempPath() + "/vantoli-idle-home-XXXXXX");
    QTemporaryDir mpv_home(QDir::tempPath() + "/vantoli-idle-mpv-XXXXXX");
    const auto m3u = make_playlist(media.path());
    if (!m3u) return state.SkipWithError("cannot make the playlist");

    for (auto _ : state) {
        QProcess ours;
        ours.setProcessEnvironment(private_env(ours_home.path()));
        ours.setProcessChannelMode(QProcess::SeparateChannels);
        ours.setStandardErrorFile(QProcess::nullDevice());
        ours.start(bench::measured_program(), {"--ui", "web", "--host", "127.0.0.1", "--port", "0", *m3u});
        QByteArray out;
        int port = 0;
        const auto ready_by = Clock::now() + std::chrono::seconds(60);
        while (port == 0 && Clock::now() < ready_by && ours.waitForReadyRead(1000)) {
            out += ours.readAllStandardOutput();
            const int at = out.indexOf("http://127.0.0.1:");
            if (at >= 0 && out.indexOf('/', at + 17) > 0) port = out.mid(at + 17).split('/').value(0).toInt();
        }
        if (port == 0) {
            end_process(ours);
            return state.SkipWithError("the program did not start its remote");
        }
        // The whole list is in (the last file is listed), then the first track's play is stopped.
        const std::string last = "t" + std::to_string(TRACKS) + ".mp3";
        const auto listed_by = Clock::now() + std::chrono::seconds(120);
        while (http(port, "GET", "/api/v1/state").find(last) == std::string::npos) {
            if (Clock::now() > listed_by) {
                end_process(ours);
                return state.SkipWithError("the playlist was not loaded");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        http(port, "POST", "/api/v1/command", R"({"cmd":"CMD_STOP"})");

        QProcess mpv;
        mpv.setProcessEnvironment(private_env(mpv_home.path()));
        mpv.setStandardOutputFile(QProcess::nullDevice());
        mpv.setStandardErrorFile(QProcess::nullDevice());
        mpv.start("mpv", {"--no-config", "--idle=yes", "--pause", "--no-video", "--ao=pulse", "--no-terminal",
                          "--playlist=" + *m3u});
        if (!mpv.waitForStarted(10000)) {
            end_process(ours);
            return state.SkipWithError("mpv did not start");
        }
        const pid_t ours_pid = static_cast<pid_t>(ours.processId());
        const pid_t mpv_pid = static_cast<pid_t>(mpv.processId());
        if (!state_saved(ours_home.path())) {
            end_process(mpv);
            end_process(ours);
            return state.SkipWithError("the program's state file did not settle");
        }
        if (!settle(ours_pid, mpv_pid)) {
            end_process(mpv);
            end_process(ours);
            return state.SkipWithError("the two did not settle to idle");
        }

        std::vector<double> ours_pct, mpv_pct, busiest, loads;
        std::map<std::string, std::vector<double>> per_thread;
        for (int round = 0; round < ROUNDS; ++round) {
            const auto threads0 = thread_switches(ours_pid);
            const auto o0 = process_cpu_seconds(ours_pid), m0 = process_cpu_seconds(mpv_pid);
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(WINDOW_SEC));
            const auto o1 = process_cpu_seconds(ours_pid), m1 = process_cpu_seconds(mpv_pid);
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            const auto threads1 = thread_switches(ours_pid);
            if (!o0 || !o1 || !m0 || !m1) {
                end_process(mpv);
                end_process(ours);
                return state.SkipWithError("a process ended during the measurement");
            }
            ours_pct.push_back((*o1 - *o0) / wall * 100.0);
            mpv_pct.push_back((*m1 - *m0) / wall * 100.0);
            loads.push_back(bench::load_average_1min());
            double top = 0;
            std::map<std::string, double> this_round;
            for (const auto& [tid, c1] : threads1) {
                const auto before = threads0.find(tid);
                if (before == threads0.end()) continue;  // a thread started within the window
                const double rate = static_cast<double>(c1.switches - before->second.switches) / wall;
                this_round[c1.name] += rate;
                top = std::max(top, rate);
            }
            busiest.push_back(top);
            for (const auto& [name, rate] : this_round) per_thread[name].push_back(rate);
        }
        end_process(mpv);
        end_process(ours);

        const double ours_med = bench::median_of(ours_pct), mpv_med = bench::median_of(mpv_pct);
        state.counters["ours_cpu_pct"] = ours_med;
        state.counters["mpv_cpu_pct"] = mpv_med;
        state.counters["cpu_ratio"] = mpv_med > 0 ? ours_med / mpv_med : 0.0;
        const auto mean = [](const std::vector<double>& v) {
            double sum = 0;
            for (double x : v) sum += x;
            return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
        };
        state.counters["ours_cpu_pct_mean"] = mean(ours_pct);
        state.counters["mpv_cpu_pct_mean"] = mean(mpv_pct);
        state.counters["cpu_ratio_mean"] = mean(mpv_pct) > 0 ? mean(ours_pct) / mean(mpv_pct) : 0.0;
        state.counters["busiest_thread_wakeups_per_s"] = bench::median_of(busiest);
        state.counters["load1"] = bench::median_of(loads);
        // Each thread's rate over the whole measurement, so the periodic save's wake-ups show.
        double busiest_mean = 0;
        for (const auto& [name, rates] : per_thread) {
            const double rate = mean(rates);
            busiest_mean = std::max(busiest_mean, rate);
            if (rate > 0) state.counters["wakeups_per_s/" + name] = rate;
        }
        state.counters["busiest_thread_wakeups_per_s_mean"] = busiest_mean;
    }
}
BENCHMARK(BM_IdleWithTenThousandTracksBesideMpv)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Wake-ups per second of each thread over one window, by thread id; threads that started within
// it are left out.
std::map<long, std::pair<std::string, double>> thread_rates(const std::map<long, ThreadCount>& before,
                                                            const std::map<long, ThreadCount>& after, double wall) {
    std::map<long, std::pair<std::string, double>> out;
    for (const auto& [tid, c1] : after) {
        const auto c0 = before.find(tid);
        if (c0 == before.end()) continue;
        out[tid] = {c1.name, static_cast<double>(c1.switches - c0->second.switches) / wall};
    }
    return out;
}

QProcessEnvironment window_env(const QString& home) {
    QProcessEnvironment env = private_env(home);
    env.insert("QT_QPA_PLATFORM", "xcb");
    return env;
}

// Starts the program with `args` in `home` and waits until it says `ready_line` (the window
// shown, or the remote listening).
bool start_program(QProcess& p, const QString& home, const QStringList& args, const QByteArray& ready_line) {
    p.setProcessEnvironment(window_env(home));
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(bench::measured_program(), args);
    QByteArray out;
    const auto by = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < by && p.waitForReadyRead(1000)) {
        out += p.readAllStandardOutput();
        if (out.contains(ready_line)) return true;
    }
    return false;
}

// One measured process of a round: its CPU share, its busiest thread, and each thread's rate by
// name (the largest of the threads that share a name).
struct IdleFigures {
    std::vector<double> cpu_pct, busiest;
    std::map<std::string, std::vector<double>> threads;
};

void BM_IdleDesktopWindowBesideMpv(benchmark::State& state) {
    bench::ensure_core_app("idle_bench");
    if (std::system("command -v mpv >/dev/null 2>&1") != 0)
        return state.SkipWithError("mpv is not installed (scripts/install-deps.sh --bench installs it)");
    if (!test::PulseSink::use_in_this_process())
        return state.SkipWithError("no test sound server runs (scripts/start-test-audio.sh)");
    try {
        test::private_x_display();
    } catch (const std::exception& e) {
        return state.SkipWithError(e.what());
    }
    QTemporaryDir media(QDir::tempPath() + "/vantoli-idle-window-XXXXXX");
    QTemporaryDir ours_home(QDir::tempPath() + "/vantoli-idle-window-home-XXXXXX");
    QTemporaryDir headless_home(QDir::tempPath() + "/vantoli-idle-window-headless-XXXXXX");
    QTemporaryDir mpv_home(QDir::tempPath() + "/vantoli-idle-window-mpv-XXXXXX");
    const QString file = media.path() + "/chapter.mp3";
    try {
        make_audio(file.toStdString(), "sine=f=440:d=60", "-ac 2 -ar 44100 -b:a 128k");
    } catch (...) {
        return state.SkipWithError("cannot make the chapter");
    }
    const QByteArray window_open = "desktop window is open", remote_listens = "browser interface is at";

    for (auto _ : state) {
        // The first start plays the chapter (its window shows the about window once); it quits
        // after a few seconds, saving the playlist. The headless program gets a copy of that
        // profile, so both show the same playlist with nothing playing.
        {
            QProcess first;
            if (!start_program(first, ours_home.path(), {file}, window_open)) {
                end_process(first);
                return state.SkipWithError("the program's first start showed no window");
            }
            std::this_thread::sleep_for(std::chrono::seconds(3));
            end_process(first);
        }
        std::error_code copy_error;
        std::filesystem::copy(ours_home.path().toStdString(), headless_home.path().toStdString(),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
                              copy_error);
        if (copy_error) return state.SkipWithError("cannot copy the profile");
        QProcess ours, headless;
        if (!start_program(ours, ours_home.path(), {}, window_open)) {
            end_process(ours);
            return state.SkipWithError("the program showed no window");
        }
        if (!start_program(headless, headless_home.path(), {"--ui", "web", "--host", "127.0.0.1", "--port", "0"},
                           remote_listens)) {
            end_process(headless);
            end_process(ours);
            return state.SkipWithError("the headless program did not start its remote");
        }
        QProcess mpv;
        mpv.setProcessEnvironment(window_env(mpv_home.path()));
        mpv.setStandardOutputFile(QProcess::nullDevice());
        mpv.setStandardErrorFile(QProcess::nullDevice());
        mpv.start("mpv", {"--no-config", "--idle=yes", "--force-window=yes", "--pause", "--vo=x11", "--ao=pulse",
                          "--no-terminal", file});
        const auto end_all = [&] {
            end_process(mpv);
            end_process(headless);
            end_process(ours);
        };
        if (!mpv.waitForStarted(10000)) {
            end_all();
            return state.SkipWithError("mpv did not start");
        }
        const pid_t pids[3] = {static_cast<pid_t>(ours.processId()), static_cast<pid_t>(headless.processId()),
                               static_cast<pid_t>(mpv.processId())};
        // The start's own work is over (the update check 3.5 s in, the cover, the settings).
        std::this_thread::sleep_for(std::chrono::seconds(8));
        if (!settle(pids[0], pids[2]) || !settle(pids[1], pids[2])) {
            end_all();
            return state.SkipWithError("the three did not settle to idle");
        }

        IdleFigures figures[3];
        std::vector<double> gui, xcb, loads;
        for (int round = 0; round < ROUNDS; ++round) {
            std::map<long, ThreadCount> threads0[3];
            std::optional<double> cpu0[3], cpu1[3];
            for (int i = 0; i < 3; ++i) {
                threads0[i] = thread_switches(pids[i]);
                cpu0[i] = process_cpu_seconds(pids[i]);
            }
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(WINDOW_SEC));
            for (int i = 0; i < 3; ++i) cpu1[i] = process_cpu_seconds(pids[i]);
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            loads.push_back(bench::load_average_1min());
            for (int i = 0; i < 3; ++i) {
                if (!cpu0[i] || !cpu1[i]) {
                    end_all();
                    return state.SkipWithError("a process ended during the measurement");
                }
                figures[i].cpu_pct.push_back((*cpu1[i] - *cpu0[i]) / wall * 100.0);
                double top = 0, g = 0, x = 0;
                std::map<std::string, double> by_name;
                for (const auto& [tid, named] : thread_rates(threads0[i], thread_switches(pids[i]), wall)) {
                    top = std::max(top, named.second);
                    by_name[named.first] = std::max(by_name[named.first], named.second);
                    if (i == 0 && tid == pids[0]) g = named.second;
                    if (i == 0 && named.first.rfind("QXcbEventQueue", 0) == 0) x = std::max(x, named.second);
                }
                for (const auto& [name, rate] : by_name) figures[i].threads[name].push_back(rate);
                figures[i].busiest.push_back(top);
                if (i == 0) {
                    gui.push_back(g);
                    xcb.push_back(x);
                }
            }
        }
        end_all();

        const auto mean = [](const std::vector<double>& v) {
            double sum = 0;
            for (double x : v) sum += x;
            return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
        };
        const char* names[3] = {"ours", "headless", "mpv"};
        for (int i = 0; i < 3; ++i) {
            const std::string n = names[i];
            state.counters[n + "_busiest_thread_wakeups_per_s"] = bench::median_of(figures[i].busiest);
            state.counters[n + "_busiest_thread_wakeups_per_s_max"] = bench::quantile_of(figures[i].busiest, 1.0);
            state.counters[n + "_cpu_pct"] = bench::median_of(figures[i].cpu_pct);
            for (const auto& [name, rates] : figures[i].threads)
                if (const double rate = mean(rates); rate > 0) state.counters[n + "_wakeups_per_s/" + name] = rate;
        }
        state.counters["ours_gui_thread_wakeups_per_s"] = bench::median_of(gui);
        state.counters["ours_x_thread_wakeups_per_s"] = bench::median_of(xcb);
        state.counters["load1"] = bench::median_of(loads);
    }
}
BENCHMARK(BM_IdleDesktopWindowBesideMpv)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vantoli
