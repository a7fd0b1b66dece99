#include "vantoli/backend/cache/media_cache_service.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <future>
#include <thread>

#include "support/text_files.h"
#include "support/test_http_server.h"
#include "support/wait.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
constexpr std::int64_t K64 = 65536;
constexpr std::int64_t K128 = 131072;

QByteArray file_bytes(const fs::path& p) {
    QFile f(QString::fromStdString(p.string()));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

QByteArray sha256(const QByteArray& b) {
    return QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex();
}

std::vector<std::string> ranges_asked(const TestHttpServer& srv, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : srv.requests(path)) out.push_back(r.method + " " + r.range);
    return out;
}

template <typename E, typename F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    return "no error";
}

// A response made up by a test, for answers the real server cannot give.
class FakeResponse : public MediaHttpResponse {
public:
    FakeResponse(int status, HttpHeaders headers, QByteArray body = {})
        : _status(status), _headers(std::move(headers)), _body(std::move(body)) {}
    int status() const override { return _status; }
    const HttpHeaders& headers() const override { return _headers; }
    QByteArray read(std::size_t max) override {
        QByteArray out = _body.mid(_pos, static_cast<qsizetype>(max));
        _pos += out.size();
        return out;
    }
    void close() override {}

private:
    int _status;
    HttpHeaders _headers;
    QByteArray _body;
    qsizetype _pos = 0;
};

class CacheEngineTest : public ::testing::Test {
protected:
    TestHttpServer srv;
    QTemporaryDir tmp;
    fs::path dir{tmp.path().toStdString() + "/cache"};
    std::unique_ptr<MediaCacheService> svc = std::make_unique<MediaCacheService>();

    void TearDown() override { svc->close(); }

    MediaCacheOpenOptions opts(bool prime = false) const {
        MediaCacheOpenOptions o;
        o.cache_dir = dir;
        o.prime_first_chunk = prime;
        o.timeout_sec = 5.0;
        return o;
    }
    QByteArray serve(const std::string& path, std::size_t size, std::string etag = "\"v1\"",
                     std::uint32_t seed = 1) {
        QByteArray body = TestHttpServer::pattern_bytes(size, seed);
        srv.serve_bytes(path, body, std::move(etag), "Wed, 01 Jan 2025 00:00:00 GMT");
        return body;
    }
    QByteArray read_all(MediaCacheLease& lease) {
        lease.ensure_range(0, lease.size());
        return lease.read_at(0, lease.size());
    }
};

// ---------------------------------------------------------------------------------------------
// Discovery and the manifest

TEST_F(CacheEngineTest, DiscoveryAsksOnceWithHeadAndWritesTheManifest) {
    serve("/a.mp3", 300000);
    auto lease = svc->open("  " + srv.url("/a.mp3") + " ", opts());
    EXPECT_EQ(lease->size(), 300000);
    EXPECT_EQ(lease->url(), srv.url("/a.mp3"));
    EXPECT_EQ(ranges_asked(srv, "/a.mp3"), (std::vector<std::string>{"HEAD "}));
    const auto req = srv.requests("/a.mp3")[0];
    EXPECT_EQ(req.header("User-Agent"), MEDIA_CACHE_USER_AGENT);
    EXPECT_EQ(req.header("Accept"), "*/*");

    const auto s = lease->session();
    EXPECT_EQ(s->etag(), "\"v1\"");
    EXPECT_EQ(s->last_modified(), "Wed, 01 Jan 2025 00:00:00 GMT");
    const std::string name = s->worker_name();
    ASSERT_EQ(name.size(), 15u);
    EXPECT_EQ(name.substr(0, 11), "MediaCache-");
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 11), std::string::npos);
    const json m = json::parse(read_text(s->meta_path));
    EXPECT_EQ(m["url"], srv.url("/a.mp3"));
    EXPECT_EQ(m["size"], 300000);
    EXPECT_EQ(m["etag"], "\"v1\"");
    EXPECT_EQ(m["completed_chunks"], json::array());
    EXPECT_FALSE(s->_meta_dirty_now());
}

TEST_F(CacheEngineTest, PrimingFetchesTheFirstChunkInTheDiscoveryRequest) {
    const QByteArray body = serve("/p.mp3", 300000);
    auto lease = svc->open(srv.url("/p.mp3"), opts(true));
    EXPECT_EQ(ranges_asked(srv, "/p.mp3"), (std::vector<std::string>{"GET bytes=0-131071"}));
    EXPECT_TRUE(lease->is_range_cached(0, K128));
    EXPECT_EQ(lease->read_at(0, K128), body.left(K128));

    // A file shorter than a chunk: the whole file is the primed data.
    const QByteArray tiny = serve("/tiny.mp3", 1000);
    auto t = svc->open(srv.url("/tiny.mp3"), opts(true));
    EXPECT_TRUE(t->status().complete);
    EXPECT_EQ(t->read_at(0, 5000), tiny);
}

TEST_F(CacheEngineTest, KnownSizeNeedsNoRequest) {
    serve("/k.mp3", 300000);
    auto o = opts();
    o.known_size = 300000;
    auto lease = svc->open(srv.url("/k.mp3"), o);
    EXPECT_EQ(lease->size(), 300000);
    EXPECT_EQ(srv.request_count("/k.mp3"), 0);
    o.prime_first_chunk = true;
    o.chunk_size = 2 * K128;  // another session
    auto primed = svc->open(srv.url("/k.mp3"), o);
    EXPECT_EQ(srv.request_count("/k.mp3"), 1);  // priming asks anyway
}

TEST_F(CacheEngineTest, HeadRefusedFallsBackToOneByteRange) {
    serve("/h.mp3", 5000);
    auto o = opts();
    o.opener = make_opener([](const HttpRequest& r, double t) -> std::shared_ptr<MediaHttpResponse> {
        if (r.method == "HEAD") throw HttpStatusError(405, "Method Not Allowed", r.url);
        return _default_open_url(r, t);
    });
    auto lease = svc->open(srv.url("/h.mp3"), o);
    EXPECT_EQ(lease->size(), 5000);
    EXPECT_EQ(ranges_asked(srv, "/h.mp3"), (std::vector<std::string>{"GET bytes=0-0"}));
}

TEST_F(CacheEngineTest, DiscoveryFailuresLeaveNoSessionAndNoHang) {
    // Live stream: both entry files go, one request only.
    srv.serve_icy("/live.mp3");
    const auto [data, meta] = cache_paths(srv.url("/live.mp3"), dir);
    fs::create_directories(dir);
    write_text(data, "old");
    write_text(meta, "{}");
    EXPECT_EQ(error_text<LiveMediaStreamError>([&] { svc->open(srv.url("/live.mp3"), opts()); }),
              "live HTTP streams are not cacheable");
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(meta));
    EXPECT_EQ(srv.request_count("/live.mp3"), 1);
    EXPECT_EQ(error_text<LiveMediaStreamError>(
                  [&] { svc->open(srv.url("/live.mp3"), opts(true)); }),
              "live HTTP streams are not cacheable");

    // Priming against a server that ignores ranges.
    TestHttpRoute whole;
    whole.body = TestHttpServer::pattern_bytes(5000);
    whole.ignore_ranges = true;
    srv.serve("/whole.mp3", whole);
    EXPECT_EQ(error_text<HttpRangeNotSupportedError>(
                  [&] { svc->open(srv.url("/whole.mp3"), opts(true)); }),
              "HTTP source does not support byte ranges");
    // Without priming it opens on the length, and the first download refuses it once.
    auto lease = svc->open(srv.url("/whole.mp3"), opts());
    EXPECT_EQ(error_text<HttpRangeNotSupportedError>([&] { lease->ensure_range(0, 10); }),
              "HTTP source does not support byte ranges");
    EXPECT_EQ(srv.request_count("/whole.mp3"), 3);  // primed GET, HEAD, one range GET

    // A total the body does not hold.
    TestHttpRoute liar;
    liar.body = TestHttpServer::pattern_bytes(1000);
    liar.content_range = [](std::int64_t f, std::int64_t l, std::int64_t) {
        return "bytes " + std::to_string(f) + "-" + std::to_string(l) + "/5000";
    };
    srv.serve("/liar.mp3", liar);
    EXPECT_EQ(error_text<IoError>([&] { svc->open(srv.url("/liar.mp3"), opts(true)); }),
              "short HTTP initial range read");

    // No size anywhere.
    auto o = opts();
    o.opener = make_opener([](const HttpRequest&, double) -> std::shared_ptr<MediaHttpResponse> {
        return std::make_shared<FakeResponse>(200, HttpHeaders{});
    });
    EXPECT_EQ(error_text<IoError>([&] { svc->open("http://127.0.0.1:1/x.mp3", o); }),
              "HTTP source size is unknown");

    srv.serve_status("/gone.mp3", 404);
    EXPECT_NE(error_text<HttpStatusError>([&] { svc->open(srv.url("/gone.mp3"), opts()); })
                  .find("404"),
              std::string::npos);
    EXPECT_EQ(error_text<ValueError>([&] { svc->open("   ", opts()); }), "url is required");
    EXPECT_EQ(svc->active_urls(dir), (std::vector<std::string>{srv.url("/whole.mp3")}));
}

TEST_F(CacheEngineTest, CachedFileIsReadAgainAfterRestartWithoutAnyRequest) {
    const QByteArray body = serve("/r.mp3", 700000);
    {
        auto lease = svc->open(srv.url("/r.mp3"), opts());
        EXPECT_EQ(read_all(*lease), body);
    }
    svc->close();
    svc = std::make_unique<MediaCacheService>();
    srv.reset_counters();
    const int before = srv.request_count();
    auto lease = svc->open(srv.url("/r.mp3"), opts(true));
    EXPECT_TRUE(lease->status().complete);
    EXPECT_EQ(read_all(*lease), body);
    EXPECT_EQ(srv.request_count(), before);
    EXPECT_EQ(srv.request_count("/r.mp3"), 0);
}

TEST_F(CacheEngineTest, ManifestReuseAcrossChunkSizesAndValidators) {
    const std::string url = srv.url("/m.mp3");
    const QByteArray body = serve("/m.mp3", 300000);
    fs::create_directories(dir);
    const auto [data, meta] = cache_paths(url, dir);
    auto put = [&](std::int64_t chunk, std::vector<std::int64_t> chunks, std::int64_t len,
                   std::string etag) {
        MediaCacheManifest m;
        m.url = url;
        m.size = 300000;
        m.chunk_size = chunk;
        m.etag = std::move(etag);
        m.last_modified = "Wed, 01 Jan 2025 00:00:00 GMT";
        m.completed_chunks = std::move(chunks);
        m.last_accessed_at = 1e12;  // a stored access time in the future is kept
        write_manifest_file(meta, serialize_manifest(m.to_json()));
        write_text(data, body.left(len).toStdString());
    };
    // Old chunks {0,1,3} of 64 KiB: ranges [0,131072) and [196608,262144): new chunk 0 only.
    put(K64, {0, 1, 3}, 262144, "\"v1\"");
    {
        auto lease = svc->open(url, opts());
        EXPECT_EQ(srv.request_count("/m.mp3"), 0);  // trusted without asking
        EXPECT_EQ(lease->status().ranges, (std::vector<ByteRange>{{0, K128}}));
        EXPECT_EQ(lease->session()->_last_accessed_at_now(), 1e12);
    }
    // Every listed chunk beyond the image: not usable as is; the server's head matches, so the
    // image stays but none of the chunks is trusted.
    put(K128, {2}, 1000, "\"v1\"");
    {
        auto lease = svc->open(url, opts());
        EXPECT_EQ(ranges_asked(srv, "/m.mp3"), (std::vector<std::string>{"HEAD "}));
        EXPECT_EQ(lease->status().completed_chunks, 0);
        EXPECT_TRUE(fs::exists(data));
    }
    // Another ETag from the server: the stored data is thrown away.
    put(K128, {2}, 1000, "\"old\"");
    {
        auto lease = svc->open(url, opts());
        EXPECT_FALSE(fs::exists(data));
        EXPECT_EQ(json::parse(read_text(meta))["etag"], "\"v1\"");
        EXPECT_EQ(read_all(*lease), body);
    }
}

