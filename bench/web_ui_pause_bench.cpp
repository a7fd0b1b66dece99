// The browser remote's road for a command, against posting it on the bus: a generated file plays
// through the real coordinator and transport of a whole application context (private home), and
// the roads take turns in the same run: "CMD_PAUSE" from a WebSocket page pauses and then
// resumes, PB_CMD_PAUSE posted on the bus pauses and then resumes, and so on. Counters (medians,
// pause and resume apart): command to TRE_PLAYBACK_STATE_CHANGED on the bus for each road,
// command to the page's "transport_playback_state" frame, and what the web road adds.
// Audio goes to a null sink of this process's own on the test sound server, kept awake by a silent
// low-latency stream: idle, a null sink renders in blocks of up to 2 s, and a stream opened then
// (every resume opens one, since a pause closes the output) is not read until that block runs out,
// up to 2 s that no real device adds. Without a sound server an ALSA file sink takes the audio.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QWebSocket>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/private_home.h"
#include "support/pulse_sink.h"
#include "vantoli/app/app_context.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/json_text.h"
#include "vantoli/ui/web/web_launcher.h"

namespace vantoli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int ROUNDS = 16;  // each: both roads pause and resume once

// The book library must not reach the network from here.
struct PrivateHome : test::PrivateHome {
    PrivateHome() { ::setenv("VANTOLI_BOOKS_DB_URL", "http://127.0.0.1:9/books_db.json", 1); }
};

struct BusEvents {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::int64_t, Clock::time_point>> states;  // (state, when)
    std::int64_t added_tid = 0;
    int loads = 0;

    void watch(EventBus& bus) {
        bus.subscribe(T_ALL, [this](const BusMessagePtr& msg) {
            const auto at = Clock::now();
            std::lock_guard g(m);
            if (msg->opcode == TRE_PLAYBACK_STATE_CHANGED && msg->target == T_UI)
                states.emplace_back(msg->payload.toList().value(3).toLongLong(), at);
            if (msg->opcode == PLE_TRACKS_ADDED && msg->target == T_UI) {
                const QVariantList pairs = msg->payload.toList().value(1).toList();
                if (!pairs.isEmpty()) added_tid = pairs.at(0).toList().value(0).toLongLong();
            }
            if (msg->opcode == STE_BLOB_LOADED) ++loads;
            cv.notify_all();
        });
    }
};

