// How soon the media cache lets go when it is told to stop, from the loopback test server:
// - a lease closed while its session's request waits on a server that never answers,
// - a lease closed while its session's download is stalled half-way through a body,
// - a background fill cancelled while it retries a server that keeps failing,
// - the whole service closed with two fills downloading.
// Each should take a few milliseconds, far below the session's 1 s join and the requests'
// time-outs (set to a minute here, so a stop that waits for them shows at once).
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/test_http_server.h"
#include "vantoli/backend/cache/media_cache_service.h"

namespace vantoli {
namespace {

constexpr std::int64_t kChunk = 131072;
constexpr std::int64_t kSize = 10 * kChunk;

TestHttpServer& server() {
    static std::unique_ptr<TestHttpServer> s = [] {
        auto srv = std::make_unique<TestHttpServer>();
        TestHttpRoute silent;
        silent.body = TestHttpServer::pattern_bytes(std::size_t(kSize), 5);
        silent.silent = true;
        srv->serve("/silent.mp3", silent);
        TestHttpRoute stall;
        stall.body = silent.body;
        stall.stall_after = kChunk + 100;
        srv->serve("/stall.mp3", stall);
        TestHttpRoute broken;
        broken.status = 503;
        srv->serve("/broken.mp3", broken);
        TestHttpRoute slow;
        slow.body = TestHttpServer::pattern_bytes(std::size_t(40 * kChunk), 6);
        slow.bytes_per_second = 256 * 1024;
        srv->serve("/slow.mp3", slow);
        return srv;
    }();
    return *s;
}

// Closes a lease while a foreground wait is served by a request that `asked` reports in flight.
void close_with_request_in_flight(benchmark::State& state, const std::string& path,
                                  bool wait_for_first_chunk) {
    const std::string url = server().url(path);
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir tmp;
        MediaCacheService svc;
        MediaCacheOpenOptions o;
        o.cache_dir = std::filesystem::path(tmp.path().toStdString()) / "cache";
        o.known_size = kSize;
        o.timeout_sec = 60.0;
        auto lease = svc.open(url, o);
        const int before = server().request_count(path);
        auto waiting = std::async(std::launch::async, [&] {
            try {
                lease->ensure_range(0, 5 * kChunk);
            } catch (const std::exception&) {
                // The close ends the wait; that is what is measured.
            }
        });
        while (server().request_count(path) == before ||
               (wait_for_first_chunk && lease->status().completed_chunks == 0))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.ResumeTiming();
        lease->close();
        state.PauseTiming();
        waiting.get();
        svc.close();
        state.ResumeTiming();
    }
}

void BM_CloseWhileTheAnswerIsAwaited(benchmark::State& state) {
    close_with_request_in_flight(state, "/silent.mp3", false);
}
BENCHMARK(BM_CloseWhileTheAnswerIsAwaited)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_CloseWhileTheBodyStalls(benchmark::State& state) {
    close_with_request_in_flight(state, "/stall.mp3", true);
}
BENCHMARK(BM_CloseWhileTheBodyStalls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_CancelAFillThatRetries(benchmark::State& state) {
    const std::string url = server().url("/broken.mp3");
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir tmp;
        MediaCacheService svc;
        BackgroundFillOptions fo;
        fo.cache_dir = std::filesystem::path(tmp.path().toStdString()) / "cache";
        fo.known_size = kSize;
        fo.timeout_sec = 60.0;
        auto task = svc.start_background_fill(url, fo);
        while (!task->error()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.ResumeTiming();
        task->cancel(0.0);
        task->wait();
        state.PauseTiming();
        svc.close();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CancelAFillThatRetries)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_CloseTheServiceWithFillsRunning(benchmark::State& state) {
    const std::string url = server().url("/slow.mp3");
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir tmp;
        MediaCacheService svc;
        BackgroundFillOptions fo;
        fo.cache_dir = std::filesystem::path(tmp.path().toStdString()) / "cache";
        fo.timeout_sec = 60.0;
        auto a = svc.start_background_fill(url, fo);
        auto b = svc.start_background_fill(url, fo);
        while (svc.status(url, fo.cache_dir).completed_chunks == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.ResumeTiming();
        svc.close();
        state.PauseTiming();
        if (!a->is_done() || !b->is_done()) state.SkipWithError("a fill outlived the close");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CloseTheServiceWithFillsRunning)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace vantoli