TEST_F(CacheEngineTest, ManifestWithNumbersAsTextCountsAsEmpty) {
    const std::string url = srv.url("/n.mp3");
    const QByteArray body = serve("/n.mp3", 300000);
    fs::create_directories(dir);
    const auto [data, meta] = cache_paths(url, dir);
    for (const char* key : {"size", "chunk_size", "last_accessed_at"}) {
        MediaCacheManifest m;
        m.url = url;
        m.size = 300000;
        m.chunk_size = K128;
        m.completed_chunks = {0, 1, 2};
        json j = m.to_json();
        j[key] = "lots";
        write_text(meta, j.dump());
        write_text(data, std::string(300000, 'z'));  // wrong bytes that must never be served
        auto lease = svc->open(url, opts());
        EXPECT_EQ(lease->status().completed_chunks, 0) << key;
        EXPECT_EQ(read_all(*lease), body) << key;
        lease->close();
        EXPECT_EQ(json::parse(read_text(meta))["size"], 300000);
        fs::remove(meta);
    }
}

// What a manifest claims is checked before a session relies on it: a size no media file has is
// no record (the source is asked afresh), and a claim of a vast file on another chunk grid
// costs only the chunks its data image holds.
TEST_F(CacheEngineTest, ManifestClaimsAreCheckedBeforeTheSessionUsesThem) {
    const std::string url = srv.url("/claim.mp3");
    const QByteArray body = serve("/claim.mp3", 300000);
    fs::create_directories(dir);
    const auto [data, meta] = cache_paths(url, dir);
    auto claim = [&](std::int64_t size, std::int64_t chunk, std::int64_t data_len) {
        MediaCacheManifest m;
        m.url = url;
        m.size = size;
        m.chunk_size = chunk;
        m.completed_chunks = {0};
        write_text(meta, serialize_manifest(m.to_json()));
        write_text(data, std::string(static_cast<std::size_t>(data_len), 'z'));
    };

    claim(std::int64_t(1) << 62, K64, K64);
    {
        auto lease = svc->open(url, opts());
        EXPECT_EQ(ranges_asked(srv, "/claim.mp3"), (std::vector<std::string>{"HEAD "}));
        EXPECT_EQ(lease->size(), 300000);
        EXPECT_EQ(lease->status().completed_chunks, 0);
        EXPECT_EQ(read_all(*lease), body);
    }

    // 2^49 bytes on a 1 MiB grid, of which the image holds the first chunk: eight chunks of
    // this session's grid, found without a request and without a walk over the claimed file.
    srv.reset_counters();
    claim(std::int64_t(1) << 49, 1 << 20, 1 << 20);
    auto lease = svc->open(url, opts());
    EXPECT_EQ(srv.request_count("/claim.mp3"), 0);
    EXPECT_EQ(lease->size(), std::int64_t(1) << 49);
    EXPECT_EQ(lease->status().completed_chunks, 8);
    EXPECT_EQ(lease->status().ranges, (std::vector<ByteRange>{{0, 1 << 20}}));
}

// ---------------------------------------------------------------------------------------------
// Range jobs and the worker

TEST_F(CacheEngineTest, ForegroundReadsAheadWithinItsBudgetOnly) {
    const QByteArray body = serve("/f.mp3", 40 * K128);
    auto lease = svc->open(srv.url("/f.mp3"), opts());
    MediaCacheRangeOptions ro;
    ro.transfer_bytes = 32 * K128;
    lease->ensure_range(0, 10);
    EXPECT_TRUE(wait_until([&] { return lease->status().completed_chunks == 32; }));
    EXPECT_EQ(ranges_asked(srv, "/f.mp3"),
              (std::vector<std::string>{"HEAD ", "GET bytes=0-" + std::to_string(32 * K128 - 1)}));
    const auto req = srv.requests("/f.mp3")[1];
    std::vector<std::string> names;
    for (const auto& h : req.headers)
        if (h.first == "User-Agent" || h.first == "Accept" || h.first == "Range")
            names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"User-Agent", "Accept", "Range"}));

    // Background and bulk never pass the requested chunks.
    srv.reset_counters();
    for (auto p : {MediaCachePriority::BACKGROUND, MediaCachePriority::BULK}) {
        MediaCacheRangeOptions bo;
        bo.priority = p;
        bo.transfer_bytes = 64 * K128;
        const std::int64_t at = (p == MediaCachePriority::BULK ? 38 : 35) * K128;
        lease->ensure_range(at, at + 1, bo);
    }
    EXPECT_EQ(ranges_asked(srv, "/f.mp3"),
              (std::vector<std::string>{
                  "GET bytes=" + std::to_string(35 * K128) + "-" + std::to_string(36 * K128 - 1),
                  "GET bytes=" + std::to_string(38 * K128) + "-" + std::to_string(39 * K128 - 1)}));
    // A foreground span stops before the first chunk already on disk.
    srv.reset_counters();
    lease->ensure_range(33 * K128, 33 * K128 + 1, ro);
    EXPECT_EQ(ranges_asked(srv, "/f.mp3"),
              (std::vector<std::string>{"GET bytes=" + std::to_string(33 * K128) + "-" +
                                        std::to_string(35 * K128 - 1)}));
    // A cached range asks nothing and still reports progress once.
    std::vector<std::int64_t> seen;
    ro.progress = [&](std::int64_t done, std::int64_t total) {
        seen.push_back(done);
        EXPECT_EQ(total, 40 * K128);
    };
    srv.reset_counters();
    lease->ensure_range(-5, 10, ro);
    EXPECT_EQ(srv.request_count("/f.mp3"), 0);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(lease->read_at(K128 - 3, 6), body.mid(K128 - 3, 6));
}

TEST_F(CacheEngineTest, ForegroundRangePreemptsABulkSpan) {
    TestHttpRoute slow;
    slow.body = TestHttpServer::pattern_bytes(24 * K64, 5);
    slow.bytes_per_second = 3.0 * 1024 * 1024;
    srv.serve("/slow.mp3", slow);
    auto o = opts();
    o.chunk_size = K64;
    auto bulk_lease = svc->open(srv.url("/slow.mp3"), o);
    auto fg_lease = svc->open(srv.url("/slow.mp3"), o);
    ASSERT_EQ(bulk_lease->session(), fg_lease->session());

    auto bulk = std::async(std::launch::async, [&] {
        MediaCacheRangeOptions bo;
        bo.priority = MediaCachePriority::BULK;
        bulk_lease->ensure_range(0, bulk_lease->size(), bo);
    });
    ASSERT_TRUE(wait_until([&] { return fg_lease->status().completed_chunks >= 1; }));
    const std::int64_t last = 23 * K64;
    fg_lease->ensure_range(last, last + 10);
    EXPECT_FALSE(fg_lease->status().complete);  // served before the bulk span finished
    ASSERT_EQ(bulk.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    bulk.get();
    const auto asked = ranges_asked(srv, "/slow.mp3");
    ASSERT_GE(asked.size(), 4u);
    EXPECT_EQ(asked[1], "GET bytes=0-" + std::to_string(24 * K64 - 1));
    EXPECT_EQ(asked[2], "GET bytes=" + std::to_string(last) + "-" + std::to_string(24 * K64 - 1));
    EXPECT_EQ(bulk_lease->read_at(0, 24 * K64), slow.body);
}

TEST_F(CacheEngineTest, FailuresAreRetriedThriceAndRangeRefusalOnce) {
    TestHttpRoute r;
    r.body = TestHttpServer::pattern_bytes(300000);
    srv.serve("/e.mp3", r);
    auto lease = svc->open(srv.url("/e.mp3"), opts());
    TestHttpRoute broken;
    broken.status = 500;
    srv.serve("/e.mp3", broken);
    EXPECT_NE(error_text<HttpStatusError>([&] { lease->ensure_range(0, 10); }).find("500"),
              std::string::npos);
    EXPECT_EQ(srv.request_count("/e.mp3"), 4);  // HEAD + three attempts
    // The session stays usable: a later request tries afresh.
    srv.serve("/e.mp3", r);
    lease->ensure_range(0, 10);
    EXPECT_EQ(lease->read_at(0, 10), r.body.left(10));

    // A body that breaks off is resumed from the first missing chunk.
    TestHttpRoute drop = r;
    drop.drop_after = 200000;
    srv.serve("/e.mp3", drop);
    MediaCacheRangeOptions ro;
    ro.transfer_bytes = 8 * K128;
    lease->ensure_range(K128, 300000, ro);
    EXPECT_EQ(lease->read_at(0, 300000), r.body);
}

TEST_F(CacheEngineTest, StopsAndCloseEndWaitsPromptly) {
    TestHttpRoute stall;
    stall.body = TestHttpServer::pattern_bytes(10 * K128);
    stall.stall_after = K128 + 100;
    srv.serve("/s.mp3", stall);
    auto lease = svc->open(srv.url("/s.mp3"), opts());

    MediaCacheRangeOptions ro;
    ro.cancel.cancel();
    EXPECT_EQ(error_text<InterruptedError>([&] { lease->ensure_range(0, 10, ro); }),
              "media cache request canceled");

    // A read blocked on a silent server ends when the session closes.
    auto waiting = std::async(std::launch::async, [&] {
        return error_text<InterruptedError>([&] { lease->ensure_range(2 * K128, 5 * K128); });
    });
    ASSERT_TRUE(wait_until([&] { return lease->status().completed_chunks >= 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    const auto session = lease->session();
    lease->close();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), "media cache request canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(session->is_shut_down());
    // After close: a cached range still answers, an uncached one is canceled at once.
    session->ensure_range(2 * K128, 2 * K128 + 10, MediaCachePriority::FOREGROUND, K128);
    EXPECT_EQ(error_text<InterruptedError>([&] {
                  session->ensure_range(5 * K128, 5 * K128 + 1, MediaCachePriority::FOREGROUND, K128);
              }),
              "media cache request canceled");
    // The chunk that arrived was recorded by the final manifest write.
    EXPECT_EQ(json::parse(read_text(session->meta_path))["completed_chunks"], json::array({2}));
}

// A closed session is done with the server: the request in flight is aborted, also one still
// waiting for its answer, nothing new is asked, and the manifest is never written again once
// the entry may have been deleted.
TEST_F(CacheEngineTest, CloseAbortsARequestStillWaitingForItsAnswer) {
    TestHttpRoute silent;
    silent.body = TestHttpServer::pattern_bytes(10 * K128);
    silent.silent = true;
    srv.serve("/quiet.mp3", silent);
    auto o = opts();
    o.known_size = 10 * K128;  // no discovery request
    auto lease = svc->open(srv.url("/quiet.mp3"), o);
    const auto session = lease->session();
    auto waiting = std::async(std::launch::async, [&] {
        return error_text<InterruptedError>([&] { lease->ensure_range(0, 10); });
    });
    ASSERT_TRUE(srv.wait_for_requests(1, 10.0));
    lease->close();
    // Joined, not left behind blocked in the request.
    EXPECT_FALSE(session->worker_running());
    EXPECT_EQ(waiting.get(), "media cache request canceled");
    EXPECT_EQ(srv.request_count("/quiet.mp3"), 1);
}

TEST_F(CacheEngineTest, AReleasedSessionNeitherAsksAgainNorBringsItsManifestBack) {
    // The first answer stalls after one chunk; any later request would hang unanswered.
    TestHttpRoute stall;
    stall.body = TestHttpServer::pattern_bytes(10 * K128);
    stall.stall_after = K128 + 100;
    auto silent = std::make_shared<TestHttpRoute>(stall);
    silent->silent = true;
    stall.then = silent;
    stall.switch_after_requests = 1;
    srv.serve("/gone.mp3", stall);
    auto o = opts();
    o.known_size = 10 * K128;
    auto lease = svc->open(srv.url("/gone.mp3"), o);
    const auto session = lease->session();
    auto waiting = std::async(std::launch::async, [&] {
        return error_text<InterruptedError>([&] { lease->ensure_range(0, 5 * K128); });
    });
    ASSERT_TRUE(wait_until([&] { return lease->status().completed_chunks >= 1; }));
    // The entry is live, so the clear defers it to the session's release.
    EXPECT_EQ(svc->clear(std::nullopt, dir), (MediaCacheClearResult{}));
    lease->close();
    EXPECT_EQ(waiting.get(), "media cache request canceled");
    ASSERT_TRUE(wait_until([&] { return !session->worker_running(); }, 60.0));
    EXPECT_EQ(srv.request_count("/gone.mp3"), 1);
    EXPECT_FALSE(fs::exists(session->data_path));
    EXPECT_FALSE(fs::exists(session->meta_path));
}

TEST_F(CacheEngineTest, ACloseAtAnyMomentEndsTheWorkerBeforeItReturns) {
    TestHttpRoute slow;
    slow.body = TestHttpServer::pattern_bytes(16 * K64);
    slow.bytes_per_second = 4.0 * 1024 * 1024;
    srv.serve("/race.mp3", slow);
    auto o = opts();
    o.chunk_size = K64;
    o.known_size = 16 * K64;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        auto lease = svc->open(srv.url("/race.mp3"), o);
        const auto session = lease->session();
        auto waiting = std::async(std::launch::async, [&] {
            try {
                lease->ensure_range(0, 16 * K64);
            } catch (const InterruptedError&) {
            }
        });
        // Somewhere between asking, connecting, reading and finishing.
        std::this_thread::sleep_for(std::chrono::microseconds(round * 250));
        const int asked = srv.request_count("/race.mp3");
        lease->close();
        EXPECT_FALSE(session->worker_running());
        waiting.get();
        EXPECT_LE(srv.request_count("/race.mp3"), asked + 1);  // at most one was on its way
        svc->clear(std::nullopt, dir);  // each round downloads afresh
    }
}

// The caller's token reaches the request on the wire: giving a job up aborts the download that
// serves it (its connection closes at once, not at the read time-out), and cancelling an open
// aborts its discovery.
TEST_F(CacheEngineTest, ACallersCancelAbortsTheRequestServingIt) {
    TestHttpRoute stall;
    stall.body = TestHttpServer::pattern_bytes(10 * K128);
    stall.stall_after = 0;
    srv.serve("/stall.mp3", stall);
    auto o = opts();
    o.known_size = 10 * K128;
    o.timeout_sec = 60.0;
    auto lease = svc->open(srv.url("/stall.mp3"), o);
    MediaCacheRangeOptions ro;
    auto waiting = std::async(std::launch::async, [&] {
        return error_text<InterruptedError>([&] { lease->ensure_range(0, 10, ro); });
    });
    ASSERT_TRUE(srv.wait_for_requests(1, 10.0));
    ro.cancel.cancel();
    EXPECT_EQ(waiting.get(), "media cache request canceled");
    EXPECT_TRUE(wait_until([&] { return srv.open_connections() == 0; }));
    // The session goes on serving others.
    TestHttpRoute flowing = stall;
    flowing.stall_after = -1;
    srv.serve("/stall.mp3", flowing);
    lease->ensure_range(0, 10);
    EXPECT_EQ(lease->read_at(0, 10), stall.body.left(10));

    TestHttpRoute silent;
    silent.silent = true;
    srv.serve("/quiet.mp3", silent);
    auto oo = opts();
    oo.timeout_sec = 60.0;
    auto opening = std::async(std::launch::async, [&] {
        return error_text<InterruptedError>([&] { svc->open(srv.url("/quiet.mp3"), oo); });
    });
    ASSERT_TRUE(wait_until([&] { return srv.request_count("/quiet.mp3") == 1; }));
    oo.cancel.cancel();
    EXPECT_EQ(opening.get(), "media cache request canceled");
    EXPECT_EQ(svc->active_urls(dir), (std::vector<std::string>{srv.url("/stall.mp3")}));
    EXPECT_EQ(srv.request_count("/quiet.mp3"), 1);  // no fall-back request after the cancel
}

TEST_F(CacheEngineTest, ChangedFileOnTheServerResetsTheEntryAndOpensOnce) {
    const std::string url = srv.url("/c.mp3");
    TestHttpRoute v1;
    v1.body = TestHttpServer::pattern_bytes(300000, 1);
    v1.etag = "\"one\"";
    auto v2 = std::make_shared<TestHttpRoute>();
    v2->body = TestHttpServer::pattern_bytes(400000, 2);
    v2->etag = "\"two\"";
    v1.then = v2;
    v1.switch_after_requests = 1;  // the HEAD sees v1, everything after it v2
    srv.serve("/c.mp3", v1);
    auto lease = svc->open(url, opts());
    auto other = svc->open(url, opts());
    EXPECT_EQ(lease->size(), 300000);
    EXPECT_EQ(read_all(*lease), v2->body);
    EXPECT_EQ(lease->size(), 400000);
    EXPECT_EQ(json::parse(read_text(cache_paths(url, dir).second))["etag"], "\"two\"");
    // The other lease of the old session moves on to the new one when it next asks.
    other->ensure_range(0, 400000);
    EXPECT_EQ(other->session(), lease->session());
    EXPECT_EQ(other->read_at(0, 400000), v2->body);

    // Same size, another ETag: also a new file.
    TestHttpRoute w1;
    w1.body = TestHttpServer::pattern_bytes(200000, 3);
    w1.etag = "\"a\"";
    auto w2 = std::make_shared<TestHttpRoute>(w1);
    w2->body = TestHttpServer::pattern_bytes(200000, 4);
    w2->etag = "\"b\"";
    w1.then = w2;
    w1.switch_after_requests = 1;
    srv.serve("/w.mp3", w1);
    auto wl = svc->open(srv.url("/w.mp3"), opts());
    EXPECT_EQ(read_all(*wl), w2->body);

    // A whole-file copy started on the old file ends with the new one, whole.
    TestHttpRoute m1 = w1;
    auto m2 = std::make_shared<TestHttpRoute>(*w2);
    m2->body = TestHttpServer::pattern_bytes(900000, 6);
    m1.then = m2;
    srv.serve("/mat.mp3", m1);
    MaterializeOptions mo;
    mo.cache_dir = dir;
    const fs::path dest = fs::path(tmp.path().toStdString()) / "mat.mp3";
    svc->materialize(srv.url("/mat.mp3"), dest, mo);
    EXPECT_EQ(sha256(file_bytes(dest)), sha256(m2->body));

    // A file that keeps changing fails after one reopening.
    TestHttpRoute x;
    x.body = TestHttpServer::pattern_bytes(1000, 5);
    x.content_range = [](std::int64_t f, std::int64_t l, std::int64_t t) {
        static int n = 0;
        return "bytes " + std::to_string(f) + "-" + std::to_string(l) + "/" +
               std::to_string(t + 1 + n++);
    };
    srv.serve("/x.mp3", x);
    auto xl = svc->open(srv.url("/x.mp3"), opts());
    EXPECT_EQ(error_text<MediaSourceChangedError>([&] { xl->ensure_range(0, 10); })
                  .rfind("HTTP source size changed: expected ", 0),
              0u);
}

// ---------------------------------------------------------------------------------------------
// Sharing, leases and the service

TEST_F(CacheEngineTest, SessionsAreSharedByKey) {
    serve("/k.mp3", 300000);
    const std::string url = srv.url("/k.mp3");
    auto o = opts();
    auto a = svc->open(url, o);
    auto b = svc->open("  " + url + " ", o);
    EXPECT_EQ(a->session(), b->session());
    o.chunk_size = 1000;
    auto c = svc->open(url, o);
    EXPECT_EQ(c->session()->chunk_size, 65536);
    o.chunk_size = 65536;
    EXPECT_EQ(svc->open(url, o)->session(), c->session());
    EXPECT_NE(c->session(), a->session());
    auto rel = opts();
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.parent_path());
    rel.cache_dir = fs::path("cache");
    auto d = svc->open(url, rel);
    fs::current_path(cwd);
    EXPECT_EQ(d->session(), a->session());
    auto e = opts();
    e.opener = make_opener(_default_open_url);
    auto f = opts();
    f.opener = make_opener(_default_open_url);
    EXPECT_NE(svc->open(url, e)->session(), svc->open(url, f)->session());
    EXPECT_EQ(svc->active_urls(dir), (std::vector<std::string>{url}));
}

TEST_F(CacheEngineTest, ConcurrentOpensMakeOneDiscoveryAndFailuresWakeWaiters) {
    TestHttpRoute slow;
    slow.body = TestHttpServer::pattern_bytes(300000);
    srv.serve("/o.mp3", slow);
    std::vector<std::future<std::shared_ptr<MediaCacheSession>>> opens;
    std::vector<std::unique_ptr<MediaCacheLease>> leases(4);
    for (int i = 0; i < 4; ++i)
        opens.push_back(std::async(std::launch::async, [&, i] {
            leases[i] = svc->open(srv.url("/o.mp3"), opts());
            return leases[i]->session();
        }));
    const auto first = opens[0].get();
    for (int i = 1; i < 4; ++i) EXPECT_EQ(opens[i].get(), first);
    EXPECT_EQ(srv.request_count("/o.mp3"), 1);
    leases[0]->close();
    leases[0]->close();
    EXPECT_FALSE(first->is_shut_down());
    leases[1].reset();
    leases[2]->close();
    EXPECT_FALSE(first->is_shut_down());
    leases[3]->close();
    EXPECT_TRUE(first->is_shut_down());

    // The first creator fails; the next waiter creates in its turn.
    std::atomic<int> calls{0};
    auto o = opts();
    o.opener = make_opener([&](const HttpRequest& r, double t) -> std::shared_ptr<MediaHttpResponse> {
        if (calls++ < 2) {  // the probe and its fall-back
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            throw HttpError("connection refused");
        }
        return _default_open_url(r, t);
    });
    auto f1 = std::async(std::launch::async, [&] {
        return error_text<HttpError>([&] { svc->open(srv.url("/o.mp3"), o); });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto f2 = std::async(std::launch::async, [&] { return svc->open(srv.url("/o.mp3"), o); });
    EXPECT_EQ(f1.get(), "connection refused");
    ASSERT_EQ(f2.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f2.get()->size(), 300000);
}

TEST_F(CacheEngineTest, LeaseClosedAfterItsSessionWasReplacedLeavesTheNewOneAlone) {
    serve("/l.mp3", 300000);
    auto old_lease = svc->open(srv.url("/l.mp3"), opts());
    svc->close();
    auto new_lease = svc->open(srv.url("/l.mp3"), opts());
    ASSERT_NE(old_lease->session(), new_lease->session());
    old_lease->close();
    EXPECT_FALSE(new_lease->session()->is_shut_down());
    EXPECT_EQ(svc->active_urls(dir).size(), 1u);
    new_lease->ensure_range(0, 10);
    EXPECT_TRUE(new_lease->is_range_cached(0, 10));
}

TEST_F(CacheEngineTest, ServiceBudgetsAndPriorities) {
    MediaCacheService d;
    EXPECT_EQ(d.startup_transfer_bytes(), 4194304);
    EXPECT_EQ(d.warmup_transfer_bytes(), 4194304);
    EXPECT_EQ(d.background_transfer_bytes(), 4194304);
    EXPECT_EQ(d.bulk_transfer_bytes(), 16777216);
    EXPECT_EQ(d.metadata_flush_interval_sec(), 0.75);
    EXPECT_EQ(d.policy(), (MediaCachePolicy{2147483648LL, 7}));
    MediaCacheServiceOptions o;
    o.startup_transfer_bytes = 1000;
    o.warmup_transfer_bytes = 10;
    o.metadata_flush_interval_sec = -1;
    MediaCacheService small(o);
    EXPECT_EQ(small.startup_transfer_bytes(), 65536);
    EXPECT_EQ(small.warmup_transfer_bytes(), 65536);
    EXPECT_EQ(small.metadata_flush_interval_sec(), 0.0);
    o = {};
    o.startup_transfer_bytes = 32 << 20;
    MediaCacheService big(o);
    EXPECT_EQ(big.bulk_transfer_bytes(), 32 << 20);
    o = {};
    o.startup_transfer_bytes = 8 << 20;
    MediaCacheService mid(o);
    EXPECT_EQ(mid.background_transfer_bytes(), 8 << 20);
    EXPECT_EQ(mid.bulk_transfer_bytes(), 16 << 20);
    EXPECT_EQ(d.transfer_bytes_for(10), 4194304);
    EXPECT_EQ(d.transfer_bytes_for(30), 16777216);
    EXPECT_EQ(error_text<ValueError>([&] { d.transfer_bytes_for(5); }),
              "5 is not a valid MediaCachePriority");
}

TEST_F(CacheEngineTest, LookupsPreferTheLiveSession) {
    serve("/q.mp3", 40 * K128);
    const std::string url = srv.url("/q.mp3");
    auto lease = svc->open(url, opts());
    lease->ensure_range(0, 10);
    // Let the read-ahead of that request (32 chunks) finish, so the answers below agree.
    ASSERT_TRUE(wait_until([&] { return lease->status().completed_chunks == 32; }));
    const MediaCacheStatus st = svc->status(" " + url, dir);
    EXPECT_TRUE(st.data_path.has_value());
    EXPECT_GE(st.completed_chunks, 1);
    EXPECT_TRUE(svc->status(url, dir / "elsewhere").empty());
    EXPECT_FALSE(svc->complete_file(url, dir));
    EXPECT_EQ(svc->prefix_info(url, dir).prefix_bytes, st.ranges[0].second);
    lease->ensure_range(0, 40 * K128);
    EXPECT_EQ(svc->complete_file(url, dir), lease->data_path());
    lease->close();
    EXPECT_EQ(svc->complete_file(url, dir), cache_paths(url, dir).first);
}

TEST_F(CacheEngineTest, ClearAndTrimSpareFilesInUse) {
    const QByteArray body = serve("/t.mp3", 600000);
    serve("/idle.mp3", 300000, "\"i\"", 9);
    const std::string url = srv.url("/t.mp3");
    {
        auto idle = svc->open(srv.url("/idle.mp3"), opts());
        read_all(*idle);
    }
    auto lease = svc->open(url, opts());
    lease->ensure_range(0, 300000);
    // A trim under a small limit while the file is being read: only the idle entry goes.
    MediaCacheTrimRequest t;
    t.cache_dir = dir;
    t.max_bytes = 1;
    t.max_age_days = 0;
    svc->trim(t);
    EXPECT_TRUE(fs::exists(lease->data_path()));
    EXPECT_TRUE(svc->status(srv.url("/idle.mp3"), dir).empty());
    svc->store().configure(1, 0);
    svc->maybe_trim(dir);
    EXPECT_TRUE(fs::exists(lease->data_path()));
    EXPECT_EQ(read_all(*lease), body);

    // A whole clear defers the live entry; closing the last lease deletes it.
    EXPECT_EQ(svc->clear(std::nullopt, dir), (MediaCacheClearResult{}));
    EXPECT_TRUE(fs::exists(lease->data_path()));
    const fs::path data = lease->data_path();
    lease->close();
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(cache_paths(url, dir).second));
}

// ---------------------------------------------------------------------------------------------
// Windows, materialisation and fills

TEST(ByteWindow, ProportionalWindows) {
    struct C {
        std::int64_t size;
        double pos, dur;
        ByteWindowOptions o;
        ByteRange want;
    };
    const std::vector<C> cases = {
        {0, 5, 100, {}, {0, 0}},
        {-3, 5, 100, {}, {0, 0}},
        {10000000, 5, 0, {}, {0, 131072}},
        {100000, 5, -1, {}, {0, 100000}},
        {10000000, 100, 1000, {4.0, 1.0, 131072, 1048576}, {990000, 2038576}},
        {10000000, 100, 1000, {}, {1000000, 1131072}},
        {10000000, 5000, 1000, {4.0, 1.0, 131072, 1048576}, {9989999, 10000000}},
        {10000000, -7, 1000, {0.5, -2.0}, {0, 131072}},
        {60000000, 600, 3600, {}, {10000000, 10133333}},
        // Durations and windows from metadata or settings can be anything: the window stays
        // inside the file (no conversion of an infinite or huge product, no overflowing sum).
        {10000000, 5, 1e-300, {}, {9999999, 10000000}},
        {10000000, 100, 1000, {1e300, INFINITY, 131072, 0}, {0, 10000000}},
        {10000000, NAN, 1000, {NAN, NAN, 131072, 0}, {0, 131072}},
        {INT64_MAX, 1000, 1000, {}, {INT64_MAX - 1, INT64_MAX}},
        {10000000, 500, 1000, {8.0, 0.0, 131072, INT64_MAX}, {5000000, 10000000}},
        {10000000, 5, 0, {8.0, 0.0, -7, 0}, {0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(byte_window_for_position(c.size, c.pos, c.dur, c.o), c.want)
            << c.size << " " << c.pos << " " << c.dur;
}

TEST(NextUncachedOffset, FindsTheFirstGap) {
    MediaCacheStatus st;
    st.valid = true;
    st.size = 300000;
    st.ranges = {{0, 131072}, {262144, 300000}};
    using O = std::optional<std::int64_t>;
    for (auto [start, want] : std::vector<std::pair<std::int64_t, O>>{
             {0, 131072}, {100000, 131072}, {200000, 200000}, {262144, {}}, {-5, 131072}, {400000, {}}})
        EXPECT_EQ(next_uncached_offset(st, start), want) << start;
    st.ranges = {{262144, 300000}, {0, 131072}};
    EXPECT_EQ(next_uncached_offset(st, 0), 131072);
    st.ranges = {{0, 200000}, {100000, 262144}};
    EXPECT_EQ(next_uncached_offset(st, 0), 262144);
    st.ranges.clear();
    EXPECT_EQ(next_uncached_offset(st, 7), 7);
    EXPECT_EQ(next_uncached_offset(st, 300000), std::nullopt);
    EXPECT_EQ(next_uncached_offset(MediaCacheStatus{}, 0), std::nullopt);
}

TEST_F(CacheEngineTest, PositionWindowsAreTestedAndBuffered) {
    serve("/w.mp3", 1000000);
    const std::string url = srv.url("/w.mp3");
    PositionWindowOptions po;
    po.cache_dir = dir;
    EXPECT_FALSE(svc->is_position_window_cached(url, 0, 100, po));
    const MediaCacheStatus st = svc->buffer_position_window(url, 0, 100, po);
    EXPECT_EQ(ranges_asked(srv, "/w.mp3").front(), "GET bytes=0-131071");  // primed
    EXPECT_TRUE(svc->is_position_window_cached(url, 0, 100, po));
    EXPECT_FALSE(svc->is_position_window_cached(url, 90, 100, po));
    EXPECT_GE(st.cached_bytes, K128);
    const int before = srv.request_count("/w.mp3");
    svc->buffer_position_window(url, 0, 100, po);  // already cached: no range request
    EXPECT_EQ(srv.request_count("/w.mp3"), before);
    po.cancel.cancel();
    EXPECT_EQ(error_text<InterruptedError>([&] { svc->buffer_position_window(url, 95, 100, po); }),
              "media cache request canceled");
}

TEST_F(CacheEngineTest, MaterializedCopyIsByteIdentical) {
    const QByteArray body = serve("/book/ch1.mp3", 3 * 1024 * 1024 + 123);
    const fs::path dest = fs::path(tmp.path().toStdString()) / "out" / "deep" / "ch1.mp3";
    MaterializeOptions mo;
    mo.cache_dir = dir;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    mo.progress = [&](std::int64_t a, std::int64_t b) { progress.emplace_back(a, b); };
    EXPECT_EQ(svc->materialize(srv.url("/book/ch1.mp3"), dest, mo), dest);
    EXPECT_EQ(sha256(file_bytes(dest)), sha256(body));
    EXPECT_FALSE(fs::exists(fs::path(dest.string() + ".part")));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().first, 0);
    EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>(body.size(), body.size())));

    // Complete already: no range request, (size, size) reported twice.
    progress.clear();
    srv.reset_counters();
    const fs::path again = dest.parent_path() / "again.mp3";
    svc->materialize(srv.url("/book/ch1.mp3"), again, mo);
    EXPECT_EQ(srv.request_count(), 0);
    EXPECT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0], progress[1]);
    EXPECT_EQ(sha256(file_bytes(again)), sha256(body));
}