// Runs the event loop of this thread until `done` holds (or 20 s pass). Times taken in the page's
// handler may be late by one poll (0.2 ms); those taken on the bus are not.
bool spin_until(const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (Clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        // Bus events do not wake this loop: poll, but leave the processor to the player.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void BM_WebPauseRoad(benchmark::State& state) {
    static PrivateHome home;
    bench::ensure_core_app("web_ui_pause_bench");
    static std::unique_ptr<test::PulseSink::KeepAwake> awake;
    if (!awake) {
        if (test::PulseSink::use_in_this_process())
            awake = std::make_unique<test::PulseSink::KeepAwake>();
        else
            test::AlsaFileSink::install();
    }

    for (auto _ : state) {
        auto bus = std::make_shared<EventBus>(100000);
        BusEvents ev;
        ev.watch(*bus);
        auto ctx = std::make_unique<AppContext>("web", bus);
        if (!spin_until([&] {
                std::lock_guard g(ev.m);
                return ev.loads >= 5;
            })) {
            state.SkipWithError("the state file was not loaded");
            return;
        }
        WebUiServerThread web(bus, nullptr, "127.0.0.1", 0);
        const int port = web.start_listening();

        QWebSocket page;
        std::mutex fm;
        std::vector<std::pair<std::int64_t, Clock::time_point>> frames;
        QObject::connect(&page, &QWebSocket::textMessageReceived, [&](const QString& t) {
            const auto at = Clock::now();
            if (!t.startsWith(QLatin1String("{\"type\":\"transport_playback_state\""))) return;
            const QByteArray u = t.toUtf8();
            const OrderedJson f = parse_json_text(std::string_view(u.constData(), std::size_t(u.size())));
            std::lock_guard g(fm);
            frames.emplace_back(f["data"]["state"].get<std::int64_t>(), at);
        });
        page.open(QUrl(QString("ws://127.0.0.1:%1/ws").arg(port)));
        if (!spin_until([&] { return page.state() == QAbstractSocket::ConnectedState; })) {
            state.SkipWithError("the page did not connect");
            return;
        }

        QTemporaryDir media;
        AudioParams params;
        params.seconds = 120.0;
        const QString file = generate_audio(media.path(), params);
        bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, QVariantList{qlonglong(0), QVariantList{file}, QString()},
                             0, T_UI, T_UI));
        if (!spin_until([&] {
                std::lock_guard g(ev.m);
                return ev.added_tid > 0;
            })) {
            state.SkipWithError("the file was not added");
            return;
        }
        auto state_count = [&] {
            std::lock_guard g(ev.m);
            return ev.states.size();
        };
        auto last_state = [&] {
            std::lock_guard g(ev.m);
            return ev.states.empty() ? std::int64_t(-1) : ev.states.back().first;
        };
        bus->post(BusMessage(T_PLAYBACK, PB_CMD_PLAY_SELECTED, QVariantList{qlonglong(0), qlonglong(ev.added_tid)}, 0, T_UI,
                             T_UI));
        if (!spin_until([&] { return last_state() == TR_STATE_PLAYING; })) {
            state.SkipWithError("playback did not start");
            return;
        }

        auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        auto settle = [&] {
            const auto until = Clock::now() + std::chrono::milliseconds(300);
            spin_until([&] { return Clock::now() > until; });
        };
        auto frame_count = [&] {
            std::lock_guard g(fm);
            return frames.size();
        };
        // One transition by one road: the command, then the state event on the bus and the
        // page's frame, both with the state expected; times from the command.
        struct Road {
            std::vector<double> state_ms, frame_ms;
        };
        Road web_pause, web_resume, bus_pause, bus_resume;
        auto transition = [&](bool web, std::int64_t want, Road& road) {
            settle();
            const std::size_t n = state_count();
            const std::size_t nf = frame_count();
            const auto t0 = Clock::now();
            if (web) {
                page.sendTextMessage(R"({"cmd": "CMD_PAUSE"})");
                page.flush();
            } else {
                bus->post(BusMessage(T_PLAYBACK, PB_CMD_PAUSE, QVariantList{}, 0, T_UI, T_UI));
            }
            if (!spin_until([&] { return state_count() > n; }) || !spin_until([&] { return frame_count() > nf; }))
                return false;
            std::lock_guard g(ev.m), g2(fm);
            if (ev.states[n].first != want || frames[nf].first != want) return false;
            road.state_ms.push_back(ms(ev.states[n].second - t0));
            road.frame_ms.push_back(ms(frames[nf].second - t0));
            return true;
        };
        // The roads take turns, each pausing from playing and resuming from paused, and which
        // goes first alternates too: both meet the same load and the same player.
        for (int i = 0; i < ROUNDS; ++i) {
            for (int k = 0; k < 2; ++k) {
                const bool web = (i + k) % 2 == 0;
                if (!transition(web, TR_STATE_PAUSED, web ? web_pause : bus_pause) ||
                    !transition(web, TR_STATE_PLAYING, web ? web_resume : bus_resume)) {
                    state.SkipWithError("a pause or resume was not answered with the state expected");
                    return;
                }
            }
        }
        state.counters["bus_pause_state_ms"] = bench::median_of(bus_pause.state_ms);
        state.counters["web_pause_state_ms"] = bench::median_of(web_pause.state_ms);
        state.counters["bus_pause_frame_ms"] = bench::median_of(bus_pause.frame_ms);
        state.counters["web_pause_frame_ms"] = bench::median_of(web_pause.frame_ms);
        state.counters["web_adds_pause_ms"] = bench::median_of(web_pause.state_ms) - bench::median_of(bus_pause.state_ms);
        state.counters["bus_resume_state_ms"] = bench::median_of(bus_resume.state_ms);
        state.counters["web_resume_state_ms"] = bench::median_of(web_resume.state_ms);
        state.counters["bus_resume_frame_ms"] = bench::median_of(bus_resume.frame_ms);
        state.counters["web_resume_frame_ms"] = bench::median_of(web_resume.frame_ms);
        state.counters["web_adds_resume_ms"] = bench::median_of(web_resume.state_ms) - bench::median_of(bus_resume.state_ms);
        page.close();
        ctx->shutdown_gracefully(1.0);
        web.stop();
        bus->shutdown(2.0);
    }
}
BENCHMARK(BM_WebPauseRoad)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vantoli
