// The periodic save while a chapter plays: what one save round costs in processor time, and what
// that comes to as a share of one core at the default pace of 30 s. A whole application context
// (private home) holds a large library (50 playlists of 100 tracks, 500 bookmarks) and plays a
// generated chapter twice for the same time: once without periodic saves and once saving every
// 0.25 s. The difference in the process's processor time, divided by the rounds, is one round's
// cost. Every round writes the state file, since the resume point moves on.
// Counters: round_cpu_ms, core_share_at_30s_pct (the goal: under 1 %), rounds, baseline and
// saving processor time of the window.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "bench_support.h"
#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/private_home.h"
#include "support/pulse_sink.h"
#include "vantoli/app/app_context.h"
#include "vantoli/app/app_paths.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/event.h"

namespace vantoli {
namespace {

constexpr int PLAYLISTS = 50;
constexpr int TRACKS_PER_PLAYLIST = 100;
constexpr int BOOKMARKS = 500;
constexpr double WINDOW_SEC = 10.0;
constexpr double FAST_PERIOD_SEC = 0.25;

// The book library must not reach the network from here.
struct PrivateHome : test::PrivateHome {
    PrivateHome() { ::setenv("VANTOLI_BOOKS_DB_URL", "http://127.0.0.1:9/books_db.json", 1); }
};

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What one run sees on its bus.
struct Seen {
    std::atomic<int> loads{0};
    std::atomic<int> added{0};
    std::atomic<std::int64_t> last_tid{0};
    std::atomic<int> bookmarks{0};
    std::atomic<bool> playing{false};
    std::atomic<int> rounds{0};
    std::atomic<int> imported{0};
    std::atomic<int> playlists{0};
    std::atomic<std::int64_t> last_pid{0};

    void watch(EventBus& bus) {
        bus.subscribe(T_ALL, [this](const BusMessagePtr& m) {
            if (m->opcode == STE_BLOB_LOADED) ++loads;
            if (m->opcode == PLE_STATE_IMPORTED) ++imported;
            if (m->opcode == PLE_PLAYLIST_ADDED && m->target == T_UI) {
                last_pid = m->payload.toList().value(0).toLongLong();
                ++playlists;
            }
            if (m->opcode == PLE_TRACKS_ADDED && m->target == T_UI) {
                const QVariantList pairs = m->payload.toList().value(1).toList();
                if (!pairs.isEmpty()) last_tid = pairs.back().toList().value(0).toLongLong();
                ++added;
            }
            if (m->opcode == BME_STATE_CHANGED && m->payload.toList().value(1).toString() == "create") ++bookmarks;
            if (m->opcode == TRE_PLAYBACK_STATE_CHANGED && m->target == T_UI)
                playing = m->payload.toList().value(3).toLongLong() == TR_STATE_PLAYING;
            if (m->opcode == PL_EXPORT_STATE_BYTES && m->reply_to == T_APP_CONTEXT && m->sender == 0) ++rounds;
        });
    }
};

bool wait_until(const std::function<bool()>& done, double seconds = 60.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void post(EventBus& bus, std::int64_t target, std::int64_t op, const QVariantList& payload) {
    bus.post(BusMessage(target, op, payload, 0, T_UI, T_UI));
}

// The library, saved by a quit: playlists of short real files (scanned once, so no later start
// scans them again) and bookmarks on them.
bool build_library(const QString& media) {
    QVariantList files;
    for (int i = 0; i < 20; ++i) {
        AudioParams p;
        p.seconds = 1.0;
        p.sample_rate = 22050;
        p.channels = 1;
        p.file_name = QString("part-%1.wav").arg(i);
        files << generate_audio(media, p);
    }
    auto bus = std::make_shared<EventBus>(100000);
    Seen seen;
    seen.watch(*bus);
    AppContext ctx("web", bus, 0.0);
    if (!wait_until([&] { return seen.loads >= 5; })) return false;
    for (int p = 0; p < PLAYLISTS; ++p) {
        post(*bus, T_PLAYLISTS_SERVICE, PL_ADD_PLAYLIST, {QString("Book %1").arg(p)});
        if (!wait_until([&] { return seen.playlists > p; })) return false;
        QVariantList paths;
        for (int t = 0; t < TRACKS_PER_PLAYLIST; ++t) paths << files[t % files.size()];
        post(*bus, T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, {qlonglong(seen.last_pid), paths});
        if (!wait_until([&] { return seen.added > p; })) return false;
    }
    for (int b = 0; b < BOOKMARKS; ++b)
        post(*bus, T_BOOKMARKS_SERVICE, BM_CREATE,
             {QVariantMap{{"playlist_id", 1}, {"track_id", b + 1}, {"position", 0.5},
                          {"track_metadata", QVariantMap{{"title", QString("Part %1").arg(b)}, {"path", files[b % 20]}}}}});
    if (!wait_until([&] { return seen.bookmarks >= BOOKMARKS; })) return false;
    // Let the scanner read the files before the quit stores what it found.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return ctx.shutdown_gracefully(30.0);
}

struct Window {
    double cpu = 0.0;
    int rounds = 0;
};

// One start on the library: the chapter plays, then the window is measured.
std::optional<Window> play_window(const QString& chapter, double period) {
    auto bus = std::make_shared<EventBus>(100000);
    Seen seen;
    seen.watch(*bus);
    AppContext ctx("web", bus, period);
    if (!wait_until([&] { return seen.loads >= 5; })) return std::nullopt;
    post(*bus, T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, {qlonglong(0), QVariantList{chapter}});
    if (!wait_until([&] { return seen.added >= 1; })) return std::nullopt;
    post(*bus, T_PLAYBACK, PB_CMD_PLAY_SELECTED, {qlonglong(0), qlonglong(seen.last_tid)});
    if (!wait_until([&] { return seen.playing.load(); })) return std::nullopt;
    // Start-up work (the import, the first row lookup) is not part of the window.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Window w;
    const int rounds0 = seen.rounds;
    const double c0 = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(WINDOW_SEC));
    w.cpu = cpu_seconds() - c0;
    w.rounds = seen.rounds - rounds0;
    if (!seen.playing) return std::nullopt;
    ctx.shutdown_gracefully(30.0);
    return w;
}

void BM_PeriodicSaveWhilePlaying(benchmark::State& state) {
    static PrivateHome home;
    bench::ensure_core_app("autosave_bench");
    if (!test::PulseSink::use_in_this_process()) test::AlsaFileSink::install();

    QTemporaryDir media;
    std::filesystem::remove(UserDirectories::DATA::STORAGE_PATH());
    if (!build_library(media.path())) {
        state.SkipWithError("the library was not built");
        return;
    }
    AudioParams p;
    p.seconds = 120.0;
    p.file_name = "chapter.wav";
    const QString chapter = generate_audio(media.path(), p);
    for (auto _ : state) {
        const auto base = play_window(chapter, 0.0);
        const auto saving = play_window(chapter, FAST_PERIOD_SEC);
        if (!base || !saving || saving->rounds == 0) {
            state.SkipWithError("playback or the saves did not run");
            return;
        }
        const double round = std::max(0.0, saving->cpu - base->cpu) / saving->rounds;
        state.counters["round_cpu_ms"] = round * 1000.0;
        state.counters["core_share_at_30s_pct"] = round / AppContext::DEFAULT_SAVE_PERIOD_SEC * 100.0;
        state.counters["rounds"] = saving->rounds;
        state.counters["baseline_cpu_s"] = base->cpu;
        state.counters["saving_cpu_s"] = saving->cpu;
    }
}
BENCHMARK(BM_PeriodicSaveWhilePlaying)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vantoli