TEST_F(CacheEngineTest, FailedMaterializationLeavesNoPartialFile) {
    serve("/m.mp3", 500000);
    const fs::path dest = fs::path(tmp.path().toStdString()) / "m.mp3";
    write_text(dest, "previous");
    MaterializeOptions mo;
    mo.cache_dir = dir;
    mo.cancel.cancel();
    EXPECT_EQ(error_text<InterruptedError>([&] { svc->materialize(srv.url("/m.mp3"), dest, mo); }),
              "media cache request canceled");
    EXPECT_EQ(read_text(dest), "previous");
    EXPECT_FALSE(fs::exists(fs::path(dest.string() + ".part")));

    TestHttpRoute drop;
    drop.body = TestHttpServer::pattern_bytes(500000);
    drop.drop_after = 1000;
    srv.serve("/d.mp3", drop);
    mo.cancel = CancelToken();
    EXPECT_NE(error_text<HttpError>([&] { svc->materialize(srv.url("/d.mp3"), dest, mo); }),
              "no error");
    EXPECT_EQ(read_text(dest), "previous");
    EXPECT_FALSE(fs::exists(fs::path(dest.string() + ".part")));
    srv.serve_icy("/live.mp3");
    EXPECT_EQ(error_text<LiveMediaStreamError>(
                  [&] { svc->materialize(srv.url("/live.mp3"), dest, mo); }),
              "live HTTP streams are not cacheable");
    EXPECT_EQ(read_text(dest), "previous");
}

