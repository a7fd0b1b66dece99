// Downloading a 256 MiB body from the loopback test server: the program's HTTP client (pull-style
// reads of 64 KiB, as the media cache reads) against plain libcurl writing to a null sink. The
// plain download is the yardstick for anything built on the client, the media cache included.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/test_http_server.h"
#include "vantoli/backend/cache/http_client.h"
#include "vantoli/backend/cache/media_cache_service.h"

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

void BM_HttpClientToNull(benchmark::State& state) {
    const std::string url = server().url("/big.mp3");
    std::vector<char> buf(65536);
    for (auto _ : state) {
        HttpRequest req(url);
        auto r = HttpResponse::open(req);
        std::int64_t got = 0;
        while (const std::size_t n = r->read(buf.data(), buf.size())) got += std::int64_t(n);
        if (got != kBodyBytes) state.SkipWithError("client download failed");
    }
    state.SetBytesProcessed(state.iterations() * kBodyBytes);
}
BENCHMARK(BM_HttpClientToNull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same body in byte-range requests of 4 MiB (or 16 MiB), one request per span as the media
// cache fetches; the client keeps the connection between spans, plain libcurl below does not.
void BM_HttpClientRangeSpansToNull(benchmark::State& state) {
    const std::string url = server().url("/big.mp3");
    const std::int64_t span = state.range(0);
    std::vector<char> buf(65536);
    for (auto _ : state) {
        std::int64_t got = 0;
        for (std::int64_t first = 0; first < kBodyBytes; first += span) {
            const std::int64_t last = std::min(kBodyBytes, first + span) - 1;
            HttpRequest req(url);
            req.add_header("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
            auto r = HttpResponse::open(req);
            while (const std::size_t n = r->read(buf.data(), buf.size())) got += std::int64_t(n);
        }
        if (got != kBodyBytes) state.SkipWithError("range download failed");
    }
    state.SetBytesProcessed(state.iterations() * kBodyBytes);
}
BENCHMARK(BM_HttpClientRangeSpansToNull)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

void BM_PlainLibcurlRangeSpansToNull(benchmark::State& state) {
    const std::string url = server().url("/big.mp3");
    const std::int64_t span = state.range(0);
    for (auto _ : state) {
        std::int64_t got = 0;
        for (std::int64_t first = 0; first < kBodyBytes; first += span) {
            const std::int64_t last = std::min(kBodyBytes, first + span) - 1;
            CURL* e = curl_easy_init();
            curl_easy_setopt(e, CURLOPT_URL, url.c_str());
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &null_sink);
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
            const std::string range = std::to_string(first) + "-" + std::to_string(last);
            curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
            curl_easy_perform(e);
            curl_easy_cleanup(e);
        }
        if (got != kBodyBytes) state.SkipWithError("range download failed");
    }
    state.SetBytesProcessed(state.iterations() * kBodyBytes);
}
BENCHMARK(BM_PlainLibcurlRangeSpansToNull)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// One request for one byte: the fixed cost of a request.
void BM_PlainLibcurlOneByte(benchmark::State& state) {
    const std::string url = server().url("/big.mp3");
    for (auto _ : state) {
        std::int64_t got = 0;
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &null_sink);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
        curl_easy_setopt(e, CURLOPT_RANGE, "0-0");
        curl_easy_perform(e);
        curl_easy_cleanup(e);
    }
}
BENCHMARK(BM_PlainLibcurlOneByte)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HttpClientOneByte(benchmark::State& state) {
    const std::string url = server().url("/big.mp3");
    for (auto _ : state) {
        HttpRequest req(url);
        req.add_header("Range", "bytes=0-0");
        auto r = HttpResponse::open(req);
        char b[10];
        while (r->read(b, 10)) {
        }
    }
}
BENCHMARK(BM_HttpClientOneByte)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The media cache on the same file: the full fetch to a destination, and the fill of the data
// image alone, measured beside the plain download above.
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

std::size_t to_file(char* p, std::size_t s, std::size_t n, void* ud) {
    return std::fwrite(p, s, n, static_cast<FILE*>(ud)) * s;
}

// Plain libcurl writing the body to a file; `durable` syncs it to the disk before closing, as
// any write that must survive a power cut does.
bool curl_to_file(const std::string& url, const std::filesystem::path& path, bool durable) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &to_file);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, f);
    const CURLcode rc = curl_easy_perform(e);
    curl_easy_cleanup(e);
    bool ok = rc == CURLE_OK && std::fflush(f) == 0;
    if (durable) ok = ok && ::fsync(fileno(f)) == 0;
    return std::fclose(f) == 0 && ok;
}

// The materialisation beside plain libcurl writing the same body to a file, in turns in one run:
// wall-clock medians of each and their ratios, to the plain write and to the plain durable write
// (the materialised copy is synced to the disk before it replaces the destination).
void BM_MaterializeAgainstLibcurlToFile(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const std::string url = server().url("/big.mp3");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<double> plain, durable, mine;
    for (auto _ : state) {
        QTemporaryDir tmp;
        const std::filesystem::path base = tmp.path().toStdString();
        auto t = Clock::now();
        if (!curl_to_file(url, base / "plain.mp3", false)) state.SkipWithError("plain download failed");
        plain.push_back(std::chrono::duration<double>(Clock::now() - t).count());
        std::filesystem::remove(base / "plain.mp3");

        t = Clock::now();
        if (!curl_to_file(url, base / "durable.mp3", true)) state.SkipWithError("plain download failed");
        durable.push_back(std::chrono::duration<double>(Clock::now() - t).count());
        std::filesystem::remove(base / "durable.mp3");

        MediaCacheService svc;
        MaterializeOptions mo;
        mo.cache_dir = base / "cache";
        t = Clock::now();
        const auto dest = svc.materialize(url, base / "out" / "big.mp3", mo);
        const double m = std::chrono::duration<double>(Clock::now() - t).count();
        mine.push_back(m);
        state.SetIterationTime(m);
        if (std::filesystem::file_size(dest) != std::uintmax_t(kBodyBytes))
            state.SkipWithError("materialized copy has the wrong size");
        svc.close();
    }
    const double p = bench::median_of(plain), d = bench::median_of(durable), m = bench::median_of(mine);
    state.counters["libcurl_file_ms"] = p * 1e3;
    state.counters["libcurl_fsync_ms"] = d * 1e3;
    state.counters["ratio_to_file"] = m / p;
    state.counters["ratio_to_fsync"] = m / d;
}
BENCHMARK(BM_MaterializeAgainstLibcurlToFile)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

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
