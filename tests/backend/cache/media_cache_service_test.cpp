#include "vantoli/backend/cache/media_cache_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "vantoli/backend/cache/media_cache_service_internal.h"
#include "vantoli/backend/cache/media_cache_session.h"
#include "support/media_cache_fixture.h"
#include "support/wait.h"

namespace vantoli {
namespace {

using namespace cache_test;

// ---------------------------------------------------------------------------------------------
// Sharing, leases and the service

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

// A seek restarts playback through a new session: one the first session's answer serves when
// that session closed before a whole chunk came (a slow server), instead of a second discovery.
TEST_F(CacheEngineTest, ASessionClosedBeforeAWholeChunkLeavesItsAnswerToTheNext) {
    const QByteArray body = serve("/n.mp3", 300000);
    const std::string url = srv.url("/n.mp3");
    srv.hold_body_at("/n.mp3", 1000);
    {
        auto lease = svc->open(url, opts());
        EXPECT_EQ(lease->wait_readable(0, 10), 10);
        // The lease goes while its chunk is still on its way.
    }
    ASSERT_EQ(ranges_asked(srv, "/n.mp3"), (std::vector<std::string>{"HEAD ", "GET bytes=0-299999"}));
    EXPECT_EQ(json::parse(read_text(cache_paths(url, dir).second))["completed_chunks"], json::array());
    srv.release_body("/n.mp3");
    {
        auto lease = svc->open(url, opts());
        EXPECT_EQ(lease->session()->etag(), "\"v1\"");
        EXPECT_EQ(read_all(*lease), body);
    }
    // The bytes of a chunk left unfinished are not on record: they are fetched again, the
    // file's head is not.
    EXPECT_EQ(ranges_asked(srv, "/n.mp3"),
              (std::vector<std::string>{"HEAD ", "GET bytes=0-299999", "GET bytes=0-299999"}));

    // Another process knows nothing of that answer: a manifest that holds no chunk is asked
    // about again.
    serve("/o.mp3", 300000);
    srv.hold_body_at("/o.mp3", 1000);
    {
        auto lease = svc->open(srv.url("/o.mp3"), opts());
        EXPECT_EQ(lease->wait_readable(0, 10), 10);
    }
    srv.release_body("/o.mp3");
    MediaCacheService other;
    auto lease = other.open(srv.url("/o.mp3"), opts());
    EXPECT_EQ(ranges_asked(srv, "/o.mp3"), (std::vector<std::string>{"HEAD ", "GET bytes=0-299999", "HEAD "}));
    other.close();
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

    // The first creator fails; the next waiter creates in its turn. Its discovery is held until
    // the second open waits for it, so that order holds however the threads are scheduled (a
    // head start in time is no order: a loaded machine may run the later thread first). Only the
    // service's core shows when the second open has begun to wait; its public side gives no sign.
    auto core = std::make_shared<MediaCacheServiceCore>();
    core->store = std::make_shared<MediaCacheStore>();
    std::atomic<int> calls{0};
    Event creating, fail_now;
    auto o = opts();
    o.opener = make_opener([&](const HttpRequest& r, double t) -> std::shared_ptr<MediaHttpResponse> {
        const int call = calls++;
        if (call == 0) {
            creating.set();
            if (!fail_now.wait_for(HANG_GUARD_SEC)) ADD_FAILURE() << "the second open never waited";
        }
        if (call < 2) throw HttpError("connection refused");  // the probe and its fall-back
        return _default_open_url(r, t);
    });
    auto f1 = std::async(std::launch::async, [&] {
        return error_text<HttpError>([&] { core->open(srv.url("/o.mp3"), o); });
    });
    creating.wait();
    auto f2 = std::async(std::launch::async, [&] { return core->open(srv.url("/o.mp3"), o); });
    // The second open holds the opening's event once it waits on it.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard g(core->_lock);
        return core->_opening.size() == 1 && core->_opening.begin()->second.use_count() == 2;
    }));
    fail_now.set();
    EXPECT_EQ(f1.get(), "connection refused");
    ASSERT_EQ(f2.wait_for(std::chrono::milliseconds(HANG_GUARD_MS)), std::future_status::ready);
    EXPECT_EQ(f2.get()->size(), 300000);
    EXPECT_EQ(calls.load(), 3);
    core->close();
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

// A read that finds the file changed opens a new session; a close that comes while it opens
// (here from inside the new session's discovery, the one place between the two) must leave that
// session released, not held by a closed lease until the service ends.
TEST_F(CacheEngineTest, CloseWhileAReadReopensAChangedFileLeavesNoSessionInUse) {
    const std::string url = srv.url("/r.mp3");
    TestHttpRoute v1;
    v1.body = TestHttpServer::pattern_bytes(300000, 1);
    v1.etag = "\"one\"";
    auto v2 = std::make_shared<TestHttpRoute>();
    v2->body = TestHttpServer::pattern_bytes(400000, 2);
    v2->etag = "\"two\"";
    v1.then = v2;
    v1.switch_after_requests = 1;  // the discovery sees v1, the read v2
    srv.serve("/r.mp3", v1);
    MediaCacheLease* closing = nullptr;
    std::shared_ptr<MediaCacheSession> first;
    std::atomic<bool> closed_in_reopen{false};
    auto o = opts();
    o.opener = make_opener([&](const HttpRequest& r, double t) -> std::shared_ptr<MediaHttpResponse> {
        // Only the retry's discovery asks once the first session knows its file changed.
        if (first && first->source_changed() && !closed_in_reopen.exchange(true))
            closing->close();
        return _default_open_url(r, t);
    });
    auto lease = svc->open(url, o);
    closing = lease.get();
    first = lease->session();
    EXPECT_THROW(lease->ensure_range(0, 300000), MediaSourceChangedError);
    EXPECT_TRUE(closed_in_reopen);
    EXPECT_TRUE(lease->closed());
    EXPECT_EQ(svc->active_urls(dir), std::vector<std::string>{});
    EXPECT_TRUE(lease->session()->is_shut_down());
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
// Windows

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

}  // namespace
}  // namespace vantoli
