// The effects path's costs.
//
// Chain: ten gain plug-ins in one native chain over one hour of stereo 48 kHz audio in 512-frame
// blocks (a 10 s buffer cycled), beside a plain loop that calls the same plug-ins' processReplacing
// on the same blocks; counters give both CPU times and their ratio (asked: at most 1.2).
//
// Scan: a scan of 50 test plug-ins, each probed in a fresh start of the program, beside fresh
// starts of the program that run an empty child task; counters give the time per probe, per empty
// start, and their ratio (asked: at most 1.5). Warm cache: the scanner's constructor reading the
// cache of those 50 (asked: within 10 ms).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "bench_support.h"
#include "support/vst_fixtures.h"
#include "vantoli/backend/vst/vst_chain.h"
#include "vantoli/services/vst/vst_scan.h"

namespace {

using namespace vantoli;
namespace fs = std::filesystem;

constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr int kPlugins = 10;
constexpr long kHourBlocks = 3600L * kRate / kBlock;
constexpr long kBufferBlocks = 10L * kRate / kBlock;

void BM_ChainAgainstPlainLoop(benchmark::State& state) {
    QTemporaryDir dir;
    const std::string gain = test::copy_vst_fixture("vst_gain", dir.path());
    std::vector<std::shared_ptr<Hostling>> plugins;
    for (int i = 0; i < kPlugins; ++i) {
        auto h = std::make_shared<Hostling>();
        h->load(gain, kRate, kBlock);
        h->set_param(0, 0.999f, true);
        plugins.push_back(h);
    }
    VstChain chain;
    chain.build(plugins, 2);
    auto* entry = reinterpret_cast<EffectsChainRT*>(chain.rt_ptr());

    // Ten seconds of a tone, planar, cycled through.
    std::vector<float> left(kBufferBlocks * kBlock), right(kBufferBlocks * kBlock);
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = right[i] = 0.5f * std::sin(0.06f * static_cast<float>(i));
    std::vector<float> a(2 * kBlock), b(2 * kBlock);

    double chain_cpu = 0, plain_cpu = 0;
    for (auto _ : state) {
        // The chain, in place on a copy of each block, as the output callback gives it.
        double t0 = bench::thread_cpu_seconds();
        for (long k = 0; k < kHourBlocks; ++k) {
            const std::size_t off = static_cast<std::size_t>(k % kBufferBlocks) * kBlock;
            std::copy_n(left.data() + off, kBlock, a.data());
            std::copy_n(right.data() + off, kBlock, a.data() + kBlock);
            float* const ch[2] = {a.data(), a.data() + kBlock};
            entry->process(entry, ch, 2, kBlock);
            benchmark::DoNotOptimize(a.data());
        }
        chain_cpu += bench::thread_cpu_seconds() - t0;

        // The plain loop: the same plug-ins' processReplacing, one after the other, ping-ponging
        // between two buffers.
        t0 = bench::thread_cpu_seconds();
        for (long k = 0; k < kHourBlocks; ++k) {
            const std::size_t off = static_cast<std::size_t>(k % kBufferBlocks) * kBlock;
            std::copy_n(left.data() + off, kBlock, a.data());
            std::copy_n(right.data() + off, kBlock, a.data() + kBlock);
            float* src = a.data();
            float* dst = b.data();
            for (const auto& p : plugins) {
                AEffect* e = reinterpret_cast<PluginRT*>(p->rt_ptr())->effect;
                float* in[2] = {src, src + kBlock};
                float* out[2] = {dst, dst + kBlock};
                e->processReplacing(e, in, out, kBlock);
                std::swap(src, dst);
            }
            benchmark::DoNotOptimize(src);
        }
        plain_cpu += bench::thread_cpu_seconds() - t0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["chain_cpu_s"] = chain_cpu / n;
    state.counters["plain_cpu_s"] = plain_cpu / n;
    state.counters["ratio"] = chain_cpu / plain_cpu;
}
BENCHMARK(BM_ChainAgainstPlainLoop)->Iterations(3)->Unit(benchmark::kSecond);

std::string program() { return std::string(VANTOLI_TEST_BIN_DIR) + "/vantoli"; }

// One fresh start of the program running a child task that does nothing ("unknown task").
double empty_start_seconds() {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        ::execl(program().c_str(), program().c_str(), "--vantoli-child-task", "bench-empty", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::waitpid(pid, nullptr, 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

constexpr int kScanPlugins = 50;

void BM_ScanProbeAgainstEmptyStart(benchmark::State& state) {
    QTemporaryDir dir;
    for (int i = 0; i < kScanPlugins; ++i) test::copy_vst_fixture("vst_gain", dir.path(), "p" + std::to_string(i) + ".so");
    const std::string cache = dir.path().toStdString() + "/cache.json";
    double probe = 0, empty = 0, warm = 0;
    for (auto _ : state) {
        double e = 0;
        for (int i = 0; i < kScanPlugins / 2; ++i) e += empty_start_seconds();
        VstScanService scan(VstScanConfig{{dir.path().toStdString()}, cache,
                                          {program(), "--vantoli-child-task", VstScanService::PROBE_TASK}});
        std::mutex m;
        std::condition_variable cv;
        bool over = false;
        std::size_t found = 0;
        const auto t0 = std::chrono::steady_clock::now();
        scan.start({}, [&](const std::vector<OrderedJson>& list) {
            std::lock_guard g(m);
            found = list.size();
            over = true;
            cv.notify_all();
        });
        {
            std::unique_lock g(m);
            cv.wait(g, [&] { return over; });
        }
        probe += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kScanPlugins;
        if (found != kScanPlugins) state.SkipWithError("the scan did not list every plug-in");
        for (int i = 0; i < kScanPlugins / 2; ++i) e += empty_start_seconds();
        empty += e / kScanPlugins;

        const auto w0 = std::chrono::steady_clock::now();
        VstScanService warm_scan(VstScanConfig{{}, cache, {}});
        warm += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        if (warm_scan.get_cached().size() != kScanPlugins) state.SkipWithError("the warm cache is incomplete");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["probe_ms"] = 1000 * probe / n;
    state.counters["empty_start_ms"] = 1000 * empty / n;
    state.counters["ratio"] = probe / empty;
    state.counters["warm_cache_ms"] = 1000 * warm / n;
}
BENCHMARK(BM_ScanProbeAgainstEmptyStart)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
