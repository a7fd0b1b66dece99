#include "vantoli/backend/cache/media_cache_service.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/media_cache_fixture.h"
#include "support/wait.h"

namespace vantoli {
namespace {

using namespace cache_test;

TEST_F(CacheEngineTest, BackgroundFillWrapsOnceAndCompletes) {
    // The budget is an option: the default, and one as large as it gets, which must still end
    // each stretch at the file's end.
    for (const std::int64_t budget : {DEFAULT_BACKGROUND_TRANSFER_BYTES, std::numeric_limits<std::int64_t>::max()}) {
        SCOPED_TRACE(budget);
        MediaCacheServiceOptions so;
        so.background_transfer_bytes = budget;
        svc->close();
        svc = std::make_unique<MediaCacheService>(so);
        svc->clear(std::nullopt, dir);
        srv.reset_counters();
        const QByteArray body = serve("/bg.mp3", 20 * K128);
        BackgroundFillOptions fo;
        fo.cache_dir = dir;
        fo.start_offset = 12 * K128;
        auto task = svc->start_background_fill(" " + srv.url("/bg.mp3"), fo);
        EXPECT_EQ(task->url, srv.url("/bg.mp3"));
        EXPECT_EQ(task->thread_name().substr(0, 15), "MediaCacheFill-");
        ASSERT_TRUE(task->wait(HANG_GUARD_SEC));
        EXPECT_FALSE(task->error());
        EXPECT_TRUE(svc->status(srv.url("/bg.mp3"), dir).complete);
        const auto asked = ranges_asked(srv, "/bg.mp3");
        ASSERT_GE(asked.size(), 3u);
        EXPECT_EQ(asked[1], "GET bytes=" + std::to_string(12 * K128) + "-" + std::to_string(20 * K128 - 1));
        EXPECT_EQ(asked[2], "GET bytes=0-" + std::to_string(12 * K128 - 1));
        EXPECT_TRUE(wait_until([&] { return svc->background_task_count() == 0; }));
    }
    BackgroundFillOptions fo;
    fo.cache_dir = dir;

    // Already complete: no range request at all.
    srv.reset_counters();
    auto again = svc->start_background_fill(srv.url("/bg.mp3"), fo);
    ASSERT_TRUE(again->wait(HANG_GUARD_SEC));
    EXPECT_EQ(srv.request_count("/bg.mp3"), 0);
}

TEST_F(CacheEngineTest, BackgroundFillGivesUpOnClientErrorsAndBacksOffOnOthers) {
    EXPECT_EQ(MediaCacheBackgroundTask::FIRST_RETRY_DELAY_SEC, 0.5);
    EXPECT_EQ(MediaCacheBackgroundTask::MAX_RETRY_DELAY_SEC, 60.0);
    srv.serve_icy("/live.mp3");
    BackgroundFillOptions fo;
    fo.cache_dir = dir;
    auto live = svc->start_background_fill(srv.url("/live.mp3"), fo);
    ASSERT_TRUE(live->wait(HANG_GUARD_SEC));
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
    ASSERT_TRUE(t403->wait(HANG_GUARD_SEC));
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
    // The cancel reaches the task in its back-off or its request and ends it; how soon is the
    // benchmark's business, so the wait is on the end itself.
    t503->cancel();
    EXPECT_TRUE(t503->wait(HANG_GUARD_SEC));
    EXPECT_TRUE(t503->is_done());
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
    svc->close();
    EXPECT_TRUE(a->wait());
    EXPECT_TRUE(b->wait());
    EXPECT_TRUE(svc->active_urls(dir).empty());
    EXPECT_EQ(svc->background_task_count(), 0u);
    svc->close();  // again: nothing left to stop
}

}  // namespace
}  // namespace vantoli
