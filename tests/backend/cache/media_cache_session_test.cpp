#include "vantoli/backend/cache/media_cache_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "support/media_cache_fixture.h"
#include "support/unanswered_listener.h"
#include "support/wait.h"

namespace vantoli {
namespace {

using namespace cache_test;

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
    EXPECT_FALSE(s->meta_dirty());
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

// A file read whole in less than the flush interval, and still open: its chunks are on record
// when the read returns, so the cache's size counts them (it reads the manifests), not only once
// the lease goes.
TEST_F(CacheEngineTest, AFileReadWholeIsOnRecordWhileItStaysOpen) {
    const QByteArray body = serve("/w.mp3", 700000);
    auto lease = svc->open(srv.url("/w.mp3"), opts());
    ASSERT_EQ(read_all(*lease), body);
    const auto s = lease->session();
    // The reader has its bytes as soon as the last chunk lands; the worker puts them on record
    // right after, once it finds nothing more to fetch (a write it would otherwise skip as too
    // soon after the one before).
    const auto chunks_on_record = [&] {
        const json m = json::parse(read_text(s->meta_path), nullptr, false);
        return m.is_object() && m.contains("completed_chunks") ? m["completed_chunks"].size() : std::size_t(0);
    };
    EXPECT_TRUE(wait_until([&] { return chunks_on_record() == 6u; }))  // 700000 bytes in chunks of 131072
        << chunks_on_record();
    EXPECT_EQ(svc->size_bytes(dir), 700000);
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
    const auto paths = cache_paths(url, dir);
    const fs::path data = paths.first, meta = paths.second;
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
        EXPECT_EQ(lease->session()->last_accessed_at(), 1e12);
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
    const auto paths = cache_paths(url, dir);
    const fs::path data = paths.first, meta = paths.second;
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
    const auto paths = cache_paths(url, dir);
    const fs::path data = paths.first, meta = paths.second;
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
    ASSERT_EQ(bulk.wait_for(std::chrono::milliseconds(HANG_GUARD_MS)), std::future_status::ready);
    bulk.get();
    const auto asked = ranges_asked(srv, "/slow.mp3");
    ASSERT_GE(asked.size(), 4u);
    EXPECT_EQ(asked[1], "GET bytes=0-" + std::to_string(24 * K64 - 1));
    EXPECT_EQ(asked[2], "GET bytes=" + std::to_string(last) + "-" + std::to_string(24 * K64 - 1));
    EXPECT_EQ(bulk_lease->read_at(0, 24 * K64), slow.body);
}

// A download that breaks off inside a chunk (its reader left, something more urgent came) has
// written bytes nobody should ask the server for again.
TEST_F(CacheEngineTest, ADownloadBrokenOffInsideAChunkGoesOnWhereItStopped) {
    const QByteArray body = serve("/b.mp3", 4 * K128);
    srv.hold_body_at("/b.mp3", 50000, K128);
    auto lease = svc->open(srv.url("/b.mp3"), opts());
    MediaCacheRangeOptions first;
    first.priority = MediaCachePriority::BACKGROUND;
    auto leaving = std::async(std::launch::async, [&] {
        return error_text<InterruptedError>([&] { lease->ensure_range(0, K128, first); });
    });
    ASSERT_TRUE(wait_until([&] { return lease->readable_bytes(0, K128) == 50000; }));
    first.cancel.cancel();
    EXPECT_EQ(leaving.get(), "media cache request canceled");
    // Another part of the file comes in between, in a download of its own.
    lease->ensure_range(3 * K128, 3 * K128 + 1);
    EXPECT_EQ(lease->readable_bytes(0, K128), 50000);
    srv.release_body("/b.mp3");
    MediaCacheRangeOptions rest;
    rest.priority = MediaCachePriority::BACKGROUND;
    lease->ensure_range(0, K128, rest);
    EXPECT_EQ(ranges_asked(srv, "/b.mp3"),
              (std::vector<std::string>{"HEAD ", "GET bytes=0-131071", "GET bytes=393216-524287",
                                        "GET bytes=50000-131071"}));
    EXPECT_EQ(lease->read_at(0, K128), body.left(K128));
    EXPECT_EQ(lease->read_at(3 * K128, K128), body.mid(3 * K128));
}

// A request for the bytes the running download brings next gives it no reason to stop: breaking
// it off would only ask for the same bytes again in a request of its own.
TEST_F(CacheEngineTest, ARequestForWhatTheDownloadBringsNextLeavesItRunning) {
    const QByteArray body = serve("/r.mp3", 4 * K128);
    srv.hold_body_at("/r.mp3", 50000);
    auto lease = svc->open(srv.url("/r.mp3"), opts());
    MediaCacheRangeOptions background;
    background.priority = MediaCachePriority::BACKGROUND;
    auto behind = std::async(std::launch::async, [&] { lease->ensure_range(0, K128, background); });
    ASSERT_TRUE(wait_until([&] { return lease->readable_bytes(0, K128) == 50000; }));
    std::promise<void> queued;
    std::atomic<bool> told{false};
    MediaCacheRangeOptions urgent;
    urgent.progress = [&](std::int64_t, std::int64_t) {
        if (!told.exchange(true)) queued.set_value();
    };
    auto ahead = std::async(std::launch::async, [&] { lease->ensure_range(50000, K128, urgent); });
    // The urgent request waits in the session's queue (its wait reports once it is there).
    queued.get_future().wait();
    srv.release_body("/r.mp3");
    ahead.get();
    behind.get();
    EXPECT_EQ(ranges_asked(srv, "/r.mp3"), (std::vector<std::string>{"HEAD ", "GET bytes=0-131071"}));
    EXPECT_EQ(lease->read_at(0, K128), body.left(K128));
}

// A seek's download begins inside a chunk; the chunk's head asked for afterwards ends where those
// bytes begin, and the chunk then counts as cached whole.
TEST_F(CacheEngineTest, AChunksHeadAskedAfterItsTailEndsWhereTheTailBegins) {
    const QByteArray body = serve("/h.mp3", 4 * K128);
    auto lease = svc->open(srv.url("/h.mp3"), opts());
    MediaCacheRangeOptions one_chunk;
    one_chunk.transfer_bytes = K128;
    const std::int64_t target = K128 + 50000;
    EXPECT_GT(lease->wait_readable(target, 10, one_chunk), 0);
    ASSERT_TRUE(wait_until([&] { return lease->readable_bytes(target, K128) == 2 * K128 - target; }));
    lease->ensure_range(K128, 2 * K128, one_chunk);
    EXPECT_EQ(ranges_asked(srv, "/h.mp3"),
              (std::vector<std::string>{"HEAD ", "GET bytes=" + std::to_string(target) + "-262143",
                                        "GET bytes=131072-" + std::to_string(target - 1)}));
    EXPECT_TRUE(lease->is_range_cached(K128, 2 * K128));
    EXPECT_EQ(lease->read_at(K128, K128), body.mid(K128, K128));
}

TEST_F(CacheEngineTest, APassedDeadlineEndsAWaitAsACancelDoes) {
    serve("/d.mp3", 4 * K128);
    srv.hold_body_at("/d.mp3", K128);
    auto lease = svc->open(srv.url("/d.mp3"), opts());
    lease->ensure_range(0, K128);
    MediaCacheRangeOptions late;
    late.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    // What is cached is answered all the same.
    lease->ensure_range(0, 10, late);
    EXPECT_EQ(lease->wait_readable(0, 10, late), 10);
    const std::vector<std::pair<const char*, std::function<void()>>> waits = {
        {"ensure_range", [&] { lease->ensure_range(2 * K128, 2 * K128 + 10, late); }},
        {"wait_readable", [&] { lease->wait_readable(2 * K128, 10, late); }},
    };
    for (const auto& [name, wait] : waits)
        EXPECT_EQ(error_text<InterruptedError>(wait), "media cache request canceled") << name;
    // The requests given up are called off: the session serves the next one at once.
    srv.release_body("/d.mp3");
    lease->ensure_range(3 * K128, 3 * K128 + 10);
    EXPECT_TRUE(lease->is_range_cached(3 * K128, 4 * K128));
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
    const auto session = lease->session();
    lease->close();
    // The worker blocked in the stalled read was ended and joined by the close itself.
    EXPECT_FALSE(session->worker_running());
    EXPECT_EQ(waiting.get(), "media cache request canceled");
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
// connecting or waiting for its answer, nothing new is asked, and the manifest is never written
// again once the entry may have been deleted.
TEST_F(CacheEngineTest, CloseAbortsARequestStillConnectingOrWaitingForItsAnswer) {
    TestHttpRoute silent;
    silent.body = TestHttpServer::pattern_bytes(10 * K128);
    silent.silent = true;
    srv.serve("/quiet.mp3", silent);
    const test::UnansweredListener unanswered;
    const struct {
        const char* name;
        std::string url;
        std::function<bool()> reached;  // the request is in the state the case is about
        std::function<bool()> left;     // and nothing of it is left once the session closed
    } cases[] = {
        {"waiting for its answer", srv.url("/quiet.mp3"), [&] { return srv.wait_for_requests(1); },
         [&] { return srv.request_count("/quiet.mp3") == 1; }},
        {"still connecting", unanswered.url("/quiet.mp3"),
         [&] { return wait_until([&] { return unanswered.handshakes_waiting() == 1; }); },
         [&] { return wait_until([&] { return unanswered.handshakes_waiting() == 0; }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = opts();
        o.known_size = 10 * K128;  // no discovery request
        o.timeout_sec = 60.0;      // neither the connect nor the answer times out meanwhile
        auto lease = svc->open(c.url, o);
        const auto session = lease->session();
        auto waiting = std::async(std::launch::async, [&] {
            return error_text<InterruptedError>([&] { lease->ensure_range(0, 10); });
        });
        ASSERT_TRUE(c.reached());
        lease->close();
        // Joined, not left behind blocked in the request.
        EXPECT_FALSE(session->worker_running());
        EXPECT_EQ(waiting.get(), "media cache request canceled");
        EXPECT_TRUE(c.left());
    }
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
    ASSERT_TRUE(wait_until([&] { return !session->worker_running(); }));
    EXPECT_EQ(srv.request_count("/gone.mp3"), 1);
    EXPECT_FALSE(fs::exists(session->data_path));
    EXPECT_FALSE(fs::exists(session->meta_path));
}

// A request that fails because the session closed under it is no failure to try again: the
// retries of a span stop with the session instead of asking the server twice more.
TEST_F(CacheEngineTest, ARequestFailingAsTheSessionClosesIsNotRetried) {
    std::atomic<int> calls{0};
    Event asked;
    auto o = opts();
    o.known_size = 10 * K128;
    o.opener = make_opener([&](const HttpRequest& request, double) -> std::shared_ptr<MediaHttpResponse> {
        ++calls;
        asked.set();
        // Fails like a connection reset by the close: only once the request was cancelled.
        if (!request.cancel.wait_for(HANG_GUARD_SEC)) ADD_FAILURE() << "the close never reached the request";
        throw IoError("connection reset");
    });
    auto lease = svc->open(srv.url("/reset.mp3"), o);
    const auto session = lease->session();
    auto waiting = std::async(std::launch::async, [&] {
        return error_text<InterruptedError>([&] { lease->ensure_range(0, 10); });
    });
    asked.wait();
    lease->close();
    EXPECT_FALSE(session->worker_running());
    EXPECT_EQ(waiting.get(), "media cache request canceled");
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(CacheEngineTest, ACloseAtAnyMomentEndsTheWorkerBeforeItReturns) {
    TestHttpRoute slow;
    slow.body = TestHttpServer::pattern_bytes(16 * K64);
    slow.bytes_per_second = 4.0 * 1024 * 1024;
    srv.serve("/race.mp3", slow);
    // Requests are counted where the session makes them. The server's count is no clock: a busy
    // server reads a request that was sent (and aborted) before the close long after the close
    // returned, so it may count several of them late.
    std::atomic<int> asked{0};
    std::atomic<bool> closing{false};
    std::atomic<int> asked_while_closing{0};
    auto o = opts();
    o.chunk_size = K64;
    o.known_size = 16 * K64;
    o.opener = make_opener([&](const HttpRequest& r, double t) -> std::shared_ptr<MediaHttpResponse> {
        ++asked;
        if (closing) ++asked_while_closing;
        return _default_open_url(r, t);
    });
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        closing = false;
        asked_while_closing = 0;
        auto lease = svc->open(srv.url("/race.mp3"), o);
        const auto session = lease->session();
        auto waiting = std::async(std::launch::async, [&] {
            try {
                lease->ensure_range(0, 16 * K64);
            } catch (const InterruptedError&) {
                // The close may come first: an interrupted wait is one of the outcomes raced for.
            }
        });
        // Somewhere between asking, connecting, reading and finishing.
        std::this_thread::sleep_for(std::chrono::microseconds(round * 250));
        closing = true;
        lease->close();
        EXPECT_FALSE(session->worker_running());
        const int asked_at_close = asked;
        waiting.get();
        // Only a request already on its way as the close began (past its check of the token);
        // no retry and no next span once it has begun, and nothing at all once it returned.
        EXPECT_LE(asked_while_closing.load(), 1);
        EXPECT_EQ(asked.load(), asked_at_close);
        svc->clear(std::nullopt, dir);  // each round downloads afresh
    }
    // Whatever the server has read by now, the session asked for: the client sends nothing of
    // its own accord, such as a request repeated on a fresh connection.
    EXPECT_LE(srv.request_count("/race.mp3"), asked.load());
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
    ASSERT_TRUE(srv.wait_for_requests(1));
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

}  // namespace
}  // namespace vantoli
