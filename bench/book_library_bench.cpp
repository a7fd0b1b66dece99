// The book library against plain libcurl in the same run, from the loopback test server:
// - a book of 20 chapters downloaded chapter by chapter, on the direct road (extensionless
//   addresses) and through the media cache (".mp3" addresses: the body goes to the cache's image
//   and is copied from there), beside libcurl writing the same files, and beside libcurl writing
//   them and syncing each to the disk as the program's atomic writer does ("_fsync" ratios);
//   with the growth of the resident memory while it runs, for chapters of 20 MB and of 2 MB;
// - a forced refresh of a catalogue of 5,000 books beside libcurl fetching it plus one parse,
//   and the snapshot of that catalogue; "with_free" adds the time until the replaced catalogue
//   has been freed in the background.
// Counters: seconds of each, the ratios to libcurl, and the peak memory growth in MiB.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_http_server.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/cache/media_cache_store.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/book_library/book_library_service.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both books and both plain loops use this count, so every road moves the same bytes: at 20 MB a
// chapter, 400 MB each.
constexpr int kChapters = 20;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The second number of statm is the resident size in pages, hence the multiplication: with pages
// of 4096 bytes, 25600 of them are 100 MiB. A file that cannot be opened or parsed gives 0.
std::int64_t resident_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return std::int64_t(resident) * sysconf(_SC_PAGESIZE);
}

// Samples the resident memory while it lives; reports the largest growth over the start.
class PeakMemory {
public:
    // The peak starts at the base, so the growth is never negative. The thread is started in the
    // body, once all members are initialised, because it reads _stop and _peak at once.
    PeakMemory() : _base(resident_bytes()), _peak(_base) {
        _thread = std::thread([this] {
            while (!_stop) {
                // The type is spelled out because an atomic and a plain integer would not deduce
                // to one. Reading and then storing in two steps is enough while this thread is the
                // only writer.
                _peak = std::max<std::int64_t>(_peak, resident_bytes());
                // A rise and fall that fits between two samples goes unseen; a shorter pause would
                // take more processor time from the download being measured.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // Joins on the early ways out too: destroying a std::thread that is still joinable ends the
    // process.
    ~PeakMemory() { finish(); }
    double growth_mib() {
        // Sampling ends before the peak is read, so the figure is final and a second call returns
        // the same one.
        finish();
        return double(_peak - _base) / (1024.0 * 1024.0);
    }

private:
    void finish() {
        _stop = true;
        // The joinable test lets growth_mib() and the destructor both come here; the second call
        // finds nothing to join.
        if (_thread.joinable()) _thread.join();
    }
    std::int64_t _base;
    std::atomic<std::int64_t> _peak;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// fwrite counts items, so the product turns them into bytes. libcurl takes any count other than
// the one it passed as a write error: 10000 written of 16384 makes the transfer fail, and curl_get
// returns false.
std::size_t to_file(char* p, std::size_t s, std::size_t n, void* ud) {
    return std::fwrite(p, s, n, static_cast<FILE*>(ud)) * s;
}

// The data has no terminating zero, so its length must be passed on.
std::size_t to_string(char* p, std::size_t s, std::size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
}

// Makes a new handle for each call, so no connection is carried over from one chapter to the next.
// True means that the transfer completed; the HTTP status is not looked at.
bool curl_get(const std::string& url, CURLoption write_data_opt, void* write_data,
              curl_write_callback write_fn) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals, which act on the whole process while other threads run in
    // it.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);  // as large as the program's client asks
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_fn);
    curl_easy_setopt(e, write_data_opt, write_data);
    const CURLcode rc = curl_easy_perform(e);
    curl_easy_cleanup(e);
    return rc == CURLE_OK;
}

// Waits for one of the given opcodes from a service's publish function.
class Ends {
public:
    // The returned function keeps a pointer to this object, which must therefore outlive the last
    // call to it.
    PublishFn fn() {
        return [this](std::int64_t, std::int64_t opcode, const QVariant&, std::int64_t) {
            // A failed or cancelled download counts as an end too, so wait() returns at once
            // instead of running into its time limit.
            if (opcode != BLE_BOOK_DOWNLOAD_DONE && opcode != BLE_BOOK_DOWNLOAD_FAILED &&
                opcode != BLE_BOOK_DOWNLOAD_CANCELED)
                return;
            std::lock_guard g(_m);
            _last = opcode;
            ++_count;
            _cv.notify_all();
        };
    }
    // The count runs on and is never reset: the first download is awaited with 1, the second with
    // 2. False means that the time ran out or that the latest end was not a completed download.
    bool wait(int n) {
        std::unique_lock g(_m);
        // The condition is tested before sleeping, so an end published before this call is not
        // missed.
        _cv.wait_for(g, std::chrono::minutes(10), [&] { return _count >= n; });
        return _count >= n && _last == BLE_BOOK_DOWNLOAD_DONE;
    }

private:
    std::mutex _m;
    std::condition_variable _cv;
    int _count = 0;
    std::int64_t _last = 0;
};

void BM_BookDownloadAgainstLibcurl(benchmark::State& state) {
    // Decimal megabytes, so 20 is 20,000,000 bytes, while the memory counters are in MiB.
    const std::int64_t chapter_bytes = state.range(0) * 1000 * 1000;
    QTemporaryDir tmp;
    const fs::path root = tmp.path().toStdString();
    const fs::path source = root / "chapter.bin";
    {
        // The scope frees the body before anything is measured; the server is given the file's
        // path. The temporary stream closes at the end of its statement, so the file is complete
        // by then.
        const QByteArray body = TestHttpServer::pattern_bytes(std::size_t(chapter_bytes), 77);
        std::ofstream(source, std::ios::binary).write(body.constData(), body.size());
    }
    TestHttpServer srv;
    nlohmann::ordered_json direct = nlohmann::ordered_json::array();
    nlohmann::ordered_json cached = nlohmann::ordered_json::array();
    std::vector<std::string> plain_urls;
    for (int i = 1; i <= kChapters; ++i) {
        const std::string n = std::to_string(i);
        srv.serve_file("/d/" + n, source.string());
        srv.serve_file("/c/" + n + ".mp3", source.string());
        // Every inner pair begins with a string, so the JSON library builds an object from the
        // list, not an array of arrays.
        direct.push_back({{"title", "Chapter " + n}, {"url", srv.url("/d/" + n)}});
        cached.push_back({{"title", "Chapter " + n}, {"url", srv.url("/c/" + n + ".mp3")}});
        plain_urls.push_back(srv.url("/d/" + n));
    }
    nlohmann::ordered_json books = nlohmann::ordered_json::array();
    books.push_back({{"id", "direct"}, {"title", "Direct"}, {"chapters", direct}});
    books.push_back({{"id", "cached"}, {"title", "Cached"}, {"chapters", cached}});
    fs::create_directories(root / "data");
    std::ofstream(root / "data/books_db.json") << books.dump();
    // Done up front, since the first curl_easy_init would otherwise do it inside the timed part.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    double curl_total = 0, curl_sync_total = 0, direct_total = 0, cache_total = 0, direct_peak = 0, cache_peak = 0;
    int round = 0;
    for (auto _ : state) {
        ++round;
        const fs::path out = root / ("out" + std::to_string(round));
        fs::create_directories(out / "curl");
        auto t = Clock::now();
        for (int i = 0; i < kChapters; ++i) {
            FILE* f = std::fopen((out / "curl" / std::to_string(i)).c_str(), "wb");
            const bool ok = curl_get(plain_urls[std::size_t(i)], CURLOPT_WRITEDATA, f, &to_file);
            std::fclose(f);
            if (!ok) state.SkipWithError("plain download failed");
        }
        const double curl_s = seconds_since(t);
        // The second plain loop must also create its files, not overwrite existing ones. The
        // removal falls between the two timings.
        fs::remove_all(out / "curl");
        fs::create_directories(out / "curl");
        t = Clock::now();
        for (int i = 0; i < kChapters; ++i) {
            FILE* f = std::fopen((out / "curl" / std::to_string(i)).c_str(), "wb");
            bool ok = curl_get(plain_urls[std::size_t(i)], CURLOPT_WRITEDATA, f, &to_file);
            // The flush comes first because fsync sees only what has left the stdio buffer. The
            // transfer's result is tested last, so a failed transfer does not skip the flush.
            ok = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0 && ok;
            std::fclose(f);
            if (!ok) state.SkipWithError("plain durable download failed");
        }
        const double curl_sync_s = seconds_since(t);
        fs::remove_all(out / "curl");

        // The cache directory is new in every round and set before the cache service is made;
        // chapters kept from an earlier round would spare the cached road its download.
        set_default_media_cache_dir(out / "cache");
        auto cache = std::make_shared<MediaCacheService>();
        BookLibraryServiceOptions o;
        o.books_db_file = root / "data/books_db.json";
        o.book_covers_dir = root / "covers";
        o.book_playlists_dir = root / "playlists";
        o.remote_db_url = "http://127.0.0.1:9/none.json";
        // An hour, longer than the two waits of ten minutes below can last together.
        o.startup_refresh_delay_sec = 3600;
        BookLibraryService svc(cache, o);
        if (!svc.wait_catalogue_loaded(60)) state.SkipWithError("the catalogue was not read");
        Ends ends;
        svc.start(ends.fn());

        double direct_s = 0, cache_s = 0;
        {
            // Made before the clock starts, so its first reading is not timed, and anew for each
            // road, so the cached one starts from its own base.
            PeakMemory peak;
            t = Clock::now();
            svc.download_book_to_folder(book_uid_base("direct"), QString::fromStdString((out / "books").string()));
            if (!ends.wait(1)) state.SkipWithError("direct download failed");
            direct_s = seconds_since(t);
            direct_peak = std::max(direct_peak, peak.growth_mib());
        }
        // The cached book goes to the same folder, which must not hold the direct road's files.
        fs::remove_all(out / "books");
        {
            PeakMemory peak;
            t = Clock::now();
            svc.download_book_to_folder(book_uid_base("cached"), QString::fromStdString((out / "books").string()));
            if (!ends.wait(2)) state.SkipWithError("cache download failed");
            cache_s = seconds_since(t);
            cache_peak = std::max(cache_peak, peak.growth_mib());
        }
        // Stopped by hand because `ends` is declared after the service and so destroyed before it.
        // The cache is closed before its directory is removed with the round's folder.
        svc.stop();
        cache->close();
        fs::remove_all(out);
        // The benchmark's own time is the direct road's; the other roads appear only in the
        // counters.
        state.SetIterationTime(direct_s);
        curl_total += curl_s;
        curl_sync_total += curl_sync_s;
        direct_total += direct_s;
        cache_total += cache_s;
    }
    state.counters["libcurl_s"] = curl_total / round;
    state.counters["direct_s"] = direct_total / round;
    state.counters["cache_s"] = cache_total / round;
    // Ratios are taken of the sums over the rounds: 6 s against 4 s gives 1.5.
    state.counters["direct_ratio"] = direct_total / curl_total;
    state.counters["cache_ratio"] = cache_total / curl_total;
    state.counters["libcurl_fsync_s"] = curl_sync_total / round;
    state.counters["direct_ratio_fsync"] = direct_total / curl_sync_total;
    state.counters["cache_ratio_fsync"] = cache_total / curl_sync_total;
    state.counters["direct_peak_MiB"] = direct_peak;
    state.counters["cache_peak_MiB"] = cache_peak;
}
BENCHMARK(BM_BookDownloadAgainstLibcurl)
    ->Arg(20)
    ->Arg(2)
    ->ArgName("chapter_MB")
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ForcedRefreshOf5000Books(benchmark::State& state) {
    QTemporaryDir tmp;
    const fs::path root = tmp.path().toStdString();
    nlohmann::ordered_json books = nlohmann::ordered_json::array();
    for (int i = 0; i < 5000; ++i) {
        nlohmann::ordered_json chapters = nlohmann::ordered_json::array();
        for (int c = 1; c <= 12; ++c)
            chapters.push_back({{"title", "Глава " + std::to_string(c)},
                                {"url", "https://books.example/" + std::to_string(i) + "/" + std::to_string(c) + ".mp3"}});
        books.push_back({{"id", "book-" + std::to_string(i)},
                         {"title", "Книга номер " + std::to_string(i)},
                         {"author", "Author " + std::to_string(i % 700)},
                         {"genres", {"Fiction", "Audio"}},
                         {"description", std::string(400, 'd')},
                         {"cover", "https://books.example/" + std::to_string(i) + "/cover.jpg"},
                         {"reader", "Reader"},
                         {"duration", "10:00:00"},
                         {"page_url", "https://books.example/" + std::to_string(i)},
                         {"chapters", chapters}});
    }
    nlohmann::ordered_json doc = {{"books", books}};
    const std::string text = doc.dump(2);
    TestHttpServer srv;
    srv.serve_bytes("/books_db.json", QByteArray::fromStdString(text));
    curl_global_init(CURL_GLOBAL_DEFAULT);

    BookLibraryServiceOptions o;
    o.books_db_file = root / "data/books_db.json";
    o.book_covers_dir = root / "covers";
    o.book_playlists_dir = root / "playlists";
    o.remote_db_url = QString::fromStdString(srv.url("/books_db.json"));
    // No media cache is passed and start() is not called: this benchmark only loads, refreshes and
    // takes snapshots.
    BookLibraryService svc(nullptr, o);
    if (!svc.wait_catalogue_loaded(60)) state.SkipWithError("the catalogue was not read");

    double curl_total = 0, refresh_total = 0, refresh_free_total = 0, snapshot_max = 0;
    int rounds = 0;
    for (auto _ : state) {
        ++rounds;
        auto t = Clock::now();
        std::string body;
        if (!curl_get(srv.url("/books_db.json"), CURLOPT_WRITEDATA, &body, &to_string))
            state.SkipWithError("plain fetch failed");
        // The parsed document is a temporary freed at the end of this statement, so the plain
        // side's time includes freeing it.
        benchmark::DoNotOptimize(nlohmann::ordered_json::parse(body));
        curl_total += seconds_since(t);

        t = Clock::now();
        // The server sends the same bytes in every round, so the forced refresh must report a
        // change even for an equal catalogue.
        if (!svc.refresh_remote_db(true)) state.SkipWithError("refresh changed nothing");
        const double refresh_s = seconds_since(t);
        refresh_total += refresh_s;
        state.SetIterationTime(refresh_s);

        t = Clock::now();
        const QVariantMap snap = svc.snapshot_state();
        snapshot_max = std::max(snapshot_max, seconds_since(t));
        if (snap.value("books").toList().size() != 5000) state.SkipWithError("wrong catalogue");
        // The replaced catalogue is freed on a worker after the refresh returns: the next round
        // starts once it is gone, so that it takes nothing from the plain side, and the time
        // until then is reported too.
        if (!svc.wait_idle(60.0)) state.SkipWithError("workers still running");
        // The clock was restarted before the snapshot, so this sum also holds the snapshot and the
        // check of its size.
        refresh_free_total += refresh_s + seconds_since(t);
    }
    state.counters["catalogue_MiB"] = double(text.size()) / (1024.0 * 1024.0);
    state.counters["libcurl_parse_s"] = curl_total / rounds;
    state.counters["refresh_s"] = refresh_total / rounds;
    state.counters["refresh_ratio"] = refresh_total / curl_total;
    state.counters["with_free_ratio"] = refresh_free_total / curl_total;
    // The slowest snapshot of all rounds, not the mean.
    state.counters["snapshot_max_ms"] = snapshot_max * 1000.0;
}
BENCHMARK(BM_ForcedRefreshOf5000Books)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantoli
