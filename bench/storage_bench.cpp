// The state file with 20 MB of blobs: encoding and the atomic write, and loading it back.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <random>

#include "vantoli/services/storage/binary_store.h"
#include "vantoli/services/storage/storage_service.h"

namespace vantoli {

namespace bs = binary_store;

// Five blobs, 20 MB in all, half of each random and half repeated text, so the compression
// works on something like real state.
static bs::Store twenty_megabytes() {
    std::mt19937 rng(7);
    bs::Store store;
    for (int key = 1; key <= 5; ++key) {
        QByteArray blob(4 * 1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < blob.size() / 2; ++i) blob[i] = static_cast<char>(rng());
        const QByteArray text = "{\"path\": \"/home/listener/books/chapter.mp3\", \"position\": 1234.5}, ";
        for (qsizetype i = blob.size() / 2; i < blob.size(); ++i) blob[i] = text[i % text.size()];
        store[key] = blob;
    }
    return store;
}

static void BM_SaveStateFile20MB(benchmark::State& state) {
    QTemporaryDir tmp;
    const std::filesystem::path path = (tmp.path() + "/data/state.bin").toStdString();
    const bs::Store store = twenty_megabytes();
    for (auto _ : state) bs::save_store(path, store);
    state.SetBytesProcessed(state.iterations() * 20 * 1024 * 1024);
}
BENCHMARK(BM_SaveStateFile20MB)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_LoadStateFile20MB(benchmark::State& state) {
    QTemporaryDir tmp;
    const std::filesystem::path path = (tmp.path() + "/data/state.bin").toStdString();
    bs::save_store(path, twenty_megabytes());
    for (auto _ : state) benchmark::DoNotOptimize(bs::load_store(path));
    state.SetBytesProcessed(state.iterations() * 20 * 1024 * 1024);
}
BENCHMARK(BM_LoadStateFile20MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// One key saved through the service: the whole file is read, changed and rewritten.
static void BM_WriteOneBlobInto20MBFile(benchmark::State& state) {
    QTemporaryDir tmp;
    const QString path = tmp.path() + "/data/state.bin";
    bs::save_store(path.toStdString(), twenty_megabytes());
    StorageService svc(path);
    const QByteArray small(4096, 'b');
    for (auto _ : state) svc.write_blob(2, small);
}
BENCHMARK(BM_WriteOneBlobInto20MBFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace vantoli
