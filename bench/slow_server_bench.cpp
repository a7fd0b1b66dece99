// A chapter from a slow server: the real program (`vantoli --ui web --play_file URL`, headless, a
// fresh profile and so an empty media cache each time) and beside it mpv (`mpv --no-video URL`)
// play a generated three-minute MP3 chapter (128 kb/s) from a local HTTP server on 127.0.0.1
// that answers byte ranges and sends every answer's body at 48 KB/s. Each run times two things:
// launch to the first audible sample, and, a second after that, a seek to 91 % (never cached by
// then: both players have fetched only the first seconds) to the first sample from there. The
// chapter's tone changes from 440 Hz to 1760 Hz at 150 s, so the seek's first sound is the first
// block with the high tone. The seek goes through the browser remote's page ("CMD_SEEK") for the
// program and through mpv's control socket for mpv. The two take turns (A B A B ..., which goes
// first alternating) into a null sink of this process's own on the test sound server, kept in
// short blocks by a silent low-latency stream, read with `parec` as it plays. Counters: for first
// sound and for the seek the medians of both, their ratio and the median of the ratios of the
// pairs; the requests each player sent the server (median): in all, up to the seek (the start) and
// from the seek to its first sound (the seek); the machine's load average as the run began.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QDir>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "bench_process.h"
#include "bench_support.h"
#include "seek_players.h"
#include "sink_monitor.h"
#include "support/audio_gen.h"
#include "support/private_home.h"
#include "support/pulse_sink.h"
#include "support/test_http_server.h"

namespace vantoli {
namespace {

using bench::Clock;
using bench::ms_between;
using bench::Player;
constexpr int ROUNDS = 5;
constexpr double BYTES_PER_SECOND = 48000.0;
constexpr double CHAPTER_SEC = 180.0;
constexpr double TONE_CHANGE_SEC = 150.0;
constexpr double SEEK_TO = 0.91;
// Between the two tones' zero-crossing rates (880 and 3520 a second).
constexpr double HIGH_TONE_CROSSINGS = 2000.0;

struct Timings {
    double first_ms = 0;
    double seek_ms = 0;
    int start_requests = 0;  // sent before the seek
    int seek_requests = 0;   // sent from the seek to its first sound
};

std::optional<Timings> one_run(const Player& player, const TestHttpServer& server, QString* failure) {
    bench::PlayerRun run("vantoli-slow-server");
    if (!run.listen(failure)) return std::nullopt;
    bench::SinkMonitor& monitor = run.monitor;
    std::optional<Timings> result;
    const auto t0 = Clock::now();
    run.process.start(player.program, player.args);
    if (const auto heard = monitor.first_audible(20.0); !heard) {
        *failure = "not heard";
    } else if (!player.connect()) {
        *failure = "its control socket did not connect";
    } else {
        // A second of playing, the sink read all along.
        monitor.silent_for(std::max(0.0, 1.0 - ms_between(*heard, Clock::now()) / 1000.0));
        const auto t1 = Clock::now();
        const int before_seek = server.request_count();
        if (!player.seek(SEEK_TO)) {
            *failure = "the seek could not be sent";
        } else if (const auto moved = monitor.first_tone_above(HIGH_TONE_CROSSINGS, 60.0); !moved) {
            *failure = "not heard after the seek";
        } else {
            result = Timings{ms_between(t0, *heard), ms_between(t1, *moved), before_seek,
                             server.request_count() - before_seek};
        }
    }
    return result;
}

void BM_SlowServerChapter(benchmark::State& state) {
    if (!bench::ready_to_listen(state, "slow_server_bench")) return;
    double load[1] = {0.0};
    ::getloadavg(load, 1);
    QTemporaryDir media;
    AudioParams params;
    params.codec = AudioCodec::MP3;
    params.seconds = CHAPTER_SEC;
    params.bitrate_kbps = 128;
    params.expression = QString("0.5*sin(2*PI*if(lt(t,%1),440,1760)*t)").arg(TONE_CHANGE_SEC);
    params.file_name = "chapter.mp3";
    const QString file = generate_audio(media.path(), params);

    TestHttpServer server;
    TestHttpRoute route;
    route.file_path = file.toStdString();
    route.content_type = "audio/mpeg";
    route.bytes_per_second = BYTES_PER_SECOND;
    server.serve("/chapter.mp3", route);
    const std::string url = server.url("/chapter.mp3");

    QWebSocket page;
    QTemporaryDir sockets;
    QLocalSocket control;
    const char* const names[] = {"vantoli", "mpv", "mpv_fastseek"};
    const QString source = QString::fromStdString(url);
    const QString socket_path = sockets.path() + "/mpv.sock";
    const Player players[] = {bench::vantoli_player(source, page), bench::mpv_player(source, socket_path, control),
                              bench::mpv_player(source, socket_path, control, {"--demuxer-lavf-o=fflags=+fastseek"})};
    constexpr int N = 3;

    for (auto _ : state) {
        std::vector<double> first[N], seek[N], first_ratios[N], seek_ratios[N], requests[N], start_requests[N],
            seek_requests[N];
        for (int i = 0; i < ROUNDS; ++i) {
            std::optional<Timings> t[N];
            // Each round in another order: who goes first turns.
            for (int k = 0; k < N; ++k) {
                const int who = (i + k) % N;
                server.reset_counters();
                QString failure;
                t[who] = one_run(players[who], server, &failure);
                if (!t[who]) {
                    const std::string text = std::string(names[who]) + ": " + failure.toStdString();
                    state.SkipWithError(text.c_str());
                    return;
                }
                requests[who].push_back(server.request_count());
                start_requests[who].push_back(t[who]->start_requests);
                seek_requests[who].push_back(t[who]->seek_requests);
            }
            for (int who = 0; who < N; ++who) {
                first[who].push_back(t[who]->first_ms);
                seek[who].push_back(t[who]->seek_ms);
                first_ratios[who].push_back(t[0]->first_ms / t[who]->first_ms);
                seek_ratios[who].push_back(t[0]->seek_ms / t[who]->seek_ms);
            }
        }
        for (int who = 0; who < N; ++who) {
            const std::string n = names[who];
            state.counters[n + "_first_ms"] = bench::median_of(first[who]);
            state.counters[n + "_seek_ms"] = bench::median_of(seek[who]);
            state.counters[n + "_requests"] = bench::median_of(requests[who]);
            state.counters[n + "_start_requests"] = bench::median_of(start_requests[who]);
            state.counters[n + "_seek_requests"] = bench::median_of(seek_requests[who]);
            if (who == 0) continue;
            state.counters["first_ratio_to_" + n] = bench::median_of(first[0]) / bench::median_of(first[who]);
            state.counters["first_pair_ratio_to_" + n] = bench::median_of(first_ratios[who]);
            state.counters["seek_ratio_to_" + n] = bench::median_of(seek[0]) / bench::median_of(seek[who]);
            state.counters["seek_pair_ratio_to_" + n] = bench::median_of(seek_ratios[who]);
        }
        state.counters["vantoli_max_first_ms"] = bench::quantile_of(first[0], 1.0);
        state.counters["vantoli_max_seek_ms"] = bench::quantile_of(seek[0], 1.0);
        state.counters["load1"] = load[0];
    }
}
BENCHMARK(BM_SlowServerChapter)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vantoli