TEST_F(CacheEngineTest, BackgroundFillWrapsOnceAndCompletes) {
    const QByteArray body = serve("/bg.mp3", 20 * K128);
    BackgroundFillOptions fo;
    fo.cache_dir = dir;
    fo.start_offset = 12 * K128;
    auto task = svc->start_background_fill(" " + srv.url("/bg.mp3"), fo);
    EXPECT_EQ(task->url, srv.url("/bg.mp3"));
    EXPECT_EQ(task->thread_name().substr(0, 15), "MediaCacheFill-");
    ASSERT_TRUE(task->wait(10.0));
    EXPECT_FALSE(task->error());
    EXPECT_TRUE(svc->status(srv.url("/bg.mp3"), dir).complete);
    const auto asked = ranges_asked(srv, "/bg.mp3");
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(asked[1], "GET bytes=" + std::to_string(12 * K128) + "-" + std::to_string(20 * K128 - 1));
    EXPECT_EQ(asked[2], "GET bytes=0-" + std::to_string(12 * K128 - 1));
    EXPECT_TRUE(wait_until([&] { return svc->background_task_count() == 0; }));

    // Already complete: no range request at all.
    srv.reset_counters();
    auto again = svc->start_background_fill(srv.url("/bg.mp3"), fo);
    ASSERT_TRUE(again->wait(5.0));
    EXPECT_EQ(srv.request_count("/bg.mp3"), 0);
}

TEST_F(CacheEngineTest, BackgroundFillGivesUpOnClientErrorsAndBacksOffOnOthers) {
    EXPECT_EQ(MediaCacheBackgroundTask::FIRST_RETRY_DELAY_SEC, 0.5);
    EXPECT_EQ(MediaCacheBackgroundTask::MAX_RETRY_DELAY_SEC, 60.0);
    srv.serve_icy("/live.mp3");
    BackgroundFillOptions fo;
    fo.cache_dir = dir;
    auto live = svc->start_background_fill(srv.url("/live.mp3"), fo);
    ASSERT_TRUE(live->wait(5.0));
    EXPECT_EQ(error_text<LiveMediaStreamError>([&] { std::rethrow_exception(live->error()); }),
              "live HTTP streams are not cacheable");

    // The address answers the probe, then "forbidden": the fill stops with that error.
    TestHttpRoute ok;
    ok.body = TestHttpServer::pattern_bytes(300000);
    auto forbidden = std::make_shared<TestHttpRoute>();
    forbidden->status = 403;
    ok.then = forbidden;
    ok.switch_after_requests = 1;
    srv.serve("/403.mp3", ok);
    auto t403 = svc->start_background_fill(srv.url("/403.mp3"), fo);
    ASSERT_TRUE(t403->wait(5.0));
    EXPECT_TRUE(is_permanent_http_failure(t403->error()));
    EXPECT_EQ(srv.request_count("/403.mp3"), 4);  // HEAD and one stretch's three attempts

    // A server error keeps the fill trying until it is canceled.
    TestHttpRoute ok2 = ok;
    auto broken = std::make_shared<TestHttpRoute>();
    broken->status = 503;
    ok2.then = broken;
    srv.serve("/503.mp3", ok2);
    auto t503 = svc->start_background_fill(srv.url("/503.mp3"), fo);
    ASSERT_TRUE(wait_until([&] { return t503->error() != nullptr; }));
    EXPECT_FALSE(t503->is_done());
    EXPECT_FALSE(is_permanent_http_failure(t503->error()));
    const auto t0 = std::chrono::steady_clock::now();
    t503->cancel(2.0);
    EXPECT_TRUE(t503->is_done());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_FALSE(t503->wait(0.0) == false);
}

TEST_F(CacheEngineTest, CloseStopsFillsAndSessions) {
    TestHttpRoute slow;
    slow.body = TestHttpServer::pattern_bytes(40 * K128);
    slow.bytes_per_second = 256 * 1024;
    srv.serve("/slow.mp3", slow);
    BackgroundFillOptions fo;
    fo.cache_dir = dir;
    auto a = svc->start_background_fill(srv.url("/slow.mp3"), fo);
    auto b = svc->start_background_fill(srv.url("/slow.mp3"), fo);
    ASSERT_TRUE(wait_until([&] { return !svc->active_urls(dir).empty(); }));
    const auto t0 = std::chrono::steady_clock::now();
    svc->close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(a->wait(2.0));
    EXPECT_TRUE(b->wait(2.0));
    EXPECT_TRUE(svc->active_urls(dir).empty());
    EXPECT_EQ(svc->background_task_count(), 0u);
    svc->close();  // again: nothing left to stop
}

}  // namespace
}  // namespace vantoli
