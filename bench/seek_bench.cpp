// A seek heard at once: from the seek command to the first sound of the new place at the speaker,
// for the real program (`vantoli --ui web --play_file SOURCE`, headless, a fresh profile each run)
// and beside it mpv (`mpv --no-video SOURCE`), on a playing chapter:
// - BM_SeekLocalFile: a local MP3 file;
// - BM_SeekCachedRemoteFile: the same file from a local HTTP server on 127.0.0.1 (byte ranges, at
//   full speed), once each player holds all of it (the program's media cache entry complete on
//   disk; mpv sent every byte of the file).
// The chapter (three minutes, 128 kb/s, 44.1 kHz) is silent but for a tone in its first 1.5 s and
// in its second half, so every timed seek goes from the silent part, where the player has been
// playing for a while, to the tone: its time is from sending the seek to the arrival of the first
// block that holds a sample above -40 dBFS, with no pitch to detect first. Between two timed seeks
// an untimed one goes back to the silent part, and the next waits until the sink has been silent
// for a while. The seek goes through the browser remote's page ("CMD_SEEK") for the program and
// through mpv's control socket for mpv ("absolute-percent", which mpv carries out exactly). The two
// take turns (A B A B ..., which goes first alternating) into a null sink of this process's own on
// the test sound server, kept in short blocks by a silent low-latency stream, read with `parec` as
// it plays; the monitor's own delay is in both figures alike. Counters: the medians of both, their
// ratio and the median of the ratios of the runs, the program's 90th percentile and maximum, the
// medians of each run's first seek (for a remote file the first since the player held all of it:
// the program may still read the file the way it began to), and the machine's load average as the
// run began. Pin the run to two cores
// (`taskset -c 2,3 seek_bench`): every program started inherits them. VANTOLI_BENCH_BASELINE_PROGRAM
// names another build of the program to take its turn beside them (an older build: its figures,
// "baseline_...", beside this one's); the local file's and the CPU benchmark's runs take it.
//
// BM_SeekEverySecondCpu: what a listener who seeks about costs, as the CPU time of the whole
// process (every thread, the ended ones too), for the program and mpv on a playing ten-minute
// chapter (a voice-like tone throughout, 128 kb/s, 44.1 kHz stereo) taking turns as above: after a
// warm-up that takes in the start (the waveform's build among it), a window of plain playback,
// then one seek a second for 30 s, each to a place of its own across the chapter, each checked
// by asking the player where it plays. Counters: the CPU of the 30 s of seeking for each (ms), the
// median of the runs' ratios, the cost of one seek beyond plain playback, the CPU of plain
// playback (% of a core), the program's threads that took the most in the seeking window, and the
// load average as the run began. VANTOLI_BENCH_PROFILE names a profile folder each run of the program starts with a copy of (one left
// by a run that added a large list, for the seeks of a listener with a large library).
//
// mpv is needed for the comparison (scripts/install-deps.sh --bench installs it).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QDir>
#include <QDirIterator>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_process.h"
#include "bench_support.h"
#include "seek_players.h"
#include "sink_monitor.h"
#include "support/audio_gen.h"
#include "support/test_http_server.h"
#include "vantoli/backend/cache/media_cache_store.h"

namespace vantoli {
namespace {

using bench::Clock;
using bench::ms_between;
using bench::Player;
using bench::pump_until;
constexpr int ROUNDS = 4;
constexpr int SEEKS = 5;  // timed seeks in each run
constexpr double CHAPTER_SEC = 180.0;
constexpr double INTRO_SEC = 1.5;    // the tone a start is heard by
constexpr double TONE_FROM = 0.5;    // the second half sounds
// The timed seeks land in the tone, the untimed ones in the silence, each at a place of its own.
double tone_place(int i) { return 0.55 + 0.06 * i; }
double silent_place(int i) { return 0.10 + 0.06 * i; }

// Waits until the sink has been silent for `quiet_sec` without a break.
bool wait_silent(bench::SinkMonitor& monitor, double quiet_sec, double seconds) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end)
        if (monitor.silent_for(quiet_sec)) return true;
    return false;
}

// One run of a player: started in a fresh profile, heard, readied, then SEEKS timed seeks.
std::optional<std::vector<double>> one_run(const Player& player, QString* failure) {
    bench::PlayerRun run("vantoli-seek");
    if (!run.listen(failure)) return std::nullopt;
    bench::SinkMonitor& monitor = run.monitor;
    std::vector<double> times;
    run.process.start(player.program, player.args);
    if (!monitor.first_audible(20.0)) {
        *failure = "not heard";
    } else if (!player.connect()) {
        *failure = "its control socket did not connect";
    } else if (!player.ready(run.home.path())) {
        *failure = "its source did not become ready";
    } else if (!wait_silent(monitor, 0.3, 10.0)) {
        *failure = "the sink did not fall silent after the start";
    } else {
        for (int i = 0; i < SEEKS; ++i) {
            const auto t = Clock::now();
            if (!player.seek(tone_place(i))) {
                *failure = "the seek could not be sent";
                break;
            }
            const auto heard = monitor.first_audible(10.0);
            if (!heard) {
                *failure = "not heard after the seek";
                break;
            }
            times.push_back(ms_between(t, *heard));
            // Back to the silence, which plays a while before the next seek.
            if (!player.seek(silent_place(i)) || !wait_silent(monitor, 0.4, 10.0)) {
                *failure = "the sink did not fall silent after the seek back";
                break;
            }
        }
    }
    if (static_cast<int>(times.size()) < SEEKS) return std::nullopt;
    return times;
}

