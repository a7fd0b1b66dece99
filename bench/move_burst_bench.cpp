// What a burst of moves of the listening place costs in saves: a whole application context
// (private home, the test sound server, an hour's period so that only the moves save) plays a
// chapter of a playlist of twelve, then the listener makes a burst of moves a few tenths of a
// second apart (seeks, as a drag over the waveform or repeated clicks make them; or skips to the
// next chapter), and the saves that follow are counted: the save rounds, and the replacements of
// the state file, once the burst has settled (3 s after its last move). Besides, a seek once a
// second for 10 s, which settles between seeks and so saves each one.
// Counters: rounds and replacements per burst (the goal: 1 each), last_move_to_save_ms (from the
// last move to the resume point's post for it), and for the seeks a second apart, rounds.

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "bench_support.h"
#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/file_replacements.h"
#include "support/private_home.h"
#include "support/pulse_sink.h"
#include "vantoli/app/app_context.h"
#include "vantoli/app/app_paths.h"
#include "vantoli/core/bus_api.h"

namespace vantoli {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int CHAPTERS = 12;
constexpr int BURST_MOVES = 10;
constexpr double MOVE_GAP_SEC = 0.3;
constexpr double SETTLED_SEC = 3.0;

struct BurstHome : test::PrivateHome {
    BurstHome() { ::setenv("VANTOLI_BOOKS_DB_URL", "http://127.0.0.1:9/books_db.json", 1); }
};

bool wait_for(const std::function<bool()>& done, double seconds = 60.0) {
    const auto end = SteadyClock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (SteadyClock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What the run sees on its bus.
struct Seen {
    std::atomic<int> loads{0};
    std::atomic<int> added{0};
    std::atomic<std::int64_t> first_tid{0};
    std::atomic<bool> playing{false};
    std::atomic<int> rounds{0};
    std::mutex m;
    SteadyClock::time_point last_post{};

    void watch(EventBus& bus) {
        bus.subscribe(T_ALL, [this](const BusMessagePtr& msg) {
            if (msg->opcode == STE_BLOB_LOADED) ++loads;
            if (msg->opcode == PLE_TRACKS_ADDED && msg->target == T_UI) {
                const QVariantList pairs = msg->payload.toList().value(1).toList();
                if (!pairs.isEmpty() && first_tid == 0) first_tid = pairs.front().toList().value(0).toLongLong();
                ++added;
            }
            if (msg->opcode == TRE_PLAYBACK_STATE_CHANGED && msg->target == T_UI)
                playing = msg->payload.toList().value(3).toLongLong() == TR_STATE_PLAYING;
            // A save round asks the playlists for their state for the context.
            if (msg->opcode == PL_EXPORT_STATE_BYTES && msg->reply_to == T_APP_CONTEXT && msg->sender == 0) ++rounds;
            if (msg->opcode == BM_UPDATE_LAST_PLAYING && msg->sender == T_APP_CONTEXT) {
                std::lock_guard g(m);
                last_post = SteadyClock::now();
            }
        });
    }
};

struct Cost {
    int rounds = 0;
    int replacements = 0;
    double last_move_to_save_ms = 0.0;
};

// The moves `move(i)` for i in 0..n-1, `gap` apart, and what they cost once settled.
Cost burst(Seen& seen, int n, double gap, const std::function<void(int)>& move) {
    test::FileReplacements renames(UserDirectories::DATA::STORAGE_PATH());
    const int rounds0 = seen.rounds;
    SteadyClock::time_point last_move;
    for (int i = 0; i < n; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::duration<double>(gap));
        move(i);
        last_move = SteadyClock::now();
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(SETTLED_SEC));
    Cost c;
    c.rounds = seen.rounds - rounds0;
    c.replacements = renames.count();
    std::lock_guard g(seen.m);
    c.last_move_to_save_ms = std::chrono::duration<double, std::milli>(seen.last_post - last_move).count();
    return c;
}

void BM_ABurstOfMovesCostsOneSave(benchmark::State& state) {
    static BurstHome home;
    bench::ensure_core_app("move_burst_bench");
    if (!test::PulseSink::use_in_this_process()) test::AlsaFileSink::install();
    QTemporaryDir media;
    QVariantList chapters;
    for (int i = 0; i < CHAPTERS; ++i) {
        AudioParams p;
        p.seconds = 40.0;
        p.sample_rate = 22050;
        p.channels = 1;
        p.file_name = QString("%1 chapter.wav").arg(i + 1, 2, 10, QChar('0'));
        chapters << generate_audio(media.path(), p);
    }
    std::filesystem::remove(UserDirectories::DATA::STORAGE_PATH());
    auto bus = std::make_shared<EventBus>(100000);
    Seen seen;
    seen.watch(*bus);
    AppContext ctx("web", bus, 3600.0);
    const auto post = [&](std::int64_t target, std::int64_t op, const QVariantList& payload) {
        bus->post(BusMessage(target, op, payload, 0, T_UI, T_UI));
    };
    if (!wait_for([&] { return seen.loads >= 5; })) return state.SkipWithError("the state did not load");
    post(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, {qlonglong(0), chapters});
    if (!wait_for([&] { return seen.added >= 1; })) return state.SkipWithError("nothing was added");
    post(T_PLAYBACK, PB_CMD_PLAY_SELECTED, {qlonglong(0), qlonglong(seen.first_tid)});
    if (!wait_for([&] { return seen.playing.load(); })) return state.SkipWithError("nothing played");
    std::this_thread::sleep_for(std::chrono::duration<double>(SETTLED_SEC));

    std::vector<double> seek_rounds, seek_renames, seek_latency, skip_rounds, skip_renames, skip_latency;
    for (auto _ : state) {
        const Cost seeks = burst(seen, BURST_MOVES, MOVE_GAP_SEC,
                                 [&](int i) { post(T_PLAYBACK, PB_CMD_SEEK, {0.1 + 0.05 * i}); });
        seek_rounds.push_back(seeks.rounds);
        seek_renames.push_back(seeks.replacements);
        seek_latency.push_back(seeks.last_move_to_save_ms);
        const Cost skips =
            burst(seen, BURST_MOVES, MOVE_GAP_SEC, [&](int) { post(T_PLAYBACK, PB_CMD_NEXT, {}); });
        skip_rounds.push_back(skips.rounds);
        skip_renames.push_back(skips.replacements);
        skip_latency.push_back(skips.last_move_to_save_ms);
        // Back to the first chapter for the next turn.
        post(T_PLAYBACK, PB_CMD_PLAY_SELECTED, {qlonglong(0), qlonglong(seen.first_tid)});
        std::this_thread::sleep_for(std::chrono::duration<double>(SETTLED_SEC));
    }
    const Cost each_second =
        burst(seen, 10, 1.0, [&](int i) { post(T_PLAYBACK, PB_CMD_SEEK, {0.2 + 0.05 * i}); });
    state.counters["seek_burst_rounds"] = bench::median_of(seek_rounds);
    state.counters["seek_burst_replacements"] = bench::median_of(seek_renames);
    state.counters["seek_last_move_to_save_ms"] = bench::median_of(seek_latency);
    state.counters["skip_burst_rounds"] = bench::median_of(skip_rounds);
    state.counters["skip_burst_replacements"] = bench::median_of(skip_renames);
    state.counters["skip_last_move_to_save_ms"] = bench::median_of(skip_latency);
    state.counters["seek_each_second_10_rounds"] = each_second.rounds;
    ctx.shutdown_gracefully(30.0);
}
BENCHMARK(BM_ABurstOfMovesCostsOneSave)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace vantoli
