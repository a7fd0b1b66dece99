// Sequential reading of a fully cached 32 MiB file in 64 KiB reads (FFmpeg's buffer size):
// through CachedHttpRangeReader against plain reads of the cache's data image. The reader should
// run at least at half the speed of the plain reads.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "support/test_http_server.h"
#include "vantoli/backend/cache/media_cache_reader.h"

namespace vantoli {
namespace {

constexpr std::int64_t kBytes = 32LL * 1024 * 1024;
constexpr std::int64_t kRead = 64 * 1024;

struct Fixture {
    TestHttpServer srv;
    QTemporaryDir tmp;
    MediaCacheService svc;
    std::filesystem::path data;
    CachedHttpRangeReaderOptions opts;
    Fixture() {
        srv.serve_bytes("/book.mp3", TestHttpServer::pattern_bytes(std::size_t(kBytes), 3));
        opts.cache_dir = std::filesystem::path(tmp.path().toStdString()) / "cache";
        opts.prefetch = false;
        CachedHttpRangeReader r(srv.url("/book.mp3"), svc, opts);
        r.ensure_range(0, r.size());
        data = r.data_path();
    }
};

Fixture& fixture() {
    static auto* f = new Fixture();
    return *f;
}

void BM_ReaderSequential(benchmark::State& state) {
    Fixture& f = fixture();
    CachedHttpRangeReader r(f.srv.url("/book.mp3"), f.svc, f.opts);
    std::vector<std::uint8_t> buf(kRead);
    for (auto _ : state) {
        r.seek(0);
        std::int64_t total = 0, n = 0;
        while ((n = r.read(buf.data(), kRead)) > 0) total += n;
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_ReaderSequential)->Unit(benchmark::kMillisecond);

void BM_DataImageSequential(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<std::uint8_t> buf(kRead);
    for (auto _ : state) {
        const int fd = ::open(f.data.c_str(), O_RDONLY | O_CLOEXEC);
        std::int64_t total = 0;
        ssize_t n = 0;
        while ((n = ::read(fd, buf.data(), kRead)) > 0) total += n;
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_DataImageSequential)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantoli
