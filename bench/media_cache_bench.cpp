// Fetching a 256 MiB file from the loopback test server through the media cache (materialize:
// bulk spans into the data image, then one copy to the destination) side by side with a plain
// libcurl download of the same file to a null sink. The cache should stay within 1.3 times the
// plain download's wall time, with memory bounded whatever the file size.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <QTemporaryDir>
#include <filesystem>
#include <memory>
#include <string>

#include "support/test_http_server.h"
#include "vantoli/backend/media_cache_service.h"

namespace vantoli {
namespace {

constexpr std::int64_t kBodyBytes = 256LL * 1024 * 1024;

TestHttpServer& server() {
    static std::unique_ptr<TestHttpServer> s = [] {
        auto srv = std::make_unique<TestHttpServer>();
        srv->serve_bytes("/big.mp3", TestHttpServer::pattern_bytes(std::size_t(kBodyBytes), 42));
        return srv;
    }();
    return *s;
}

std::size_t null_sink(char*, std::size_t size, std::size_t nmemb, void* ud) {
    *static_cast<std::int64_t*>(ud) += std::int64_t(size * nmemb);
    return size * nmemb;
}

void BM_PlainLibcurlToNull(benchmark::State& state) {
    const std::string url = server().url("/big.mp3");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (auto _ : state) {
        std::int64_t got = 0;
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &null_sink);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
        const CURLcode rc = curl_easy_perform(e);
        curl_easy_cleanup(e);
        if (rc != CURLE_OK || got != kBodyBytes) state.SkipWithError("plain download failed");
    }
    state.SetBytesProcessed(state.iterations() * kBodyBytes);
}
BENCHMARK(BM_PlainLibcurlToNull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_MaterializeThroughCache(benchmark::State& state) {
    const std::string url = server().url("/big.mp3");
    for (auto _ : state) {
        state.PauseTiming();
        auto tmp = std::make_unique<QTemporaryDir>();
        const std::filesystem::path base = tmp->path().toStdString();
        MediaCacheService svc;
        MaterializeOptions mo;
        mo.cache_dir = base / "cache";
        state.ResumeTiming();
        const auto dest = svc.materialize(url, base / "out" / "big.mp3", mo);
        state.PauseTiming();
        if (std::filesystem::file_size(dest) != std::uintmax_t(kBodyBytes))
            state.SkipWithError("materialized copy has the wrong size");
        svc.close();
        tmp.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kBodyBytes);
}
BENCHMARK(BM_MaterializeThroughCache)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The download into the data image alone, without the copy to a destination.
void BM_CacheFillOnly(benchmark::State& state) {
    const std::string url = server().url("/big.mp3");
    for (auto _ : state) {
        state.PauseTiming();
        auto tmp = std::make_unique<QTemporaryDir>();
        const std::filesystem::path base = tmp->path().toStdString();
        MediaCacheService svc;
        MediaCacheOpenOptions oo;
        oo.cache_dir = base / "cache";
        state.ResumeTiming();
        auto lease = svc.open(url, oo);
        MediaCacheRangeOptions ro;
        ro.priority = MediaCachePriority::BULK;
        lease->ensure_range(0, lease->size(), ro);
        state.PauseTiming();
        if (!lease->status().complete) state.SkipWithError("cache fill incomplete");
        lease->close();
        svc.close();
        tmp.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kBodyBytes);
}
BENCHMARK(BM_CacheFillOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace vantoli
