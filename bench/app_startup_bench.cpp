// Start-up with an empty profile, up to the five state loads answered: in-process (building the
// application context) and as a whole program (process start to its ready line).
#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "bench_process.h"
#include "support/private_home.h"
#include "vantoli/app/app_context.h"
#include "vantoli/app/app_paths.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/event.h"

namespace vantoli {

namespace {

// The benchmark never touches the real profile: a private home is set before any path is used.
using test::PrivateHome;
PrivateHome g_home;

}  // namespace

static void BM_AppContextToFiveLoadsAnswered(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(USER_DATA_DIR());
        auto bus = std::make_shared<EventBus>();
        std::atomic<int> loaded{0};
        Event all_loaded;
        bus->subscribe(T_STORAGE, [&](const BusMessagePtr& m) {
            if (m->opcode == STE_BLOB_LOADED && ++loaded == 5) all_loaded.set();
        });
        state.ResumeTiming();

        AppContext ctx("qt", bus);
        if (!all_loaded.wait_for(10.0)) state.SkipWithError("the five loads were not answered");

        state.PauseTiming();
        ctx.shutdown_gracefully(0.1);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AppContextToFiveLoadsAnswered)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef VANTOLI_TEST_BIN_DIR
static void BM_ProgramStartToReady(benchmark::State& state) {
    for (auto _ : state) {
        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_DATA_HOME", home.path() + "/.local/share");
        env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        env.insert("XDG_CACHE_HOME", home.path() + "/.cache");
        QProcess proc;
        proc.setProcessEnvironment(env);
        QElapsedTimer t;
        t.start();
        proc.start(VANTOLI_TEST_BIN_DIR "/vantoli", {});
        QByteArray out;
        while (!out.contains("not available yet") && proc.waitForReadyRead(10000)) out += proc.readAllStandardOutput();
        state.SetIterationTime(static_cast<double>(t.nsecsElapsed()) / 1e9);
        bench::terminate(proc);
        proc.waitForFinished(10000);
    }
}
BENCHMARK(BM_ProgramStartToReady)->Unit(benchmark::kMillisecond)->UseManualTime();
#endif

}  // namespace vantoli