// Whether the profile's media cache holds a complete entry for `url`.
bool cache_entry_complete(const QString& home, const std::string& url) {
    QDirIterator it(home + "/.cache", {"*.json"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const auto manifest = read_cache_manifest(it.next().toStdString());
        if (!manifest || manifest->url != url || manifest->size <= 0 || manifest->chunk_size <= 0) continue;
        const std::int64_t chunks = (manifest->size + manifest->chunk_size - 1) / manifest->chunk_size;
        if (static_cast<std::int64_t>(manifest->completed_chunks.size()) >= chunks) return true;
    }
    return false;
}

QString make_chapter(const QString& dir) {
    AudioParams params;
    params.codec = AudioCodec::MP3;
    params.seconds = CHAPTER_SEC;
    params.bitrate_kbps = 128;
    params.expression = QString("if(lt(t,%1)+gte(t,%2),0.5*sin(2*PI*440*t),0)")
                            .arg(INTRO_SEC)
                            .arg(TONE_FROM * CHAPTER_SEC);
    params.file_name = "chapter.mp3";
    return generate_audio(dir, params);
}

// The players of a comparison, in turns: the program, mpv, and the build of the program that
// VANTOLI_BENCH_BASELINE_PROGRAM names when it names one (driven through `baseline_page`).
struct Lineup {
    std::vector<Player> players;
    std::vector<std::string> names;
};

Lineup lineup(Player program, Player mpv, const QString& source, QWebSocket& baseline_page) {
    Lineup l{{std::move(program), std::move(mpv)}, {"vantoli", "mpv"}};
    if (const QString baseline = qEnvironmentVariable("VANTOLI_BENCH_BASELINE_PROGRAM"); !baseline.isEmpty()) {
        l.players.push_back(bench::vantoli_player(source, baseline_page, baseline));
        l.names.push_back("baseline");
    }
    return l;
}

// The players take turns; the counters as the file's header says, a baseline's beside them.
void run_pairs(benchmark::State& state, const Lineup& l, const std::function<void()>& before_run = {}) {
    double load[1] = {0.0};
    ::getloadavg(load, 1);
    const int n = static_cast<int>(l.players.size());
    for (auto _ : state) {
        std::vector<std::vector<double>> all(n), first(n), ratios(n);
        for (int i = 0; i < ROUNDS; ++i) {
            std::vector<std::vector<double>> run(n);
            for (int k = 0; k < n; ++k) {
                const int who = (i + k) % n;
                if (before_run) before_run();
                QString failure;
                auto times = one_run(l.players[who], &failure);
                if (!times) {
                    const std::string text = l.names[who] + ": " + failure.toStdString();
                    state.SkipWithError(text.c_str());
                    return;
                }
                run[who] = *times;
                first[who].push_back(times->front());
                all[who].insert(all[who].end(), times->begin(), times->end());
            }
            for (int who = 0; who < n; ++who)
                ratios[who].push_back(bench::median_of(run[who]) / bench::median_of(run[1]));
        }
        state.counters["vantoli_seek_ms"] = bench::median_of(all[0]);
        state.counters["mpv_seek_ms"] = bench::median_of(all[1]);
        state.counters["ratio_to_mpv"] = bench::median_of(all[0]) / bench::median_of(all[1]);
        state.counters["run_ratio_to_mpv"] = bench::median_of(ratios[0]);
        state.counters["vantoli_p90_ms"] = bench::quantile_of(all[0], 0.9);
        state.counters["vantoli_max_ms"] = bench::quantile_of(all[0], 1.0);
        state.counters["mpv_p90_ms"] = bench::quantile_of(all[1], 0.9);
        state.counters["vantoli_first_seek_ms"] = bench::median_of(first[0]);
        state.counters["mpv_first_seek_ms"] = bench::median_of(first[1]);
        for (int who = 2; who < n; ++who) {
            const std::string& name = l.names[who];
            state.counters[name + "_seek_ms"] = bench::median_of(all[who]);
            state.counters[name + "_to_mpv"] = bench::median_of(all[who]) / bench::median_of(all[1]);
            state.counters[name + "_p90_ms"] = bench::quantile_of(all[who], 0.9);
            state.counters[name + "_max_ms"] = bench::quantile_of(all[who], 1.0);
        }
        state.counters["load1"] = load[0];
    }
}

void BM_SeekLocalFile(benchmark::State& state) {
    if (!bench::ready_to_listen(state, "seek_bench")) return;
    QTemporaryDir media;
    const QString file = make_chapter(media.path());
    QWebSocket page, baseline_page;
    QTemporaryDir sockets;
    QLocalSocket control;
    run_pairs(state, lineup(bench::vantoli_player(file, page),
                            bench::mpv_player(file, sockets.path() + "/mpv.sock", control), file, baseline_page));
}
BENCHMARK(BM_SeekLocalFile)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_SeekCachedRemoteFile(benchmark::State& state) {
    if (!bench::ready_to_listen(state, "seek_bench")) return;
    QTemporaryDir media;
    const QString file = make_chapter(media.path());
    const qint64 size = QFileInfo(file).size();
    TestHttpServer server;
    TestHttpRoute route;
    route.file_path = file.toStdString();
    route.content_type = "audio/mpeg";
    server.serve("/chapter.mp3", route);
    const std::string url = server.url("/chapter.mp3");

    QWebSocket page;
    QTemporaryDir sockets;
    QLocalSocket control;
    Lineup l{{bench::vantoli_player(QString::fromStdString(url), page),
              bench::mpv_player(QString::fromStdString(url), sockets.path() + "/mpv.sock", control)},
             {"vantoli", "mpv"}};
    // The program's media cache has the whole file on disk; mpv has been sent all of it (it reads
    // a finite file from the network ahead into its own cache).
    l.players[0].ready = [url](const QString& home) {
        return pump_until([&] { return cache_entry_complete(home, url); }, 30.0);
    };
    l.players[1].ready = [&server, size](const QString&) {
        return pump_until([&] { return server.bytes_sent("/chapter.mp3") >= size; }, 30.0);
    };
    // Each run counts the bytes sent from nothing.
    run_pairs(state, l, [&server] { server.reset_counters(); });
}
BENCHMARK(BM_SeekCachedRemoteFile)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

constexpr int CPU_ROUNDS = 3;
constexpr int CPU_SEEKS = 30;            // one a second
constexpr double CPU_CHAPTER_SEC = 600.0;
constexpr double CPU_WARM_UP_SEC = 8.0;  // the start, the waveform's build
constexpr double CPU_PLAIN_SEC = 10.0;   // plain playback before the seeks
// A seek lands where it was sent when the player reports a place from there to this much later.
constexpr double CPU_LANDING_SLACK_SEC = 2.0;

QString make_long_chapter(const QString& dir) {
    AudioParams params;
    params.codec = AudioCodec::MP3;
    params.seconds = CPU_CHAPTER_SEC;
    params.bitrate_kbps = 128;
    params.expression = "0.3*sin(2*PI*220*t)*(0.6+0.4*sin(2*PI*3*t))|0.3*sin(2*PI*330*t)";
    params.file_name = "long_chapter.mp3";
    return generate_audio(dir, params);
}

// Each seek to a place of its own, forward and back across the chapter.
double cpu_seek_place(int i) { return 0.05 + std::fmod(0.37 * (i + 1), 0.9); }

struct CpuRun {
    double plain_pct = 0.0;  // of a core
    double seeking_ms = 0.0;
    std::map<std::string, double> seeking_by_thread_ms;
};

std::optional<CpuRun> cpu_run(const Player& player, QString* failure) {
    bench::PlayerRun run("vantoli-seek-cpu");
    if (!player.profile.isEmpty() && !run.seed(player.profile)) {
        *failure = "its profile could not be copied";
        return std::nullopt;
    }
    if (!run.listen(failure)) return std::nullopt;
    run.process.start(player.program, player.args);
    if (!run.monitor.first_audible(20.0)) {
        *failure = "not heard";
        return std::nullopt;
    }
    if (!player.connect()) {
        *failure = "its control socket did not connect";
        return std::nullopt;
    }
    const auto pid = static_cast<pid_t>(run.process.processId());
    bench::idle_for(CPU_WARM_UP_SEC);
    const bench::Usage a = bench::usage_of(pid);
    bench::idle_for(CPU_PLAIN_SEC);
    const bench::Usage b = bench::usage_of(pid);
    const auto t0 = Clock::now();
    for (int i = 0; i < CPU_SEEKS; ++i) {
        const double place = cpu_seek_place(i);
        if (!player.seek(place)) {
            *failure = "the seek could not be sent";
            return std::nullopt;
        }
        bench::idle_for(0.7);
        const auto at = player.position();
        if (!at || *at < place - 0.001 || *at > place + CPU_LANDING_SLACK_SEC / CPU_CHAPTER_SEC) {
            *failure = QString("seek %1 to %2 was not heard there (at %3)")
                           .arg(i)
                           .arg(place)
                           .arg(at ? QString::number(*at) : QString("nowhere"));
            return std::nullopt;
        }
        // The next seek a second after this one.
        const double next = static_cast<double>(i + 1) - ms_between(t0, Clock::now()) / 1000.0;
        if (next > 0.0) bench::idle_for(next);
    }
    const bench::Usage c = bench::usage_of(pid);
    if (run.process.state() != QProcess::Running) {
        *failure = "it ended while seeking";
        return std::nullopt;
    }
    CpuRun out;
    out.plain_pct = 100.0 * (b.cpu_sec - a.cpu_sec) / CPU_PLAIN_SEC;
    out.seeking_ms = 1000.0 * (c.cpu_sec - b.cpu_sec);
    for (const auto& [name, sec] : c.by_thread) {
        const auto before = b.by_thread.find(name);
        out.seeking_by_thread_ms[name] = 1000.0 * (sec - (before == b.by_thread.end() ? 0.0 : before->second));
    }
    return out;
}

// The cost of one seek beyond the plain playback of its second.
double per_seek_ms(const CpuRun& r) {
    return (r.seeking_ms - 10.0 * r.plain_pct * CPU_SEEKS) / CPU_SEEKS;
}

void BM_SeekEverySecondCpu(benchmark::State& state) {
    if (!bench::ready_to_listen(state, "seek_bench")) return;
    QTemporaryDir media;
    const QString file = make_long_chapter(media.path());
    if (file.isEmpty()) return state.SkipWithError("cannot make the chapter");
    QWebSocket page, baseline_page;
    QTemporaryDir sockets;
    QLocalSocket control;
    Lineup l = lineup(bench::vantoli_player(file, page), bench::mpv_player(file, sockets.path() + "/mpv.sock", control),
                      file, baseline_page);
    std::vector<Player>& players = l.players;
    const std::vector<std::string>& names = l.names;
    const QString profile = qEnvironmentVariable("VANTOLI_BENCH_PROFILE");
    players[0].profile = profile;
    if (players.size() > 2) players[2].profile = profile;
    const int n = static_cast<int>(players.size());
    double load[1] = {0.0};
    ::getloadavg(load, 1);
    for (auto _ : state) {
        std::vector<std::vector<CpuRun>> runs(n);
        for (int round = 0; round < CPU_ROUNDS; ++round) {
            for (int k = 0; k < n; ++k) {
                const int who = (round + k) % n;
                QString failure;
                auto r = cpu_run(players[who], &failure);
                if (!r) {
                    const std::string text = names[who] + ": " + failure.toStdString();
                    state.SkipWithError(text.c_str());
                    return;
                }
                runs[who].push_back(std::move(*r));
            }
        }
        const auto mpv = runs[1];
        for (int who = 0; who < n; ++who) {
            std::vector<double> seeking, plain, per_seek, ratio;
            for (int i = 0; i < CPU_ROUNDS; ++i) {
                seeking.push_back(runs[who][i].seeking_ms);
                plain.push_back(runs[who][i].plain_pct);
                per_seek.push_back(per_seek_ms(runs[who][i]));
                ratio.push_back(runs[who][i].seeking_ms / mpv[i].seeking_ms);
            }
            const std::string& name = names[who];
            state.counters[name + "_seeking_cpu_ms"] = bench::median_of(seeking);
            state.counters[name + "_per_seek_ms"] = bench::median_of(per_seek);
            state.counters[name + "_plain_cpu_pct"] = bench::median_of(plain);
            if (who != 1) state.counters[name + "_to_mpv"] = bench::median_of(ratio);
        }
        // Where the program's seeking went: its three costliest threads, by their medians.
        std::map<std::string, std::vector<double>> threads;
        for (const CpuRun& r : runs[0])
            for (const auto& [thread, ms] : r.seeking_by_thread_ms) threads[thread].push_back(ms);
        std::vector<std::pair<double, std::string>> ranked;
        for (const auto& [thread, ms] : threads) ranked.emplace_back(bench::median_of(ms), thread);
        std::sort(ranked.rbegin(), ranked.rend());
        for (std::size_t i = 0; i < ranked.size() && i < 3; ++i)
            state.counters["vantoli_thread_" + ranked[i].second + "_ms"] = ranked[i].first;
        state.counters["load1"] = load[0];
    }
}
BENCHMARK(BM_SeekEverySecondCpu)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vantoli
