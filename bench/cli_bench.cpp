// Command-line launch: the hand-over from a second start to the running instance's bus, and the
// intake of a large folder tree beside a plain sorted walk of the same tree.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/services/cli/cli_launch_service.h"

namespace vantoli {
namespace {

// The benchmark never touches the real home folder: the socket and its folder live in a
// temporary one.
struct PrivateHome {
    QTemporaryDir dir{QDir::tempPath() + "/vantoli-bench-home-XXXXXX"};
    PrivateHome() { ::setenv("HOME", dir.path().toUtf8().constData(), 1); }
};
PrivateHome& private_home() {
    static PrivateHome home;
    return home;
}

// Counts CLI_CMD_APPLY deliveries and lets the sender wait for the next one.
struct ApplyCounter {
    std::mutex m;
    std::condition_variable cv;
    long long seen = 0;
    void wait_beyond(long long n) {
        std::unique_lock g(m);
        cv.wait(g, [&] { return seen > n; });
    }
};

void BM_IpcHandOver(benchmark::State& state) {
    private_home();
    auto bus = std::make_shared<EventBus>();
    auto counter = std::make_shared<ApplyCounter>();
    bus->subscribe(T_CLI, [counter](const BusMessagePtr& m) {
        if (m->opcode != CLI_CMD_APPLY) return;
        std::lock_guard g(counter->m);
        ++counter->seen;
        counter->cv.notify_all();
    });
    // Only the server: requests are counted on arrival, not carried on into a workflow.
    CliLaunchService service(bus, nullptr, true);
    if (!service.wait_ipc_settled(10.0) || service.ipc_state() != CliLaunchService::IpcState::Listening) {
        state.SkipWithError("the server does not listen");
        return;
    }
    QStringList paths;
    for (int i = 0; i < state.range(0); ++i) paths << QString("/bench/book/%1.mp3").arg(i, 5, 10, QChar('0'));
    for (auto _ : state) {
        long long before;
        {
            std::lock_guard g(counter->m);
            before = counter->seen;
        }
        if (!try_send_ipc("add_to_active_playlist_and_play", paths)) {
            state.SkipWithError("not delivered");
            return;
        }
        counter->wait_beyond(before);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IpcHandOver)->Arg(1)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 folders of 100 files, a fifth of them not media.
const QString& tree_root() {
    static QTemporaryDir dir(QDir::tempPath() + "/vantoli-bench-tree-XXXXXX");
    static const QString root = [] {
        private_home();
        const QString r = dir.path();
        for (int d = 0; d < 200; ++d) {
            const QString dir = r + QString("/Disc %1/part").arg(d);
            QDir().mkpath(dir);
            for (int f = 0; f < 100; ++f) {
                QFile file(dir + QString("/%1.%2").arg(f, 3, 10, QChar('0')).arg(f % 5 ? "mp3" : "txt"));
                file.open(QIODevice::WriteOnly);
            }
        }
        return r;
    }();
    return root;
}

void BM_FolderIntake(benchmark::State& state) {
    const QString root = tree_root();
    for (auto _ : state) {
        const QStringList out = _expand_folders_to_media(_normalize_paths({root}));
        benchmark::DoNotOptimize(out.size());
    }
}
BENCHMARK(BM_FolderIntake)->Unit(benchmark::kMillisecond);

// The bus while launch requests for the 20,000-file tree are taken: how long a message posted
// right after each request waits for its delivery. The walk runs on the launch service's own
// worker, so this stays what an idle bus gives, not the walk's time.
void BM_BusProbeDuringFolderIntake(benchmark::State& state) {
    const QString root = tree_root();
    auto bus = std::make_shared<EventBus>();
    auto probe = std::make_shared<ApplyCounter>();
    constexpr std::int64_t PROBE_TARGET = 77777;
    bus->subscribe(PROBE_TARGET, [probe](const BusMessagePtr&) {
        std::lock_guard g(probe->m);
        ++probe->seen;
        probe->cv.notify_all();
    });
    CliLaunchService service(bus, nullptr, false);
    for (auto _ : state) {
        long long before;
        {
            std::lock_guard g(probe->m);
            before = probe->seen;
        }
        bus->post(BusMessage(T_CLI, CLI_CMD_APPLY, QVariantList{"play_file", QVariantList{root}}));
        const auto t0 = std::chrono::steady_clock::now();
        bus->post(BusMessage(PROBE_TARGET, 1));
        probe->wait_beyond(before);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
}
BENCHMARK(BM_BusProbeDuringFolderIntake)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The reference: a plain recursive walk that sorts the names of each folder.
void plain_walk(const std::filesystem::path& dir, std::vector<std::string>& out) {
    std::vector<std::filesystem::path> files, dirs;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        (e.is_directory() ? dirs : files).push_back(e.path());
    std::sort(files.begin(), files.end());
    std::sort(dirs.begin(), dirs.end());
    for (const auto& f : files) out.push_back(f.string());
    for (const auto& d : dirs) plain_walk(d, out);
}

void BM_PlainSortedWalk(benchmark::State& state) {
    const std::filesystem::path root = tree_root().toStdString();
    for (auto _ : state) {
        std::vector<std::string> out;
        plain_walk(root, out);
        benchmark::DoNotOptimize(out.size());
    }
}
BENCHMARK(BM_PlainSortedWalk)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantoli
